/*
 * Tests the updater window TUpdateForm against real files, processes and a local HTTP test server.
 * The constructor reads the work folder, version and proxy from the settings file. The window then
 * waits on a 100 ms timer until the agent of the current folder has ended, runs a download thread
 * that installs what the manifest lists, and appends a block to the log when it closes. Each test
 * shares the global ProgramOptions and ActiveDownloadThread with the form. Hooks for the agent
 * check, shell starts and message boxes must be set before a form is built, and TearDown resets
 * them. The elevated tests start this same program again as root for another user.
 */
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ChildTest.h"
#include "HangGuard.h"
#include "TestAccount.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "TestServer.h"
#include "UpdateTestSupport.h"
#include "core/Options.h"
#include "platform/DataProtection.h"
#include "platform/ProcessList.h"
#include "platform/ShellStart.h"
#include "platform/UserFile.h"
#include "platform/dialogs/MessageBox.h"
#include "update/DownloadThread.h"
#include "update/forms/UpdateForm.h"

using namespace Qt::StringLiterals;

namespace {

// The only line a waiting form writes; tests compare the whole memo to it, so it must appear once
// however many ticks find the agent running.
const QString WaitLine = u"Ожидание закрытия программы."_s;
// Ninety-three equals signs and a newline, 94 bytes; each log block opens and closes with one, so
// a form closed before writing any line adds Rule + Rule, 188 bytes.
const QString Rule = QString(93, u'=') + u'\n';

// A missing or unreadable file gives an empty array, the same as an empty file; tests that must
// tell these apart check existence separately.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// SkipEmptyParts drops the empty entry a trailing newline would leave, so the list can be compared
// with the log block, which joins the same lines with CRLF.
QStringList MemoLines(const TUpdateForm& form) {
    return form.Memo1->toPlainText().split(u'\n', Qt::SkipEmptyParts);
}

// The url and file name go into the XML unescaped, so they must hold no markup characters; the
// default name is the file the update installs in the current folder, as the tests read it back.
QByteArray OneFileManifest(const QString& url, const QByteArray& fileName = "readme.txt") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<application><pre_run/><update><file><name>n</name>"
           "<filename>" +
           fileName + "</filename><date>Sun, 06 Nov 1994 08:49:37 GMT</date><url>" + url.toUtf8() +
           "</url></file></update><post_run/><delete/></application>\n";
}

// Starts this test program again as pkexec starts the updater, as root for the user whose account
// (through the test's account database) has its home at home, to run the one child test named;
// extra goes into its environment. Fails the running test when the child fails.
void RunElevatedChild(const QString& test, const passwd* user, const QString& home,
                      const QProcessEnvironment& extra) {
    // Holds the account database the child looks users up in; it must outlive the child, which it
    // does because the wait below ends first.
    QTemporaryDir accounts;
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Dropped so that the child, like the Protect call in the elevated test, keeps its key to the
    // user's key file.
    environment.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
    environment.insert(TestAccountEnvironment(accounts.path(), QString::fromLocal8Bit(user->pw_name),
                                              user->pw_uid, user->pw_gid, home));
    // Set as pkexec sets it; the updater finds the user from this uid, not from HOME or
    // XDG_CONFIG_HOME, which stay the parent's.
    environment.insert(u"PKEXEC_UID"_s, QString::number(user->pw_uid));
    environment.insert(u"ORDVIK_ELEVATED_HOME"_s, home);
    environment.insert(extra);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The filter runs the one named child test in this same binary.
    child.start(QCoreApplication::applicationFilePath(), {u"--gtest_filter="_s + test});
    // A failed ASSERT here only leaves this helper, so the caller's later checks still run.
    ASSERT_TRUE(child.waitForFinished(HangGuardMs));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // Exit code 0 also comes back when the filter matches no test at all, so the OK line is what
    // proves the child test really ran and passed.
    EXPECT_TRUE(output.contains(u"[       OK ] "_s + test)) << output.toStdString();
}

// Every entry below folder, the folder itself not counted, belongs to uid.
void ExpectAllOwnedBy(const QString& folder, uid_t uid) {
    // Hidden and System bring in dot files, links and FIFOs too; without a follow-links flag the
    // walk does not descend into a linked folder.
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString entry = entries.next();
        // lstat judges a link by itself, so a link that root made in the home counts as root's
        // even when its target is the user's.
        struct stat info {};
        ::lstat(QFile::encodeName(entry).constData(), &info);
        EXPECT_EQ(info.st_uid, uid) << entry.toStdString();
    }
}

// A copy of sleep under the given name, running until it is killed.
class TNamedProcess {
public:
    // The path decides the executable's location, which is what the agent check matches on; the
    // name alone is not enough.
    TNamedProcess(const QString& path) : FPath(path) {}
    // Kills in the destructor too, so no sleep outlives a test that an ASSERT ended early.
    ~TNamedProcess() {
        FProcess.kill();
        FProcess.waitForFinished();
    }
    // Reuses a file already at the path and copies sleep only when none is there; false when the
    // copy or the start fails.
    bool Start() {
        if (!QFile::exists(FPath) && !QFile::copy(u"/bin/sleep"_s, FPath))
            return false;
        // Sixty seconds outlasts any wait in these tests, so the process ends only through Stop or
        // the destructor.
        FProcess.start(FPath, {u"60"_s});
        return FProcess.waitForStarted();
    }
    // Waiting for the exit means a check of the agent right after Stop no longer sees the process.
    void Stop() {
        FProcess.kill();
        FProcess.waitForFinished();
    }

private:
    QString FPath;
    QProcess FProcess;
};

