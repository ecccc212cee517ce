/*
 * Tests that ShellStart and ShellStartImage start programs with their arguments passed unchanged,
 * in the given working folder, and that the runas verb goes through pkexec only for programs no
 * one but root can change; also tests ProcessesOfExecutable, CanOpenForWriting and CopyExecutable.
 * Each start test writes a small sh script that records what it received into a report file, then
 * polls for that file. Under the runas verb the pkexec that gets started is a recorder placed
 * first in PATH, so nothing is really elevated. Tests that change PATH, PKEXEC_UID or session
 * variables set them back after the calls, and the ones that need root skip without it.
 */
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/DataProtection.h"
#include "platform/ExecutableCopy.h"
#include "platform/FileDescriptor.h"
#include "platform/ProcessList.h"
#include "platform/Shell.h"
#include "platform/ShellStart.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// A file that cannot be opened reads as an empty array, so a report that never appeared gives no
// lines rather than an error.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Prepends the shebang line and leaves the file readable, writable and executable by its owner
// only; returns false if opening, writing or setting the permissions fails.
bool WriteScript(const QString& path, const QByteArray& body) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("#!/bin/sh\n" + body) > 0 &&
           file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A program that writes each of its arguments on a line of its own, then its working folder.
QString ArgumentRecorder(const QTemporaryDir& dir, const QString& report) {
    const QString path = dir.filePath(u"record"_s);
    // The recorder writes to report.part and renames it to report only at the end, so
    // WaitForReport, which waits only for report to exist, never reads half a list. The report
    // path sits inside single quotes as it is, so it must not contain a single quote.
    WriteScript(path, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + QFile::encodeName(report) +
                          ".part'\npwd >> '" + QFile::encodeName(report) + ".part'\nmv '" +
                          QFile::encodeName(report) + ".part' '" + QFile::encodeName(report) + "'\n");
    return path;
}

// Polls every 20 ms for up to 20 seconds, handling events meanwhile. If the time runs out it reads
// whatever is there, and a missing file gives no lines, so the caller's size check fails instead
// of the test hanging.
QStringList WaitForReport(const QString& report) {
    QDeadlineTimer deadline(20000);
    while (!QFile::exists(report) && !deadline.hasExpired())
        QTest::qWait(20);
    return QString::fromUtf8(ReadAll(report)).split(u'\n', Qt::SkipEmptyParts);
}

TEST(ShellStart, OpenHandsEveryArgumentOverWholeAndRunsInTheWorkingFolder) {
    QTemporaryDir dir;
    const QString report = dir.filePath(u"report"_s);
    const QString program = ArgumentRecorder(dir, report);
    const QString folder = dir.filePath(u"a folder 'with' \"quotes\" $(touch x)/"_s);
    ASSERT_TRUE(QDir().mkpath(folder));

    // The program gets two arguments, so the recorder writes three lines: the two arguments and
    // its working folder.
    ASSERT_TRUE(ShellStart({u"open"_s, program, {folder, u"-x ; y"_s}, folder}));

    const QStringList lines = WaitForReport(report);
    ASSERT_EQ(lines.size(), 3) << lines.join(u'|').toStdString();
    EXPECT_EQ(lines[0], folder);
    EXPECT_EQ(lines[1], u"-x ; y"_s);
    // Compared as canonical paths because folder ends in a slash and pwd prints no trailing slash.
    EXPECT_EQ(QDir(lines[2]).canonicalPath(), QDir(folder).canonicalPath());
    EXPECT_FALSE(QFile::exists(QDir(folder).filePath(u"x"_s)));
}

