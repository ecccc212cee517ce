#pragma once
// Keeping a restored window on the screen.

#include <QMargins>
#include <QRect>

// The window's client rectangle moved, and shrunk where it is larger, so that it and its frame lie in
// area; a rectangle that fits keeps its size. An invalid area changes nothing.
QRect FitIntoArea(QRect client, const QMargins& frame, const QRect& area);
