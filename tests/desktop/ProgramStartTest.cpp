// The real program as it starts: no file beside it changes the code it loads, and run as root for a
// user it does nothing but the updater's work in its own root-only folder.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HangGuard.h"
#include "TestAccount.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "TestPki.h"
#include "TestServer.h"
#include "XWindows.h"
#include "platform/CodeSignature.h"

using namespace Qt::StringLiterals;

namespace {

const QString BadStartTitle = u"Веларин"_s;
const QString MainTitle = u"Веларин версии 1.0"_s;
const QString UpdaterTitle = u"Веларин - обновление"_s;

// A copy of the built agent alone in a new folder, so that what a test lays beside it reaches no other
// test.
struct TAgentCopy {
    explicit TAgentCopy(const QString& folderTemplate) : Folder(folderTemplate) {
        Path = Folder.filePath(u"ordvikagent"_s);
        Ready = Folder.isValid() && QFile::copy(QStringLiteral(ORDVIK_BINARY_DIR "/ordvikagent"), Path);
    }
    QTemporaryDir Folder;
    QString Path;
    bool Ready = false;
};

// The first of the program's window titles that the window manager shows; empty when the program ended
// first.
QString FirstProgramTitle(const QProcess& process) {
    QString found;
    [[maybe_unused]] const bool ended = QTest::qWaitFor(
        [&] {
            for (const QString& title : XManagedWindowTitles())
                if (title == BadStartTitle || title == MainTitle || title == UpdaterTitle)
                    found = title;
            return !found.isEmpty() || process.state() == QProcess::NotRunning;
        },
        HangGuardMs);
    return found;
}

// Ends the program as the session would, and waits until its windows are gone.
void EndProgram(QProcess& process) {
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(HangGuardMs)) {
            process.kill();
            process.waitForFinished();
        }
    }
    EXPECT_TRUE(QTest::qWaitFor(
        [] {
            const QStringList titles = XManagedWindowTitles();
            return !titles.contains(BadStartTitle) && !titles.contains(MainTitle) &&
                   !titles.contains(UpdaterTitle);
        },
        HangGuardMs))
        << "the program's windows are gone";
}

// Every entry below folder with its owner, rights and, for a file, its bytes, links not followed.
QStringList Snapshot(const QString& folder) {
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        QString entry = u"%1 uid=%2 mode=%3"_s.arg(path).arg(info.st_uid).arg(info.st_mode, 0, 8);
        if (S_ISREG(info.st_mode))
            entry += u' ' + QString::fromLatin1(ReadFileText(path).c_str()).toHtmlEscaped();
        else if (S_ISLNK(info.st_mode))
            entry += u" -> "_s + QFile::symLinkTarget(path);
        entries.append(entry);
    }
    entries.sort();
    return entries;
}

// The environment of the program as pkexec runs it as root for user, whose home (in the account database
// the test writes into accounts) is home; HOME is root's.
QProcessEnvironment ElevatedEnvironment(const passwd* user, const QString& home, const QString& rootHome,
                                        const QString& accounts) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& key : env.keys())
        if (key.startsWith(u"XDG_"_s))
            env.remove(key);
    env.insert(u"HOME"_s, rootHome);
    env.insert(u"PKEXEC_UID"_s, QString::number(user->pw_uid));
    env.insert(TestAccountEnvironment(accounts, QString::fromLocal8Bit(user->pw_name), user->pw_uid,
                                      user->pw_gid, home));
    return env;
}

} // namespace

// A qt.conf or qt6.conf in the program folder names a folder of plugins whose platform plugin has the
// name of the desktop's: the agent loads none of it and starts on the platform of its own Qt.
TEST(ProgramStart, AQtConfBesideTheAgentLoadsNoLibraryAndTheAgentStarts) {
    const QString plugins = QStringLiteral(ORDVIK_LOAD_MARK_XCB_PLUGINS);
    ASSERT_TRUE(QFileInfo(plugins + u"/platforms"_s).isDir()) << "build the load-mark plugins first";
    for (const QString& name : {u"qt.conf"_s, u"qt6.conf"_s}) {
        SCOPED_TRACE(name.toStdString());
        TAgentCopy agent(TestHome() + u"/program-XXXXXX"_s);
        ASSERT_TRUE(agent.Ready);
        WriteFileBytes(agent.Folder.filePath(name), "[Paths]\nPrefix=" + QFile::encodeName(plugins) +
                                                        "\nPlugins=" + QFile::encodeName(plugins) +
                                                        "\nTranslations=" + QFile::encodeName(plugins) +
                                                        "\n");
        const QString home = TestHome() + u"/run-"_s + name;
        const QString work = home + u"/.config/Ordvik/OrdvikAgent"_s;
        const QString loadMark = home + u"/loaded"_s;
        ASSERT_TRUE(QDir().mkpath(work));
        ASSERT_TRUE(QDir().mkpath(home + u"/tmp"_s));
        // The log on, no splash, and a certificate identifier that matches nothing: the start asks nothing.
        WriteFileBytes(work + u"/ordvikagent.ini"_s,
                       "[Common]\nWinStatus=0\n[Options]\nLog=1\nLogo=0\nCertID=00\n");
        QProcessEnvironment env = EnvironmentWithHome(home);
        env.insert(u"ORDVIK_LOAD_MARK"_s, loadMark);
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(agent.Path, QStringList{});
        ASSERT_TRUE(process.waitForStarted());
        const QString title = FirstProgramTitle(process);
        EndProgram(process);
        EXPECT_FALSE(QFileInfo::exists(loadMark)) << "a plugin that the file names was loaded";
        EXPECT_EQ(title.toStdString(), MainTitle.toStdString()) << process.readAll().toStdString();
    }
}