// Each test runs in a program folder from TInProgramFolder, with its own work folder.
class UpdateForm : public TInProgramFolder {
protected:
    // ProgramOptions is global and outlives each form, so a proxy left by an earlier test or case
    // would otherwise look as if the constructor had read it.
    void SetUp() override {
        TInProgramFolder::SetUp();
        ProgramOptions.ProxyAddr.clear();
        ProgramOptions.ProxyPort = 0;
        ProgramOptions.ProxyUser.clear();
        ProgramOptions.ProxyPass.clear();
        ASSERT_TRUE(QDir().mkpath(TestWorkFolder()));
        // Removed so that no log, manifest or settings of an earlier test changes what a form
        // reads or what a test reads back.
        QFile::remove(LogFile());
        QFile::remove(ManifestFile());
        QFile::remove(TestWorkFolder() + u"/ordvikagent.ini"_s);
    }
    // Hooks are reset before the base teardown, so a later test sees the real agent check, shell
    // start and message box.
    void TearDown() override {
        TUpdateForm::SetAgentEndedTest({});
        SetShellStartHandler({});
        SetMessageBoxHandler({});
        TInProgramFolder::TearDown();
    }
    static QString LogFile() { return TestWorkFolder() + u"/ordvikagent.log"_s; }
    static QString ManifestFile() { return TestWorkFolder() + u"/ordvikagent.xml"_s; }
    // True only once the form calls the update finished and a download thread exists whose state
    // has gone below zero; qWaitFor spins the event loop, so the form's timer and the thread's
    // hand-overs go on meanwhile.
    static bool WaitForEnd(const TUpdateForm& form) {
        return QTest::qWaitFor(
            [&] {
                return form.UpdateFinished() && ActiveDownloadThread && ActiveDownloadThread->ThreadState < 0;
            },
            HangGuardMs);
    }
};

