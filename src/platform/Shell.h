#pragma once
// Folders and paths the system names for the running user and program.

#include <QString>

// Full path of the running executable, as it was at the first call: fixed for the run, also once the
// file has been replaced. The program entry makes the first call before anything else.
QString ExecutablePath();
// $XDG_CONFIG_HOME, else $HOME/.config; empty when neither can be named. While the program runs
// elevated for a user (InvokingUser), that user's ~/.config by the account's home, whatever the
// environment says.
QString RoamingAppDataFolder();
// $XDG_DATA_HOME, else $HOME/.local/share; empty when neither can be named. Elevated for a user, that
// user's ~/.local/share by the account's home.
QString UserDataFolder();
// The user's temporary folder with a trailing "/".
QString TempFolder();
