#include "platform/dialogs/MessageBox.h"

#include <QApplication>

namespace {
std::function<QMessageBox::StandardButton(const TMessageBoxRequest&)>& Handler() {
    static std::function<QMessageBox::StandardButton(const TMessageBoxRequest&)> handler;
    return handler;
}
} // namespace

void SetMessageBoxHandler(std::function<QMessageBox::StandardButton(const TMessageBoxRequest&)> handler) {
    Handler() = std::move(handler);
}

QMessageBox::StandardButton ShowMessageBox(QWidget* parent, const TMessageBoxRequest& request) {
    if (Handler())
        return Handler()(request);
    QMessageBox box(request.Icon, request.Caption, request.Text, request.Buttons, parent);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void ShowErrorBox(const QString& text) {
    ShowMessageBox(nullptr, {text, QApplication::applicationDisplayName(), QMessageBox::Critical, QMessageBox::Ok});
}
