#include "ui/TrayActivation.h"

bool TrayActivationToggles(QSystemTrayIcon::ActivationReason reason, TTrayIconKind kind,
                           qint64 msSinceLastToggle, int doubleClickIntervalMs) {
    if (kind == TTrayIconKind::XEmbed)
        return reason == QSystemTrayIcon::DoubleClick;
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)
        return false;
    return msSinceLastToggle < 0 || msSinceLastToggle >= doubleClickIntervalMs;
}
