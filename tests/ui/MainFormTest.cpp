#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>

#include "TestHome.h"
#include "app/Options.h"
#include "app/ProgramEntry.h"
#include "core/Database.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "core/SqlStatement.h"
#include "platform/dialogs/CertDialogs.h"
#include "platform/dialogs/MessageBox.h"
#include "polling/DataThread.h"
#include "ui/AboutForm.h"
#include "ui/LogotipForm.h"
#include "ui/MainForm.h"
#include "ui/MessageGrid.h"

using namespace Qt::StringLiterals;

namespace {
const QString DatabaseError =
    u"Ошибка открытия базы данных полученных уведомлений, она зашифрована, испорчена или занята другим приложением!"_s;

QString WorkPath(const QString& ext) {
    return TestWorkFolder() + u'/' + ExeFileNameWithExt(ext);
}

void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    file.write(bytes);
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The texts of the log's entries, without their date-time.
QStringList LogTexts(const QString& logFile) {
    QStringList texts;
    for (const QString& line : QString::fromUtf8(ReadFile(logFile)).split(u'\n', Qt::SkipEmptyParts)) {
        const qsizetype at = line.indexOf(u"   "_s);
        texts.append(at < 0 ? line : line.mid(at + 3));
    }
    return texts;
}
QStringList LogTexts() {
    return LogTexts(WorkPath(u".log"_s));
}

// Settings with the log on and the splash off, so that the tests see every line and never wait.
QByteArray Settings(const QByteArray& options = {}, const QByteArray& common = {}) {
    return "[Common]\nWinStatus=0\n" + common + "[Options]\nLog=1\nLogo=0\n" + options;
}

qint64 CountRows(const QString& where) {
    sqlite3* db = OpenDatabase(WorkPath(u".db3"_s)).Db;
    qint64 n = -1;
    {
        TSqlStatement count(db, u"SELECT COUNT(*) FROM MSGLIST WHERE "_s + where);
        if (count.Step() == SQLITE_ROW)
            n = count.ColumnInt64(0);
    }
    CloseDatabase(db);
    return n;
}

// A polling thread that keeps running until the test lets it end; with honourStop it ends once it
// was asked to stop.
class TFakeDataThread : public TDataThread {
public:
    explicit TFakeDataThread(bool honourStop) : TDataThread(true, nullptr), FHonourStop(honourStop) {
        ThreadState = 1;
    }
    ~TFakeDataThread() override { Release(); }
    void Release() {
        FReleased = true;
        WaitFor();
    }

protected:
    void Execute() override {
        while (!FReleased && !(FHonourStop && Terminated()))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ThreadState = -1;
    }

private:
    const bool FHonourStop;
    std::atomic<bool> FReleased{false};
};

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(TestWorkFolder());
        SetMessageBoxHandler([this](const TMessageBoxRequest& request) {
            Boxes.append(request);
            return Answer;
        });
        // The start timer may reach the certificate chooser in a slow run: nobody answers it here.
        SetCertSelectHandler([](const TCertSelectRequest&) { return -1; });
        SetPinDialogHandler([](const TPinRequest&) { return std::optional<QString>(); });
        TMainForm::SetWorkerLeftExitHandler([this] { ++QuickExits; });
    }
    void TearDown() override {
        Form.reset();
        SetMessageBoxHandler({});
        SetCertSelectHandler({});
        SetPinDialogHandler({});
        TMainForm::SetWorkerLeftExitHandler({});
    }

    void Start() {
        Form = std::make_unique<TMainForm>();
        Form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    }
    // Waits until FormClose has run.
    bool WaitClosed() {
        return QTest::qWaitFor([&] { return LogTexts().contains(u"Выход из программы."_s); }, 5000);
    }

    std::unique_ptr<TMainForm> Form;
    QList<TMessageBoxRequest> Boxes;
    QMessageBox::StandardButton Answer = QMessageBox::Yes;
    int QuickExits = 0;
};

QProcessEnvironment ChildEnvironment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, home);
    env.insert(u"XDG_CONFIG_HOME"_s, home + u"/.config"_s);
    env.insert(u"XDG_DATA_HOME"_s, home + u"/.local/share"_s);
    env.insert(u"TMPDIR"_s, home + u"/tmp"_s);
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    return env;
}

