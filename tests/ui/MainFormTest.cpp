/*
 * Drives the agent's main window, TMainForm, through gtest. Each test writes a settings file into
 * the test work folder, builds the window (mostly through Start, which holds back the one-second
 * start timer until the window is exposed), then acts through tool-bar actions, tray signals or
 * worker lines. It checks the log, the SQLite database, the settings written back and the message
 * boxes, which the hooks installed in SetUp record. Polls are stepped by TScriptedExchange, which
 * runs closures on the polling thread inside a forced poll, so the window can be inspected between
 * steps. Other tests run the built agent as a child process: they signal it, replace its image, or
 * follow a signed update to the new agent's start. Log entries are compared without their
 * date-time through LogTexts, and waits are bounded by HangGuardMs.
 */
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStringEncoder>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include "HangGuard.h"
#include "TestAccount.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "TestPki.h"
#include "TestServer.h"
#include "app/ProgramEntry.h"
#include "core/Database.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/PdfDownload.h"
#include "core/Settings.h"
#include "core/SqlStatement.h"
#include "platform/CertStore.h"
#include "platform/CodeSignature.h"
#include "platform/ExecutableCopy.h"
#include "platform/OpenUrl.h"
#include "platform/ProcessList.h"
#include "platform/Shell.h"
#include "platform/ShellStart.h"
#include "platform/dialogs/CertDialogs.h"
#include "platform/dialogs/MessageBox.h"
#include "platform/dialogs/TrayIconKind.h"
#include "polling/DataThread.h"
#include "ui/AboutForm.h"
#include "ui/LogotipForm.h"
#include "ui/MainForm.h"
#include "ui/MessageGrid.h"
#include "ui/OptionsForm.h"
#include "ui/PopUpForm.h"
#include "ui/StatusPanel.h"
#include "ui/UpdaterHandOff.h"
#include "update/DownloadThread.h"
#include "update/UpdateThread.h"
#include "update/forms/UpdateForm.h"

using namespace Qt::StringLiterals;

namespace {
// The text of the single critical box shown when the database cannot be opened.
// FatalDatabaseErrorsEndTheProgramWithoutSaving checks that this text appears in the box but never
// in the log.
const QString DatabaseError =
    u"Ошибка открытия базы данных полученных уведомлений, она зашифрована, испорчена или занята другим приложением!"_s;

// Path of a work-folder file named after the executable, with the given extension: ".log" gives
// TestWorkFolder()/<executable>.log. The window keeps its log, database and settings under these
// names, so each test finds the window's files through this helper.
QString WorkPath(const QString& ext) {
    return TestWorkFolder() + u'/' + ExeFileNameWithExt(ext);
}

// The parent folders are made first, so a case that has just removed the work folder can still
// write into it. Truncate drops whatever an earlier case left, so a shorter settings text never
// keeps the tail of a longer one.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    file.write(bytes);
}

// A missing or unreadable file reads as an empty array. Comparisons against a file that was never
// written therefore compare with empty, and the test does not stop on a failed open.
QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The texts of the log's entries, without their date-time.
QStringList LogTexts(const QString& logFile) {
    QStringList texts;
    // SkipEmptyParts drops the empty piece after the final newline, so the list has one string per
    // logged line.
    for (const QString& line : QString::fromUtf8(ReadFile(logFile)).split(u'\n', Qt::SkipEmptyParts)) {
        // The date-time and the text are separated by the first run of three blanks, so "<time>
        // Программа запущена." gives "Программа запущена.". A line with no such run is kept whole,
        // which lets continuation lines of a logged answer be compared too.
        const qsizetype at = line.indexOf(u"   "_s);
        texts.append(at < 0 ? line : line.mid(at + 3));
    }
    return texts;
}
// The window's own log, in the test work folder and named after this executable.
QStringList LogTexts() {
    return LogTexts(WorkPath(u".log"_s));
}

// Settings with the log on and the splash off, so that the tests see every line and never wait.
QByteArray Settings(const QByteArray& options = {}, const QByteArray& common = {}) {
    // Builds ini text: [Common] with WinStatus=0, then common, then [Options] with Log=1 and
    // Logo=0, then options. Each extra string must end in a newline. A whole extra section such as
    // [Proxy] can be passed as common, because it then lands before [Options].
    return "[Common]\nWinStatus=0\n" + common + "[Options]\nLog=1\nLogo=0\n" + options;
}

// Opens a second connection to the window's database file and counts the MSGLIST rows that match
// the SQL condition, e.g. "DTREAD IS NULL" for unread rows. -1 means the statement produced no
// row. The statement lives in its own block, so it is destroyed before CloseDatabase closes the
// connection.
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
    // ThreadState is set to 1 at once. That is the value StartWorkers and BeginPoll wait for on a
    // thread resting between passes, so the window's exit treats this thread as an idle polling
    // thread from the moment it is installed.
    explicit TFakeDataThread(bool honourStop) : TDataThread(true, nullptr), FHonourStop(honourStop) {
        ThreadState = 1;
    }
    // Releases the loop and joins, so a thread that the window did not free is still ended when
    // the test drops it.
    ~TFakeDataThread() override { Release(); }
    // Sets the flag that Execute checks every 5 ms, then WaitFor blocks until Execute has
    // returned. Calling it twice only waits again on a finished thread.
    void Release() {
        FReleased = true;
        WaitFor();
    }

protected:
    // Sleeps in 5 ms slices until the test releases it, or, when FHonourStop is set, until
    // Terminated reports a stop request. The final ThreadState of -1 is what the update tests read
    // as "below 0" for an ended thread.
    void Execute() override {
        while (!FReleased && !(FHonourStop && Terminated()))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ThreadState = -1;
    }

private:
    // With false, stop requests are ignored and only Release ends the loop. This is how
    // WorkerThatOutlivesTheWaitKeepsWhatItBorrowed makes the exit's wait run out.
    const bool FHonourStop;
    // Written on the test's thread and read by Execute on the worker thread, hence atomic.
    std::atomic<bool> FReleased{false};
};

// The exchange of the polling thread's polls, run step by step from the test: each step runs on the
// polling thread while the test serves the hand-overs, so the window can be looked at between steps.
class TScriptedExchange {
public:
    using TStep = std::function<void(TDataThread&)>;

    // Installed as the thread's Exchange while the thread waits between polls.
    TPollExchange Exchange() {
        // The lambda captures this, so the script must outlive every poll that uses it. The
        // fixture holds it as a member for the whole test.
        return [this](TDataThread& thread) { Serve(thread); };
    }
    // UI thread: runs step inside the current poll; false when the poll never took it.
    bool Run(TStep step) {
        // Queues the step and then waits on the UI thread with its event loop running, so the
        // window can handle the lines and answers the step passes to it. Completion is counted,
        // not matched: target is this step's place in the queue, so the third Run waits until
        // FDone reaches 3. The result is false after HangGuardMs when no poll took the step.
        int target;
        {
            std::lock_guard lock(FLock);
            FSteps.push_back(std::move(step));
            target = FQueued += 1;
        }
        FChanged.notify_all();
        // The end marker that EndPoll queues is an empty function; it is counted like a step, so
        // EndPoll's Run returns once the exchange has left its loop.
        return QTest::qWaitFor([&] { return Done() >= target; }, HangGuardMs);
    }
    // UI thread: lets the current poll end.
    bool EndPoll() { return Run({}); }
    // True from Serve's entry to its exit. BeginPoll waits for it so that the test continues only
    // once the forced poll is inside the exchange.
    bool InPoll() {
        std::lock_guard lock(FLock);
        return FInPoll;
    }

private:
    // Read from the UI thread during Run's wait, under the same mutex that Serve holds while it
    // counts.
    int Done() {
        std::lock_guard lock(FLock);
        return FDone;
    }
    // Runs on the polling thread as its exchange. It waits for steps in 10 ms slices, runs each
    // step with the lock released, and counts it after the step returns. It leaves on the empty
    // end marker or when the thread is terminated; on termination, steps still queued stay
    // uncounted, so their Run calls report false after the hang guard.
    void Serve(TDataThread& thread) {
        std::unique_lock lock(FLock);
        FInPoll = true;
        while (!thread.Terminated()) {
            if (FSteps.empty()) {
                // wait_for rather than wait, so Terminated is checked again at least every 10 ms
                // even when no step arrives to notify.
                FChanged.wait_for(lock, std::chrono::milliseconds(10));
                continue;
            }
            TStep step = std::move(FSteps.front());
            FSteps.pop_front();
            // An empty step ends the poll: it is counted so EndPoll's wait completes, and the loop
            // is left without running anything.
            if (!step) {
                ++FDone;
                break;
            }
            // Unlocked while the step runs, so the UI thread's calls to Done and InPoll are not
            // blocked for the step's length while the window handles what the step sends.
            lock.unlock();
            step(thread);
            lock.lock();
            ++FDone;
        }
        FInPoll = false;
    }

    // Guards the queue, both counters and FInPoll; FChanged is signalled when Run adds a step.
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<TStep> FSteps;
    // Number of steps ever queued, end markers included; Run turns it into the target of its wait.
    int FQueued = 0;
    // Number of steps taken, end markers included. It only grows, which is why Run compares with
    // >= rather than ==.
    int FDone = 0;
    // Set and cleared by Serve under the lock.
    bool FInPoll = false;
};

// A manifest whose update section names a file that is not installed.
const QByteArray ManifestWithUpdate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<application><pre_run/><update><file><name>n</name>"
    "<filename>no-such-file.bin</filename><date>Sun, 06 Nov 1994 08:49:37 GMT</date>"
    "<url>http://127.0.0.1/no-such-file.bin</url></file></update><post_run/><delete/></application>\n";

// A notification answer with count unread notifications.
QByteArray NoticeAnswer(int count) {
    QByteArray xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<status version=\"2\" refresh_timeout=\"0\">\n";
    // Notices are numbered from 1: notice i has hid i and chid 1000+i. So count 2 gives hids 1 and
    // 2, chids 1001 and 1002, and subjects "Уведомление 1" and "Уведомление 2", which
    // VersionChangeUpdatesStoredRowsAndTheDataShowAsUpdated matches with LIKE 'Уведомление _'. A
    // count of 0 gives a status with no doc element.
    for (int i = 1; i <= count; ++i) {
        const QByteArray id = QByteArray::number(i);
        xml += "<doc type=\"int\"><hid>" + id + "</hid><chid>" + QByteArray::number(1000 + i) +
               "</chid><date>2024-02-01 10:00:00</date><subject>Уведомление " + id +
               "</subject><text>Текст " + id + "</text><link></link><brow>1</brow></doc>\n";
    }
    return xml + "</status>\n";
}

// Owns the window under test and routes every dialog the window could show through handlers that
// record the request and answer at once. Message boxes get Answer, the certificate chooser
// cancels, the PIN dialog gives nothing, and shell starts succeed and are kept in Starts. TearDown
// destroys the window before it clears the handlers, so anything shown during that destruction
// still meets a handler.
class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The work folder is made before its mode is set, so the mode holds before any window
        // starts.
        QDir().mkpath(TestWorkFolder());
        // As the agent leaves it: an open one would be tightened with a line of its own.
        QFile::setPermissions(TestWorkFolder(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Each box is appended to Boxes and answered with Answer as it is when the box comes, so a
        // test may change Answer between actions.
        SetMessageBoxHandler([this](const TMessageBoxRequest& request) {
            Boxes.append(request);
            return Answer;
        });
        // The start timer may reach the certificate chooser in a slow run: nobody answers it here.
        SetCertSelectHandler([](const TCertSelectRequest&) { return -1; });
        SetPinDialogHandler([](const TPinRequest&) { return std::optional<QString>(); });
        // Counts exits taken because a worker outlived the close wait. Tests expect 0 after an
        // ordinary exit and 1 after a thread that would not end.
        TMainForm::SetWorkerLeftExitHandler([this] { ++QuickExits; });
        // Every shell start is recorded and reported as successful without running anything,
        // unless a test installs its own handler.
        SetShellStartHandler([this](const TShellStartRequest& request) {
            Starts.append(request);
            return true;
        });
    }
    void TearDown() override {
        // The window goes first, so its destructor still runs with the test's handlers installed.
        Form.reset();
        SetMessageBoxHandler({});
        SetCertSelectHandler({});
        SetPinDialogHandler({});
        TMainForm::SetWorkerLeftExitHandler({});
        SetShellStartHandler({});
        SetOpenUrlHandler({});
    }

    // The start-up with its start timer's second counted from when the window is up, as on an idle
    // machine: a slow run may spend longer than that showing the window, and the workers would
    // start before the test looked at the window without them.
    void Start() {
        Form = std::make_unique<TMainForm>();
        ASSERT_TRUE(Form->RunTimer->isActive()) << "the last step of the start-up";
        // The constructor must end with the start timer pending; it is stopped and restarted so
        // its full second counts from the exposed window.
        Form->RunTimer->stop();
        Form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get(), HangGuardMs));
        Form->RunTimer->start();
    }
    // Waits until FormClose has run; the wait for the workers alone may take ten seconds.
    bool WaitClosed() {
        // Polls the log while the event loop runs, so close-timer ticks keep firing during the
        // wait. This works whether the exit came from a button, a signal or a timer.
        return QTest::qWaitFor([&] { return LogTexts().contains(u"Выход из программы."_s); }, HangGuardMs);
    }

    // Whether a log entry contains part; the window's own log unless another is named.
    static bool Logged(const QString& part, const QString& logFile = WorkPath(u".log"_s)) {
        // Reads the whole file on each call, so when polled inside qWaitFor it sees lines written
        // since the last read. A substring match finds thread lines by their text alone.
        for (const QString& text : LogTexts(logFile))
            if (text.contains(part))
                return true;
        return false;
    }
    // Starts the window and its workers (the chooser is cancelled) and waits until both wait after
    // their first pass, so that nothing else arrives meanwhile.
    void StartWorkers() {
        Start();
        ASSERT_TRUE(QTest::qWaitFor(
            [] {
                // Both threads must exist, rest in state 1 and have logged the end of their first
                // pass. Checking the log as well as the state keeps a thread that has not yet run
                // its first pass from satisfying the wait.
                return ActiveDataThread && ActiveUpdateThread && ActiveDataThread->ThreadState == 1 &&
                       ActiveUpdateThread->ThreadState == 1 && Logged(u" DataThread: Опрос завершен."_s) &&
                       Logged(u" UpdateThread: Проверка обновлений завершена."_s);
            },
            HangGuardMs));
    }
    // Forces a poll whose exchange is the script; the thread waits meanwhile, so nothing reads it.
    void BeginPoll() {
        ASSERT_TRUE(QTest::qWaitFor([] { return ActiveDataThread->ThreadState == 1; }, HangGuardMs));
        // Loaded once per test from the test PKI and kept by the fixture, because the thread is
        // given only the raw pointer.
        if (!TestCert)
            TestCert = LoadPemClientCert(TestPkiFile(u"client.pem"_s), TestPkiFile(u"client.key"_s));
        ASSERT_TRUE(TestCert);
        // Exchange and ClientCert are both set while the thread rests in state 1, before ForcePoll
        // wakes it, so the forced poll uses both.
        ActiveDataThread->Exchange = Script.Exchange();
        ActiveDataThread->ClientCert = TestCert.get();
        ActiveDataThread->ForcePoll();
        // Returns only once Serve is running inside the poll, so the poll's opening lines are
        // already on the window.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Script.InPoll(); }, HangGuardMs));
    }
    // Counts only the poll-end lines logged after the marker is queued, so the end line of an
    // earlier poll cannot satisfy the wait.
    void EndPoll() {
        const qsizetype before = LogTexts().size();
        ASSERT_TRUE(Script.EndPoll());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (const QString& text : LogTexts().mid(before))
                    if (text.contains(u" DataThread: Опрос завершен."_s))
                        return true;
                return false;
            },
            HangGuardMs));
    }
    // A step that logs text with code through the thread's own logging, as the thread does for its
    // lines. In these tests 0 is information, -1 an error the program found, and other values are
    // error codes whose text may be appended.
    static TScriptedExchange::TStep Line(const QString& text, int code) {
        return [text, code](TDataThread& thread) { thread.DoLog(text, code); };
    }
    // A step that hands xml to the thread's answer analysis as if the server had sent it.
    static TScriptedExchange::TStep Response(const QByteArray& xml) {
        return [xml](TDataThread& thread) { thread.ProcessResponse(xml); };
    }

    // Starts the window with these notices stored, a certificate chosen from the store and
    // UrlServer as given, and waits until the workers run; documents the window opens land in Opened.
    void StartWithPdfNotices(const QString& rows, const QByteArray& urlServer) {
        // The rows go in before the window opens, so its list loads them at start.
        sqlite3* db = OpenDatabase(WorkPath(u".db3"_s)).Db;
        ASSERT_EQ(CheckDatabase(db), QString());
        ExecSql(db, u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV, LINK, BROW) VALUES "_s + rows);
        CloseDatabase(db);
        // A PKCS#12 file in the personal store. The chooser answers 0 and the PIN handler answers
        // "1234", so the start timer loads this certificate as the window's own.
        const QString store = TCertStore::PersonalStoreFolder();
        ASSERT_TRUE(QDir().mkpath(store));
        ASSERT_TRUE(QFile::copy(TestPkiFile(u"client.p12"_s), store + u"/client.p12"_s));
        SetCertSelectHandler([](const TCertSelectRequest&) { return 0; });
        SetPinDialogHandler([](const TPinRequest&) { return std::optional<QString>(u"1234"_s); });
        SetOpenUrlHandler([this](const QUrl& url) {
            Opened.append(url);
            return true;
        });
        WriteFile(WorkPath(u".ini"_s), Settings("UrlServer=" + urlServer + "\n"));
        Start();
        // The tray menu is attached when the workers start, so this waits until the certificate
        // choice is over.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Form->TrayIcon->contextMenu() != nullptr; }, HangGuardMs));
    }

    // One per test; it must live as long as any poll that runs its Exchange.
    TScriptedExchange Script;
    // Owned here because the polling thread holds only its raw pointer.
    std::unique_ptr<TClientCertContext> TestCert;
    // Reset in TearDown before the handlers are cleared.
    std::unique_ptr<TMainForm> Form;
    QList<TMessageBoxRequest> Boxes;
    // The answer to every recorded message box; Yes unless a test sets another.
    QMessageBox::StandardButton Answer = QMessageBox::Yes;
    int QuickExits = 0;
    // Every shell start the window asked for, in order.
    QList<TShellStartRequest> Starts;
    // URLs the window asked the desktop to open, filled by the handler that StartWithPdfNotices
    // installs.
    QList<QUrl> Opened;
};

