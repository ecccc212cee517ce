#pragma once
// Folders and paths the system names for the running user and program.

#include <QString>

// Full path of the running executable.
QString ExecutablePath();
// $XDG_CONFIG_HOME, else $HOME/.config; empty when neither can be named.
QString RoamingAppDataFolder();
// $XDG_DATA_HOME, else $HOME/.local/share; empty when neither can be named.
QString UserDataFolder();
// The user's temporary folder with a trailing "/".
QString TempFolder();
