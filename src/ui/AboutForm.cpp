/*
 * Builds the fixed-size about dialog in code: the product picture fills it, and three navy Tahoma
 * labels below show the name, the version from AboutVersionText and the maker's address. The event
 * filter makes a left-button release on the address label open that address. The key handler maps
 * Enter, Esc and the blank to closing the window.
 */
#include "ui/AboutForm.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <algorithm>

#include "core/Version.h"
#include "platform/OpenUrl.h"
#include "platform/dialogs/WindowTitle.h"
#include "ui/LogotipForm.h"

const QString TAboutForm::MakerAddress = QStringLiteral("https://www.ordvik.ru");

namespace {
constexpr QSize DesignSize(230, 218);

QFont TahomaFont(int pixelSize, bool bold = false) {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

QLabel* BottomLabel(QWidget* parent, const QRect& bounds, const QString& text, const QFont& font) {
    auto* label = new QLabel(text, parent);
    label->setGeometry(bounds);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0, 0, 128)); // navy
    label->setPalette(palette);
    return label;
}
} // namespace

QString AboutVersionText() {
    const QString version = FullVersionText();
    return version.isEmpty() ? QStringLiteral("Версия 1.0") : QStringLiteral("Версия ") + version;
}

TAboutForm::TAboutForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                         Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("AboutForm"));
    setWindowTitle(QStringLiteral("О программе"));
    // As designed, or wider where the title needs it: the picture stays in the middle and the
    // labels, anchored left and right, follow the width.
    const int extra = std::max(0, TitleBarWidth(*this) - DesignSize.width());
    setFixedSize(DesignSize + QSize(extra, 0));
    setFont(TahomaFont(11));

    Image1 = new QLabel(this);
    // Centred by half the extra width: a title needing 270 pixels gives extra 40, a 270-wide
    // window, the picture at x 20 and labels 254 wide.
    Image1->setGeometry(extra / 2, 0, DesignSize.width(), DesignSize.height());
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->setPixmap(ProductPicture());

    Label3 = BottomLabel(this, QRect(8, 129, 214 + extra, 19), QStringLiteral("Веларин"), TahomaFont(16));
    // This placeholder text is replaced below once the version is read.
    Label2 = BottomLabel(this, QRect(8, 154, 214 + extra, 19), QStringLiteral("Версия 1.0"), TahomaFont(16));
    Label1 = BottomLabel(this, QRect(8, 194, 214 + extra, 16), MakerAddress, TahomaFont(13, true));
    Label1->setCursor(Qt::PointingHandCursor);
    Label1->installEventFilter(this);

    Label2->setText(AboutVersionText());
}

TAboutForm::~TAboutForm() = default;

void TAboutForm::FormKeyPress(QChar key) {
    // 13, 27 and 32 are what keyPressEvent makes of Enter or Return, Esc and the blank.
    if (key == QChar(13) || key == QChar(27) || key == QChar(32))
        close();
}

void TAboutForm::Label1Click() {
    OpenUrl(MakerAddress);
}

void TAboutForm::keyPressEvent(QKeyEvent* event) {
    QChar key;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        key = QChar(13);
        break;
    case Qt::Key_Escape:
        key = QChar(27);
        break;
    default:
        // Keys with no text leave key null, which FormKeyPress ignores.
        if (!event->text().isEmpty())
            key = event->text().at(0);
    }
    FormKeyPress(key);
    // Accepted whatever the key, so QDialog's own key handling is never reached from here.
    event->accept();
}

bool TAboutForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Label1 && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Label1Click();
        // Consumed, so the label sees no release of its own.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