// The agent's environment as a child process: its home is a test folder, so its work folder is
// under that home, and the offscreen platform lets it run without a display.
QProcessEnvironment ChildEnvironment(const QString& home) {
    QProcessEnvironment env = EnvironmentWithHome(home);
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    return env;
}

// The agent built beside the tests. Tests that run it first assert that the file exists.
QString AgentExecutable() {
    return QStringLiteral(ORDVIK_BINARY_DIR) + u"/ordvikagent"_s;
}
} // namespace

// Checks the built window before its workers start. It covers the tool bar's order (separators as
// "|"), each button's text equal to its tooltip with a 32-pixel icon, the grid as central widget,
// no tray menu yet, the tray menu's items, the right-aligned count panel, and the start timer
// pending as a 1000 ms one-shot.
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

// Two unread rows. "Прочитать все" marks both read; then, with the first row selected and the
// confirmation answered Yes, "Удалить" leaves one row in the table.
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

// The count panel takes the width its text needs in the font in use, so five-digit counts are shown
// whole on the window; ctest runs this test at QT_SCALE_FACTOR 1 and 2.
TEST_F(MainFormTest, CountPanelShowsItsWholeTextAtEveryScale) {
    {
        sqlite3* db = OpenDatabase(WorkPath(u".db3"_s)).Db;
        ASSERT_EQ(CheckDatabase(db), QString());
        // Builds 10007 rows in one statement with a recursive CTE. Rows 1 to 3338 have no DTREAD,
        // so the count panel reads "3338/10007" (unread/all) and is as wide as a five-digit count
        // needs.
        ExecSql(db, u"WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I+1 FROM N WHERE I<10007) "
                    u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV, DTREAD) SELECT I, 'Уведомление ' || I, "
                    u"DATETIME('2024-01-01', '+' || I || ' minutes'), "
                    u"CASE WHEN I>3338 THEN '2024-06-01 00:00:00' END FROM N"_s);
        CloseDatabase(db);
    }
    // ClearHistoryAtStart=0 keeps the 6669 read rows, which the total of 10007 needs.
    WriteFile(WorkPath(u".ini"_s), Settings("ClearHistoryAtStart=0\n"));
    Start();
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", u"1"_s);
    // At QT_SCALE_FACTOR 2 the ratio must be 2, so the run is known to be at the scale it claims.
    EXPECT_EQ(Form->devicePixelRatioF(), scale.toDouble());
    // For 13, 20 and 26 pixel fonts, UpdateTrayState refreshes the counts and processEvents lets
    // the layout settle before the widths are measured.
    for (const int pixels : {13, 20, 26}) {
        SCOPED_TRACE(pixels);
        QFont font = Form->font();
        font.setPixelSize(pixels);
        Form->setFont(font);
        Form->UpdateTrayState(false);
        QCoreApplication::processEvents();
        ASSERT_EQ(Form->StatusText(1), u"3338/10007"_s) << qPrintable(Form->StatusText(1));
        const QLabel* panel = Form->StatusPanel1;
        // The panel's content width is at least the text's advance, so no digit is cut.
        EXPECT_GE(panel->contentsRect().width(), panel->fontMetrics().horizontalAdvance(panel->text()));
        const QRect shown(panel->mapTo(Form.get(), QPoint(0, 0)), panel->size());
        const QRect bar(Form->StatusBar1->mapTo(Form.get(), QPoint(0, 0)), Form->StatusBar1->size());
        // The panel lies wholly inside the status bar and inside the window, and the status-text
        // panel keeps a positive width.
        EXPECT_TRUE(bar.contains(shown)) << "panel " << shown.x() << "+" << shown.width() << " in the bar "
                                         << bar.x() << "+" << bar.width();
        EXPECT_TRUE(Form->rect().contains(shown));
        EXPECT_GT(Form->StatusPanel0->width(), 0) << "room is left for the status text";
    }
}

// After the start timer fires once, the tray has PopupMenu1 and the timer is not armed again.
TEST_F(MainFormTest, StartTimerAttachesTheTrayMenuOnce) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form->TrayIcon->contextMenu() != nullptr; }, HangGuardMs));
    EXPECT_EQ(Form->TrayIcon->contextMenu(), Form->PopupMenu1);
    EXPECT_FALSE(Form->RunTimer->isActive());
}

// The settings hold TimeoutNotify=1000 and a window geometry. The options afterwards hold 60000,
// not the stored 1000, and the window takes the stored size.
TEST_F(MainFormTest, StartUpLinesInOrderWithTheSettingsApplied) {
    WriteFile(WorkPath(u".ini"_s),
              Settings("TimeoutNotify=1000\n", "WinX=40\nWinY=50\nWinWidth=500\nWinHeight=600\n"));
    Start();
    const QStringList log = LogTexts();
    ASSERT_GE(log.size(), 4);
    // The first entry is a header of 93 "=" characters.
    EXPECT_EQ(log[0], QString(93, u'='));
    EXPECT_EQ(log[1], u"Определение версии программы."_s);
    EXPECT_EQ(log[2],
              u"Открытие и проверка локальной базы данных, если что-то с ней не то - исправляем ее."_s)
        << "a settings file that exists is not copied over";
    // The lines before the logo line may vary; from the logo line on, the three start-up lines
    // follow in fixed order, and "Программа запущена." is the last.
    const qsizetype logo = log.indexOf(u"Отображение логотипа и чтение настроек программы."_s);
    ASSERT_GT(logo, 2);
    EXPECT_EQ(log.mid(logo + 1),
              (QStringList{u"Очистка прочитанных уведомлений."_s, u"Инициализация списка уведомлений."_s,
                           u"Программа запущена."_s}));
    // The stored TimeoutNotify=1000 is not kept; the options hold 60000.
    EXPECT_EQ(ProgramOptions.TimeoutNotify, 60000);
    EXPECT_EQ(Form->size(), QSize(500, 600));
    EXPECT_EQ(Form->N1->text(), u"Свернуть"_s);
}

// Runs the agent in a fresh home, waits until it has logged the logo line, kills it, and checks
// the work folder it made: the default ini copied byte for byte, the first five lines in order,
// the MSGLIST creation, folder mode 0700 with 0600 files, and both tables in the database.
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
        HangGuardMs);
    // Killing is enough here, because every check covers files written before the logo line.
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
    EXPECT_EQ(FileMode(work), 0700);
    for (const char* file : {"ordvikagent.ini", "ordvikagent.db3", "ordvikagent.log"})
        EXPECT_EQ(FileMode(work + QString::fromLatin1(file)), 0600) << file;

    sqlite3* db = OpenDatabase(work + u"ordvikagent.db3"_s).Db;
    ASSERT_NE(db, nullptr);
    TSqlStatement tables(
        db, u"SELECT NAME FROM SQLITE_MASTER WHERE TYPE='table' AND NAME IN ('MSGLIST','UPDATELOG')"_s);
    int found = 0;
    while (tables.Step() == SQLITE_ROW)
        ++found;
    // Finalised explicitly because the statement object is still in scope when the connection is
    // closed.
    tables.Finalize();
    CloseDatabase(db);
    EXPECT_EQ(found, 2);
}

namespace {
// The mask of signals that /proc reports a process ignoring ("SigIgn") or catching ("SigCgt").
quint64 ProcessSignalMask(qint64 pid, const QByteArray& field) {
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // The field holds hexadecimal, e.g. "SigCgt:\t0000000000004003" parses as 0x4003. A missing
    // file or field gives 0, which reads as no signal set.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().toULongLong(nullptr, 16);
    return 0;
}

// Bit n-1 stands for signal n: SIGTERM (15) is bit 14, so a mask of 0x4000 gives 1 for it.
bool InMask(quint64 mask, int signal) {
    return (mask >> (signal - 1)) & 1;
}
} // namespace

// The session's SIGTERM, Ctrl+C and a closing terminal each end the agent with the real exit, before
// the workers start and once they run (the certificate store was read, the ciphers it needs were
// loaded); exit code 0 also says, in the sanitizer build, that nothing the program made was left
// behind. Started with SIGHUP or SIGINT ignored (nohup, a shell's background job), the agent leaves it
// so.
TEST_F(MainFormTest, SessionEndSignalsRunTheRealExit) {
    ASSERT_TRUE(QFile::exists(AgentExecutable())) << "build the ordvikagent target first";
    // Reached is the log text that must appear before the signal is sent. By default it is the
    // start-up's last line; for the cases that signal running workers it is any polling-thread
    // line.
    const struct {
        const char* Name;
        int IgnoredAtStart; // 0: none
        int Sent;
        QString Reached = u"Программа запущена."_s; // a part of a log entry
    } cases[] = {
        {"SIGTERM", 0, SIGTERM},
        {"SIGINT", 0, SIGINT},
        {"SIGHUP", 0, SIGHUP},
        {"SIGHUP ignored at start, then SIGTERM", SIGHUP, SIGTERM},
        {"SIGINT ignored at start, then SIGTERM", SIGINT, SIGTERM},
        {"SIGTERM while the workers run", 0, SIGTERM, u" DataThread: "_s},
        {"SIGINT while the workers run", 0, SIGINT, u" DataThread: "_s},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString home = TestHome() + u"/session"_s + QString::number(++n);
        QDir().mkpath(home + u"/tmp"_s);
        const QString work = home + u"/.config/Ordvik/OrdvikAgent/"_s;
        // A certificate that is not there: the store is read, and no chooser waits for an answer.
        WriteFile(work + u"ordvikagent.ini"_s, Settings("CertID=00\n"));
        QProcess agent;
        agent.setProcessEnvironment(ChildEnvironment(home));
        agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const int ignored = c.IgnoredAtStart;
        // The modifier runs in the child between fork and exec, so the agent begins with that
        // signal already ignored. A value of 0 leaves every disposition as it is.
        agent.setChildProcessModifier([ignored] {
            if (ignored != 0)
                ::signal(ignored, SIG_IGN);
        });
        agent.start(AgentExecutable(), {});
        ASSERT_TRUE(agent.waitForStarted(HangGuardMs));
        const bool started =
            QTest::qWaitFor([&] { return Logged(c.Reached, work + u"ordvikagent.log"_s); }, HangGuardMs);
        // Read while the agent runs and before the signal is sent. Each of SIGTERM, SIGINT and
        // SIGHUP must be caught, except the one ignored at start, which must still be ignored.
        const quint64 caught = ProcessSignalMask(agent.processId(), "SigCgt");
        const quint64 ignoredMask = ProcessSignalMask(agent.processId(), "SigIgn");
        if (!started)
            agent.kill();
        ASSERT_TRUE(started);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            const bool leftIgnored = signal == c.IgnoredAtStart;
            EXPECT_EQ(InMask(caught, signal), !leftIgnored) << "signal " << signal;
            EXPECT_EQ(InMask(ignoredMask, signal), leftIgnored) << "signal " << signal;
        }
        ::kill(pid_t(agent.processId()), c.Sent);
        // The case's own signal has just been sent with kill, so SIGINT and SIGHUP are tested too,
        // not only SIGTERM.
        const bool ended = agent.waitForFinished(HangGuardMs);
        if (!ended)
            agent.kill();
        ASSERT_TRUE(ended);
        // A normal exit with code 0 shows that the handler ran the program's exit. Death by the
        // default action would report a crash exit.
        EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(agent.exitCode(), 0);
        const QStringList log = LogTexts(work + u"ordvikagent.log"_s);
        // The wait line, the saving line second from last and the closing line last show that the
        // whole exit ran. The saved ini now holds window and pop-up keys that the written one
        // lacked.
        EXPECT_TRUE(log.contains(u"Время ожидания завершения потоков =10100мс."_s));
        EXPECT_EQ(log.value(log.size() - 2), u"Сохранение настроек."_s);
        EXPECT_EQ(log.last(), u"Программа закрыта."_s);
        const QByteArray saved = ReadFile(work + u"ordvikagent.ini"_s);
        for (const char* key : {"\nWinX=", "\nWinWidth=", "\nTimeoutPopup="})
            EXPECT_TRUE(saved.contains(key)) << key << " missing from " << saved.toStdString();
    }
}

