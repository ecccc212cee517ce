// The real program as it starts: no file beside it changes the code it loads.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "HangGuard.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "XWindows.h"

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
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, home);
        env.insert(u"XDG_CONFIG_HOME"_s, home + u"/.config"_s);
        env.insert(u"XDG_DATA_HOME"_s, home + u"/.local/share"_s);
        env.insert(u"TMPDIR"_s, home + u"/tmp"_s);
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
