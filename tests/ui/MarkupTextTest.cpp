/*
 * Checks DrawMarkupText, which lays out text carrying [b], [i], [u], [s] and [color=...] tags
 * inside a rectangle. It runs on a fake canvas that records every drawn character with its cell,
 * style and colour, and on the Qt canvas drawing into an image. Each layout case runs twice, once
 * with the drawing flags and once with DT_CALCRECT added: both runs must return the same height,
 * and the measuring run must draw nothing. Rendered turns the recorded cells into a compact
 * "top:line|top:line" string with style marks, and ExpectContiguous checks that the cells of each
 * line abut. Every run must leave the canvas's style and colour as they were on entry.
 */
#include <QImage>
#include <QPainter>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

#include "ui/MarkupText.h"

using namespace Qt::StringLiterals;

namespace {
// Word-breaking, unclipped drawing with no prefix handling; Measure adds DT_CALCRECT, which the
// tests expect to lay out the same lines and return the same height without drawing anything.
constexpr unsigned Draw = DT_NOPREFIX | DT_NOCLIP | DT_WORDBREAK;
constexpr unsigned Measure = Draw | DT_CALCRECT;
// The colour the fake canvas starts with; StyleMark writes a colour only when it differs from this
// value, and every run must end with the canvas back on it.
constexpr TColor EntryColor = 0x112233;

// Fixed cells: 6 x 10 pixels, bold 7 x 12, so a wrong style shows in the layout.
class TFakeCanvas : public TMarkupCanvas {
public:
    // One DrawChar call as recorded: style and colour are taken from the canvas at the moment of
    // the call, so a tag that was applied in the wrong place shows up here.
    struct TDrawn {
        char32_t Char;
        TCellRect Cell;
        TFontStyles Style;
        TColor Color;
    };

    TFontStyles FontStyle() const override { return Style; }
    void SetFontStyle(TFontStyles style) override { Style = style; }
    TColor FontColor() const override { return Color; }
    void SetFontColor(TColor color) override { Color = color; }
    // Counts calls so tests can check how often characters are measured; the cell depends only on
    // the bold flag, so an italic or coloured character measures as a plain one.
    TCharCell MeasureChar(char32_t) override {
        ++Measured;
        return Style.testFlag(TFontStyle::Bold) ? TCharCell{7, 12} : TCharCell{6, 10};
    }
    void DrawChar(char32_t c, const TCellRect& cell) override { Drawn.push_back({c, cell, Style, Color}); }

    TFontStyles Style;
    TColor Color = EntryColor;
    int Measured = 0;
    std::vector<TDrawn> Drawn;
};

// Builds the mark Rendered inserts on a change: flag letters in b, i, u, s order, then the colour
// in lower-case hexadecimal. Bold in colour 255 gives "{b#ff}", and a plain style in the entry
// colour gives "{}".
QString StyleMark(TFontStyles style, TColor color) {
    QString mark = QStringLiteral("{");
    if (style.testFlag(TFontStyle::Bold))
        mark += u'b';
    if (style.testFlag(TFontStyle::Italic))
        mark += u'i';
    if (style.testFlag(TFontStyle::Underline))
        mark += u'u';
    if (style.testFlag(TFontStyle::StrikeOut))
        mark += u's';
    if (color != EntryColor)
        mark += u'#' + QString::number(color, 16);
    return mark + u'}';
}

// The drawn characters as "top:line|top:line", tops relative to the rectangle; a style or colour
// change between two drawn characters shows as "{...}".
QString Rendered(const TFakeCanvas& canvas, const TCellRect& rect, TFontStyles entry) {
    // lineTop starts at INT_MIN, so the first character always opens a line; a new line opens
    // whenever a cell's top differs from the last one. Its top is written relative to rect.Top, so
    // with rect.Top 5 a line at 17 appears as "12:".
    QString out;
    int lineTop = INT_MIN;
    TFontStyles style = entry;
    TColor color = EntryColor;
    for (const auto& d : canvas.Drawn) {
        if (d.Cell.Top != lineTop) {
            if (lineTop != INT_MIN)
                out += u'|';
            lineTop = d.Cell.Top;
            out += QString::number(lineTop - rect.Top) + u':';
        }
        // Style and colour start from the entry values, so text drawn entirely in the entry style
        // carries no marks, as in "bold on entry stays bold".
        if (d.Style != style || d.Color != color)
            out += StyleMark(d.Style, d.Color);
        style = d.Style;
        color = d.Color;
        out += QStringView(QChar::fromUcs4(d.Char));
    }
    return out;
}

// Characters of a line sit side by side from the left edge, every cell one line high.
void ExpectContiguous(const TFakeCanvas& canvas, const TCellRect& rect, const char* name) {
    // Every cell is compared with the first cell's height. The layout cases expect that height to
    // be the tallest character's height over the whole text, not per line.
    const int lineHeight = canvas.Drawn.empty() ? 0 : canvas.Drawn.front().Cell.Height();
    int x = rect.Left;
    int top = INT_MIN;
    // x resets to rect.Left on each new line and then follows each cell's Right, so any gap or
    // overlap between neighbours fails; the character code in the message names the cell.
    for (const auto& d : canvas.Drawn) {
        if (d.Cell.Top != top) {
            top = d.Cell.Top;
            x = rect.Left;
        }
        EXPECT_EQ(d.Cell.Left, x) << name << " at U+" << std::hex << unsigned(d.Char) << std::dec;
        EXPECT_EQ(d.Cell.Height(), lineHeight) << name;
        x = d.Cell.Right;
    }
}
} // namespace

