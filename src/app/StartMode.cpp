#include "app/StartMode.h"

#include <QFile>
#include <QFileInfo>

#include "platform/InvokingUser.h"
#include "platform/Shell.h"
#include "platform/ShellStart.h"

QString CommandLineTail(int argc, const char* const* argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QFile::decodeName(argv[i]);
        arguments.append(argument.isEmpty() ? QStringLiteral("\"\"") : argument);
    }
    return arguments.join(u' ');
}

namespace {
// Root working for a user does the updater's work only where nobody but root could have put what it
// runs and installs: the root-only folder of its own executable. Empty when that is not so.
QString ElevatedUpdaterFolder(const QString& tail) {
    const QString program = ProgramOnlyRootCanChange(ExecutablePath());
    if (program.isEmpty())
        return {};
    const QString folder = QFileInfo(program).absolutePath();
    return QFileInfo(tail).canonicalFilePath() == folder ? folder : QString();
}
} // namespace

TStartMode ChooseStartMode(const QString& tail, QString* updaterFolder) {
    const bool elevated = InvokingUser().has_value();
    if (tail.isEmpty())
        return elevated ? TStartMode::Invalid : TStartMode::Normal;
    if (!QFileInfo(tail).isDir()) // follows symbolic links
        return TStartMode::Invalid;
    const QString folder = elevated ? ElevatedUpdaterFolder(tail) : tail;
    if (folder.isEmpty())
        return TStartMode::Invalid;
    if (updaterFolder)
        *updaterFolder = folder;
    return TStartMode::Updater;
}
