#include "platform/dialogs/WindowTitle.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QStyle>
#include <QWidget>

int TitleBarWidth(const QWidget& window) {
    // The title bar's font is the window manager's; the desktop's font is the nearest guess.
    QFont font = QGuiApplication::font();
    font.setBold(true);
    const QString title = window.windowTitle();
    // The icon and up to four buttons (some window managers draw minimise and maximise disabled).
    const int buttons = 5 * window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window);
    return QFontMetrics(font).horizontalAdvance(title) + buttons;
}
