// Draws the tray animation (tray0.png ... tray7.png, 16 x 16: the program's bell swinging, with a red
// dot for unread notifications) and the two pictures of the pop-up window's buttons into
// resources/images.
//
//   g++ -std=c++20 -fPIC DrawTrayImages.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/drawtray
//   QT_QPA_PLATFORM=offscreen /tmp/drawtray resources/images

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <functional>

namespace {
const QColor Navy(0x1f, 0x3a, 0x7a);
const QColor Sky(0x3b, 0x6f, 0xc9);
const QColor Gold(0xf1, 0xc4, 0x0f);
const QColor Seal(0xd6, 0x2d, 0x2d);

bool Save(const QImage& image, const QString& folder, const QString& name) {
    const QString path = folder + u'/' + name;
    if (image.save(path, "PNG"))
        return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

QImage Draw(int w, int h, const std::function<void(QPainter&)>& draw) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    draw(p);
    p.end();
    return image;
}

// The bell of the program icon, hung at (0, 0) and w wide.
void Bell(QPainter& p, qreal w, qreal h, const QColor& color) {
    QPainterPath bell;
    bell.moveTo(0, 0);
    bell.cubicTo(-w * 0.32, 0.02 * h, -w * 0.3, h * 0.5, -w * 0.46, h * 0.74);
    bell.lineTo(w * 0.46, h * 0.74);
    bell.cubicTo(w * 0.3, h * 0.5, w * 0.32, 0.02 * h, 0, 0);
    QLinearGradient g(-w / 2, 0, w / 2, 0);
    g.setColorAt(0, color.lighter(140));
    g.setColorAt(1, color);
    p.setPen(QPen(color.darker(170), 0.8));
    p.setBrush(g);
    p.drawPath(bell);
    p.setPen(Qt::NoPen);
    p.setBrush(color.darker(170));
    p.drawEllipse(QPointF(0, h * 0.84), w * 0.13, h * 0.1);
}

// One frame of the tray animation: the bell swings by angle degrees, the dot breathes with glow 0..1.
QImage TrayFrame(qreal angle, qreal glow) {
    return Draw(16, 16, [&](QPainter& p) {
        QLinearGradient bg(0, 0, 0, 16);
        bg.setColorAt(0, Sky);
        bg.setColorAt(1, Navy);
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
        p.save();
        p.translate(7.5, 2.2);
        p.rotate(angle);
        Bell(p, 10.5, 12, Gold);
        p.restore();
        p.setPen(QPen(QColor(0x70, 0x08, 0x08), 0.8));
        p.setBrush(Seal.lighter(100 + int(45 * glow)));
        p.drawEllipse(QPointF(12.2, 12.2), 3.1, 3.1);
    });
}

QFont PictureFont(int pixelSize) {
    QFont font(QStringLiteral("Tahoma"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    font.setBold(true);
    return font;
}

// A raised plate with a symbol at the left and a caption, for a flat button.
QImage ButtonPicture(int w, int h, const QColor& color, const QString& caption,
                     const std::function<void(QPainter&, const QRectF&)>& symbol) {
    return Draw(w, h, [&](QPainter& p) {
        const QRectF plate(0.5, 0.5, w - 1, h - 1);
        QLinearGradient g(plate.topLeft(), plate.bottomLeft());
        g.setColorAt(0, color.lighter(135));
        g.setColorAt(0.5, color);
        g.setColorAt(1, color.darker(125));
        p.setPen(QPen(color.darker(170), 1));
        p.setBrush(g);
        p.drawRoundedRect(plate, 5, 5);
        const QRectF sym(4, (h - 15) / 2.0, 15, 15);
        symbol(p, sym);
        const QRectF text(sym.right() + 2, 0, w - sym.right() - 5, h);
        // The largest size up to 12 pixels at which the caption fits beside the symbol.
        QFont font = PictureFont(12);
        while (font.pixelSize() > 8 && QFontMetricsF(font).horizontalAdvance(caption) > text.width())
            font.setPixelSize(font.pixelSize() - 1);
        p.setFont(font);
        p.setPen(QColor(0, 0, 0, 90));
        p.drawText(text.translated(0, 1), Qt::AlignCenter, caption);
        p.setPen(Qt::white);
        p.drawText(text, Qt::AlignCenter, caption);
    });
}

void DownArrow(QPainter& p, const QRectF& r) {
    QPainterPath arrow;
    const qreal cx = r.center().x();
    arrow.moveTo(cx - 2.5, r.top());
    arrow.lineTo(cx + 2.5, r.top());
    arrow.lineTo(cx + 2.5, r.top() + 6);
    arrow.lineTo(cx + 6, r.top() + 6);
    arrow.lineTo(cx, r.top() + 11.5);
    arrow.lineTo(cx - 6, r.top() + 6);
    arrow.lineTo(cx - 2.5, r.top() + 6);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(0x10, 0x50, 0x20), 0.8));
    p.setBrush(Qt::white);
    p.drawPath(arrow);
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(r.left() + 1, r.bottom() - 1), QPointF(r.right() - 1, r.bottom() - 1));
}

void Tick(QPainter& p, const QRectF& r) {
    QPainterPath tick;
    tick.moveTo(r.left() + 1.5, r.top() + r.height() * 0.55);
    tick.lineTo(r.left() + r.width() * 0.42, r.bottom() - 2);
    tick.lineTo(r.right() - 1, r.top() + 2.5);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(tick);
}
} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <images folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    bool ok = true;
    // One swing to each side and back; the dot is brightest at the middle of the swing.
    const qreal angles[8] = {0, 12, 18, 12, 0, -12, -18, -12};
    const qreal glows[8] = {1, 0.6, 0.2, 0.6, 1, 0.6, 0.2, 0.6};
    for (int i = 0; i < 8; ++i)
        ok &= Save(TrayFrame(angles[i], glows[i]), folder, QStringLiteral("tray%1.png").arg(i));
    ok &= Save(
        ButtonPicture(252, 23, QColor(0x2a, 0x9d, 0x3c), QStringLiteral("Обновить программу"), DownArrow),
        folder, QStringLiteral("popupupdate.png"));
    ok &= Save(ButtonPicture(94, 23, Sky, QStringLiteral("Прочитать все"), Tick), folder,
               QStringLiteral("popupreadall.png"));
    return ok ? 0 : 1;
}