// An upgrade's mv over the executable of a running agent leaves the agent's names as they were: the
// exit that SIGTERM starts saves ordvikagent.ini and ends ordvikagent.log, and no file is named after
// the replaced image.
TEST_F(MainFormTest, ExecutableReplacedWhileRunningKeepsTheNamesOfItsFiles) {
    ASSERT_TRUE(QFile::exists(AgentExecutable())) << "build the ordvikagent target first";
    const QString home = TestHome() + u"/replaced"_s;
    QDir().mkpath(home + u"/tmp"_s);
    const QString work = home + u"/.config/Ordvik/OrdvikAgent/"_s;
    // A private copy in a folder of its own, so the rename below replaces that copy and not the
    // build output.
    const QString program = home + u"/program/"_s;
    ASSERT_TRUE(QDir().mkpath(program));
    const QString installed = program + u"ordvikagent"_s;
    ASSERT_TRUE(QFile::copy(AgentExecutable(), installed));
    WriteFile(work + u"ordvikagent.ini"_s, Settings("CertID=00\n"));
    QProcess agent;
    agent.setProcessEnvironment(ChildEnvironment(home));
    agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    agent.start(installed, {});
    ASSERT_TRUE(agent.waitForStarted(HangGuardMs));
    const bool started = QTest::qWaitFor(
        [&] { return Logged(u"Программа запущена."_s, work + u"ordvikagent.log"_s); }, HangGuardMs);
    if (!started)
        agent.kill();
    ASSERT_TRUE(started);

    // As a package upgrade does it: the new file is written beside the old one and renamed over it.
    const QString upgrade = program + u"ordvikagent.new"_s;
    ASSERT_TRUE(QFile::copy(AgentExecutable(), upgrade));
    // Written beside it and renamed over it, so the running process keeps the old inode.
    ASSERT_EQ(::rename(QFile::encodeName(upgrade).constData(), QFile::encodeName(installed).constData()), 0);
    // From here on, /proc reports the running image's path with " (deleted)" appended.
    EXPECT_EQ(QFile::symLinkTarget(u"/proc/%1/exe"_s.arg(agent.processId())), installed + u" (deleted)"_s);

    ::kill(pid_t(agent.processId()), SIGTERM);
    const bool ended = agent.waitForFinished(HangGuardMs);
    if (!ended)
        agent.kill();
    ASSERT_TRUE(ended);
    EXPECT_EQ(agent.exitCode(), 0);
    const QStringList log = LogTexts(work + u"ordvikagent.log"_s);
    EXPECT_EQ(log.value(log.size() - 2), u"Сохранение настроек."_s);
    EXPECT_EQ(log.last(), u"Программа закрыта."_s);
    const QByteArray saved = ReadFile(work + u"ordvikagent.ini"_s);
    for (const char* key : {"\nWinX=", "\nTimeoutPopup="})
        EXPECT_TRUE(saved.contains(key)) << key << " missing from " << saved.toStdString();
    // Every file left in the work folder starts with the agent's base name, so none was named
    // after the " (deleted)" path.
    for (const QString& name : QDir(work).entryList(QDir::Files | QDir::Hidden))
        EXPECT_TRUE(name.startsWith(u"ordvikagent."_s)) << name.toStdString();
}

// A work folder that other users could enter (an earlier version's, under umask 022) is closed to them,
// which the first line after the header tells; the files the agent writes there are the user's alone.
TEST_F(MainFormTest, OpenWorkFolderIsClosedAndItsFilesAreTheUsersAlone) {
    // The fixture set 0700 in SetUp; chmod opens the folder to 0755 and, after the write, the ini
    // to 0644.
    ASSERT_EQ(::chmod(QFile::encodeName(TestWorkFolder()).constData(), 0755), 0);
    WriteFile(WorkPath(u".ini"_s), Settings("UrlServer=127.0.0.1:9\nQuitWithoutConfirmation=1\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(WorkPath(u".ini"_s)).constData(), 0644), 0);
    StartWorkers();
    // One answered poll, so the database and the saved answer file exist and their modes can be
    // checked.
    BeginPoll();
    ASSERT_TRUE(Script.Run(Response(NoticeAnswer(1))));
    EndPoll();
    Form->CloseClick();
    ASSERT_TRUE(WaitClosed());
    const QStringList log = LogTexts();
    ASSERT_GE(log.size(), 3);
    EXPECT_EQ(log[0], QString(93, u'='));
    // The mode change is logged right after the header and before the version line, with the old
    // and new modes.
    EXPECT_EQ(log[1], u"Рабочая папка "_s + TestWorkFolder() +
                          u" была доступна другим пользователям (права 0755), права изменены на 0700."_s);
    EXPECT_EQ(log[2], u"Определение версии программы."_s);
    EXPECT_EQ(log.last(), u"Программа закрыта."_s);
    EXPECT_EQ(FileMode(TestWorkFolder()), 0700);
    for (const QString& ext : {u".ini"_s, u".db3"_s, u".log"_s, u".answer.xml"_s})
        EXPECT_EQ(FileMode(WorkPath(ext)), 0600) << ext.toStdString();
}

// For each layout the ini decides whether the splash appears. A zero-delay timer catches the modal
// splash if one is showing, records TimeoutNotify at that moment and closes the splash, which lets
// the constructor go on.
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
        // Queued before the constructor runs, so it fires inside the splash's modal loop when
        // there is one.
        QTimer::singleShot(0, qApp, [&] {
            if (auto* logotip = qobject_cast<TLogotipForm*>(QApplication::activeModalWidget())) {
                splashShown = true;
                timeoutNotifyMeanwhile = ProgramOptions.TimeoutNotify;
                logotip->close();
            }
        });
        // Zeroed so that a value read while the splash shows tells whether the settings had been
        // loaded by then.
        ProgramOptions.TimeoutNotify = 0;
        Form = std::make_unique<TMainForm>();
        // Lets the queued timer run when no splash took it during the constructor.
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

// For both values of ClearHistoryAtStart: one read row and one unread row. With clearing on, only
// the read row is deleted at start, so the list holds 1 row instead of 2; the unread row stays
// either way.
TEST_F(MainFormTest, ClearHistoryAtStartDeletesOnlyReadNotifications) {
    for (const bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "on" : "off");
        // A fresh database each round, because the previous round may have deleted the read row.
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

// Each case breaks the start before WinMain runs. WinMain must show one critical box, return 0,
// leave MainForm null, and change neither the settings file nor the database file.
TEST_F(MainFormTest, FatalDatabaseErrorsEndTheProgramWithoutSaving) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString message;
        const char* logged; // the text in the log, or nothing when the log cannot be written
    } cases[] = {
        {"work folder is a file",
         [] {
             // With a file where the folder should be, neither the log nor the database can be
             // written, so logged is null.
             QDir(TestWorkFolder()).removeRecursively();
             WriteFile(TestWorkFolder(), "not a folder");
         },
         DatabaseError, nullptr},
        {"database is not a database",
         [] {
             QDir(TestWorkFolder()).removeRecursively();
             WriteFile(WorkPath(u".ini"_s), Settings());
             // 4096 bytes of "x" are not a database; the listing of its tables fails, and that
             // failure is logged.
             WriteFile(WorkPath(u".db3"_s), QByteArray(4096, 'x'));
         },
         u"Не удалось получить список таблиц базы данных программы."_s,
         "Не удалось получить список таблиц базы данных программы."},
        {"SQLite without its serialized mode",
         [] {
             QDir(TestWorkFolder()).removeRecursively();
             WriteFile(WorkPath(u".ini"_s), Settings());
             // A library set up for one connection per thread, as another part of the process may leave it.
             ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
             // sqlite3_config is accepted only while the library is shut down, hence the shutdown
             // before it; the library is then initialised in multi-thread mode.
             ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MULTITHREAD), SQLITE_OK);
             ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
         },
         DatabaseError,
         "Библиотека SQLite работает не в последовательном (serialized) режиме потоков, общее соединение "
         "двух потоков невозможно."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a file left in the work folder's place by the first case; it does nothing to a
        // folder.
        QFile::remove(TestWorkFolder());
        c.prepare();
        const QByteArray settingsBefore = ReadFile(WorkPath(u".ini"_s));
        const QByteArray databaseBefore = ReadFile(WorkPath(u".db3"_s));
        Boxes.clear();
        // WinMain runs the whole start-up in this process with the test's application object.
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
        // Shutdown, then EnsureSerializedSqlite, put the library back in serialized mode for later
        // cases and tests.
        sqlite3_shutdown();
        EXPECT_TRUE(EnsureSerializedSqlite());
    }
}

// The close box (close()) returns false and does not exit. The window hides to the tray, or
// minimises without one, keeps its database and writes nothing; a tray double click then restores
// it.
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
    // The close box logs the tray double-click line right before the line that hides the window.
    EXPECT_EQ(LogTexts().mid(LogTexts().size() - 2),
              (QStringList{u"Двойной клик по трею."_s, u"Скрытие окна в трей."_s}));
    EXPECT_EQ(ReadFile(WorkPath(u".ini"_s)), settingsBefore);

    // Hidden by hand first, so the double click meets a hidden window and restores it.
    Form->hide();
    Form->TrayIconDblClick();
    EXPECT_TRUE(Form->isVisible());
    EXPECT_FALSE(Form->isMinimized());
    EXPECT_EQ(Form->N1->text(), u"Свернуть"_s);
    EXPECT_EQ(LogTexts().last(), u"Восстанавление окна из трея."_s);
}

// Offscreen there is no XEmbed tray, so the icon reports clicks the StatusNotifierItem way: activation
// only, as KDE Plasma and GNOME's AppIndicator do. Each user action toggles the window once.
TEST_F(MainFormTest, TrayActivationsToggleTheWindowAsTheDesktopsTrayReportsThem) {
    using R = QSystemTrayIcon::ActivationReason;
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    ASSERT_EQ(CurrentTrayIconKind(), TTrayIconKind::StatusNotifier);
    const struct {
        const char* name;
        QList<R> reasons; // of one user action
        bool toggles;
    } cases[] = {
        {"click", {R::Trigger}, true},
        {"double click reported as two activations", {R::Trigger, R::Trigger}, true},
        {"double click reported as activation and double click", {R::Trigger, R::DoubleClick}, true},
        {"menu", {R::Context}, false},
        {"middle button", {R::MiddleClick}, false},
    };
    // Each toggle logs the tray double-click line once, so counting that line counts toggles.
    const auto toggles = [] { return LogTexts().count(u"Двойной клик по трею."_s); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Apart from the last action by more than the double-click interval, as a person's clicks are.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        // Shown before each case, so every toggle starts from the same state.
        Form->showNormal();
        const qsizetype before = toggles();
        for (const R reason : c.reasons)
            emit Form->TrayIcon->activated(reason);
        // One user action toggles exactly once, whether it is reported as one activation or two;
        // the menu and the middle button never toggle.
        EXPECT_EQ(toggles() - before, c.toggles ? 1 : 0);
    }
}

// Without a tray the close box minimises instead of hiding; that minimise is not the user's choice
// of WinStatus.
TEST_F(MainFormTest, ExitUnderTheNoTrayFallbackKeepsWinStatus) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "offscreen: no tray";
    struct Case {
        const char* name;
        QByteArray stored;
        std::function<void(TMainForm&)> afterCloseBox;
        QByteArray saved;
    } cases[] = {
        {"normal window", "0", {}, "WinStatus=0\n"},
        {"maximised window", "2", {}, "WinStatus=2\n"},
        {"restored from the task bar and minimised by the user", "0",
         [](TMainForm& f) {
             // The close box left the window minimised; showNormal then showMinimized is a
             // minimise the user chose, and it is saved as 1.
             f.showNormal();
             f.showMinimized();
         },
         "WinStatus=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // WinStatus as the case stores it, with no confirmation, so CloseClick exits at once.
        WriteFile(WorkPath(u".ini"_s), "[Common]\nWinStatus=" + c.stored +
                                           "\n[Options]\nLog=1\nLogo=0\nQuitWithoutConfirmation=1\n");
        QFile::remove(WorkPath(u".log"_s));
        Start();
        EXPECT_FALSE(Form->close());
        // There is no tray offscreen, so the close box minimises.
        ASSERT_TRUE(Form->isMinimized());
        if (c.afterCloseBox)
            c.afterCloseBox(*Form);
        Form->CloseClick();
        ASSERT_TRUE(WaitClosed());
        const QByteArray saved = ReadFile(WorkPath(u".ini"_s));
        // The saved [Common] section starts with WinStatus: 0 and 2 stay as stored although the
        // close box had minimised the window.
        EXPECT_TRUE(saved.contains("[Common]\n" + c.saved)) << saved.constData();
        Form.reset();
    }
}

// With Answer set to No, the exit button shows one Yes/No question with a question icon and
// nothing else happens: no exit is requested, the window stays shown and the close timer stays
// idle.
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

// A confirmed exit with no workers. The close timer ticks every 100 ms and the first tick finds
// nothing to wait for, so it closes and releases in the logged order. The PDF folder loses only
// its .pdf files, and the saved ini holds the resized geometry and a [Proxy] section.
TEST_F(MainFormTest, ExitWithoutWorkersClosesOnTheFirstTickAndSaves) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    const QString pdfFolder = PdfFolder();
    WriteFile(pdfFolder + u"a.pdf"_s, "%PDF");
    WriteFile(pdfFolder + u"keep.txt"_s, "x");
    Start();
    // Stopped so that no workers start and the exit has nothing to wait for.
    Form->RunTimer->stop();
    Form->resize(420, 480);
    const qsizetype before = LogTexts().size();
    // Counts close-timer ticks from the exit on; exactly one is expected.
    QSignalSpy ticks(Form->CloseTimer, &QTimer::timeout);
    Form->ToolButton9->trigger();
    ASSERT_EQ(Boxes.size(), 1);
    EXPECT_TRUE(Form->ExitRequested());
    EXPECT_TRUE(Form->CloseTimer->isActive());
    EXPECT_EQ(Form->CloseTimer->interval(), 100);
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(ticks.count(), 1) << "no worker to wait for: the first tick closes";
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

// Two routes exit without a question: QuitWithoutConfirmation with the exit command, and the
// session end while the window is hidden. In both the window is shown again before it closes.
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

// The event loop runs here in the test. quit and exit(0) from outside must go through the window's
// own exit, so exec returns 0 and the closing line is last.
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
        // The only other way out of the loop is the guard timer's exit(1), which this check
        // rejects.
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_TRUE(Form->ExitRequested());
        EXPECT_EQ(LogTexts().value(LogTexts().size() - 1), u"Программа закрыта."_s);
        Form.reset();
    }
}

// A session end that arrives while a dialog's loop runs. The close timer must first close the PIN
// window, a modal dialog of the window or the exit question, and only on the next tick the main
// window, so exactly two ticks.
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
        Form->RunTimer->stop(); // no worker: each tick is one window's
        QSignalSpy ticks(Form->CloseTimer, &QTimer::timeout);
        // Queued so that it runs once exec below has entered the dialog's loop.
        QTimer::singleShot(0, Form.get(), [&] { Form->WMQueryEndSession(); });
        bool closedFirst = false;
        if (auto dialog = c.make(*Form)) {
            dialog->exec();
            // Read after exec returns: the dialog was closed while the exit line was not yet
            // logged.
            closedFirst = !LogTexts().contains(u"Выход из программы."_s);
        } else {
            // A real question box, answered by nobody.
            SetMessageBoxHandler({});
            // With the handler cleared, trigger blocks in that box until the close timer closes
            // it; the recording handler is installed again afterwards.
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
        EXPECT_EQ(ticks.count(), 2) << "one tick closes the window, the next the main window";
        Form.reset();
    }
}

// A worker that honours the stop request. The exit asks it to stop at once, it ends within the
// wait, and the window frees it, clears ActiveDataThread and closes the database.
TEST_F(MainFormTest, WorkerThatEndsWithinTheWaitIsFreed) {
    WriteFile(WorkPath(u".ini"_s), Settings("QuitWithoutConfirmation=1\n"));
    Start();
    Form->RunTimer->stop();
    // Freed by the window once it is ActiveDataThread; the test keeps no ownership and uses the
    // pointer only before the close.
    auto* worker = new TFakeDataThread(true);
    // Set by hand because the start timer was stopped and no real polling thread exists.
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

// A worker that ignores stop requests. The exit gives up on it without freeing it, leaves the
// database open for it, and takes the quick exit once.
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
    // Tag counts the close wait's ticks: 10100 ms at 100 ms a tick is 101 ticks, so 97 leaves only
    // a few before the wait runs out.
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(ActiveDataThread, nullptr);
    EXPECT_EQ(static_cast<int>(worker->ThreadState), 1) << "not freed";
    const QStringList log = LogTexts();
    EXPECT_TRUE(log.contains(u"Принудительное удаление потока опроса сервера уведомлений."_s));
    EXPECT_EQ(log.last(), u"Программа закрыта."_s);
    EXPECT_NE(Form->Db(), nullptr) << "the running worker may still use the connection";
    EXPECT_EQ(QuickExits, 1) << "the process ends at once";
    // This thread belongs to the test; it is released and joined here, before the window is
    // destroyed.
    worker.reset();
    Form.reset();
}

