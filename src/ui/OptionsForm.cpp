/*
 * Runs the settings dialog: it builds every control at fixed coordinates for DesignSize, reads the
 * autostart entry and ProgramOptions into them, and on Ok writes them back. The constructor must
 * run BuildLayout, then ReadAutostart and FillControls, and only then connect the handlers, so
 * that filling in values does not fire them. An event filter on every child sends Escape to Cancel
 * and normalizes the two interval edits when focus leaves them. FCertChanged marks a certificate
 * or PIN edit; only then does Ok check the certificate. resizeEvent moves the anchored widgets by
 * the dialog's growth beyond DesignSize.
 */
#include "ui/OptionsForm.h"

#include <QCheckBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>

#include "core/Options.h"
#include "core/TextUtils.h"
#include "platform/Autostart.h"
#include "platform/CertStore.h"
#include "platform/KeyContainer.h"
#include "platform/Shell.h"
#include "platform/dialogs/CertDialogs.h"
#include "platform/dialogs/MessageBox.h"
#include "ui/ClientCert.h"

namespace {
// The size BuildLayout's coordinates are made for. It is also the minimum size, so the dx and dy
// that resizeEvent derives from it are never negative.
constexpr QSize DesignSize(542, 537);
constexpr int EditHeight = 24;
constexpr int CheckHeight = 17;
// The longest autostart value that can be read, with its terminating zero, as UTF-16 bytes.
constexpr qsizetype AutostartValueMaxBytes = 2046;
// Values BitBtn2Click stores when an edit does not hold a whole number. A checked day limit with
// bad text thus stores Days 0, the same as an unchecked box.
constexpr int FallbackTimeoutNotify = 600000;
constexpr int FallbackTimeoutPopup = 10000;
constexpr int FallbackTimeoutUpdate = 3600000;
constexpr int FallbackProxyPort = 0;
constexpr int FallbackDays = 0;

// Only EConvertError from StrictToInt becomes "no number"; any other exception passes on to the
// caller.
std::optional<int> WholeNumber(const QLineEdit* edit) {
    try {
        return StrictToInt(edit->text());
    } catch (const EConvertError&) {
        return std::nullopt;
    }
}

int WholeNumberOr(const QLineEdit* edit, int fallback) {
    return WholeNumber(edit).value_or(fallback);
}

// An interval edit keeps a whole number above its minimum; anything else becomes the minimum.
void KeepAbove(QLineEdit* edit, int minimum) {
    // With minimum 60000: "abc" and "500" become "60000", "60001" stays, and a value equal to the
    // minimum is written back as the minimum's own text.
    const std::optional<int> value = WholeNumber(edit);
    if (!value || *value <= minimum)
        edit->setText(QString::number(minimum));
}

// The key identifier is longer than its field: the field shows its start, as a filled edit does.
void ShowFromStart(QLineEdit* edit, const QString& text) {
    edit->setText(text);
    // setText leaves the cursor at the end, which would scroll a long identifier to its tail;
    // moving it to 0 shows the start.
    edit->setCursorPosition(0);
}

// The two texts are upper-cased in the system locale and trimmed, so paths that differ only in
// letter case or surrounding spaces count as the same program.
bool SameProgram(const QString& a, const QString& b) {
    const QLocale locale = QLocale::system();
    return TrimText(locale.toUpper(a)) == TrimText(locale.toUpper(b));
}

// The certificate must be in the personal store with a key container; a PIN must open that container.
bool CertificatePasses(const QString& certId, const QString& certPass) {
    const auto store = TCertStore::OpenSystemStore(QStringLiteral("MY"));
    if (!store)
        return false;
    const TStoreCertificate* cert = store->FindByKeyIdentifier(CertIdToBytes(certId));
    if (!cert || cert->KeyProvInfo.ContainerName.isEmpty())
        return false;
    // With no PIN, only the container name has to be present; no container is opened.
    if (certPass.isEmpty())
        return true;
    const auto container = TKeyContainer::AcquireSilent(cert->KeyProvInfo);
    // SetPin is tried only when the container was acquired, and HoldsKeyOf only when the PIN was
    // accepted.
    return container && container->SetPin(certPass) && container->HoldsKeyOf(cert->Encoded);
}

QPushButton* Button(const QString& caption, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
    button->setAutoDefault(false); // Enter in an edit must not clear or choose the certificate
    return button;
}

QLineEdit* NumberEdit(QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setAlignment(Qt::AlignRight);
    return edit;
}

QLineEdit* PasswordEdit(QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

// Labels are sized to their text in the dialog font. They do not go through Place, so a resize
// never moves them.
QLabel* Label(const QString& caption, QWidget* parent, QPoint at) {
    auto* label = new QLabel(caption, parent);
    label->move(at);
    label->adjustSize();
    return label;
}
} // namespace

// The one name used to read, write and delete the autostart entry.
QString TOptionsForm::AutostartName() {
    return QStringLiteral("Веларин");
}

TOptionsForm::TOptionsForm(QWidget* owner)
    : QDialog(owner,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("OptionsForm"));
    setWindowTitle(QStringLiteral("Настройки"));
    // The font is set before BuildLayout so that Label's adjustSize measures each caption in it.
    QFont font;
    // The rows are laid out for Tahoma's widths; where it is missing a sans of similar width stands in.
    font.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                      QStringLiteral("Nimbus Sans")});
    font.setPixelSize(13);
    setFont(font);
    // The title on the frame line, as group boxes are drawn on the desktop the layout was made for.
    setStyleSheet(
        QStringLiteral("QGroupBox { border: 1px solid palette(mid); border-radius: 2px; "
                       "margin-top: 7px; }"
                       "QGroupBox::title { subcontrol-origin: margin; left: 7px; padding: 0 2px; }"));
    BuildLayout();
    setMinimumSize(DesignSize);
    resize(DesignSize);

    // CheckBox1 is filled here and not by FillControls; an entry that is unreadable or too long
    // leaves it unchecked.
    ReadAutostart();
    FillControls();
    // Connected after FillControls, so its setChecked does not call CheckBox4Click; FillControls
    // sets Edit10's enabled state itself.
    connect(CheckBox4, &QCheckBox::toggled, this, &TOptionsForm::CheckBox4Click);
    connect(BitBtn1, &QPushButton::clicked, this, &TOptionsForm::BitBtn1Click);
    connect(BitBtn4, &QPushButton::clicked, this, &TOptionsForm::BitBtn4Click);
    connect(BitBtn2, &QPushButton::clicked, this, &TOptionsForm::BitBtn2Click);
    connect(BitBtn3, &QPushButton::clicked, this, &TOptionsForm::BitBtn3Click);
    // Attached only now, so that filling in the PIN does not count as an edit.
    connect(Edit12, &QLineEdit::textChanged, this, &TOptionsForm::Edit12Change);

    // Key preview: the dialog sees every key before the focused control.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);
}

