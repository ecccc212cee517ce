#include "ui/StatusPanel.h"

#include <QPainter>
#include <QStyle>
#include <QTextDocument>

TStatusPanel::TStatusPanel(QWidget* parent) : QLabel(parent) {
    // Lines carry server texts: they are shown as they came, never as markup.
    setTextFormat(Qt::PlainText);
}

void TStatusPanel::SetText(const QString& line) {
    setText(line);
    // A tooltip that looks like markup would be read as markup; this one wraps a long line and shows
    // every character as it is.
    setToolTip(line.isEmpty() ? QString() : Qt::convertFromPlainText(line, Qt::WhiteSpaceNormal));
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