// The exit's save fails because a folder stands where the ini goes. One critical box appears, the
// saving line is logged last, the window still hides and closes its database, and a later close
// adds neither lines nor boxes.
TEST_F(MainFormTest, FailedSaveShowsTheErrorAndStillEnds) {
    WriteFile(WorkPath(u".ini"_s), Settings("QuitWithoutConfirmation=1\n"));
    Start();
    // A folder where the settings file should be cannot be written.
    QFile::remove(WorkPath(u".ini"_s));
    // Made after the start, so the window read its settings normally and fails only on saving.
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

// The about box is modal over the window; a zero-delay timer reads its version label and closes
// it, which lets trigger return.
TEST_F(MainFormTest, AboutCommandShowsTheAboutWindowModally) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    QString version;
    // Queued before trigger, so it runs inside the about box's modal loop.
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

// Each code goes to ThreadLog. A code with a known text gets that text appended after the line.
// Codes with no text, SQLite codes and unknown codes leave the line as it is, both in the log and
// in the status text.
TEST_F(MainFormTest, ThreadLogAppendsTheTextOfAWinInetCode) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    Form->RunTimer->stop(); // no workers: every line reaches the status text
    const struct {
        const char* name;
        int code;
        QString shown;
    } cases[] = {
        {"information", 0, u"Строка."_s},
        {"found by the program", -1, u"Строка."_s},
        {"WinINet code", 12029, u"Строка. Не удалось подключиться к серверу"_s},
        {"last WinINet code", 12175,
         u"Строка. Не удалось выполнить декодирование содержимого ответа сервера"_s},
        {"WinINet code without a text", 12035, u"Строка."_s},
        {"SQLite code", 5, u"Строка."_s},
        {"unknown code", 777777, u"Строка."_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null sender is passed, as no thread sends these lines.
        Form->ThreadLog(nullptr, u"Строка."_s, c.code);
        EXPECT_EQ(LogTexts().last(), c.shown);
        EXPECT_EQ(Form->StatusText(0), c.shown);
    }
}

// After the start timer runs, both workers hold the settings and the window's own database
// connection. An empty UrlVersion still gives one empty URL, and the cancelled chooser leaves no
// certificate.
TEST_F(MainFormTest, WorkersGetTheSettingsAndTheLentConnection) {
    WriteFile(WorkPath(u".ini"_s),
              Settings("UrlServer=127.0.0.1:9\nTimeoutNotify=120000\nTimeoutUpdate=900000\nDays=7\n"
                       "NotNotifyAgain=1\n",
                       "[Proxy]\nProxyAddr=127.0.0.1\nProxyPort=9\nProxyUser=user\n"));
    Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form->TrayIcon->contextMenu() != nullptr; }, HangGuardMs));
    ASSERT_NE(ActiveUpdateThread, nullptr);
    ASSERT_NE(ActiveDataThread, nullptr);
    // The list holds one empty string, not an empty list.
    EXPECT_EQ(ActiveUpdateThread->UrlList, QStringList{QString()}) << "an empty UrlVersion is still added";
    EXPECT_EQ(ActiveUpdateThread->CheckInterval.load(), 900000u);
    EXPECT_EQ(ActiveUpdateThread->WorkFolder, ProgramOptions.WorkFolder);
    EXPECT_EQ(ActiveUpdateThread->ProgramVersion, ProgramOptions.ProgramVersion);
    EXPECT_EQ(ActiveUpdateThread->ProxyAddr, u"127.0.0.1"_s);
    EXPECT_EQ(ActiveUpdateThread->ProxyPort, 9);
    EXPECT_EQ(ActiveUpdateThread->ProxyUser, u"user"_s);
    EXPECT_FALSE(ActiveUpdateThread->ApplyUpdate.load());
    EXPECT_EQ(ActiveDataThread->Db, Form->Db());
    EXPECT_EQ(ActiveDataThread->ClientCert.load(), nullptr) << "the chooser was cancelled";
    EXPECT_EQ(ActiveDataThread->PollInterval.load(), 120000u);
    EXPECT_EQ(ActiveDataThread->UrlServer, u"127.0.0.1:9"_s);
    EXPECT_TRUE(ActiveDataThread->NotNotifyAgain.load());
    EXPECT_EQ(ActiveDataThread->Days.load(), 7);
    EXPECT_EQ(ActiveDataThread->ProgramVersion, ProgramOptions.ProgramVersion);
    EXPECT_EQ(ActiveDataThread->ProxyUser, u"user"_s);
    // Both threads' lines come through the window's handler.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Logged(u" DataThread: Не указан сертификат пользователя."_s); },
                                HangGuardMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Logged(u" UpdateThread: Проверка обновлений запущена."_s); },
                                HangGuardMs));
}

// Within a poll the status follows the lines until the first error line, which then stays through
// later lines and through an analysed answer. A new poll shows lines again. A good answer puts
// "Данные обновлены …" in the status, sets LastError to -1 and logs the answer, and later lines of
// that poll do not replace it.
TEST_F(MainFormTest, StatusTextFollowsEachPollUpToItsFirstErrorLine) {
    WriteFile(WorkPath(u".ini"_s), Settings("UrlServer=127.0.0.1:9\n"));
    StartWorkers();
    BeginPoll();
    // The first poll with a certificate opens the session.
    EXPECT_TRUE(Form->StatusText(0).endsWith(u" DataThread: Сессия связи создана."_s))
        << "a new poll shows lines again: " << qPrintable(Form->StatusText(0));
    ASSERT_TRUE(Script.Run(Line(u"Соединение установлено."_s, 0)));
    EXPECT_TRUE(Form->StatusText(0).endsWith(u" DataThread: Соединение установлено."_s));
    // Code 12029 makes the status line end with "Ошибка 12029." followed by that code's text.
    ASSERT_TRUE(Script.Run(Line(u"Не удалось послать запрос."_s, 12029)));
    const QString errorLine = Form->StatusText(0);
    EXPECT_TRUE(errorLine.endsWith(
        u" DataThread: Не удалось послать запрос. Ошибка 12029. Не удалось подключиться к серверу"_s))
        << qPrintable(errorLine);
    ASSERT_TRUE(Script.Run(Line(u"Соединение закрыто."_s, 0)));
    ASSERT_TRUE(Script.Run(Line(u"Ещё одна ошибка."_s, -1)));
    EXPECT_EQ(Form->StatusText(0), errorLine) << "the first error line stays";
    EXPECT_TRUE(Logged(u" DataThread: Соединение закрыто."_s)) << "later lines are logged";
    EXPECT_TRUE(Logged(u" DataThread: Ещё одна ошибка."_s));
    // An analysed answer after the error line still reloads the list and the counts.
    ASSERT_TRUE(Script.Run(Response(NoticeAnswer(2))));
    EXPECT_EQ(Form->StatusText(0), errorLine);
    EXPECT_EQ(Form->Grid->model()->rowCount(), 2);
    EXPECT_EQ(Form->StatusText(1), u"2/2"_s);
    EndPoll();
    EXPECT_EQ(Form->StatusText(0), errorLine);

    // Second poll: the error line from the last poll no longer holds the status.
    BeginPoll();
    EXPECT_TRUE(Form->StatusText(0).endsWith(u" DataThread: Опрос запущен."_s))
        << "again after the error line";
    // The log's size in bytes before the answer, so the answer's own text can be found in what
    // follows.
    const qsizetype before = ReadFile(WorkPath(u".log"_s)).size();
    ASSERT_TRUE(Script.Run(Response(NoticeAnswer(3))));
    const QString updated = Form->StatusText(0);
    EXPECT_TRUE(updated.startsWith(u"Данные обновлены "_s) && updated.endsWith(u'.')) << qPrintable(updated);
    EXPECT_EQ(ActiveDataThread->LastError.load(), -1);
    EXPECT_TRUE(ReadFile(WorkPath(u".log"_s)).mid(before).contains(NoticeAnswer(3)))
        << "the answer is logged";
    EXPECT_EQ(Form->Grid->model()->rowCount(), 3);
    ASSERT_TRUE(Script.Run(Line(u"Данные записаны."_s, 0)));
    ASSERT_TRUE(Script.Run(Line(u"Запрос просрочен."_s, 12002)));
    EndPoll();
    EXPECT_EQ(Form->StatusText(0), updated) << "later lines of the poll do not replace it";
    EXPECT_TRUE(Logged(u" DataThread: Запрос просрочен. Ошибка 12002. Запрос просрочен"_s));
}

namespace {
// The text a user reads in a tooltip.
QString ToolTipText(const QWidget* widget) {
    // Rendered through a document, so markup and escaped characters compare as they are shown.
    QTextDocument document;
    document.setHtml(widget->toolTip());
    return document.toPlainText();
}

// The tooltip window that a hover over the widget opens.
const QLabel* ShowToolTip(QWidget* widget) {
    const QPoint at = widget->rect().center();
    // A ToolTip help event at the widget's centre is what a hover sends. The tooltip window it
    // opens is found among the top-level widgets by its class name; null means no tooltip became
    // visible.
    QHelpEvent hover(QEvent::ToolTip, at, widget->mapToGlobal(at));
    QCoreApplication::sendEvent(widget, &hover);
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->inherits("QTipLabel") && window->isVisible())
            return qobject_cast<const QLabel*>(window);
    return nullptr;
}

// The status panel's tooltip for its line: the whole line, on one line when that fits on the screen,
// else on lines that keep the tooltip inside the screen.
void ExpectStatusToolTip(TStatusPanel* panel, const QString& line) {
    const QLabel* tip = ShowToolTip(panel);
    ASSERT_NE(tip, nullptr);
    const QRect screen = panel->screen()->availableGeometry();
    const QFontMetrics metrics(tip->font());
    QTextDocument shown;
    shown.setHtml(tip->text());
    const QStringList lines = shown.toPlainText().split(u'\n');
    if (metrics.horizontalAdvance(line) + 2 * metrics.averageCharWidth() < screen.width()) {
        EXPECT_LT(tip->height(), 2 * metrics.lineSpacing()) << "one line";
        EXPECT_GE(tip->width(), metrics.horizontalAdvance(line));
        EXPECT_EQ(lines, QStringList{line});
    } else {
        EXPECT_GT(lines.size(), 1);
        // Otherwise the tip spans several lines, each at least a line's height, stays inside the
        // screen's available area, and drops only blanks where it broke.
        EXPECT_GE(tip->height(), lines.size() * metrics.height());
        EXPECT_LE(tip->width(), screen.width());
        EXPECT_TRUE(screen.contains(tip->geometry()))
            << "screen " << screen.width() << "x" << screen.height() << ", tooltip at " << tip->x() << ","
            << tip->y() << " " << tip->width() << "x" << tip->height();
        // broken at blanks where it could be: every character is there, in order
        EXPECT_EQ(lines.join(QString()).remove(u' '), QString(line).remove(u' '));
    }
    // Hidden so that the next call finds the new tooltip, not this one.
    QToolTip::hideText();
}
} // namespace

// A failing poll's line is wider than the panel at the window's width: the panel shows its start up to
// "…", and the tooltip the whole line.
TEST_F(MainFormTest, AFailingPollsStatusLineEndsInAnEllipsisAndIsWholeInTheTooltip) {
    WriteFile(WorkPath(u".ini"_s), Settings("UrlServer=127.0.0.1:9\n"));
    StartWorkers();
    BeginPoll();
    ASSERT_TRUE(Script.Run(Line(u"Не удалось послать запрос."_s, 12029)));
    EndPoll();
    const QString line = Form->StatusText(0);
    ASSERT_TRUE(line.endsWith(
        u" DataThread: Не удалось послать запрос. Ошибка 12029. Не удалось подключиться к серверу"_s))
        << qPrintable(line);
    const TStatusPanel* panel = Form->StatusPanel0;
    const QString shown = panel->ShownText();
    EXPECT_TRUE(shown.endsWith(u'…')) << qPrintable(shown);
    // The shown text without its final "…" is a prefix of the whole line.
    EXPECT_TRUE(line.startsWith(shown.chopped(1))) << qPrintable(shown);
    EXPECT_LE(panel->fontMetrics().horizontalAdvance(shown), panel->contentsRect().width());
    EXPECT_EQ(ToolTipText(panel), line);
}

// ThreadLog with each line at a given window width. The status keeps the line as it came, the
// tooltip shows it whole even when it looks like HTML, and the panel elides with "…" only when the
// window is too narrow.
TEST_F(MainFormTest, StatusPanelShowsWhatFitsAndTheTooltipTheWholeLineAsItCame) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    Form->RunTimer->stop(); // no workers: every line reaches the status text
    // HTML-like text repeated four times; it must appear literally in the status, the panel and
    // the tooltip, not as markup.
    const QString longLine =
        u"Ответ сервера: "_s + QString(u"<html><body><h1>502 Bad Gateway</h1></body></html> "_s).repeated(4);
    const struct {
        const char* name;
        QString line;
        int windowWidth;
        bool elided;
    } cases[] = {
        {"short line", u"Строка."_s, 384, false},
        {"line wider than the panel",
         u"DataThread: Не удалось послать запрос. Ошибка 12029. Не удалось подключиться"_s, 384, true},
        {"line that looks like markup", longLine, 384, true},
        {"the same line in a window wide enough", longLine, 2600, false},
    };
    const TStatusPanel* panel = Form->StatusPanel0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Form->resize(c.windowWidth, Form->height());
        Form->ThreadLog(nullptr, c.line, 0);
        EXPECT_EQ(Form->StatusText(0), c.line);
        EXPECT_EQ(ToolTipText(panel), c.line);
        const QString shown = panel->ShownText();
        EXPECT_EQ(shown.endsWith(u'…'), c.elided) << qPrintable(shown);
        EXPECT_TRUE(c.line.startsWith(c.elided ? shown.chopped(1) : shown)) << qPrintable(shown);
        // the tooltip shows the line on one line when it fits on the screen, however narrow the panel
        ExpectStatusToolTip(Form->StatusPanel0, c.line);
    }
}

// A line longer than the screen is wide, as a failing poll's line with its error text may be at scale
// 2: the tooltip breaks it into lines that keep it on the screen, at blanks where it can.
TEST_F(MainFormTest, StatusTooltipIsOneLineWhenItFitsElseAsWideAsTheScreenAtEveryScale) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    Form->RunTimer->stop();
    const QString error =
        u"DataThread: Не удалось послать запрос. Ошибка 12029. Не удалось подключиться к серверу"_s;
    // From short to far wider than any screen: one error line, six of them joined by blanks, and
    // 400 "Ж" with no blank to break at.
    const QStringList lines = {
        u"Данные обновлены."_s,
        error,
        QStringList(6, error).join(u' '),
        QString(400, u'Ж'),
    };
    for (const QString& line : lines) {
        SCOPED_TRACE(line.size());
        Form->ThreadLog(nullptr, line, 0);
        ExpectStatusToolTip(Form->StatusPanel0, line);
    }
}

