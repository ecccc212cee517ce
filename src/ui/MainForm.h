#pragma once
// The window of normal mode: tool bar, notification list, status bar and tray icon, and the life of the
// program from the first log line at start-up to the last one at exit.

#include <QElapsedTimer>
#include <QMainWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <sqlite3.h>

#include "platform/KeyContainer.h"
#include "ui/ClientCert.h"

class QAction;
class QCloseEvent;
class QLabel;
class QMenu;
class QStatusBar;
class QToolBar;
class TClientCertContext;
class TDataThread;
class TDeviceMonitor;
class TInetErrorList;
class TMessageGrid;
class TPdfDownloader;
class TPopUpForm;
class TStatusPanel;
class TTermSignalWatcher;
class TThread;
class TTrayState;
class TUpdateThread;
struct TWindowPlacement;

// The running workers, or null; the main window owns them and frees them at exit.
extern TDataThread* ActiveDataThread;
extern TUpdateThread* ActiveUpdateThread;
// The current pop-up window, or null; owned by the main window.
extern TPopUpForm* PopUpForm;

// A timer with the class library's spare counter.
class TTagTimer : public QTimer {
public:
    using QTimer::QTimer;
    int Tag = 0;
};

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // Runs the whole start-up. Throws EAgentError with the text to show when the database cannot be
    // opened or its schema check fails; nothing is saved then.
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // "Выход": asks unless QuitWithoutConfirmation, then starts the real exit.
    void CloseClick();
    // Tray double click and N1: hides the shown window to the tray or shows the hidden one.
    void TrayIconDblClick();
    // Every activation of the tray icon; the ones that stand for the double click toggle the window
    // (TrayActivationToggles).
    void TrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    // The end of the desktop session (session manager, SIGTERM): the real exit without a question.
    void WMQueryEndSession();
    // "Обновить": starts the workers early, or retries the certificate and forces a poll and a check.
    void RefreshClick();
    // "Авторизация": saves the settings, starts a new instance of the program, then the real exit
    // without a question.
    void LoginClick();
    // "Настройки" and the tray's N3: the settings window; the intervals, NotNotifyAgain and Days then go
    // to the running workers, whatever the window's outcome.
    void OptionsClick();
    // "Справка": opens HelpFile with the desktop's handler, or says why it cannot.
    void HelpClick();
    // "О программе...".
    void AboutClick();
    // The first tick of RunTimer: starts the workers and attaches the tray menu; runs once.
    void RunThreadTimer();
    // Tray hint, icon, counts, sound and pop-up after the list changed.
    void UpdateTrayState(bool notify);

    // The workers' events, on the UI thread (PollFinished on the polling thread).
    // A worker's line with the text of its code, to the log and, under the status rule, to panel 0.
    void ThreadLog(TThread* Sender, const QString& Text, int Code);
    // Each notification answer: logged; an analysed one reloads the list and updates the tray.
    void PollData(TThread* Sender, const QByteArray& Xml, bool Parsed);
    void PollFinished(TThread* Sender);
    // Each compared manifest: logged; a found update is announced with the update button.
    void UpdateInfo(TThread* Sender, const QByteArray& Xml, const QString& Message);
    // A device was plugged in: retries the certificate and polls, but only while one is awaited.
    void WMDeviceChange();

    // Asked before every close; false keeps the window open (hidden to the tray, or waiting).
    bool FormCloseQuery();
    void CloseTimerTimer();
    // Releases everything in order and saves the settings; runs once, when the window really closes.
    void FormClose();

    bool ExitRequested() const { return FExitRequested; }
    sqlite3* Db() const { return FDb; }
    TClientCertContext* ClientCert() const { return FClientCert.get(); }
    const TInetErrorList* InetErrors() const { return FInetErrors.get(); }
    // Texts of the status bar's panel 0 (status) and panel 1 (counts).
    QString StatusText(int panel) const;
    void SetStatusText(int panel, const QString& text);

    // Called instead of returning to the message loop when a worker outlived the wait: the process
    // ends at once, so that the worker cannot reach anything that was released. Tests replace it.
    static void SetWorkerLeftExitHandler(std::function<void()> handler);

    QToolBar* ToolBar1 = nullptr;
    QAction* ToolButton1 = nullptr;  // "Обновить"
    QAction* ToolButton11 = nullptr; // "Прочитать все"
    QAction* ToolButton10 = nullptr; // "Удалить"
    QAction* ToolButton2 = nullptr;  // separator
    QAction* ToolButton3 = nullptr;  // "Авторизация"
    QAction* ToolButton4 = nullptr;  // "Настройки"
    QAction* ToolButton5 = nullptr;  // separator
    QAction* ToolButton6 = nullptr;  // "Справка"
    QAction* ToolButton7 = nullptr;  // "О программе..."
    QAction* ToolButton8 = nullptr;  // separator
    QAction* ToolButton9 = nullptr;  // "Выход"
    TMessageGrid* Grid = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    TStatusPanel* StatusPanel0 = nullptr;
    QLabel* StatusPanel1 = nullptr;
    QSystemTrayIcon* TrayIcon = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* N1 = nullptr; // "Развернуть" / "Свернуть"
    QAction* N3 = nullptr; // "Настройки"
    QAction* N4 = nullptr; // separator
    QAction* N2 = nullptr; // "Выход"
    TTagTimer* RunTimer = nullptr;
    TTagTimer* CloseTimer = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildLayout();
    void BuildGrid();
    void BuildTrayState();
    void StartUpdateThread();
    void StartDataThread();
    void OpenLocalDatabase();
    void ShowLogotip();
    void ApplySettings();
    TWindowPlacement CurrentPlacement() const;
    // The client rectangle moved and shrunk into the available area of its screen, with the frame the
    // window has (none before the window manager framed it).
    QRect FitIntoScreen(const QRect& client) const;
    void ClearReadNotifications();
    void InitNotificationList();
    void WatchSessionEnd();
    void WatchDevices();
    // Only while no certificate is loaded; may show the chooser and the PIN window.
    void AcquireClientCert();
    const TClientCertContext* PdfClientCert();
    // A server's answer as text in the log, decoded only while the log is on.
    void LogAnswer(const QByteArray& xml);
    // OnManifestSaved; when no updater copy could be started the agent stays, drops the request and
    // says so in the status bar, so that the next check offers the update again.
    void RunUpdater(TUpdateThread* sender);
    void ShowHelpWarning(const QString& text);
    // SaveSettings with the window's placement; false once the error box has said why it failed.
    bool SaveWindowSettings();
    void FinishSessionNow();
    void ShowFromTray();
    void FreePopUpForm();
    bool CloseBlockingWindow();

    bool FExitRequested = false;
    bool FCertBusy = false;
    sqlite3* FDb = nullptr;
    std::unique_ptr<TInetErrorList> FInetErrors;
    TCertKeyContext FKeyContext;
    std::unique_ptr<TClientCertContext> FClientCert;
    TCertFileLog FCertFileLog; // what was said about the store's files, once per run
    QString FSettingsErrorShown; // the settings file's write error, once shown
    bool FClosed = false;      // FormClose has run
    bool FFrameFitted = false; // the restored placement was checked with the window manager's frame
    bool FWorkerLeft = false;  // a worker was still running when FormClose ran
    // Without a tray the close box minimises; the state before it is what the settings keep.
    bool FTrayFallbackMinimized = false;
    int FStateBeforeTrayFallback = 0;
    QElapsedTimer FTrayToggleClock; // since the tray icon last toggled the window
    TTermSignalWatcher* FTermWatcher = nullptr;
    TTrayState* FTrayState = nullptr;
    TDeviceMonitor* FDeviceMonitor = nullptr;
    std::unique_ptr<TPdfDownloader> FPdfDownloader;
};
