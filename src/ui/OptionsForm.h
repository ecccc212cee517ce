#pragma once
// The "Настройки" dialog: edits ProgramOptions in memory, chooses the client certificate and its PIN,
// and switches the autostart entry.

#include <QDialog>
#include <QRect>
#include <vector>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TOptionsForm : public QDialog {
    Q_OBJECT
public:
    // Fills the controls from ProgramOptions and the autostart entry; an entry that starts another
    // program is deleted at once.
    explicit TOptionsForm(QWidget* owner = nullptr);
    ~TOptionsForm() override;

    // Name of the autostart entry.
    static QString AutostartName();

    // "Ок": checks a changed certificate and PIN, writes the autostart entry, takes the values into
    // ProgramOptions and accepts. A failed check whose skipping the user declines leaves the dialog
    // open with only CertID and CertPass taken.
    void BitBtn2Click();
    // "Отмена": closes without taking anything.
    void BitBtn3Click();
    // Esc closes as "Отмена" does; true when the key was taken.
    bool FormKeyPress(QChar key);
    void Edit2Exit();
    void Edit5Exit();
    void CheckBox4Click();
    // "...": the certificate chooser over the personal store. A file listed by its name is opened
    // through the PIN window, which shows its key identifier and saves its public copy.
    void BitBtn4Click();
    // "X": no certificate.
    void BitBtn1Click();
    void Edit12Change();

    QGroupBox* GroupBox1 = nullptr; // "Опции"
    QCheckBox* CheckBox1 = nullptr; // autostart
    QCheckBox* CheckBox5 = nullptr; // Logo
    QCheckBox* CheckBox6 = nullptr; // QuitWithoutConfirmation
    QCheckBox* CheckBox7 = nullptr; // Log
    QCheckBox* CheckBox2 = nullptr; // ClearHistoryAtStart
    QCheckBox* CheckBox8 = nullptr; // ClearHistoryAtSynch
    QCheckBox* CheckBox3 = nullptr; // NotNotifyAgain
    QCheckBox* CheckBox4 = nullptr; // Days above 0
    QLineEdit* Edit10 = nullptr;    // Days
    QGroupBox* GroupBox5 = nullptr; // "Соединение"
    QLabel* Label6 = nullptr;
    QLineEdit* Edit6 = nullptr;     // ProxyAddr
    QLineEdit* Edit7 = nullptr;     // ProxyPort
    QLineEdit* Edit8 = nullptr;     // ProxyUser
    QLineEdit* Edit9 = nullptr;     // ProxyPass
    QGroupBox* GroupBox3 = nullptr; // "Уведомления"
    QLabel* Label1 = nullptr;
    QLineEdit* Edit1 = nullptr; // UrlServer
    QLabel* Label2 = nullptr;
    QLineEdit* Edit2 = nullptr; // TimeoutNotify
    QLabel* Label4 = nullptr;
    QLineEdit* Edit3 = nullptr; // TimeoutPopup
    QLabel* Label8 = nullptr;
    QLineEdit* Edit11 = nullptr;    // CertID
    QPushButton* BitBtn1 = nullptr; // "X"
    QPushButton* BitBtn4 = nullptr; // "..."
    QLineEdit* Edit12 = nullptr;    // CertPass
    QGroupBox* GroupBox2 = nullptr; // "Обновления"
    QLabel* Label3 = nullptr;
    QLineEdit* Edit4 = nullptr; // UrlVersion
    QLabel* Label5 = nullptr;
    QLineEdit* Edit5 = nullptr; // TimeoutUpdate
    QLabel* Label7 = nullptr;
    QPushButton* BitBtn2 = nullptr; // "Ок"
    QPushButton* BitBtn3 = nullptr; // "Отмена"

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    enum class TAnchor { LeftTop, FollowWidth, KeepRight, KeepBottomRight };
    struct TPlaced {
        QWidget* Widget;
        QRect Bounds;
        TAnchor Anchor;
    };
    template <class W> W* Place(W* widget, const QRect& bounds, TAnchor anchor = TAnchor::LeftTop);
    void BuildLayout();
    void ReadAutostart();
    void FillControls();
    // Whether the chosen certificate and PIN pass, or the user chose to skip the failed check.
    bool CertificateAccepted(const QString& certId, const QString& certPass);

    bool FCertChanged = false;
    std::vector<TPlaced> FPlaced;
};

// OptionsClick's dialog: shows the settings window modally over owner and frees it; true when it was
// closed by "Ок".
bool ShowOptionsForm(QWidget* owner);