// Rows that the analysis never deletes (read, or needing an acknowledgement) used to block every
// poll once the server sent them under another version.
TEST_F(MainFormTest, VersionChangeUpdatesStoredRowsAndTheDataShowAsUpdated) {
    {
        sqlite3* db = OpenDatabase(WorkPath(u".db3"_s)).Db;
        ASSERT_EQ(CheckDatabase(db), QString());
        // Two rows under version "1", one read and one with ISCHECK 1. The answer then sends the
        // same hids under version 2.
        ExecSql(
            db,
            u"INSERT INTO MSGLIST (HID, CHID, MSGBODY, DTRECV, DTREAD, ISCHECK, ISDEL, MSGVERSION) VALUES "
            "(1, 1001, 'old 1', '2024-01-01 10:00:00', '2024-01-02 10:00:00', 0, 0, '1'),"
            "(2, 1002, 'old 2', '2024-01-01 10:00:00', NULL, 1, 0, '1')"_s);
        CloseDatabase(db);
    }
    WriteFile(WorkPath(u".ini"_s), Settings("UrlServer=127.0.0.1:9\nClearHistoryAtStart=0\n"));
    StartWorkers();
    BeginPoll();
    ASSERT_TRUE(Script.Run(Response(NoticeAnswer(2))));
    const QString status = Form->StatusText(0);
    EXPECT_TRUE(status.startsWith(u"Данные обновлены "_s)) << qPrintable(status);
    EndPoll();
    EXPECT_FALSE(Logged(u"Ошибка вставки сообщения"_s));
    // Both rows now carry version 2 and the new subjects, while DTRECV keeps the time of first
    // receipt.
    EXPECT_EQ(CountRows(u"MSGVERSION='2' AND MSGSUBJECT LIKE 'Уведомление _'"_s), 2);
    EXPECT_EQ(CountRows(u"DTRECV='2024-01-01 10:00:00'"_s), 2) << "the time of first receipt stays";

    EXPECT_EQ(Form->Grid->model()->rowCount(), 2);
}

// Answers and manifests in a single-byte code page are logged as the text they are.
TEST_F(MainFormTest, AnswerAndManifestAreLoggedInTheirDeclaredEncoding) {
    // The answer and the manifest are turned into windows-1251 bytes. The log, read back as UTF-8,
    // must contain the original texts and no replacement character.
    QStringEncoder cp1251("windows-1251");
    ASSERT_TRUE(cp1251.isValid());
    const QString answerText =
        u"<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<status version=\"2\"><doc type=\"int\">"
        "<hid>5</hid><chid>1</chid><date>d</date><subject>Уведомление о платеже</subject><text>Текст</text>"
        "</doc></status>"_s;
    const QString manifestText = u"<?xml version='1.0' encoding='WINDOWS-1251'?><application><update>"
                                 "<file><name>Агент</name></file></update></application>"_s;
    WriteFile(WorkPath(u".ini"_s), Settings("UrlServer=127.0.0.1:9\n"));
    StartWorkers();
    BeginPoll();
    ASSERT_TRUE(Script.Run(Response(cp1251(answerText))));
    EXPECT_TRUE(Form->StatusText(0).startsWith(u"Данные обновлены "_s)) << qPrintable(Form->StatusText(0));
    EXPECT_EQ(CountRows(u"MSGSUBJECT='Уведомление о платеже'"_s), 1);
    EndPoll();
    // The window's handler for a finished check is called directly with the encoded manifest and a
    // null sender.
    Form->UpdateInfo(nullptr, cp1251(manifestText), QString());
    const QString log = QString::fromUtf8(ReadFile(WorkPath(u".log"_s)));
    EXPECT_TRUE(log.contains(answerText)) << qPrintable(log);
    EXPECT_TRUE(log.contains(manifestText));
    EXPECT_FALSE(log.contains(QChar(QChar::ReplacementCharacter)));
}

// An answer that is not a status is still logged, but the status line, the list and the pop-up
// stay as they were.
TEST_F(MainFormTest, AnswerThatWasNotAnalysedChangesNeitherStatusNorList) {
    WriteFile(WorkPath(u".ini"_s), Settings("UrlServer=127.0.0.1:9\n"));
    StartWorkers();
    BeginPoll();
    ASSERT_TRUE(Script.Run(Response("<not-a-status/>")));
    EXPECT_FALSE(Form->StatusText(0).startsWith(u"Данные обновлены"_s));
    EXPECT_EQ(Form->Grid->model()->rowCount(), 0);
    EXPECT_EQ(PopUpForm, nullptr);
    EXPECT_TRUE(ReadFile(WorkPath(u".log"_s)).contains("<not-a-status/>"));
    EndPoll();
}

// Two unread notices. Either way the counts and the tray tooltip update and the sound line is
// logged. The pop-up appears only when the window is hidden, is parented to it, and its read-all
// button marks every row read, so the count goes from 2/2 to 0/2.
TEST_F(MainFormTest, PollWithUnreadNotificationsRaisesThePopUpUnlessTheWindowIsActive) {
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "window active" : "window hidden");
        QFile::remove(WorkPath(u".log"_s));
        // Removed so that each round starts with an empty list and no pop-up from an earlier
        // round.
        QFile::remove(WorkPath(u".db3"_s));
        WriteFile(WorkPath(u".ini"_s), Settings("UrlServer=127.0.0.1:9\n"));
        StartWorkers();
        if (active) {
            Form->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
        } else {
            Form->hide();
        }
        BeginPoll();
        ASSERT_TRUE(Script.Run(Response(NoticeAnswer(2))));
        EndPoll();
        EXPECT_EQ(Form->StatusText(1), u"2/2"_s);
        EXPECT_EQ(Form->TrayIcon->toolTip(), u"Веларин\nновых уведомлений: 2"_s);
        EXPECT_TRUE(Logged(u"Звуковое сообщение о новых уведомлениях."_s));
        if (active) {
            EXPECT_EQ(PopUpForm, nullptr);
            EXPECT_FALSE(Logged(u"Вывод всплывающих уведомлений."_s));
        } else {
            ASSERT_NE(PopUpForm, nullptr);
            EXPECT_TRUE(PopUpForm->isVisible());
            EXPECT_EQ(PopUpForm->parentWidget(), Form.get());
            EXPECT_TRUE(PopUpForm->MessageText().endsWith(u": Новых уведомлений: 2"_s))
                << qPrintable(PopUpForm->MessageText());
            EXPECT_TRUE(PopUpForm->ShowReadAllButton);
            EXPECT_FALSE(PopUpForm->ShowUpdateButton);
            // Its read-all button marks everything read in the window's list.
            PopUpForm->SpeedButton2->click();
            EXPECT_EQ(CountRows(u"DTREAD IS NULL"_s), 0);
            EXPECT_EQ(Form->StatusText(1), u"0/2"_s);
        }
        Form.reset();
    }
}

// The test server hands out a manifest naming a file that is not installed, so the first check
// finds an update. The pop-up shows even over the active window, with its update button; the
// manifest is logged; and the sound line comes right before the pop-up line.
TEST_F(MainFormTest, FoundUpdateIsAnnouncedAlsoOverTheActiveWindow) {
    const QByteArray manifest = ManifestWithUpdate;
    TTestServer server;
    server.Http().Get("/ordvikagent.xml", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(manifest.toStdString(), "text/xml");
    });
    ASSERT_TRUE(server.Start());
    WriteFile(WorkPath(u".ini"_s), Settings("UrlVersion=" + server.Url().toUtf8() + "\n"));
    Start();
    Form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    ASSERT_TRUE(QTest::qWaitFor([] { return PopUpForm && PopUpForm->isVisible(); }, HangGuardMs));
    EXPECT_TRUE(PopUpForm->MessageText().endsWith(u": Обнаружено обновление программы."_s));
    EXPECT_TRUE(PopUpForm->ShowUpdateButton);
    EXPECT_TRUE(PopUpForm->SpeedButton1->isVisible());
    EXPECT_TRUE(ReadFile(WorkPath(u".log"_s)).contains(manifest)) << "the manifest is logged";
    const QStringList log = LogTexts();
    const qsizetype sound = log.indexOf(u"Звуковое сообщение об обнаруженных обновлениях."_s);
    ASSERT_GE(sound, 0);
    EXPECT_EQ(log.value(sound + 1), u"Всплывающее сообщение об обнаруженных обновлениях."_s);

    // A check that finds nothing only logs its manifest.
    PopUpForm->FormClick();
    // After the pop-up is dismissed, a manifest with nothing to update adds only itself to the log
    // and raises nothing.
    const qsizetype before = LogTexts().size();
    Form->UpdateInfo(nullptr, "<application/>", QString());
    EXPECT_EQ(LogTexts().mid(before), QStringList{u"<application/>"_s});
    EXPECT_FALSE(PopUpForm->isVisible());
}

// The chooser's handler starts the session end while the workers start. The update thread exists
// already and is stopped within the wait, but no polling thread is created and no tray menu is
// attached.
TEST_F(MainFormTest, RealExitDuringTheCertificateChoiceStartsNoPollingThread) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    int choosers = 0;
    SetCertSelectHandler([&](const TCertSelectRequest&) {
        ++choosers;
        Form->WMQueryEndSession();
        return -1;
    });
    Start();
    ASSERT_TRUE(WaitClosed());
    EXPECT_EQ(choosers, 1);
    EXPECT_EQ(Form->TrayIcon->contextMenu(), nullptr) << "the tray menu is not attached";
    EXPECT_FALSE(Logged(u" DataThread: "_s)) << "no polling thread ran";
    EXPECT_TRUE(Logged(u" UpdateThread: "_s)) << "the update-check thread was created first";
    const QStringList log = LogTexts();
    EXPECT_TRUE(log.contains(u"Остановка потока обновлений."_s));
    EXPECT_TRUE(log.contains(u"Поток обновлений удален."_s)) << "it was stopped and ended within the wait";
    EXPECT_FALSE(log.contains(u"Принудительное удаление потока обновлений."_s));
    EXPECT_EQ(log.last(), u"Программа закрыта."_s);
    EXPECT_EQ(QuickExits, 0);
}

// WMDeviceChange retries the certificate only after the workers have started without one and a PIN
// is stored. It then hands the loaded certificate to the polling thread; once one is loaded, a
// device event logs nothing.
TEST_F(MainFormTest, DeviceArrivalRetriesTheCertificateOnlyWhileOneIsAwaited) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    const QString store = TCertStore::PersonalStoreFolder();
    ASSERT_TRUE(QDir().mkpath(store));
    ASSERT_TRUE(QFile::copy(TestPkiFile(u"client.p12"_s), store + u"/client.p12"_s));
    const auto opened = TCertStore::OpenSystemStore(u"MY"_s);
    ASSERT_TRUE(opened && opened->Certificates().size() == 1);
    // Upper-case hex of the key identifier, the form that CertID holds.
    const QString certId = QString::fromLatin1(opened->Certificates()[0].KeyIdentifier.toHex().toUpper());
    Start();

    // Before the workers start a device event does nothing.
    ProgramOptions.CertID = certId;
    // Set before the start timer fires, so the device event would find the certificate if it tried
    // at this point.
    ProgramOptions.CertPass = u"1234"_s;
    Form->WMDeviceChange();
    EXPECT_EQ(Form->ClientCert(), nullptr);
    EXPECT_TRUE(Form->RunTimer->isActive());

    // The workers start without a certificate: the stored identifier matches nothing.
    ProgramOptions.CertID = u"00"_s;
    // CertID was set to "00" above, which matches nothing, so the start timer's load finds no
    // certificate and the workers run without one.
    ASSERT_TRUE(
        QTest::qWaitFor([] { return ActiveDataThread && ActiveDataThread->ThreadState == 1; }, HangGuardMs));
    ASSERT_EQ(Form->ClientCert(), nullptr);

    ProgramOptions.CertID = certId;
    ProgramOptions.CertPass.clear();
    Form->WMDeviceChange();
    EXPECT_EQ(Form->ClientCert(), nullptr) << "without a stored PIN nothing happens";
    EXPECT_FALSE(Logged(u"Вызов обновления списка уведомлений и проверки обновлений."_s));

    ProgramOptions.CertPass = u"1234"_s;
    Form->WMDeviceChange();
    EXPECT_TRUE(Logged(u"Вызов обновления списка уведомлений и проверки обновлений."_s));
    ASSERT_NE(Form->ClientCert(), nullptr);
    EXPECT_EQ(ActiveDataThread->ClientCert.load(), Form->ClientCert()) << "handed to the polling thread";

    const qsizetype before = LogTexts().size();
    Form->WMDeviceChange();
    EXPECT_EQ(LogTexts().size(), before) << "with a certificate loaded nothing happens";
}

// The pop-up's update button sets ApplyUpdate and forces a check, so the server sees at least two
// requests. The check saves the manifest, and the hand-off starts the updater copy in the work
// folder with the program folder as its argument and ends the agent without a question.
TEST_F(MainFormTest, UpdateButtonOfThePopUpHandsOverToTheUpdaterCopy) {
    TTestServer server;
    std::atomic<int> checks{0};
    server.Http().Get("/ordvikagent.xml", [&](const httplib::Request&, httplib::Response& response) {
        ++checks;
        response.set_content(ManifestWithUpdate.toStdString(), "text/xml");
    });
    ASSERT_TRUE(server.Start());
    WriteFile(WorkPath(u".ini"_s), Settings("UrlVersion=" + server.Url().toUtf8() + "\n"));
    Start();
    ASSERT_TRUE(QTest::qWaitFor([] { return PopUpForm && PopUpForm->isVisible(); }, HangGuardMs));
    PopUpForm->SpeedButton1->click();
    EXPECT_TRUE(ActiveUpdateThread->ApplyUpdate.load());
    ASSERT_TRUE(WaitClosed()) << "the hand-off ends the agent";
    EXPECT_GE(checks.load(), 2) << "the button forced a check";
    ASSERT_EQ(Starts.size(), 1);
    EXPECT_EQ(Starts[0].File, ProgramOptions.WorkFolder + u'/' + UpdaterCopyName);
    EXPECT_EQ(Starts[0].Arguments, QStringList{ProgramFolder()});
    EXPECT_TRUE(QFile::exists(ProgramOptions.WorkFolder + u"/ordvikagent.xml"_s)) << "the manifest was saved";
    const QStringList log = LogTexts();
    EXPECT_TRUE(log.contains(u"Вызов обновления программы."_s));
    EXPECT_TRUE(log.contains(u"Перезапуск программы для обновления."_s));
    EXPECT_TRUE(Boxes.isEmpty()) << "no exit question";
    EXPECT_EQ(log.last(), u"Программа закрыта."_s);
}

// When no updater copy can be made the agent stays: the request is dropped, the status bar says so,
// and the next check offers the update again instead of saving the manifest once more.
TEST_F(MainFormTest, AFailedHandOffIsShownAndTheUpdateOfferedAgain) {
    TTestServer server;
    server.Http().Get("/ordvikagent.xml", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(ManifestWithUpdate.toStdString(), "text/xml");
    });
    ASSERT_TRUE(server.Start());
    WriteFile(WorkPath(u".ini"_s), Settings("UrlVersion=" + server.Url().toUtf8() + "\n"));
    // A folder that is not empty cannot be replaced by the copy.
    ASSERT_TRUE(QDir().mkpath(TestWorkFolder() + u'/' + UpdaterCopyName + u"/held"_s));
    StartWorkers();
    ASSERT_TRUE(QTest::qWaitFor([] { return PopUpForm && PopUpForm->isVisible(); }, HangGuardMs));
    PopUpForm->SpeedButton1->click();
    // UpdaterCopyFailedText is logged, then the forced check ends and the update thread rests
    // again.
    ASSERT_TRUE(QTest::qWaitFor([] { return Logged(UpdaterCopyFailedText); }, HangGuardMs));
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            return Logged(u" UpdateThread: Проверка обновлений завершена."_s) &&
                   ActiveUpdateThread->ThreadState == 1;
        },
        HangGuardMs));

    EXPECT_FALSE(ActiveUpdateThread->ApplyUpdate.load());
    EXPECT_EQ(Form->StatusText(0), UpdaterCopyFailedText);
    EXPECT_TRUE(Starts.isEmpty());
    EXPECT_TRUE(Form->isVisible());
    EXPECT_FALSE(Logged(u"Выход из программы."_s));

    // After the pop-up is dismissed, a forced check raises the update pop-up again, and the
    // manifest-saving line still appears only once.
    PopUpForm->FormClick();
    ASSERT_FALSE(PopUpForm && PopUpForm->isVisible());
    ActiveUpdateThread->ForceCheck();
    ASSERT_TRUE(QTest::qWaitFor([] { return PopUpForm && PopUpForm->isVisible(); }, HangGuardMs));
    EXPECT_TRUE(PopUpForm->ShowUpdateButton);
    EXPECT_EQ(LogTexts().filter(u"Сохранение xml для обновления"_s).size(), 1)
        << "the manifest was saved once";
    QDir(TestWorkFolder() + u'/' + UpdaterCopyName).removeRecursively();
}

