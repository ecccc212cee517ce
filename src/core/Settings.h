#pragma once
// The settings file: ProgramOptions and the main window's bounds from one run to the next.

#include <QString>

#include "core/Options.h"

// The main window's bounds and state as the settings file keeps them.
struct TWindowPlacement {
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    int State = 0; // WindowStateNormal, WindowStateMinimized or WindowStateMaximized
};
constexpr int WindowStateNormal = 0;
constexpr int WindowStateMinimized = 1;
constexpr int WindowStateMaximized = 2;

// Mask of the scrambled CertPass form that earlier versions stored.
constexpr unsigned char PinScrambleMask = 0x5C;

// WorkFolder/<executable name>.ini
QString SettingsFilePath();

// Reads the file into options and placement. placement comes in holding the window's current bounds,
// which are the defaults of the geometry keys; a WinStatus other than 0, 1 or 2 reads as normal.
// A stored password that cannot be turned back reads as empty and is logged; its stored text goes to
// CertPassKept or ProxyPassKept. A file that is refused (a FIFO, say) is logged. Never writes the file.
void LoadSettings(const QString& settingsFile, TOptions& options, TWindowPlacement& placement);
// Writes every key of the current layout (the geometry keys not while maximised), then erases the
// older sections. An empty password with a kept stored text is written as that text. A password that
// cannot be protected keeps the stored text the file has for it, also one that only the older section
// holds. The file is written once, with every key: when it cannot be written, throws EIniFileException
// and the file keeps what it held.
void SaveSettings(const QString& settingsFile, const TOptions& options, const TWindowPlacement& placement);

// Caption of the tray item that toggles the window, as the load leaves it: "Развернуть" when the
// window is minimised, else "Свернуть".
QString TrayToggleCaption(int windowState);

// The main window's early reads before LoadSettings; both default to true.
bool ReadEarlyLog(const QString& settingsFile);
bool ReadEarlyLogo(const QString& settingsFile);

// The four proxy fields only, as updater mode reads them: from "Proxy" when that section is present,
// else from the older "Содинение". Gives the line that says why the file was refused (a FIFO, a link
// while elevated), empty when it was read or is missing.
QString ReadProxySettings(const QString& settingsFile, TOptions& options);

// The PIN from the scrambled hexadecimal form of CertPass.
QString UnscramblePin(const QString& text);
