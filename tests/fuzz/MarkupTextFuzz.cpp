// The list's markup renderer on a canvas that only counts: a layout and a drawing pass of any text
// must end, touch each character at most once per pass, keep every surrogate pair whole, and hand
// the canvas back as it came.

#include "FuzzSupport.h"

#include "ui/MarkupText.h"

namespace {
class TCountingCanvas : public TMarkupCanvas {
public:
    TFontStyles FontStyle() const override { return Style; }
    void SetFontStyle(TFontStyles style) override { Style = style; }
    TColor FontColor() const override { return Color; }
    void SetFontColor(TColor color) override { Color = color; }
    // Cells of a proportional font: the width follows the character, bold is wider and taller.
    TCharCell MeasureChar(char32_t c) override {
        ++Measured;
        CountHalf(c);
        const bool bold = Style.testFlag(TFontStyle::Bold);
        return {int(4 + c % 9) + (bold ? 1 : 0), bold ? 14 : 12};
    }
    void DrawChar(char32_t c, const TCellRect& cell) override {
        ++Drawn;
        CountHalf(c);
        if (cell.Width() < 0 || cell.Height() < 0)
            ++BadCells;
    }
    // Text decoded from UTF-8 holds pairs only, so a surrogate here is half of one.
    void CountHalf(char32_t c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            ++Halves;
    }

    TFontStyles Style;
    TColor Color = 0;
    qsizetype Measured = 0;
    qsizetype Drawn = 0;
    qsizetype BadCells = 0;
    qsizetype Halves = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    // The first byte picks the cell width and the entry style, the rest is the text.
    const int width = 8 + data[0] * 2;
    const TFontStyles entryStyle = TFontStyles::fromInt(data[1] & 15);
    const QString text = QString::fromUtf8(FuzzBytes(data + 2, size - 2));
    const TCellRect rect{3, 5, 3 + width, 5 + 400};
    for (const unsigned flags :
         {DT_NOPREFIX | DT_NOCLIP | DT_WORDBREAK | DT_CALCRECT, DT_NOPREFIX | DT_NOCLIP | DT_WORDBREAK}) {
        TCountingCanvas canvas;
        canvas.Style = entryStyle;
        canvas.Color = 0x123456;
        const int height = DrawMarkupText(canvas, text, rect, flags);
        FuzzCheck(height >= 0, "negative text height");
        FuzzCheck(canvas.Style == entryStyle && canvas.Color == 0x123456, "canvas not restored");
        FuzzCheck(canvas.Measured <= text.size() && canvas.Drawn <= text.size(),
                  "a character measured or drawn more than once");
        FuzzCheck(canvas.BadCells == 0, "a cell with negative size");
        FuzzCheck(canvas.Halves == 0, "a surrogate pair split");
        if (flags & DT_CALCRECT)
            FuzzCheck(canvas.Drawn == 0, "drawn while only measuring");
    }
    return 0;
}
