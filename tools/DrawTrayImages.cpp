// Draws the tray animation (tray0.png ... tray7.png: the program's bell swinging, with a red dot for
// unread notifications, at the size of the program icon the tray shows otherwise, so the icon keeps
// its size when mail arrives) and the symbols of the pop-up window's two buttons into
// resources/images; each also as name@2x.png with twice the pixels, for screens scaled by 2.
//
//   g++ -std=c++20 -fPIC DrawTrayImages.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/drawtray
//   QT_QPA_PLATFORM=offscreen /tmp/drawtray resources/images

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

// program.png of resources/tools/DrawImages.cpp.
constexpr int ProgramIconSize = 64;
// The tray frames are designed on a 16-unit grid and scaled to the program icon's size.
constexpr qreal TrayDesignSize = 16;
// The symbols of the pop-up buttons sit beside the caption, in a 16-unit square.
constexpr int ButtonSymbolSize = 16;
constexpr int Scales[] = {1, 2};

bool Save(const QImage& image, const QString& folder, const QString& name) {
    const QString path = folder + u'/' + name;
    if (image.save(path, "PNG"))
        return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

// draw works in units of size / units; the picture is size x size pixels times the scale.
QImage Draw(int size, qreal units, int scale, const std::function<void(QPainter&)>& draw) {
    QImage image(size * scale, size * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(size * scale / units, size * scale / units);
    draw(p);
    p.end();
    return image;
}

// name.png at scale 1 and name@2x.png at scale 2.
bool SaveScaled(const QString& folder, const QString& name, const std::function<QImage(int scale)>& picture) {
    bool ok = true;
    for (const int scale : Scales)
        ok &= Save(picture(scale), folder,
                   scale == 1 ? name + QStringLiteral(".png") : name + QStringLiteral("@2x.png"));
    return ok;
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
QImage TrayFrame(qreal angle, qreal glow, int scale) {
    return Draw(ProgramIconSize, TrayDesignSize, scale, [&](QPainter& p) {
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
        ok &= SaveScaled(folder, QStringLiteral("tray%1").arg(i),
                         [&](int scale) { return TrayFrame(angles[i], glows[i], scale); });
    // The buttons draw their plate and caption themselves, in the pop-up's font.
    const QRectF symbol(0.5, 0.5, ButtonSymbolSize - 1, ButtonSymbolSize - 1);
    ok &= SaveScaled(folder, QStringLiteral("popupupdate"), [&](int scale) {
        return Draw(ButtonSymbolSize, ButtonSymbolSize, scale, [&](QPainter& p) { DownArrow(p, symbol); });
    });
    ok &= SaveScaled(folder, QStringLiteral("popupreadall"), [&](int scale) {
        return Draw(ButtonSymbolSize, ButtonSymbolSize, scale, [&](QPainter& p) { Tick(p, symbol); });
    });
    return ok ? 0 : 1;
}
