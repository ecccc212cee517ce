/*
 * Shrinks a client rectangle to the room its frame leaves in an area, then shifts the framed
 * rectangle inside it.
 */
#include "ui/WindowPlacement.h"

#include <algorithm>

QRect FitIntoArea(QRect client, const QMargins& frame, const QRect& area) {
    if (!area.isValid())
        return client;
    // Width 800 with 8-pixel side frames leaves 784; never below 1.
    const int widest = std::max(1, area.width() - frame.left() - frame.right());
    const int highest = std::max(1, area.height() - frame.top() - frame.bottom());
    client.setWidth(std::min(client.width(), widest));
    client.setHeight(std::min(client.height(), highest));
    QRect outer = client.marginsAdded(frame);
    if (outer.right() > area.right())
        outer.moveRight(area.right());
    if (outer.bottom() > area.bottom())
        outer.moveBottom(area.bottom());
    // Checked after right and bottom, so left and top win when the framed rectangle is still too
    // large.
    if (outer.left() < area.left())
        outer.moveLeft(area.left());
    if (outer.top() < area.top())
        outer.moveTop(area.top());
    return outer.marginsRemoved(frame);
}
