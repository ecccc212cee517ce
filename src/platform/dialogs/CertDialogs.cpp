/*
 * Shows the certificate chooser and the key container's PIN window, each going first through a
 * handler kept in a function-local static, so a test that sets one gets its answer instead of a
 * dialog. SelectCertificateFromStore copies each certificate's subject and issuer into two
 * parallel lists in store order. It gets a row from the handler or from ShowSelectDialog and maps
 * that row back to the store, returning null for any row outside it. AskContainerPin builds a
 * dialog whose PIN field is at least as wide as the title needs. ContainerPinPrompt wraps that
 * dialog in a prompt that holds a guarded pointer to the parent.
 */
#include "platform/dialogs/CertDialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/dialogs/WindowTitle.h"

namespace {
// Empty until SetCertSelectHandler stores one; while it is empty, SelectCertificateFromStore shows
// the real dialog.
std::function<int(const TCertSelectRequest&)>& SelectHandler() {
    static std::function<int(const TCertSelectRequest&)> handler;
    return handler;
}

std::function<std::optional<QString>(const TPinRequest&)>& PinHandler() {
    static std::function<std::optional<QString>(const TPinRequest&)> handler;
    return handler;
}

// Both buttons are children of the dialog, and OK and Cancel map to accept and reject, so exec
// returns Accepted only for OK.
QDialogButtonBox* OkCancelButtons(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("ОК"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Отмена"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

// Modal to its parent's window only: the tray icon and the pop-up stay usable meanwhile.
void BlockParentOnly(QDialog& dialog) {
    // Without a parent the modality is left as it is, and exec then makes the dialog application
    // modal.
    if (dialog.parentWidget())
        dialog.setWindowModality(Qt::WindowModal);
}

// Returns the chosen row, which matches store order because items are added in request order, or
// -1 for cancel or no selection.
int ShowSelectDialog(const TCertSelectRequest& request, QWidget* parent) {
    QDialog dialog(parent);
    BlockParentOnly(dialog);
    dialog.setWindowTitle(request.Title);
    dialog.resize(520, 300);
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QTreeWidget(&dialog);
    list->setObjectName(QStringLiteral("certList"));
    list->setRootIsDecorated(false);
    list->setColumnCount(2);
    list->setHeaderLabels({QStringLiteral("Кому выдан"), QStringLiteral("Кем выдан")});
    list->header()->setSectionResizeMode(QHeaderView::Stretch);
    // value(i) yields an empty issuer when IssuedBy is shorter than IssuedTo, instead of indexing
    // past its end.
    for (qsizetype i = 0; i < request.IssuedTo.size(); ++i)
        list->addTopLevelItem(
            new QTreeWidgetItem(QStringList{request.IssuedTo[i], request.IssuedBy.value(i)}));
    layout->addWidget(list);
    QDialogButtonBox* buttons = OkCancelButtons(&dialog);
    layout->addWidget(buttons);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    // OK stays disabled until a row is selected; a double click accepts at once.
    ok->setEnabled(false);
    QObject::connect(list, &QTreeWidget::itemSelectionChanged, ok,
                     [list, ok] { ok->setEnabled(!list->selectedItems().isEmpty()); });
    QObject::connect(list, &QTreeWidget::itemDoubleClicked, &dialog, &QDialog::accept);
    // The first row is preselected so that OK works at once; with an empty store the list stays
    // empty and only Cancel can end the dialog.
    if (list->topLevelItemCount() > 0)
        list->setCurrentItem(list->topLevelItem(0));
    if (dialog.exec() != QDialog::Accepted)
        return -1;
    const QList<QTreeWidgetItem*> chosen = list->selectedItems();
    return chosen.isEmpty() ? -1 : list->indexOfTopLevelItem(chosen.first());
}
} // namespace

void SetCertSelectHandler(std::function<int(const TCertSelectRequest&)> handler) {
    SelectHandler() = std::move(handler);
}

const TStoreCertificate* SelectCertificateFromStore(const TCertStore& store, QWidget* parent,
                                                    const QString& title) {
    TCertSelectRequest request{title, {}, {}};
    for (const TStoreCertificate& cert : store.Certificates()) {
        request.IssuedTo << cert.Subject;
        request.IssuedBy << cert.Issuer;
    }
    // The handler's row is bounded just like the dialog's: with three certificates, a row of 3 or
    // -1 gives null.
    const int row = SelectHandler() ? SelectHandler()(request) : ShowSelectDialog(request, parent);
    if (row < 0 || row >= static_cast<int>(store.Certificates().size()))
        return nullptr;
    return &store.Certificates()[static_cast<size_t>(row)];
}

QString PinWindowTitle() {
    return QStringLiteral("CSP Base - контейнер личных ключей");
}

void SetPinDialogHandler(std::function<std::optional<QString>(const TPinRequest&)> handler) {
    PinHandler() = std::move(handler);
}

// A set handler answers without any window being built.
std::optional<QString> AskContainerPin(QWidget* parent, const TPinRequest& request) {
    if (PinHandler())
        return PinHandler()(request);
    // A dialog is a top-level window even with a parent, so the main window finds it by its title.
    // Its size follows its contents and the title; a window of fixed size has only the close button.
    QDialog dialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    BlockParentOnly(dialog);
    dialog.setWindowTitle(PinWindowTitle());
    auto* layout = new QVBoxLayout(&dialog);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(new QLabel(QStringLiteral("Контейнер: ") + request.ContainerName, &dialog));
    if (request.WrongPin) {
        auto* wrong = new QLabel(QStringLiteral("Введён неверный PIN-код."), &dialog);
        wrong->setObjectName(QStringLiteral("wrongPin"));
        layout->addWidget(wrong);
    }
    layout->addWidget(new QLabel(QStringLiteral("PIN-код:"), &dialog));
    auto* edit = new QLineEdit(&dialog);
    edit->setObjectName(QStringLiteral("pin"));
    edit->setEchoMode(QLineEdit::Password);
    const QMargins margins = layout->contentsMargins();
    // The field's minimum is the title's width less the layout's side margins, so the fixed-size
    // dialog is never narrower than its title: a title needing 400 px with 11 px margins gives a
    // field of 378 px.
    edit->setMinimumWidth(TitleBarWidth(dialog) - margins.left() - margins.right());
    layout->addWidget(edit);
    layout->addWidget(OkCancelButtons(&dialog));
    edit->setFocus();
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // An empty PIN comes back as an empty string, distinct from nullopt for a cancel.
    return edit->text();
}

TPinPrompt ContainerPinPrompt(QWidget* parent) {
    // The QPointer becomes null if the parent is destroyed before the prompt runs, so the window
    // then opens without a parent.
    return [parent = QPointer<QWidget>(parent)](const TPinRequest& request) {
        return AskContainerPin(parent, request);
    };
}
