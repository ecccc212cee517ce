// The private X session of the desktop tests: a window manager frames windows and a tray host docks
// tray icons, as on a user's desktop.

#include <QApplication>
#include <QMainWindow>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

#include "HangGuard.h"
#include "XWindows.h"

TEST(XSession, HasAWindowManagerAndATray) {
    ASSERT_EQ(QApplication::platformName(), QStringLiteral("xcb"));
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

    QMainWindow window;
    window.resize(300, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, HangGuardMs));
    // The frame arrives with the window manager's reparenting, shortly after the window maps.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.frameGeometry() != window.geometry(); }, HangGuardMs));
}

namespace {
// The windows that Qt docks in the tray for this process's tray icons, once the tray shows them.
QList<WId> DockedIcons() {
    QList<WId> icons;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QSystemTrayIconSys") && XWindowViewable(w->winId()))
            icons.append(w->winId());
    return icons;
}
} // namespace

// Each "Авторизация" of the demo docks a new agent's icon and ends the old agent: the tray host's strip
// has a slot for each icon there is, so an icon that goes leaves no empty slot behind, and the strip
// carries a title for the window manager's frame.
TEST(XSession, TheTrayHostsStripClosesUpTheSlotOfAnIconThatGoes) {
    QPixmap picture(16, 16);
    picture.fill(Qt::darkCyan);
    auto first = std::make_unique<QSystemTrayIcon>(QIcon(picture));
    QSystemTrayIcon second{QIcon(picture)};
    first->show();
    second.show();
    ASSERT_TRUE(QTest::qWaitFor([] { return DockedIcons().size() == 2; }, HangGuardMs));
    const WId strip = XWindowPlace(DockedIcons().first()).Parent;
    ASSERT_NE(strip, 0u);
    EXPECT_EQ(XWindowTitle(strip), QStringLiteral("Область уведомлений"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return XWindowPlace(strip).Rect.width() == 2 * XWindowPlace(DockedIcons().first()).Rect.width();
        },
        HangGuardMs));

    first.reset();
    ASSERT_TRUE(QTest::qWaitFor([] { return DockedIcons().size() == 1; }, HangGuardMs));
    const WId left = DockedIcons().first();
    const auto closedUp = [&] {
        const TXWindowPlace icon = XWindowPlace(left);
        return icon.Parent == strip && icon.Rect.x() == 0 &&
               XWindowPlace(strip).Rect.width() == icon.Rect.width();
    };
    EXPECT_TRUE(QTest::qWaitFor(closedUp, HangGuardMs))
        << "strip " << XWindowPlace(strip).Rect.width() << " wide, the icon at "
        << XWindowPlace(left).Rect.x();
    EXPECT_TRUE(XWindowViewable(strip));

    second.hide();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !XWindowViewable(strip); }, HangGuardMs)) << "no icon, no strip";
}