TEST(DrawMarkupText, LayoutTable) {
    // Each case gives the rectangle's width and bottom, whether the canvas starts bold, the height
    // DrawMarkupText must return and the Rendered string. Heights come from 10-pixel plain lines,
    // 12-pixel bold lines and 2 pixels between lines, with every line as tall as the tallest
    // character in the text: "a\n\nb" gives 10+2+10+2+10 = 34, and a lone "\n" is two empty lines
    // of height 0, giving 2.
    const struct {
        const char* name;
        QString text;
        int width;
        int bottom; // relative to the top
        bool entryBold;
        int height;
        QString drawn;
    } cases[] = {
        {"empty text", u""_s, 100, 100, false, 0, u""_s},
        {"one line feed", u"\n"_s, 100, 100, false, 2, u""_s},
        {"one line", u"ab"_s, 100, 100, false, 10, u"0:ab"_s},
        {"trailing line feed adds a line", u"ab\n"_s, 100, 100, false, 22, u"0:ab"_s},
        {"empty line between two feeds", u"a\n\nb"_s, 100, 100, false, 34, u"0:a|24:b"_s},
        {"bold on and off", u"[b]ab[/b]cd"_s, 100, 100, false, 12, u"0:{b}ab{}cd"_s},
        {"bold on entry stays bold", u"[b]ab[/b]cd"_s, 100, 100, true, 12, u"0:abcd"_s},
        {"bold does not count", u"[b][b]a[/b]b"_s, 100, 100, false, 12, u"0:{b}a{}b"_s},
        {"styles", u"[i]a[/i][u]b[/u][s]c[/s]d"_s, 100, 100, false, 10, u"0:{i}a{u}b{s}c{}d"_s},
        {"colour 255 is red", u"[color=255]ab[/color]cd"_s, 100, 100, false, 10, u"0:{#ff}ab{}cd"_s},
        {"colours do not stack", u"[color=255][color=$FF00]a[/color]b"_s, 100, 100, false, 10,
         u"0:{#ff00}a{}b"_s},
        {"close colour with none open", u"[/color]ab"_s, 100, 100, false, 10, u"0:ab"_s},
        {"capital tags are text", u"[B]a[/B]"_s, 100, 100, false, 10, u"0:[B]a[/B]"_s},
        {"unclosed colour tag is text", u"[color=255ab"_s, 100, 100, false, 10, u"0:[color=255ab"_s},
        {"colour that is no integer is text", u"[color=red]x"_s, 100, 100, false, 10, u"0:[color=red]x"_s},
        {"empty colour is text", u"[color=]x"_s, 100, 100, false, 10, u"0:[color=]x"_s},
        {"colour without value is text", u"[color]x"_s, 100, 100, false, 10, u"0:[color]x"_s},
        {"closing tag of another letter is text", u"[/x]a"_s, 100, 100, false, 10, u"0:[/x]a"_s},
        {"bold tag as the last three characters", u"ab[b]"_s, 100, 100, false, 10, u"0:ab"_s},
        {"tallest character sets every line", u"a\n[b]b"_s, 100, 100, false, 26, u"0:a|14:{b}b"_s},
        {"wrap at a blank", u"aaa bbb"_s, 40, 100, false, 22, u"0:aaa |12:bbb"_s},
        {"blank that passes the edge is dropped", u"aaaa bb"_s, 24, 100, false, 22, u"0:aaaa|12:bb"_s},
        {"blank at the start is dropped", u" a"_s, 100, 100, false, 10, u"0:a"_s},
        {"break after a hyphen", u"aa-bbb"_s, 30, 100, false, 22, u"0:aa-|12:bbb"_s},
        {"bold word measured bold", u"aa [b]bb[/b]"_s, 30, 100, false, 26, u"0:aa |14:{b}bb"_s},
        {"word wider than the rectangle", u"abcdefgh"_s, 20, 100, false, 34, u"0:abc|12:def|24:gh"_s},
        {"one character per line at least", u"ab"_s, 4, 100, false, 22, u"0:a|12:b"_s},
        {"lines at or below the bottom are counted, not drawn", u"a\nb\nc"_s, 100, 24, false, 34,
         u"0:a|12:b"_s},
    };
    // Wrap cases traced with 6-pixel cells: in "aaa bbb" at width 40, "aaa " takes 24 and "bbb"
    // would reach 42, so it moves down. In "aaaa bb" at 24 the blank would pass the edge and is
    // dropped. In "aa [b]bb[/b]" at 30 the word fails to fit only because it measures 14 bold. At
    // width 20, "abcdefgh" is cut every three characters.
    for (const auto& c : cases) {
        // The rectangle is offset to left 10 and top 5, so a layout that ignored the origin fails
        // in Rendered and ExpectContiguous. In the last case a bottom of 24 stops drawing at the
        // third line, whose top of 24 reaches the bottom, though its height still counts.
        const TCellRect rect{10, 5, 10 + c.width, 5 + c.bottom};
        const TFontStyles entry = c.entryBold ? TFontStyles(TFontStyle::Bold) : TFontStyles();

        // Draw pass: the canvas starts in the entry style, and after the call its style and colour
        // must be back on the entry values, whatever tags the text left open.
        TFakeCanvas drawn;
        drawn.Style = entry;
        EXPECT_EQ(DrawMarkupText(drawn, c.text, rect, Draw), c.height) << c.name;
        EXPECT_EQ(Rendered(drawn, rect, entry), c.drawn) << c.name;
        EXPECT_EQ(drawn.Style, entry) << c.name;
        EXPECT_EQ(drawn.Color, EntryColor) << c.name;
        ExpectContiguous(drawn, rect, c.name);

        // Measuring lays out the same lines and draws nothing.
        TFakeCanvas measured;
        // Measure pass on a fresh canvas, so nothing recorded by the draw pass can leak into this
        // check.
        measured.Style = entry;
        EXPECT_EQ(DrawMarkupText(measured, c.text, rect, Measure), c.height) << c.name;
        EXPECT_TRUE(measured.Drawn.empty()) << c.name;
        EXPECT_EQ(measured.Style, entry) << c.name;
        EXPECT_EQ(measured.Color, EntryColor) << c.name;
    }
}

