#pragma once
// What the X server holds about windows, read over a connection of its own: the title that the window
// manager shows and whether a window is on screen. For the desktop tests, which run under X.

#include <QString>
#include <QStringList>
#include <QtGui/qwindowdefs.h>

// The window's _NET_WM_NAME (UTF-8), the title the window manager shows; empty when it has none.
QString XWindowTitle(WId window);
// Whether the window is mapped and all its ancestors too (map state "viewable").
bool XWindowViewable(WId window);
// The titles of the windows the window manager manages (_NET_CLIENT_LIST of the root window), also those
// of other processes.
QStringList XManagedWindowTitles();