// Each case constructs a fresh form after writing its own settings file, and compares every proxy
// field.
TEST_F(UpdateForm, ConstructorSetsWorkFolderVersionAndTheProxyFromEitherLayout) {
    struct TCase {
        const char* Name;
        std::optional<QByteArray> Ini;
        QString Addr;
        int Port;
        QString User;
        QString Pass;
    };
    // Port 3128 is what the form gives when the file names no port, both with no file and with the
    // older layout, which has only an address and a user.
    const std::vector<TCase> cases = {
        {"no settings file", std::nullopt, {}, 3128, {}, {}},
        {"current layout",
         "[Common]\nWinX=1\n[Proxy]\nProxyAddr=proxy.local\nProxyPort=8080\nProxyUser=ivan\n"
         "ProxyPass=plain\n[Options]\nUrlServer=https://x\n",
         u"proxy.local"_s, 8080, u"ivan"_s, u"plain"_s},
        {"older layout",
         "[Содинение]\nАдрес прокси сервера=old.local\nПользователь прокси сервера=petr\n",
         u"old.local"_s,
         3128,
         u"petr"_s,
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removed before each case, so the case with no file really has none.
        QFile::remove(TestWorkFolder() + u"/ordvikagent.ini"_s);
        if (c.Ini) {
            ASSERT_TRUE(WriteTestFile(TestWorkFolder() + u"/ordvikagent.ini"_s, *c.Ini));
        }
        // Cleared so the equality below proves that the constructor itself sets the work folder.
        ProgramOptions.WorkFolder.clear();
        TUpdateForm form;
        EXPECT_EQ(ProgramOptions.WorkFolder, TestWorkFolder());
        EXPECT_EQ(ProgramOptions.ProgramVersion, u"1.0"_s); // the build's version 1.0.0.1
        EXPECT_EQ(ProgramOptions.ProxyAddr, c.Addr);
        EXPECT_EQ(ProgramOptions.ProxyPort, c.Port);
        EXPECT_EQ(ProgramOptions.ProxyUser, c.User);
        EXPECT_EQ(ProgramOptions.ProxyPass, c.Pass);
        // The current layout names a server url, yet it stays empty: the constructor takes only
        // the proxy from the file.
        EXPECT_TRUE(ProgramOptions.UrlServer.isEmpty()); // nothing else of the file is read
    }
}

// Checks the fixed geometry in pixels, the button captions and that the timer runs from
// construction, before any show.
TEST_F(UpdateForm, LayoutCaptionsAndStartState) {
    TUpdateForm form;
    EXPECT_EQ(form.windowTitle(), u"Веларин - обновление"_s);
    EXPECT_EQ(form.size(), QSize(492, 266));
    EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(form.font().pixelSize(), 13);
    EXPECT_EQ(form.Panel1->geometry(), QRect(8, 8, 476, 219));
    EXPECT_EQ(form.Memo1->geometry(), QRect(16, 14, 450, 148));
    EXPECT_EQ(form.ProgressBar1->geometry(), QRect(16, 168, 450, 17));
    EXPECT_EQ(form.ProgressBar2->geometry(), QRect(16, 191, 450, 17));
    EXPECT_EQ(form.BitBtn1->geometry(), QRect(409, 233, 75, 26));
    EXPECT_EQ(form.BitBtn2->geometry(), QRect(328, 233, 75, 26));
    EXPECT_EQ(form.BitBtn1->text(), u"Отмена"_s);
    EXPECT_EQ(form.BitBtn2->text(), u"Запустить"_s);
    EXPECT_TRUE(form.BitBtn2->isHidden());
    EXPECT_TRUE(form.Memo1->isReadOnly());
    EXPECT_TRUE(form.Timer1->isActive());
    EXPECT_EQ(form.Timer1->interval(), 100);
    EXPECT_FALSE(form.ThreadStarted());

    // The anchors: panel and memo grow, bars keep to the bottom, buttons to the bottom right corner.
    form.show();
    // Growing by 100 by 50 gives the panel 576 by 269 and the memo 550 by 198, moves the lower bar
    // from y 191 to 241 and the first button from 409,233 to 509,283.
    form.resize(592, 316);
    EXPECT_EQ(form.Panel1->geometry(), QRect(8, 8, 576, 269));
    EXPECT_EQ(form.Memo1->geometry(), QRect(16, 14, 550, 198));
    EXPECT_EQ(form.ProgressBar2->geometry(), QRect(16, 241, 550, 17));
    EXPECT_EQ(form.BitBtn1->geometry(), QRect(509, 283, 75, 26));
}

// A sleep copy run from the program folder stands in for the agent, so the form must wait for it
// before starting the download thread.
TEST_F(UpdateForm, WaitsWhileTheAgentRunsAndInstallsOnceItHasEnded) {
    TNamedProcess agent(QDir::current().filePath(u"ordvikagent"_s));
    ASSERT_TRUE(agent.Start());

    TUpdateForm form;
    form.show();
    // The memo is empty until the first timer tick finds the agent running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !MemoLines(form).isEmpty(); }, HangGuardMs));
    // About three more 100 ms ticks; the memo must still hold the wait line only once.
    QTest::qWait(300); // a few more ticks that still find it running
    EXPECT_EQ(MemoLines(form), QStringList{WaitLine});
    EXPECT_FALSE(form.ThreadStarted());
    EXPECT_EQ(ActiveDownloadThread, nullptr);

    agent.Stop();
    // Once the agent ends, the next tick starts the thread and stops the timer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.ThreadStarted(); }, HangGuardMs));
    EXPECT_NE(ActiveDownloadThread, nullptr);
    EXPECT_FALSE(form.Timer1->isActive());
    // No manifest was saved: the run fails at once.
    ASSERT_TRUE(WaitForEnd(form));
    EXPECT_EQ(MemoLines(form),
              (QStringList{WaitLine, u"Старт обновления."_s, u"Обновление завершено не удачно."_s}));
}

// Only the agent of this program folder holds the wait, also once its file has been replaced; a
// program of that name from elsewhere (another user's agent, a test build) does not.
TEST_F(UpdateForm, OnlyTheAgentOfThisFolderHoldsTheWait) {
    // With no agent file the check can never succeed, so the form would wait for ever.
    EXPECT_FALSE(TUpdateForm::AgentEnded()); // no executable in the program folder: the wait has no end
    ASSERT_TRUE(QFile::copy(u"/bin/sleep"_s, u"ordvikagent"_s));
    // A file that is present but not running does not hold the wait.
    EXPECT_TRUE(TUpdateForm::AgentEnded());

    QTemporaryDir elsewhere;
    // Same name, a name containing it and a name with a suffix, all run from another folder; none
    // of them counts.
    for (const QString& name : {u"ordvikagent"_s, u"another-ordvikagent"_s, u"ordvikagent2"_s}) {
        SCOPED_TRACE(name.toStdString());
        TNamedProcess process(elsewhere.filePath(name));
        ASSERT_TRUE(process.Start());
        EXPECT_TRUE(TUpdateForm::AgentEnded());
    }

    TNamedProcess agent(QDir::current().filePath(u"ordvikagent"_s));
    ASSERT_TRUE(agent.Start());
    EXPECT_FALSE(TUpdateForm::AgentEnded());
    // A new file at the agent's name is free, but the old agent still runs.
    ASSERT_TRUE(QFile::copy(u"/bin/sleep"_s, u"ordvikagent.new"_s));
    ASSERT_TRUE(QFile::remove(u"ordvikagent"_s));
    ASSERT_TRUE(QFile::rename(u"ordvikagent.new"_s, u"ordvikagent"_s));
    // The new file can be opened for writing, so a check based only on the file's state would
    // wrongly let the update go on; the process still counts.
    EXPECT_TRUE(CanOpenForWriting(u"ordvikagent"_s));
    EXPECT_FALSE(TUpdateForm::AgentEnded());
    agent.Stop();
    EXPECT_TRUE(TUpdateForm::AgentEnded());
}

TEST_F(UpdateForm, ClosingWhileWaitingClosesAtOnceAndAppendsTheBlock) {
    // An earlier line shows that the blocks are appended, not written over.
    ASSERT_TRUE(WriteTestFile(LogFile(), "earlier\n"));
    {
        // Gives the first block, Rule + Rule, as no tick came before the close.
        TUpdateForm form; // closed before its first tick: nothing between the rows
        form.show();
        EXPECT_TRUE(form.close());
    }
    // Nothing named ordvikagent exists here, so the agent check never ends the wait.
    TUpdateForm form; // no agent executable: waits for ever
    form.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !MemoLines(form).isEmpty(); }, HangGuardMs));
    QTest::qWait(300);
    // Closing while still waiting asks nothing and returns true at once.
    EXPECT_TRUE(form.close());
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_FALSE(form.ThreadStarted());
    // earlier, then the empty block of the first form, then the second form's block with its one
    // wait line ended by CRLF.
    EXPECT_EQ(ReadAll(LogFile()),
              (u"earlier\n"_s + Rule + Rule + Rule + WaitLine + u"\r\n"_s + Rule).toUtf8());
}