// Run as root for a user, as pkexec runs it, the agent takes only the updater's start for the folder of
// its own executable, and only when only root can change that executable. Every other start shows the
// bad-start box and changes nothing: no file of root's in the user's home, nothing written through the
// user's link to a file of the system's.
TEST(ProgramStart, RunAsRootForAUserOnlyTheUpdaterOfItsOwnRootOnlyFolderStarts) {
    if (const std::string why = ElevatedRunUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    const passwd* nobody = ::getpwnam("nobody");
    QTemporaryDir homeDir(
        u"/tmp/ordvik-home-XXXXXX"_s); // outside the private HOME, which nobody cannot enter
    QTemporaryDir system(u"/tmp/ordvik-system-XXXXXX"_s);
    QTemporaryDir rootHome(u"/tmp/ordvik-root-XXXXXX"_s);
    QTemporaryDir accounts(u"/tmp/ordvik-accounts-XXXXXX"_s);
    QTemporaryDir other(u"/tmp/ordvik-other-XXXXXX"_s);
    QTemporaryDir links(u"/tmp/ordvik-links-XXXXXX"_s);
    ASSERT_TRUE(homeDir.isValid() && system.isValid() && rootHome.isValid() && accounts.isValid() &&
                other.isValid() && links.isValid());
    const QString home = homeDir.path();
    const QString work = home + u"/.config/Ordvik/OrdvikAgent"_s;
    ASSERT_TRUE(QDir().mkpath(work));
    const QString systemFile = system.filePath(u"settings"_s);
    WriteFileBytes(systemFile, "untouched\n");
    ASSERT_TRUE(QFile::setPermissions(systemFile, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                                      QFile::ReadOther));
    ASSERT_TRUE(QFile::link(systemFile, work + u"/ordvikagent.ini"_s));
    ASSERT_EQ(QProcess::execute(u"/bin/chown"_s,
                                {u"-R"_s, u"%1:%2"_s.arg(nobody->pw_uid).arg(nobody->pw_gid), home}),
              0);

    // The agent in a folder of root's that only root may change, and one whose executable is the user's.
    TAgentCopy own(u"/tmp/ordvik-program-XXXXXX"_s);
    TAgentCopy usersOwn(u"/tmp/ordvik-program-XXXXXX"_s);
    ASSERT_TRUE(own.Ready && usersOwn.Ready);
    ASSERT_EQ(::chown(QFile::encodeName(usersOwn.Path).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_TRUE(QFile::copy(own.Path, other.filePath(u"ordvikagent"_s)));
    const QString ownLink = links.filePath(u"program"_s);
    ASSERT_TRUE(QFile::link(own.Folder.path(), ownLink));

    const QProcessEnvironment env = ElevatedEnvironment(nobody, home, rootHome.path(), accounts.path());

    struct TCase {
        const char* Name;
        const TAgentCopy& Agent;
        QStringList Args;
        QString Title;
    };
    const TCase cases[] = {
        {"no argument", own, {}, BadStartTitle},
        {"a folder that is not its own", own, {other.path()}, BadStartTitle},
        {"its own folder, the executable the user's",
         usersOwn,
         {usersOwn.Folder.path() + u'/'},
         BadStartTitle},
        {"its own folder", own, {own.Folder.path() + u'/'}, UpdaterTitle},
        {"its own folder through a link", own, {ownLink}, UpdaterTitle},
    };
    const QStringList before = Snapshot(home);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setWorkingDirectory(u"/"_s);
        process.start(c.Agent.Path, c.Args);
        ASSERT_TRUE(process.waitForStarted());
        const QString title = FirstProgramTitle(process);
        EndProgram(process);
        EXPECT_EQ(title.toStdString(), c.Title.toStdString()) << process.readAll().toStdString();
        if (c.Title == BadStartTitle) {
            EXPECT_EQ(Snapshot(home).join(u'\n').toStdString(), before.join(u'\n').toStdString())
                << "the user's home is as it was";
        }
        EXPECT_EQ(ReadFileText(systemFile), "untouched\n");
        EXPECT_EQ(FileMode(systemFile), 0644);
        for (const QString& entry : Snapshot(home))
            EXPECT_FALSE(entry.contains(u" uid=0 "_s)) << entry.toStdString();
    }
}

// pkexec hands the caller's umask on. Run as root for a user who cleared it, the updater still makes
// nothing in its program folder that its group or others may write: a new folder is 0755, a new file
// 0644, a new signed program 0755, and a replaced file keeps its mode less group and other write.
TEST(ProgramStart, AnElevatedUpdateUnderAClearedUmaskLeavesNothingOthersMayWrite) {
    if (const std::string why = ElevatedRunUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    const passwd* nobody = ::getpwnam("nobody");
    QTemporaryDir homeDir(u"/tmp/ordvik-home-XXXXXX"_s);
    QTemporaryDir rootHome(u"/tmp/ordvik-root-XXXXXX"_s);
    QTemporaryDir accounts(u"/tmp/ordvik-accounts-XXXXXX"_s);
    QTemporaryDir served(u"/tmp/ordvik-served-XXXXXX"_s);
    ASSERT_TRUE(homeDir.isValid() && rootHome.isValid() && accounts.isValid() && served.isValid());

    // The agent in a folder of root's alone, signed by the publisher, so that it installs the
    // publisher's programs.
    TAgentCopy agent(u"/tmp/ordvik-program-XXXXXX"_s);
    ASSERT_TRUE(agent.Ready);
    const auto publisher = LoadPemClientCert(TestPkiFile(u"client.pem"_s), TestPkiFile(u"client.key"_s));
    ASSERT_TRUE(publisher);
    QString error;
    ASSERT_TRUE(SignFile(agent.Path, publisher->Certificate(), publisher->PrivateKey(), agent.Path, &error))
        << error.toStdString();
    const QString tool = served.filePath(u"tool"_s);
    ASSERT_TRUE(SignFile(u"/bin/true"_s, publisher->Certificate(), publisher->PrivateKey(), tool, &error))
        << error.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(agent.Path).constData(), 0755), 0);
    const QString program = agent.Folder.path();
    WriteFileBytes(program + u"/old.txt"_s, "old\n");
    ASSERT_EQ(::chmod(QFile::encodeName(program + u"/old.txt"_s).constData(), 0666), 0);
    const timespec epoch[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(program + u"/old.txt"_s).constData(), epoch, 0), 0);

    TTestServer server;
    const std::string toolBytes = ReadFileText(tool);
    server.Http().Get(
        R"(/files/(.+))", [&toolBytes](const httplib::Request& request, httplib::Response& response) {
            const std::string name = request.matches[1].str();
            response.set_content(name == "tool" ? toolBytes : name + "\n", "application/octet-stream");
        });
    ASSERT_TRUE(server.Start());
    QByteArray items;
    for (const QString& name : {u"platformthemes/readme.txt"_s, u"bin/tool"_s, u"old.txt"_s})
        items += "<file><name>n</name><filename>" + name.toUtf8() +
                 "</filename><date>Sun, 06 Nov 1994 08:49:37 GMT</date><url>" +
                 server.Url(u"files/"_s + QFileInfo(name).fileName()).toUtf8() + "</url></file>";
    const QString home = homeDir.path();
    const QString work = home + u"/.config/Ordvik/OrdvikAgent"_s;
    ASSERT_TRUE(QDir().mkpath(work));
    WriteFileBytes(work + u"/ordvikagent.xml"_s, "<?xml version=\"1.0\"?>\n<application><pre_run/><update>" +
                                                     items + "</update><post_run/><delete/></application>\n");
    ASSERT_EQ(QProcess::execute(u"/bin/chown"_s,
                                {u"-R"_s, u"%1:%2"_s.arg(nobody->pw_uid).arg(nobody->pw_gid), home}),
              0);

    const QProcessEnvironment env = ElevatedEnvironment(nobody, home, rootHome.path(), accounts.path());
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(u"/"_s);
    process.setChildProcessModifier([] { ::umask(0); });
    process.start(agent.Path, {program});
    ASSERT_TRUE(process.waitForStarted());
    // The last file to install is the one that stood there already.
    const bool installed = QTest::qWaitFor(
        [&] {
            return ReadFileText(program + u"/old.txt"_s) == "old.txt\n" ||
                   process.state() == QProcess::NotRunning;
        },
        HangGuardMs);
    EndProgram(process);
    ASSERT_TRUE(installed);
    ASSERT_EQ(ReadFileText(program + u"/old.txt"_s), "old.txt\n") << process.readAll().toStdString();

    EXPECT_EQ(ReadFileText(program + u"/platformthemes/readme.txt"_s), "readme.txt\n");
    const struct {
        const char* Name;
        int Mode;
    } expected[] = {
        {"platformthemes", 0755}, {"platformthemes/readme.txt", 0644}, {"bin", 0755}, {"bin/tool", 0755},
        {"old.txt", 0644},
    };
    for (const auto& e : expected)
        EXPECT_EQ(FileMode(program + u'/' + QString::fromLatin1(e.Name)), e.Mode) << e.Name;
    EXPECT_EQ(QProcess::execute(program + u"/bin/tool"_s, {}), 0);
}
