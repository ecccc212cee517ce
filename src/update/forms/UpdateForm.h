#pragma once
// The window of updater mode.

#include <QWidget>

class TUpdateForm : public QWidget {
    Q_OBJECT
public:
    explicit TUpdateForm(QWidget* parent = nullptr);
};