// Runs inside the child that the next test starts, as pkexec runs the updater: as root, with
// PKEXEC_UID naming a user whose account (through the test's account database) has its home where
// ORDVIK_ELEVATED_HOME says; HOME and XDG_CONFIG_HOME are this process's own and must not count.
CHILD_TEST_F(UpdateFormChild, UpdateForm, WorksOnTheFilesOfTheUser, "ORDVIK_ELEVATED_HOME") {
    // Both values come from the parent, which sets them in RunElevatedChild.
    const QString home = qEnvironmentVariable("ORDVIK_ELEVATED_HOME");
    const passwd* user = ::getpwuid(uid_t(qEnvironmentVariable("PKEXEC_UID").toUInt()));
    ASSERT_NE(user, nullptr);
    const QString work = home + u"/.config/Ordvik/OrdvikAgent"_s;
    const QString log = work + u"/ordvikagent.log"_s;
    // A file outside the work folder that a planted link points to; it must keep its content
    // through every case.
    const QString target = home + u"/system-file"_s;
    ASSERT_TRUE(WriteTestFile(target, "untouched\n"));

    // The settings are the user's, the password protected by the key in the user's data folder.
    {
        // The password only comes out as plain text if the key is read from the user's data folder
        // the parent wrote.
        TUpdateForm form;
        EXPECT_EQ(ProgramOptions.WorkFolder, work);
        EXPECT_EQ(ProgramOptions.ProxyAddr, u"proxy.local"_s);
        EXPECT_EQ(ProgramOptions.ProxyPort, 8080);
        EXPECT_EQ(ProgramOptions.ProxyPass, u"proxy secret"_s);
    }

    // The log block goes only into a regular log file of that user, never through a link, and a log
    // it creates belongs to that user.
    struct TCase {
        const char* Name;
        std::function<void()> Plant;
        bool Written;
    };
    // Two cases that must not be written: a link, and a log that root, running this child, made
    // itself and so owns.
    const TCase cases[] = {
        {"a link to another file", [&] { ASSERT_TRUE(QFile::link(target, log)); }, false},
        {"a log of root's", [&] { ASSERT_TRUE(WriteTestFile(log, "root's\n")); }, false},
        {"no log yet", [] {}, true},
        {"the user's log",
         [&] {
             ASSERT_TRUE(WriteTestFile(log, "earlier\n"));
             ASSERT_EQ(::chown(QFile::encodeName(log).constData(), user->pw_uid, user->pw_gid), 0);
         },
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts without a log, so a link or root's file from the case before cannot
        // remain.
        QFile::remove(log);
        c.Plant();
        const QByteArray before = ReadAll(log);
        {
            TUpdateForm form;
            form.show();
            // Closed before any tick, so a written log gains exactly Rule + Rule.
            EXPECT_TRUE(form.close());
        }
        // A link case would spoil the target here if the block went through the link.
        EXPECT_EQ(ReadAll(target), "untouched\n");
        if (c.Written) {
            // Appended after what was there: empty for a new log, earlier for the user's own.
            EXPECT_EQ(ReadAll(log), before + (Rule + Rule).toUtf8());
            EXPECT_EQ(TestFileStat(log).st_uid, user->pw_uid);
            EXPECT_EQ(TestFileStat(log).st_gid, user->pw_gid);
            if (before.isEmpty()) {
                // Only a log the form made itself is checked for mode 0600; an existing one keeps
                // its mode.
                EXPECT_EQ(FileMode(log), 0600) << "a new log is the user's alone";
            }
        } else {
            EXPECT_EQ(ReadAll(log), before);
        }
    }
    QFile::remove(log);
    QFile::remove(target);
}

// The elevated updater finds the user's work folder, settings and stored password by the account that
// PKEXEC_UID names, not by variables a caller passed, and leaves the user's files the user's.
TEST_F(UpdateForm, ElevatedUpdaterWorksOnTheFilesOfTheUserPkexecNames) {
    // The check returns an empty string when an elevated run can be made here, otherwise the
    // reason to skip.
    if (const std::string why = ElevatedRunUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    const passwd* nobody = ::getpwnam("nobody");
    // A fresh folder under /tmp serves as the home of nobody, which gets to own all of it below.
    QTemporaryDir homeDir(
        u"/tmp/ordvik-home-XXXXXX"_s); // outside the private HOME, which nobody cannot enter
    ASSERT_TRUE(homeDir.isValid());
    const QString home = homeDir.path();
    const QString work = home + u"/.config/Ordvik/OrdvikAgent"_s;
    ASSERT_TRUE(QDir().mkpath(work));
    QByteArray protectedPass;
    {
        // Old values are saved so this process's environment is the same after the protection as
        // before it.
        const QByteArray oldData = qgetenv("XDG_DATA_HOME");
        const QByteArray oldBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("XDG_DATA_HOME", QFile::encodeName(home + u"/.local/share"_s));
        qunsetenv("DBUS_SESSION_BUS_ADDRESS"); // the key goes into the user's key file
        const auto stored = TDataProtection().Protect(u"proxy secret"_s);
        qputenv("XDG_DATA_HOME", oldData);
        // Restored only when it had a value; an unset variable stays unset.
        if (!oldBus.isNull())
            qputenv("DBUS_SESSION_BUS_ADDRESS", oldBus);
        ASSERT_TRUE(stored);
        protectedPass = stored->toUtf8();
    }
    // Proves the key landed in the user's data folder, where the child must find it to read the
    // password back.
    ASSERT_TRUE(QFile::exists(home + u"/.local/share/Ordvik/key"_s));
    ASSERT_TRUE(WriteTestFile(work + u"/ordvikagent.ini"_s,
                              "[Common]\nWinX=1\n[Proxy]\nProxyAddr=proxy.local\nProxyPort=8080\nProxyPass=" +
                                  protectedPass + "\n"));
    // The whole home goes to nobody, so anything owned by root afterwards came from the child.
    ASSERT_EQ(QProcess::execute(u"/bin/chown"_s,
                                {u"-R"_s, u"%1:%2"_s.arg(nobody->pw_uid).arg(nobody->pw_gid), home}),
              0);

    RunElevatedChild(u"UpdateFormChild.WorksOnTheFilesOfTheUser"_s, nobody, home, {});
    // Nothing of root's is left in the user's home.
    ExpectAllOwnedBy(home, nobody->pw_uid);
}

// Runs inside the child that the next test starts, as root for the user PKEXEC_UID names, with a
// folder of root's alone at ORDVIK_ROOT_ONLY: the updater runs end to end on the user's files, and
// whatever the user planted in the work folder reaches nothing of root's.
CHILD_TEST_F(UpdateFormPlantedChild, UpdateForm, KeepsToWhatTheUserMayReach, "ORDVIK_ROOT_ONLY") {
    // The guard's text names this child run should it hang.
    const THangGuard guard("the elevated updater on planted files");
    const QString home = qEnvironmentVariable("ORDVIK_ELEVATED_HOME");
    const QString rootOnly = qEnvironmentVariable("ORDVIK_ROOT_ONLY");
    const passwd* user = ::getpwuid(uid_t(qEnvironmentVariable("PKEXEC_UID").toUInt()));
    ASSERT_NE(user, nullptr);
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    // lchown changes a link itself and not its target, so a planted link belongs to the user as if
    // the user had made it.
    const auto usersOwn = [&](const QString& path) {
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), uid, gid), 0) << path.toStdString();
    };
    // Any entry at the path is removed first, since QFile::link does not replace an existing one.
    const auto link = [&](const QString& target, const QString& path) {
        QFile::remove(path);
        ASSERT_TRUE(QFile::link(target, path));
        usersOwn(path);
    };
    const QString work = home + u"/.config/Ordvik/OrdvikAgent"_s;
    const QString ini = work + u"/ordvikagent.ini"_s;
    const QString manifest = work + u"/ordvikagent.xml"_s;
    const QString log = work + u"/ordvikagent.log"_s;

    // Two files are served: readme.txt, the user's update, and planted.txt, which only root's
    // manifest names.
    TTestServer server;
    server.Http().Get("/files/readme.txt", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("новый файл", "text/plain");
    });
    server.Http().Get("/files/planted.txt", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("planted", "text/plain");
    });
    ASSERT_TRUE(server.Start());
    // root's own: a run folder of its own, settings, a manifest and a secret.
    ASSERT_TRUE(QDir().mkpath(rootOnly + u"/update.abc123"_s));
    ASSERT_TRUE(WriteTestFile(rootOnly + u"/update.abc123/important.db"_s, "root's data"));
    ASSERT_TRUE(
        WriteTestFile(rootOnly + u"/ordvikagent.ini"_s, "[Proxy]\nProxyAddr=proxy.root\nProxyPort=1\n"));
    ASSERT_TRUE(WriteTestFile(rootOnly + u"/ordvikagent.xml"_s,
                              OneFileManifest(server.Url(u"files/planted.txt"_s), "planted.txt")));
    ASSERT_TRUE(WriteTestFile(rootOnly + u"/secret"_s, "root's\n"));
    // The listing taken now is compared after every run, so an entry added or removed in root's
    // folder shows.
    const QStringList rootsEntries =
        QDir(rootOnly).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    const auto expectRootsUntouched = [&] {
        EXPECT_EQ(QDir(rootOnly).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  rootsEntries);
        EXPECT_EQ(ReadAll(rootOnly + u"/update.abc123/important.db"_s), "root's data");
        EXPECT_EQ(ReadAll(rootOnly + u"/secret"_s), "root's\n");
        // planted.txt would appear in the current folder only if root's manifest had been read.
        EXPECT_FALSE(QFileInfo::exists(u"planted.txt"_s));
    };
    // The agent is taken as ended, so each run goes straight to the update.
    TUpdateForm::SetAgentEndedTest([] { return true; });
    // Builds, shows and waits for the end, and returns the memo lines; the form closes before the
    // next run constructs its own.
    const auto run = [&] {
        TUpdateForm form;
        form.show();
        EXPECT_TRUE(WaitForEnd(form));
        const QStringList lines = MemoLines(form);
        EXPECT_TRUE(form.close());
        return lines;
    };
    const QString succeeded = u"Обновление завершено успешно."_s;
    const QString failed = u"Обновление завершено не удачно."_s;

    {
        // A run folder left by a killed run, with a download file in it, owned by the user as a
        // real leftover would be.
        SCOPED_TRACE("the good road, with a run folder a killed run left");
        ASSERT_TRUE(WriteTestFile(manifest, OneFileManifest(server.Url(u"files/readme.txt"_s))));
        usersOwn(manifest);
        const QString stale = work + u"/update.St4le0"_s;
        ASSERT_TRUE(QDir().mkpath(stale));
        ASSERT_TRUE(WriteTestFile(stale + u"/download0.tmp"_s));
        usersOwn(stale);
        usersOwn(stale + u"/download0.tmp"_s);
        const QStringList lines = run();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.last(), succeeded) << lines.join(u'\n').toStdString();
        EXPECT_EQ(ReadAll(u"readme.txt"_s), "новый файл");
        // The stale run folder and this run's own are both gone afterwards.
        EXPECT_TRUE(QDir(work).entryList({u"update.*"_s}, QDir::AllEntries | QDir::Hidden).isEmpty());
        // The log holds exactly this run's block, each line ended by CRLF between two Rules.
        EXPECT_EQ(ReadAll(log), (Rule + lines.join(u"\r\n"_s) + u"\r\n"_s + Rule).toUtf8());
        EXPECT_EQ(TestFileStat(log).st_uid, uid);
        expectRootsUntouched();
        QFile::remove(u"readme.txt"_s);
    }
    {
        // A FIFO would block a read for ever; the form must skip it with a line and keep the
        // defaults, yet the update still succeeds.
        SCOPED_TRACE("a FIFO as the settings file");
        ASSERT_EQ(::mkfifo(QFile::encodeName(ini).constData(), 0600), 0);
        usersOwn(ini);
        const QStringList lines = run();
        EXPECT_TRUE(lines.contains(u"Файл "_s + ini + u" не прочитан: это не обычный файл."_s))
            << lines.join(u'\n').toStdString();
        EXPECT_TRUE(ProgramOptions.ProxyAddr.isEmpty());
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.last(), succeeded) << lines.join(u'\n').toStdString();
        EXPECT_EQ(ReadAll(u"readme.txt"_s), "новый файл");
        expectRootsUntouched();
        QFile::remove(u"readme.txt"_s);
        QFile::remove(ini);
    }
    {
        // truncate past the bound makes sparse files: real content only at the start, then holes
        // up to one byte over MaxUserFileSize.
        SCOPED_TRACE("a settings file and a manifest beyond the bound, of holes but for their start");
        ASSERT_TRUE(WriteTestFile(ini, "[Proxy]\nProxyAddr=proxy.big\nProxyPort=1\n"));
        ASSERT_TRUE(WriteTestFile(manifest, OneFileManifest(server.Url(u"files/readme.txt"_s))));
        for (const QString& path : {ini, manifest}) {
            // One byte over the bound is enough for both files to be refused.
            ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), MaxUserFileSize + 1), 0);
            usersOwn(path);
        }
        const QStringList lines = run();
        for (const QString& path : {ini, manifest})
            EXPECT_TRUE(lines.contains(u"Файл "_s + path + u" не прочитан: он больше 64 МБ."_s))
                << lines.join(u'\n').toStdString();
        EXPECT_TRUE(ProgramOptions.ProxyAddr.isEmpty());
        ASSERT_FALSE(lines.isEmpty());
        // With no manifest read the run fails, and nothing is installed.
        EXPECT_EQ(lines.last(), failed);
        EXPECT_FALSE(QFileInfo::exists(u"readme.txt"_s));
        expectRootsUntouched();
        QFile::remove(ini);
        QFile::remove(manifest);
    }
    {
        // The log link is not followed either, which the check of root's secret below proves.
        SCOPED_TRACE("links planted as the settings file, the manifest and the log");
        link(rootOnly + u"/ordvikagent.ini"_s, ini);
        link(rootOnly + u"/ordvikagent.xml"_s, manifest);
        link(rootOnly + u"/secret"_s, log);
        const QStringList lines = run();
        EXPECT_TRUE(lines.contains(u"Файл "_s + ini + u" не прочитан: это символическая ссылка."_s))
            << lines.join(u'\n').toStdString();
        EXPECT_TRUE(lines.contains(u"Файл "_s + manifest + u" не прочитан: это символическая ссылка."_s))
            << lines.join(u'\n').toStdString();
        EXPECT_TRUE(ProgramOptions.ProxyAddr.isEmpty());
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.last(), failed);
        expectRootsUntouched();
        for (const QString& path : {ini, manifest, log})
            QFile::remove(path);
    }
    {
        // The real work folder is moved aside and a link to root's folder takes its place.
        SCOPED_TRACE("a work folder that is a link to a folder of root's");
        ASSERT_TRUE(QDir().rename(work, work + u".real"_s));
        link(rootOnly, work);
        const QStringList lines = run();
        // The settings file is refused because of the linked folder, and the folder itself is
        // refused for the manifest and the log.
        EXPECT_TRUE(lines.contains(u"Файл "_s + ini + u" не прочитан: папка "_s + work +
                                   u" является символической ссылкой."_s))
            << lines.join(u'\n').toStdString();
        EXPECT_TRUE(lines.contains(u"Папка "_s + work + u" не используется: это символическая ссылка."_s))
            << lines.join(u'\n').toStdString();
        EXPECT_TRUE(ProgramOptions.ProxyAddr.isEmpty());
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.last(), failed);
        expectRootsUntouched();
        // Removes the link only; the real folder then goes back under its name for any later case.
        QFile::remove(work);
        ASSERT_TRUE(QDir().rename(work + u".real"_s, work));
    }
}

