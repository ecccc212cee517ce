#pragma once
// Which activations of the tray icon show or hide the main window.

#include <QSystemTrayIcon>

#include "platform/dialogs/TrayIconKind.h"

// An XEmbed tray: DoubleClick toggles, the Trigger of its first click does not. A StatusNotifierItem
// host: Trigger and DoubleClick toggle, except within the double-click interval after the last toggle,
// so that a double click that arrives as two activations toggles once. Context and MiddleClick never
// toggle. msSinceLastToggle is -1 before the first toggle.
bool TrayActivationToggles(QSystemTrayIcon::ActivationReason reason, TTrayIconKind kind,
                           qint64 msSinceLastToggle, int doubleClickIntervalMs);
