#pragma once
// What the X server and the window manager know of windows, read with xprop and xwininfo from the
// desktop tests' X session.

#include <QList>
#include <QRect>
#include <QString>

// The numbers of an xprop answer "NAME = 1, 2, 3" or "NAME: window id # 0x1, 0x2"; empty when the
// property is not set.
QList<qint64> XPropertyNumbers(const QString& answer);
// xprop's answer for one property of a window ("0x..." id, or "-root"), without its type.
QString XProperty(const QString& window, const QString& name);
// The id of a window as xprop and xwininfo take it.
QString XWindowId(quint64 window);
// A window's place on the screen and size as xwininfo gives them, in the X server's pixels.
QRect XWindowRect(const QString& window);