TOptionsForm::~TOptionsForm() = default;

// Widgets with LeftTop are not recorded, so resizeEvent never touches them. The others keep their
// design bounds, from which each resize recomputes the geometry, so repeated resizes do not add
// up.
template <class W> W* TOptionsForm::Place(W* widget, const QRect& bounds, TAnchor anchor) {
    widget->setGeometry(bounds);
    if (anchor != TAnchor::LeftTop)
        FPlaced.push_back({widget, bounds, anchor});
    return widget;
}

void TOptionsForm::BuildLayout() {
    using A = TAnchor;
    GroupBox1 = Place(new QGroupBox(QStringLiteral("Опции"), this), {8, 0, 526, 169}, A::FollowWidth);
    // Every option check box is a child of GroupBox1, positioned inside it, and widens with the
    // dialog.
    const auto check = [this](const QString& caption, int y, int width) {
        return Place(new QCheckBox(caption, GroupBox1), {11, y, width, CheckHeight}, A::FollowWidth);
    };
    CheckBox1 = check(QStringLiteral("Автоматический запуск с операционной системой"), 16, 506);
    CheckBox5 = check(QStringLiteral("Показывать логотип при старте программы"), 34, 506);
    CheckBox6 = check(QStringLiteral("Выход из программы без подтверждения"), 52, 506);
    CheckBox7 = check(QStringLiteral("Вести лог работы"), 70, 506);
    CheckBox2 = check(QStringLiteral("Очищать историю уведомлений при запуске программы"), 88, 506);
    CheckBox8 =
        check(QStringLiteral("Удалять прочитанные сообщения после синхронизации с сервером"), 106, 506);
    CheckBox3 =
        check(QStringLiteral("Не уведомлять о повторно пришедших прочитанных уведомлениях"), 124, 503);
    // This box is narrower to leave room for Edit10 at x 451.
    CheckBox4 = check(QStringLiteral("Получать уведомления только за указанное количество дней"), 142, 437);
    Edit10 = Place(NumberEdit(GroupBox1), {451, 138, 64, EditHeight}, A::FollowWidth);

    GroupBox5 = Place(new QGroupBox(QStringLiteral("Соединение"), this), {8, 169, 526, 74}, A::FollowWidth);
    Label6 = Label(QStringLiteral("Прокси сервер, порт, пользователь, пароль*"), GroupBox5, {11, 21});
    Edit6 = Place(new QLineEdit(GroupBox5), {11, 38, 152, EditHeight});
    Edit7 = Place(new QLineEdit(GroupBox5), {169, 38, 48, EditHeight});
    Edit8 = Place(new QLineEdit(GroupBox5), {223, 38, 146, EditHeight}, A::FollowWidth);
    // The password edit keeps its width and moves with the right edge, while Edit8 before it takes
    // up the change in width.
    Edit9 = Place(PasswordEdit(GroupBox5), {375, 38, 140, EditHeight}, A::KeepRight);

    GroupBox3 = Place(new QGroupBox(QStringLiteral("Уведомления"), this), {8, 243, 526, 148}, A::FollowWidth);
    Label1 = Label(QStringLiteral("Адрес сервера уведомлений*"), GroupBox3, {11, 15});
    Edit1 = Place(new QLineEdit(GroupBox3), {11, 34, 504, EditHeight}, A::FollowWidth);
    Label2 =
        Label(QStringLiteral("Интервал опроса сервера уведомлений, мс. (от 60000)"), GroupBox3, {11, 64});
    Edit2 = Place(NumberEdit(GroupBox3), {451, 61, 64, EditHeight}, A::FollowWidth);
    Label4 =
        Label(QStringLiteral("Длительность отображения всплывающих сообщений, мс."), GroupBox3, {11, 91});
    Edit3 = Place(NumberEdit(GroupBox3), {451, 88, 64, EditHeight}, A::FollowWidth);
    Label8 = Label(QStringLiteral("Сертификат, пароль"), GroupBox3, {11, 118});
    // Read-only: only BitBtn4Click (a chosen certificate) and BitBtn1Click (clear) change it, and
    // both set FCertChanged.
    Edit11 = Place(new QLineEdit(GroupBox3), {169, 115, 151, EditHeight}, A::FollowWidth);
    Edit11->setReadOnly(true);
    // These buttons sit inside GroupBox3, so KeepBottomRight only shifts them right; they do not
    // move down.
    BitBtn1 = Place(Button(QStringLiteral("X"), GroupBox3), {321, 115, 24, 24}, A::KeepBottomRight);
    BitBtn4 = Place(Button(QStringLiteral("..."), GroupBox3), {345, 115, 24, 24}, A::KeepBottomRight);
    Edit12 = Place(PasswordEdit(GroupBox3), {375, 115, 140, EditHeight}, A::KeepRight);

    GroupBox2 = Place(new QGroupBox(QStringLiteral("Обновления"), this), {8, 391, 526, 100}, A::FollowWidth);
    Label3 = Label(QStringLiteral("Адрес сервера обновлений*"), GroupBox2, {11, 19});
    Edit4 = Place(new QLineEdit(GroupBox2), {11, 36, 504, EditHeight}, A::FollowWidth);
    Label5 = Label(QStringLiteral("Интервал проверки обновлений, мс. (от 600000)"), GroupBox2, {3, 66});
    Edit5 = Place(NumberEdit(GroupBox2), {451, 66, 64, EditHeight}, A::FollowWidth);

    Label7 = Label(QStringLiteral("* - при изменении необходим перезапуск программы"), this, {8, 506});
    BitBtn2 = Place(Button(QStringLiteral("Ок"), this), {378, 502, 75, 27}, A::KeepBottomRight);
    BitBtn3 = Place(Button(QStringLiteral("Отмена"), this), {459, 502, 75, 27}, A::KeepBottomRight);
}

