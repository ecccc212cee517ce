#include "ui/MarkupText.h"

#include <QHash>
#include <QPainter>
#include <algorithm>
#include <climits>
#include <memory>

#include "core/TextUtils.h"

TColor ColorToTColor(const QColor& color) {
    return color.red() | color.green() << 8 | color.blue() << 16;
}

QColor TColorToColor(TColor color) {
    return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

TQtMarkupCanvas::TQtMarkupCanvas(const QFont& font, const QColor& color, QPainter* painter,
                                 const QPaintDevice* device)
    : FFont(font), FPainter(painter), FDevice(painter && painter->device() ? painter->device() : device),
      FStyle(StyleOf(font)), FColor(ColorToTColor(color)) {}

TFontStyles TQtMarkupCanvas::StyleOf(const QFont& font) {
    TFontStyles style;
    style.setFlag(TFontStyle::Bold, font.bold());
    style.setFlag(TFontStyle::Italic, font.italic());
    style.setFlag(TFontStyle::Underline, font.underline());
    style.setFlag(TFontStyle::StrikeOut, font.strikeOut());
    return style;
}

QFont TQtMarkupCanvas::FontFor(TFontStyles style) const {
    QFont font = FFont;
    font.setBold(style.testFlag(TFontStyle::Bold));
    font.setItalic(style.testFlag(TFontStyle::Italic));
    font.setUnderline(style.testFlag(TFontStyle::Underline));
    font.setStrikeOut(style.testFlag(TFontStyle::StrikeOut));
    return font;
}

const QFontMetrics& TQtMarkupCanvas::Metrics() {
    std::optional<QFontMetrics>& metrics = FMetrics[FStyle.toInt() & 15];
    if (!metrics) {
        if (FDevice)
            metrics.emplace(FontFor(FStyle), FDevice);
        else
            metrics.emplace(FontFor(FStyle));
    }
    return *metrics;
}

namespace {
// The UTF-16 text of one character, both halves of a pair together.
QString CharText(char32_t c) {
    return QStringView(QChar::fromUcs4(c)).toString();
}
} // namespace

TCharCell TQtMarkupCanvas::MeasureChar(char32_t c) {
    const QFontMetrics& metrics = Metrics();
    return {metrics.horizontalAdvance(CharText(c)), metrics.height()};
}

void TQtMarkupCanvas::SetVisibleArea(const QRect& area) {
    FVisible = area;
}

void TQtMarkupCanvas::DrawChar(char32_t c, const TCellRect& cell) {
    if (!FPainter)
        return;
    // A cell well above or below the visible area shows nothing; drawing it would only cost time.
    if (FVisible.isValid() &&
        (cell.Bottom + cell.Height() <= FVisible.top() || cell.Top - cell.Height() > FVisible.bottom()))
        return;
    if (!FPainterStyle || *FPainterStyle != FStyle) {
        FPainter->setFont(FontFor(FStyle));
        FPainterStyle = FStyle;
    }
    if (!FPainterColor || *FPainterColor != FColor) {
        FPainter->setPen(TColorToColor(FColor));
        FPainterColor = FColor;
    }
    FPainter->drawText(QPoint(cell.Left, cell.Top + Metrics().ascent()), CharText(c));
}

namespace {
enum class TTokenKind {
    Char,
    Bold,
    Italic,
    Underline,
    StrikeOut,
    EndBold,
    EndItalic,
    EndUnderline,
    EndStrikeOut,
    Color,
    EndColor
};

// One token read from the text where it starts; Length is how many characters it covers.
struct TToken {
    TTokenKind Kind = TTokenKind::Char;
    char32_t Char = 0;
    TColor Color = 0;
    qsizetype Length = 1;
};

struct TFontState {
    TFontStyles Style;
    TColor Color;
};

// Puts the entry style and colour back however the call is left.
class TFontRestorer {
public:
    TFontRestorer(TMarkupCanvas& canvas, TFontState entry) : FCanvas(canvas), FEntry(entry) {}
    ~TFontRestorer() { Restore(); }
    TFontRestorer(const TFontRestorer&) = delete;
    TFontRestorer& operator=(const TFontRestorer&) = delete;
    void Restore() {
        FCanvas.SetFontStyle(FEntry.Style);
        FCanvas.SetFontColor(FEntry.Color);
    }

private:
    TMarkupCanvas& FCanvas;
    TFontState FEntry;
};

void ApplyTag(TFontState& font, const TToken& tag, const TFontState& entry) {
    switch (tag.Kind) {
    case TTokenKind::Bold:
        font.Style |= TFontStyle::Bold;
        break;
    case TTokenKind::Italic:
        font.Style |= TFontStyle::Italic;
        break;
    case TTokenKind::Underline:
        font.Style |= TFontStyle::Underline;
        break;
    case TTokenKind::StrikeOut:
        font.Style |= TFontStyle::StrikeOut;
        break;
    case TTokenKind::EndBold:
        // unread rows come in bold and stay bold throughout
        font.Style.setFlag(TFontStyle::Bold, entry.Style.testFlag(TFontStyle::Bold));
        break;
    case TTokenKind::EndItalic:
        font.Style.setFlag(TFontStyle::Italic, false);
        break;
    case TTokenKind::EndUnderline:
        font.Style.setFlag(TFontStyle::Underline, false);
        break;
    case TTokenKind::EndStrikeOut:
        font.Style.setFlag(TFontStyle::StrikeOut, false);
        break;
    case TTokenKind::Color:
        font.Color = tag.Color;
        break;
    case TTokenKind::EndColor:
        font.Color = entry.Color;
        break;
    case TTokenKind::Char:
        break;
    }
}

TTokenKind StyleTagKind(QChar letter, bool closing) {
    switch (letter.unicode()) {
    case u'b':
        return closing ? TTokenKind::EndBold : TTokenKind::Bold;
    case u'i':
        return closing ? TTokenKind::EndItalic : TTokenKind::Italic;
    case u'u':
        return closing ? TTokenKind::EndUnderline : TTokenKind::Underline;
    case u's':
        return closing ? TTokenKind::EndStrikeOut : TTokenKind::StrikeOut;
    default:
        return TTokenKind::Char;
    }
}

// The characters of a StrictToInt text: sign, hexadecimal prefix and digits.
bool IsColorValueChar(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F') || u == u'x' ||
           u == u'X' || u == u'$' || u == u'+' || u == u'-';
}

TToken TagToken(TTokenKind kind, qsizetype length) {
    TToken token;
    token.Kind = kind;
    token.Length = length;
    return token;
}

// The tag that starts at text[i] (a "["); a colour value that is no integer makes no tag, so its
// characters are drawn like any other bracket text.
std::optional<TToken> MatchTag(QStringView text, qsizetype i) {
    const qsizetype n = text.size();
    if (i + 3 <= n && text[i + 2] == u']') {
        const TTokenKind kind = StyleTagKind(text[i + 1], false);
        if (kind != TTokenKind::Char)
            return TagToken(kind, 3);
    }
    if (i + 8 <= n && text.sliced(i, 7) == u"[color=") {
        // The value runs to the first "]"; one that holds a character no integer is written with is
        // no colour, so the search ends at the first such character. That is never behind the next
        // "[", so every character is looked at by one tag at most, however long the value.
        const qsizetype from = i + 7;
        qsizetype close = from;
        while (close < n && IsColorValueChar(text[close]))
            ++close;
        if (close == n || text[close] != u']')
            return std::nullopt;
        const std::optional<int> color = TryStrictToInt(text.sliced(from, close - from));
        if (!color)
            return std::nullopt;
        TToken tag = TagToken(TTokenKind::Color, close - i + 1);
        tag.Color = *color;
        return tag;
    }
    if (i + 4 <= n && text[i + 1] == u'/') {
        if (text[i + 3] == u']') {
            const TTokenKind kind = StyleTagKind(text[i + 2], true);
            if (kind != TTokenKind::Char)
                return TagToken(kind, 4);
        }
        if (i + 8 <= n && text.sliced(i, 8) == u"[/color]")
            return TagToken(TTokenKind::EndColor, 8);
    }
    return std::nullopt;
}

TToken NextToken(QStringView text, qsizetype i) {
    if (text[i] == u'[')
        if (std::optional<TToken> tag = MatchTag(text, i))
            return *tag;
    TToken token;
    token.Char = text[i].unicode();
    // Halves of a pair measured and drawn apart would each come out as a replacement box.
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        token.Char = QChar::surrogateToUcs4(text[i], text[i + 1]);
        token.Length = 2;
    }
    return token;
}

bool EndsWord(char32_t c) {
    return c == u'\n' || c == u' ' || c == u'-';
}

// The cells of the characters met so far, per style: a long text repeats few characters, and
// asking the canvas once for each gives the same widths and heights.
class TCellCache {
public:
    explicit TCellCache(TMarkupCanvas& canvas) : FCanvas(canvas) {}

    TCharCell Cell(char32_t c, TFontStyles style) {
        const unsigned index = style.toInt() & 15;
        if (c < TableChars) {
            std::unique_ptr<TTable>& table = FTables[index];
            if (!table) {
                table = std::make_unique<TTable>();
                table->fill(Unknown);
            }
            TCharCell& cell = (*table)[c];
            if (cell.Height == Unknown.Height)
                cell = Measure(c, style);
            return cell;
        }
        const quint32 key = index << 21 | c;
        const auto found = FOthers.constFind(key);
        if (found != FOthers.constEnd())
            return *found;
        const TCharCell cell = Measure(c, style);
        FOthers.insert(key, cell);
        return cell;
    }

private:
    // Latin, Greek and Cyrillic: the letters of nearly every notification.
    static constexpr char16_t TableChars = 0x500;
    static constexpr TCharCell Unknown{0, INT_MIN};
    using TTable = std::array<TCharCell, TableChars>;

    TCharCell Measure(char32_t c, TFontStyles style) {
        const TFontStyles current = FCanvas.FontStyle();
        FCanvas.SetFontStyle(style);
        const TCharCell cell = FCanvas.MeasureChar(c);
        FCanvas.SetFontStyle(current);
        return cell;
    }

    TMarkupCanvas& FCanvas;
    std::array<std::unique_ptr<TTable>, 16> FTables;
    QHash<quint32, TCharCell> FOthers;
};
} // namespace