QString AgentExecutable() {
    return QStringLiteral(ORDVIK_BINARY_DIR) + u"/ordvikagent"_s;
}
} // namespace

TEST_F(MainFormTest, LayoutAsDesigned) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    const QList<QAction*> buttons = Form->ToolBar1->actions();
    QStringList order;
    for (QAction* action : buttons)
        order.append(action->isSeparator() ? u"|"_s : action->toolTip());
    EXPECT_EQ(order,
              (QStringList{u"Обновить"_s, u"Прочитать все"_s, u"Удалить"_s, u"|"_s, u"Авторизация"_s,
                           u"Настройки"_s, u"|"_s, u"Справка"_s, u"О программе..."_s, u"|"_s, u"Выход"_s}));
    for (QAction* action : buttons)
        if (!action->isSeparator()) {
            EXPECT_EQ(action->text(), action->toolTip());
            EXPECT_FALSE(action->icon().pixmap(32, 32).isNull()) << qPrintable(action->text());
        }
    EXPECT_EQ(Form->ToolBar1->iconSize(), QSize(32, 32));
    EXPECT_EQ(Form->windowTitle(), u"Веларин версии 1.0"_s);
    EXPECT_EQ(Form->centralWidget(), Form->Grid);
    EXPECT_EQ(Form->TrayIcon->toolTip(), u"Веларин"_s);
    EXPECT_EQ(Form->TrayIcon->contextMenu(), nullptr) << "the menu comes with the workers";
    QStringList menu;
    for (QAction* item : Form->PopupMenu1->actions())
        menu.append(item->isSeparator() ? u"|"_s : item->text());
    EXPECT_EQ(menu, (QStringList{u"Свернуть"_s, u"Настройки"_s, u"|"_s, u"Выход"_s}));
    EXPECT_EQ(Form->StatusPanel1->alignment() & Qt::AlignRight, Qt::AlignRight);
    EXPECT_TRUE(Form->RunTimer->isActive());
    EXPECT_TRUE(Form->RunTimer->isSingleShot());
    EXPECT_EQ(Form->RunTimer->interval(), 1000);
    EXPECT_FALSE(Form->CloseTimer->isActive());
}

TEST_F(MainFormTest, ListCommandsOnTheToolBar) {
    {
        sqlite3* db = OpenDatabase(WorkPath(u".db3"_s)).Db;
        ASSERT_EQ(CheckDatabase(db), QString());
        ExecSql(db, u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV) VALUES (1, 'one', '2024-01-01 10:00:00'), "
                    "(2, 'two', '2024-01-01 11:00:00')"_s);
        CloseDatabase(db);
    }
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    Form->ToolButton11->trigger();
    EXPECT_EQ(CountRows(u"DTREAD IS NULL"_s), 0) << "Прочитать все";
    Form->Grid->setCurrentIndex(Form->Grid->model()->index(0, 0));
    Form->ToolButton10->trigger();
    ASSERT_EQ(Boxes.size(), 1);
    EXPECT_EQ(Boxes[0].Text, u"Подтверждаете удаление выбранных уведомлений?"_s);
    EXPECT_EQ(CountRows(u"1=1"_s), 1) << "Удалить";
}

TEST_F(MainFormTest, StartTimerAttachesTheTrayMenuOnce) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form->TrayIcon->contextMenu() != nullptr; }, 5000));
    EXPECT_EQ(Form->TrayIcon->contextMenu(), Form->PopupMenu1);
    EXPECT_FALSE(Form->RunTimer->isActive());
}

TEST_F(MainFormTest, StartUpLinesInOrderWithTheSettingsApplied) {
    WriteFile(WorkPath(u".ini"_s),
              Settings("TimeoutNotify=1000\n", "WinX=40\nWinY=50\nWinWidth=500\nWinHeight=600\n"));
    Start();
    const QStringList log = LogTexts();
    ASSERT_GE(log.size(), 4);
    EXPECT_EQ(log[0], QString(93, u'='));
    EXPECT_EQ(log[1], u"Определение версии программы."_s);
    EXPECT_EQ(log[2],
              u"Открытие и проверка локальной базы данных, если что-то с ней не то - исправляем ее."_s)
        << "a settings file that exists is not copied over";
    const qsizetype logo = log.indexOf(u"Отображение логотипа и чтение настроек программы."_s);
    ASSERT_GT(logo, 2);
    EXPECT_EQ(log.mid(logo + 1),
              (QStringList{u"Очистка прочитанных уведомлений."_s, u"Инициализация списка уведомлений."_s,
                           u"Программа запущена."_s}));
    EXPECT_EQ(ProgramOptions.TimeoutNotify, 60000);
    EXPECT_EQ(Form->size(), QSize(500, 600));
    EXPECT_EQ(Form->N1->text(), u"Свернуть"_s);
}

