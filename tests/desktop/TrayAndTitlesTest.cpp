// The main window under a real X server with a window manager and an XEmbed tray: the titles the window
// manager shows, the Russian buttons of every box, the tray icon's double click, and the tray menu and
// the pop-up while the certificate chooser is open. Clicks go through Qt's window-system input, where
// modal windows block them as they block a person's.

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

#include "HangGuard.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "TestPki.h"
#include "XWindows.h"
#include "core/Database.h"
#include "core/Options.h"
#include "core/SqlStatement.h"
#include "platform/CertStore.h"
#include "platform/dialogs/CertDialogs.h"
#include "platform/dialogs/MessageBox.h"
#include "platform/dialogs/TrayIconKind.h"
#include "ui/ClientCert.h"
#include "ui/MainForm.h"
#include "ui/MessageGrid.h"
#include "ui/OptionsForm.h"
#include "ui/PopUpForm.h"

using namespace Qt::StringLiterals;

namespace {
QString WorkPath(const QString& ext) {
    return TestWorkFolder() + u'/' + ExeFileNameWithExt(ext);
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    WriteFileBytes(path, bytes);
}

// The log on, no splash, and a certificate identifier that matches nothing, so that the start asks
// nothing.
QByteArray Settings(const QByteArray& options = {}) {
    return "[Common]\nWinStatus=0\n[Options]\nLog=1\nLogo=0\nCertID=00\n" + options;
}

// Runs act once a visible top-level window with this title is exposed and the X server holds its title.
// act runs inside the window's modal loop and may open the next one. After 10 s it gives up and closes
// the window in front, so that a test fails instead of hanging.
void WhenShown(const QString& title, std::function<void(QWidget*)> act) {
    auto* timer = new QTimer(qApp);
    const QDeadlineTimer deadline(10000);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, title, act, deadline] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowTitle() == title && w->windowHandle() &&
                w->windowHandle()->isExposed() && !XWindowTitle(w->winId()).isEmpty()) {
                timer->stop();
                timer->deleteLater();
                act(w);
                return;
            }
        }
        if (deadline.hasExpired()) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no window titled " << title.toStdString();
            if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                modal->reject();
        }
    });
    timer->start(20);
}

// The texts of a box's or dialog's standard buttons, sorted.
QStringList ButtonTexts(const QWidget* window) {
    QStringList texts;
    for (const QDialogButtonBox* box : window->findChildren<QDialogButtonBox*>())
        for (const QAbstractButton* button : box->buttons())
            texts.append(button->text());
    std::sort(texts.begin(), texts.end());
    return texts;
}

void Press(QWidget* window, const QString& text) {
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        if (button->text() == text) {
            button->click();
            return;
        }
    ADD_FAILURE() << "no button " << text.toStdString();
}

// A left click at pos of the widget, as the window system delivers it.
void Click(QWidget* widget, QPoint pos, Qt::MouseButton button = Qt::LeftButton) {
    QWidget* window = widget->window();
    QTest::mouseClick(window->windowHandle(), button, {}, widget->mapTo(window, pos));
}

// The window that Qt docks in the XEmbed tray for the tray icon, once the tray shows it.
QWidget* DockedTrayIcon() {
    QWidget* found = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->inherits("QSystemTrayIconSys") && XWindowViewable(w->winId()))
                    found = w;
            return found != nullptr;
        },
        HangGuardMs));
    return found;
}

class TrayAndTitlesTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(TestWorkFolder());
        // The workers must be able to end within the exit's wait; should one not, the test says so.
        TMainForm::SetWorkerLeftExitHandler([this] { ++QuickExits; });
    }
    void TearDown() override {
        Form.reset();
        TMainForm::SetWorkerLeftExitHandler({});
    }
    void Start(const QByteArray& settings = Settings()) {
        WriteFile(WorkPath(u".ini"_s), settings);
        Form = std::make_unique<TMainForm>();
        Form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get(), HangGuardMs));
    }
    bool WaitClosed() {
        return QTest::qWaitFor(
            [&] { return LogEntryTexts(WorkPath(u".log"_s)).contains(u"Программа закрыта."_s); },
            HangGuardMs);
    }

    std::unique_ptr<TMainForm> Form;
    int QuickExits = 0;
};
} // namespace

