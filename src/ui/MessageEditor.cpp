#include "ui/MessageEditor.h"

#include <QAbstractTextDocumentLayout>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <algorithm>
#include <vector>

#include "ui/MarkupText.h"

namespace {
// The row's text starts this far inside its cell.
constexpr int TextInset = 2;
} // namespace

TMessageEditor::TMessageEditor(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The lines are the row's: the layout breaks them, the editor does not.
    setLineWrapMode(QTextEdit::NoWrap);
}

void TMessageEditor::SetRowText(const QString& text, const QFont& font, const QColor& color, int width,
                                const QPaintDevice* device) {
    TQtMarkupCanvas canvas(font, color, nullptr, device);
    std::vector<TPlacedChar> placed;
    LayoutMarkupText(canvas, text, {0, 0, width, 0}, [&](const TPlacedChar& c) { placed.push_back(c); });
    // A text without a character to show has lines of no height, as in the row.
    const int lineHeight = placed.empty() ? 0 : placed.front().Cell.Height();
    const int step = lineHeight + 2;

    QFont plain = font;
    plain.setBold(false);
    setFont(plain);
    QTextDocument* document = this->document();
    document->clear();
    document->setDefaultFont(plain);
    document->setDocumentMargin(TextInset);
    // Every line is as high as the row's line step. The document sets a fixed line's baseline at
    // four fifths of it; the top margin moves it back to where the row draws it.
    const QFontMetricsF metrics = device ? QFontMetricsF(font, device) : QFontMetricsF(font);
    const qreal lower = step * 4.0 / 5.0 - metrics.ascent() - std::max<qreal>(metrics.leading(), 0);
    const qreal top = std::clamp(TextInset - lower, 0.0, 2.0 * TextInset);
    QTextFrameFormat frame = document->rootFrame()->frameFormat();
    frame.setTopMargin(top);
    frame.setBottomMargin(2 * TextInset - top);
    document->rootFrame()->setFrameFormat(frame);
    QTextBlockFormat block;
    block.setLineHeight(step, QTextBlockFormat::FixedHeight);

    QTextCursor cursor(document);
    cursor.setBlockFormat(block);
    QString run;
    QTextCharFormat runFormat;
    const auto flush = [&] {
        if (!run.isEmpty())
            cursor.insertText(run, runFormat);
        run.clear();
    };
    const QStringView source(text);
    // A line feed of the text starts a paragraph; a line broken by the layout goes on after a line
    // separator, which a copy leaves out. The blanks dropped at a line's start end the line before.
    const auto breakLines = [&](qsizetype from, qsizetype to, int lines) {
        const QStringView gap = source.sliced(from, to - from);
        const int feeds = int(gap.count(u'\n'));
        run += QString(gap.count(u' '), u' ');
        flush();
        for (int i = feeds; i < lines; ++i)
            cursor.insertText(QString(QChar::LineSeparator), runFormat);
        for (int i = 0; i < feeds; ++i)
            cursor.insertBlock(block);
    };
    int line = 0;
    qsizetype end = 0;
    for (const TPlacedChar& c : placed) {
        const int at = c.Cell.Top / step;
        if (at > line) {
            breakLines(end, c.Index, at - line);
            line = at;
        }
        QTextCharFormat format;
        format.setFontWeight(c.Style.testFlag(TFontStyle::Bold) ? QFont::Bold : QFont::Normal);
        format.setFontItalic(c.Style.testFlag(TFontStyle::Italic));
        format.setFontUnderline(c.Style.testFlag(TFontStyle::Underline));
        format.setFontStrikeOut(c.Style.testFlag(TFontStyle::StrikeOut));
        format.setForeground(TColorToColor(c.Color));
        if (format != runFormat) {
            flush();
            runFormat = format;
        }
        // A carriage return shows nothing in the row and would break the editor's line.
        if (c.Char != u'\r')
            run += source.sliced(c.Index, c.Length);
        end = c.Index + c.Length;
    }
    // Line feeds at the end give the row its last, empty lines.
    breakLines(end, source.size(), 0);
    flush();
    moveCursor(QTextCursor::Start);
}

QMimeData* TMessageEditor::createMimeDataFromSelection() const {
    QString text = textCursor().selectedText();
    text.remove(QChar::LineSeparator);
    text.replace(QChar::ParagraphSeparator, u'\n');
    auto* data = new QMimeData;
    data->setText(text);
    return data;
}
