#pragma once
// Message boxes with a seam that tests answer instead of a person.

#include <QMessageBox>
#include <QString>
#include <functional>

struct TMessageBoxRequest {
    QString Text;
    QString Caption;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons Buttons = QMessageBox::Ok;
};

// Shows a modal box and returns the button pressed; its buttons read "Да", "Нет", "ОК" and "Отмена".
// While a test answer is set the box is not shown.
QMessageBox::StandardButton ShowMessageBox(QWidget* parent, const TMessageBoxRequest& request);
// The application title, "Веларин": the caption of the standard error box.
QString ApplicationTitle();
// The class library's standard error box: stop icon, application title as caption.
void ShowErrorBox(const QString& text);

// Test seam: every box is recorded and answered by the handler instead of being shown.
void SetMessageBoxHandler(std::function<QMessageBox::StandardButton(const TMessageBoxRequest&)> handler);
