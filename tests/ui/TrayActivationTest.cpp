/*
 * Checks TrayActivationToggles, which decides from the activation reason, the kind of tray icon
 * and the milliseconds since the last toggle whether a tray activation shows or hides the main
 * window. With an XEmbed icon only a double click toggles, however soon after the last toggle.
 * With a StatusNotifier icon a trigger or a double click toggles unless the last toggle was less
 * than the interval ago, so the second activation of one double click is ignored. The menu, middle
 * and unknown reasons never toggle.
 */
#include <gtest/gtest.h>

#include "ui/TrayActivation.h"

namespace {
using R = QSystemTrayIcon::ActivationReason;
constexpr int Interval = 400; // the double-click interval
} // namespace

TEST(TrayActivation, WhichActivationsToggleTheWindow) {
    const struct {
        const char* name;
        R reason;
        TTrayIconKind kind;
        qint64 sinceLastToggle; // -1: never toggled
        bool toggles;
    } cases[] = {
        {"XEmbed: the first click of a double click", R::Trigger, TTrayIconKind::XEmbed, -1, false},
        {"XEmbed: the double click", R::DoubleClick, TTrayIconKind::XEmbed, -1, true},
        {"XEmbed: a double click soon after the last", R::DoubleClick, TTrayIconKind::XEmbed, 10, true},
        {"XEmbed: the menu", R::Context, TTrayIconKind::XEmbed, -1, false},
        {"XEmbed: middle button", R::MiddleClick, TTrayIconKind::XEmbed, -1, false},
        {"XEmbed: unknown", R::Unknown, TTrayIconKind::XEmbed, -1, false},
        {"StatusNotifier: activation", R::Trigger, TTrayIconKind::StatusNotifier, -1, true},
        {"StatusNotifier: activation long after the last", R::Trigger, TTrayIconKind::StatusNotifier, 5000,
         true},
        {"StatusNotifier: activation just at the interval", R::Trigger, TTrayIconKind::StatusNotifier,
         Interval, true},
        {"StatusNotifier: second activation of one double click", R::Trigger, TTrayIconKind::StatusNotifier,
         Interval - 1, false},
        {"StatusNotifier: a double click", R::DoubleClick, TTrayIconKind::StatusNotifier, -1, true},
        {"StatusNotifier: a double click after its own trigger", R::DoubleClick,
         TTrayIconKind::StatusNotifier, 100, false},
        {"StatusNotifier: the menu", R::Context, TTrayIconKind::StatusNotifier, -1, false},
        {"StatusNotifier: secondary activation", R::MiddleClick, TTrayIconKind::StatusNotifier, -1, false},
    };
    // Worked example: a StatusNotifier trigger 399 ms after the last toggle does not toggle, one
    // at exactly 400 does, and -1 counts as never toggled.
    for (const auto& c : cases)
        EXPECT_EQ(TrayActivationToggles(c.reason, c.kind, c.sinceLastToggle, Interval), c.toggles) << c.name;
}