// What the whole road of a signed update runs on: the publisher of the test PKI, an old signed agent
// installed in a program folder and older than the manifest's date, a new signed agent, and an update
// server that offers it in its manifest.
struct TSignedUpdateRoad {
    // installedSource is what the program folder holds at first: a stand-in where only the updater
    // copy runs, the agent itself where the elevated updater runs the program folder's own executable.
    // The new agent is the agent signed, and signed once more when the agent is installed already.
    TSignedUpdateRoad(const QString& programFolder, const QString& installedSource) : Program(programFolder) {
        // The test PKI's client certificate signs both images. Without it the road stays
        // unprepared and the test stops at its Prepared assertion.
        Publisher = LoadPemClientCert(TestPkiFile(u"client.pem"_s), TestPkiFile(u"client.key"_s));
        EXPECT_TRUE(Publisher);
        if (!Publisher)
            return;
        Installed = Program + u"/ordvikagent"_s;
        NewAgent = Served.filePath(u"ordvikagent"_s);
        const QString newSource = installedSource == AgentExecutable() ? Installed : AgentExecutable();
        Prepared = SignFile(installedSource, Publisher->Certificate(), Publisher->PrivateKey(), Installed) &&
                   SignFile(newSource, Publisher->Certificate(), Publisher->PrivateKey(), NewAgent);
        const timespec epoch[2] = {{0, 0}, {0, 0}}; // older than the manifest's date
        // Both times at the epoch, so the installed file is older than the date the manifest
        // gives.
        Prepared = Prepared && ::utimensat(AT_FDCWD, QFile::encodeName(Installed).constData(), epoch, 0) == 0;
        AgentBytes = ReadFile(NewAgent);
        // The handlers capture this and read AgentBytes and ServedManifest when a request comes,
        // so the manifest can be set after Start; the object must stay in place while the server
        // runs.
        Server.Http().Get("/agent/ordvikagent", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(AgentBytes.toStdString(), "application/octet-stream");
        });
        Server.Http().Get("/ordvikagent.xml", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(ServedManifest.toStdString(), "text/xml");
        });
        Prepared = Prepared && Server.Start();
        // Built last because the download URL needs the started server's address.
        ServedManifest = "<?xml version=\"1.0\" "
                         "encoding=\"UTF-8\"?>\n<application><pre_run/><update><file><name>agent</name>"
                         "<filename>ordvikagent</filename><date>Tue, 15 Nov 2022 10:00:00 GMT</date><url>" +
                         Server.Url(u"agent/ordvikagent"_s).toUtf8() +
                         "</url></file></update><post_run/><delete/></application>\n";
    }
    QString Program;
    QTemporaryDir Served;
    std::unique_ptr<TClientCertContext> Publisher;
    QString Installed;
    QString NewAgent;
    QByteArray AgentBytes;
    QByteArray ServedManifest;
    TTestServer Server;
    bool Prepared = false;
};

// The whole road of a signed update: the check finds it, the pop-up offers it, the hand-off makes the
// updater copy, the updater window installs the new agent, and "Запустить" starts it. This test program
// stands in for the running agent (its copy is signed as the agent's would be); the program folder of
// the updater is a folder of the test.
TEST_F(MainFormTest, ASignedUpdateGoesFromTheCheckToTheStartOfTheNewAgent) {
    ASSERT_TRUE(QFile::exists(AgentExecutable())) << "build the ordvikagent target first";
    QTemporaryDir program;
    // /bin/true, signed, is what the program folder holds before the update.
    TSignedUpdateRoad road(program.path(), u"/bin/true"_s);
    ASSERT_TRUE(road.Prepared);
    const auto& publisher = road.Publisher;
    const QString& installed = road.Installed;
    const QByteArray& agentBytes = road.AgentBytes;
    WriteFile(WorkPath(u".ini"_s), Settings("UrlVersion=" + road.Server.Url().toUtf8() + "\n"));
    // Settings also under the agent's own file name, beside those named after this test program.
    WriteFile(TestWorkFolder() + u"/ordvikagent.ini"_s, Settings());
    const QString oldCurrent = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(program.path())); // where the manifest's names resolve

    // The check, the pop-up and the hand-off.
    Start();
    ASSERT_TRUE(QTest::qWaitFor([] { return PopUpForm && PopUpForm->isVisible(); }, HangGuardMs));
    PopUpForm->SpeedButton1->click();
    ASSERT_TRUE(WaitClosed());
    ASSERT_EQ(Starts.size(), 1);
    const QString copy = TestWorkFolder() + u'/' + UpdaterCopyName;
    EXPECT_EQ(Starts[0].File, copy);
    // The copy is this test program's image, byte for byte.
    EXPECT_EQ(ReadFile(copy), ReadFile(QCoreApplication::applicationFilePath()));
    Form.reset();

    // The updater window of the copy, from here on with real starts.
    SetShellStartHandler({});
    // Signed in place: the copy is both the input and the output of SignFile.
    ASSERT_TRUE(SignFile(copy, publisher->Certificate(), publisher->PrivateKey(), copy));
    SetPublisherReferenceFile(copy);
    QStringList lines;
    {
        TUpdateForm updater;
        updater.show();
        // Finished means the updater window reports it and its download thread has ended, with
        // ThreadState below 0.
        const bool finished = QTest::qWaitFor(
            [&] {
                return updater.UpdateFinished() && ActiveDownloadThread &&
                       ActiveDownloadThread->ThreadState < 0;
            },
            HangGuardMs);
        lines = updater.Memo1->toPlainText().split(u'\n');
        ASSERT_TRUE(finished) << lines.join(u'\n').toStdString();
        EXPECT_EQ(lines.last(), u"Обновление завершено успешно."_s) << lines.join(u'\n').toStdString();
        EXPECT_EQ(ReadFile(installed), agentBytes);
        EXPECT_TRUE(QFileInfo(installed).isExecutable());
        // Real starts are on again since the handler was cleared; the click hides the updater
        // window.
        QTest::mouseClick(updater.BitBtn2, Qt::LeftButton);
        EXPECT_FALSE(updater.isVisible());
    }
    SetPublisherReferenceFile({});
    QDir::setCurrent(oldCurrent);

    // The new agent runs and starts up in the same work folder.
    const QString agentLog = TestWorkFolder() + u"/ordvikagent.log"_s;
    QList<qint64> pids;
    // The new agent is found by its executable path and must log its start-up's last line in the
    // same work folder. Each of its processes gets SIGTERM, and SIGKILL if any is left after the
    // wait.
    const bool running = QTest::qWaitFor(
        [&] {
            pids = ProcessesOfExecutable(installed);
            return !pids.isEmpty() && LogTexts(agentLog).contains(u"Программа запущена."_s);
        },
        HangGuardMs);
    for (const qint64 pid : pids)
        ::kill(pid_t(pid), SIGTERM);
    const bool ended =
        QTest::qWaitFor([&] { return ProcessesOfExecutable(installed).isEmpty(); }, HangGuardMs);
    for (const qint64 pid : ProcessesOfExecutable(installed))
        ::kill(pid_t(pid), SIGKILL);
    EXPECT_TRUE(running) << LogTexts(agentLog).join(u'\n').toStdString();
    EXPECT_TRUE(ended);
}

namespace {
// Folders that others may pass through while the object lives, as a user passes through the folders
// above the own work folder; their modes come back afterwards.
class TPassableFolders {
public:
    explicit TPassableFolders(const QStringList& folders) {
        for (const QString& folder : folders) {
            struct stat info {};
            const QByteArray name = QFile::encodeName(folder);
            // Adds the others' execute bit to each folder that exists and keeps its mode bits (&
            // 07777) for the destructor. Folders that cannot be read or changed are skipped and so
            // are never restored.
            if (::stat(name.constData(), &info) == 0 &&
                ::chmod(name.constData(), info.st_mode | S_IXOTH) == 0)
                FModes.emplace_back(name, info.st_mode & 07777);
        }
    }
    ~TPassableFolders() {
        for (const auto& [name, mode] : FModes)
            ::chmod(name.constData(), mode);
    }
    // Not copyable, so each recorded mode is restored once.
    TPassableFolders(const TPassableFolders&) = delete;
    TPassableFolders& operator=(const TPassableFolders&) = delete;

private:
    std::vector<std::pair<QByteArray, mode_t>> FModes;
};
} // namespace

// The road from the hand-off on where the program folder is root's and the user cannot write it, run
// as root for the user as pkexec runs it: the hand-off has pkexec start the program folder's own
// executable, which
// finds the user's work folder by the account, waits only for other processes of that file, installs
// the new agent over itself and leaves the user's files the user's. pkexec is stood in for by a
// program of that name first in PATH that runs the program as pkexec does.
TEST_F(MainFormTest, AnElevatedUpdateRunsTheProgramFoldersOwnExecutableForTheUser) {
    // Skips with the reason ElevatedRunUnavailable gives when the elevated run cannot be done
    // here.
    if (const std::string why = ElevatedRunUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(QFile::exists(AgentExecutable())) << "build the ordvikagent target first";
    const passwd* nobody = ::getpwnam("nobody");
    QTemporaryDir program(u"/tmp/ordvik-program-XXXXXX"_s); // root's, outside the user's home
    ASSERT_TRUE(program.isValid());
    TSignedUpdateRoad road(program.path(), AgentExecutable());
    ASSERT_TRUE(road.Prepared);
    const QString folder = program.path() + u'/';
    WriteFile(TestWorkFolder() + u"/ordvikagent.ini"_s, Settings());
    WriteFile(TestWorkFolder() + u"/ordvikagent.xml"_s, road.ServedManifest); // as the check saved it

    // The hand-off, with the program folder closed to the user.
    ASSERT_TRUE(QFile::setPermissions(program.path(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther |
                                                          QFile::ExeOther));
    // No updater copy is left over before the hand-off, so the check below that none exists refers
    // to this run.
    QFile::remove(TestWorkFolder() + u'/' + UpdaterCopyName);
    int exits = 0;
    bool handedOff = false;
    {
        // The hand-off runs inside a TWithoutDacOverride scope, while the program folder is read
        // and execute only.
        const TWithoutDacOverride asTheUser;
        handedOff = RunUpdater({RunningImagePath(), folder, TestWorkFolder(), [&exits] { ++exits; }});
    }
    ASSERT_TRUE(QFile::setPermissions(program.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                          QFile::ReadOther | QFile::ExeOther));
    ASSERT_TRUE(handedOff);
    // One exit call and one start, with the run-as verb, of the program folder's own executable,
    // with the folder as its argument; no updater copy is left in the work folder.
    EXPECT_EQ(exits, 1);
    ASSERT_EQ(Starts.size(), 1);
    EXPECT_EQ(Starts[0].Verb, ShellVerbRunAs);
    ASSERT_EQ(Starts[0].File, road.Installed) << "what is started elevated";
    EXPECT_EQ(Starts[0].Arguments, QStringList{folder});
    EXPECT_FALSE(QFile::exists(TestWorkFolder() + u'/' + UpdaterCopyName));

    // The work folder is the user's, as the agent's files are, and the user can reach it: the updater
    // reaches it with the user's rights. pkexec runs the start for real.
    ASSERT_EQ(QProcess::execute(u"/bin/chown"_s, {u"-R"_s, u"%1:%2"_s.arg(nobody->pw_uid).arg(nobody->pw_gid),
                                                  TestWorkFolder()}),
              0);
    // The work folder was handed to nobody by numeric uid:gid; while way lives, others get execute
    // on the folders above it.
    const TPassableFolders way({TestHome(), TestHome() + u"/.config"_s, TestHome() + u"/.config/Ordvik"_s});
    QTemporaryDir standIn(u"/tmp/ordvik-pkexec-XXXXXX"_s);
    QTemporaryDir rootHome(u"/tmp/ordvik-root-XXXXXX"_s);
    QProcessEnvironment environment =
        TestAccountEnvironment(standIn.path(), u"nobody"_s, nobody->pw_uid, nobody->pw_gid, TestHome());
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s); // pkexec keeps the display of a GUI action
    const QString report = standIn.filePath(u"pkexec-arguments"_s);
    ASSERT_TRUE(WriteStandInPkexec(standIn.path(), report, environment, nobody->pw_uid, rootHome.path()));
    const QByteArray oldPath = qgetenv("PATH");
    // The folder with the pkexec script goes first in PATH, so ShellStart finds that script; the
    // old PATH is put back right after.
    qputenv("PATH", QFile::encodeName(standIn.path()) + ':' + oldPath);
    SetShellStartHandler({});
    const bool started = ShellStart(Starts[0]);
    qputenv("PATH", oldPath);
    ASSERT_TRUE(started);

    const QString work = TestWorkFolder();
    // update.* entries are the updater's run folders in the work folder. The install is complete
    // when the new bytes are in place and none of these is left.
    const auto runFolders = [&] {
        return QDir(work).entryList({u"update.*"_s}, QDir::AllEntries | QDir::Hidden);
    };
    // A guard against a hang only: an updater that counts itself waits for ever.
    const bool installed = QTest::qWaitFor(
        [&] { return ReadFile(road.Installed) == road.AgentBytes && runFolders().isEmpty(); }, HangGuardMs);
    // The processes still running the installed file are the updater itself; exactly one is
    // expected, and it is killed.
    const QList<qint64> updaters = ProcessesOfExecutable(road.Installed);
    for (const qint64 pid : updaters)
        ::kill(pid_t(pid), SIGKILL);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return ProcessesOfExecutable(road.Installed).isEmpty(); }, HangGuardMs));
    EXPECT_TRUE(installed);
    EXPECT_EQ(updaters.size(), 1) << "the updater ran from the program folder";
    EXPECT_TRUE(QFileInfo(road.Installed).isExecutable());
    // The script recorded its arguments: the installed executable, then the folder.
    EXPECT_EQ(QString::fromUtf8(ReadFile(report)).split(u'\n', Qt::SkipEmptyParts),
              (QStringList{road.Installed, folder}))
        << "pkexec runs the program itself";
    // Every entry under the work folder, hidden and nested ones included, belongs to nobody's uid
    // after the run; lstat checks links themselves.
    QDirIterator entries(work, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString entry = entries.next();
        struct stat info {};
        ASSERT_EQ(::lstat(QFile::encodeName(entry).constData(), &info), 0);
        EXPECT_EQ(info.st_uid, nobody->pw_uid) << entry.toStdString();
    }
}

// The refresh command before the start timer fires starts the workers and attaches the tray menu,
// and it stops the timer so the workers are never started twice.
TEST_F(MainFormTest, RefreshBeforeTheStartTimerStartsTheWorkersAtOnce) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    ASSERT_TRUE(Form->RunTimer->isActive());
    Form->ToolButton1->trigger();
    EXPECT_FALSE(Form->RunTimer->isActive()) << "the start timer never fires afterwards";
    EXPECT_NE(ActiveDataThread, nullptr);
    EXPECT_NE(ActiveUpdateThread, nullptr);
    EXPECT_EQ(Form->TrayIcon->contextMenu(), Form->PopupMenu1);
    EXPECT_TRUE(LogTexts().contains(u"Вызов обновления списка уведомлений и проверки обновлений."_s));
}

