#pragma once
// What the X server and the window manager know of windows, for the desktop tests, which run under
// X: read over a connection of its own, or with xprop and xwininfo.

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QtGui/qwindowdefs.h>

// The window's _NET_WM_NAME (UTF-8), the title the window manager shows; empty when it has none.
QString XWindowTitle(WId window);
// Whether the window is mapped and all its ancestors too (map state "viewable").
bool XWindowViewable(WId window);
// The window's parent and its place and size in it; a parent of 0 when the window is not there.
struct TXWindowPlace {
    WId Parent = 0;
    QRect Rect;
};
TXWindowPlace XWindowPlace(WId window);
// The titles of the windows the window manager manages (_NET_CLIENT_LIST of the root window), also those
// of other processes.
QStringList XManagedWindowTitles();

// The numbers of an xprop answer "NAME = 1, 2, 3" or "NAME: window id # 0x1, 0x2"; empty when the
// property is not set.
QList<qint64> XPropertyNumbers(const QString& answer);
// xprop's answer for one property of a window ("0x..." id, or "-root"), without its type.
QString XProperty(const QString& window, const QString& name);
// The id of a window as xprop and xwininfo take it.
QString XWindowId(quint64 window);
// A window's place on the screen and size as xwininfo gives them, in the X server's pixels.
QRect XWindowRect(const QString& window);