void TOptionsForm::ReadAutostart() {
    const std::optional<QString> value = ReadAutostartEntry(AutostartName());
    bool on = false;
    // The value plus its terminating zero, in UTF-16 bytes, must fit 2046. For example, 1022
    // characters give 2046 and are read, while 1023 give 2048, leave the box unchecked and the
    // entry untouched. A readable entry for another program is deleted.
    if (value && (value->size() + 1) * 2 <= AutostartValueMaxBytes) {
        on = SameProgram(*value, ExecutablePath());
        if (!on)
            DeleteAutostartEntry(AutostartName());
    }
    CheckBox1->setChecked(on);
}

void TOptionsForm::FillControls() {
    const TOptions& o = ProgramOptions;
    CheckBox5->setChecked(o.Logo);
    CheckBox6->setChecked(o.QuitWithoutConfirmation);
    CheckBox7->setChecked(o.Log);
    CheckBox2->setChecked(o.ClearHistoryAtStart);
    CheckBox8->setChecked(o.ClearHistoryAtSynch);
    CheckBox3->setChecked(o.NotNotifyAgain);
    // The limit counts as on only for a positive Days; Edit10 shows Days even when it is 0.
    CheckBox4->setChecked(o.Days > 0);
    Edit1->setText(o.UrlServer);
    Edit2->setText(QString::number(o.TimeoutNotify));
    Edit3->setText(QString::number(o.TimeoutPopup));
    Edit4->setText(o.UrlVersion);
    Edit5->setText(QString::number(o.TimeoutUpdate));
    Edit6->setText(o.ProxyAddr);
    Edit7->setText(QString::number(o.ProxyPort));
    Edit8->setText(o.ProxyUser);
    Edit9->setText(o.ProxyPass);
    Edit10->setText(QString::number(o.Days));
    Edit10->setEnabled(CheckBox4->isChecked());
    ShowFromStart(Edit11, o.CertID);
    Edit12->setText(o.CertPass);
}