// pkexec is stood in for by a recorder of the same name first in PATH. It is given the program itself,
// by its path without links, and the program's arguments: nothing else of the caller's, no env and no
// variables, reaches what runs as root.
TEST(ShellStart, RunAsHasPkexecRunTheProgramItselfByItsPathWithoutLinks) {
    QTemporaryDir dir;
    const QString report = dir.filePath(u"report"_s);
    ASSERT_TRUE(QFile::rename(ArgumentRecorder(dir, report), dir.filePath(u"pkexec"_s)));
    const QString program = QFileInfo(u"/usr/bin/true"_s).canonicalFilePath();
    // The case depends on /usr/bin/true counting as a program only root can change. Otherwise
    // runas would refuse it and the test would show nothing about what pkexec is given.
    ASSERT_FALSE(ProgramOnlyRootCanChange(program).isEmpty()) << "a system program is root's";
    // The request names the program through this link, yet the first line expected at 315 is the
    // canonical path without links.
    ASSERT_TRUE(QFile::link(program, dir.filePath(u"link"_s)));
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(dir.path()) + ':' + oldPath);
    qputenv("DISPLAY", ":7");
    const QString folder = dir.path() + u"/program folder/"_s;
    ASSERT_TRUE(QDir().mkpath(folder));

    const bool started = ShellStart({u"runas"_s, dir.filePath(u"link"_s), {folder, u"a b"_s}, folder});
    // PATH is put back before any assertion, so a failed check cannot leave the test folder in
    // PATH for the tests after it.
    qputenv("PATH", oldPath);

    ASSERT_TRUE(started);
    const QStringList lines = WaitForReport(report);
    // Four lines: what pkexec received (the program, folder and "a b") plus the recorder's own
    // working folder, which is not compared.
    ASSERT_EQ(lines.size(), 4) << lines.join(u'|').toStdString();
    EXPECT_EQ(lines.mid(0, 3), (QStringList{program, folder, u"a b"_s}));
}

// Only a program that nobody but root can change is started elevated: not one of a user, not one that
// others may write, not one in a folder that someone else may write into or that is someone else's.
TEST(ShellStart, RunAsRefusesAProgramThatSomeoneButRootCouldChange) {
    QTemporaryDir dir(u"/tmp/ordvik-runas-XXXXXX"_s);
    ASSERT_TRUE(dir.isValid());
    const QString report = dir.filePath(u"report"_s);
    ASSERT_TRUE(QFile::rename(ArgumentRecorder(dir, report), dir.filePath(u"pkexec"_s)));
    const bool root = ::geteuid() == 0;
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // EXPECT rather than ASSERT inside these lambdas, because ASSERT_* can only be used in
    // functions that return void.
    const auto program = [&](const QString& path, mode_t mode) {
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        EXPECT_TRUE(QFile::copy(u"/usr/bin/true"_s, path));
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
        return path;
    };
    const auto chownTo = [](const QString& path, uid_t uid) {
        // A group of gid_t(-1) leaves the group as it is and changes only the owner.
        EXPECT_EQ(::chown(QFile::encodeName(path).constData(), uid, gid_t(-1)), 0);
        return path;
    };
    struct TCase {
        const char* Name;
        std::function<QString()> Make;
        bool RootOnly; // the case needs files of root's and of another user's
        bool Accepted;
    };
    // Each case makes its own subfolder, a to f, so one case's chmod or chown of a folder does not
    // affect any other case.
    const TCase cases[] = {
        {"root's program in root's folders", [&] { return program(dir.filePath(u"a/prog"_s), 0755); }, true,
         true},
        {"the user's program",
         [&] { return chownTo(program(dir.filePath(u"b/prog"_s), 0755), nobody->pw_uid); }, true, false},
        {"a program others may write", [&] { return program(dir.filePath(u"c/prog"_s), 0775); }, false,
         false},
        {"in a folder others may write into",
         [&] {
             const QString path = program(dir.filePath(u"d/prog"_s), 0755);
             EXPECT_EQ(::chmod(QFile::encodeName(dir.filePath(u"d"_s)).constData(), 0777), 0);
             return path;
         },
         false, false},
        {"in a folder of the user's",
         [&] {
             const QString path = program(dir.filePath(u"e/prog"_s), 0755);
             chownTo(dir.filePath(u"e"_s), nobody->pw_uid);
             return path;
         },
         true, false},
        {"a program that cannot run", [&] { return program(dir.filePath(u"f/prog"_s), 0644); }, false, false},
        {"a folder", [&] { return dir.path(); }, false, false},
        {"missing", [&] { return dir.filePath(u"missing"_s); }, false, false},
        {"a relative name", [] { return u"ordvikupd"_s; }, false, false},
    };
    const QByteArray oldPath = qgetenv("PATH");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Giving a file to another user needs root, so without root the cases that need it are
        // skipped.
        if (c.RootOnly && !root)
            continue;
        const QString path = c.Make();
        // Removing the report before each case keeps a report left by an earlier accepted case
        // from counting for this one.
        QFile::remove(report);
        qputenv("PATH", QFile::encodeName(dir.path()) + ':' + oldPath);
        const bool started = ShellStart({u"runas"_s, path, {}, {}});
        qputenv("PATH", oldPath);
        // The check and the start must agree: an empty result from ProgramOnlyRootCanChange means
        // refused, and a refused program is not started.
        EXPECT_EQ(ProgramOnlyRootCanChange(path).isEmpty(), !c.Accepted);
        EXPECT_EQ(started, c.Accepted);
        if (c.Accepted) {
            EXPECT_EQ(WaitForReport(report).value(0), path);
        } else {
            EXPECT_FALSE(QFile::exists(report)) << "pkexec was not started";
        }
    }
}