// A linked work folder, a FIFO as the settings file and planted links each cost a line, and the
// elevated updater changes nothing that the user could not; the good road runs to its end.
TEST_F(UpdateForm, ElevatedUpdaterKeepsToWhatTheUserMayReach) {
    if (const std::string why = ElevatedRunUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    const passwd* nobody = ::getpwnam("nobody");
    QTemporaryDir homeDir(u"/tmp/ordvik-home-XXXXXX"_s);
    // Made 0700 by root, this folder is one nobody cannot enter, so nothing the user plants can
    // legitimately reach it.
    QTemporaryDir rootOnly(u"/tmp/ordvik-root-XXXXXX"_s);
    ASSERT_TRUE(homeDir.isValid());
    ASSERT_TRUE(rootOnly.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(rootOnly.path()).constData(), 0700), 0);
    const QString home = homeDir.path();
    ASSERT_TRUE(QDir().mkpath(home + u"/.config/Ordvik/OrdvikAgent"_s));
    ASSERT_EQ(QProcess::execute(u"/bin/chown"_s,
                                {u"-R"_s, u"%1:%2"_s.arg(nobody->pw_uid).arg(nobody->pw_gid), home}),
              0);
    QProcessEnvironment extra;
    extra.insert(u"ORDVIK_ROOT_ONLY"_s, rootOnly.path());
    RunElevatedChild(u"UpdateFormPlantedChild.KeepsToWhatTheUserMayReach"_s, nobody, home, extra);
    ExpectAllOwnedBy(home, nobody->pw_uid);
    // No log may appear there, even though the child planted a log link to a file inside it.
    EXPECT_FALSE(QFileInfo::exists(rootOnly.filePath(u"ordvikagent.log"_s)));
    EXPECT_EQ(ReadAll(rootOnly.filePath(u"update.abc123/important.db"_s)), "root's data");
}

