#pragma once
// The small window at the top right of the screen that announces new notifications and found updates.

#include <QString>
#include <QWidget>
#include <functional>

class QTimer;
class QToolButton;

// What the pop-up's buttons call in the main window. An empty hook is skipped.
struct TPopUpHooks {
    std::function<void()> RequestUpdate;      // SpeedButton1
    std::function<void()> ReadAllButtonClick; // SpeedButton2
};

class TPopUpForm : public QWidget {
    Q_OBJECT
public:
    // The owner (the main window) frees the pop-up at the latest when it is destroyed itself.
    explicit TPopUpForm(QWidget* owner = nullptr, TPopUpHooks hooks = {});
    // Clears PopUpForm when it points here, also when the owner frees the pop-up.
    ~TPopUpForm() override;

    // Adds a line "date-time: text", fits and places the window and starts the countdown again;
    // a time-out of 0 or less keeps the window until it is clicked. The caller shows the window.
    void AddMessage(const QString& text, int timeoutMs);
    // Shows the window without taking the focus from anyone.
    void ShowNoActivate();

    // A click outside the buttons or the end of the countdown: stops the countdown and hides the window.
    void FormClick();
    // SpeedButton1: RequestUpdate, then FormClick.
    void BitBtn1Click();
    // SpeedButton2: ReadAllButtonClick, then FormClick.
    void SpeedButton2Click();

    QString MessageText() const { return FMessageText; }
    // Header and accumulated lines, as measured and painted.
    QString ShownText() const;

    bool ShowUpdateButton = false;
    bool ShowReadAllButton = false;
    QToolButton* SpeedButton1 = nullptr; // start the update
    QToolButton* SpeedButton2 = nullptr; // mark all read
    QTimer* Timer1 = nullptr;            // the countdown; active while it runs

    static constexpr int DesignWidth = 355;
    static constexpr int DesignHeight = 100;
    static constexpr int ScreenMargin = 3;

protected:
    void paintEvent(QPaintEvent* event) override; // FormPaint
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void PlaceButtons();
    void CallThenHide(std::function<void()> hook);

    QString FMessageText;
    TPopUpHooks FHooks;
};

// The current pop-up window, or null. The main window owns every pop-up it creates.
extern TPopUpForm* PopUpForm;

// The reuse rule, applied before every announcement: a pop-up whose countdown no longer runs is freed,
// then a new one is made when none is left; a pop-up still counting down is kept, with its lines and
// flags. Returns PopUpForm.
TPopUpForm* ReusePopUp(QWidget* owner, const TPopUpHooks& hooks);
