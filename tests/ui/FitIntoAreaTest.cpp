/*
 * Checks that FitIntoArea keeps a client rectangle that fits, and otherwise moves or shrinks it so
 * that the client plus its frame lies inside the work area.
 */
#include <gtest/gtest.h>

#include "ui/WindowPlacement.h"

namespace {

TEST(FitIntoArea, MovesAndShrinksOnlyWhatDoesNotFit) {
    // The frame is 1 left and right, 20 top, 5 bottom. A too-tall client gets height 1000−20−5=975
    // at y 20. Past the edges, x becomes 1280−1−384=895 and y becomes 1000−5−562=433.
    const QRect area(0, 0, 1280, 1000);
    const QMargins frame(1, 20, 1, 5);
    const struct {
        const char* Name;
        QRect Client;
        QMargins Frame;
        QRect Fitted;
    } cases[] = {
        {"inside stays", {300, 300, 384, 562}, frame, {300, 300, 384, 562}},
        {"too tall: shrinks to the area less the frame", {300, 300, 384, 1124}, frame, {300, 20, 384, 975}},
        {"too large both ways", {40, 30, 5000, 4000}, frame, {1, 20, 1278, 975}},
        {"past the right and bottom edges: moved back", {1100, 700, 384, 562}, frame, {895, 433, 384, 562}},
        {"title bar above the top: moved down", {300, 0, 384, 562}, frame, {300, 20, 384, 562}},
        {"left of the screen: moved right", {-500, 300, 384, 562}, frame, {1, 300, 384, 562}},
        {"no frame known yet", {0, 0, 384, 562}, QMargins(), {0, 0, 384, 562}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(FitIntoArea(c.Client, c.Frame, area), c.Fitted);
    }
    // An area that does not start at the origin (a panel at the top, a second screen).
    EXPECT_EQ(FitIntoArea({0, 0, 384, 562}, frame, QRect(1280, 30, 1024, 738)), QRect(1281, 50, 384, 562));
    // An empty area leaves the rectangle unchanged.
    EXPECT_EQ(FitIntoArea({10, 10, 384, 562}, frame, QRect()), QRect(10, 10, 384, 562));
}

} // namespace