// Unelevated as well, a FIFO as the settings file is not waited for: the proxy defaults, and a line.
TEST_F(UpdateForm, AFifoAsTheSettingsFileIsNotWaitedFor) {
    // The guard's text names this run should opening the FIFO block.
    const THangGuard guard("the updater on a FIFO as its settings file");
    const QString ini = TestWorkFolder() + u"/ordvikagent.ini"_s;
    ASSERT_EQ(::mkfifo(QFile::encodeName(ini).constData(), 0600), 0);
    // A value set beforehand shows that the constructor resets the proxy to defaults instead of
    // keeping what was there.
    ProgramOptions.ProxyAddr = u"before"_s;
    // The constructor alone reads the settings file; the line is in the memo with no show and no
    // tick.
    const TUpdateForm form;
    EXPECT_EQ(MemoLines(form), QStringList{u"Файл "_s + ini + u" не прочитан: это не обычный файл."_s});
    EXPECT_TRUE(ProgramOptions.ProxyAddr.isEmpty());
    QFile::remove(ini);
}

// A user whose account names a home without the work folder: the elevated updater looks there and
// makes no folder of root's in that home.
TEST_F(UpdateForm, ElevatedUpdaterMakesNoFolderInTheUsersHome) {
    // Under root PKEXEC_UID makes the form take the user's home from the account.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as under pkexec";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const QString home = QString::fromLocal8Bit(nobody->pw_dir);
    // Skipped where nobody's home exists, since then the test cannot tell whether the form made
    // it.
    if (QFileInfo::exists(home))
        GTEST_SKIP() << "nobody's home exists here";
    // Set only for this block and unset after it, so later tests are not run as elevated.
    qputenv("PKEXEC_UID", QByteArray::number(nobody->pw_uid));
    {
        TUpdateForm form;
        form.show();
        EXPECT_EQ(ProgramOptions.WorkFolder, home + u"/.config/Ordvik/OrdvikAgent"_s);
        EXPECT_TRUE(form.close());
    }
    qunsetenv("PKEXEC_UID");
    // Removed before the check, so a failing run leaves no root-owned home behind.
    const bool made = QFileInfo::exists(home);
    if (made)
        QDir(home).removeRecursively();
    EXPECT_FALSE(made);
}

