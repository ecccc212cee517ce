#include "ui/StatusPanel.h"

#include <QPainter>
#include <QStyle>

TStatusPanel::TStatusPanel(QWidget* parent) : QLabel(parent) {
    // Lines carry server texts: they are shown as they came, never as markup.
    setTextFormat(Qt::PlainText);
}

void TStatusPanel::SetText(const QString& line) {
    setText(line);
    // A tooltip that looks like markup would be read as markup, so it is given as escaped rich text;
    // the tooltip wraps rich text into a narrow column unless the paragraph keeps its white space.
    setToolTip(line.isEmpty() ? QString()
                              : QStringLiteral("<p style=\"white-space:pre\">") + line.toHtmlEscaped() +
                                    QStringLiteral("</p>"));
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
