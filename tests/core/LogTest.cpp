#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <numeric>
#include <thread>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestFiles.h"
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

// Eight threads write across the rotation size together: the file is moved aside once, so the backup
// is the whole file that reached the size, the new file holds the rest, and no entry is lost, split
// or written twice. Without the lock most rounds go wrong; three leave it no chance to pass.
TEST_F(LogTest, EightThreadsAcrossTheRotationSizeRotateOnceAndLoseNoEntry) {
    constexpr int threads = 8;
    constexpr int perThread = 300;
    // About 120 bytes an entry: the size is crossed while every thread still writes, and what
    // follows stays far below a second rotation.
    const QByteArray before = QByteArray(0x100000 - 0x20000 - 1, 'a') + '\n';
    const QString tail(40, u'ж');
    static const QRegularExpression entry(QStringLiteral("^.*   thread (\\d) entry (\\d+) ") + tail + u'$');
    std::vector<int> all(perThread);
    std::iota(all.begin(), all.end(), 0);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        QFile::remove(Backup());
        ASSERT_NO_FATAL_FAILURE(WriteFileBytes(LogFilePath(), before));
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([t, &tail] {
                for (int i = 0; i < perThread; ++i)
                    LogMessage(QStringLiteral("thread %1 entry %2 ").arg(t).arg(i) + tail);
            });
        for (auto& writer : writers)
            writer.join();

        const QByteArray backup = Read(Backup());
        const QByteArray now = Read(LogFilePath());
        ASSERT_TRUE(backup.startsWith(before)) << "the backup is the file that reached the size";
        EXPECT_GE(backup.size(), 0x100000);
        EXPECT_LT(now.size(), 0x100000);
        EXPECT_FALSE(now.contains(before.left(100))) << "the new file starts with entries only";

        // Per thread, the entries in the order written: the backup's first, then the new file's.
        std::vector<std::vector<int>> written(threads);
        const QList<QByteArray> lines = (backup.mid(before.size()) + now).split('\n');
        ASSERT_TRUE(lines.last().isEmpty());
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            const QRegularExpressionMatch m = entry.match(QString::fromUtf8(lines[i]));
            ASSERT_TRUE(m.hasMatch()) << "a whole entry per line: " << lines[i].constData();
            written[m.captured(1).toInt()].push_back(m.captured(2).toInt());
        }
        for (int t = 0; t < threads; ++t)
            EXPECT_EQ(written[t], all) << "thread " << t;
    }
}

// Run as root for an unprivileged user, as the elevated updater copy runs: a link planted at the log's
// name is not followed, a log it creates belongs to that user, and a work folder that is not the
// user's gets none.
TEST_F(LogTest, ElevatedForAUserWritesOnlyThatUsersOwnLog) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as under pkexec";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("system-file"));
    Write(target, 3, 's');
    const QString rootsWork = ProgramOptions.WorkFolder;
    QTemporaryDir usersWork(QStringLiteral("/tmp/ordvik-work-XXXXXX")); // nobody cannot enter the HOME
    ASSERT_TRUE(usersWork.isValid());
    ASSERT_EQ(::chown(QFile::encodeName(usersWork.path()).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    ProgramOptions.WorkFolder = usersWork.path();
    ASSERT_TRUE(QFile::link(target, LogFilePath()));
    qputenv("PKEXEC_UID", QByteArray::number(nobody->pw_uid));

    LogMessage(QStringLiteral("through the link"));
    EXPECT_EQ(Read(target), "sss");
    ASSERT_TRUE(QFile::remove(LogFilePath()));
    LogMessage(QStringLiteral("new log"));
    ProgramOptions.WorkFolder = rootsWork;
    LogMessage(QStringLiteral("in root's folder"));
    qunsetenv("PKEXEC_UID");
    EXPECT_FALSE(QFile::exists(LogFilePath()));
    ProgramOptions.WorkFolder = usersWork.path();

    EXPECT_TRUE(Read(LogFilePath()).endsWith("   new log\n"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(LogFilePath()).constData(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody->pw_uid);
    EXPECT_EQ(info.st_gid, nobody->pw_gid);
    ProgramOptions.WorkFolder = rootsWork;
}
