#pragma once
// The light bracket markup of notification texts: one layout that measures a text for a width and
// draws it into a cell, character by character.

#include <QColor>
#include <QFlags>
#include <QFont>
#include <QFontMetrics>
#include <QRect>
#include <QString>
#include <array>
#include <functional>
#include <optional>

class QPainter;

// A rectangle in the Windows manner: Right and Bottom lie just outside it.
struct TCellRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool operator==(const TCellRect&) const = default;
};

enum class TFontStyle : unsigned { Bold = 1, Italic = 2, Underline = 4, StrikeOut = 8 };
using TFontStyles = QFlags<TFontStyle>;
Q_DECLARE_OPERATORS_FOR_FLAGS(TFontStyles)

// A colour as 0x00BBGGRR: 255 is red.
using TColor = int;
TColor ColorToTColor(const QColor& color);
QColor TColorToColor(TColor color);

// Format flags of the list's calls; with DT_CALCRECT nothing is drawn.
constexpr unsigned DT_WORDBREAK = 0x10;
constexpr unsigned DT_NOCLIP = 0x100;
constexpr unsigned DT_CALCRECT = 0x400;
constexpr unsigned DT_NOPREFIX = 0x800;

struct TCharCell {
    int Width = 0;
    int Height = 0;
};

// What the renderer needs of a canvas: a font style and colour, and one character measured or drawn
// at a time in them. A character is a code point: a surrogate pair is one character, a surrogate
// without its partner one of its own.
class TMarkupCanvas {
public:
    virtual ~TMarkupCanvas() = default;
    virtual TFontStyles FontStyle() const = 0;
    virtual void SetFontStyle(TFontStyles style) = 0;
    virtual TColor FontColor() const = 0;
    virtual void SetFontColor(TColor color) = 0;
    // The cell of one character in the current style.
    virtual TCharCell MeasureChar(char32_t c) = 0;
    // Draws one character at the cell's top left, unclipped, "&" taken as itself.
    virtual void DrawChar(char32_t c, const TCellRect& cell) = 0;
};

// A canvas on a Qt font; it draws only when it has a painter, and measures for the painter's device
// or, without one, for the given device (the screen when none). The painter's font and pen are changed
// while drawing; the caller saves and restores the painter around the call.
class TQtMarkupCanvas : public TMarkupCanvas {
public:
    TQtMarkupCanvas(const QFont& font, const QColor& color, QPainter* painter = nullptr,
                    const QPaintDevice* device = nullptr);

    TFontStyles FontStyle() const override { return FStyle; }
    void SetFontStyle(TFontStyles style) override { FStyle = style; }
    TColor FontColor() const override { return FColor; }
    void SetFontColor(TColor color) override { FColor = color; }
    TCharCell MeasureChar(char32_t c) override;
    void DrawChar(char32_t c, const TCellRect& cell) override;
    // Characters whose cell lies well outside area are not drawn (the painter would clip them).
    void SetVisibleArea(const QRect& area);

    static TFontStyles StyleOf(const QFont& font);

private:
    const QFontMetrics& Metrics();
    QFont FontFor(TFontStyles style) const;

    QFont FFont;
    QPainter* FPainter;
    const QPaintDevice* FDevice;
    TFontStyles FStyle;
    TColor FColor;
    std::array<std::optional<QFontMetrics>, 16> FMetrics;
    QRect FVisible;
    // What the painter was last given, so that a run of one style sets its font and pen once.
    std::optional<TFontStyles> FPainterStyle;
    std::optional<TColor> FPainterColor;
};

// Lays the text out in rect (its right side is the wrap edge, its bottom only limits drawing) and
// draws it unless flags hold DT_CALCRECT. Returns the height of the laid-out text; when drawing, the
// layout ends with the first line that starts at or below rect's bottom, and the height counts the
// lines up to that one. The canvas leaves with the style and colour it came in with. Never throws
// for any text.
int DrawMarkupText(TMarkupCanvas& canvas, QStringView text, const TCellRect& rect, unsigned flags);

// One character as the layout puts it on a line.
struct TPlacedChar {
    qsizetype Index = 0; // where it starts in the text
    qsizetype Length = 1;
    char32_t Char = 0;
    TCellRect Cell; // every cell of one text is one line high
    TFontStyles Style;
    TColor Color = 0;
};

// Lays the text out in rect as DrawMarkupText measures it and tells every character it puts on a
// line, in order; tags, line feeds and the blanks dropped at the start of a line take no cell and
// are not told. Returns the height.
int LayoutMarkupText(TMarkupCanvas& canvas, QStringView text, const TCellRect& rect,
                     const std::function<void(const TPlacedChar&)>& placed);
