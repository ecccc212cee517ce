#include "ui/LogotipForm.h"

#include <QApplication>
#include <QBitmap>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTimer>

namespace {
const QString ProductPictureFile = QStringLiteral(":/images/logo.png");
constexpr QSize ProductPictureSize(230, 128);
} // namespace

QPixmap ProductPicture() {
    // Through QIcon, which takes the picture drawn for the screen's scale (logo@2x.png at 2).
    return QIcon(ProductPictureFile).pixmap(ProductPictureSize, qApp->devicePixelRatio());
}

TLogotipForm::TLogotipForm(QWidget* owner) : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("LogotipForm"));
    setWindowTitle(QStringLiteral("Логотип"));
    setFixedSize(230, 128);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);

    const QPixmap picture = ProductPicture();
    Image1 = new QLabel(this);
    Image1->setGeometry(0, 0, 230, 128);
    Image1->setAlignment(Qt::AlignCenter);
    Image1->setPixmap(picture);
    // Only the picture shows: the face around it is cut away, as a colour key would. The mask is in
    // the window's own pixels, whatever the scale of the picture shown.
    const QImage shape(ProductPictureFile);
    if (!shape.isNull() && shape.hasAlphaChannel()) {
        const QBitmap mask = QBitmap::fromImage(shape.createAlphaMask(Qt::ThresholdAlphaDither));
        setMask(QRegion(mask).translated((width() - shape.width()) / 2, (height() - shape.height()) / 2));
    }

    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TLogotipForm::Timer1Timer);
    Timer1->start();
}

TLogotipForm::~TLogotipForm() = default;

void TLogotipForm::Timer1Timer() {
    close();
}

void TLogotipForm::FormKeyDown() {
    close();
}

void TLogotipForm::keyPressEvent(QKeyEvent* event) {
    FormKeyDown();
    event->accept();
}

void TLogotipForm::showEvent(QShowEvent* event) {
    // Centred on the main window once it is on screen; before that, on the screen it will appear on.
    const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    QRect area;
    if (owner && owner->isVisible())
        area = owner->frameGeometry();
    else if (const QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    if (area.isValid())
        move(area.center() - rect().center());
    QDialog::showEvent(event);
}