TEST_F(MainFormTest, FirstStartInAnEmptyWorkFolder) {
    ASSERT_TRUE(QFile::exists(AgentExecutable())) << "build the ordvikagent target first";
    const QString home = TestHome() + u"/first"_s;
    QDir().mkpath(home + u"/tmp"_s);
    const QString work = home + u"/.config/Ordvik/OrdvikAgent/"_s;
    QProcess agent;
    agent.setProcessEnvironment(ChildEnvironment(home));
    agent.start(AgentExecutable(), {});
    ASSERT_TRUE(agent.waitForStarted());
    const bool started = QTest::qWaitFor(
        [&] {
            return LogTexts(work + u"ordvikagent.log"_s)
                .contains(u"Отображение логотипа и чтение настроек программы."_s);
        },
        20000);
    agent.kill();
    agent.waitForFinished();
    ASSERT_TRUE(started);

    EXPECT_EQ(ReadFile(work + u"ordvikagent.ini"_s),
              ReadFile(QStringLiteral(ORDVIK_SOURCE_DIR) + u"/resources/ordvikagent.ini"_s));
    const QStringList log = LogTexts(work + u"ordvikagent.log"_s);
    ASSERT_GE(log.size(), 5);
    EXPECT_EQ(
        log.mid(0, 5),
        (QStringList{QString(93, u'='), u"Определение версии программы."_s,
                     u"Копирование настроек поумолчанию в рабочую папку."_s,
                     u"Открытие и проверка локальной базы данных, если что-то с ней не то - исправляем ее."_s,
                     u"Проверка наличия таблиц MSGLIST и UPDATELOG и создние, если отсутствуют."_s}));
    EXPECT_TRUE(log.contains(u"Создание таблицы MSGLIST."_s));
    EXPECT_EQ(log.last(), u"Отображение логотипа и чтение настроек программы."_s)
        << "the default settings turn the log off from here on";

    sqlite3* db = OpenDatabase(work + u"ordvikagent.db3"_s).Db;
    ASSERT_NE(db, nullptr);
    TSqlStatement tables(
        db, u"SELECT NAME FROM SQLITE_MASTER WHERE TYPE='table' AND NAME IN ('MSGLIST','UPDATELOG')"_s);
    int found = 0;
    while (tables.Step() == SQLITE_ROW)
        ++found;
    tables.Finalize();
    CloseDatabase(db);
    EXPECT_EQ(found, 2);
}

TEST_F(MainFormTest, SigtermEndsTheSessionWithTheRealExit) {
    ASSERT_TRUE(QFile::exists(AgentExecutable())) << "build the ordvikagent target first";
    const QString home = TestHome() + u"/session"_s;
    QDir().mkpath(home + u"/tmp"_s);
    const QString work = home + u"/.config/Ordvik/OrdvikAgent/"_s;
    WriteFile(work + u"ordvikagent.ini"_s, Settings());
    QProcess agent;
    agent.setProcessEnvironment(ChildEnvironment(home));
    agent.start(AgentExecutable(), {});
    ASSERT_TRUE(agent.waitForStarted());
    const bool started = QTest::qWaitFor(
        [&] { return LogTexts(work + u"ordvikagent.log"_s).contains(u"Программа запущена."_s); }, 20000);
    if (!started)
        agent.kill();
    ASSERT_TRUE(started);
    agent.terminate(); // SIGTERM
    ASSERT_TRUE(agent.waitForFinished(30000));
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    const QStringList log = LogTexts(work + u"ordvikagent.log"_s);
    EXPECT_TRUE(log.contains(u"Время ожидания завершения потоков =10100мс."_s));
    EXPECT_EQ(log.last(), u"Программа закрыта."_s);
    EXPECT_TRUE(ReadFile(work + u"ordvikagent.ini"_s).contains("WinWidth="));
}

