#include "ui/MarkupText.h"

#include <QPainter>
#include <algorithm>
#include <vector>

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

TCharCell TQtMarkupCanvas::MeasureChar(QChar c) {
    const QFontMetrics& metrics = Metrics();
    return {metrics.horizontalAdvance(c), metrics.height()};
}

void TQtMarkupCanvas::DrawChar(QChar c, const TCellRect& cell) {
    if (!FPainter)
        return;
    FPainter->setFont(FontFor(FStyle));
    FPainter->setPen(TColorToColor(FColor));
    FPainter->drawText(QPoint(cell.Left, cell.Top + Metrics().ascent()), QString(c));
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

struct TToken {
    TTokenKind Kind = TTokenKind::Char;
    QChar Char;
    TColor Color = 0;
    int Width = 0;
};

TToken TagToken(TTokenKind kind) {
    TToken token;
    token.Kind = kind;
    return token;
}

struct TEntryFont {
    TFontStyles Style;
    TColor Color;
};

// Puts the entry style and colour back however the call is left.
class TFontRestorer {
public:
    TFontRestorer(TMarkupCanvas& canvas, TEntryFont entry) : FCanvas(canvas), FEntry(entry) {}
    ~TFontRestorer() { Restore(); }
    TFontRestorer(const TFontRestorer&) = delete;
    TFontRestorer& operator=(const TFontRestorer&) = delete;
    void Restore() {
        FCanvas.SetFontStyle(FEntry.Style);
        FCanvas.SetFontColor(FEntry.Color);
    }

private:
    TMarkupCanvas& FCanvas;
    TEntryFont FEntry;
};

void ApplyTag(TMarkupCanvas& canvas, const TToken& tag, const TEntryFont& entry) {
    const auto set = [&](TFontStyle flag, bool on) {
        canvas.SetFontStyle(canvas.FontStyle().setFlag(flag, on));
    };
    switch (tag.Kind) {
    case TTokenKind::Bold:
        set(TFontStyle::Bold, true);
        break;
    case TTokenKind::Italic:
        set(TFontStyle::Italic, true);
        break;
    case TTokenKind::Underline:
        set(TFontStyle::Underline, true);
        break;
    case TTokenKind::StrikeOut:
        set(TFontStyle::StrikeOut, true);
        break;
    case TTokenKind::EndBold:
        // unread rows come in bold and stay bold throughout
        set(TFontStyle::Bold, entry.Style.testFlag(TFontStyle::Bold));
        break;
    case TTokenKind::EndItalic:
        set(TFontStyle::Italic, false);
        break;
    case TTokenKind::EndUnderline:
        set(TFontStyle::Underline, false);
        break;
    case TTokenKind::EndStrikeOut:
        set(TFontStyle::StrikeOut, false);
        break;
    case TTokenKind::Color:
        canvas.SetFontColor(tag.Color);
        break;
    case TTokenKind::EndColor:
        canvas.SetFontColor(entry.Color);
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

// The tag that starts at text[i] (a "["), with its length; a colour value that is no integer makes
// no tag, so its characters are drawn like any other bracket text.
std::optional<TToken> MatchTag(const QString& text, qsizetype i, qsizetype& length) {
    const qsizetype n = text.size();
    if (i + 3 <= n && text[i + 2] == u']') {
        const TTokenKind kind = StyleTagKind(text[i + 1], false);
        if (kind != TTokenKind::Char) {
            length = 3;
            return TagToken(kind);
        }
    }
    if (i + 8 <= n && QStringView(text).sliced(i, 7) == u"[color=") {
        const qsizetype close = text.indexOf(u']', i + 7);
        if (close >= 0) {
            try {
                const TColor color = StrictToInt(text.mid(i + 7, close - i - 7));
                length = close - i + 1;
                TToken tag = TagToken(TTokenKind::Color);
                tag.Color = color;
                return tag;
            } catch (const EConvertError&) {
                return std::nullopt;
            }
        }
    }
    if (i + 4 <= n && text[i + 1] == u'/') {
        if (text[i + 3] == u']') {
            const TTokenKind kind = StyleTagKind(text[i + 2], true);
            if (kind != TTokenKind::Char) {
                length = 4;
                return TagToken(kind);
            }
        }
        if (i + 8 <= n && QStringView(text).sliced(i, 8) == u"[/color]") {
            length = 8;
            return TagToken(TTokenKind::EndColor);
        }
    }
    return std::nullopt;
}

bool EndsWord(const TToken& token) {
    return token.Kind == TTokenKind::Char &&
           (token.Char == u'\n' || token.Char == u' ' || token.Char == u'-');
}
} // namespace

int DrawMarkupText(TMarkupCanvas& canvas, const QString& text, const TCellRect& rect, unsigned flags) {
    const TEntryFont entry{canvas.FontStyle(), canvas.FontColor()};
    TFontRestorer restorer(canvas, entry);

    // Tags act while measuring, so every character is measured in the style it is drawn in.
    std::vector<TToken> tokens;
    tokens.reserve(static_cast<size_t>(text.size()));
    int lineHeight = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == u'[') {
            qsizetype length = 0;
            if (std::optional<TToken> tag = MatchTag(text, i, length)) {
                ApplyTag(canvas, *tag, entry);
                tokens.push_back(*tag);
                i += length - 1;
                continue;
            }
        }
        TToken token;
        token.Char = c;
        if (c != u'\n') {
            const TCharCell cell = canvas.MeasureChar(c);
            token.Width = cell.Width;
            lineHeight = std::max(lineHeight, cell.Height);
        }
        tokens.push_back(token);
    }

    restorer.Restore();
    const bool draw = (flags & DT_CALCRECT) == 0;
    int x = rect.Left;
    int y = rect.Top;
    const auto newLine = [&] {
        y += lineHeight + 2;
        x = rect.Left;
    };
    for (size_t k = 0; k < tokens.size(); ++k) {
        const TToken& token = tokens[k];
        if (token.Kind != TTokenKind::Char) {
            ApplyTag(canvas, token, entry);
            continue;
        }
        const int w = token.Width;
        const bool lineFeed = token.Char == u'\n';
        if (x != rect.Left && x + w > rect.Right && !lineFeed)
            newLine();
        if (lineFeed) {
            newLine();
            continue;
        }
        if (token.Char == u' ' && x == rect.Left)
            continue;
        if (draw && y < rect.Bottom)
            canvas.DrawChar(token.Char, {x, y, x + w, y + lineHeight});
        x += w;
        if ((token.Char == u' ' || token.Char == u'-') && x != rect.Left) {
            int word = 0;
            for (size_t m = k + 1; m < tokens.size() && !EndsWord(tokens[m]); ++m)
                word += tokens[m].Width;
            if (word > rect.Right - x)
                newLine();
        }
    }
    return y + lineHeight - rect.Top;
}
