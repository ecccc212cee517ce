#pragma once
// The "О программе" window: product picture, name, four-part version and the maker's address.

#include <QDialog>

class QLabel;

class TAboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TAboutForm(QWidget* owner = nullptr);
    ~TAboutForm() override;

    // The only address the window ever hands to the shell.
    static const QString MakerAddress;

    // Enter, Esc and the blank close the window; any other key leaves it open.
    void FormKeyPress(QChar key);
    // Opens the maker's address with the desktop's handler; the window stays open.
    void Label1Click();

    QLabel* Image1 = nullptr;
    QLabel* Label1 = nullptr; // the maker's address
    QLabel* Label2 = nullptr; // the version
    QLabel* Label3 = nullptr; // the product name

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// "Версия " and the four-part version, or "Версия 1.0" when no version is known.
QString AboutVersionText();
