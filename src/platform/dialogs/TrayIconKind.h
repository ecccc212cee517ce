#pragma once
// Which kind of system tray shows the program's tray icon; the two report a click differently.

enum class TTrayIconKind {
    // An X11 system tray that embeds the icon's own window: a double click arrives as Trigger and
    // then DoubleClick.
    XEmbed,
    // A StatusNotifierItem host over D-Bus (KDE Plasma, GNOME with AppIndicator, every Wayland
    // desktop), or no tray at all: every click arrives as Trigger, never as DoubleClick.
    StatusNotifier,
};

// The kind in use for the icons shown now.
TTrayIconKind CurrentTrayIconKind();