TEST_F(TrayAndTitlesTest, TitlesAndButtonsAreTheProgramsOwnAsTheWindowManagerShowsThem) {
    {
        sqlite3* db = OpenDatabase(WorkPath(u".db3"_s)).Db;
        ASSERT_EQ(CheckDatabase(db), QString());
        ExecSql(db, u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV) VALUES (1, 'one', '2024-01-01 10:00:00')"_s);
        CloseDatabase(db);
    }
    const QString store = TCertStore::PersonalStoreFolder();
    ASSERT_TRUE(QDir().mkpath(store));
    ASSERT_TRUE(QFile::copy(TestPkiFile(u"client-nopin.p12"_s), store + u"/client-nopin.p12"_s));
    Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !XWindowTitle(Form->winId()).isEmpty(); }, HangGuardMs));
    EXPECT_EQ(XWindowTitle(Form->winId()), u"Веларин версии 1.0"_s);
    EXPECT_EQ(Form->windowHandle()->title(), u"Веларин версии 1.0"_s);

    const auto store1 = TCertStore::OpenSystemStore(u"MY"_s);
    ASSERT_TRUE(store1);
    struct Case {
        const char* name;
        QString title;
        QStringList buttons; // sorted; empty where the window has no standard buttons
        std::function<void()> open;
        std::function<void(QWidget*)> answer;
    } cases[] = {
        {"main window's exit question",
         u"Выход из программы."_s,
         {u"Да"_s, u"Нет"_s},
         [&] { Form->CloseClick(); },
         [](QWidget* w) { Press(w, u"Нет"_s); }},
        {"help without a help file",
         u"Справка для программы."_s,
         {u"ОК"_s},
         [&] {
             ProgramOptions.HelpFile.clear();
             Form->HelpClick();
         },
         [](QWidget* w) { Press(w, u"ОК"_s); }},
        {"help file missing",
         u"Справка для программы."_s,
         {u"ОК"_s},
         [&] {
             ProgramOptions.HelpFile = u"no-such-help.doc"_s;
             Form->HelpClick();
         },
         [](QWidget* w) { Press(w, u"ОК"_s); }},
        {"delete question",
         u"Удаление уведомлений."_s,
         {u"Да"_s, u"Нет"_s},
         [&] {
             Form->Grid->setCurrentIndex(Form->Grid->model()->index(0, 0));
             Form->ToolButton10->trigger();
         },
         [](QWidget* w) { Press(w, u"Нет"_s); }},
        {"error box",
         u"Веларин"_s,
         {u"ОК"_s},
         [] { ShowErrorBox(u"Ошибка."_s); },
         [](QWidget* w) { Press(w, u"ОК"_s); }},
        {"About window", u"О программе"_s, {}, [&] { Form->AboutClick(); }, [](QWidget* w) { w->close(); }},
        {"settings window",
         u"Настройки"_s,
         {},
         [&] { Form->OptionsClick(); },
         [](QWidget* w) { static_cast<QDialog*>(w)->reject(); }},
        {"certificate chooser",
         u"Веларин - выбор сертификата."_s,
         {u"ОК"_s, u"Отмена"_s},
         [&] { SelectCertificateFromStore(*store1, Form.get(), CertSelectTitle()); },
         [](QWidget* w) { static_cast<QDialog*>(w)->reject(); }},
        {"PIN window",
         PinWindowTitle(),
         {u"ОК"_s, u"Отмена"_s},
         [&] {
             AskContainerPin(Form.get(), {u"client.p12"_s, false});
         },
         [](QWidget* w) { static_cast<QDialog*>(w)->reject(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString xTitle, qtTitle;
        QStringList buttons;
        WhenShown(c.title, [&](QWidget* w) {
            xTitle = XWindowTitle(w->winId());
            qtTitle = w->windowHandle()->title();
            buttons = ButtonTexts(w);
            c.answer(w);
        });
        c.open();
        EXPECT_EQ(xTitle, c.title);
        EXPECT_EQ(qtTitle, c.title);
        EXPECT_EQ(buttons, c.buttons);
    }

    // The settings window's question about a failed certificate check, over the settings window.
    QString xTitle;
    QStringList buttons;
    WhenShown(u"Настройки"_s, [&](QWidget* w) {
        auto* form = static_cast<TOptionsForm*>(w);
        WhenShown(u"Наcтройки."_s, [&](QWidget* box) {
            xTitle = XWindowTitle(box->winId());
            buttons = ButtonTexts(box);
            Press(box, u"Нет"_s);
        });
        form->Edit12->setText(u"1"_s); // a PIN for the identifier "00", which matches nothing
        form->BitBtn2->click();
        form->reject();
    });
    Form->OptionsClick();
    EXPECT_EQ(xTitle, u"Наcтройки."_s);
    EXPECT_EQ(buttons, (QStringList{u"Да"_s, u"Нет"_s}));
}

TEST_F(TrayAndTitlesTest, TrayIconDoubleClickHidesAndReturnsTheWindowOnce) {
    Start();
    QWidget* icon = DockedTrayIcon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(CurrentTrayIconKind(), TTrayIconKind::XEmbed);
    const QPoint middle = icon->rect().center();
    const auto hiddenLines = [] {
        return LogEntryTexts(WorkPath(u".log"_s)).count(u"Скрытие окна в трей."_s);
    };

    // One click is no double click here: its Trigger leaves the window alone.
    Click(icon, middle);
    QTest::qWait(QApplication::doubleClickInterval() + 200);
    EXPECT_TRUE(Form->isVisible());
    EXPECT_TRUE(XWindowViewable(Form->winId()));

    QTest::mouseDClick(icon->windowHandle(), Qt::LeftButton, {}, middle);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !Form->isVisible() && !XWindowViewable(Form->winId()); }, HangGuardMs));
    EXPECT_EQ(Form->N1->text(), u"Развернуть"_s);
    QTest::qWait(QApplication::doubleClickInterval() + 200);
    EXPECT_EQ(hiddenLines(), 1) << "the double click toggled once";

    QTest::mouseDClick(icon->windowHandle(), Qt::LeftButton, {}, middle);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return Form->isVisible() && XWindowViewable(Form->winId()); }, HangGuardMs));
    EXPECT_EQ(Form->N1->text(), u"Свернуть"_s);
    EXPECT_EQ(XWindowTitle(Form->winId()), u"Веларин версии 1.0"_s);
}

