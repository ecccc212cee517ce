#include "ui/StatusPanel.h"

#include <QGuiApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QTextLayout>
#include <QTextOption>
#include <QToolTip>
#include <algorithm>

namespace {
// A tooltip that looks like markup would be read as markup, so it is given as escaped rich text; the
// tooltip wraps rich text into a narrow column unless the paragraph keeps its white space, so the
// lines are broken here.
QString ToolTipParagraph(const QStringList& lines) {
    QStringList escaped;
    for (const QString& line : lines)
        escaped.append(line.toHtmlEscaped());
    return QStringLiteral("<p style=\"white-space:pre\">") + escaped.join(QStringLiteral("<br>")) +
           QStringLiteral("</p>");
}

// The line broken into lines of at most width pixels in font, at blanks where it can be.
QStringList ToolTipLines(const QString& line, const QFont& font, int width) {
    QTextLayout layout(line, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine()) {
        row.setLineWidth(width);
        QString part = line.mid(row.textStart(), row.textLength());
        // The blank a line was broken at would widen the kept white space past the width.
        while (!part.isEmpty() && part.back().isSpace())
            part.chop(1);
        lines.append(part);
    }
    layout.endLayout();
    return lines;
}
} // namespace

TStatusPanel::TStatusPanel(QWidget* parent) : QLabel(parent) {
    // Lines carry server texts: they are shown as they came, never as markup.
    setTextFormat(Qt::PlainText);
}

void TStatusPanel::SetText(const QString& line) {
    setText(line);
    setToolTip(line.isEmpty() ? QString() : ToolTipParagraph({line}));
}

bool TStatusPanel::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip || toolTip().isEmpty())
        return QLabel::event(event);
    const auto* help = static_cast<QHelpEvent*>(event);
    const QScreen* at = QGuiApplication::screenAt(help->globalPos());
    if (!at)
        at = screen();
    // What the tooltip window adds around its text: its margin on either side and the text's own.
    const int frame = 2 * (1 + style()->pixelMetric(QStyle::PM_ToolTipLabelFrameWidth, nullptr, this)) + 10;
    const int width = std::max(1, at->availableGeometry().width() - frame);
    // One line when it fits on the screen, else lines as wide as the screen.
    QToolTip::showText(help->globalPos(), ToolTipParagraph(ToolTipLines(text(), QToolTip::font(), width)),
                       this);
    return true;
}

QRect TStatusPanel::TextRect() const {
    const int m = margin();
    return contentsRect().adjusted(m, m, -m, -m);
}

QString TStatusPanel::ShownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, TextRect().width());
}

// However long the line, the panel never asks the window for more room.
QSize TStatusPanel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(u'…'), QLabel::sizeHint().height()};
}

QSize TStatusPanel::minimumSizeHint() const {
    return sizeHint();
}

void TStatusPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawFrame(&painter);
    style()->drawItemText(&painter, TextRect(), QStyle::visualAlignment(layoutDirection(), alignment()),
                          palette(), isEnabled(), ShownText(), foregroundRole());
}
