#include "app/StartMode.h"

#include <QFile>
#include <QFileInfo>

QString CommandLineTail(int argc, const char* const* argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QFile::decodeName(argv[i]);
        arguments.append(argument.isEmpty() ? QStringLiteral("\"\"") : argument);
    }
    return arguments.join(u' ');
}

TStartMode ChooseStartMode(const QString& tail) {
    if (tail.isEmpty())
        return TStartMode::Normal;
    if (QFileInfo(tail).isDir()) // follows symbolic links
        return TStartMode::Updater;
    return TStartMode::Invalid;
}