// In "a\nb\r" the a, the b and the carriage return make three measured characters; the line feed
// is never measured.
TEST(DrawMarkupText, LineFeedIsNotMeasured) {
    TFakeCanvas canvas;
    DrawMarkupText(canvas, u"a\nb\r"_s, {0, 0, 100, 100}, Measure);
    EXPECT_EQ(canvas.Measured, 3);
}

// A character beyond the Basic Multilingual Plane is one character, measured, wrapped and drawn
// whole; a surrogate without its partner is a character of its own.
TEST(DrawMarkupText, SurrogatePairIsOneCharacter) {
    // Expected heights use the fake 6-pixel character width. Three pairs fill 18 exactly; "ab"
    // fills 12, so the pair goes down; "a " plus two pairs needs 24 of 20, so both pairs move
    // together. The characters column counts DrawChar calls, one per pair.
    const struct {
        const char* name;
        QString text;
        int width;
        int height;
        QString drawn;
        qsizetype characters; // drawn one at a time
    } cases[] = {
        {"between two letters", u"a\U0001F600b"_s, 100, 10, u"0:a\U0001F600b"_s, 3},
        {"three on a line three cells wide", u"\U0001F600\U0001F600\U0001F600"_s, 18, 10,
         u"0:\U0001F600\U0001F600\U0001F600"_s, 3},
        {"a word broken before the pair", u"ab\U0001F600"_s, 12, 22, u"0:ab|12:\U0001F600"_s, 3},
        {"a word moved whole", u"a \U0001F600\U0001F600"_s, 20, 22, u"0:a |12:\U0001F600\U0001F600"_s, 4},
        {"inside a tag", u"[b]\U0001F600[/b]"_s, 100, 12, u"0:{b}\U0001F600"_s, 1},
        {"a high surrogate alone", u"a\xD83Dz"_s, 100, 10, u"0:a\xD83Dz"_s, 3},
        {"halves in the wrong order", u"\xDE00\xD83D"_s, 100, 10, u"0:\xDE00\xD83D"_s, 2},
        {"a high surrogate at the end", u"a\xD83D"_s, 100, 10, u"0:a\xD83D"_s, 2},
    };
    for (const auto& c : cases) {
        const TCellRect rect{10, 5, 10 + c.width, 105};
        TFakeCanvas drawn;
        EXPECT_EQ(DrawMarkupText(drawn, c.text, rect, Draw), c.height) << c.name;
        EXPECT_EQ(Rendered(drawn, rect, {}), c.drawn) << c.name;
        EXPECT_EQ(qsizetype(drawn.Drawn.size()), c.characters) << c.name;
        ExpectContiguous(drawn, rect, c.name);

        TFakeCanvas measured;
        EXPECT_EQ(DrawMarkupText(measured, c.text, rect, Measure), c.height) << c.name;
    }

    // Two pairs with an "a" between them make two measurements in all, one for the pair and one
    // for the "a", and the first recorded character is the full code point.
    TFakeCanvas canvas;
    DrawMarkupText(canvas, u"\U0001F600a\U0001F600"_s, {0, 0, 100, 100}, Draw);
    EXPECT_EQ(canvas.Measured, 2) << "the pair measured once, whole";
    ASSERT_EQ(canvas.Drawn.size(), 3u);
    EXPECT_EQ(canvas.Drawn[0].Char, U'\U0001F600');
}