void TOptionsForm::CheckBox4Click() {
    Edit10->setEnabled(CheckBox4->isChecked());
}

// Called from eventFilter when focus leaves Edit2; Edit5Exit is called the same way for Edit5.
void TOptionsForm::Edit2Exit() {
    KeepAbove(Edit2, OptionDefaults::TimeoutNotifyMin);
}

void TOptionsForm::Edit5Exit() {
    KeepAbove(Edit5, OptionDefaults::TimeoutUpdateMin);
}

// Nothing changes when the store cannot be opened, the choice is cancelled, revealing fails, or
// the certificate has no key identifier.
void TOptionsForm::BitBtn4Click() {
    const auto store = TCertStore::OpenSystemStore(QStringLiteral("MY"));
    if (!store)
        return;
    const TStoreCertificate* cert = SelectCertificateFromStore(*store, this, CertSelectTitle());
    // A file listed by its name shows its key identifier only to its PIN, asked for here as at start.
    std::optional<TStoreCertificate> revealed;
    if (cert && cert->Hidden) {
        // The container and log are local, so they are released when this block ends; only the
        // revealed certificate is kept, in revealed, which keeps cert valid to the end of the
        // method.
        std::unique_ptr<TKeyContainer> container;
        TCertFileLog fileLog;
        revealed = RevealChosenCertificate(this, *cert, QString(), container, fileLog);
        cert = revealed ? &*revealed : nullptr;
    }
    if (!cert || cert->KeyIdentifier.isEmpty())
        return;
    FCertChanged = true;
    // The identifier is shown as upper-case hex. Focus then goes to the PIN edit, and typing there
    // sets FCertChanged through Edit12Change as well.
    ShowFromStart(Edit11, QString::fromLatin1(cert->KeyIdentifier.toHex().toUpper()));
    Edit12->setFocus();
}

void TOptionsForm::BitBtn1Click() {
    FCertChanged = true;
    Edit11->clear();
}

void TOptionsForm::Edit12Change() {
    FCertChanged = true;
}

// True when the check passes or when the user answers Yes to skipping it.
bool TOptionsForm::CertificateAccepted(const QString& certId, const QString& certPass) {
    if (CertificatePasses(certId, certPass))
        return true;
    const TMessageBoxRequest question{
        QStringLiteral("Произошла ошибка при проверке сертифката и правильности ввода пароля.\n"
                       "Пропустить проверку?"),
        QStringLiteral("Наcтройки."), // the "c" is Latin, as the caption has always been
        QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No};
    return ShowMessageBox(this, question) == QMessageBox::Yes;
}

