#pragma once
// Room for a window's title in the window manager's title bar.

class QWidget;

// The width the window's title needs in its title bar, in a bold face of the desktop's font, beside
// the window's icon and buttons.
int TitleBarWidth(const QWidget& window);