// The chooser blocks the main window only: the tray menu's exit and the pop-up answer meanwhile, and the
// exit closes the chooser first.
TEST_F(TrayAndTitlesTest, TrayMenuAndPopUpStayUsableWhileTheCertificateChooserIsOpen) {
    const QString store = TCertStore::PersonalStoreFolder();
    ASSERT_TRUE(QDir().mkpath(store));
    ASSERT_TRUE(QFile::copy(TestPkiFile(u"client-nopin.p12"_s), store + u"/client-nopin.p12"_s));
    Start();
    QWidget* icon = DockedTrayIcon();
    ASSERT_TRUE(icon);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form->TrayIcon->contextMenu() != nullptr; }, HangGuardMs));
    Form->UpdateInfo(nullptr, "<application/>", u"Найдено обновление."_s);
    ASSERT_TRUE(PopUpForm && PopUpForm->isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(PopUpForm, HangGuardMs));

    ProgramOptions.CertID.clear(); // the next acquisition asks the user
    bool popUpAnswered = false, menuShown = false, settingsEnabled = true, exitEnabled = false;
    Qt::WindowModality modality = Qt::NonModal;
    QString questionTitle;
    QStringList questionButtons;
    WhenShown(CertSelectTitle(), [&](QWidget* chooser) {
        modality = chooser->windowModality();
        Click(PopUpForm, QPoint(10, 10)); // outside its buttons: it closes
        popUpAnswered = QTest::qWaitFor([] { return !PopUpForm || !PopUpForm->isVisible(); }, HangGuardMs);

        QMenu* menu = Form->PopupMenu1;
        settingsEnabled = Form->N3->isEnabled();
        exitEnabled = Form->N2->isEnabled();
        Click(icon, icon->rect().center(), Qt::RightButton);
        menuShown = QTest::qWaitFor([&] { return menu->isVisible() && menu->windowHandle()->isExposed(); },
                                    HangGuardMs);
        if (!menuShown) {
            static_cast<QDialog*>(chooser)->reject();
            return;
        }
        WhenShown(u"Выход из программы."_s, [&](QWidget* box) {
            questionTitle = XWindowTitle(box->winId());
            questionButtons = ButtonTexts(box);
            Press(box, u"Да"_s);
        });
        Click(menu, menu->actionGeometry(Form->N2).center());
    });
    QTimer neverHang;
    neverHang.setSingleShot(true);
    QObject::connect(&neverHang, &QTimer::timeout, &neverHang, [] {
        if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            modal->reject();
    });
    neverHang.start(30000);
    Form->RefreshClick(); // the chooser's modal loop, until the exit closes it
    neverHang.stop();

    EXPECT_EQ(modality, Qt::WindowModal);
    EXPECT_TRUE(popUpAnswered);
    EXPECT_FALSE(settingsEnabled) << "no second choice of a certificate from the settings meanwhile";
    EXPECT_TRUE(exitEnabled);
    ASSERT_TRUE(menuShown);
    EXPECT_EQ(questionTitle, u"Выход из программы."_s);
    EXPECT_EQ(questionButtons, (QStringList{u"Да"_s, u"Нет"_s}));
    EXPECT_TRUE(Form->ExitRequested());
    EXPECT_EQ(Form->ClientCert(), nullptr) << "the chooser was closed, nothing chosen";
    ASSERT_TRUE(WaitClosed());
    EXPECT_TRUE(Form->N3->isEnabled());
    EXPECT_EQ(QuickExits, 0);
}