TEST_F(MainFormTest, SplashFollowsLogo) {
    struct Case {
        const char* name;
        QByteArray settings;
        bool splash;
    } cases[] = {
        {"current layout, on", "[Common]\nWinStatus=0\n[Options]\nLog=1\nLogo=1\n", true},
        {"current layout, off", "[Common]\nWinStatus=0\n[Options]\nLog=1\nLogo=0\n", false},
        // Without "Options" the early reads take the older keys, while the load takes the current ones.
        {"Common without Options",
         "[Common]\nWinStatus=0\n[Настройки]\nЛог работы программы=1\nПоказывать логотип при старте "
         "программы=0\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(WorkPath(u".log"_s));
        WriteFile(WorkPath(u".ini"_s), c.settings);
        bool splashShown = false;
        int timeoutNotifyMeanwhile = -1;
        QTimer::singleShot(0, qApp, [&] {
            if (auto* logotip = qobject_cast<TLogotipForm*>(QApplication::activeModalWidget())) {
                splashShown = true;
                timeoutNotifyMeanwhile = ProgramOptions.TimeoutNotify;
                logotip->close();
            }
        });
        ProgramOptions.TimeoutNotify = 0;
        Form = std::make_unique<TMainForm>();
        QTest::qWait(10);
        EXPECT_EQ(splashShown, c.splash);
        if (c.splash) {
            EXPECT_EQ(timeoutNotifyMeanwhile, 0) << "the splash comes before the settings are loaded";
        }
        EXPECT_EQ(LogTexts().value(0), QString(93, u'=')) << "the early read found the log on";
        Form.reset();
    }
    EXPECT_TRUE(ProgramOptions.Logo) << "the load read the current layout, where Logo is missing";
    EXPECT_FALSE(LogTexts().contains(u"Программа запущена."_s)) << "the load read the current layout";
}

TEST_F(MainFormTest, ClearHistoryAtStartDeletesOnlyReadNotifications) {
    for (const bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "on" : "off");
        QFile::remove(WorkPath(u".db3"_s));
        {
            sqlite3* db = OpenDatabase(WorkPath(u".db3"_s)).Db;
            ASSERT_EQ(CheckDatabase(db), QString());
            ExecSql(db, u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV, DTREAD) VALUES "
                        "(1, 'read', '2024-01-01 10:00:00', '2024-01-02 10:00:00'), "
                        "(2, 'unread', '2024-01-01 11:00:00', NULL)"_s);
            CloseDatabase(db);
        }
        WriteFile(WorkPath(u".ini"_s),
                  Settings(clear ? "ClearHistoryAtStart=1\n" : "ClearHistoryAtStart=0\n"));
        Form = std::make_unique<TMainForm>();
        EXPECT_EQ(Form->Grid->model()->rowCount(), clear ? 1 : 2);
        EXPECT_EQ(LogTexts().contains(u"Очистка прочитанных уведомлений."_s), clear);
        Form.reset();
        EXPECT_EQ(CountRows(u"DTREAD IS NOT NULL"_s), clear ? 0 : 1);
        EXPECT_EQ(CountRows(u"DTREAD IS NULL"_s), 1);
        QFile::remove(WorkPath(u".log"_s));
    }
}

