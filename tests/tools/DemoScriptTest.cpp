// scripts/demo as a user starts it from a terminal, with stand-ins for the package query and the
// build (both done already): the agent it runs, against the demo server on the offscreen platform.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "HangGuard.h"
#include "TestFiles.h"

using namespace Qt::StringLiterals;

namespace {
// Every package is installed, and the build is up to date.
const QByteArray InstalledDpkgQuery = R"(#!/bin/sh
shift 2
for p in "$@"; do echo "$p install ok installed"; done
)";
const QByteArray BuiltCmake = "#!/bin/sh\nexit 0\n";

// The agent that the demo runs: its child named ordvikagent.
qint64 DemoAgent(qint64 demo) {
    for (const QString& entry : QDir(u"/proc"_s).entryList(QDir::Dirs)) {
        const QString stat =
            QString::fromLatin1(QByteArray::fromStdString(ReadFileText(u"/proc/"_s + entry + u"/stat"_s)));
        const qsizetype close = stat.lastIndexOf(u')');
        if (close < 0 || !stat.left(close).endsWith(u"(ordvikagent"_s))
            continue;
        const QStringList fields = stat.mid(close + 2).split(u' ');
        if (fields.size() > 1 && fields[1].toLongLong() == demo)
            return entry.toLongLong();
    }
    return 0;
}
} // namespace

// Started under a terminal's usual umask (022), the demo makes the agent's work folder as private as
// the agent keeps it, so the agent has nothing to tighten and no warning to log; it ends with its agent
// and takes its throwaway folder along.
TEST(DemoScriptTest, TheWorkFolderIsTheUsersAloneFromTheStart) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    for (const auto& [name, text] :
         {std::pair{u"dpkg-query"_s, InstalledDpkgQuery}, std::pair{u"cmake"_s, BuiltCmake}}) {
        WriteFileBytes(bin.filePath(name), text);
        ASSERT_TRUE(QFile::setPermissions(bin.filePath(name),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"PATH"_s, bin.path() + u':' + env.value(u"PATH"_s));
    env.insert(u"ORDVIK_BUILD_DIR"_s, QStringLiteral(ORDVIK_BINARY_DIR));
    for (const QString& name :
         {u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s, u"XDG_RUNTIME_DIR"_s, u"ORDVIK_DEMO_ANSWER"_s})
        env.remove(name);
    QProcess demo;
    demo.setProcessEnvironment(env);
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.setChildProcessModifier([] { ::umask(022); });
    demo.start(QStringLiteral(ORDVIK_SOURCE_DIR "/scripts/demo"), {});
    ASSERT_TRUE(demo.waitForStarted(HangGuardMs));

    QByteArray out;
    QString work;
    const bool started = QTest::qWaitFor(
        [&] {
            out += demo.readAll();
            const qsizetype at = out.indexOf("Demo work folder: ");
            if (at >= 0 && work.isEmpty()) {
                const QByteArray line = out.mid(at + 18, out.indexOf('\n', at) - at - 18);
                work = QString::fromUtf8(line.left(line.indexOf(" (")));
            }
            return demo.state() != QProcess::Running ||
                   (!work.isEmpty() &&
                    LogEntryTexts(work + u"/ordvikagent.log"_s).contains(u"Программа запущена."_s));
        },
        HangGuardMs);
    const QStringList log = LogEntryTexts(work + u"/ordvikagent.log"_s);
    const int mode = FileMode(work);
    const qint64 agent = DemoAgent(demo.processId());
    if (agent > 0)
        ::kill(pid_t(agent), SIGTERM); // the end of the session: the demo ends with its agent
    const bool ended = demo.waitForFinished(HangGuardMs);
    if (!ended)
        demo.kill();
    out += demo.readAll();
    ASSERT_TRUE(started && !work.isEmpty()) << out.toStdString();
    EXPECT_GT(agent, 0);
    EXPECT_EQ(mode, 0700);
    EXPECT_TRUE(log.filter(u"доступна другим пользователям"_s).isEmpty()) << log.join(u'\n').toStdString();
    ASSERT_TRUE(ended);
    EXPECT_EQ(demo.exitCode(), 0) << out.toStdString();
    EXPECT_FALSE(QDir(work).exists()) << "the throwaway folder goes";
}
