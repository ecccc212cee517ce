#pragma once
// The borderless splash picture shown at start-up; it closes itself after a second or on any key.

#include <QDialog>

class QLabel;
class QTimer;

class TLogotipForm : public QDialog {
    Q_OBJECT
public:
    explicit TLogotipForm(QWidget* owner = nullptr);
    ~TLogotipForm() override;

    void Timer1Timer();
    void FormKeyDown();

    QLabel* Image1 = nullptr;
    QTimer* Timer1 = nullptr; // runs from creation, 1000 ms

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
};

// The product picture of the splash and About windows, 230 x 128 with transparent corners.
QPixmap ProductPicture();