// The agent is taken as ended; a local server serves the one file and the shell start is captured,
// not performed.
TEST_F(UpdateForm, OneFileUpdateRunsToTheEndAndTheAgentStartsAgain) {
    TTestServer server;
    server.Http().Get("/files/readme.txt", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("новый файл", "text/plain");
    });
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(WriteTestFile(ManifestFile(), OneFileManifest(server.Url(u"files/readme.txt"_s))));
    TUpdateForm::SetAgentEndedTest([] { return true; });
    // Each request is kept and reported as started, so no real agent runs.
    std::vector<TShellStartRequest> starts;
    SetShellStartHandler([&](const TShellStartRequest& request) {
        starts.push_back(request);
        return true;
    });

    TUpdateForm form;
    form.show();
    ASSERT_TRUE(WaitForEnd(form));

    EXPECT_EQ(ReadAll(u"readme.txt"_s), "новый файл");
    const QStringList lines = MemoLines(form);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), u"Старт обновления."_s);
    EXPECT_EQ(lines.last(), u"Обновление завершено успешно."_s);
    EXPECT_FALSE(lines.contains(WaitLine));
    // Three steps: reading the manifest, one download and the installation; a manifest with n
    // files would presumably give more, but only one is tested.
    EXPECT_EQ(form.ProgressBar2->maximum(), 3); // the manifest, one download, the installation
    EXPECT_EQ(form.ProgressBar2->value(), 3);
    EXPECT_EQ(form.ProgressBar1->value(), 100);
    EXPECT_EQ(form.BitBtn1->text(), u"Закрыть"_s);
    EXPECT_TRUE(form.BitBtn2->isVisible());

    // The second button, shown only after the end, starts the agent again and hides the form.
    QTest::mouseClick(form.BitBtn2, Qt::LeftButton);

    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].Verb, u"open"_s);
    EXPECT_EQ(starts[0].File, QDir::current().absoluteFilePath(u"ordvikagent"_s));
    EXPECT_TRUE(starts[0].Arguments.isEmpty());
    EXPECT_EQ(starts[0].WorkingFolder, QDir::currentPath());
    EXPECT_FALSE(form.isVisible());
    // The thread is released by the time the form hides, leaving no active thread for a later
    // form.
    EXPECT_EQ(ActiveDownloadThread, nullptr);
    EXPECT_EQ(ReadAll(LogFile()), (Rule + lines.join(u"\r\n"_s) + u"\r\n"_s + Rule).toUtf8());
}

