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

// What RunUpdater works on; the defaults are those of the running agent.
struct TUpdaterHandOff {
    QString Executable;    // the file copied: the running image
    QString ProgramFolder; // ends with "/"; the copy's one argument and its working folder
    QString WorkFolder;    // where the copy goes
    // Sets the main window's exit flag and calls its CloseClick.
    std::function<void()> RequestExit;
};

// The running agent's hand-off: RunningImagePath(), ProgramFolder(), ProgramOptions.WorkFolder.
TUpdaterHandOff AgentHandOff(std::function<void()> requestExit);

// The pop-up's update button: logs the call; with a thread, sets its ApplyUpdate and forces a check.
void RequestUpdate(TUpdateThread* updateThread);

// OnManifestSaved: the write test of the program folder, then a fresh updater copy started with the
// program folder as its one argument ("open", or "runas" when the folder cannot be written), then
// the exit. When the copy cannot be made (or the program folder is gone) nothing is started and the
// agent keeps running. Returns whether the copy was started.
bool RunUpdater(const TUpdaterHandOff& handOff);
