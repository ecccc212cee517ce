#pragma once
// The main window's hand-off from a found update to the updater copy: the request that makes the
// update-check thread save the manifest, and the start of the copy once it has.

#include <QString>
#include <functional>

class TUpdateThread;

// "ordvikagent.zzz", created and deleted in the program folder to learn whether it can be written.
inline const QString WriteTestFileName = QStringLiteral("ordvikagent.zzz");
// The updater copy's name in the work folder.
inline const QString UpdaterCopyName = QStringLiteral("ordvikupd");
// Logged, and shown by the main window, when no updater copy could be made.
inline const QString UpdaterCopyFailedText =
    QStringLiteral("Не удалось подготовить копию программы для обновления.");
// The same when the program folder's executable, %1, is not one that only root can change.
inline const QString UpdaterNotProtectedText =
    QStringLiteral("Обновление не запущено: программа \"%1\" отсутствует или её может изменить не только "
                   "администратор.");

// What RunUpdater works on; the defaults are those of the running agent.
struct TUpdaterHandOff {
    QString Executable;    // the file copied: the running image
    QString ProgramFolder; // ends with "/"; the updater's one argument and its working folder
    QString WorkFolder;    // where the copy goes
    // Sets the main window's exit flag and calls its CloseClick.
    std::function<void()> RequestExit;
};

// The running agent's hand-off: RunningImagePath(), ProgramFolder(), ProgramOptions.WorkFolder.
TUpdaterHandOff AgentHandOff(std::function<void()> requestExit);

// The pop-up's update button: logs the call; with a thread, sets its ApplyUpdate and forces a check.
void RequestUpdate(TUpdateThread* updateThread);

// OnManifestSaved: the write test of the program folder, then the updater started with the program
// folder as its one argument, then the exit. A writable folder gets a fresh updater copy in the work
// folder, started "open"; a folder that cannot be written has its own executable started "runas",
// and only when only root can change that file. When the copy cannot be made (or the program folder
// is gone) or the executable is not so protected, nothing is started, the agent keeps running, and
// *failure (when given) holds the line that was logged. Returns whether the updater was started.
bool RunUpdater(const TUpdaterHandOff& handOff, QString* failure = nullptr);
