#include "ui/UpdaterHandOff.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/Log.h"
#include "core/Options.h"
#include "platform/ExecutableCopy.h"
#include "platform/ShellStart.h"
#include "update/UpdateThread.h"

namespace {

bool ProgramFolderWritable(const QString& programFolder) {
    QFile test(programFolder + WriteTestFileName);
    if (!test.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    test.close();
    test.remove();
    return true;
}

} // namespace

TUpdaterHandOff AgentHandOff(std::function<void()> requestExit) {
    return {RunningImagePath(), ProgramFolder(), ProgramOptions.WorkFolder, std::move(requestExit)};
}

void RequestUpdate(TUpdateThread* updateThread) {
    LogMessage(QStringLiteral("Вызов обновления программы."));
    if (!updateThread)
        return;
    updateThread->ApplyUpdate = true;
    updateThread->ForceCheck();
}

bool RunUpdater(const TUpdaterHandOff& handOff, QString* failure) {
    const auto fail = [failure](const QString& text) {
        LogMessage(text);
        if (failure)
            *failure = text;
        return false;
    };
    const bool writable = ProgramFolderWritable(handOff.ProgramFolder);
    if (writable) {
        LogMessage(QStringLiteral("Доступ на изменение папки программы есть, запрос прав доступ не нужен."));
    } else {
        LogMessage(QStringLiteral("Доступ на изменение папки программы отсутствует, необходим запрос на "
                                  "повышение прав доступа при обновлении."));
    }
    LogMessage(QStringLiteral("Перезапуск программы для обновления."));

    TShellStartRequest request{ShellVerbOpen, {}, {handOff.ProgramFolder}, handOff.ProgramFolder};
    if (writable) {
        request.File = handOff.WorkFolder + u'/' + UpdaterCopyName;
        QFile::remove(request.File);
        // Whatever else might stand at the copy's name is never started.
        if (!CopyExecutable(handOff.Executable, request.File) || !QFileInfo(handOff.ProgramFolder).isDir())
            return fail(UpdaterCopyFailedText);
    } else {
        // What runs as root is the program folder's own executable, which only root can change; a copy
        // in the user's work folder could be swapped by any program of the user before the
        // administrator confirms.
        request.Verb = ShellVerbRunAs;
        request.File = handOff.ProgramFolder + AgentExecutableName;
        if (ProgramOnlyRootCanChange(request.File).isEmpty())
            return fail(UpdaterNotProtectedText.arg(request.File));
    }
    const bool started = ShellStart(request);
    if (handOff.RequestExit)
        handOff.RequestExit();
    return started;
}
