#include "ui/PopUpForm.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <algorithm>

#include "core/TextUtils.h"

namespace {
const QString Header = QStringLiteral("Уведомление Веларина:\n\n");

// The buttons sit on the bottom edge as designed on the 355 x 100 window: the update button anchored
// left, the read-all button anchored right.
constexpr QRect UpdateButtonDesign(0, 74, 256, 25);
constexpr QRect ReadAllButtonDesign(258, 74, 96, 25);
constexpr int TextMargin = 4; // the frame and 3 pixels inside it
constexpr int ButtonGap = 4;
constexpr int ButtonsBetween = ReadAllButtonDesign.left() - UpdateButtonDesign.right() - 1;
constexpr int ButtonRightGap = TPopUpForm::DesignWidth - ReadAllButtonDesign.right() - 1;
constexpr int ButtonSymbolSize = 16;

QFont PopUpFont() {
    QFont font(QStringLiteral("Tahoma"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(16);
    return font;
}

// A plate of the colour with the symbol and the caption, in the pop-up's own font so that it reads
// as well as the message; at least as wide as designed, wider when the caption needs it.
QToolButton* PlateButton(QWidget* parent, const char* name, const char* symbol, const QString& caption,
                         const QColor& plate, const QRect& design) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setIcon(QIcon(QStringLiteral(":/images/") + QString::fromLatin1(symbol)));
    button->setIconSize(QSize(ButtonSymbolSize, ButtonSymbolSize));
    button->setText(caption);
    QFont font = PopUpFont();
    font.setBold(true);
    button->setFont(font);
    const auto gradient = [](const QColor& c) {
        return QStringLiteral("qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %1, stop:0.5 %2, stop:1 %3)")
            .arg(c.lighter(135).name(), c.name(), c.darker(125).name());
    };
    button->setStyleSheet(
        QStringLiteral(
            "QToolButton { color: white; border: 1px solid %1; border-radius: 5px; padding: 0px 6px;"
            " background: %2; } QToolButton:hover { background: %3; }"
            " QToolButton:pressed { background: %4; }")
            .arg(plate.darker(170).name(), gradient(plate), gradient(plate.lighter(115)),
                 gradient(plate.darker(115))));
    button->setGeometry(design.x(), design.y(), std::max(design.width(), button->sizeHint().width()),
                        design.height());
    button->hide();
    return button;
}
} // namespace

TPopUpForm::TPopUpForm(QWidget* owner, TPopUpHooks hooks)
    : QWidget(owner,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      FHooks(std::move(hooks)) {
    setObjectName(QStringLiteral("PopUpForm"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFont(PopUpFont());
    resize(DesignWidth, DesignHeight);

    SpeedButton1 = PlateButton(this, "SpeedButton1", "popupupdate.png", QStringLiteral("Обновить программу"),
                               QColor(0x2a, 0x9d, 0x3c), UpdateButtonDesign);
    SpeedButton2 = PlateButton(this, "SpeedButton2", "popupreadall.png", QStringLiteral("Прочитать все"),
                               QColor(0x3b, 0x6f, 0xc9), ReadAllButtonDesign);
    connect(SpeedButton1, &QToolButton::clicked, this, &TPopUpForm::BitBtn1Click);
    connect(SpeedButton2, &QToolButton::clicked, this, &TPopUpForm::SpeedButton2Click);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TPopUpForm::FormClick);
}

TPopUpForm::~TPopUpForm() {
    if (PopUpForm == this)
        PopUpForm = nullptr;
}

QString TPopUpForm::ShownText() const {
    return Header + FMessageText;
}

void TPopUpForm::AddMessage(const QString& text, int timeoutMs) {
    Timer1->stop();
    if (!FMessageText.isEmpty())
        FMessageText += u'\n';
    FMessageText += DateTimeText() + QStringLiteral(": ") + text;

    // Lines break only at line feeds here; painting wraps, but the width leaves it nothing to wrap.
    const QRect measured =
        QFontMetrics(font()).boundingRect(QRect(), Qt::AlignLeft | Qt::AlignTop, ShownText());
    int w = qMax(measured.width() + 2 * TextMargin, int(DesignWidth));
    int h = measured.height() + 2 * TextMargin;

    SpeedButton1->setVisible(ShowUpdateButton);
    SpeedButton2->setVisible(ShowReadAllButton);
    if (ShowUpdateButton || ShowReadAllButton)
        h += SpeedButton1->height() + ButtonGap;
    // The buttons side by side, neither covering the other.
    int buttons = 0;
    if (ShowUpdateButton)
        buttons = SpeedButton1->width();
    if (ShowReadAllButton)
        buttons += (buttons > 0 ? ButtonsBetween : 0) + SpeedButton2->width() + ButtonRightGap;
    w = qMax(w, buttons);

    QRect screen(0, 0, w + 2 * ScreenMargin, h + 2 * ScreenMargin);
    if (const QScreen* primary = QGuiApplication::primaryScreen())
        screen = primary->geometry();
    if (screen.height() < h)
        h = screen.height() - 2 * ScreenMargin;
    setGeometry(screen.x() + screen.width() - w - ScreenMargin, screen.y() + ScreenMargin, w, h);
    PlaceButtons();

    if (timeoutMs > 0) {
        Timer1->setInterval(timeoutMs);
        Timer1->start();
    }
    update();
}

void TPopUpForm::ShowNoActivate() {
    // Not transient for the main window, so that a dialog modal to the main window (the certificate
    // chooser, the PIN window) leaves the pop-up's buttons usable.
    winId();
    windowHandle()->setTransientParent(nullptr);
    show();
}

void TPopUpForm::FormClick() {
    Timer1->stop();
    close();
}

void TPopUpForm::BitBtn1Click() {
    CallThenHide(FHooks.RequestUpdate);
}

void TPopUpForm::SpeedButton2Click() {
    CallThenHide(FHooks.ReadAllButtonClick);
}

void TPopUpForm::CallThenHide(std::function<void()> hook) {
    // The hook may free this window (the main window hides to the tray and drops its pop-up), so it
    // runs from a copy and the window is looked for afterwards.
    const QPointer<TPopUpForm> self(this);
    if (hook)
        hook();
    if (self)
        FormClick();
}

void TPopUpForm::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::blue);
    painter.fillRect(rect().adjusted(1, 1, -1, -1), Timer1->isActive() ? Qt::yellow : Qt::red);
    painter.setFont(font());
    painter.setPen(Qt::black);
    painter.drawText(rect().adjusted(TextMargin, TextMargin, -TextMargin, -TextMargin),
                     Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextDontClip, ShownText());
}

void TPopUpForm::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        FormClick();
}

void TPopUpForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceButtons();
}

void TPopUpForm::PlaceButtons() {
    const int bottomGap = DesignHeight - UpdateButtonDesign.bottom() - 1;
    SpeedButton1->move(UpdateButtonDesign.x(), height() - bottomGap - SpeedButton1->height());
    SpeedButton2->move(width() - ButtonRightGap - SpeedButton2->width(),
                       height() - bottomGap - SpeedButton2->height());
}

TPopUpForm* ReusePopUp(QWidget* owner, const TPopUpHooks& hooks) {
    if (PopUpForm && !PopUpForm->Timer1->isActive())
        delete PopUpForm; // clears PopUpForm
    if (!PopUpForm)
        PopUpForm = new TPopUpForm(owner, hooks);
    return PopUpForm;
}
