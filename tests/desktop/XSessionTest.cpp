// The private X session of the desktop tests: a window manager frames windows and a tray host docks
// tray icons, as on a user's desktop.

#include <QGuiApplication>
#include <QMainWindow>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

#include "HangGuard.h"

TEST(XSession, HasAWindowManagerAndATray) {
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

    QMainWindow window;
    window.resize(300, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, HangGuardMs));
    // The frame arrives with the window manager's reparenting, shortly after the window maps.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.frameGeometry() != window.geometry(); }, HangGuardMs));
}
