/*
 * Shows modal message boxes with Russian button texts unless a handler kept in a function-local
 * static answers instead. ShowErrorBox builds the standard critical box with the application title
 * and routes it through the same path.
 */
#include "platform/dialogs/MessageBox.h"

#include <QAbstractButton>
#include <utility>

namespace {
std::function<QMessageBox::StandardButton(const TMessageBoxRequest&)>& Handler() {
    static std::function<QMessageBox::StandardButton(const TMessageBoxRequest&)> handler;
    return handler;
}

// Qt's own translation has no Russian "OK", and it may be missing altogether.
void SetRussianButtonTexts(QMessageBox& box) {
    // box.button returns null for a standard button the box does not have, so only the buttons
    // present are renamed.
    const std::pair<QMessageBox::StandardButton, QString> texts[] = {
        {QMessageBox::Yes, QStringLiteral("Да")},
        {QMessageBox::No, QStringLiteral("Нет")},
        {QMessageBox::Ok, QStringLiteral("ОК")},
        {QMessageBox::Cancel, QStringLiteral("Отмена")},
    };
    for (const auto& [which, text] : texts)
        if (QAbstractButton* button = box.button(which))
            button->setText(text);
}
} // namespace

void SetMessageBoxHandler(std::function<QMessageBox::StandardButton(const TMessageBoxRequest&)> handler) {
    Handler() = std::move(handler);
}

QMessageBox::StandardButton ShowMessageBox(QWidget* parent, const TMessageBoxRequest& request) {
    if (Handler())
        return Handler()(request);
    QMessageBox box(request.Icon, request.Caption, request.Text, request.Buttons, parent);
    SetRussianButtonTexts(box);
    // For a box of standard buttons, exec returns the StandardButton value of the one pressed.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString ApplicationTitle() {
    return QStringLiteral("Веларин");
}

void ShowErrorBox(const QString& text) {
    // With a null parent, the box has no owner window.
    ShowMessageBox(nullptr, {text, ApplicationTitle(), QMessageBox::Critical, QMessageBox::Ok});
}
