#pragma once
// The agent's settings record and its one global instance.

#include <QString>
#include <atomic>

struct TOptions {
    QString WorkFolder;     // not stored
    QString ProgramVersion; // not stored
    bool CheckUpdate = false;
    bool QuitWithoutConfirmation = false;
    std::atomic<bool> Log{false}; // read by the log writer on any thread
    bool Logo = false;
    bool ClearHistoryAtStart = false;
    std::atomic<bool> ClearHistoryAtSynch{false}; // read by the polling thread
    bool NotNotifyAgain = false;
    QString HelpFile;
    QString UrlVersion;
    QString UrlServer;
    int TimeoutNotify = 0;
    int TimeoutUpdate = 0;
    int TimeoutPopup = 0;
    int Days = 0;
    QString ProxyAddr;
    int ProxyPort = 0;
    QString ProxyUser;
    QString ProxyPass;
    int AutoConfig = 0;
    QString CertID;
    QString CertPass;
    // Not stored as such: the stored text of a password that could not be turned back at load (the key
    // was not to be had), written back unchanged by the save while the password is empty. Whoever
    // takes a new password from the user clears it.
    QString CertPassKept;
    QString ProxyPassKept;
};

extern TOptions ProgramOptions;

// Defaults applied when the settings file has no value.
namespace OptionDefaults {
constexpr bool CheckUpdate = true;
constexpr bool QuitWithoutConfirmation = false;
constexpr bool Log = false;
constexpr bool Logo = true;
constexpr bool ClearHistoryAtStart = true;
constexpr bool ClearHistoryAtSynch = false;
constexpr bool NotNotifyAgain = false;
constexpr int TimeoutNotify = 600000;
constexpr int TimeoutNotifyMin = 60000;
constexpr int TimeoutUpdate = 3600000;
constexpr int TimeoutUpdateMin = 600000;
constexpr int TimeoutPopup = 5000;
constexpr int Days = 0;
constexpr int ProxyPort = 3128;
constexpr int AutoConfig = 0;
} // namespace OptionDefaults

// The agent's executable in its program folder, by the fixed name updater mode knows it by.
inline const QString AgentExecutableName = QStringLiteral("ordvikagent");

// The executable's folder with a trailing "/".
QString ProgramFolder();
// The executable's file name with its extension replaced by ext (".ini", ".log", ...), no folder.
QString ExeFileNameWithExt(const QString& ext);
// The executable's full path with its extension replaced by ext.
QString ExePathWithExt(const QString& ext);
// Sets WorkFolder by the per-user rule and creates it (not while the program runs elevated for a
// user); fallback is the current folder. The per-user folder is its owner's alone (0700), like the
// folder it stands for: one that other users could enter is closed to them, and the log line that
// tells so is returned (empty when nothing was to be said).
QString SetupWorkFolder(TOptions& options);
// Path of a file in WorkFolder.
QString WorkFile(const QString& name);