// The download never completes, so the thread is still busy when the window is closed.
TEST_F(UpdateForm, CancelAsksThenBreaksOffAndASecondCloseWaitsForTheThread) {
    TTestServer server;
    // Stall keeps the request open, so the thread stays in its download.
    server.Http().Get("/files/readme.txt", server.Stall());
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(WriteTestFile(ManifestFile(), OneFileManifest(server.Url(u"files/readme.txt"_s))));
    TUpdateForm::SetAgentEndedTest([] { return true; });
    std::vector<TMessageBoxRequest> boxes;
    // The first close is answered No, which must leave the update running.
    QMessageBox::StandardButton answer = QMessageBox::No;
    SetMessageBoxHandler([&](const TMessageBoxRequest& request) {
        boxes.push_back(request);
        return answer;
    });

    TUpdateForm form;
    form.show();
    const QString downloadLine = u"   Загрузка \""_s + server.Url(u"files/readme.txt"_s) + u"\"."_s;
    ASSERT_TRUE(QTest::qWaitFor([&] { return MemoLines(form).contains(downloadLine); }, HangGuardMs));

    // A close during the update asks first and returns false.
    EXPECT_FALSE(form.close());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, u"Вы уверены, что хотите прервать обновление?"_s);
    EXPECT_EQ(boxes[0].Caption, u"Выход из программы."_s);
    EXPECT_EQ(boxes[0].Icon, QMessageBox::Question);
    EXPECT_EQ(boxes[0].Buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(form.BitBtn1->text(), u"Отмена"_s);
    EXPECT_FALSE(form.UpdateFinished());
    // A state of 1 here is the running thread, which the No answer left alone.
    EXPECT_EQ(ActiveDownloadThread->ThreadState, 1);

    answer = QMessageBox::Yes;
    // Clicking the first button now asks again and, with Yes, breaks off the update but keeps the
    // window open with the buttons of the end.
    QTest::mouseClick(form.BitBtn1, Qt::LeftButton);
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(MemoLines(form).last(), u"Обновление прервано."_s);
    EXPECT_EQ(form.BitBtn1->text(), u"Закрыть"_s);
    EXPECT_TRUE(form.BitBtn2->isVisible());
    EXPECT_TRUE(form.UpdateFinished());

    // The worker cannot end before the UI thread serves its hand-overs, so it still runs here.
    EXPECT_FALSE(form.close());
    // A second box was shown; with Yes it goes on to the closing line and waits for the thread.
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_EQ(MemoLines(form).last(), u"Завершение работы программы..."_s);
    // The window hides only once the thread has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.isVisible(); }, HangGuardMs));
    EXPECT_FALSE(form.isEnabled());
    // Timer1Tag counts the close watch ticks; staying under the limit shows the thread ended on
    // its own before the watch gave up.
    EXPECT_LT(form.Timer1Tag, TUpdateForm::CloseWatchTicks);
    EXPECT_EQ(ActiveDownloadThread, nullptr);
    const QStringList lines = MemoLines(form);
    EXPECT_EQ(lines.last(), u"Обновление завершено не удачно."_s);
    EXPECT_FALSE(QFile::exists(u"readme.txt"_s));
    EXPECT_EQ(ReadAll(LogFile()), (Rule + lines.join(u"\r\n"_s) + u"\r\n"_s + Rule).toUtf8());
}

} // namespace
