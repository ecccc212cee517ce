#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestHome.h"
#include "core/Log.h"
#include "core/Options.h"

namespace {
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetupWorkFolder(ProgramOptions);
        ProgramOptions.Log = true;
        // One process may run several cases: each starts without a log.
        QFile::remove(LogFilePath());
        QFile::remove(Backup());
    }
    void TearDown() override { ProgramOptions.Log = false; }
    static QByteArray Read(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void Write(const QString& path, qint64 size, char fill) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, fill));
    }
    QString Backup() const { return LogFilePath() + QStringLiteral(".bak"); }
};
} // namespace

TEST_F(LogTest, OffCreatesNothing) {
    ProgramOptions.Log = false;
    LogMessage(QStringLiteral("x"));
    EXPECT_FALSE(QFile::exists(LogFilePath()));
}

TEST_F(LogTest, EntryFormatAndUtf8) {
    EXPECT_TRUE(LogFilePath().endsWith(QStringLiteral(".log")));
    LogMessage(QString());
    LogMessage(QStringLiteral("Программа запущена."));
    const QList<QByteArray> lines = Read(LogFilePath()).split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith("   "));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("   Программа запущена.").toUtf8()));
    EXPECT_TRUE(lines[2].isEmpty());
}

TEST_F(LogTest, RotationAtOneMebibyte) {
    Write(LogFilePath(), 0xFFFFF, 'a');
    LogMessage(QStringLiteral("appended"));
    EXPECT_GT(Read(LogFilePath()).size(), 0xFFFFF);
    EXPECT_FALSE(QFile::exists(Backup()));

    Write(Backup(), 10, 'o');
    Write(LogFilePath(), 0x100000, 'b');
    LogMessage(QStringLiteral("fresh"));
    const QByteArray now = Read(LogFilePath());
    EXPECT_TRUE(now.endsWith("   fresh\n"));
    EXPECT_EQ(now.count('\n'), 1);
    EXPECT_EQ(Read(Backup()), QByteArray(0x100000, 'b')) << "older backup replaced";
}

// A backup name that cannot be taken (a folder with something in it: neither deleted nor renamed
// over, also by root) loses no entry, and the next entry rotates once the name is free.
TEST_F(LogTest, BlockedRotationKeepsAppendingAndRotatesOnceTheNameIsFree) {
    ASSERT_TRUE(QDir().mkpath(Backup()));
    Write(Backup() + QStringLiteral("/inside"), 1, 'x');
    Write(LogFilePath(), 0x100000, 'a');
    LogMessage(QStringLiteral("kept"));
    LogMessage(QStringLiteral("kept too"));
    QByteArray now = Read(LogFilePath());
    EXPECT_TRUE(now.startsWith(QByteArray(0x100000, 'a')));
    EXPECT_TRUE(now.endsWith("   kept too\n")) << now.right(40).constData();
    EXPECT_EQ(now.count('\n'), 2);
    EXPECT_TRUE(QFileInfo(Backup()).isDir());

    ASSERT_TRUE(QDir(Backup()).removeRecursively());
    LogMessage(QStringLiteral("fresh"));
    now = Read(LogFilePath());
    EXPECT_TRUE(now.endsWith("   fresh\n"));
    EXPECT_EQ(now.count('\n'), 1);
    const QByteArray backup = Read(Backup());
    EXPECT_TRUE(backup.startsWith(QByteArray(0x100000, 'a')));
    EXPECT_TRUE(backup.endsWith("   kept too\n")) << "the grown file became the backup";
}

TEST_F(LogTest, EightThreadsNeverInterleave) {
    constexpr int perThread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                LogMessage(QStringLiteral("thread %1 entry %2 ").arg(t).arg(i) + QString(40, u'ж'));
        });
    for (auto& th : threads)
        th.join();
    const QList<QByteArray> lines = Read(LogFilePath()).split('\n');
    ASSERT_EQ(lines.size(), 8 * perThread + 1);
    const QByteArray tail = QString(40, u'ж').toUtf8();
    for (int i = 0; i < 8 * perThread; ++i)
        ASSERT_TRUE(lines[i].contains("thread ") && lines[i].endsWith(tail)) << i;
}

// Run as root for an unprivileged user, as the elevated updater copy runs: a link planted at the log's
// name is not followed, and a log it creates belongs to that user.
TEST_F(LogTest, ElevatedForAUserWritesOnlyThatUsersOwnLog) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as under pkexec";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("system-file"));
    Write(target, 3, 's');
    QFile::remove(LogFilePath());
    ASSERT_TRUE(QFile::link(target, LogFilePath()));
    qputenv("PKEXEC_UID", QByteArray::number(nobody->pw_uid));

    LogMessage(QStringLiteral("through the link"));
    EXPECT_EQ(Read(target), "sss");
    ASSERT_TRUE(QFile::remove(LogFilePath()));
    LogMessage(QStringLiteral("new log"));
    qunsetenv("PKEXEC_UID");

    EXPECT_TRUE(Read(LogFilePath()).endsWith("   new log\n"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(LogFilePath()).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody->pw_uid);
    EXPECT_EQ(info.st_gid, nobody->pw_gid);
}
