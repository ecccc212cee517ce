#include <QApplication>

#include "app/ProgramEntry.h"
#include "app/StartMode.h"
#include "platform/InvokingUser.h"
#include "platform/Shell.h"

int main(int argc, char** argv) {
    SetElevatedFileModeMask(); // before Qt or anything else makes a file
    ExecutablePath();          // fixed now, before an upgrade could replace the file
    const QString tail = CommandLineTail(argc, argv);
    // Qt sees the program's name alone: options such as "-platformpluginpath" or "-plugin" would have it
    // load libraries before the tail is looked at. The whole tail is the program's own.
    char programName[] = "ordvikagent";
    char* qtArgv[] = {argc > 0 && argv[0] ? argv[0] : programName, nullptr};
    int qtArgc = 1;
    QApplication app(qtArgc, qtArgv);
    return WinMain(app, tail);
}
