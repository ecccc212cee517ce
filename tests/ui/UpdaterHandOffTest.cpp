/*
 * Tests the hand-off from the running agent to the updater, and the request that starts an update.
 * Each test gets a temporary program folder whose path holds blanks, Cyrillic letters and a
 * trailing slash. It also gets a separate work folder, set in ProgramOptions, and a shell script
 * standing in for the agent executable. RunUpdater receives a TUpdaterHandOff built from these
 * paths and a callback that only counts exit requests. Process starts either really happen or are
 * captured through SetShellStartHandler. Each test then checks the log lines, the copy in the work
 * folder and the captured start requests. TearDown puts the global handler and logging back, so
 * the shared state does not leak into later tests.
 */
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "TestAccount.h"
#include "core/Log.h"
#include "core/Options.h"
#include "platform/ShellStart.h"
#include "ui/UpdaterHandOff.h"
#include "update/UpdateThread.h"

using namespace Qt::StringLiterals;

namespace {

// Log lines compared verbatim once LogLines has removed the time stamp. The updater logs
// WritableLine or UnwritableLine first, depending on how it judged the program folder, then
// RestartLine.
const QString WritableLine = u"Доступ на изменение папки программы есть, запрос прав доступ не нужен."_s;
const QString UnwritableLine =
    u"Доступ на изменение папки программы отсутствует, необходим запрос на повышение "
    u"прав доступа при обновлении."_s;
const QString RestartLine = u"Перезапуск программы для обновления."_s;
const QString NoCopyLine = u"Не удалось подготовить копию программы для обновления."_s;

// An unopenable file yields an empty array. A missing report or log then compares as empty instead
// of aborting the test.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates any earlier content, and a short write counts as failure. With the default empty
// permission set the mode stays as the file was created, so only callers that pass permissions
// change it.
bool WriteFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {}) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return permissions == QFile::Permissions() || file.setPermissions(permissions);
}

// A program that writes its first argument and its working folder to report and ends.
QByteArray ReportingScript(const QString& report) {
    // The report path is single-quoted inside the script and converted with encodeName, so
    // non-ASCII paths survive. printf writes $1 on the first line and the output of pwd on the
    // second, which the first test reads back.
    return "#!/bin/sh\nprintf '%s\\n%s\\n' \"$1\" \"$(pwd)\" > '" + QFile::encodeName(report) + "'\n";
}