TEST_F(MainFormTest, FatalDatabaseErrorsEndTheProgramWithoutSaving) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString message;
        const char* logged; // the text in the log, or nothing when the log cannot be written
    } cases[] = {
        {"work folder is a file",
         [] {
             QDir(TestWorkFolder()).removeRecursively();
             WriteFile(TestWorkFolder(), "not a folder");
         },
         DatabaseError, nullptr},
        {"database is not a database",
         [] {
             QDir(TestWorkFolder()).removeRecursively();
             WriteFile(WorkPath(u".ini"_s), Settings());
             WriteFile(WorkPath(u".db3"_s), QByteArray(4096, 'x'));
         },
         u"Не удалось получить список таблиц базы данных программы."_s,
         "Не удалось получить список таблиц базы данных программы."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(TestWorkFolder());
        c.prepare();
        const QByteArray settingsBefore = ReadFile(WorkPath(u".ini"_s));
        const QByteArray databaseBefore = ReadFile(WorkPath(u".db3"_s));
        Boxes.clear();
        EXPECT_EQ(WinMain(*qApp, QString()), 0);
        ASSERT_EQ(Boxes.size(), 1);
        EXPECT_EQ(Boxes[0].Text, c.message);
        EXPECT_EQ(Boxes[0].Icon, QMessageBox::Critical);
        EXPECT_EQ(MainForm, nullptr);
        EXPECT_EQ(ReadFile(WorkPath(u".ini"_s)), settingsBefore) << "nothing is saved";
        EXPECT_EQ(ReadFile(WorkPath(u".db3"_s)), databaseBefore);
        const QStringList log = LogTexts();
        if (c.logged) {
            EXPECT_EQ(log.value(log.size() - 1), QString::fromUtf8(c.logged));
        }
        EXPECT_FALSE(log.contains(u"Выход из программы."_s));
        EXPECT_FALSE(log.contains(DatabaseError)) << "the open failure itself is not logged";
    }
}

TEST_F(MainFormTest, CloseBoxHidesToTheTrayAndKeepsRunning) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    const QByteArray settingsBefore = ReadFile(WorkPath(u".ini"_s));
    EXPECT_FALSE(Form->close());
    EXPECT_FALSE(Form->ExitRequested());
    if (QSystemTrayIcon::isSystemTrayAvailable())
        EXPECT_FALSE(Form->isVisible());
    else
        EXPECT_TRUE(Form->isMinimized()) << "without a tray the window must stay reachable";
    EXPECT_EQ(Form->N1->text(), u"Развернуть"_s);
    EXPECT_FALSE(Form->CloseTimer->isActive());
    EXPECT_NE(Form->Db(), nullptr);
    EXPECT_EQ(LogTexts().mid(LogTexts().size() - 2),
              (QStringList{u"Двойной клик по трею."_s, u"Скрытие окна в трей."_s}));
    EXPECT_EQ(ReadFile(WorkPath(u".ini"_s)), settingsBefore);

    Form->hide();
    Form->TrayIconDblClick();
    EXPECT_TRUE(Form->isVisible());
    EXPECT_FALSE(Form->isMinimized());
    EXPECT_EQ(Form->N1->text(), u"Свернуть"_s);
    EXPECT_EQ(LogTexts().last(), u"Восстанавление окна из трея."_s);
}

TEST_F(MainFormTest, ExitAnsweredNoChangesNothing) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    Answer = QMessageBox::No;
    Form->ToolButton9->trigger();
    ASSERT_EQ(Boxes.size(), 1);
    EXPECT_EQ(Boxes[0].Text, u"Подтверждаете выход из программы?"_s);
    EXPECT_EQ(Boxes[0].Caption, u"Выход из программы."_s);
    EXPECT_EQ(Boxes[0].Icon, QMessageBox::Question);
    EXPECT_EQ(Boxes[0].Buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_FALSE(Form->ExitRequested());
    EXPECT_TRUE(Form->isVisible());
    EXPECT_FALSE(Form->CloseTimer->isActive());
    EXPECT_EQ(LogTexts().last(), u"Нажата кнопка закрыть программу."_s);
}

