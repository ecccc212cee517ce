#pragma once
// The unread count in the tray and the status bar, the event sound and the pop-up announcements of the
// main window.

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <sqlite3.h>

#include "platform/Sound.h"
#include "ui/PopUpForm.h"

class QSystemTrayIcon;
class QTimer;
class QWidget;

// What the tray state needs of the main window. An empty hook is skipped (RowCount then counts 0 rows;
// MainWindowActive then asks the owner whether it is the active window and visible).
struct TTrayStateHooks {
    std::function<void(const QString& text)> SetCountText; // status panel 1
    std::function<int()> RowCount;                         // rows of the list
    std::function<bool()> MainWindowActive;                // the main window is active and visible
    TPopUpHooks PopUp;                                     // the pop-up's buttons
    TSoundPlayer::TOutcomeHandler SoundOutcome;            // on the player's thread
};

// `UpdateTrayState` and the announcement of a found update. Lives on the UI thread; the owner is the
// main window, which also owns every pop-up made here.
class TTrayState : public QObject {
    Q_OBJECT
public:
    // db is borrowed (may be null: no unread notification then); trayIcon is borrowed.
    TTrayState(QWidget* owner, sqlite3* db, QSystemTrayIcon* trayIcon, TTrayStateHooks hooks);
    ~TTrayState() override;

    // Counts the unread notifications; panel 1, tray hint and animation follow. With notify on and
    // unread ones: the sound, and the pop-up unless the main window is the active visible window.
    void UpdateTrayState(bool notify);
    // The sound and the pop-up with the update button for a found update, also while the main window is
    // active. message must not be empty.
    void ShowUpdateInfo(const QString& message);

    // Unread rows of MSGLIST; 0 when the query fails.
    static int UnreadCount(sqlite3* db);

    // The tray animation (ImageList2 with the 125 ms interval of the tray icon).
    bool Animating() const;
    int IconIndex() const { return FIconIndex; }
    const QList<QIcon>& AnimationIcons() const { return FIcons; }
    static constexpr int AnimateInterval = 125;

private:
    void StartAnimation();
    void StopAnimation();
    void NextIcon();
    void PlaySound();
    void ShowPopUp(const QString& message, bool updateButton);

    QWidget* FOwner;
    sqlite3* FDb;
    QSystemTrayIcon* FTrayIcon;
    TTrayStateHooks FHooks;
    QList<QIcon> FIcons;
    QTimer* FAnimateTimer;
    int FIconIndex = 0;
    TSoundPlayer FSound;
};