// A colour value runs to the first "]", however long it is; hostile runs of "[color=" with or
// without values are plain text and lay out like any other characters.
TEST(DrawMarkupText, ColourValueRunsToTheFirstClosingBracket) {
    // A value of 255 gives "{#ff}", and "$" starts a hexadecimal value. Leading zeros of any
    // length are accepted, and a value beyond 32 bits leaves the tag as text. A "[b]" inside the
    // value is still read as a tag, because the value "25[b" is not a number.
    const struct {
        const char* name;
        QString text;
        QString drawn;
    } cases[] = {
        {"twelve characters", u"[color=000000000255]a"_s, u"0:{#ff}a"_s},
        {"thirteen characters", u"[color=0000000000255]a"_s, u"0:{#ff}a"_s},
        {"a long zero-padded value", u"[color="_s + QString(5000, u'0') + u"65280]a"_s, u"0:{#ff00}a"_s},
        {"a long zero-padded hexadecimal value", u"[color=$"_s + QString(64, u'0') + u"ff]a"_s,
         u"0:{#ff}a"_s},
        {"a long value too large for 32 bits", u"[color=1"_s + QString(40, u'0') + u"]a"_s,
         u"0:[color=1"_s + QString(40, u'0') + u"]a"_s},
        {"the tag's \"]\" far behind", u"[color=255 is red]"_s, u"0:[color=255 is red]"_s},
        {"a value cut by another tag", u"[color=25[b]5]a"_s, u"0:[color=25{b}5]a"_s},
        {"a value up to the first \"]\"", u"[color=255]]a"_s, u"0:{#ff}]a"_s},
    };
    for (const auto& c : cases) {
        // The rectangle is 100000 pixels wide, so the long tag texts stay on one line and Rendered
        // compares only the characters.
        const TCellRect rect{0, 0, 100000, 100};
        TFakeCanvas canvas;
        DrawMarkupText(canvas, c.text, rect, Draw);
        EXPECT_EQ(Rendered(canvas, rect, {}), c.drawn) << c.name;
    }

    const QString hostile[] = {
        u"[color="_s.repeated(20000) + u']',
        (u"[color="_s + QString(30, u'0')).repeated(5000) + u"g]"_s,
        u"[color="_s + QString(100000, u'0'),
    };
    // None of these runs forms a valid tag, so every character is plain. With each plain character
    // 6 by 10 on the fake canvas, the text must measure exactly as tall as the same number of "c"
    // characters.
    for (const QString& text : hostile) {
        TFakeCanvas tags;
        TFakeCanvas plain;
        const TCellRect wide{0, 0, 600, 100000};
        EXPECT_EQ(DrawMarkupText(tags, text, wide, Measure),
                  DrawMarkupText(plain, QString(text.size(), u'c'), wide, Measure));
    }
}