void TOptionsForm::BitBtn2Click() {
    TOptions& o = ProgramOptions;
    // The certificate and its PIN are taken before the check, so that they stay taken when the user
    // declines to skip a failed check and then cancels.
    o.CertID = Edit11->text();
    // Without a certificate, no PIN is stored.
    o.CertPass = o.CertID.isEmpty() ? QString() : Edit12->text();
    // A password the user entered replaces one that could not be read at start; an untouched empty
    // field keeps it.
    if (FCertChanged)
        o.CertPassKept.clear();
    // The check runs only after a certificate or PIN edit with a certificate set. Returning here
    // keeps the dialog open: autostart and every other option stay as they were, but the
    // certificate and PIN are already stored.
    if (FCertChanged && !o.CertID.isEmpty() && !CertificateAccepted(o.CertID, o.CertPass))
        return;

    if (CheckBox1->isChecked())
        WriteAutostartEntry(AutostartName(), ExecutablePath());
    else
        DeleteAutostartEntry(AutostartName());

    // Compared before o.ProxyPass is overwritten below; moving the assignment above this line
    // would stop the kept password from ever being cleared.
    if (Edit9->text() != o.ProxyPass)
        o.ProxyPassKept.clear();
    o.Logo = CheckBox5->isChecked();
    o.QuitWithoutConfirmation = CheckBox6->isChecked();
    o.Log = CheckBox7->isChecked();
    o.ClearHistoryAtStart = CheckBox2->isChecked();
    o.ClearHistoryAtSynch = CheckBox8->isChecked();
    o.UrlServer = Edit1->text();
    o.TimeoutNotify = WholeNumberOr(Edit2, FallbackTimeoutNotify);
    o.TimeoutPopup = WholeNumberOr(Edit3, FallbackTimeoutPopup);
    o.UrlVersion = Edit4->text();
    o.TimeoutUpdate = WholeNumberOr(Edit5, FallbackTimeoutUpdate);
    o.ProxyAddr = Edit6->text();
    o.ProxyPort = WholeNumberOr(Edit7, FallbackProxyPort);
    o.ProxyUser = Edit8->text();
    o.ProxyPass = Edit9->text();
    o.NotNotifyAgain = CheckBox3->isChecked();
    // An unchecked box stores 0 whatever Edit10 holds.
    o.Days = CheckBox4->isChecked() ? WholeNumberOr(Edit10, FallbackDays) : 0;
    accept();
}

void TOptionsForm::BitBtn3Click() {
    reject();
}

// Only Escape is handled: it cancels the dialog, and true tells the filter to consume the key.
bool TOptionsForm::FormKeyPress(QChar key) {
    if (key != QChar(27))
        return false;
    BitBtn3Click();
    return true;
}

bool TOptionsForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Escape is taken from the key code, whatever its text holds; any other key gives the
        // first character of its text, or a null character when it has none.
        const QChar c =
            key->key() == Qt::Key_Escape ? QChar(27) : (key->text().isEmpty() ? QChar() : key->text().at(0));
        if (FormKeyPress(c))
            return true;
    } else if (event->type() == QEvent::FocusOut && (watched == Edit2 || watched == Edit5)) {
        // Only a move to another control of the dialog leaves the edit, not a switch of windows.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // A window switch or a popup also takes focus, but it is not a move to another control, so
        // the edit is not rewritten then.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            watched == Edit2 ? Edit2Exit() : Edit5Exit();
    }
    return QDialog::eventFilter(watched, event);
}

void TOptionsForm::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    const int dx = width() - DesignSize.width();
    const int dy = height() - DesignSize.height();
    for (const TPlaced& p : FPlaced) {
        QRect r = p.Bounds;
        switch (p.Anchor) {
        case TAnchor::LeftTop:
            break;
        case TAnchor::FollowWidth:
            r.setWidth(r.width() + dx);
            break;
        case TAnchor::KeepRight:
            r.translate(dx, 0);
            break;
        case TAnchor::KeepBottomRight: // the group boxes keep their height
            // The dialog's own buttons (Ok, Cancel) move down and right; widgets inside a group
            // box only move right, because the group boxes keep their height.
            r.translate(dx, p.Widget->parentWidget() == this ? dy : 0);
            break;
        }
        p.Widget->setGeometry(r);
    }
}

// Runs the dialog modally. It returns true only when Ok got through its checks; Cancel, Escape and
// closing the window give false.
bool ShowOptionsForm(QWidget* owner) {
    TOptionsForm form(owner);
    return form.exec() == QDialog::Accepted;
}
