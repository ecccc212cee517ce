#pragma once
// The window of normal mode.

#include <QMainWindow>

class TTermSignalWatcher;

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

private:
    TTermSignalWatcher* FTermWatcher = nullptr;
};
