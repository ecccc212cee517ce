#pragma once
// The per-user autostart entry: an XDG autostart desktop file that starts a program at the user's logon.

#include <QString>
#include <optional>

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart; empty when neither can be named.
QString AutostartFolder();
// AutostartFolder() + "/" + name + ".desktop"; empty when the folder cannot be named.
QString AutostartEntryPath(const QString& name);

bool AutostartEntryExists(const QString& name);
// The command the entry starts: its Exec value with the desktop-entry escaping and quoting undone,
// the arguments joined by one blank. No value when the file, its "Desktop Entry" group or its Exec
// key is missing, the file cannot be read, or the quoting is broken.
std::optional<QString> ReadAutostartEntry(const QString& name);
// Writes the entry with Type=Application, Name=name and Exec=the program quoted, creating the folder.
// False when it cannot be written whole (a full disk, say); an entry that was there then stays as it was.
bool WriteAutostartEntry(const QString& name, const QString& program);
// True when no entry is left.
bool DeleteAutostartEntry(const QString& name);

// The program as one quoted Exec argument, escaped for a desktop-entry value.
QString DesktopExecValue(const QString& program);
