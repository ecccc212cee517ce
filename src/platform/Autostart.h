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
// key is missing, the file cannot be read, the quoting is broken, or the desktop's switch has the
// entry off (Hidden=true or X-GNOME-Autostart-enabled=false), which counts as no entry.
std::optional<QString> ReadAutostartEntry(const QString& name);
// Writes the entry with Type=Application, Name=name and Exec=the program quoted, creating the folder.
// An entry that is there keeps its other lines and keys, and its switches are turned on.
// False when it cannot be written whole (a full disk, say); an entry that was there then stays as it was.
bool WriteAutostartEntry(const QString& name, const QString& program);
// True when no entry that is on is left: one that the desktop's switch has off stays as it is.
bool DeleteAutostartEntry(const QString& name);

// The program as one quoted Exec argument, escaped for a desktop-entry value.
QString DesktopExecValue(const QString& program);
