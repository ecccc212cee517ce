// The main window's placement from one start of the program to the next, as the window manager sees
// it: the real program in the test's X session, framed by openbox, ended the way a session ends it.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>
#include <optional>

#include "HangGuard.h"
#include "TestHome.h"
#include "XWindows.h"
#include "core/IniFile.h"

using namespace Qt::StringLiterals;

namespace {

// What the window manager shows of a window: its client area and the frame around it, in the X
// server's pixels.
struct TShown {
    QRect Client;
    QMargins Frame;
    QRect Outer() const { return Client.marginsAdded(Frame); }
};

// The framed main window of the process, once the window manager manages it.
std::optional<TShown> MainWindowOf(qint64 pid) {
    for (const qint64 id : XPropertyNumbers(XProperty(u"-root"_s, u"_NET_CLIENT_LIST"_s))) {
        const QString window = XWindowId(quint64(id));
        const QList<qint64> windowPid = XPropertyNumbers(XProperty(window, u"_NET_WM_PID"_s));
        // The splash and the pop-up belong to the main window; the main window belongs to none.
        if (windowPid.isEmpty() || windowPid[0] != pid ||
            !XProperty(window, u"_NET_WM_WINDOW_TYPE"_s).contains(u"_NET_WM_WINDOW_TYPE_NORMAL"_s) ||
            XProperty(window, u"WM_TRANSIENT_FOR"_s).contains(u"window id"_s))
            continue;
        const QList<qint64> frame = XPropertyNumbers(XProperty(window, u"_NET_FRAME_EXTENTS"_s));
        if (frame.size() != 4)
            return std::nullopt;
        return TShown{XWindowRect(window),
                      QMargins(int(frame[0]), int(frame[2]), int(frame[1]), int(frame[3]))};
    }
    return std::nullopt;
}

QRect WorkArea() {
    const QList<qint64> area = XPropertyNumbers(XProperty(u"-root"_s, u"_NET_WORKAREA"_s));
    return area.size() >= 4 ? QRect(int(area[0]), int(area[1]), int(area[2]), int(area[3])) : QRect();
}

struct TPlacement {
    int Left, Top, Width, Height;
    bool operator==(const TPlacement&) const = default;
    QRect Rect() const { return QRect(Left, Top, Width, Height); }
};

void PrintTo(const TPlacement& p, std::ostream* os) {
    *os << p.Left << "," << p.Top << " " << p.Width << "x" << p.Height;
}

class WindowPlacementTest : public ::testing::Test {
protected:
    void SetUp() override {
        FHome = TestHome() + u"/agent"_s;
        ASSERT_TRUE(QDir().mkpath(FHome + u"/tmp"_s));
        ASSERT_TRUE(QDir().mkpath(WorkFolder()));
        ASSERT_TRUE(QFile::exists(Agent())) << "build the ordvikagent target first";
    }
    static QString Agent() { return QStringLiteral(ORDVIK_BINARY_DIR "/ordvikagent"); }
    QString WorkFolder() const { return FHome + u"/.config/Ordvik/OrdvikAgent"_s; }
    QString SettingsFile() const { return WorkFolder() + u"/ordvikagent.ini"_s; }

    // The splash on, and a certificate that is not there, so that no chooser waits for an answer.
    void WriteSettings(const TPlacement& p) {
        QFile file(SettingsFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral("[Common]\nWinStatus=0\nWinX=%1\nWinY=%2\nWinWidth=%3\nWinHeight=%4\n"
                                  "[Options]\nLogo=1\nLog=1\nCertID=00\n")
                       .arg(p.Left)
                       .arg(p.Top)
                       .arg(p.Width)
                       .arg(p.Height)
                       .toUtf8());
    }
    TPlacement Saved() const {
        const TIniFile ini(SettingsFile());
        const QString common = u"Common"_s;
        return {ini.ReadInteger(common, u"WinX"_s, -1), ini.ReadInteger(common, u"WinY"_s, -1),
                ini.ReadInteger(common, u"WinWidth"_s, -1), ini.ReadInteger(common, u"WinHeight"_s, -1)};
    }

    // One start of the program: shown := what the window manager shows once done(shown) holds; the
    // session then ends the program, which saves its settings.
    void StartAndEnd(
        const QString& scale, std::optional<TShown>& shown,
        const std::function<bool(const TShown&)>& done = [](const TShown&) { return true; }) {
        QProcessEnvironment env = EnvironmentWithHome(FHome);
        env.insert(u"QT_SCALE_FACTOR"_s, scale);
        QProcess agent;
        agent.setProcessEnvironment(env);
        agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        agent.start(Agent(), {});
        ASSERT_TRUE(agent.waitForStarted());
        shown.reset();
        const bool up = QTest::qWaitFor(
            [&] {
                shown = MainWindowOf(agent.processId());
                return shown && done(*shown);
            },
            HangGuardMs);
        agent.terminate();
        ASSERT_TRUE(agent.waitForFinished(HangGuardMs));
        EXPECT_EQ(agent.exitCode(), 0);
        ASSERT_TRUE(up) << "the main window did not come up as expected";
    }

    QString FHome;
};

TEST_F(WindowPlacementTest, StartsWithTheSplashKeepTheSavedPlacement) {
    const struct {
        const char* Scale;
        TPlacement Placement;
    } cases[] = {
        {"1", {300, 300, 384, 562}},
        {"2", {100, 60, 384, 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("QT_SCALE_FACTOR=") + c.Scale);
        WriteSettings(c.Placement);
        const int scale = QString::fromLatin1(c.Scale).toInt();
        for (int start = 1; start <= 3; ++start) {
            SCOPED_TRACE(start);
            std::optional<TShown> shown;
            StartAndEnd(QString::fromLatin1(c.Scale), shown);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->Client.x(), c.Placement.Left * scale);
            EXPECT_EQ(shown->Client.y(), c.Placement.Top * scale);
            EXPECT_FALSE(shown->Frame.isNull()) << "openbox frames the window";
            EXPECT_EQ(Saved(), c.Placement);
        }
    }
}

TEST_F(WindowPlacementTest, ASavedSizeLargerThanTheScreenComesBackInsideIt) {
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(std::string("QT_SCALE_FACTOR=") + scale);
        const TPlacement tooLarge{40, 30, 5000, 4000};
        WriteSettings(tooLarge);
        const QRect area = WorkArea();
        ASSERT_TRUE(area.isValid());
        std::optional<TShown> shown;
        StartAndEnd(QString::fromLatin1(scale), shown,
                    [&](const TShown& s) { return area.contains(s.Outer()); });
        ASSERT_TRUE(shown);
        EXPECT_TRUE(area.contains(shown->Outer())) << "title bar and status bar stay on the screen";

        // The saved placement is the one shown, in the program's own pixels.
        const int n = QString::fromLatin1(scale).toInt();
        const TPlacement saved = Saved();
        EXPECT_TRUE(QRect(area.topLeft() / n, area.size() / n).contains(saved.Rect()));
        EXPECT_LE(saved.Width * n, area.width());
        EXPECT_LE(saved.Height * n, area.height());

        // It fits now: the next start keeps it.
        StartAndEnd(QString::fromLatin1(scale), shown);
        EXPECT_EQ(Saved(), saved);
    }
}

} // namespace