TEST_F(MainFormTest, ExitWithoutWorkersClosesOnTheFirstTickAndSaves) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    const QString pdfFolder = TestHome() + u"/tmp/ordvikagent/"_s;
    WriteFile(pdfFolder + u"a.pdf"_s, "%PDF");
    WriteFile(pdfFolder + u"keep.txt"_s, "x");
    Start();
    Form->resize(420, 480);
    const qsizetype before = LogTexts().size();
    Form->ToolButton9->trigger();
    ASSERT_EQ(Boxes.size(), 1);
    EXPECT_TRUE(Form->ExitRequested());
    EXPECT_TRUE(Form->CloseTimer->isActive());
    EXPECT_EQ(Form->CloseTimer->interval(), 100);
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(Form->CloseTimer->Tag, 101);
    EXPECT_FALSE(Form->isVisible());
    EXPECT_EQ(
        LogTexts().mid(before),
        (QStringList{u"Нажата кнопка закрыть программу."_s, u"Анализ выхода из программы."_s,
                     u"Ожидание завершения потоков."_s, u"Время ожидания завершения потоков =10100мс."_s,
                     u"Выход из программы."_s, u"Закрытие локальной базы данных программы."_s,
                     u"Закрытие сертификата и хранилища."_s, u"Очистка папки временных файлов."_s,
                     u"Сохранение настроек."_s, u"Программа закрыта."_s}));
    EXPECT_EQ(Form->Db(), nullptr);
    EXPECT_EQ(Form->InetErrors(), nullptr);
    EXPECT_FALSE(QFile::exists(pdfFolder + u"a.pdf"_s));
    EXPECT_TRUE(QFile::exists(pdfFolder + u"keep.txt"_s));
    const QByteArray saved = ReadFile(WorkPath(u".ini"_s));
    EXPECT_TRUE(saved.contains("WinWidth=420")) << saved.constData();
    EXPECT_TRUE(saved.contains("WinHeight=480"));
    EXPECT_TRUE(saved.contains("[Proxy]"));
    EXPECT_EQ(QuickExits, 0);

    // A later close request releases nothing again.
    const qsizetype after = LogTexts().size();
    EXPECT_TRUE(Form->close());
    EXPECT_EQ(LogTexts().size(), after);
}