// Drawing lays the text out only down to the first line that starts at or below the bottom, and
// the canvas is asked once for each character and style, not once for each character of the text.
TEST(DrawMarkupText, DrawingStopsBelowTheBottomAndMeasuresEachCharacterOnce) {
    // The 4000 line feeds make 4001 lines. Drawing stops after the line at top 24 and returns 34,
    // while measuring lays out all of them: 4001 × 10 + 4000 × 2 = 48010, written as 4000 * 12 +
    // 10.
    const QString text = u"a\nb\nc\nd\n"_s.repeated(1000);
    const TCellRect rect{0, 0, 100, 24};
    TFakeCanvas drawn;
    EXPECT_EQ(DrawMarkupText(drawn, text, rect, Draw), 34);
    EXPECT_EQ(Rendered(drawn, rect, {}), u"0:a|12:b"_s);
    TFakeCanvas measured;
    EXPECT_EQ(DrawMarkupText(measured, text, rect, Measure), 4000 * 12 + 10);
    // Only a, b, c and d are measured, each once, although each occurs 1000 times.
    EXPECT_EQ(measured.Measured, 4);

    TFakeCanvas styles;
    // Plain a, b and blank plus bold a and b make five distinct character and style pairs over
    // 5000 repetitions; a bottom of 0 does not shorten the measuring pass.
    DrawMarkupText(styles, u"ab [b]ab[/b] ab"_s.repeated(5000), {0, 0, 300, 0}, Measure);
    EXPECT_EQ(styles.Measured, 5);
}

// With the tags closed, the Qt canvas must report no style and colour 0 again. The returned height
// must be the bold font's, since every character is bold, and colour 255 must leave at least one
// strongly red pixel in the image.
TEST(DrawMarkupText, QtCanvasDrawsColouredTextAndKeepsItsFont) {
    QImage image(120, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    QFont font;
    font.setPixelSize(20);
    QPainter painter(&image);
    TQtMarkupCanvas canvas(font, Qt::black, &painter);
    const int height = DrawMarkupText(canvas, u"[color=255][b]XX[/b][/color]"_s, {0, 0, 120, 40}, Draw);
    painter.end();

    QFont bold = font;
    bold.setBold(true);
    EXPECT_EQ(height, QFontMetrics(bold).height());
    EXPECT_EQ(canvas.FontStyle(), TFontStyles());
    EXPECT_EQ(canvas.FontColor(), 0);
    bool red = false;
    for (int y = 0; y < image.height() && !red; ++y)
        for (int x = 0; x < image.width() && !red; ++x) {
            const QColor pixel = image.pixelColor(x, y);
            red = pixel.red() > 200 && pixel.green() < 60 && pixel.blue() < 60;
        }
    EXPECT_TRUE(red);
}

// The Qt canvas draws a pair as the one character it is, as the font draws that text, whether or not
// the font has a glyph for it.
TEST(DrawMarkupText, QtCanvasDrawsAPairAsOneCharacter) {
    // The expected image draws each piece alone at the font's ascent and advances by its
    // horizontal advance; the markup run must produce an identical image.
    QFont font;
    font.setPixelSize(20);
    const QString text = u"a\U0001F600b\U0001D11E"_s;
    const auto draw = [&](const std::function<void(QPainter&)>& paint) {
        QImage image(160, 40, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        paint(painter);
        return image;
    };
    const QFontMetrics metrics(font);
    const QImage expected = draw([&](QPainter& painter) {
        int x = 0;
        for (const QString& piece : {u"a"_s, u"\U0001F600"_s, u"b"_s, u"\U0001D11E"_s}) {
            painter.drawText(QPoint(x, metrics.ascent()), piece);
            x += metrics.horizontalAdvance(piece);
        }
    });
    const QImage rendered = draw([&](QPainter& painter) {
        TQtMarkupCanvas canvas(font, Qt::black, &painter);
        DrawMarkupText(canvas, text, {0, 0, 160, 40}, Draw);
    });
    // Comparing against a blank image makes sure the font drew something, so the equality below
    // cannot hold merely because both images are empty.
    QImage blank(expected.size(), expected.format());
    blank.fill(Qt::white);
    ASSERT_TRUE(expected != blank);
    EXPECT_TRUE(rendered == expected) << "the renderer draws each character as the font draws it";

    // two pairs in the width of two lay out on one line
    TQtMarkupCanvas measured(font, Qt::black);
    // A canvas built without a painter is used here only to measure; at exactly two pair advances
    // wide, the two pairs must fit on one line of the font's height.
    const int width = 2 * metrics.horizontalAdvance(u"\U0001F600"_s);
    EXPECT_EQ(DrawMarkupText(measured, u"\U0001F600\U0001F600"_s, {0, 0, width, 0}, Measure),
              metrics.height());
}
