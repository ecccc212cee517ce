#include <QApplication>

#include "app/ProgramEntry.h"
#include "app/StartMode.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return WinMain(app, CommandLineTail(QApplication::arguments()));
}
