// The folder of one run, as the updater makes it in the user's work folder.

#include "platform/PrivateFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ChildTest.h"
#include "HangGuard.h"
#include "TestAccount.h"
#include "TestFiles.h"

using namespace Qt::StringLiterals;

namespace {

struct stat StatOf(const QString& path) {
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

// Runs inside the child that the next test starts, as root for the user PKEXEC_UID names: makes a run
// folder with a download in it and ends the way a killed process does, without any clean-up.
CHILD_TEST_F(PrivateFolderChild, ::testing::Test, AKilledRunLeavesItsFolder, "ORDVIK_RUN_FOLDER_PARENT") {
    const QString parent = qEnvironmentVariable("ORDVIK_RUN_FOLDER_PARENT");
    const TPrivateFolder folder(parent, u"update."_s);
    ASSERT_TRUE(folder.Valid());
    ASSERT_GE(folder.CreateFile(u"download0.tmp"_s), 0);
    std::_Exit(0);
}

// A run of the updater that pkexec started is killed: its folder in the user's work folder is the
// user's, so the user can remove it, and the next run removes it by itself.
TEST(PrivateFolder, AKilledElevatedRunLeavesWhatTheUserCanRemove) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as under pkexec";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    QTemporaryDir work(u"/tmp/ordvik-work-XXXXXX"_s); // outside the private HOME, which nobody cannot enter
    ASSERT_TRUE(work.isValid());
    ASSERT_EQ(::chown(QFile::encodeName(work.path()).constData(), uid, gid), 0);
    const auto killedRun = [&] {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"ORDVIK_RUN_FOLDER_PARENT"_s, work.path());
        environment.insert(u"PKEXEC_UID"_s, QString::number(uid));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {u"--gtest_filter=PrivateFolderChild.AKilledRunLeavesItsFolder"_s});
        // A guard against a hang only.
        EXPECT_TRUE(child.waitForFinished(HangGuardMs));
        EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
        const QStringList left =
            QDir(work.path()).entryList({u"update.*"_s}, QDir::Dirs | QDir::NoDotAndDotDot);
        EXPECT_EQ(left.size(), 1);
        return left.isEmpty() ? QString() : work.filePath(left[0]);
    };

    const QString first = killedRun();
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(StatOf(first).st_uid, uid);
    EXPECT_EQ(StatOf(first).st_gid, gid);
    EXPECT_EQ(FileMode(first), 0700);
    const QString setpriv = u"/usr/bin/setpriv"_s;
    ASSERT_TRUE(QFileInfo(setpriv).isExecutable());
    EXPECT_EQ(
        QProcess::execute(setpriv, {u"--reuid=%1"_s.arg(uid), u"--regid=%1"_s.arg(gid), u"--clear-groups"_s,
                                    u"--"_s, u"/bin/rm"_s, u"-r"_s, u"--"_s, first}),
        0);
    EXPECT_FALSE(QFileInfo::exists(first)) << "the user removes it";

    const QString second = killedRun();
    ASSERT_FALSE(second.isEmpty());
    // As an earlier version left it: root's, which the elevated run, holding to the user's rights,
    // leaves alone as the user would have to.
    const QString rootsOwn = work.filePath(u"update.R00t5s"_s);
    ASSERT_TRUE(QDir().mkpath(rootsOwn));
    ASSERT_TRUE(QFile(rootsOwn + u"/download0.tmp"_s).open(QIODevice::WriteOnly));
    const QString othersOwn = work.filePath(u"update.0ther5"_s);
    ASSERT_TRUE(QDir().mkpath(othersOwn));
    ASSERT_EQ(::chown(QFile::encodeName(othersOwn).constData(), uid + 1, gid), 0);
    qputenv("PKEXEC_UID", QByteArray::number(uid));
    TPrivateFolder::RemoveStale(work.path(), u"update."_s);
    qunsetenv("PKEXEC_UID");
    EXPECT_FALSE(QFileInfo::exists(second)) << "the next run removes it";
    EXPECT_TRUE(QFileInfo::exists(rootsOwn + u"/download0.tmp"_s)) << "a folder of root's is not the user's";
    EXPECT_TRUE(QFileInfo::exists(othersOwn)) << "a folder of a third user is none of this run's";
}

// A work folder that is a link into a folder of root's, or that belongs to someone else: the elevated
// run removes nothing there and makes no folder there.
TEST(PrivateFolder, AnElevatedRunTouchesNothingThroughAWorkFolderThatIsNotTheUsers) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as under pkexec";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    QTemporaryDir top(u"/tmp/ordvik-work-XXXXXX"_s);
    ASSERT_TRUE(top.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(top.path()).constData(), 0755), 0);
    const QString rootOnly = top.filePath(u"root-only"_s);
    ASSERT_TRUE(QDir().mkpath(rootOnly + u"/update.abc123"_s));
    WriteFileBytes(rootOnly + u"/update.abc123/important.db"_s, "root's data");
    // Even a folder of the user's inside it is reached only through root's folder.
    ASSERT_TRUE(QDir().mkpath(rootOnly + u"/update.Us3r00"_s));
    ASSERT_EQ(::chown(QFile::encodeName(rootOnly + u"/update.Us3r00"_s).constData(), nobody->pw_uid,
                      nobody->pw_gid),
              0);
    WriteFileBytes(rootOnly + u"/update.Us3r00/kept"_s, "x");
    ASSERT_EQ(::chmod(QFile::encodeName(rootOnly).constData(), 0700), 0);
    const QString home = top.filePath(u"home"_s);
    ASSERT_TRUE(QDir().mkpath(home));
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    const QString linked = home + u"/OrdvikAgent"_s;
    ASSERT_EQ(::symlink(QFile::encodeName(rootOnly).constData(), QFile::encodeName(linked).constData()), 0);
    ASSERT_EQ(::lchown(QFile::encodeName(linked).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    const QStringList before = QDir(rootOnly).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    const TElevatedFor elevated(nobody->pw_uid);
    for (const QString& parent : {linked, rootOnly}) {
        SCOPED_TRACE(parent.toStdString());
        TPrivateFolder::RemoveStale(parent, u"update."_s);
        const TPrivateFolder folder(parent, u"update."_s);
        EXPECT_FALSE(folder.Valid());
        EXPECT_EQ(QDir(rootOnly).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
        EXPECT_EQ(ReadFileText(rootOnly + u"/update.abc123/important.db"_s), "root's data");
        EXPECT_TRUE(QFileInfo::exists(rootOnly + u"/update.Us3r00/kept"_s));
    }
}

} // namespace