TEST_F(MainFormTest, ExitWithoutConfirmationAndAtTheSessionEnd) {
    struct Case {
        const char* name;
        QByteArray options;
        std::function<void(TMainForm&)> exit;
    } cases[] = {
        {"QuitWithoutConfirmation", "QuitWithoutConfirmation=1\n", [](TMainForm& f) { f.CloseClick(); }},
        {"session end while hidden", "",
         [](TMainForm& f) {
             f.hide();
             f.WMQueryEndSession();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(WorkPath(u".log"_s));
        WriteFile(WorkPath(u".ini"_s), Settings(c.options));
        Start();
        Boxes.clear();
        c.exit(*Form);
        EXPECT_TRUE(Boxes.isEmpty()) << "no question";
        EXPECT_TRUE(Form->isVisible()) << "a real exit shows the window";
        ASSERT_TRUE(WaitClosed());
        EXPECT_EQ(LogTexts().last(), u"Программа закрыта."_s);
        Form.reset();
    }
}

TEST_F(MainFormTest, QuitRequestsFromOutsideRunTheRealExit) {
    struct Case {
        const char* name;
        void (*request)();
    } cases[] = {
        {"quit, as the session manager's die", [] { QCoreApplication::quit(); }},
        {"the message loop ended outright", [] { QCoreApplication::exit(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(WorkPath(u".log"_s));
        WriteFile(WorkPath(u".ini"_s), Settings());
        Start();
        QTimer::singleShot(0, qApp, c.request);
        QTimer::singleShot(20000, qApp, [] { QCoreApplication::exit(1); }); // never hang the test
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_TRUE(Form->ExitRequested());
        EXPECT_EQ(LogTexts().value(LogTexts().size() - 1), u"Программа закрыта."_s);
        Form.reset();
    }
}

TEST_F(MainFormTest, WaitClosesPinWindowAndModalDialogsFirst) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QDialog>(TMainForm&)> make;
    } cases[] = {
        {"PIN window",
         [](TMainForm&) {
             auto pin = std::make_unique<QDialog>();
             pin->setWindowTitle(PinWindowTitle());
             return pin;
         }},
        {"modal dialog of the main window", [](TMainForm& f) { return std::make_unique<QDialog>(&f); }},
        {"exit question", [](TMainForm&) { return std::unique_ptr<QDialog>(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(WorkPath(u".log"_s));
        WriteFile(WorkPath(u".ini"_s), Settings());
        Start();
        QTimer::singleShot(0, Form.get(), [&] { Form->WMQueryEndSession(); });
        bool closedFirst = false;
        if (auto dialog = c.make(*Form)) {
            dialog->exec();
            closedFirst = !LogTexts().contains(u"Выход из программы."_s);
        } else {
            // A real question box, answered by nobody.
            SetMessageBoxHandler({});
            Form->ToolButton9->trigger();
            closedFirst = !LogTexts().contains(u"Выход из программы."_s);
            SetMessageBoxHandler([this](const TMessageBoxRequest& r) {
                Boxes.append(r);
                return Answer;
            });
        }
        EXPECT_TRUE(closedFirst) << "the window was closed before the main window";
        ASSERT_TRUE(WaitClosed());
        EXPECT_EQ(LogTexts().last(), u"Программа закрыта."_s);
        EXPECT_GE(Form->CloseTimer->Tag, 101);
        Form.reset();
    }
}

TEST_F(MainFormTest, WorkerThatEndsWithinTheWaitIsFreed) {
    WriteFile(WorkPath(u".ini"_s), Settings("QuitWithoutConfirmation=1\n"));
    Start();
    Form->RunTimer->stop();
    auto* worker = new TFakeDataThread(true);
    ActiveDataThread = worker;
    worker->Resume();
    Form->CloseClick();
    EXPECT_TRUE(worker->Terminated()) << "StopPoll asked it to stop";
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(ActiveDataThread, nullptr);
    const QStringList log = LogTexts();
    EXPECT_TRUE(log.contains(u"Остановка потока отпроса сервера уведомлений."_s));
    EXPECT_TRUE(log.contains(u"Поток отпроса сервера уведомлений удален."_s));
    EXPECT_TRUE(log.contains(u"Время ожидания завершения потоков =10100мс."_s));
    EXPECT_EQ(Form->Db(), nullptr);
    EXPECT_EQ(QuickExits, 0);
}

TEST_F(MainFormTest, WorkerThatOutlivesTheWaitKeepsWhatItBorrowed) {
    WriteFile(WorkPath(u".ini"_s), Settings("QuitWithoutConfirmation=1\n"));
    Start();
    Form->RunTimer->stop();
    auto worker = std::make_unique<TFakeDataThread>(false);
    ActiveDataThread = worker.get();
    worker->Resume();
    Form->CloseClick();
    // The wait has counted almost all of its ticks already.
    Form->CloseTimer->Tag = 97;
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(ActiveDataThread, nullptr);
    EXPECT_EQ(static_cast<int>(worker->ThreadState), 1) << "not freed";
    const QStringList log = LogTexts();
    EXPECT_TRUE(log.contains(u"Принудительное удаление потока опроса сервера уведомлений."_s));
    EXPECT_EQ(log.last(), u"Программа закрыта."_s);
    EXPECT_NE(Form->Db(), nullptr) << "the running worker may still use the connection";
    EXPECT_EQ(QuickExits, 1) << "the process ends at once";
    worker.reset();
    Form.reset();
}

TEST_F(MainFormTest, FailedSaveShowsTheErrorAndStillEnds) {
    WriteFile(WorkPath(u".ini"_s), Settings("QuitWithoutConfirmation=1\n"));
    Start();
    // A folder where the settings file should be cannot be written.
    QFile::remove(WorkPath(u".ini"_s));
    QDir().mkpath(WorkPath(u".ini"_s));
    Form->CloseClick();
    ASSERT_TRUE(WaitClosed());
    ASSERT_EQ(Boxes.size(), 1);
    EXPECT_EQ(Boxes[0].Icon, QMessageBox::Critical);
    EXPECT_FALSE(Boxes[0].Text.isEmpty());
    EXPECT_EQ(LogTexts().last(), u"Сохранение настроек."_s);
    EXPECT_FALSE(Form->isVisible());
    EXPECT_EQ(Form->Db(), nullptr);
    const qsizetype after = LogTexts().size();
    EXPECT_TRUE(Form->close());
    EXPECT_EQ(LogTexts().size(), after);
    EXPECT_EQ(Boxes.size(), 1);
}

TEST_F(MainFormTest, AboutCommandShowsTheAboutWindowModally) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    QString version;
    QTimer::singleShot(0, qApp, [&] {
        if (auto* about = qobject_cast<TAboutForm*>(QApplication::activeModalWidget())) {
            version = about->Label2->text();
            EXPECT_EQ(about->parentWidget(), Form.get());
            about->close();
        }
    });
    Form->ToolButton7->trigger();
    EXPECT_EQ(version, u"Версия 1.0.0.1"_s);
    EXPECT_EQ(LogTexts().last(), u"Вызов о программе."_s);
}