// An updater that pkexec runs as root starts the agent and the manifest's programs as the user who
// confirmed it, in that user's session: the user's runtime folder and session bus when they are the
// user's (never root's, which the elevated run may have been given), and the display it was given.
TEST(ShellStart, OpenUnderPkexecStartsAsTheInvokingUserInTheUsersSession) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as under pkexec";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    QTemporaryDir dir(u"/tmp/ordvik-open-XXXXXX"_s); // outside the private HOME, which nobody cannot enter
    ASSERT_TRUE(dir.isValid());
    // The folder has to be writable and searchable by others, because the program runs as nobody
    // and writes its report here.
    ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                      QFile::ReadOther | QFile::WriteOther |
                                                      QFile::ExeOther));
    const QString report = dir.filePath(u"report"_s);
    const QByteArray body = "{ id -u; printf '%s\\n' \"$HOME\" \"$1\" \"${XDG_RUNTIME_DIR-none}\" "
                            "\"${DBUS_SESSION_BUS_ADDRESS-none}\" \"${DISPLAY-none}\"; } > '" +
                            QFile::encodeName(report) + ".part'\nmv '" + QFile::encodeName(report) +
                            ".part' '" + QFile::encodeName(report) + "'\n";
    const QString program = dir.filePath(u"record"_s);
    ASSERT_TRUE(WriteScript(program, body));
    // Others need read as well as execute, since sh reads the script as it runs it for nobody.
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                   QFile::ReadOther | QFile::ExeOther));
    // The folders that the login makes for each user, the user's own with its session bus in it.
    const QString runtimeFolders = dir.filePath(u"run-user"_s);
    const QString runtime = runtimeFolders + u'/' + QString::number(nobody->pw_uid);
    const QString bus = runtime + u"/bus"_s;
    ASSERT_TRUE(QDir().mkpath(runtime));
    // A real Unix socket is bound at runtime/bus, so a socket exists where the user's session bus
    // is expected.
    const TFileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray busName = QFile::encodeName(bus);
    // sun_path must also hold the terminating zero. address starts out zeroed, so the memcpy
    // without a terminator still leaves one in place.
    ASSERT_LT(size_t(busName.size()), sizeof address.sun_path);
    std::memcpy(address.sun_path, busName.constData(), size_t(busName.size()));
    ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    SetUserRuntimeFolders(runtimeFolders);
    const QByteArray savedBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedDisplay = qgetenv("DISPLAY");
    // Root's own session values: the expectations show that the started program never gets them,
    // and that it gets either the user's values or none.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
    qputenv("XDG_RUNTIME_DIR", "/run/user/0");
    qputenv("DISPLAY", ":77");
    qputenv("PKEXEC_UID", QByteArray::number(nobody->pw_uid));
    struct TCase {
        const char* Name;
        uid_t Owner; // of the runtime folder and the bus
        QString Runtime, Bus;
    };
    // In the second case the folder and socket belong to root, so the script prints its "none"
    // default: neither variable reaches the program.
    const TCase cases[] = {
        {"the user's session", nobody->pw_uid, runtime, u"unix:path="_s + bus},
        {"a runtime folder of root's", 0, u"none"_s, u"none"_s},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // lchown changes the socket and folder themselves without following a link; owner 0 gets
        // group 0 with it.
        for (const QString& path : {runtime, bus})
            ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), c.Owner, c.Owner ? nobody->pw_gid : 0),
                      0);
        // Checks both ways of starting. From a descriptor, /bin/sh runs the same body with -c, so
        // "sh" becomes $0 and "a b" becomes $1, just as the named script gets "a b" as $1.
        for (const bool fromDescriptor : {false, true}) {
            SCOPED_TRACE(fromDescriptor ? "from a descriptor" : "by name");
            QFile::remove(report);
            bool started = false;
            if (fromDescriptor) {
                const TFileDescriptor shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
                started = ShellStartImage(shell.Get(), {u"open"_s,
                                                        u"/bin/sh"_s,
                                                        {u"-c"_s, QString::fromUtf8(body), u"sh"_s, u"a b"_s},
                                                        dir.path()});
            } else {
                started = ShellStart({u"open"_s, program, {u"a b"_s}, dir.path()});
            }
            ASSERT_TRUE(started);
            const QStringList lines = WaitForReport(report);
            // The lines in the order the script prints them: id -u, HOME, $1, runtime folder, bus
            // address and display.
            const QStringList expected{QString::number(nobody->pw_uid), QString::fromLocal8Bit(nobody->pw_dir),
                                       u"a b"_s, c.Runtime, c.Bus, u":77"_s};
            // Comparing the joined strings prints both reports in full when they differ.
            EXPECT_EQ(lines.join(u'\n').toStdString(), expected.join(u'\n').toStdString());
        }
    }
    qunsetenv("PKEXEC_UID");
    SetUserRuntimeFolders({});
    for (const auto& [name, value] :
         {std::pair{"DBUS_SESSION_BUS_ADDRESS", savedBus}, std::pair{"XDG_RUNTIME_DIR", savedRuntime},
          std::pair{"DISPLAY", savedDisplay}})
        value.isNull() ? qunsetenv(name) : qputenv(name, value);
}