namespace {
// The layout of DrawMarkupText; placed(token, index, cell, font) is told every character put on a
// line, drawn or not.
template <class Placed>
int Layout(TMarkupCanvas& canvas, QStringView text, const TCellRect& rect, unsigned flags, Placed placed) {
    const TFontState entry{canvas.FontStyle(), canvas.FontColor()};
    TFontRestorer restorer(canvas, entry);
    TCellCache cells(canvas);
    const qsizetype n = text.size();

    // The line height is the tallest character of the whole text, each measured in the style the
    // tags before it give.
    int lineHeight = 0;
    {
        TFontState font = entry;
        for (qsizetype i = 0; i < n;) {
            const TToken token = NextToken(text, i);
            i += token.Length;
            if (token.Kind != TTokenKind::Char)
                ApplyTag(font, token, entry);
            else if (token.Char != u'\n')
                lineHeight = std::max(lineHeight, cells.Cell(token.Char, font.Style).Height);
        }
    }

    const bool draw = (flags & DT_CALCRECT) == 0;
    TFontState font = entry;
    int x = rect.Left;
    int y = rect.Top;
    // Drawing ends at the first line that starts at or below the bottom: nothing more is drawn.
    bool done = false;
    const auto newLine = [&] {
        y += lineHeight + 2;
        x = rect.Left;
        done = draw && y >= rect.Bottom;
    };
    for (qsizetype i = 0; i < n && !done;) {
        const TToken token = NextToken(text, i);
        const qsizetype at = i;
        i += token.Length;
        if (token.Kind != TTokenKind::Char) {
            ApplyTag(font, token, entry);
            if (draw) {
                canvas.SetFontStyle(font.Style);
                canvas.SetFontColor(font.Color);
            }
            continue;
        }
        const char32_t c = token.Char;
        const bool lineFeed = c == u'\n';
        const int w = lineFeed ? 0 : cells.Cell(c, font.Style).Width;
        if (x != rect.Left && x + w > rect.Right && !lineFeed) {
            newLine();
            if (done)
                break;
        }
        if (lineFeed) {
            newLine();
            continue;
        }
        if (c == u' ' && x == rect.Left)
            continue;
        placed(token, at, TCellRect{x, y, x + w, y + lineHeight}, font);
        x += w;
        if ((c == u' ' || c == u'-') && x != rect.Left) {
            // The next word moves to the next line whole when it does not fit behind this one.
            const int room = rect.Right - x;
            int word = 0;
            TFontState ahead = font;
            for (qsizetype k = i; k < n && word <= room;) {
                const TToken next = NextToken(text, k);
                k += next.Length;
                if (next.Kind != TTokenKind::Char) {
                    ApplyTag(ahead, next, entry);
                    continue;
                }
                if (EndsWord(next.Char))
                    break;
                word += cells.Cell(next.Char, ahead.Style).Width;
            }
            if (word > room)
                newLine();
        }
    }
    return y + lineHeight - rect.Top;
}
} // namespace

int DrawMarkupText(TMarkupCanvas& canvas, QStringView text, const TCellRect& rect, unsigned flags) {
    const bool draw = (flags & DT_CALCRECT) == 0;
    return Layout(canvas, text, rect, flags,
                  [&](const TToken& token, qsizetype, const TCellRect& cell, const TFontState&) {
                      if (draw && cell.Top < rect.Bottom)
                          canvas.DrawChar(token.Char, cell);
                  });
}

int LayoutMarkupText(TMarkupCanvas& canvas, QStringView text, const TCellRect& rect,
                     const std::function<void(const TPlacedChar&)>& placed) {
    return Layout(canvas, text, rect, DT_NOPREFIX | DT_CALCRECT | DT_NOCLIP | DT_WORDBREAK,
                  [&](const TToken& token, qsizetype at, const TCellRect& cell, const TFontState& font) {
                      placed({at, token.Length, token.Char, cell, font.Style, font.Color});
                  });
}