// The chooser always cancels, so each refresh asks again. While both threads rest, a refresh
// forces a poll and a check. While the polling thread is in a poll, that thread logs that no
// forced start is needed and only the check is forced.
TEST_F(MainFormTest, RefreshRetriesTheCertificateAndForcesAPollAndACheck) {
    WriteFile(WorkPath(u".ini"_s), Settings("UrlServer=127.0.0.1:9\n"));
    int choosers = 0;
    SetCertSelectHandler([&](const TCertSelectRequest&) {
        ++choosers;
        return -1;
    });
    StartWorkers();
    ASSERT_EQ(choosers, 1);

    // Both waiting: both are woken; the chooser that was cancelled at start-up comes again.
    qsizetype before = LogTexts().size();
    // The chooser is asked again synchronously inside RefreshClick, so the count is 2 right after
    // it.
    Form->RefreshClick();
    EXPECT_EQ(choosers, 2);
    EXPECT_EQ(ActiveDataThread->ClientCert.load(), nullptr) << "no certificate: the old one stays";
    QStringList lines = LogTexts().mid(before);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines[0], u"Вызов обновления списка уведомлений и проверки обновлений."_s);
    EXPECT_TRUE(Logged(u" DataThread: Опрос запущен принудительно."_s));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QStringList since = LogTexts().mid(before);
            return !since.filter(u" UpdateThread: Проверка обновлений завершена."_s).isEmpty() &&
                   !since.filter(u" DataThread: Опрос завершен."_s).isEmpty();
        },
        HangGuardMs));

    // With the polling thread inside a poll only the check is forced.
    BeginPoll();
    before = LogTexts().size();
    Form->RefreshClick();
    lines = LogTexts().mid(before);
    EXPECT_FALSE(lines.filter(u" DataThread: Опрос запущен, принудительный запуск не требуется."_s).isEmpty())
        << qPrintable(lines.join(u'\n'));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !LogTexts()
                        .mid(before)
                        .filter(u" UpdateThread: Проверка обновлений завершена."_s)
                        .isEmpty();
        },
        HangGuardMs));
    EndPoll();
}

// "Авторизация" starts the executable again, from the program folder and with no arguments, then
// exits without a question.
TEST_F(MainFormTest, LoginStartsANewInstanceAndExitsWithoutAQuestion) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    Form->ToolButton3->trigger();
    ASSERT_EQ(Starts.size(), 1);
    EXPECT_EQ(Starts[0].Verb, ShellVerbOpen);
    EXPECT_EQ(Starts[0].File, ExecutablePath());
    EXPECT_TRUE(Starts[0].Arguments.isEmpty());
    EXPECT_EQ(Starts[0].WorkingFolder, ProgramFolder());
    EXPECT_TRUE(Form->ExitRequested());
    ASSERT_TRUE(WaitClosed());
    EXPECT_TRUE(Boxes.isEmpty());
    const QStringList log = LogTexts();
    EXPECT_TRUE(log.contains(u"Вызов авторизации."_s));
    EXPECT_EQ(log.last(), u"Программа закрыта."_s);
}

// "Авторизация" right after a settings change: the new instance, started for real from the agent
// under this program's name (so on the same settings file), reads its settings while this one's exit
// is held back, and runs with the changed value, which its own exit keeps.
TEST_F(MainFormTest, LoginAfterASettingsChangeStartsTheNewInstanceWithTheChange) {
    ASSERT_TRUE(QFile::exists(AgentExecutable())) << "build the ordvikagent target first";
    const QString program = TestHome() + u"/program/"_s + QFileInfo(ExecutablePath()).fileName();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(program).absolutePath()));
    ASSERT_TRUE(QFile::copy(AgentExecutable(), program));
    // No certificate to find, no server to reach: neither instance asks or waits for anything.
    WriteFile(WorkPath(u".ini"_s), Settings("CertID=00\nUrlServer=127.0.0.1:9/old/\n"));
    Start();
    ProgramOptions.UrlServer = u"127.0.0.1:9/new/"_s; // as the settings window leaves it

    QProcess agent;
    agent.setProcessEnvironment(ChildEnvironment(TestHome()));
    agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bool newOneStarted = false;
    // Runs the copy and returns only once the copy has logged its start-up's end after the lines
    // that were already there, reporting that as the start's result.
    SetShellStartHandler([&](const TShellStartRequest& request) {
        Starts.append(request);
        const qsizetype before = LogTexts().size();
        agent.start(program, {});
        newOneStarted =
            agent.waitForStarted(HangGuardMs) &&
            QTest::qWaitFor([&] { return LogTexts().mid(before).contains(u"Программа запущена."_s); },
                            HangGuardMs);
        return newOneStarted;
    });
    Form->ToolButton3->trigger();
    const bool closed = QTest::qWaitFor([&] { return Logged(u"Программа закрыта."_s); }, HangGuardMs);
    ::kill(pid_t(agent.processId()), SIGTERM);
    // The copy was sent SIGTERM, so its own exit runs and saves; both closing lines must then be
    // in the shared log.
    const bool ended = agent.waitForFinished(HangGuardMs);
    if (!ended)
        agent.kill();
    ASSERT_TRUE(newOneStarted);
    ASSERT_TRUE(closed);
    ASSERT_TRUE(ended);
    EXPECT_EQ(LogTexts().filter(u"Программа закрыта."_s).size(), 2) << "both instances ended by their exit";
    const QByteArray saved = ReadFile(WorkPath(u".ini"_s));
    EXPECT_TRUE(saved.contains("\nUrlServer=127.0.0.1:9/new/")) << saved.toStdString();
}

// Settings locked read-only: "Авторизация" still starts the new instance; the login's save and the
// exit's are refused, and the settings-file error naming the file is shown once.
TEST_F(MainFormTest, LoginWithAReadOnlySettingsFileShowsItsErrorOnceAndLeavesIt) {
    const QByteArray locked = Settings("UrlServer=127.0.0.1:9/locked/\n");
    WriteFile(WorkPath(u".ini"_s), locked);
    // Mode 0444 makes both saves fail. The box naming the file is shown once, the file keeps its
    // bytes and mode, the saving line appears twice, and the closing line never comes.
    ASSERT_EQ(::chmod(QFile::encodeName(WorkPath(u".ini"_s)).constData(), 0444), 0);
    Start();
    ProgramOptions.UrlServer = u"127.0.0.1:9/changed/"_s;
    Form->ToolButton3->trigger();
    EXPECT_EQ(Starts.size(), 1);
    ASSERT_TRUE(WaitClosed());
    ASSERT_EQ(Boxes.size(), 1);
    EXPECT_EQ(Boxes[0].Text, u"Ошибка записи в файл "_s + WorkPath(u".ini"_s));
    EXPECT_EQ(ReadFile(WorkPath(u".ini"_s)), locked);
    EXPECT_EQ(FileMode(WorkPath(u".ini"_s)), 0444);
    const QStringList log = LogTexts();
    EXPECT_EQ(log.count(u"Сохранение настроек."_s), 2);
    EXPECT_FALSE(log.contains(u"Программа закрыта."_s));
}

// Opens the settings window twice over the running workers: once with Ок and new values, once with
// Отмена from the hidden window's tray menu. Before each, the threads' values are overwritten;
// afterwards they must again equal the options.
TEST_F(MainFormTest, SettingsWindowHandsTheIntervalsToTheRunningWorkers) {
    WriteFile(WorkPath(u".ini"_s), Settings("TimeoutNotify=600000\nTimeoutUpdate=3600000\n"));
    StartWorkers();
    const struct {
        const char* name;
        bool ok;
        std::function<void(TMainForm&)> open;
    } cases[] = {
        {"Ок from the tool bar", true, [](TMainForm& f) { f.ToolButton4->trigger(); }},
        {"Отмена from the tray menu of the hidden window", false,
         [](TMainForm& f) {
             f.hide();
             f.N3->trigger();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwritten so that the copying can be seen; Отмена must copy the unchanged values back.
        ActiveDataThread->PollInterval = 1;
        ActiveDataThread->Days = 99;
        ActiveUpdateThread->CheckInterval = 1;
        bool shownOverVisibleWindow = false;
        QTimer::singleShot(0, qApp, [&] {
            auto* options = qobject_cast<TOptionsForm*>(QApplication::activeModalWidget());
            ASSERT_NE(options, nullptr);
            shownOverVisibleWindow = Form->isVisible() && options->parentWidget() == Form.get();
            if (c.ok) {
                // Edit2, Edit5 and CheckBox3 are checked below as PollInterval, CheckInterval and
                // NotNotifyAgain.
                options->Edit2->setText(u"120000"_s);
                options->Edit5->setText(u"900000"_s);
                options->CheckBox3->setChecked(true);
                options->BitBtn2Click();
            } else {
                options->BitBtn3Click();
            }
        });
        c.open(*Form);
        EXPECT_TRUE(shownOverVisibleWindow);
        EXPECT_EQ(ActiveDataThread->PollInterval.load(),
                  static_cast<std::uint32_t>(ProgramOptions.TimeoutNotify));
        EXPECT_EQ(ActiveUpdateThread->CheckInterval.load(),
                  static_cast<std::uint32_t>(ProgramOptions.TimeoutUpdate));
        EXPECT_EQ(ActiveDataThread->Days.load(), ProgramOptions.Days);
        EXPECT_EQ(ActiveDataThread->NotNotifyAgain.load(), ProgramOptions.NotNotifyAgain);
        EXPECT_EQ(ActiveDataThread->PollInterval.load(), 120000u) << "Отмена copies the unchanged values";
        EXPECT_EQ(ActiveUpdateThread->CheckInterval.load(), 900000u);
        EXPECT_TRUE(ActiveDataThread->NotNotifyAgain.load());
        EXPECT_TRUE(LogTexts().contains(u"Вызов настроек."_s));
    }
}

// The program comes with its guide: with the default settings, from the program's folder, "Справка"
// opens it in the desktop's word processor.
TEST_F(MainFormTest, HelpOpensTheGuideThatShipsBesideTheProgram) {
    const QString program = QStringLiteral(ORDVIK_BINARY_DIR);
    const QByteArray defaults = ReadFile(program + u"/ordvikagent.ini"_s);
    // The default ini in the build folder names the guide; with the current folder set to the
    // build folder, that relative name resolves there.
    ASSERT_TRUE(defaults.contains("HelpFile=ordvikagent.doc"));
    WriteFile(WorkPath(u".ini"_s), defaults);
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(program));
    QList<QUrl> opened;
    SetOpenUrlHandler([&](const QUrl& url) {
        opened.append(url);
        return true;
    });
    Start();
    Form->ToolButton6->trigger();
    QDir::setCurrent(previous);
    EXPECT_TRUE(Boxes.isEmpty());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(program + u"/ordvikagent.doc"_s));
    // An RTF document in Russian that tells where the certificates, the log and the database are.
    const QByteArray guide = ReadFile(program + u"/ordvikagent.doc"_s);
    EXPECT_TRUE(guide.startsWith("{\\rtf1"));
    EXPECT_TRUE(guide.contains("\\ansicpg1251"));
    for (const char* mentioned : {"Ordvik/certs", "ordvikagent.log", "ordvikagent.db3", "ordvikagent.ini"})
        EXPECT_TRUE(guide.contains(mentioned)) << mentioned;
}

// Each HelpFile value is tried with the current folder set to one holding help.pdf. Unset, missing
// and a folder name give a warning and open nothing; relative and absolute names open the same
// file URL. Finally the open handler refuses, and a warning says so.
TEST_F(MainFormTest, HelpOpensTheHelpFileOrSaysWhyNot) {
    WriteFile(WorkPath(u".ini"_s), Settings());
    Start();
    const QString folder = TestHome() + u"/program"_s;
    WriteFile(folder + u"/help.pdf"_s, "%PDF");
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder));
    QList<QUrl> opened;
    // Returned by the open handler; false makes the open fail.
    bool openAnswer = true;
    SetOpenUrlHandler([&](const QUrl& url) {
        opened.append(url);
        return openAnswer;
    });
    const struct {
        const char* name;
        QString helpFile;
        bool starts;
        QStringList logged;
        QString box; // empty: no box
    } cases[] = {
        {"not set",
         QString(),
         false,
         {u"Вызов справки."_s, u"Файл справки не прописан!"_s},
         u"Файл справки для программы не прописан!"_s},
        {"missing",
         u"nohelp.chm"_s,
         false,
         {u"Вызов справки."_s, u"Файл справки \"nohelp.chm\" отсутствует!"_s},
         u"Файл справки для программы \"nohelp.chm\" отсутствует!"_s},
        {"a folder is no file",
         u"."_s,
         false,
         {u"Вызов справки."_s, u"Файл справки \".\" отсутствует!"_s},
         u"Файл справки для программы \".\" отсутствует!"_s},
        {"relative name from the current folder",
         u"help.pdf"_s,
         true,
         {u"Вызов справки."_s, u"Запуск файл справки \"help.pdf\"."_s},
         QString()},
        {"absolute name",
         folder + u"/help.pdf"_s,
         true,
         {u"Вызов справки."_s, u"Запуск файл справки \""_s + folder + u"/help.pdf\"."_s},
         QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramOptions.HelpFile = c.helpFile;
        Boxes.clear();
        opened.clear();
        const qsizetype before = LogTexts().size();
        Form->ToolButton6->trigger();
        EXPECT_EQ(LogTexts().mid(before), c.logged);
        if (c.starts) {
            ASSERT_EQ(opened.size(), 1);
            EXPECT_EQ(opened[0], QUrl::fromLocalFile(folder + u"/help.pdf"_s));
        } else {
            EXPECT_TRUE(opened.isEmpty());
        }
        if (c.box.isEmpty()) {
            EXPECT_TRUE(Boxes.isEmpty());
        } else {
            ASSERT_EQ(Boxes.size(), 1);
            EXPECT_EQ(Boxes[0].Text, c.box);
            EXPECT_EQ(Boxes[0].Caption, u"Справка для программы."_s);
            EXPECT_EQ(Boxes[0].Icon, QMessageBox::Warning);
            EXPECT_EQ(Boxes[0].Buttons, QMessageBox::Ok);
        }
    }

    // The desktop refuses to open it.
    openAnswer = false;
    ProgramOptions.HelpFile = u"help.pdf"_s;
    Boxes.clear();
    Form->HelpClick();
    EXPECT_EQ(LogTexts().last(), u"Ошибка запуска справки: \"help.pdf\"."_s);
    ASSERT_EQ(Boxes.size(), 1);
    EXPECT_EQ(Boxes[0].Text, u"Ошибка запуска справки: \"help.pdf\"."_s);
    EXPECT_EQ(Boxes[0].Caption, u"Справка для программы."_s);
    EXPECT_EQ(Boxes[0].Icon, QMessageBox::Warning);
    QDir::setCurrent(previous);
}

// A TLS server trusting the test CA, a store with one PKCS#12 file, and handlers that choose it
// and give its PIN. With the window hidden, the first poll presents the certificate (the server
// records one peer), fills the list with two notices and raises the pop-up.
TEST_F(MainFormTest, FirstPollOverTlsWithTheChosenCertificateFillsTheListAndRaisesThePopUp) {
    // SSL_CERT_FILE points the TLS library at the test CA, so the server's certificate is
    // accepted.
    qputenv("SSL_CERT_FILE", QFile::encodeName(TestPkiFile(u"ca.pem"_s)));
    TTestServer server(TestPkiFile(u"server.pem"_s), TestPkiFile(u"server.key"_s), TestPkiFile(u"ca.pem"_s));
    std::mutex seenLock;
    QStringList peers;
    // The patterns accept the path under any prefix, since UrlServer ends in "/notify/".
    server.Http().Post(R"(/(?:.*/)?notice_check\.do)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("OK", "text/plain");
    });
    server.Http().Get(R"(/(?:.*/)?notice_view\.do)",
                      [&](const httplib::Request& req, httplib::Response& res) {
                          {
                              std::lock_guard lock(seenLock);
                              peers.append(TTestServer::PeerCommonName(req));
                          }
                          res.set_content(NoticeAnswer(2).toStdString(), "text/xml");
                      });
    ASSERT_TRUE(server.Start());
    const QString store = TCertStore::PersonalStoreFolder();
    ASSERT_TRUE(QDir().mkpath(store));
    ASSERT_TRUE(QFile::copy(TestPkiFile(u"client.p12"_s), store + u"/client.p12"_s));
    // Chooses the single certificate offered and cancels if there is not exactly one.
    SetCertSelectHandler(
        [](const TCertSelectRequest& request) { return request.IssuedTo.size() == 1 ? 0 : -1; });
    SetPinDialogHandler([](const TPinRequest&) { return std::optional<QString>(u"1234"_s); });
    WriteFile(WorkPath(u".ini"_s), Settings("UrlServer=" + server.Address().toUtf8() + "/notify/\n"));
    Start();
    Form->hide();
    ASSERT_TRUE(QTest::qWaitFor([] { return PopUpForm && PopUpForm->isVisible(); }, HangGuardMs))
        << qPrintable(LogTexts().join(u'\n'));
    ASSERT_NE(Form->ClientCert(), nullptr);
    EXPECT_EQ(ActiveDataThread->ClientCert.load(), Form->ClientCert());
    {
        std::lock_guard lock(seenLock);
        ASSERT_EQ(peers.size(), 1);
        EXPECT_FALSE(peers[0].isEmpty()) << "the certificate was presented";
    }
    EXPECT_EQ(Form->Grid->model()->rowCount(), 2);
    EXPECT_EQ(Form->StatusText(1), u"2/2"_s);
    EXPECT_TRUE(Form->StatusText(0).startsWith(u"Данные обновлены "_s)) << qPrintable(Form->StatusText(0));
    EXPECT_TRUE(PopUpForm->MessageText().endsWith(u": Новых уведомлений: 2"_s));
}