// Elevated for a user, the user's folders come from the account PKEXEC_UID names, whatever the
// environment says: the caller could have set it to anything.
TEST(ShellStart, ElevatedTheUsersFoldersComeFromTheAccount) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as under pkexec";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const QString home = QString::fromLocal8Bit(nobody->pw_dir);
    const QString config = RoamingAppDataFolder();
    const QString data = UserDataFolder();
    ASSERT_FALSE(config.isEmpty());
    // If the environment already gave nobody's folder, the equality checks below could not show
    // that the folders came from the account.
    ASSERT_NE(config, home + u"/.config"_s);

    qputenv("PKEXEC_UID", QByteArray::number(nobody->pw_uid));
    const QString elevatedConfig = RoamingAppDataFolder();
    const QString elevatedData = UserDataFolder();
    const QString elevatedKey = TDataProtection::KeyFilePath();
    // PKEXEC_UID is cleared right after the three reads, so the checks at 496 and 497 see the
    // folders without elevation.
    qunsetenv("PKEXEC_UID");

    EXPECT_EQ(elevatedConfig, home + u"/.config"_s);
    EXPECT_EQ(elevatedData, home + u"/.local/share"_s);
    EXPECT_EQ(elevatedKey, home + u"/.local/share/Ordvik/key"_s);
    EXPECT_EQ(RoamingAppDataFolder(), config) << "without PKEXEC_UID the environment's again";
    EXPECT_EQ(UserDataFolder(), data);
}

