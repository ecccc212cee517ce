// The settings window on the offscreen platform with real PKCS#12 files and a real autostart entry.

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

#include "HangGuard.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "core/IniFile.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/Settings.h"
#include "platform/Autostart.h"
#include "platform/CertStore.h"
#include "platform/Shell.h"
#include "platform/dialogs/CertDialogs.h"
#include "platform/dialogs/MessageBox.h"
#include "ui/OptionsForm.h"

using namespace Qt::StringLiterals;

namespace {
// Exact warning text expected when the certificate and PIN check fails. It is compared character
// for character with the captured request, so the form's wording and this constant must change
// together.
const QString CheckFailedText =
    u"Произошла ошибка при проверке сертифката и правильности ввода пароля.\nПропустить проверку?"_s;
const QString CheckFailedCaption = u"Наcтройки."_s; // with a Latin "c"

// Every field of the record, so that two states can be compared whole.
constexpr qsizetype CertIdField = 21;
// These are indexes into the list that Snapshot builds: CertID is entry 21 and CertPass is entry
// 22, counting from zero. Adding or reordering fields in Snapshot before them shifts both indexes.
constexpr qsizetype CertPassField = 22;
// Turns every TOptions field into text in a fixed order, so that a whole state compares with one
// EXPECT_EQ. Booleans become "1" or "0" and numbers become decimal text. The order of the list
// decides CertIdField and CertPassField.
QStringList Snapshot(const TOptions& o) {
    const auto flag = [](bool b) { return b ? u"1"_s : u"0"_s; };
    return {o.WorkFolder,
            o.ProgramVersion,
            flag(o.CheckUpdate),
            flag(o.QuitWithoutConfirmation),
            flag(o.Log),
            flag(o.Logo),
            flag(o.ClearHistoryAtStart),
            flag(o.ClearHistoryAtSynch),
            flag(o.NotNotifyAgain),
            o.HelpFile,
            o.UrlVersion,
            o.UrlServer,
            QString::number(o.TimeoutNotify),
            QString::number(o.TimeoutUpdate),
            QString::number(o.TimeoutPopup),
            QString::number(o.Days),
            o.ProxyAddr,
            QString::number(o.ProxyPort),
            o.ProxyUser,
            o.ProxyPass,
            QString::number(o.AutoConfig),
            o.CertID,
            o.CertPass,
            o.CertPassKept,
            o.ProxyPassKept};
}

// Replaces an edit's text by focusing it, selecting everything and pressing Delete, then sending
// each character as its own key event. Any handling that reacts to typing sees the change as it
// would from a keyboard. An empty text only clears the edit.
void Type(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    // With the whole text selected, one Delete empties the edit, however long the old value was.
    QTest::keyClick(edit, Qt::Key_Delete);
    for (const QChar c : text) // typed as key presses, Cyrillic letters too
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// Clicks the left button at x = 8, half-way down the box. A mouse click on a QCheckBox toggles it
// and emits its signals as a user's click would, unlike setChecked.
void Toggle(QCheckBox* box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

// Opens the system "MY" store, finds the certificate whose subject matches exactly, and returns
// its key identifier as upper-case hex. When nothing matches, it records a non-fatal failure and
// returns an empty string, so the calling test goes on.
QString StoreKeyIdentifier(const QString& subject) {
    const auto store = TCertStore::OpenSystemStore(u"MY"_s);
    // A store that fails to open gives an empty vector here. The loop then finds nothing and ends
    // in the failure below instead of dereferencing a null store.
    for (const TStoreCertificate& cert : store ? store->Certificates() : std::vector<TStoreCertificate>()) {
        if (cert.Subject == subject)
            return QString::fromLatin1(cert.KeyIdentifier.toHex().toUpper());
    }
    ADD_FAILURE() << "no certificate for " << subject.toStdString();
    return {};
}

const QString PinSubject = u"Иванов Иван Иванович"_s;      // client.p12, PIN "1234"
const QString NoPinSubject = u"Test Client Without PIN"_s; // client-nopin.p12

// Each test starts from the same global ProgramOptions, an empty autostart folder and a personal
// store holding the two test PKCS#12 files. Message boxes and certificate choices never open a
// window: handlers record each request and answer it from BoxAnswer and SelectSubject.
class OptionsFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The form reads and writes this global directly. Every field is set here so that nothing
        // a previous test stored leaks into the next one.
        TOptions& o = ProgramOptions;
        SetupWorkFolder(o);
        o.ProgramVersion = u"1.0"_s;
        o.CheckUpdate = true;
        o.QuitWithoutConfirmation = false;
        o.Log = false;
        o.Logo = true;
        o.ClearHistoryAtStart = true;
        o.ClearHistoryAtSynch = false;
        o.NotNotifyAgain = false;
        o.HelpFile = u"ordvikagent.doc"_s;
        o.UrlVersion = u"http://updates.example/agent"_s;
        o.UrlServer = u"https://notices.example/agent/"_s;
        o.TimeoutNotify = 600000;
        o.TimeoutUpdate = 3600000;
        o.TimeoutPopup = 5000;
        o.Days = 14;
        o.ProxyAddr = u"proxy.local"_s;
        o.ProxyPort = 3128;
        o.ProxyUser = u"ivanov"_s;
        o.ProxyPass = u"pr0xy-pass"_s;
        o.AutoConfig = 7;
        o.CertID.clear();
        o.CertPass.clear();
        o.CertPassKept.clear();
        o.ProxyPassKept.clear();

        // With no autostart entry, CheckBox1 opens cleared unless a test writes an entry first.
        QDir(AutostartFolder()).removeRecursively();
        StoreFolder = TCertStore::PersonalStoreFolder();
        // The folder is rebuilt on each run. QFile::copy does not overwrite an existing file, so
        // the copies below succeed only because the old folder is gone.
        QDir(StoreFolder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(StoreFolder));
        for (const QString& name : {u"client.p12"_s, u"client-nopin.p12"_s})
            ASSERT_TRUE(QFile::copy(TestPkiFile(name), StoreFolder + u'/' + name));

        // Every message box is appended to Boxes and answered with BoxAnswer, which is No unless a
        // test changes it. An empty Boxes is how tests show that no box appeared.
        SetMessageBoxHandler([this](const TMessageBoxRequest& r) {
            Boxes.push_back(r);
            return BoxAnswer;
        });
        // Answers with the position of SelectSubject among the offered subjects. An empty
        // SelectSubject returns -1, which the form treats as a cancelled choice. A subject that is
        // not in the list also gives -1, because indexOf returns -1.
        SetCertSelectHandler([this](const TCertSelectRequest& r) {
            Selects.push_back(r);
            if (SelectSubject.isEmpty())
                return -1;
            return static_cast<int>(r.IssuedTo.indexOf(SelectSubject));
        });
    }
    // Both handlers capture this fixture, so they are removed before it is destroyed. Log is reset
    // here as well as in SetUp.
    void TearDown() override {
        SetMessageBoxHandler(nullptr);
        SetCertSelectHandler(nullptr);
        ProgramOptions.Log = false;
    }
    // Shown and active, so that focus moves as a user's clicks move it.
    void Show(TOptionsForm& form) {
        form.show();
        form.activateWindow();
        // An ASSERT inside this helper ends only Show, not the calling test. Later focus checks in
        // the caller would then fail on their own.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    }

    // This path, found in SetUp, is where the personal store is read from. Tests delete files here
    // to change what the store lists.
    QString StoreFolder;
    // Holds each message box request in the order it was raised.
    std::vector<TMessageBoxRequest> Boxes;
    // This is the reply given to every message box. The check-failure tests set it to No or Yes.
    QMessageBox::StandardButton BoxAnswer = QMessageBox::No;
    // Holds each certificate selection request, with its title and the offered subjects.
    std::vector<TCertSelectRequest> Selects;
    // This subject is picked when the selection window opens. An empty value cancels the choice.
    QString SelectSubject;
};
} // namespace

TEST_F(OptionsFormTest, LayoutCaptionsAndMaskedPasswords) {
    TOptionsForm form;
    Show(form);
    EXPECT_EQ(form.windowTitle(), u"Настройки"_s);
    EXPECT_EQ(form.size(), QSize(542, 537));
    // The mask ORs both hints together, so the AND is zero only when neither the minimize nor the
    // maximize button is requested.
    EXPECT_FALSE(form.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(form.font().family(), u"Tahoma"_s);
    EXPECT_EQ(form.font().pixelSize(), 13);

    const std::pair<QString, QString> captions[] = {
        {form.GroupBox1->title(), u"Опции"_s},
        {form.CheckBox1->text(), u"Автоматический запуск с операционной системой"_s},
        {form.CheckBox5->text(), u"Показывать логотип при старте программы"_s},
        {form.CheckBox6->text(), u"Выход из программы без подтверждения"_s},
        {form.CheckBox7->text(), u"Вести лог работы"_s},
        {form.CheckBox2->text(), u"Очищать историю уведомлений при запуске программы"_s},
        {form.CheckBox8->text(), u"Удалять прочитанные сообщения после синхронизации с сервером"_s},
        {form.CheckBox3->text(), u"Не уведомлять о повторно пришедших прочитанных уведомлениях"_s},
        {form.CheckBox4->text(), u"Получать уведомления только за указанное количество дней"_s},
        {form.GroupBox5->title(), u"Соединение"_s},
        {form.Label6->text(), u"Прокси сервер, порт, пользователь, пароль*"_s},
        {form.GroupBox3->title(), u"Уведомления"_s},
        {form.Label1->text(), u"Адрес сервера уведомлений*"_s},
        {form.Label2->text(), u"Интервал опроса сервера уведомлений, мс. (от 60000)"_s},
        {form.Label4->text(), u"Длительность отображения всплывающих сообщений, мс."_s},
        {form.Label8->text(), u"Сертификат, пароль"_s},
        {form.BitBtn1->text(), u"X"_s},
        {form.BitBtn4->text(), u"..."_s},
        {form.GroupBox2->title(), u"Обновления"_s},
        {form.Label3->text(), u"Адрес сервера обновлений*"_s},
        {form.Label5->text(), u"Интервал проверки обновлений, мс. (от 600000)"_s},
        {form.Label7->text(), u"* - при изменении необходим перезапуск программы"_s},
        {form.BitBtn2->text(), u"Ок"_s},
        {form.BitBtn3->text(), u"Отмена"_s},
    };
    for (const auto& [shown, expected] : captions)
        EXPECT_EQ(shown, expected);

    EXPECT_EQ(form.Edit9->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form.Edit12->echoMode(), QLineEdit::Password);
    // In Password echo mode, displayText holds mask characters, so the proxy password from SetUp
    // must not appear in it.
    EXPECT_FALSE(form.Edit9->displayText().contains(u"pr0xy"_s));
    EXPECT_TRUE(form.Edit11->isReadOnly());
    // These are the numeric fields: poll interval, pop-up time, update interval and days.
    for (const QLineEdit* number : {form.Edit2, form.Edit3, form.Edit5, form.Edit10})
        EXPECT_TRUE(number->alignment() & Qt::AlignRight);
    // Every control lies inside the window and no two edits of a row overlap.
    for (const QWidget* w : form.findChildren<QWidget*>()) {
        // Only direct children are checked, because their geometry is in the form's own
        // coordinates. Widgets inside a group box are placed relative to that box, so form.rect()
        // says nothing about them.
        if (w->parentWidget() == &form) {
            EXPECT_TRUE(form.rect().contains(w->geometry())) << w->metaObject()->className();
        }
    }
    // With the layout below, Edit11 ends at column 169 + 151 - 1 = 319 and BitBtn1 starts at 321.
    // Likewise BitBtn4 ends at 368 and Edit12 starts at 375.
    EXPECT_LE(form.Edit11->geometry().right(), form.BitBtn1->geometry().left());
    EXPECT_LE(form.BitBtn4->geometry().right(), form.Edit12->geometry().left());

    // When the variable names a path, the rendered window is saved there as an image. Otherwise
    // nothing is written.
    if (const QString path = qEnvironmentVariable("ORDVIK_OPTIONS_SCREENSHOT"); !path.isEmpty())
        form.grab().save(path);
}

// Each control where the dialog's layout puts it, in its parent's pixels; labels take the size of their
// text, so only their place is given.
TEST_F(OptionsFormTest, ControlsStandWhereTheLayoutPlacesThem) {
    TOptionsForm form;
    Show(form);
    const struct {
        const char* name;
        const QWidget* widget;
        QRect bounds;
    } rows[] = {
        {"GroupBox1", form.GroupBox1, {8, 0, 526, 169}},   {"CheckBox1", form.CheckBox1, {11, 16, 506, 17}},
        {"CheckBox5", form.CheckBox5, {11, 34, 506, 17}},  {"CheckBox6", form.CheckBox6, {11, 52, 506, 17}},
        {"CheckBox7", form.CheckBox7, {11, 70, 506, 17}},  {"CheckBox2", form.CheckBox2, {11, 88, 506, 17}},
        {"CheckBox8", form.CheckBox8, {11, 106, 506, 17}}, {"CheckBox3", form.CheckBox3, {11, 124, 503, 17}},
        {"CheckBox4", form.CheckBox4, {11, 142, 437, 17}}, {"Edit10", form.Edit10, {451, 138, 64, 24}},
        {"GroupBox5", form.GroupBox5, {8, 169, 526, 74}},  {"Label6", form.Label6, {11, 21, 0, 0}},
        {"Edit6", form.Edit6, {11, 38, 152, 24}},          {"Edit7", form.Edit7, {169, 38, 48, 24}},
        {"Edit8", form.Edit8, {223, 38, 146, 24}},         {"Edit9", form.Edit9, {375, 38, 140, 24}},
        {"GroupBox3", form.GroupBox3, {8, 243, 526, 148}}, {"Label1", form.Label1, {11, 15, 0, 0}},
        {"Edit1", form.Edit1, {11, 34, 504, 24}},          {"Label2", form.Label2, {11, 64, 0, 0}},
        {"Edit2", form.Edit2, {451, 61, 64, 24}},          {"Label4", form.Label4, {11, 91, 0, 0}},
        {"Edit3", form.Edit3, {451, 88, 64, 24}},          {"Label8", form.Label8, {11, 118, 0, 0}},
        {"Edit11", form.Edit11, {169, 115, 151, 24}},      {"BitBtn1", form.BitBtn1, {321, 115, 24, 24}},
        {"BitBtn4", form.BitBtn4, {345, 115, 24, 24}},     {"Edit12", form.Edit12, {375, 115, 140, 24}},
        {"GroupBox2", form.GroupBox2, {8, 391, 526, 100}}, {"Label3", form.Label3, {11, 19, 0, 0}},
        {"Edit4", form.Edit4, {11, 36, 504, 24}},          {"Label5", form.Label5, {3, 66, 0, 0}},
        {"Edit5", form.Edit5, {451, 66, 64, 24}},          {"Label7", form.Label7, {8, 506, 0, 0}},
        {"BitBtn2", form.BitBtn2, {378, 502, 75, 27}},     {"BitBtn3", form.BitBtn3, {459, 502, 75, 27}},
    };
    // A bounds rect of width and height zero is empty, so for those rows only the top-left point
    // is compared. For example, Label6 at {11, 21, 0, 0} is checked by pos() alone, while every
    // other row compares its full geometry.
    for (const auto& row : rows) {
        if (row.bounds.isEmpty())
            EXPECT_EQ(row.widget->pos(), row.bounds.topLeft()) << row.name;
        else
            EXPECT_EQ(row.widget->geometry(), row.bounds) << row.name;
    }
}

TEST_F(OptionsFormTest, WiderWindowStretchesTheRowsAndKeepsTheRightHandControlsRight) {
    TOptionsForm form;
    Show(form);
    const QRect edit1 = form.Edit1->geometry(), edit12 = form.Edit12->geometry(),
                x = form.BitBtn1->geometry();
    const QRect ok = form.BitBtn2->geometry(), label6 = form.Label6->geometry();
    // This makes the window 100 px wider and 50 px taller. Full-width edits grow by 100,
    // right-hand controls shift 100 right, and the Ок button moves by (100, 50). The left-hand
    // label stays put and the notifications group keeps its height of 148.
    form.resize(642, 587);
    EXPECT_EQ(form.Edit1->geometry(), edit1.adjusted(0, 0, 100, 0));
    EXPECT_EQ(form.Edit12->geometry(), edit12.translated(100, 0));
    EXPECT_EQ(form.BitBtn1->geometry(), x.translated(100, 0));
    EXPECT_EQ(form.BitBtn2->geometry(), ok.translated(100, 50));
    EXPECT_EQ(form.Label6->geometry(), label6);
    EXPECT_EQ(form.GroupBox3->height(), 148);
}

// The form is never shown here. The values must be in ProgramOptions before construction, because
// the assertions run as soon as the constructor returns.
TEST_F(OptionsFormTest, OpeningShowsTheCurrentValues) {
    ProgramOptions.CertID = u"0A1B2C"_s;
    ProgramOptions.CertPass = u"1234"_s;
    ProgramOptions.ClearHistoryAtSynch = true;
    ProgramOptions.Log = true;
    TOptionsForm form;
    // Each pair holds the actual value and the expected one. The row index is printed because the
    // pairs carry no names. CheckBox1 is cleared because SetUp removed any autostart entry.
    // CheckBox4 and Edit10 are on because Days is 14.
    const std::pair<bool, bool> checks[] = {
        {form.CheckBox1->isChecked(), false}, {form.CheckBox5->isChecked(), true},
        {form.CheckBox6->isChecked(), false}, {form.CheckBox7->isChecked(), true},
        {form.CheckBox2->isChecked(), true},  {form.CheckBox8->isChecked(), true},
        {form.CheckBox3->isChecked(), false}, {form.CheckBox4->isChecked(), true},
        {form.Edit10->isEnabled(), true},
    };
    for (size_t i = 0; i < std::size(checks); ++i)
        EXPECT_EQ(checks[i].first, checks[i].second) << "row " << i;
    const std::pair<QLineEdit*, QString> edits[] = {
        {form.Edit1, u"https://notices.example/agent/"_s},
        {form.Edit2, u"600000"_s},
        {form.Edit3, u"5000"_s},
        {form.Edit4, u"http://updates.example/agent"_s},
        {form.Edit5, u"3600000"_s},
        {form.Edit6, u"proxy.local"_s},
        {form.Edit7, u"3128"_s},
        {form.Edit8, u"ivanov"_s},
        {form.Edit9, u"pr0xy-pass"_s},
        {form.Edit10, u"14"_s},
        {form.Edit11, u"0A1B2C"_s},
        {form.Edit12, u"1234"_s},
    };
    // text() returns the passwords in clear even though two of these edits mask their display.
    for (const auto& [edit, text] : edits)
        EXPECT_EQ(edit->text(), text) << edit->objectName().toStdString() << " " << text.toStdString();
}

// A Days value of zero or below opens with the box cleared and Edit10 disabled, yet the edit still
// shows the stored number. Ticking the box through setChecked enables the edit without the form
// being shown.
TEST_F(OptionsFormTest, DaysOfZeroOrBelowShowTheNumberWithTheBoxCleared) {
    for (int days : {0, -3}) {
        ProgramOptions.Days = days;
        TOptionsForm form;
        EXPECT_FALSE(form.CheckBox4->isChecked());
        EXPECT_FALSE(form.Edit10->isEnabled());
        EXPECT_EQ(form.Edit10->text(), QString::number(days));
        // Ticking the box through setChecked is enough to enable Edit10; the form need not be
        // shown for this.
        form.CheckBox4->setChecked(true);
        EXPECT_TRUE(form.Edit10->isEnabled());
    }
}

TEST_F(OptionsFormTest, OkTakesEveryEditedValueButTheHiddenOnes) {
    TOptionsForm form;
    Show(form);
    // Toggling flips each box from its SetUp value, so the stored flags below are the opposites of
    // SetUp's: Logo, QuitWithoutConfirmation, Log, ClearHistoryAtStart, ClearHistoryAtSynch and
    // NotNotifyAgain. CheckBox1 and CheckBox4 are left alone.
    for (QCheckBox* box :
         {form.CheckBox5, form.CheckBox6, form.CheckBox7, form.CheckBox2, form.CheckBox8, form.CheckBox3})
        Toggle(box);
    Type(form.Edit1, u"https://other.example/"_s);
    Type(form.Edit2, u"120000"_s);
    // Zero is taken as it is. The pop-up time has no minimum in the shown cases.
    Type(form.Edit3, u"0"_s);
    Type(form.Edit4, u"http://upd2.example"_s);
    Type(form.Edit5, u"900000"_s);
    Type(form.Edit6, u"10.0.0.1"_s);
    Type(form.Edit7, u"8080"_s);
    Type(form.Edit8, u"петров"_s);
    Type(form.Edit9, u"новый пароль"_s);
    // A leading "$" is read as hexadecimal: 0x1E = 1 × 16 + 14 = 30, which is why Days becomes 30.
    Type(form.Edit10, u"$1E"_s);
    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);

    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_FALSE(form.isVisible());
    const TOptions& o = ProgramOptions;
    EXPECT_FALSE(o.Logo);
    EXPECT_TRUE(o.QuitWithoutConfirmation);
    EXPECT_TRUE(o.Log);
    EXPECT_FALSE(o.ClearHistoryAtStart);
    EXPECT_TRUE(o.ClearHistoryAtSynch);
    EXPECT_TRUE(o.NotNotifyAgain);
    EXPECT_EQ(o.UrlServer, u"https://other.example/"_s);
    EXPECT_EQ(o.TimeoutNotify, 120000);
    EXPECT_EQ(o.TimeoutPopup, 0);
    EXPECT_EQ(o.UrlVersion, u"http://upd2.example"_s);
    EXPECT_EQ(o.TimeoutUpdate, 900000);
    EXPECT_EQ(o.ProxyAddr, u"10.0.0.1"_s);
    EXPECT_EQ(o.ProxyPort, 8080);
    EXPECT_EQ(o.ProxyUser, u"петров"_s);
    EXPECT_EQ(o.ProxyPass, u"новый пароль"_s);
    EXPECT_EQ(o.Days, 30);
    // The certificate fields were cleared in SetUp and never touched, so they stay empty and no
    // check runs.
    EXPECT_EQ(o.CertID, QString());
    EXPECT_EQ(o.CertPass, QString());
    // Not shown, never changed here.
    EXPECT_TRUE(o.CheckUpdate);
    EXPECT_EQ(o.HelpFile, u"ordvikagent.doc"_s);
    EXPECT_EQ(o.AutoConfig, 7);
    EXPECT_EQ(o.ProgramVersion, u"1.0"_s);
    EXPECT_TRUE(Boxes.empty());
}

// Each case sets one field with setText, so focus never moves, and then calls the Ок handler
// directly. Text that is not a whole number falls back to 600000 for the poll interval, 10000 for
// the pop-up time, 3600000 for the update interval, and 0 for the port and days. A "0x" prefix is
// read as hexadecimal. The minimum applies only when an edit is left, so 1000 is kept.
TEST_F(OptionsFormTest, OkGivesTheFallbackForTextThatIsNoWholeNumber) {
    struct Case {
        const char* name;
        std::function<void(TOptionsForm&)> edit;
        std::function<int()> field;
        int expected;
    } cases[] = {
        {"poll interval", [](TOptionsForm& f) { f.Edit2->setText(u"abc"_s); },
         [] { return ProgramOptions.TimeoutNotify; }, 600000},
        {"pop-up time", [](TOptionsForm& f) { f.Edit3->setText(u"5 s"_s); },
         [] { return ProgramOptions.TimeoutPopup; }, 10000},
        {"update interval", [](TOptionsForm& f) { f.Edit5->setText(QString()); },
         [] { return ProgramOptions.TimeoutUpdate; }, 3600000},
        {"proxy port", [](TOptionsForm& f) { f.Edit7->setText(u"http"_s); },
         [] { return ProgramOptions.ProxyPort; }, 0},
        {"days, box ticked", [](TOptionsForm& f) { f.Edit10->setText(u"week"_s); },
         [] { return ProgramOptions.Days; }, 0},
        {"days, box cleared", [](TOptionsForm& f) { f.CheckBox4->setChecked(false); },
         [] { return ProgramOptions.Days; }, 0},
        {"hexadecimal days", [](TOptionsForm& f) { f.Edit10->setText(u"0x10"_s); },
         [] { return ProgramOptions.Days; }, 16},
        {"interval below its minimum, edit never left", [](TOptionsForm& f) { f.Edit2->setText(u"1000"_s); },
         [] { return ProgramOptions.TimeoutNotify; }, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases store Days 0, and a form opened with Days 0 shows CheckBox4 cleared.
        // Resetting to 14 keeps the box ticked for every case.
        ProgramOptions.Days = 14;
        TOptionsForm form;
        c.edit(form);
        form.BitBtn2Click();
        EXPECT_EQ(c.field(), c.expected);
    }
    // Days 0 taken with the box ticked: the next opening shows the box cleared.
    ProgramOptions.Days = 14;
    TOptionsForm ticked;
    // With the box still ticked, "0" is stored as Days 0. The next opening then treats it like any
    // value of zero or below.
    ticked.Edit10->setText(u"0"_s);
    ticked.BitBtn2Click();
    TOptionsForm next;
    EXPECT_FALSE(next.CheckBox4->isChecked());
}

// Each typed value goes into both interval edits. Edit2 is left by Tab and Edit5 by clicking
// Edit4, and leaving an edit applies its minimum: 60000 for the poll interval and 600000 for the
// update interval. For example, "60001" stays in Edit2 but becomes 600000 in Edit5. "$FFFFF" stays
// as typed in both.
TEST_F(OptionsFormTest, IntervalEditsKeepAWholeNumberAboveTheirMinimumWhenLeft) {
    struct Case {
        const char* typed;
        QString poll;   // what Edit2 shows after it was left
        QString update; // what Edit5 shows after it was left
    } cases[] = {
        {"60001", u"60001"_s, u"600000"_s},   {"60000", u"60000"_s, u"600000"_s},
        {"59999", u"60000"_s, u"600000"_s},   {"-1", u"60000"_s, u"600000"_s},
        {"", u"60000"_s, u"600000"_s},        {"1 мин", u"60000"_s, u"600000"_s},
        {"600001", u"600001"_s, u"600001"_s}, {"$FFFFF", u"$FFFFF"_s, u"$FFFFF"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        TOptionsForm form;
        Show(form);
        Type(form.Edit2, QString::fromUtf8(c.typed));
        QTest::keyClick(form.Edit2, Qt::Key_Tab);
        // Focus must really leave Edit2, or the minimum check would not have run and the text
        // comparison would prove nothing.
        EXPECT_FALSE(form.Edit2->hasFocus());
        EXPECT_EQ(form.Edit2->text(), c.poll);
        Type(form.Edit5, QString::fromUtf8(c.typed));
        QTest::mouseClick(form.Edit4, Qt::LeftButton);
        EXPECT_EQ(form.Edit5->text(), c.update);
        QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
        // QString::toInt reads "$FFFFF" as 0, so the hex value 0xFFFFF = 1048575 is written out by
        // hand. The form reads the "$" prefix itself, and the value is above both minimums.
        EXPECT_EQ(ProgramOptions.TimeoutNotify, c.poll.startsWith(u'$') ? 0xFFFFF : c.poll.toInt());
        EXPECT_EQ(ProgramOptions.TimeoutUpdate, c.update.startsWith(u'$') ? 0xFFFFF : c.update.toInt());
    }
}

// Each case makes the same edits and picks the PIN certificate, then closes the dialog a different
// way. Every route must reject the dialog, leave ProgramOptions field for field as it was, and
// create no autostart entry.
TEST_F(OptionsFormTest, CancelEscAndCloseTakeNothing) {
    struct Case {
        const char* name;
        std::function<void(TOptionsForm&)> close;
    } cases[] = {
        {"Отмена", [](TOptionsForm& f) { QTest::mouseClick(f.BitBtn3, Qt::LeftButton); }},
        {"Esc in an edit", [](TOptionsForm& f) { QTest::keyClick(f.Edit1, Qt::Key_Escape); }},
        {"Esc in a check box", [](TOptionsForm& f) { QTest::keyClick(f.CheckBox3, Qt::Key_Escape); }},
        {"Esc in the read-only certificate edit",
         [](TOptionsForm& f) { QTest::keyClick(f.Edit11, Qt::Key_Escape); }},
        {"window closed", [](TOptionsForm& f) { f.close(); }},
    };
    // Nothing is taken in any case, so one snapshot taken before the loop serves for all of them.
    const QStringList before = Snapshot(ProgramOptions);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TOptionsForm form;
        Show(form);
        Toggle(form.CheckBox1);
        Toggle(form.CheckBox7);
        Type(form.Edit1, u"https://changed.example/"_s);
        Type(form.Edit9, u"changed"_s);
        SelectSubject = PinSubject;
        // The choice changes only Edit11. A check would run only on Ок, so closing raises no box.
        form.BitBtn4Click();
        c.close(form);
        EXPECT_FALSE(form.isVisible());
        EXPECT_EQ(form.result(), QDialog::Rejected);
        EXPECT_EQ(Snapshot(ProgramOptions), before);
        EXPECT_FALSE(AutostartEntryExists(TOptionsForm::AutostartName()));
    }
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(OptionsFormTest, AutostartBoxCreatesAndRemovesTheEntry) {
    // The entry's file name comes from AutostartName, so creating, reading and removing the entry
    // all use this one name.
    const QString name = TOptionsForm::AutostartName();
    EXPECT_EQ(name, u"Веларин"_s);
    {
        TOptionsForm form;
        Show(form);
        EXPECT_FALSE(form.CheckBox1->isChecked());
        Toggle(form.CheckBox1);
        // Ticking the box and pressing Ок writes an entry whose command is this executable's path.
        // Reopening the form reads that entry back as a ticked box.
        QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    }
    ASSERT_TRUE(AutostartEntryExists(name));
    EXPECT_EQ(ReadAutostartEntry(name), ExecutablePath());
    {
        TOptionsForm form;
        Show(form);
        EXPECT_TRUE(form.CheckBox1->isChecked());
        QTest::mouseClick(form.BitBtn2, Qt::LeftButton); // ticked again: the entry stays
        EXPECT_TRUE(AutostartEntryExists(name));
    }
    {
        TOptionsForm form;
        Show(form);
        Toggle(form.CheckBox1);
        QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    }
    // Clearing the box and pressing Ок removes the entry. A form constructed afterwards, even
    // unshown, sees the box cleared.
    EXPECT_FALSE(AutostartEntryExists(name));
    TOptionsForm form;
    EXPECT_FALSE(form.CheckBox1->isChecked());
}

// An entry for this program that the desktop's switch has off shows the box cleared and stays as it is
// through "Ок"; ticked, it is turned on with its other keys kept.
TEST_F(OptionsFormTest, AutostartEntrySwitchedOffStaysOffUntilTicked) {
    const QString name = TOptionsForm::AutostartName();
    const QString path = AutostartEntryPath(name);
    // These are the two keys that can mark a desktop autostart entry as disabled. Each is tested
    // in turn.
    for (const QByteArray& off :
         {QByteArray("Hidden=true\n"), QByteArray("X-GNOME-Autostart-enabled=false\n")}) {
        SCOPED_TRACE(off.constData());
        // The Delay key has no part in the switch. It is there to show that turning the entry on
        // rewrites it without dropping keys the form does not manage.
        const QByteArray content = "[Desktop Entry]\nType=Application\nName=Веларин\nExec=" +
                                   DesktopExecValue(ExecutablePath()).toUtf8() + "\n" + off +
                                   "X-GNOME-Autostart-Delay=5\n";
        ASSERT_TRUE(QDir().mkpath(AutostartFolder()));
        WriteFileBytes(path, content);
        {
            TOptionsForm form;
            Show(form);
            EXPECT_FALSE(form.CheckBox1->isChecked());
            QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
        }
        // Ок with the box left cleared does not touch the file; it must match byte for byte.
        EXPECT_EQ(ReadFileText(path), content.toStdString()) << "the entry stays off";
        {
            TOptionsForm form;
            Show(form);
            Toggle(form.CheckBox1);
            QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
        }
        EXPECT_EQ(ReadAutostartEntry(name), ExecutablePath());
        // The newlines on both sides make the search match the whole Delay line, not part of
        // another key.
        EXPECT_NE(ReadFileText(path).find("\nX-GNOME-Autostart-Delay=5\n"), std::string::npos);
        TOptionsForm form;
        EXPECT_TRUE(form.CheckBox1->isChecked());
    }
}

// The form checks the entry on construction. An Exec naming this program, ignoring letter case and
// surrounding blanks, ticks the box and keeps the entry. A readable Exec naming anything else,
// this program with an argument, or nothing at all leaves the box cleared and deletes the entry.
// Per the case table, a value of '/' plus 1021 letters (1022 characters) is still read, one more
// is not, and an unread or missing Exec keeps the entry.
TEST_F(OptionsFormTest, OpeningDeletesAnEntryForAnotherProgramAndKeepsOneItCannotRead) {
    const QString name = TOptionsForm::AutostartName();
    const QString self = ExecutablePath();
    const auto entry = [](const QString& exec) {
        return "[Desktop Entry]\nType=Application\nName=Веларин\nExec=" + exec.toUtf8() + "\n";
    };
    struct Case {
        const char* name;
        QByteArray content;
        bool ticked;
        bool stays;
    } cases[] = {
        {"this program", entry(DesktopExecValue(self)), true, true},
        {"other letter case", entry(DesktopExecValue(self.toLower())), true, true},
        {"surrounding blanks", entry(DesktopExecValue(u"  "_s + self + u"\t"_s)), true, true},
        {"another program", entry(u"/usr/bin/other-agent"_s), false, false},
        {"this program with an argument", entry(DesktopExecValue(self) + u" --hidden"_s), false, false},
        {"empty Exec", entry(QString()), false, false},
        {"longest readable other value", entry(u'/' + QString(1021, u'a')), false, false},
        {"value too long to read", entry(u'/' + QString(1022, u'a')), false, true},
        {"no Exec", "[Desktop Entry]\nName=Веларин\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QDir().mkpath(AutostartFolder()));
        QFile file(AutostartEntryPath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.content);
        file.close();
        // Deletion happens in the constructor, so the entry's presence is checked before any
        // button is pressed.
        TOptionsForm form;
        EXPECT_EQ(form.CheckBox1->isChecked(), c.ticked);
        EXPECT_EQ(AutostartEntryExists(name), c.stays);
        form.BitBtn3Click(); // deleted even though the dialog is cancelled
        EXPECT_EQ(AutostartEntryExists(name), c.stays);
    }
}

TEST_F(OptionsFormTest, ChoosingACertificateSetsItsIdentifierAndMovesToThePin) {
    const QString id = StoreKeyIdentifier(NoPinSubject);
    // Forty hex digits are twenty bytes of key identifier.
    ASSERT_EQ(id.size(), 40);
    TOptionsForm form;
    Show(form);
    SelectSubject = NoPinSubject;
    QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
    ASSERT_EQ(Selects.size(), 1u);
    EXPECT_EQ(Selects[0].Title, u"Веларин - выбор сертификата."_s);
    // SetUp put two PKCS#12 files in the store, so two subjects are offered.
    EXPECT_EQ(Selects[0].IssuedTo.size(), 2);
    EXPECT_EQ(form.Edit11->text(), id);
    // After a choice, focus moves to the PIN edit so the user can type the PIN next.
    EXPECT_TRUE(form.Edit12->hasFocus());
    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    EXPECT_TRUE(Boxes.empty()) << "a container without PIN passes the check";
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(ProgramOptions.CertID, id);
    EXPECT_EQ(ProgramOptions.CertPass, QString());
}

// The 40 digits are wider than the field: it shows their start however the identifier got there.
TEST_F(OptionsFormTest, TheCertificateFieldShowsTheStartOfTheKeyIdentifier) {
    const QString id = StoreKeyIdentifier(NoPinSubject);
    for (const bool chosen : {false, true}) {
        SCOPED_TRACE(chosen ? "chosen through \"...\"" : "stored");
        ProgramOptions.CertID = chosen ? QString() : id;
        TOptionsForm form;
        Show(form);
        if (chosen) {
            SelectSubject = NoPinSubject;
            QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
        }
        ASSERT_EQ(form.Edit11->text(), id);
        // The identifier must be wider than the edit's content area, otherwise a cursor at 0 would
        // hold trivially. QLineEdit::setText leaves the cursor at the end, which would scroll the
        // field to its last digits.
        ASSERT_GT(form.Edit11->fontMetrics().horizontalAdvance(id), form.Edit11->contentsRect().width());
        EXPECT_EQ(form.Edit11->cursorPosition(), 0);
    }
}

// The stored PIN is wrong. Because the choice is cancelled and the PIN field is left alone, Ок
// runs no check and keeps the wrong PIN.
TEST_F(OptionsFormTest, CancelledChoiceChangesNothingAndAnUnchangedCertificateIsNotChecked) {
    ProgramOptions.CertID = StoreKeyIdentifier(PinSubject);
    ProgramOptions.CertPass = u"4321"_s; // wrong, but not touched in this dialog
    TOptionsForm form;
    Show(form);
    // An empty subject makes the selection handler return -1, which is a cancelled choice.
    SelectSubject.clear();
    QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
    EXPECT_EQ(Selects.size(), 1u);
    EXPECT_EQ(form.Edit11->text(), ProgramOptions.CertID);
    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    EXPECT_TRUE(Boxes.empty());
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(ProgramOptions.CertPass, u"4321"_s);
}

TEST_F(OptionsFormTest, XClearsTheCertificateAndItsPinWithoutACheck) {
    ProgramOptions.CertID = StoreKeyIdentifier(PinSubject);
    ProgramOptions.CertPass = u"1234"_s;
    // With the store emptied, any check would fail and raise a box. An empty Boxes therefore shows
    // that no check ran.
    QDir(StoreFolder).removeRecursively(); // a check would fail now
    TOptionsForm form;
    Show(form);
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    EXPECT_TRUE(form.Edit11->text().isEmpty());
    // X clears only the certificate field. The PIN text stays on screen, yet Ок stores an empty
    // CertPass along with the empty CertID.
    EXPECT_EQ(form.Edit12->text(), u"1234"_s);
    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    EXPECT_TRUE(Boxes.empty());
    EXPECT_EQ(ProgramOptions.CertID, QString());
    EXPECT_EQ(ProgramOptions.CertPass, QString());
}

// Each case runs once with No and once with Yes as the box answer. A case that raises no box stops
// after its first pass. The stored PIN "stored" matches none of the typed PINs, so the PIN field
// always counts as changed, even when it is emptied. The URL edit shows whether the other settings
// are held back or taken.
TEST_F(OptionsFormTest, ChangedCertificateOrPinIsCheckedAndAFailureAsksWhetherToSkip) {
    const QString pinId = StoreKeyIdentifier(PinSubject);
    const QString noPinId = StoreKeyIdentifier(NoPinSubject);
    struct Case {
        const char* name;
        QString storedId;
        QString chosen; // subject chosen through "...", or none
        QString typedPin;
        bool asks;
    } cases[] = {
        {"right PIN typed", pinId, {}, u"1234"_s, false},
        {"wrong PIN typed", pinId, {}, u"12345"_s, true},
        {"PIN emptied: only the certificate is checked", pinId, {}, QString(), false},
        {"PIN for a container that has none", noPinId, {}, u"1234"_s, true},
        {"chosen certificate with its PIN", {}, PinSubject, u"1234"_s, false},
        {"chosen certificate with a wrong PIN", {}, PinSubject, u"0000"_s, true},
        {"lower-case stored identifier", pinId.toLower(), {}, u"1234"_s, false},
        {"identifier of no certificate in the store",
         u"00112233445566778899AABBCCDDEEFF00112233"_s,
         {},
         u"1234"_s,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
            Boxes.clear();
            BoxAnswer = answer;
            ProgramOptions.CertID = c.storedId;
            ProgramOptions.CertPass = u"stored"_s;
            ProgramOptions.UrlServer = u"https://old.example/"_s;
            const QStringList before = Snapshot(ProgramOptions);
            TOptionsForm form;
            Show(form);
            Type(form.Edit1, u"https://new.example/"_s);
            if (!c.chosen.isEmpty()) {
                SelectSubject = c.chosen;
                QTest::mouseClick(form.BitBtn4, Qt::LeftButton);
            }
            Type(form.Edit12, c.typedPin);
            // Read before Ок, this holds either the stored identifier as shown or the one set by
            // the choice. It is what must be stored.
            const QString shownId = form.Edit11->text();
            QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
            if (!c.asks) {
                EXPECT_TRUE(Boxes.empty());
                EXPECT_EQ(form.result(), QDialog::Accepted);
                EXPECT_EQ(ProgramOptions.CertID, shownId);
                EXPECT_EQ(ProgramOptions.CertPass, c.typedPin);
                // Without a box there is nothing for a second answer to do, so the Yes pass is
                // skipped.
                break;
            }
            ASSERT_EQ(Boxes.size(), 1u);
            EXPECT_EQ(Boxes[0].Text, CheckFailedText);
            EXPECT_EQ(Boxes[0].Caption, CheckFailedCaption);
            EXPECT_EQ(Boxes[0].Icon, QMessageBox::Warning);
            EXPECT_EQ(Boxes[0].Buttons, QMessageBox::Yes | QMessageBox::No);
            if (answer == QMessageBox::No) {
                // The dialog stays open for correction. The certificate and PIN were taken before the
                // check and stay taken by a later cancel; every other setting keeps its old value.
                EXPECT_TRUE(form.isVisible());
                // This is the state before the dialog, with only the certificate identifier and
                // PIN replaced by what the dialog showed.
                QStringList expected = before;
                expected[CertIdField] = shownId;
                expected[CertPassField] = c.typedPin;
                EXPECT_EQ(Snapshot(ProgramOptions), expected);
                QTest::mouseClick(form.BitBtn3, Qt::LeftButton);
                EXPECT_EQ(form.result(), QDialog::Rejected);
                EXPECT_EQ(Snapshot(ProgramOptions), expected);
            } else {
                EXPECT_EQ(form.result(), QDialog::Accepted);
                EXPECT_EQ(ProgramOptions.CertID, shownId);
                EXPECT_EQ(ProgramOptions.CertPass, c.typedPin);
                EXPECT_EQ(ProgramOptions.UrlServer, u"https://new.example/"_s);
            }
        }
    }
}

namespace {
// Holds what the answering timer saw in one PIN window: its parent, its modality, and whether it
// held a child label named "wrongPin".
struct TPinWindowSeen {
    QWidget* Parent;
    Qt::WindowModality Modality;
    bool WrongPinShown;
};

// The timer looks for PIN windows this often, in milliseconds.
constexpr int AnswerTickMs = 20;

// Answers the container's real PIN windows as they open, one answer each (a null text closes the
// window), for as long as the returned timer lives; gives up at the hang guard.
std::unique_ptr<QTimer> AnswerPinWindows(QStringList answers, std::vector<TPinWindowSeen>& seen) {
    // Destroying the returned timer stops the answering, and the lambda uses the timer as its
    // context object, so it goes with it. The lambda holds `seen` by reference, so the caller's
    // vector must outlive the timer. In the test below, `seen` is declared before the timer and is
    // therefore destroyed after it.
    auto timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(),
                     [timer = timer.get(), answers, &seen, ticks = 0]() mutable {
                         for (QWidget* w : QApplication::topLevelWidgets()) {
                             // A PIN window is recognised as a visible top-level widget whose
                             // title equals PinWindowTitle.
                             if (!w->isVisible() || w->windowTitle() != PinWindowTitle())
                                 continue;
                             seen.push_back({w->parentWidget(), w->windowModality(),
                                             w->findChild<QLabel*>(u"wrongPin"_s) != nullptr});
                             // Each tick answers at most one window, and the timer stops in the
                             // same tick that uses the last answer. As long as the caller passes a
                             // non-empty list, takeFirst always has an answer to take.
                             const QString answer = answers.takeFirst();
                             if (answer.isNull()) {
                                 w->close();
                             } else {
                                 w->findChild<QLineEdit*>(u"pin"_s)->setText(answer);
                                 // The PIN text is set in the child edit named "pin" before the
                                 // window is accepted, so the container reads it on acceptance.
                                 static_cast<QDialog*>(w)->accept();
                             }
                             break;
                         }
                         // Polling stops when the answers run out, or after HangGuardMs /
                         // AnswerTickMs ticks. In the second case a failure records how many
                         // answers were never used.
                         if (answers.isEmpty() || ++ticks > HangGuardMs / AnswerTickMs) {
                             if (!answers.isEmpty())
                                 ADD_FAILURE() << "PIN windows left unanswered: " << answers.size();
                             timer->stop();
                         }
                     });
    timer->start(AnswerTickMs);
    return timer;
}
} // namespace

// A file that hides its certificate is listed by its name. Chosen through "...", its PIN, asked for in
// the container's window over the dialog as at start, shows the key identifier, and the public copy is
// saved beside the file; a file of that name stays as it is.
TEST_F(OptionsFormTest, FileListedByItsNameIsOpenedWithItsPin) {
    const QString id = StoreKeyIdentifier(PinSubject);
    ASSERT_EQ(id.size(), 40);
    // With client.p12 gone, the PIN certificate is left only inside the hidden file, so the choice
    // must go through that file.
    QFile::remove(StoreFolder + u"/client.p12"_s); // the same certificate, listed without the PIN
    const QString hidden = StoreFolder + u"/hidden.p12"_s;
    const QString copy = StoreFolder + u"/hidden.pem"_s;
    ASSERT_TRUE(QFile::copy(TestPkiFile(u"client-default.p12"_s), hidden));
    // Every case starts with the no-PIN certificate stored, so a closed PIN window can be seen to
    // leave the field unchanged.
    const QString oldId = StoreKeyIdentifier(NoPinSubject);
    struct Case {
        const char* name;
        QByteArray existing; // the file under the copy's name beforehand; empty: none
        QStringList pins;    // answers in the PIN window; a null text closes it
        bool chosen;
    } cases[] = {
        {"wrong PIN, then the right one", {}, {u"0000"_s, u"1234"_s}, true},
        {"PIN window closed", {}, {QString()}, false},
        {"a note of the user's under the copy's name", "the user's notes\n", {u"1234"_s}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have saved the public copy, so each case starts without it.
        QFile::remove(copy);
        if (!c.existing.isEmpty())
            WriteFileBytes(copy, c.existing);
        ProgramOptions.CertID = oldId;
        ProgramOptions.CertPass.clear();
        Selects.clear();
        Boxes.clear();
        TOptionsForm form;
        Show(form);
        SelectSubject = u"hidden.p12"_s;
        std::vector<TPinWindowSeen> seen;
        // The timer is started before the click so that it can answer PIN windows opened while the
        // click is being handled.
        const auto answering = AnswerPinWindows(c.pins, seen);
        QTest::mouseClick(form.BitBtn4, Qt::LeftButton);

        ASSERT_EQ(Selects.size(), 1u);
        EXPECT_TRUE(Selects[0].IssuedTo.contains(u"hidden.p12"_s));
        ASSERT_EQ(seen.size(), static_cast<size_t>(c.pins.size()));
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].Parent, &form);
            EXPECT_EQ(seen[i].Modality, Qt::WindowModal);
            // Only the first window lacks the wrong-PIN label. Every later window follows a wrong
            // answer.
            EXPECT_EQ(seen[i].WrongPinShown, i > 0);
        }
        // A file that already has the copy's name keeps its bytes. Otherwise a copy exists only
        // when a certificate was chosen.
        if (!c.existing.isEmpty())
            EXPECT_EQ(ReadFileText(copy), c.existing.toStdString());
        else
            EXPECT_EQ(QFile::exists(copy), c.chosen);
        if (!c.chosen) {
            EXPECT_EQ(form.Edit11->text(), oldId);
            QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
            EXPECT_TRUE(Boxes.empty()) << "nothing changed, nothing to check";
            EXPECT_EQ(ProgramOptions.CertID, oldId);
            continue;
        }
        EXPECT_EQ(form.Edit11->text(), id);
        // Back in the dialog once the PIN window has gone, the PIN field has the focus.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        EXPECT_TRUE(form.Edit12->hasFocus());
        if (!c.existing.isEmpty())
            continue; // without its public copy the store shows the certificate to its PIN only
        // Once the copy is saved, the store lists the certificate under its subject again.
        EXPECT_EQ(StoreKeyIdentifier(PinSubject), id) << "listed from its public copy now";
        Type(form.Edit12, u"1234"_s);
        QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
        EXPECT_TRUE(Boxes.empty()) << "the chosen file and its PIN pass the check";
        EXPECT_EQ(form.result(), QDialog::Accepted);
        EXPECT_EQ(ProgramOptions.CertID, id);
        EXPECT_EQ(ProgramOptions.CertPass, u"1234"_s);
    }
}

// Passwords that could not be read at start (the key was not to be had) show as empty fields. Only a
// password the user enters replaces them in the settings file; "Ок" alone keeps them.
TEST_F(OptionsFormTest, NewPasswordReplacesOneThatCouldNotBeRead) {
    // These kept values are compared only by exact text with what is saved. They stand in place of
    // passwords that load as empty fields.
    const QString keptPin = u"ODP1:kept-pin"_s;
    const QString keptProxy = u"ODP1:kept-proxy"_s;
    const QString settingsFile = ProgramOptions.WorkFolder + u"/kept.ini"_s;
    qunsetenv("DBUS_SESSION_BUS_ADDRESS"); // the key file store, in the test's private home
    qunsetenv("XDG_RUNTIME_DIR");
    struct Case {
        const char* name;
        std::function<void(TOptionsForm&)> edit;
        // True means the saved file must still hold the kept value for that password. False means
        // the password the user entered replaced it.
        bool pinKept, proxyKept;
    } cases[] = {
        {"nothing entered", [](TOptionsForm&) {}, true, true},
        {"other settings changed", [](TOptionsForm& f) { Type(f.Edit1, u"https://new.example/"_s); }, true,
         true},
        {"proxy password typed and erased",
         [](TOptionsForm& f) {
             // Typing and then erasing leaves the field empty, and an empty field counts as
             // nothing entered, so both kept values survive.
             Type(f.Edit9, u"x"_s);
             Type(f.Edit9, {});
         },
         true, true},
        {"new proxy password", [](TOptionsForm& f) { Type(f.Edit9, u"new-proxy"_s); }, true, false},
        {"new PIN", [](TOptionsForm& f) { Type(f.Edit12, u"1234"_s); }, false, true},
        {"certificate cleared", [](TOptionsForm& f) { QTest::mouseClick(f.BitBtn1, Qt::LeftButton); }, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramOptions.CertID = StoreKeyIdentifier(PinSubject);
        ProgramOptions.CertPass.clear();
        ProgramOptions.ProxyPass.clear();
        ProgramOptions.CertPassKept = keptPin;
        ProgramOptions.ProxyPassKept = keptProxy;
        TOptionsForm form;
        Show(form);
        EXPECT_EQ(form.Edit9->text(), QString());
        EXPECT_EQ(form.Edit12->text(), QString());
        c.edit(form);
        QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
        ASSERT_EQ(form.result(), QDialog::Accepted);

        // Each case saves into a fresh file, so nothing an earlier case left behind is read back.
        QFile::remove(settingsFile);
        SaveSettings(settingsFile, ProgramOptions, TWindowPlacement{});
        const TIniFile saved(settingsFile);
        const QString pin = saved.ReadString(u"Options"_s, u"CertPass"_s, QString());
        const QString proxy = saved.ReadString(u"Proxy"_s, u"ProxyPass"_s, QString());
        EXPECT_EQ(pin == keptPin, c.pinKept) << pin.toStdString();
        EXPECT_EQ(proxy == keptProxy, c.proxyKept) << proxy.toStdString();
        TOptions back;
        TWindowPlacement placement;
        // A replaced password must load back as exactly what was entered.
        LoadSettings(settingsFile, back, placement);
        if (!c.pinKept) {
            EXPECT_EQ(back.CertPass, ProgramOptions.CertPass);
        }
        if (!c.proxyKept) {
            EXPECT_EQ(back.ProxyPass, u"new-proxy"_s) << "protected and readable";
        }
    }
}

TEST_F(OptionsFormTest, PasswordsNeverReachTheLog) {
    // The message written before the dialog proves the log file is being written and that this is
    // the file read below.
    ProgramOptions.Log = true;
    ProgramOptions.CertID = StoreKeyIdentifier(PinSubject);
    LogMessage(u"before the dialog"_s);
    // The typed PIN does not open the stored container, so the check fails. Yes skips it so that
    // Ок completes and the PIN is stored.
    BoxAnswer = QMessageBox::Yes;
    TOptionsForm form;
    Show(form);
    Type(form.Edit9, u"Proxy-Secret-42"_s);
    Type(form.Edit12, u"Pin-Secret-77"_s);
    EXPECT_FALSE(form.Edit12->displayText().contains(u"Secret"_s));
    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(ProgramOptions.CertPass, u"Pin-Secret-77"_s);
    QFile log(LogFilePath());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.contains("before the dialog"));
    // "Secret" occurs in both typed passwords, so this one search covers the proxy password and
    // the PIN.
    EXPECT_FALSE(text.contains("Secret")) << text.constData();
    for (const TMessageBoxRequest& box : Boxes)
        EXPECT_FALSE(box.Text.contains(u"Secret"_s));
}

// ShowOptionsForm runs the dialog modally and returns only when it closes. The zero-delay timer
// fires from the event loop that runs inside the dialog, finds the dialog as the active modal
// widget, checks it and then closes it.
TEST_F(OptionsFormTest, ShowOptionsFormIsModalOverItsOwnerAndTellsHowItClosed) {
    QWidget owner;
    owner.setGeometry(100, 100, 900, 700);
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    for (const bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "Ок" : "Отмена");
        bool seen = false;
        QTimer::singleShot(0, &owner, [&] {
            auto* form = qobject_cast<TOptionsForm*>(QApplication::activeModalWidget());
            // An ASSERT here returns only from the lambda. `seen` then stays false and the check
            // after the call reports it.
            ASSERT_TRUE(form);
            seen = true;
            EXPECT_TRUE(form->isModal());
            EXPECT_EQ(form->parentWidget(), &owner);
            // The dialog's centre must be within 40 px, as a Manhattan distance, of the owner's
            // centre.
            EXPECT_LE((form->frameGeometry().center() - owner.frameGeometry().center()).manhattanLength(),
                      40);
            Type(form->Edit3, ok ? u"7000"_s : u"8000"_s);
            QTest::mouseClick(ok ? form->BitBtn2 : form->BitBtn3, Qt::LeftButton);
        });
        // ShowOptionsForm returns true for Ок and false for Отмена.
        EXPECT_EQ(ShowOptionsForm(&owner), ok);
        EXPECT_TRUE(seen);
        // The Ок pass stores 7000. The Отмена pass types 8000 and cancels, so 7000 from the first
        // pass remains, which makes the order of the loop part of this check.
        EXPECT_EQ(ProgramOptions.TimeoutPopup, 7000);
        // No TOptionsForm remains among the owner's children, so the dialog has been destroyed by
        // the time the call returns.
        EXPECT_TRUE(owner.findChildren<TOptionsForm*>().isEmpty()) << "the dialog is freed";
    }
}
