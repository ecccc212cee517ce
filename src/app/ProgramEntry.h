#pragma once
// The program entry: mode choice, window creation, fatal errors, message loop.

#include <QString>

class QApplication;
class TMainForm;
class TUpdateForm;

extern TMainForm* MainForm;
extern TUpdateForm* UpdateForm;

// Runs the program with the given command-line tail; always returns 0.
int WinMain(QApplication& app, const QString& tail);