TEST(ShellStart, RefusesAnUnknownVerbAndAMissingProgram) {
    // "print" is not a known verb, and a program that is missing is refused before any start.
    EXPECT_FALSE(ShellStart({u"print"_s, u"/bin/true"_s, {}, {}}));
    EXPECT_FALSE(ShellStart({u"open"_s, u"/nonexistent/program"_s, {}, {}}));
}

TEST(ShellStart, HandlerReceivesTheRequestInsteadOfAStart) {
    std::vector<TShellStartRequest> seen;
    // The handler gets the request and no process starts; its false return is what ShellStart
    // returns at 511.
    SetShellStartHandler([&](const TShellStartRequest& request) {
        seen.push_back(request);
        return false;
    });
    EXPECT_FALSE(ShellStart({u"open"_s, u"/bin/true"_s, {u"a b"_s}, u"/tmp"_s}));
    // The handler is cleared so that later tests start programs for real.
    SetShellStartHandler({});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Arguments, QStringList{u"a b"_s});
}

TEST(ShellStart, AnImageStartsFromItsDescriptorWithNothingElseOfTheCaller) {
    QTemporaryDir dir;
    const QString program = dir.filePath(u"program"_s);
    ASSERT_TRUE(QFile::copy(u"/bin/sh"_s, program));
    // The descriptor is opened on the copy of /bin/sh before the name is given to another file.
    const TFileDescriptor image(::open(QFile::encodeName(program).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(image.Valid());
    // What stands at the program's name by the time of the start is not what runs.
    ASSERT_TRUE(QFile::remove(program));
    ASSERT_TRUE(WriteScript(program, "touch '" + QFile::encodeName(dir.filePath(u"swapped"_s)) + "'\n"));
    const TFileDescriptor inherited(::open("/dev/null", O_RDONLY)); // without O_CLOEXEC
    const QString report = dir.filePath(u"report"_s);
    const QString folder = dir.filePath(u"work folder"_s);
    ASSERT_TRUE(QDir().mkpath(folder));
    // %1 becomes the inherited descriptor's number and %2 the report path.
    const QString script =
        u"{ printf '%s\\n' \"$1\"; pwd; test -e /proc/$$/fd/%1 && echo leaked; } > '%2.part'; "
        u"mv '%2.part' '%2'"_s.arg(inherited.Get())
            .arg(report);

    ASSERT_TRUE(ShellStartImage(image.Get(),
                                {u"open"_s, program, {u"-c"_s, script, u"sh"_s, u"$(touch x) y"_s}, folder}));

    const QStringList lines = WaitForReport(report);
    ASSERT_EQ(lines.size(), 2) << lines.join(u'|').toStdString();
    EXPECT_EQ(lines[0], u"$(touch x) y"_s);
    EXPECT_EQ(QDir(lines[1]).canonicalPath(), QDir(folder).canonicalPath());
    EXPECT_FALSE(QFile::exists(dir.filePath(u"swapped"_s)));
    EXPECT_FALSE(QFile::exists(QDir(folder).filePath(u"x"_s)));
    // A descriptor of -1 is refused, and so is a working folder that does not exist.
    EXPECT_FALSE(ShellStartImage(-1, {u"open"_s, program, {}, {}}));
    EXPECT_FALSE(ShellStartImage(image.Get(), {u"open"_s, program, {}, dir.filePath(u"no such folder"_s)}));
}

TEST(ProcessList, ProcessesOfAnExecutableAreFoundByItsPathAlsoAfterItWasReplaced) {
    QTemporaryDir dir;
    const QString program = dir.filePath(u"ordvikagent"_s);
    const QString elsewhere = dir.filePath(u"elsewhere/ordvikagent"_s);
    ASSERT_TRUE(QDir().mkpath(dir.filePath(u"elsewhere"_s)));
    ASSERT_TRUE(QFile::copy(u"/bin/sleep"_s, program));
    ASSERT_TRUE(QFile::copy(u"/bin/sleep"_s, elsewhere));
    ASSERT_TRUE(QFile::link(dir.path(), dir.filePath(u"link"_s)));
    // The file is writable while it does not run; at 569, once it runs, it is not.
    EXPECT_TRUE(CanOpenForWriting(program));
    EXPECT_TRUE(ProcessesOfExecutable(program).isEmpty());

    QProcess other;
    other.start(elsewhere, {u"30"_s});
    ASSERT_TRUE(other.waitForStarted());
    // A process of a same-named file in another folder does not count as a process of this file.
    EXPECT_TRUE(ProcessesOfExecutable(program).isEmpty()) << "the same name in another folder";

    QProcess process;
    process.start(program, {u"30"_s});
    ASSERT_TRUE(process.waitForStarted());
    EXPECT_EQ(ProcessesOfExecutable(program), QList<qint64>{process.processId()});
    EXPECT_EQ(ProcessesOfExecutable(dir.filePath(u"link/ordvikagent"_s)), QList<qint64>{process.processId()});
    EXPECT_FALSE(CanOpenForWriting(program));

    // A new file takes the name while the old one still runs.
    ASSERT_TRUE(QFile::copy(u"/bin/sleep"_s, program + u".new"_s));
    ASSERT_TRUE(QFile::remove(program));
    // The running process keeps the old, now unlinked file, while the new file takes its name. It
    // is still found by that path, and the new file, which nothing runs, is writable.
    ASSERT_TRUE(QFile::rename(program + u".new"_s, program));
    EXPECT_TRUE(CanOpenForWriting(program));
    EXPECT_EQ(ProcessesOfExecutable(program), QList<qint64>{process.processId()});

    process.kill();
    ASSERT_TRUE(process.waitForFinished());
    other.kill();
    other.waitForFinished();
    EXPECT_TRUE(ProcessesOfExecutable(program).isEmpty());
    // A file that does not exist cannot be opened for writing.
    EXPECT_FALSE(CanOpenForWriting(dir.filePath(u"missing"_s)));
}

TEST(ExecutableCopy, ReplacesAnyFileOrLinkWithAnOwnerOnlyExecutable) {
    QTemporaryDir dir;
    const QString source = dir.filePath(u"source"_s);
    ASSERT_TRUE(WriteScript(source, "exit 0\n"));
    const QString target = dir.filePath(u"ordvikupd"_s);
    ASSERT_TRUE(QFile::link(dir.filePath(u"elsewhere"_s), target));

    ASSERT_TRUE(CopyExecutable(source, target));

    EXPECT_FALSE(QFileInfo(target).isSymLink());
    EXPECT_FALSE(QFile::exists(dir.filePath(u"elsewhere"_s)));
    EXPECT_EQ(ReadAll(target), ReadAll(source));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
    // Only the owner's read, write and execute bits are set: 0700.
    EXPECT_EQ(info.st_mode & 07777, S_IRWXU);
    // The only two files are source and target.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::System).size(), 2); // no temporary left

    EXPECT_FALSE(CopyExecutable(dir.filePath(u"missing"_s), target));
    EXPECT_FALSE(CopyExecutable(dir.path(), target)); // a folder is no program
    // Failed copies leave the earlier target as it was.
    EXPECT_EQ(ReadAll(target), ReadAll(source));
}

TEST(ExecutableCopy, RunningImageIsTheRunningProgram) {
    QTemporaryDir dir;
    const QString target = dir.filePath(u"copy"_s);
    // The copy made from RunningImagePath has the same bytes as the test program that is running.
    ASSERT_TRUE(CopyExecutable(RunningImagePath(), target));
    EXPECT_EQ(ReadAll(target), ReadAll(QCoreApplication::applicationFilePath()));
}

} // namespace
