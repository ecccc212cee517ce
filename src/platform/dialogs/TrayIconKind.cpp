#include "platform/dialogs/TrayIconKind.h"

#include <QApplication>
#include <QWidget>

TTrayIconKind CurrentTrayIconKind() {
    // Qt embeds an icon in an XEmbed tray through a top-level widget of its own; over D-Bus it has none.
    // Should that class ever be renamed, clicks are taken the StatusNotifier way, which still toggles.
    for (const QWidget* window : QApplication::topLevelWidgets())
        if (window->inherits("QSystemTrayIconSys"))
            return TTrayIconKind::XEmbed;
    return TTrayIconKind::StatusNotifier;
}
