#include "ui/UpdaterHandOff.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/Options.h"
#include "core/Log.h"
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

bool RunUpdater(const TUpdaterHandOff& handOff) {
    QString verb = ShellVerbRunAs;
    if (ProgramFolderWritable(handOff.ProgramFolder)) {
        verb = ShellVerbOpen;
        LogMessage(QStringLiteral("Доступ на изменение папки программы есть, запрос прав доступ не нужен."));
    } else {
        LogMessage(QStringLiteral("Доступ на изменение папки программы отсутствует, необходим запрос на "
                                  "повышение прав доступа при обновлении."));
    }
    LogMessage(QStringLiteral("Перезапуск программы для обновления."));

    const QString copy = handOff.WorkFolder + u'/' + UpdaterCopyName;
    QFile::remove(copy);
    // Whatever else might stand at the copy's name is never started, least of all elevated.
    if (!CopyExecutable(handOff.Executable, copy) || !QFileInfo(handOff.ProgramFolder).isDir()) {
        LogMessage(UpdaterCopyFailedText);
        return false;
    }
    const bool started = ShellStart({verb, copy, {handOff.ProgramFolder}, handOff.ProgramFolder});
    if (handOff.RequestExit)
        handOff.RequestExit();
    return started;
}