class UpdaterHandOff : public ::testing::Test {
protected:
    // FProgramFolder deliberately ends in '/' and contains blanks and non-ASCII letters, so the
    // first test can check that the argument arrives unsplit and untrimmed. The agent script is
    // executable by its owner only.
    void SetUp() override {
        ASSERT_TRUE(FProgram.isValid());
        ASSERT_TRUE(FWork.isValid());
        FProgramFolder = FProgram.path() + u"/Program Files/Веларин/"_s;
        ASSERT_TRUE(QDir().mkpath(FProgramFolder));
        ProgramOptions.WorkFolder = FWork.path();
        ProgramOptions.Log = true;
        FSource = FProgram.path() + u"/agent"_s;
        ASSERT_TRUE(WriteFile(FSource, ReportingScript(FWork.path() + u"/report"_s),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    // ProgramOptions and the shell start handler are process-wide, so both are reset here even
    // when a test fails halfway.
    void TearDown() override {
        SetShellStartHandler({});
        ProgramOptions.Log = false;
    }

    // A fresh hand-off for each call. The exit callback only increments a counter, so a test can
    // check that RunUpdater asked the agent to exit once, or not at all.
    TUpdaterHandOff HandOff() {
        return {FSource, FProgramFolder, FWork.path(), [this] { ++FExitRequests; }};
    }
    void RecordStarts() {
        // The recorder reports every start as successful and launches nothing. Tests then inspect
        // the verb, file, arguments and working folder of each request.
        SetShellStartHandler([this](const TShellStartRequest& request) {
            FStarts.push_back(request);
            return true;
        });
    }
    // The fixed name at which the copy of the agent is expected in the work folder.
    QString Copy() const { return FWork.path() + u"/ordvikupd"_s; }
    // The log lines without their date-times.
    QStringList LogLines() const {
        QStringList lines;
        // Each log line is a date-time, three blanks and then the text. section(..., 1) keeps
        // everything after the first three-blank separator, so "T   text" becomes "text". Empty
        // lines from the trailing newline are skipped.
        for (const QString& line : QString::fromUtf8(ReadAll(LogFilePath())).split(u'\n', Qt::SkipEmptyParts))
            lines << line.section(u"   "_s, 1);
        return lines;
    }

    QTemporaryDir FProgram;
    QTemporaryDir FWork;
    QString FProgramFolder;
    QString FSource;
    int FExitRequests = 0;
    std::vector<TShellStartRequest> FStarts;
};

TEST_F(UpdaterHandOff, WritableFolderStartsTheCopyOpenWithTheFolderAsItsOneArgument) {
    // A leftover test file is replaced by the test and then removed with it.
    ASSERT_TRUE(WriteFile(FProgramFolder + u"ordvikagent.zzz"_s, "left over"));

    // No handler is recorded in this test, so the copy is really started and writes the report.
    EXPECT_TRUE(RunUpdater(HandOff()));

    EXPECT_EQ(FExitRequests, 1);
    EXPECT_FALSE(QFile::exists(FProgramFolder + u"ordvikagent.zzz"_s));
    EXPECT_EQ(LogLines(), (QStringList{WritableLine, RestartLine}));
    const QFileInfo copy(Copy());
    ASSERT_TRUE(copy.isFile());
    // The copy must be a regular file with the source's bytes and must stay executable, not a link
    // back to the source.
    EXPECT_FALSE(copy.isSymLink());
    EXPECT_TRUE(copy.isExecutable());
    EXPECT_EQ(ReadAll(Copy()), ReadAll(FSource));

    // The copy really ran: it got the folder whole, blanks and trailing "/" included, and ran in it.
    const QString report = FWork.path() + u"/report"_s;
    // The copy runs on its own, so the test polls for two newline-ended lines for up to 20
    // seconds, processing events every 20 ms.
    QDeadlineTimer deadline(20000);
    while (ReadAll(report).count('\n') < 2 && !deadline.hasExpired())
        QTest::qWait(20);
    const QStringList lines = QString::fromUtf8(ReadAll(report)).split(u'\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0], FProgramFolder);
    // The working folder is compared through canonical paths because pwd may print a resolved
    // form. The first line must match the folder string exactly, trailing '/' included.
    EXPECT_EQ(QDir(lines[1]).canonicalPath(), QDir(FProgramFolder).canonicalPath());
}

// A folder that cannot be written has its own executable, which only root can change, started
// elevated: no copy in the user's work folder, which any program of the user could swap before the
// administrator confirms, and no test file left behind.
TEST_F(UpdaterHandOff, UnwritableFolderStartsItsOwnExecutableRunAs) {
    // Only root can create an executable owned by root, so without root the case cannot be set up.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the program folder's executable is root's";
    // Copied while running as root, so the executable in the folder is root's. The folder then
    // loses every write bit.
    ASSERT_TRUE(QFile::copy(u"/usr/bin/true"_s, FProgramFolder + u"ordvikagent"_s));
    ASSERT_TRUE(QFile::setPermissions(FProgramFolder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther |
                                                          QFile::ExeOther));
    RecordStarts();
    QString failure;
    bool started = false;
    {
        // TWithoutDacOverride is held only around the call, so the root process judges the folder
        // unwritable the way an ordinary user would. The scope closes before permissions are
        // restored.
        const TWithoutDacOverride asTheUser;
        started = RunUpdater(HandOff(), &failure);
    }
    // Write permission is restored so the temporary folder can be removed at the end.
    QFile::setPermissions(FProgramFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    EXPECT_TRUE(started);
    EXPECT_TRUE(failure.isEmpty());
    ASSERT_EQ(FStarts.size(), 1u);
    EXPECT_EQ(FStarts[0].Verb, u"runas"_s);
    EXPECT_EQ(FStarts[0].File, FProgramFolder + u"ordvikagent"_s);
    // Exactly one argument: the program folder string, passed unchanged.
    EXPECT_EQ(FStarts[0].Arguments, QStringList{FProgramFolder});
    EXPECT_EQ(FStarts[0].WorkingFolder, FProgramFolder);
    EXPECT_FALSE(QFile::exists(FProgramFolder + u"ordvikagent.zzz"_s));
    EXPECT_FALSE(QFile::exists(Copy())) << "no copy in the work folder";
    EXPECT_EQ(FExitRequests, 1);
    EXPECT_EQ(LogLines(), (QStringList{UnwritableLine, RestartLine}));
}

// An executable that is missing, or that someone but root could change, is not started elevated; the
// agent keeps running and says why.
TEST_F(UpdaterHandOff, AnExecutableThatIsNotOnlyRootsStartsNothing) {
    // In the root case the executable is given to this account, so that it is not root's.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct TCase {
        const char* Name;
        QString ProgramFolder;
        std::function<void(const QString& folder)> Prepare;
    };
    // One case has no folder at all, so its executable is missing. In the other the executable was
    // copied by the current user, and when that user is root it is handed to nobody.
    const TCase cases[] = {
        {"program folder gone", FProgram.path() + u"/gone/"_s, [](const QString&) {}},
        {"executable of the user", FProgramFolder,
         [&](const QString& folder) {
             ASSERT_TRUE(QFile::copy(u"/usr/bin/true"_s, folder + u"ordvikagent"_s));
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(QFile::encodeName(folder + u"ordvikagent"_s).constData(), nobody->pw_uid,
                                   nobody->pw_gid),
                           0);
             }
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FStarts.clear();
        FExitRequests = 0;
        QFile::remove(LogFilePath());
        RecordStarts();
        c.Prepare(c.ProgramFolder);
        // The fixture's folder is made unwritable in both cases, so the updater takes the elevated
        // path and then refuses at the executable check.
        QFile::setPermissions(FProgramFolder, QFile::ReadOwner | QFile::ExeOwner);
        TUpdaterHandOff handOff = HandOff();
        handOff.ProgramFolder = c.ProgramFolder;
        QString failure;
        bool started = true;
        {
            const TWithoutDacOverride asTheUser;
            // The override is held only around the call, as in the previous test.
            started = RunUpdater(handOff, &failure);
        }
        QFile::setPermissions(FProgramFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        EXPECT_FALSE(started);
        EXPECT_TRUE(FStarts.empty());
        EXPECT_EQ(FExitRequests, 0);
        // The refusal is UpdaterNotProtectedText filled with the executable's full path. It is
        // returned through failure and also logged after the two usual lines.
        const QString refusal = UpdaterNotProtectedText.arg(c.ProgramFolder + u"ordvikagent"_s);
        EXPECT_EQ(failure, refusal);
        EXPECT_EQ(LogLines(), (QStringList{UnwritableLine, RestartLine, refusal}));
        EXPECT_FALSE(QFile::exists(Copy()));
    }
}

// A copy that cannot be made must not start whatever stands at the copy's name, least of all elevated;
// the agent then keeps running.
TEST_F(UpdaterHandOff, FailedCopyStartsNothingAndDoesNotExit) {
    struct TCase {
        const char* Name;
        bool MissingSource;
        bool MissingWorkFolder;
    };
    for (const TCase& c :
         {TCase{"missing executable", true, false}, TCase{"missing work folder", false, true}}) {
        SCOPED_TRACE(c.Name);
        FStarts.clear();
        FExitRequests = 0;
        RecordStarts();
        // A stale executable already stands at the copy's name before each case. The updater must
        // not start it, whether elevated or not.
        ASSERT_TRUE(WriteFile(Copy(), "#!/bin/sh\necho stale\n", QFile::ReadOwner | QFile::ExeOwner));
        TUpdaterHandOff handOff = HandOff();
        if (c.MissingSource)
            handOff.Executable = FProgram.path() + u"/no such agent"_s;
        if (c.MissingWorkFolder)
            handOff.WorkFolder = FWork.path() + u"/gone"_s;
        QFile::remove(LogFilePath());

        EXPECT_FALSE(RunUpdater(handOff));

        EXPECT_TRUE(FStarts.empty());
        EXPECT_EQ(FExitRequests, 0);
        // Writability is judged and the restart announced before copying, so NoCopyLine comes
        // third.
        EXPECT_EQ(LogLines(), (QStringList{WritableLine, RestartLine, NoCopyLine}));
        // The pattern catches temporaries beside the copy's name, not the stale file itself.
        const QStringList leftovers = QDir(FWork.path()).entryList({u"ordvikupd.*"_s}, QDir::Files);
        EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(u' ').toStdString();
    }
}

// An earlier copy that still runs cannot be written over, but a new one takes its name all the same.
TEST_F(UpdaterHandOff, SecondHandOffReplacesACopyThatStillRuns) {
    RecordStarts();
    // The first hand-off copies a real sleep program, so the copy can be kept running.
    ASSERT_TRUE(QFile::copy(u"/bin/sleep"_s, FSource + u"-sleep"_s));
    TUpdaterHandOff first = HandOff();
    first.Executable = FSource + u"-sleep"_s;
    ASSERT_TRUE(RunUpdater(first));
    QProcess running;
    // Runs for 30 seconds, well past the second hand-off; it is killed below.
    running.start(Copy(), {u"30"_s});
    ASSERT_TRUE(running.waitForStarted());
    {
        QFile busy(Copy());
        EXPECT_FALSE(busy.open(QIODevice::WriteOnly | QIODevice::Append)); // ETXTBSY
    }

    // The second hand-off has to put the new source at the same name while the old copy is still
    // executing.
    EXPECT_TRUE(RunUpdater(HandOff()));

    // Killed before the checks so the process does not outlive the test.
    running.kill();
    running.waitForFinished();
    ASSERT_EQ(FStarts.size(), 2u);
    EXPECT_EQ(FStarts[1].Verb, u"open"_s);
    EXPECT_EQ(ReadAll(Copy()), ReadAll(FSource));
    EXPECT_TRUE(QFileInfo(Copy()).isExecutable());
    // Each successful hand-off asks for exit once.
    EXPECT_EQ(FExitRequests, 2);
}

TEST(RequestUpdate, WithoutAThreadOnlyLogs) {
    QTemporaryDir work;
    ProgramOptions.WorkFolder = work.path();
    ProgramOptions.Log = true;

    // With a null thread nothing but the call line is expected in the log.
    RequestUpdate(nullptr);

    // Logging is turned off before the log is read, so nothing more is appended.
    ProgramOptions.Log = false;
    const QStringList lines = QString::fromUtf8(ReadAll(LogFilePath())).split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1);
    // Matched by suffix because each line starts with a date-time.
    EXPECT_TRUE(lines[0].endsWith(u"   Вызов обновления программы."_s));
}

// ApplyUpdate stays set even when the thread refuses the forced check, so its next check saves.
TEST(RequestUpdate, SetsApplyUpdateAndForcesACheck) {
    TUpdateThread thread(true);
    QStringList threadLines;
    // Collects the thread's own log lines. The thread is never resumed in this test.
    thread.OnLog = [&](TThread*, const QString& text, int) { threadLines << text; };

    RequestUpdate(&thread);

    EXPECT_TRUE(thread.ApplyUpdate);
    EXPECT_EQ(threadLines.size(), 1); // the refusal of a thread that is not waiting
}

} // namespace