// The real program: a tail that is no folder, Qt's own options and an empty argument included, shows the
// error box titled "Веларин" and creates nothing; without a tail the main window comes. Qt takes none of
// those options: a plugin they name is never loaded.
TEST_F(TrayAndTitlesTest, ProgramShowsTheBadStartBoxForEveryTailThatIsNoFolder) {
    const QString agent = QStringLiteral(ORDVIK_BINARY_DIR) + u"/ordvikagent"_s;
    ASSERT_TRUE(QFile::exists(agent)) << "build the ordvikagent target first";
    const QString plugins = QStringLiteral(ORDVIK_LOAD_MARK_PLUGINS);
    ASSERT_TRUE(QFileInfo(plugins + u"/platforms"_s).isDir()) << "build the load-mark plugins first";
    const struct {
        const char* name;
        QStringList args;
        QString pluginPath; // QT_PLUGIN_PATH, when set
        QString title;
    } cases[] = {
        {"-style fusion", {u"-style"_s, u"fusion"_s}, {}, u"Веларин"_s},
        {"-reverse", {u"-reverse"_s}, {}, u"Веларин"_s},
        {"-session x", {u"-session"_s, u"x"_s}, {}, u"Веларин"_s},
        {"empty argument", {QString()}, {}, u"Веларин"_s},
        {"-platformpluginpath then -platform",
         {u"-platformpluginpath"_s, plugins + u"/platforms"_s, u"-platform"_s, u"loadmark"_s},
         {},
         u"Веларин"_s},
        {"-platform then -platformpluginpath",
         {u"-platform"_s, u"loadmark"_s, u"-platformpluginpath"_s, plugins + u"/platforms"_s},
         {},
         u"Веларин"_s},
        {"-plugin of a folder on the plugin path", {u"-plugin"_s, u"loadmark"_s}, plugins, u"Веларин"_s},
        {"no argument", {}, {}, u"Веларин версии 1.0"_s},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString home = TestHome() + u"/run"_s + QString::number(++n);
        const QString work = home + u"/.config/Ordvik/OrdvikAgent"_s;
        const QString loadMark = home + u"/loaded"_s;
        QDir().mkpath(home + u"/tmp"_s);
        if (c.args.isEmpty())
            WriteFile(work + u"/ordvikagent.ini"_s, Settings());
        QProcessEnvironment env = EnvironmentWithHome(home);
        env.insert(u"ORDVIK_LOAD_MARK"_s, loadMark);
        if (!c.pluginPath.isEmpty())
            env.insert(u"QT_PLUGIN_PATH"_s, c.pluginPath);
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(agent, c.args);
        ASSERT_TRUE(process.waitForStarted());
        const bool shown =
            QTest::qWaitFor([&] { return XManagedWindowTitles().contains(c.title); }, HangGuardMs);
        const QStringList titles = XManagedWindowTitles();
        process.kill();
        process.waitForFinished();
        EXPECT_TRUE(shown) << titles.join(u" | "_s).toStdString();
        EXPECT_FALSE(QFileInfo::exists(loadMark)) << "a plugin named on the command line was loaded";
        if (!c.args.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(work)) << "nothing is created";
        }
    }
}
