// Draws the program's pictures into resources/images: the tool-bar icons, the program icon and the
// product picture of the splash and About windows, each as name.png and, for screens scaled by 2, as
// name@2x.png with twice the pixels (Qt picks that one itself).
//
//   g++ -std=c++20 -fPIC DrawImages.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/drawimages
//   QT_QPA_PLATFORM=offscreen /tmp/drawimages resources/images

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <cstdio>
#include <functional>

namespace {
// Shared by the program icon and the product picture, so both use the same blue and teal.
const QColor Navy(0x1f, 0x3a, 0x7a);
const QColor Teal(186, 220, 220);
const QColor DeepTeal(0x2e, 0x8b, 0x8b);

// QImage leaves its pixels uninitialised, so the fill makes every pixel a drawing does not touch
// transparent in the PNG.
QImage Canvas(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

constexpr int Scales[] = {1, 2};

// "name.png" at scale 1, "name@2x.png" at scale 2.
QString ScaledName(const char* name, int scale) {
    QString file = QString::fromUtf8(name);
    if (scale != 1)
        file.insert(file.lastIndexOf(u'.'), QStringLiteral("@%1x").arg(scale));
    return file;
}

// Writes PNG whatever the name says, and prints the path on failure so the caller can go on with
// the other files.
bool Save(const QImage& image, const QString& folder, const QString& name) {
    const QString path = folder + u'/' + name;
    if (image.save(path, "PNG"))
        return true;
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    return false;
}

// draw works in the picture's own units, w x h; each scale gets its own pixels, not a blown-up copy.
bool Paint(const QString& folder, const char* name, int w, int h,
           const std::function<void(QPainter&)>& draw) {
    // ok is combined with &=, so a failed save does not stop the remaining scales or pictures; the
    // result is false if any file failed.
    bool ok = true;
    for (const int scale : Scales) {
        QImage image = Canvas(w * scale, h * scale);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        // With the painter scaled, a 32 x 32 drawing at scale 2 covers 64 x 64 pixels, and its
        // curves and lines are rasterised at that resolution.
        p.scale(scale, scale);
        draw(p);
        // The painter is ended before the save, so every stroke is in the pixels written.
        p.end();
        ok &= Save(image, folder, ScaledName(name, scale));
    }
    return ok;
}

// Draws a filled triangle whose tip is at tip and which points along angleDeg, counter-clockwise
// from the x axis with y downward. The base centre lies len back from the tip, and side is
// perpendicular to that direction with length 0.6·len. Example: tip (30.5,16), angle 0, len 8
// gives a base from (22.5,11.2) to (22.5,20.8), pointing right.
void Arrowhead(QPainter& p, QPointF tip, qreal angleDeg, qreal len, const QColor& color) {
    const qreal a = qDegreesToRadians(angleDeg);
    const QPointF back(tip.x() - len * qCos(a), tip.y() + len * qSin(a));
    const QPointF side(-len * 0.6 * qSin(a), -len * 0.6 * qCos(a));
    QPainterPath path;
    path.moveTo(tip);
    path.lineTo(back + side);
    path.lineTo(back - side);
    path.closeSubpath();
    p.fillPath(path, color);
}

void Refresh(QPainter& p) {
    const QColor c(0x2a, 0x9d, 0x3c);
    // A flat cap keeps the arc ends square, so they end cleanly under the arrowheads.
    p.setPen(QPen(c, 3.2, Qt::SolidLine, Qt::FlatCap));
    const QRectF r(6, 6, 20, 20);
    // drawArc takes 1/16 degree: two 150-degree arcs of a radius-10 circle centred at (16,16),
    // leaving 30-degree gaps for the heads.
    p.drawArc(r, 100 * 16, 150 * 16);
    p.drawArc(r, 280 * 16, 150 * 16);
    // Arc ends at 250 and 70 degrees; the heads point along the turning direction.
    Arrowhead(p,
              QPointF(16 + 10 * qCos(qDegreesToRadians(250.0)), 16 - 10 * qSin(qDegreesToRadians(250.0))) +
                  QPointF(4, -1),
              -20, 7, c);
    Arrowhead(p,
              QPointF(16 + 10 * qCos(qDegreesToRadians(70.0)), 16 - 10 * qSin(qDegreesToRadians(70.0))) +
                  QPointF(-4, 1),
              160, 7, c);
}

// Top-to-bottom gradient body. The flap is an open V from the top corners to a point 55% down the
// middle, stroked with no brush. For r(3,9,22,16) its point is at (14,17.8).
void Envelope(QPainter& p, const QRectF& r) {
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, QColor(0xff, 0xfb, 0xe8));
    g.setColorAt(1, QColor(0xf0, 0xe2, 0xb0));
    p.setPen(QPen(QColor(0x8a, 0x6d, 0x2a), 1.2));
    p.setBrush(g);
    p.drawRoundedRect(r, 1.5, 1.5);
    QPainterPath flap;
    flap.moveTo(r.topLeft());
    flap.lineTo(r.center().x(), r.top() + r.height() * 0.55);
    flap.lineTo(r.topRight());
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
}

void ReadAll(QPainter& p) {
    Envelope(p, QRectF(3, 9, 22, 16));
    QPen pen(QColor(0x2a, 0x9d, 0x3c), 3.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    QPainterPath tick;
    // The tick runs past the envelope's right edge to x 29, so it stays visible over the
    // envelope's outline.
    tick.moveTo(15, 20);
    tick.lineTo(20, 26);
    tick.lineTo(29, 10);
    p.drawPath(tick);
}

void Delete(QPainter& p) {
    const QColor body(0x9a, 0xa4, 0xae), edge(0x4d, 0x55, 0x5e);
    p.setPen(QPen(edge, 1.2));
    QLinearGradient g(8, 0, 24, 0);
    g.setColorAt(0, body.lighter(130));
    g.setColorAt(1, body);
    p.setBrush(g);
    // A trapezoid 16 units wide at the top and 13 at the bottom. The lid and handle follow, then
    // three ribs and the red cross over the lower right.
    QPainterPath can;
    can.moveTo(8, 10);
    can.lineTo(24, 10);
    can.lineTo(22.5, 28);
    can.lineTo(9.5, 28);
    can.closeSubpath();
    p.drawPath(can);
    p.drawRoundedRect(QRectF(6, 6.5, 20, 3.5), 1, 1);
    p.drawRoundedRect(QRectF(13, 4, 6, 2.5), 1, 1);
    p.setPen(QPen(edge, 1.4));
    for (qreal x : {12.5, 16.0, 19.5})
        p.drawLine(QPointF(x, 13), QPointF(x, 25));
    p.setPen(QPen(QColor(0xd0, 0x21, 0x21), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(20, 17), QPointF(29, 26));
    p.drawLine(QPointF(29, 17), QPointF(20, 26));
}

void Login(QPainter& p) {
    const QColor gold(0xd9, 0xa4, 0x1e), edge(0x7a, 0x55, 0x05);
    p.setPen(QPen(edge, 1.3));
    QRadialGradient g(QPointF(9, 11), 9);
    g.setColorAt(0, gold.lighter(150));
    g.setColorAt(1, gold);
    p.setBrush(g);
    // The bow circle and the shaft polygon with its teeth are united into one path, so the shared
    // outline has no seam where they overlap.
    QPainterPath key;
    key.addEllipse(QPointF(10.5, 12.5), 7.5, 7.5);
    QPainterPath shaft;
    shaft.moveTo(15, 16);
    shaft.lineTo(28, 29);
    shaft.lineTo(29.5, 27.5);
    shaft.lineTo(27.5, 25.5);
    shaft.lineTo(29, 24);
    shaft.lineTo(27, 22);
    shaft.lineTo(25.5, 23.5);
    shaft.lineTo(24, 22);
    shaft.lineTo(25.5, 20.5);
    shaft.lineTo(23.5, 18.5);
    shaft.lineTo(22, 20);
    shaft.lineTo(17.8, 13.2);
    shaft.closeSubpath();
    p.drawPath(key.united(shaft));
    // The white hole is painted over the bow after the outline, so it shows white, not
    // transparent.
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(8.5, 10.5), 2.3, 2.3);
}

void Options(QPainter& p) {
    QPainterPath gear;
    const QPointF c(16, 16);
    const int teeth = 8;
    // Sixteen slots of 22.5 degrees alternate tooth tips (radius 13.5) and roots (radius 10.5),
    // each slot giving two points. For slot 0 these are at -11.25 and 9 degrees, and for slot 1 at
    // 11.25 and 31.5. So each tip or root arc spans 20.25 degrees, joined to the next by short
    // slanted edges.
    for (int i = 0; i < teeth * 2; ++i) {
        const qreal r = (i % 2 == 0) ? 13.5 : 10.5;
        for (int k = 0; k < 2; ++k) {
            const qreal a = qDegreesToRadians((i + k * 0.9) * 180.0 / teeth - 90.0 / teeth);
            const QPointF pt(c.x() + r * qCos(a), c.y() + r * qSin(a));
            if (i == 0 && k == 0)
                gear.moveTo(pt);
            else
                gear.lineTo(pt);
        }
    }
    gear.closeSubpath();
    QPainterPath hole;
    hole.addEllipse(c, 4.5, 4.5);
    QLinearGradient g(0, 2, 0, 30);
    g.setColorAt(0, QColor(0x9e, 0xb4, 0xc8));
    g.setColorAt(1, QColor(0x4f, 0x6a, 0x86));
    p.setPen(QPen(QColor(0x2c, 0x3e, 0x50), 1.2));
    p.setBrush(g);
    // The hole is subtracted rather than painted over, so the gear's centre stays transparent.
    p.drawPath(gear.subtracted(hole));
}

void RoundBadge(QPainter& p, const QString& glyph, const QColor& color) {
    QRadialGradient g(QPointF(12, 10), 18);
    g.setColorAt(0, color.lighter(160));
    g.setColorAt(1, color);
    p.setPen(QPen(color.darker(150), 1.2));
    p.setBrush(g);
    p.drawEllipse(QRectF(2.5, 2.5, 27, 27));
    // If this font is not installed, Qt substitutes another, so the glyph's look depends on the
    // machine that runs the tool.
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setBold(true);
    f.setPixelSize(20);
    p.setFont(f);
    p.setPen(Qt::white);
    // The text box sits half a unit lower than the circle, which nudges the glyph down.
    p.drawText(QRectF(2.5, 3, 27, 27), Qt::AlignCenter, glyph);
}

void Exit(QPainter& p) {
    // A door with an arrow leaving through it.
    p.setPen(QPen(QColor(0x5b, 0x3a, 0x1a), 1.2));
    QLinearGradient g(5, 0, 17, 0);
    g.setColorAt(0, QColor(0xc8, 0x8a, 0x4a));
    g.setColorAt(1, QColor(0x8b, 0x55, 0x24));
    p.setBrush(g);
    p.drawRect(QRectF(5, 4, 13, 24));
    p.setBrush(QColor(0xf1, 0xc4, 0x0f));
    p.drawEllipse(QPointF(15, 16.5), 1.3, 1.3);
    const QColor red(0xd0, 0x21, 0x21);
    p.setPen(QPen(red, 3.4, Qt::SolidLine, Qt::FlatCap));
    // The shaft ends at x 25, inside the head whose base is at 22.5, so the flat end of the line
    // is hidden.
    p.drawLine(QPointF(14, 16), QPointF(25, 16));
    Arrowhead(p, QPointF(30.5, 16), 0, 8, red);
}

// Every point is a fraction of r, so the same shape fits both pictures. For r(12,8,40,46) the top
// is at (32,11.68) and the rim runs from x 14.4 to 49.6 at y 43.88. The pen is w/30 wide but never
// under 1, which gives 1.33 here.
void Bell(QPainter& p, const QRectF& r, const QColor& color) {
    const qreal w = r.width(), h = r.height();
    QPainterPath bell;
    bell.moveTo(r.left() + w * 0.5, r.top() + h * 0.08);
    bell.cubicTo(r.left() + w * 0.18, r.top() + h * 0.1, r.left() + w * 0.2, r.top() + h * 0.55,
                 r.left() + w * 0.06, r.top() + h * 0.78);
    bell.lineTo(r.left() + w * 0.94, r.top() + h * 0.78);
    bell.cubicTo(r.left() + w * 0.8, r.top() + h * 0.55, r.left() + w * 0.82, r.top() + h * 0.1,
                 r.left() + w * 0.5, r.top() + h * 0.08);
    QLinearGradient g(r.topLeft(), r.topRight());
    g.setColorAt(0, color.lighter(150));
    g.setColorAt(1, color);
    p.setPen(QPen(color.darker(160), qMax<qreal>(1.0, w / 30)));
    p.setBrush(g);
    p.drawPath(bell);
    p.drawEllipse(QPointF(r.left() + w * 0.5, r.top() + h * 0.86), w * 0.1, h * 0.08);
}

void AppIcon(QPainter& p) {
    QLinearGradient g(0, 0, 0, 64);
    g.setColorAt(0, QColor(0x3b, 0x6f, 0xc9));
    g.setColorAt(1, Navy);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    // A rounded square inset by 2 units on the 64-unit canvas, with no outline.
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    Bell(p, QRectF(12, 8, 40, 46), QColor(0xf1, 0xc4, 0x0f));
    // The red seal of the signature.
    p.setPen(QPen(QColor(0x80, 0x10, 0x10), 1.5));
    p.setBrush(QColor(0xd6, 0x2d, 0x2d));
    // The seal overlaps the bell's lower right, and the white tick is drawn inside it.
    p.drawEllipse(QPointF(47, 46), 10, 10);
    p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath tick;
    tick.moveTo(42, 46);
    tick.lineTo(46, 50);
    tick.lineTo(52, 42);
    p.drawPath(tick);
}

void ProductPicture(QPainter& p) {
    const QRectF card(2, 2, 226, 124);
    QLinearGradient bg(card.topLeft(), card.topRight());
    bg.setColorAt(0, Teal);
    bg.setColorAt(1, Qt::white);
    p.setPen(QPen(DeepTeal, 2));
    p.setBrush(bg);
    p.drawRoundedRect(card, 14, 14);
    // Waves of a signal sent out by the bell.
    p.setPen(QPen(QColor(0x2e, 0x8b, 0x8b, 120), 3, Qt::SolidLine, Qt::RoundCap));
    // Three half-transparent arc pairs of diameter 44, 56 and 68, centred at (42,56), the bell's
    // horizontal centre. They span 20–70 and 110–160 degrees, up and out on both sides of the
    // bell.
    for (int i = 0; i < 3; ++i) {
        const qreal d = 44 + i * 12;
        p.drawArc(QRectF(42 - d / 2, 56 - d / 2, d, d), 20 * 16, 50 * 16);
        p.drawArc(QRectF(42 - d / 2, 56 - d / 2, d, d), 110 * 16, 50 * 16);
    }
    Bell(p, QRectF(20, 28, 44, 52), QColor(0xe0, 0xa8, 0x10));
    p.setPen(QPen(QColor(0x80, 0x10, 0x10), 1.5));
    p.setBrush(QColor(0xd6, 0x2d, 0x2d));
    p.drawEllipse(QPointF(58, 76), 11, 11);
    p.setPen(QPen(Qt::white, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath tick;
    tick.moveTo(52.5, 76);
    tick.lineTo(56.5, 80.5);
    tick.lineTo(63.5, 71.5);
    p.drawPath(tick);

    QFont title(QStringLiteral("DejaVu Sans"));
    title.setBold(true);
    title.setPixelSize(26);
    p.setFont(title);
    p.setPen(Navy);
    p.drawText(QRectF(80, 30, 144, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Веларин"));
    QFont sub(QStringLiteral("DejaVu Sans"));
    sub.setPixelSize(11);
    p.setFont(sub);
    p.setPen(DeepTeal.darker(130));
    // Word wrap breaks the subtitle within the 144-unit width; the 32-unit height leaves room for
    // about two lines at 11 pixels.
    p.drawText(QRectF(81, 68, 144, 32), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               QStringLiteral("уведомления для владельцев подписи"));
}
} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // Without an argument the pictures go to the current folder.
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    bool ok = true;
    ok &= Paint(folder, "refresh.png", 32, 32, Refresh);
    ok &= Paint(folder, "readall.png", 32, 32, ReadAll);
    ok &= Paint(folder, "delete.png", 32, 32, Delete);
    ok &= Paint(folder, "login.png", 32, 32, Login);
    ok &= Paint(folder, "options.png", 32, 32, Options);
    ok &= Paint(folder, "help.png", 32, 32,
                [](QPainter& p) { RoundBadge(p, QStringLiteral("?"), QColor(0x2b, 0x6c, 0xc4)); });
    ok &= Paint(folder, "about.png", 32, 32,
                [](QPainter& p) { RoundBadge(p, QStringLiteral("i"), QColor(0x1f, 0x8a, 0x70)); });
    ok &= Paint(folder, "exit.png", 32, 32, Exit);
    // The tray shows this picture while nothing is unread; the tray animation is drawn at its size.
    ok &= Paint(folder, "program.png", 64, 64, AppIcon);
    ok &= Paint(folder, "logo.png", 230, 128, ProductPicture);
    // Exit status 1 if any PNG could not be written, though every picture is still attempted.
    return ok ? 0 : 1;
}