// The first row's link gets "77" and an agentTimeout header from pdf.do, and pdfCheck serves the
// document; a double click downloads it with the window's certificate and opens the local file.
// The second row's link has no handler, so nothing opens and the status and the log say so.
TEST_F(MainFormTest, PdfLinkIsDownloadedWithTheWindowsCertificateAndOpened) {
    qputenv("SSL_CERT_FILE", QFile::encodeName(TestPkiFile(u"ca.pem"_s)));
    TTestServer server(TestPkiFile(u"server.pem"_s), TestPkiFile(u"server.key"_s), TestPkiFile(u"ca.pem"_s));
    std::mutex seenLock;
    QStringList peers;
    server.Http().Get("/notify/pdf.do", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("agentTimeout", "10");
        res.set_content("77", "text/plain");
    });
    server.Http().Get("/notify/pdfCheck", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(seenLock);
            peers.append(TTestServer::PeerCommonName(req));
        }
        res.set_content("%PDF-1.4 demo", "application/pdf");
    });
    ASSERT_TRUE(server.Start());
    // Host and port only, as the polling takes the address.
    ASSERT_NO_FATAL_FAILURE(
        StartWithPdfNotices(u"(1, 'pdf', '2024-01-02 10:00:00', '/notify/pdf.do?hid=1', 'pdf'), "
                            "(2, 'gone', '2024-01-01 10:00:00', '/notify/gone.do?hid=2', 'pdf')"_s,
                            server.Address().toUtf8()));
    // GridNodeDblClick returns after the download and the open, so the results are checked at
    // once.
    Form->Grid->GridNodeDblClick(0);
    ASSERT_EQ(Opened.size(), 1) << qPrintable(LogTexts().join(u'\n'));
    ASSERT_TRUE(Opened[0].isLocalFile());
    EXPECT_EQ(ReadFile(Opened[0].toLocalFile()), "%PDF-1.4 demo");
    {
        std::lock_guard lock(seenLock);
        ASSERT_FALSE(peers.isEmpty());
        EXPECT_FALSE(peers[0].isEmpty()) << "the window's certificate was presented";
    }

    // A document the server does not know: nothing opens, and the status bar says why.
    Form->Grid->GridNodeDblClick(1);
    EXPECT_EQ(Opened.size(), 1);
    EXPECT_EQ(Form->StatusText(0), u"Не удалось скачать PDF \"/notify/gone.do?hid=2\"."_s);
    EXPECT_EQ(LogTexts().last(), Form->StatusText(0));
}

// A second double click while the document streams into its file is refused and changes nothing: the
// first download's document stays and opens.
TEST_F(MainFormTest, ASecondDoubleClickDuringAPdfDownloadLeavesTheFirstDocumentToOpen) {
    qputenv("SSL_CERT_FILE", QFile::encodeName(TestPkiFile(u"ca.pem"_s)));
    TTestServer server(TestPkiFile(u"server.pem"_s), TestPkiFile(u"server.key"_s), TestPkiFile(u"ca.pem"_s));
    // "%PDF-1.4 " followed by 5000 "x", 5009 bytes in all.
    const std::string pdf = "%PDF-1.4 " + std::string(5000, 'x');
    std::atomic<bool> release{false};
    server.Http().Get("/notify/pdf.do", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("agentTimeout", "10");
        res.set_content("77", "text/plain");
    });
    server.Http().Get("/notify/pdfCheck", server.HeldBody(pdf, 9, release));
    ASSERT_TRUE(server.Start());
    ASSERT_NO_FATAL_FAILURE(
        StartWithPdfNotices(u"(1, 'pdf', '2024-01-01 10:00:00', 'notify/pdf.do?hid=1', 'pdf')"_s,
                            server.Address().toUtf8() + "/notify/"));
    const QString target = PdfFolder() + u"77.pdf"_s;
    bool second = false;
    QTimer click;
    // Fires every 10 ms in the event loop that the first download keeps running. Once the target
    // file has bytes, it clicks again from inside that download and then releases the body.
    QObject::connect(&click, &QTimer::timeout, Form.get(), [&] {
        if (QFileInfo(target).size() == 0)
            return;
        click.stop();
        Form->Grid->GridNodeDblClick(0);
        second = true;
        release = true;
    });
    click.start(10);
    Form->Grid->GridNodeDblClick(0);
    click.stop();
    // Set again in case the timer never fired, so the server does not keep holding the body.
    release = true;
    EXPECT_TRUE(second) << "the second double click came while the document was on its way";
    const QStringList log = LogTexts();
    EXPECT_EQ(log.count(u"Скачивание PDF уже выполняется, новый вызов пропущен."_s), 1);
    ASSERT_EQ(Opened.size(), 1) << qPrintable(log.join(u'\n'));
    EXPECT_EQ(Opened[0], QUrl::fromLocalFile(target));
    EXPECT_EQ(ReadFileText(target), pdf);
}

// An exit while the download waits for its document ends the wait at once; the download's last line
// comes before the program's last one.
TEST_F(MainFormTest, ExitDuringAPdfWaitLogsNothingAfterTheLastLine) {
    qputenv("SSL_CERT_FILE", QFile::encodeName(TestPkiFile(u"ca.pem"_s)));
    TTestServer server(TestPkiFile(u"server.pem"_s), TestPkiFile(u"server.key"_s), TestPkiFile(u"ca.pem"_s));
    std::atomic<int> checks{0};
    server.Http().Get("/notify/pdf.do", [](const httplib::Request&, httplib::Response& res) {
        // The long agentTimeout and pdfCheck's status of 808 keep the download waiting after the
        // first check; the exit is started once that check has come.
        res.set_header("agentTimeout", "600000");
        res.set_content("77", "text/plain");
    });
    server.Http().Get("/notify/pdfCheck", [&](const httplib::Request&, httplib::Response& res) {
        ++checks;
        res.status = 808;
    });
    ASSERT_TRUE(server.Start());
    ASSERT_NO_FATAL_FAILURE(
        StartWithPdfNotices(u"(1, 'pdf', '2024-01-01 10:00:00', 'notify/pdf.do?hid=1', 'pdf')"_s,
                            server.Address().toUtf8() + "/notify/"));
    // The download keeps the event loop running while it waits; the exit comes from there.
    bool returned = false;
    QTimer exit;
    exit.setInterval(20);
    QObject::connect(&exit, &QTimer::timeout, Form.get(), [&] {
        if (checks > 0) {
            exit.stop();
            Form->WMQueryEndSession();
        }
    });
    exit.start();
    QTimer::singleShot(0, Form.get(), [&] {
        Form->Grid->GridNodeDblClick(0);
        returned = true;
    });
    // The download returns as the exit begins; the window closes after the wait for the workers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return returned && Form->isHidden(); }, HangGuardMs));
    const QStringList log = LogTexts();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.last(), u"Программа закрыта."_s);
    EXPECT_EQ(log.count(u"Скачивание PDF прервано."_s), 1);
    // The abort line appears once and before the temporary folder is cleared.
    EXPECT_LT(log.indexOf(u"Скачивание PDF прервано."_s), log.indexOf(u"Очистка папки временных файлов."_s));
    EXPECT_TRUE(Opened.isEmpty());
    EXPECT_EQ(checks, 1);
}

// SIGTERM or the close command while the document trickles in: the window serves them at once, the
// transfer ends as the exit begins (before the wait for the workers) and nothing is opened.
TEST_F(MainFormTest, ExitDuringATrickledPdfEndsTheTransferAtOnce) {
    qputenv("SSL_CERT_FILE", QFile::encodeName(TestPkiFile(u"ca.pem"_s)));
    TTestServer server(TestPkiFile(u"server.pem"_s), TestPkiFile(u"server.key"_s), TestPkiFile(u"ca.pem"_s));
    TTestServer::TTrickleLog trickle;
    server.Http().Get("/notify/pdf.do", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("agentTimeout", "10");
        res.set_content("77", "text/plain");
    });
    // 40 s at two bytes a second.
    server.Http().Get("/notify/pdfCheck", server.Trickle(trickle, 80, 500));
    ASSERT_TRUE(server.Start());
    const struct {
        const char* Name;
        std::function<void(TMainForm&)> Exit;
    } cases[] = {
        {"SIGTERM", [](TMainForm&) { ::raise(SIGTERM); }},
        {"the close command", [](TMainForm& form) { form.CloseClick(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        QFile::remove(WorkPath(u".log"_s));
        QFile::remove(WorkPath(u".db3"_s));
        // Removes the log, the database and the stored PKCS#12, so StartWithPdfNotices can insert
        // the row and copy the file again; QFile::copy does not overwrite.
        QFile::remove(TCertStore::PersonalStoreFolder() + u"/client.p12"_s);
        // Trickles started before this case, so the exit begins only once this case's transfer is
        // under way.
        const int trickles = trickle.Started;
        ASSERT_NO_FATAL_FAILURE(
            StartWithPdfNotices(u"(1, 'pdf', '2024-01-01 10:00:00', 'notify/pdf.do?hid=1', 'pdf')"_s,
                                server.Address().toUtf8() + "/notify/"));
        Answer = QMessageBox::Yes;
        bool returned = false;
        QTimer exit;
        exit.setInterval(20);
        QObject::connect(&exit, &QTimer::timeout, Form.get(), [&] {
            if (trickle.Started > trickles) {
                exit.stop();
                c.Exit(*Form);
            }
        });
        exit.start();
        QTimer::singleShot(0, Form.get(), [&] {
            Form->Grid->GridNodeDblClick(0);
            returned = true;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return returned && Form->isHidden(); }, HangGuardMs));
        EXPECT_TRUE(Opened.isEmpty());
        const QStringList log = LogTexts();
        ASSERT_FALSE(log.isEmpty());
        EXPECT_EQ(log.last(), u"Программа закрыта."_s);
        EXPECT_EQ(log.count(u"Скачивание PDF прервано."_s), 1);
        // The abort line precedes the wait line: the transfer ends as the exit begins, not after
        // the workers.
        EXPECT_LT(log.indexOf(u"Скачивание PDF прервано."_s), log.indexOf(u"Ожидание завершения потоков."_s));
        EXPECT_TRUE(QTest::qWaitFor([&] { return trickle.ClientLeft == trickles + 1; }, HangGuardMs))
            << "hang guard: the trickle was broken off before its end";
        Form.reset();
    }
}

// The demo server with a certificate exported by a plain "openssl pkcs12 -export": chosen by its file
// name, its PIN given once, and the agent polls.
TEST_F(MainFormTest, DemoServerPollsWithAPlainExportAfterThePinIsGivenOnce) {
    qputenv("SSL_CERT_FILE", QFile::encodeName(TestPkiFile(u"ca.pem"_s)));
    const QString store = TCertStore::PersonalStoreFolder();
    ASSERT_TRUE(QDir().mkpath(store));
    const QString p12 = store + u"/my-certificate.p12"_s;
    // pkcs12 -export with the test key and the password "1234" makes the file that the store
    // offers under its file name.
    QProcess openssl;
    openssl.start(u"openssl"_s,
                  {u"pkcs12"_s, u"-export"_s, u"-in"_s, TestPkiFile(u"client.pem"_s), u"-inkey"_s,
                   TestPkiFile(u"client.key"_s), u"-passout"_s, u"pass:1234"_s, u"-out"_s, p12});
    ASSERT_TRUE(openssl.waitForFinished(HangGuardMs) && openssl.exitCode() == 0)
        << openssl.readAllStandardError().constData();

    QProcess server;
    server.setProcessChannelMode(QProcess::SeparateChannels);
    server.start(QStringLiteral(ORDVIK_BINARY_DIR) + u"/ordvik-demo-server"_s, {u"--pki"_s, TestPkiDir()});
    ASSERT_TRUE(server.waitForStarted(HangGuardMs));
    QString httpsPort;
    QByteArray serverOut;
    // The demo server prints "https-port N" on stdout. Output is gathered across reads, since a
    // line may come in pieces, and the wait also ends if the server stops running.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            serverOut += server.readAllStandardOutput();
            for (const QByteArray& line : serverOut.split('\n'))
                if (line.startsWith("https-port "))
                    httpsPort = QString::fromLatin1(line.mid(11));
            return !httpsPort.isEmpty() || server.state() != QProcess::Running;
        },
        HangGuardMs));
    ASSERT_FALSE(httpsPort.isEmpty()) << server.readAllStandardError().constData();

    QList<TCertSelectRequest> choosers;
    SetCertSelectHandler([&](const TCertSelectRequest& request) {
        choosers.append(request);
        // Chooses the entry named after the file; indexOf gives -1 when it is absent, which
        // cancels.
        return static_cast<int>(request.IssuedTo.indexOf(u"my-certificate.p12"_s));
    });
    QList<TPinRequest> pins;
    SetPinDialogHandler([&](const TPinRequest& request) {
        pins.append(request);
        return std::optional<QString>(u"1234"_s);
    });
    WriteFile(WorkPath(u".ini"_s), Settings("UrlServer=127.0.0.1:" + httpsPort.toUtf8() + "\n"));
    Start();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return Form->StatusText(0).startsWith(u"Данные обновлены "_s); }, HangGuardMs))
        << qPrintable(LogTexts().join(u'\n'));
    EXPECT_GT(Form->Grid->model()->rowCount(), 0);
    ASSERT_EQ(choosers.size(), 1);
    ASSERT_EQ(pins.size(), 1);
    EXPECT_EQ(pins[0].ContainerName, u"my-certificate.p12"_s);
    EXPECT_TRUE(QFile::exists(store + u"/my-certificate.pem"_s)) << "the public copy for the next start";

    // Later polls need nothing more from the user.
    ASSERT_TRUE(QTest::qWaitFor([] { return ActiveDataThread->ThreadState == 1; }, HangGuardMs));
    // A refresh forces another poll; the number of data-received lines must grow with no further
    // chooser or PIN request.
    Form->RefreshClick();
    const qsizetype polls = LogTexts().filter(u" DataThread: Данные получены."_s).size();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return LogTexts().filter(u" DataThread: Данные получены."_s).size() > polls; }, HangGuardMs));
    EXPECT_EQ(pins.size(), 1);
    EXPECT_EQ(choosers.size(), 1);
    server.terminate();
    server.waitForFinished(5000);
    serverOut += server.readAllStandardOutput();
    // The server logs each request with the subject name of the certificate it saw.
    EXPECT_TRUE(serverOut.contains("GET /notice_view.do from Иванов Иван Иванович")) << serverOut.constData();
}
