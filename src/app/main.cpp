#include <QApplication>

#include "app/ProgramEntry.h"
#include "app/StartMode.h"

int main(int argc, char** argv) {
    // Before QApplication takes its own options out of argv: they are part of the tail.
    const QString tail = CommandLineTail(argc, argv);
    QApplication app(argc, argv);
    return WinMain(app, tail);
}
