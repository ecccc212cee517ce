// The event sound on whatever sound system the machine has: a machine without a sound card must not
// fill the terminal, and what went wrong is handed over once.

#include <QFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

#include "HangGuard.h"
#include "platform/Sound.h"

using namespace Qt::StringLiterals;

namespace {

// Sends this process's standard error to a file while it lives.
class TStderrCapture {
public:
    TStderrCapture() {
        EXPECT_TRUE(FFile.open());
        std::fflush(stderr);
        FSaved = ::dup(STDERR_FILENO);
        ::dup2(FFile.handle(), STDERR_FILENO);
    }
    ~TStderrCapture() { Restore(); }
    QByteArray Restore() {
        if (FSaved >= 0) {
            std::fflush(stderr);
            ::dup2(FSaved, STDERR_FILENO);
            ::close(FSaved);
            FSaved = -1;
        }
        QFile written(FFile.fileName());
        return written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
    }

private:
    QTemporaryFile FFile;
    int FSaved = -1;
};

TEST(SoundPlayerTest, TheSoundSystemsComplaintsReachTheHandlerOnceAndNeverTheTerminal) {
    const QString chime = QStringLiteral(ORDVIK_SOURCE_DIR "/resources/ordvikagent.wav");
    ASSERT_TRUE(QFile::exists(chime));
    std::mutex lock;
    QStringList reports;
    TStderrCapture capture;
    bool complained = false;
    {
        TSoundPlayer player([&](const QString& text) {
            std::lock_guard guard(lock);
            reports.append(text);
        });
        const auto reported = [&] {
            std::lock_guard guard(lock);
            return !reports.isEmpty();
        };
        player.PlaySoundFile(chime);
        // A machine with a working sound system reports nothing: the wait then simply runs out.
        complained = QTest::qWaitFor(reported, 5000);
        player.PlaySoundFile(chime);
        QTest::qWait(1500);
        player.PlaySoundFile(chime);
        QTest::qWait(1500);
    }
    const QByteArray terminal = capture.Restore();
    EXPECT_FALSE(terminal.contains("ALSA lib")) << terminal.constData();
    ASSERT_LE(reports.size(), 1) << reports.join(u'\n').toStdString();
    if (complained) {
        EXPECT_FALSE(reports[0].isEmpty());
    }
}

// Each request is told what became of it, and comes back without waiting for a sound server: only a
// file that is there reaches the sound system.
TEST(SoundPlayerTest, OnlyAFileThatIsThereReachesTheSoundSystem) {
    const QString chime = QStringLiteral(ORDVIK_SOURCE_DIR "/resources/ordvikagent.wav");
    ASSERT_TRUE(QFile::exists(chime));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case {
        QString request;
        QString told;
        bool skipped;
    } cases[] = {
        {folder.filePath(u"missing.wav"_s), folder.filePath(u"missing.wav"_s), true},
        {folder.path(), folder.path(), true},
        {QString(), QString(), true},
        {chime, chime, false},
    };
    std::mutex lock;
    QList<std::pair<QString, TSoundOutcome>> told;
    const auto count = [&] {
        std::lock_guard guard(lock);
        return told.size();
    };
    TSoundPlayer player({}, [&](const QString& file, TSoundOutcome outcome) {
        std::lock_guard guard(lock);
        told.append({file, outcome});
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        const qsizetype before = count();
        player.PlaySoundFile(c.request);
        ASSERT_TRUE(QTest::qWaitFor([&] { return count() > before; }, HangGuardMs));
        std::lock_guard guard(lock);
        ASSERT_EQ(told.size(), before + 1);
        EXPECT_EQ(told.back().first, c.told);
        if (c.skipped)
            EXPECT_EQ(told.back().second, TSoundOutcome::Skipped);
        else // whether a sound server plays it depends on the machine
            EXPECT_NE(told.back().second, TSoundOutcome::Skipped);
    }
}

} // namespace
