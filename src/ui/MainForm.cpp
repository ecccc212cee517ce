/*
 * Runs the tray program's main window and everything around it: building the toolbar, status bar,
 * tray menu and message grid, opening the shared notification database, and starting the update
 * and polling workers one second after start-up through RunTimer. Workers report back through
 * callbacks that log, set the status panels and refresh the grid and tray state. Closing is a
 * staged exit. FExitRequested marks a real exit, as opposed to hiding to the tray. The first close
 * stops the workers and starts CloseTimer. CloseTimer ticks every 100 ms, dismissing dialogs that
 * block the exit, until the workers end or 100 ticks pass. The final close is then let through to
 * FormClose. Workers still running at that point are left alive, and the process ends without
 * normal teardown.
 */
#include "ui/MainForm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSessionManager>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QWindow>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/Database.h"
#include "core/Errors.h"
#include "core/InetErrors.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/PdfDownload.h"
#include "core/Settings.h"
#include "core/SqlStatement.h"
#include "core/TextUtils.h"
#include "core/Version.h"
#include "core/XmlText.h"
#include "platform/ClientCertContext.h"
#include "platform/DeviceMonitor.h"
#include "platform/OpenUrl.h"
#include "platform/Shell.h"
#include "platform/ShellStart.h"
#include "platform/TermSignal.h"
#include "platform/dialogs/CertDialogs.h"
#include "platform/dialogs/MessageBox.h"
#include "polling/DataThread.h"
#include "ui/AboutForm.h"
#include "ui/ClientCert.h"
#include "ui/LogotipForm.h"
#include "ui/MessageGrid.h"
#include "ui/OptionsForm.h"
#include "ui/PopUpForm.h"
#include "ui/StatusPanel.h"
#include "ui/TrayActivation.h"
#include "ui/TrayState.h"
#include "ui/UpdaterHandOff.h"
#include "ui/WindowPlacement.h"
#include "update/UpdateThread.h"

// The workers and the pop-up live in globals, so hooks such as the pop-up's RequestUpdate read
// whichever worker is current at call time, not the one present when the hook was made.
TDataThread* ActiveDataThread = nullptr;
TUpdateThread* ActiveUpdateThread = nullptr;
TPopUpForm* PopUpForm = nullptr;

namespace {
// The exit waits at most WaitTicks ticks of WaitTickMs each, so 100 × 100 ms gives 10 seconds for
// the workers to end.
constexpr int WaitTicks = 100;
constexpr int WaitTickMs = 100;

// A function-local static, so the handler can be set before any window exists. When it stays
// empty, closeEvent falls back to std::_Exit(0).
std::function<void()>& WorkerLeftExitHandler() {
    static std::function<void()> handler;
    return handler;
}

// The desktop theme's icon is preferred; the picture under :/images/ is used only when the theme
// has none of that name.
QIcon ToolIcon(const char* themeName, const char* ownPicture) {
    return QIcon::fromTheme(QString::fromLatin1(themeName),
                            QIcon(QStringLiteral(":/images/") + QString::fromLatin1(ownPicture)));
}

QAction* AddToolButton(QToolBar* bar, const char* name, const QString& hint, const QIcon& icon) {
    QAction* action = bar->addAction(icon, hint);
    action->setObjectName(QString::fromLatin1(name));
    action->setToolTip(hint);
    return action;
}

QAction* AddSeparator(QToolBar* bar, const char* name) {
    QAction* separator = bar->addSeparator();
    separator->setObjectName(QString::fromLatin1(name));
    return separator;
}

// The walk starts at the window's parent, so a widget never counts as owned by itself. Any
// ancestor equal to owner, however far up, gives true.
bool IsOwnedBy(const QWidget* window, const QWidget* owner) {
    for (const QWidget* w = window->parentWidget(); w; w = w->parentWidget())
        if (w == owner)
            return true;
    return false;
}

// Frees a worker whose loop has ended and forgets it either way; true when it was left running.
template <class TWorker>
bool FreeEndedWorker(TWorker*& worker, const QString& freedLine, const QString& leftLine) {
    if (!worker)
        return false;
    // A ThreadState of 0 or more counts as still running. Only a worker below 0 is deleted here.
    const bool running = worker->ThreadState >= 0;
    if (running) {
        LogMessage(leftLine);
    } else {
        delete worker;
        LogMessage(freedLine);
    }
    // The pointer is cleared even for a worker left running, so nothing later reaches it through
    // ActiveDataThread or ActiveUpdateThread.
    worker = nullptr;
    return running;
}

} // namespace

void TMainForm::SetWorkerLeftExitHandler(std::function<void()> handler) {
    WorkerLeftExitHandler() = std::move(handler);
}

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
    // BuildLayout must come first: the timers, status panels, menu and toolbar actions it creates
    // are used by every later step, including BuildGrid's and BuildTrayState's hooks.
    BuildLayout();
    FCertBusy = false;
    FClientCert.reset();
    FKeyContext.Clear();
    FInetErrors = BuildInetErrorList();
    const QString workFolderNote = SetupWorkFolder(ProgramOptions);
    const QString settingsFile = SettingsFilePath();
    // The log switch is read on its own before the full settings, so the start-up lines below
    // already obey it.
    ProgramOptions.Log = ReadEarlyLog(settingsFile);
    LogMessage(QString(93, u'='));
    if (!workFolderNote.isEmpty())
        LogMessage(workFolderNote);

    LogMessage(QStringLiteral("Определение версии программы."));
    ProgramOptions.ProgramVersion = ProgramVersionText(QStringLiteral(" 1.0"));
    setWindowTitle(QStringLiteral("Веларин версии ") + ProgramOptions.ProgramVersion);

    // Only a missing file is replaced. An existing settings file, even an outdated one, is kept.
    if (!QFile::exists(settingsFile)) {
        LogMessage(QStringLiteral("Копирование настроек поумолчанию в рабочую папку."));
        // The copy is the user's alone, however the default file was installed.
        if (QFile::copy(ExePathWithExt(QStringLiteral(".ini")), settingsFile))
            QFile::setPermissions(settingsFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // This throws EAgentError when the database cannot be opened or checked, and the window is
    // then never finished. It must precede BuildGrid and BuildTrayState, which take FDb.
    OpenLocalDatabase();
    // The downloader asks for the certificate only when a download needs one, through
    // PdfClientCert, which may start the acquisition itself.
    FPdfDownloader = std::make_unique<TPdfDownloader>(ProgramOptions, [this] { return PdfClientCert(); });
    FPdfDownloader->OnFailure = [this](const QString& line) { SetStatusText(0, line); };
    BuildGrid();
    BuildTrayState();

    LogMessage(QStringLiteral("Отображение логотипа и чтение настроек программы."));
    ProgramOptions.Logo = ReadEarlyLogo(settingsFile);
    // The splash runs a modal loop and returns once it closes, after about a second or on a key
    // press.
    if (ProgramOptions.Logo)
        ShowLogotip();

    ApplySettings();
    if (ProgramOptions.ClearHistoryAtStart)
        ClearReadNotifications();
    InitNotificationList();
    // Watched before the line that tells the start-up is over; the watchers act only from the message loop.
    WatchSessionEnd();
    WatchDevices();
    LogMessage(QStringLiteral("Программа запущена."));
    // This is single-shot, 1000 ms. While it is active, the workers have not been started, and
    // several methods test isActive() for exactly that.
    RunTimer->start();
}

TMainForm::~TMainForm() {
    // Only a window that never went through FormClose (a test, a failed start) still holds anything.
    // Their last lines may still arrive meanwhile, and find the window whole.
    if (!FClosed) {
        // std::exchange clears the globals in the same step as the deletion, so nothing can reach
        // a freed worker through them afterwards.
        delete std::exchange(ActiveDataThread, nullptr);
        delete std::exchange(ActiveUpdateThread, nullptr);
    }
    CloseDatabase(FDb);
    FClientCert.reset();
    FKeyContext.Clear();
    FreePopUpForm();
}

void TMainForm::BuildLayout() {
    setObjectName(QStringLiteral("MainForm"));
    // The flags give a title bar with a close button only, without minimise or maximise buttons.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Веларин"));
    const QIcon programIcon(QStringLiteral(":/images/program.png"));
    QApplication::setWindowIcon(programIcon);
    setWindowIcon(programIcon);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(13);
    setFont(font);
    // This size is the default. ApplySettings later replaces it with the saved placement.
    resize(384, 562);

    ToolBar1 = new QToolBar(this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    ToolBar1->setContextMenuPolicy(Qt::PreventContextMenu);
    ToolBar1->setIconSize(QSize(32, 32));
    ToolBar1->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar1->setFixedHeight(38);
    ToolBar1->setStyleSheet(QStringLiteral(
        "QToolBar { border: none; padding: 0px; spacing: 0px; background: qlineargradient(x1:0, "
        "y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 rgb(186, 220, 220)); }"
        "QToolBar::separator { width: 8px; }"
        "QToolButton { min-width: 39px; max-width: 39px; min-height: 38px; max-height: 38px; "
        "padding: 0px; margin: 0px; }"));
    addToolBar(Qt::TopToolBarArea, ToolBar1);
    ToolButton1 = AddToolButton(ToolBar1, "ToolButton1", QStringLiteral("Обновить"),
                                ToolIcon("view-refresh", "refresh.png"));
    ToolButton11 = AddToolButton(ToolBar1, "ToolButton11", QStringLiteral("Прочитать все"),
                                 ToolIcon("mail-mark-read", "readall.png"));
    ToolButton10 = AddToolButton(ToolBar1, "ToolButton10", QStringLiteral("Удалить"),
                                 ToolIcon("edit-delete", "delete.png"));
    // ToolButton2, ToolButton5 and ToolButton8 are separators. ToolButton10 and ToolButton11 get
    // their handlers in BuildGrid, because their target, the grid, does not exist yet.
    ToolButton2 = AddSeparator(ToolBar1, "ToolButton2");
    ToolButton3 = AddToolButton(ToolBar1, "ToolButton3", QStringLiteral("Авторизация"),
                                ToolIcon("dialog-password", "login.png"));
    ToolButton4 = AddToolButton(ToolBar1, "ToolButton4", QStringLiteral("Настройки"),
                                ToolIcon("preferences-system", "options.png"));
    ToolButton5 = AddSeparator(ToolBar1, "ToolButton5");
    ToolButton6 = AddToolButton(ToolBar1, "ToolButton6", QStringLiteral("Справка"),
                                ToolIcon("help-contents", "help.png"));
    ToolButton7 = AddToolButton(ToolBar1, "ToolButton7", QStringLiteral("О программе..."),
                                ToolIcon("help-about", "about.png"));
    ToolButton8 = AddSeparator(ToolBar1, "ToolButton8");
    ToolButton9 = AddToolButton(ToolBar1, "ToolButton9", QStringLiteral("Выход"),
                                ToolIcon("application-exit", "exit.png"));
    connect(ToolButton1, &QAction::triggered, this, &TMainForm::RefreshClick);
    connect(ToolButton3, &QAction::triggered, this, &TMainForm::LoginClick);
    connect(ToolButton4, &QAction::triggered, this, &TMainForm::OptionsClick);
    connect(ToolButton6, &QAction::triggered, this, &TMainForm::HelpClick);
    connect(ToolButton7, &QAction::triggered, this, &TMainForm::AboutClick);
    connect(ToolButton9, &QAction::triggered, this, &TMainForm::CloseClick);

    StatusBar1 = statusBar();
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    StatusPanel0 = new TStatusPanel(StatusBar1);
    StatusPanel0->setObjectName(QStringLiteral("StatusPanel0"));
    StatusPanel1 = new QLabel(StatusBar1);
    StatusPanel1->setObjectName(QStringLiteral("StatusPanel1"));
    StatusPanel1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    StatusPanel1->setMinimumWidth(70);
    // The count keeps off the window's edge as the status text does on the left.
    StatusPanel1->setContentsMargins(0, 0, 3, 0);
    // The stretch factor 1 lets the status text take the remaining width. The count panel is
    // permanent and kept at the right.
    StatusBar1->addWidget(StatusPanel0, 1);
    StatusBar1->addPermanentWidget(StatusPanel1);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    N1 = PopupMenu1->addAction(QStringLiteral("Развернуть"));
    N1->setObjectName(QStringLiteral("N1"));
    N3 = PopupMenu1->addAction(QStringLiteral("Настройки"));
    N3->setObjectName(QStringLiteral("N3"));
    N4 = PopupMenu1->addSeparator();
    N4->setObjectName(QStringLiteral("N4"));
    N2 = PopupMenu1->addAction(QStringLiteral("Выход"));
    N2->setObjectName(QStringLiteral("N2"));
    connect(N1, &QAction::triggered, this, &TMainForm::TrayIconDblClick);
    connect(N3, &QAction::triggered, this, &TMainForm::OptionsClick);
    connect(N2, &QAction::triggered, this, &TMainForm::CloseClick);

    TrayIcon = new QSystemTrayIcon(programIcon, this);
    TrayIcon->setObjectName(QStringLiteral("TrayIcon"));
    TrayIcon->setToolTip(QStringLiteral("Веларин"));
    connect(TrayIcon, &QSystemTrayIcon::activated, this, &TMainForm::TrayIconActivated);
    TrayIcon->show();

    // The tray menu is not attached here. RunThreadTimer attaches it only once the workers have
    // started.
    RunTimer = new TTagTimer(this);
    RunTimer->setObjectName(QStringLiteral("RunTimer"));
    RunTimer->setSingleShot(true);
    RunTimer->setInterval(1000);
    connect(RunTimer, &QTimer::timeout, this, &TMainForm::RunThreadTimer);

    // CloseTimer's interval and start are set only by FormCloseQuery. Its Tag counts the ticks
    // waited so far, and that count is what ends the wait.
    CloseTimer = new TTagTimer(this);
    CloseTimer->setObjectName(QStringLiteral("CloseTimer"));
    connect(CloseTimer, &QTimer::timeout, this, &TMainForm::CloseTimerTimer);

    // The program lives in the tray: only the real exit ends it.
    QApplication::setQuitOnLastWindowClosed(false);
}

void TMainForm::OpenLocalDatabase() {
    LogMessage(QStringLiteral(
        "Открытие и проверка локальной базы данных, если что-то с ней не то - исправляем ее."));
    const QString openError =
        QStringLiteral("Ошибка открытия базы данных полученных уведомлений, она зашифрована, "
                       "испорчена или занята другим приложением!");
    // The UI thread and the polling thread share the one connection: only the serialized mode makes
    // that safe.
    if (!EnsureSerializedSqlite()) {
        LogMessage(QStringLiteral("Библиотека SQLite работает не в последовательном (serialized) режиме "
                                  "потоков, общее соединение двух потоков невозможно."));
        throw EAgentError(openError);
    }
    // Any result but SQLITE_OK is refused with the same general message, whatever the cause.
    const TDatabaseOpenResult open = OpenDatabase(DatabaseFilePath());
    if (open.Result != SQLITE_OK)
        throw EAgentError(openError);
    FDb = open.Db;
    const QString error = CheckDatabase(FDb);
    if (!error.isEmpty()) {
        LogMessage(error);
        // The destructor does not run for a window whose constructor throws.
        CloseDatabase(FDb);
        throw EAgentError(error);
    }
}

void TMainForm::BuildGrid() {
    TMessageGridHooks hooks;
    hooks.UpdateTrayState = [this](bool notify) { UpdateTrayState(notify); };
    hooks.RunTimerEnabled = [this] { return RunTimer->isActive(); };
    hooks.ShowMainWindow = [this] { ShowFromTray(); };
    // The grid works out both widths. The count panel's own preferred width reaches it through
    // CountPanelWidth.
    hooks.SetStatusPanelWidths = [this](int statusWidth, int countWidth) {
        StatusPanel0->setFixedWidth(statusWidth);
        StatusPanel1->setFixedWidth(countWidth);
    };
    hooks.CountPanelWidth = [this] { return StatusPanel1->sizeHint().width(); };
    hooks.RefreshClick = [this] { RefreshClick(); };
    hooks.DownloadPdf = [this](const QString& link, const QString& folder) {
        return FPdfDownloader->DownloadPdf(link, folder);
    };
    // The grid keeps the connection shared with the polling thread. Both hooks reach the main
    // window only through these lambdas.
    Grid = new TMessageGrid(FDb, std::move(hooks), this);
    Grid->setObjectName(QStringLiteral("Grid"));
    setCentralWidget(Grid);
    connect(ToolButton11, &QAction::triggered, Grid, &TMessageGrid::ReadAllButtonClick);
    connect(ToolButton10, &QAction::triggered, Grid, &TMessageGrid::DeleteClick);
}

void TMainForm::BuildTrayState() {
    TTrayStateHooks hooks;
    // Setting the count changes the panel's preferred width, so the grid is resized at once to
    // share the bar out again.
    hooks.SetCountText = [this](const QString& text) {
        SetStatusText(1, text);
        Grid->FormResize(width());
    };
    hooks.RowCount = [this] { return Grid->Messages()->rowCount(); };
    hooks.MainWindowActive = [this] { return isActiveWindow() && isVisible(); };
    hooks.PopUp.RequestUpdate = [] { RequestUpdate(ActiveUpdateThread); };
    hooks.PopUp.ReadAllButtonClick = [this] { Grid->ReadAllButtonClick(); };
    FTrayState = new TTrayState(this, FDb, TrayIcon, std::move(hooks));
}

void TMainForm::ShowLogotip() {
    // This is a local object: exec() blocks here, and the form is destroyed when the call returns.
    TLogotipForm logotip(this);
    logotip.exec();
}

TWindowPlacement TMainForm::CurrentPlacement() const {
    // The client area, as it is restored: its place does not depend on the window manager's frame,
    // which is not known before the window is shown.
    TWindowPlacement placement;
    placement.Left = geometry().x();
    placement.Top = geometry().y();
    placement.Width = geometry().width();
    placement.Height = geometry().height();
    // Maximised is tested before minimised, so a window that is both is saved as maximised.
    if (windowState() & Qt::WindowMaximized)
        placement.State = WindowStateMaximized;
    else if (windowState() & Qt::WindowMinimized)
        placement.State = WindowStateMinimized;
    else
        placement.State = WindowStateNormal;
    return placement;
}

void TMainForm::ApplySettings() {
    // The current placement goes in as the starting value, so LoadSettings fills in the saved
    // placement over what the window already has.
    TWindowPlacement placement = CurrentPlacement();
    LoadSettings(SettingsFilePath(), ProgramOptions, placement);
    // The saved rectangle is fitted to a screen before use. This covers a monitor that has since
    // gone, or a smaller one.
    setGeometry(FitIntoScreen(QRect(placement.Left, placement.Top, placement.Width, placement.Height)));
    if (placement.State == WindowStateMaximized)
        setWindowState(Qt::WindowMaximized);
    else if (placement.State == WindowStateMinimized)
        setWindowState(Qt::WindowMinimized);
    else
        setWindowState(Qt::WindowNoState);
    N1->setText(TrayToggleCaption(placement.State));
}

QRect TMainForm::FitIntoScreen(const QRect& client) const {
    // The screen is chosen by the rectangle's centre, with fallbacks to the window's own screen
    // and then the primary one. When there is no screen at all, the rectangle is returned
    // unchanged.
    const QScreen* onScreen = QGuiApplication::screenAt(client.center());
    if (!onScreen)
        onScreen = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!onScreen)
        return client;
    // The frame is zero until the window has a native handle. That is why eventFilter fits once
    // more at the first expose.
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    return FitIntoArea(client, frame, onScreen->availableGeometry());
}

void TMainForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The frame is known once the window is on the screen: only then can the title bar be kept on it.
    if (!FFrameFitted && windowHandle())
        windowHandle()->installEventFilter(this);
}

void TMainForm::ClearReadNotifications() {
    LogMessage(QStringLiteral("Очистка прочитанных уведомлений."));
    ExecSql(FDb, QStringLiteral("DELETE FROM MSGLIST WHERE DTREAD IS NOT NULL"));
}

void TMainForm::InitNotificationList() {
    LogMessage(QStringLiteral("Инициализация списка уведомлений."));
    Grid->GridResize();
    Grid->RefreshRowCount();
    UpdateTrayState(false);
}

void TMainForm::WatchSessionEnd() {
    FTermWatcher = new TTermSignalWatcher([this] { WMQueryEndSession(); }, this);
#if QT_CONFIG(sessionmanager)
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { WMQueryEndSession(); });
#endif
    // A quit request from outside (the session manager's "die") would meet a window that only hides.
    qApp->installEventFilter(this);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &TMainForm::FinishSessionNow);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
    // While the window is not yet closed, a quit is swallowed and turned into the staged exit.
    // Once FClosed is set, the quit posted by closeEvent passes through.
    if (event->type() == QEvent::Quit && watched == qApp && !FClosed) {
        WMQueryEndSession();
        return true;
    }
    if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed() &&
        !FFrameFitted) {
        // The fit is done once only. The filter on the native window is removed at the first real
        // expose.
        FFrameFitted = true;
        windowHandle()->removeEventFilter(this);
        // A maximised, full-screen or minimised window is left where the window manager put it.
        if (!(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized))) {
            const QRect fitted = FitIntoScreen(geometry());
            if (fitted != geometry())
                setGeometry(fitted);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TMainForm::WatchDevices() {
    FDeviceMonitor = new TDeviceMonitor(this);
    connect(FDeviceMonitor, &TDeviceMonitor::DeviceArrived, this, &TMainForm::WMDeviceChange);
}

void TMainForm::WMDeviceChange() {
    // Per the helper's rule, a plugged-in device forces a poll only after the workers have
    // started. It also requires that no certificate is loaded yet, that a PIN is stored, and that
    // no acquisition is running.
    if (ShouldPollOnDeviceArrival(RunTimer->isActive(), FClientCert != nullptr, ProgramOptions.CertPass,
                                  FCertBusy))
        RefreshClick();
}

void TMainForm::FinishSessionNow() {
    // The message loop is over (the session manager ended it): run the real exit to its end here, still
    // serving the timers and the workers' hand-overs.
    if (FClosed)
        return;
    // After the message loop has ended, this local loop keeps the close timer and the workers'
    // callbacks going. It runs until FormClose sets FClosed, waking at least every 100 ms.
    WMQueryEndSession();
    while (!FClosed)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, WaitTickMs);
}

void TMainForm::RunThreadTimer() {
    // Stopping the timer marks the workers as started for every later isActive() test, even if the
    // certificate below is never obtained.
    RunTimer->stop();
    if (!FClientCert)
        AcquireClientCert();
    // The update worker starts even without a certificate. The data worker below is then given a
    // null ClientCert, and RefreshClick can hand it one later.
    StartUpdateThread();
    if (FExitRequested) {
        // The exit began while the certificate was acquired and asked no worker to stop: this one
        // would hold the wait to its end.
        LogMessage(QStringLiteral("Остановка потока обновлений."));
        ActiveUpdateThread->StopCheck();
        return;
    }
    StartDataThread();
    // The tray menu, with its settings and exit items, is attached only after both workers exist.
    // An exit begun earlier leaves it off.
    TrayIcon->setContextMenu(PopupMenu1);
}

void TMainForm::StartUpdateThread() {
    // The worker is created suspended, so every field below is set before Resume lets it run.
    auto* thread = new TUpdateThread(true);
    ActiveUpdateThread = thread;
    thread->OnLog = [this](TThread* sender, const QString& text, int code) { ThreadLog(sender, text, code); };
    thread->OnUpdateInfo = [this](TThread* sender, const QByteArray& xml, const QString& message) {
        UpdateInfo(sender, xml, message);
    };
    // The lambda captures the worker itself, so RunUpdater can clear ApplyUpdate on the worker
    // that saved the manifest.
    thread->OnManifestSaved = [this, thread](TThread*) { RunUpdater(thread); };
    thread->ProgramVersion = ProgramOptions.ProgramVersion;
    thread->ProxyAddr = ProgramOptions.ProxyAddr;
    thread->ProxyPort = ProgramOptions.ProxyPort;
    thread->ProxyUser = ProgramOptions.ProxyUser;
    thread->ProxyPass = ProgramOptions.ProxyPass;
    thread->CheckInterval = static_cast<std::uint32_t>(ProgramOptions.TimeoutUpdate);
    thread->UrlList.append(ProgramOptions.UrlVersion);
    thread->WorkFolder = ProgramOptions.WorkFolder;
    thread->Resume();
}

void TMainForm::StartDataThread() {
    auto* thread = new TDataThread(true, nullptr);
    ActiveDataThread = thread;
    // The polling thread borrows both the shared connection and the certificate without owning
    // them. FormClose keeps both alive when this thread is left running.
    thread->Db = FDb;
    thread->OnLog = [this](TThread* sender, const QString& text, int code) { ThreadLog(sender, text, code); };
    thread->OnData = [this](TThread* sender, const QByteArray& xml, bool parsed) {
        PollData(sender, xml, parsed);
    };
    thread->OnFinished = [this](TThread* sender) { PollFinished(sender); };
    thread->ProgramVersion = ProgramOptions.ProgramVersion;
    thread->ClientCert = FClientCert.get();
    thread->ProxyAddr = ProgramOptions.ProxyAddr;
    thread->ProxyPort = ProgramOptions.ProxyPort;
    thread->ProxyUser = ProgramOptions.ProxyUser;
    thread->ProxyPass = ProgramOptions.ProxyPass;
    thread->PollInterval = static_cast<std::uint32_t>(ProgramOptions.TimeoutNotify);
    thread->UrlServer = ProgramOptions.UrlServer;
    thread->NotNotifyAgain = ProgramOptions.NotNotifyAgain;
    thread->Days = ProgramOptions.Days;
    thread->Resume();
}

void TMainForm::AcquireClientCert() {
    // The chooser and the PIN window block the main window only, so the tray menu and the pop-up stay
    // usable meanwhile; the settings would start a second choice of a certificate.
    const bool settingsEnabled = N3->isEnabled();
    // The previous enabled state is restored afterwards, rather than a plain true, so an item
    // still disabled for another reason stays disabled.
    N3->setEnabled(false);
    ::AcquireClientCert(this, ProgramOptions.CertID, ProgramOptions.CertPass, FCertBusy, FClientCert,
                        FKeyContext, FCertFileLog);
    N3->setEnabled(settingsEnabled);
}

void TMainForm::RunUpdater(TUpdateThread* sender) {
    // When the updater takes over, this hand-off sets FExitRequested before CloseClick. The exit
    // therefore runs without the confirmation box.
    const TUpdaterHandOff handOff = AgentHandOff([this] {
        FExitRequested = true;
        CloseClick();
    });
    QString failure;
    const bool started = ::RunUpdater(handOff, &failure);
    // After a refused start during an exit already under way, nothing more is done. Otherwise the
    // worker is told not to apply the update, and the reason appears in the status bar.
    if (started || FExitRequested)
        return;
    sender->ApplyUpdate = false;
    SetStatusText(0, failure);
}

const TClientCertContext* TMainForm::PdfClientCert() {
    const bool runTimerEnabled = RunTimer->isActive();
    // The timer is paused so its tick cannot fire RunThreadTimer during the acquisition's dialogs.
    // It restarts afterwards with its full second.
    RunTimer->stop();
    if (!FClientCert)
        AcquireClientCert();
    if (runTimerEnabled)
        RunTimer->start();
    return FClientCert.get();
}

void TMainForm::ThreadLog(TThread*, const QString& Text, int Code) {
    QString line = Text;
    // This platform has no message table for these codes: the WinINet texts are all there is.
    if (Code != 0 && Code != -1 && FInetErrors)
        if (const std::optional<QString> text = FInetErrors->Find(Code))
            line += u' ' + *text;
    LogMessage(line);
    // The status bar takes a line only while the polling thread's LastError is 0, or when there is
    // no polling thread. After PollData sets -1, log lines reach only the log.
    if (!ActiveDataThread || ActiveDataThread->LastError == 0)
        SetStatusText(0, line);
}

void TMainForm::PollData(TThread*, const QByteArray& Xml, bool Parsed) {
    LogAnswer(Xml);
    // An answer that could not be parsed is logged only. The grid, counts and tray are left as
    // they were.
    if (!Parsed)
        return;
    // The "data updated" text is shown once per success. Setting LastError to -1 also keeps
    // ThreadLog from overwriting it.
    if (ActiveDataThread && ActiveDataThread->LastError == 0) {
        SetStatusText(0, QStringLiteral("Данные обновлены ") + DateTimeText() + u'.');
        ActiveDataThread->LastError = -1;
    }
    Grid->RefreshRowCount();
    UpdateTrayState(true);
}

void TMainForm::PollFinished(TThread*) {}

void TMainForm::LogAnswer(const QByteArray& xml) {
    // An answer may run to megabytes: decoding it for a log that is off would cost time and memory.
    if (ProgramOptions.Log)
        LogMessage(XmlToText(xml));
}

void TMainForm::UpdateInfo(TThread*, const QByteArray& Xml, const QString& Message) {
    LogAnswer(Xml);
    if (Message.isEmpty())
        return;
    FTrayState->ShowUpdateInfo(Message);
}

void TMainForm::UpdateTrayState(bool notify) {
    FTrayState->UpdateTrayState(notify);
}

void TMainForm::RefreshClick() {
    LogMessage(QStringLiteral("Вызов обновления списка уведомлений и проверки обновлений."));
    // Before the workers are started, a refresh starts them at once, instead of waiting out the
    // rest of the first second.
    if (RunTimer->isActive()) {
        RunTimer->stop();
        RunThreadTimer();
        return;
    }
    if (!FClientCert)
        AcquireClientCert();
    // A certificate obtained here is handed to a polling thread that began without one.
    if (FClientCert && ActiveDataThread)
        ActiveDataThread->ClientCert = FClientCert.get();
    // Only a state above 0 is forced. A worker at 0 or below is left alone.
    if (ActiveDataThread && ActiveDataThread->ThreadState > 0)
        ActiveDataThread->ForcePoll();
    if (ActiveUpdateThread && ActiveUpdateThread->ThreadState > 0)
        ActiveUpdateThread->ForceCheck();
    Grid->viewport()->update();
}

void TMainForm::LoginClick() {
    LogMessage(QStringLiteral("Вызов авторизации."));
    // The new instance reads the settings file while this one is still ending: what was changed in
    // this run must be in the file before it starts. The exit saves once more.
    LogMessage(QStringLiteral("Сохранение настроек."));
    // The settings are saved before the new instance is started, and FExitRequested skips the exit
    // confirmation.
    SaveWindowSettings();
    ShellStart({ShellVerbOpen, ExecutablePath(), {}, ProgramFolder()});
    FExitRequested = true;
    close();
}

void TMainForm::OptionsClick() {
    LogMessage(QStringLiteral("Вызов настроек."));
    // A hidden window is brought back first, so the options dialog has a visible owner.
    if (!isVisible())
        TrayIconDblClick();
    ShowOptionsForm(this);
    // Only the notification, interval and days settings reach running workers. Proxy, server and
    // address changes apply from the next start.
    if (ActiveDataThread) {
        ActiveDataThread->NotNotifyAgain = ProgramOptions.NotNotifyAgain;
        ActiveDataThread->PollInterval = static_cast<std::uint32_t>(ProgramOptions.TimeoutNotify);
        ActiveDataThread->Days = ProgramOptions.Days;
    }
    if (ActiveUpdateThread)
        ActiveUpdateThread->CheckInterval = static_cast<std::uint32_t>(ProgramOptions.TimeoutUpdate);
}

void TMainForm::HelpClick() {
    LogMessage(QStringLiteral("Вызов справки."));
    const QString helpFile = ProgramOptions.HelpFile;
    if (helpFile.isEmpty()) {
        LogMessage(QStringLiteral("Файл справки не прописан!"));
        ShowHelpWarning(QStringLiteral("Файл справки для программы не прописан!"));
        return;
    }
    // The quoted name goes only into messages. The file itself is checked and opened by its plain
    // path.
    const QString quoted = u'"' + helpFile + u'"';
    if (!QFileInfo(helpFile).isFile()) {
        LogMessage(QStringLiteral("Файл справки ") + quoted + QStringLiteral(" отсутствует!"));
        ShowHelpWarning(QStringLiteral("Файл справки для программы ") + quoted +
                        QStringLiteral(" отсутствует!"));
        return;
    }
    LogMessage(QStringLiteral("Запуск файл справки ") + quoted + u'.');
    if (!OpenDocument(helpFile)) {
        const QString failure = QStringLiteral("Ошибка запуска справки: ") + quoted + u'.';
        LogMessage(failure);
        ShowHelpWarning(failure);
    }
}

void TMainForm::ShowHelpWarning(const QString& text) {
    ShowMessageBox(this,
                   {text, QStringLiteral("Справка для программы."), QMessageBox::Warning, QMessageBox::Ok});
}

void TMainForm::AboutClick() {
    LogMessage(QStringLiteral("Вызов о программе."));
    TAboutForm about(this);
    about.exec();
}

void TMainForm::CloseClick() {
    LogMessage(QStringLiteral("Нажата кнопка закрыть программу."));
    // An exit already requested, by the updater or by the system, never asks for confirmation.
    if (!FExitRequested && !ProgramOptions.QuitWithoutConfirmation) {
        const auto answer = ShowMessageBox(this, {QStringLiteral("Подтверждаете выход из программы?"),
                                                  QStringLiteral("Выход из программы."),
                                                  QMessageBox::Question, QMessageBox::Yes | QMessageBox::No});
        if (answer != QMessageBox::Yes)
            return;
    }
    FExitRequested = true;
    close();
}

void TMainForm::WMQueryEndSession() {
    FExitRequested = true;
    close();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // Once FormClose has run, any further close is accepted with nothing more done.
    if (FClosed) {
        event->accept();
        return;
    }
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
    // A worker still running uses the connection and certificate that FormClose kept. The C
    // streams are flushed, then the process ends without destructors, through the handler or
    // _Exit.
    if (FWorkerLeft) {
        std::fflush(nullptr);
        if (WorkerLeftExitHandler())
            WorkerLeftExitHandler()();
        else
            std::_Exit(0);
    }
    // FClosed is already true here, so eventFilter lets this quit through.
    QCoreApplication::quit();
}

void TMainForm::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // resize() in BuildLayout comes before BuildGrid, so Grid may still be null at that point.
    if (Grid)
        Grid->FormResize(width());
}

bool TMainForm::FormCloseQuery() {
    // Without a real exit, closing only toggles the window, hiding a visible one to the tray, and
    // the close is refused.
    if (!FExitRequested) {
        TrayIconDblClick();
        return false;
    }
    // A Tag at or above WaitTicks means the wait is over, either run out or ended early by
    // CloseTimerTimer, and the close goes ahead.
    if (CloseTimer->Tag >= WaitTicks) {
        LogMessage(QStringLiteral("Время ожидания завершения потоков =") +
                   QString::number(CloseTimer->Tag * WaitTickMs) + QStringLiteral("мс."));
        return true;
    }
    LogMessage(QStringLiteral("Анализ выхода из программы."));
    if (!isVisible())
        TrayIconDblClick();
    if (ActiveDataThread && ActiveDataThread->ThreadState >= 0) {
        LogMessage(QStringLiteral("Остановка потока отпроса сервера уведомлений."));
        ActiveDataThread->StopPoll();
    }
    if (ActiveUpdateThread && ActiveUpdateThread->ThreadState >= 0) {
        LogMessage(QStringLiteral("Остановка потока обновлений."));
        ActiveUpdateThread->StopCheck();
    }
    // A PDF download in progress ends now, its transfer with it, rather than after the wait.
    FPdfDownloader->Release();
    LogMessage(QStringLiteral("Ожидание завершения потоков."));
    CloseTimer->setInterval(WaitTickMs);
    CloseTimer->start();
    // The first close of an exit always refuses. CloseTimerTimer calls close() again once the wait
    // is over.
    return false;
}

bool TMainForm::CloseBlockingWindow() {
    QWidget* found = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top != this && top->isVisible() && top->windowTitle() == PinWindowTitle()) {
            found = top;
            break;
        }
    if (!found) {
        QWidget* modal = QApplication::activeModalWidget();
        // Next comes the active modal dialog owned by this window, then any visible, enabled
        // window owned by it. One window is closed per tick, so nested modal loops unwind one at a
        // time.
        if (modal && modal != this && modal->isEnabled() && IsOwnedBy(modal, this))
            found = modal;
    }
    if (!found)
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top != this && top->isVisible() && top->isEnabled() && IsOwnedBy(top, this)) {
                found = top;
                break;
            }
    if (!found)
        return false;
    found->close();
    // A box without an escape button ignores a plain close; it is dismissed like a cancelled dialog.
    if (auto* dialog = qobject_cast<QDialog*>(found); dialog && dialog->isVisible())
        dialog->reject();
    return true;
}

void TMainForm::CloseTimerTimer() {
    CloseTimer->stop();
    ++CloseTimer->Tag;
    const bool closedOne = CloseBlockingWindow();
    const bool dataAlive = ActiveDataThread && ActiveDataThread->ThreadState >= 0;
    const bool updateAlive = ActiveUpdateThread && ActiveUpdateThread->ThreadState >= 0;
    // The wait ends only on a tick that closed nothing. For example, with both workers ended and
    // no dialog open, the next tick closes. With a worker still running, the 100th tick closes
    // anyway.
    if (!closedOne && (CloseTimer->Tag >= WaitTicks || (!dataAlive && !updateAlive))) {
        // Setting Tag to WaitTicks + 1 guarantees FormCloseQuery sees the wait as over.
        CloseTimer->Tag = WaitTicks + 1;
        close();
        return;
    }
    CloseTimer->start();
}

void TMainForm::FormClose() {
    // FClosed is set first, so a close or quit arriving while FormClose runs is let straight
    // through.
    FClosed = true;
    RunTimer->stop();
    CloseTimer->stop();
    LogMessage(QStringLiteral("Выход из программы."));
    const bool dataThreadLeft =
        FreeEndedWorker(ActiveDataThread, QStringLiteral("Поток отпроса сервера уведомлений удален."),
                        QStringLiteral("Принудительное удаление потока опроса сервера уведомлений."));
    const bool updateThreadLeft =
        FreeEndedWorker(ActiveUpdateThread, QStringLiteral("Поток обновлений удален."),
                        QStringLiteral("Принудительное удаление потока обновлений."));
    FWorkerLeft = dataThreadLeft || updateThreadLeft;

    // A polling thread that is still running borrows the connection and the certificate: both stay
    // alive until the process ends right after this.
    LogMessage(QStringLiteral("Закрытие локальной базы данных программы."));
    // Leaving a running thread's database and certificate open is deliberate: the process ends
    // right after, without this teardown.
    if (!dataThreadLeft)
        CloseDatabase(FDb);
    LogMessage(QStringLiteral("Закрытие сертификата и хранилища."));
    // A download still waiting for its document must not reach for the certificate again.
    FPdfDownloader->Release();
    if (!dataThreadLeft) {
        FClientCert.reset();
        FKeyContext.Clear();
    }
    LogMessage(QStringLiteral("Очистка папки временных файлов."));
    DeletePdfFiles(PdfFolder());
    FInetErrors.reset();
    FreePopUpForm();

    LogMessage(QStringLiteral("Сохранение настроек."));
    // After a failed save, the closing line is not written. The close itself still goes ahead.
    if (!SaveWindowSettings())
        return;
    LogMessage(QStringLiteral("Программа закрыта."));
}

bool TMainForm::SaveWindowSettings() {
    TWindowPlacement placement = CurrentPlacement();
    // The minimise that stands in for the missing tray is no state the user chose.
    if (FTrayFallbackMinimized)
        placement.State = FStateBeforeTrayFallback;
    try {
        SaveSettings(SettingsFilePath(), ProgramOptions, placement);
    } catch (const EAgentError& e) {
        // "Авторизация" saves before the exit does: the same refusal is shown once.
        if (e.Message() != FSettingsErrorShown) {
            FSettingsErrorShown = e.Message();
            ShowErrorBox(e.Message());
        }
        return false;
    }
    return true;
}

void TMainForm::TrayIconDblClick() {
    LogMessage(QStringLiteral("Двойной клик по трею."));
    if (isVisible()) {
        FreePopUpForm();
        LogMessage(QStringLiteral("Скрытие окна в трей."));
        N1->setText(QStringLiteral("Развернуть"));
        // Without a tray the hidden window could not be reached again.
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            hide();
        } else {
            FStateBeforeTrayFallback = CurrentPlacement().State;
            showMinimized();
            FTrayFallbackMinimized = true;
        }
    } else {
        LogMessage(QStringLiteral("Восстанавление окна из трея."));
        ShowFromTray();
    }
}

void TMainForm::TrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    // -1 stands for "never toggled". The clock restarts only when a toggle happens, so the helper
    // can tell a double click's second activation from a new one.
    const qint64 sinceLastToggle = FTrayToggleClock.isValid() ? FTrayToggleClock.elapsed() : -1;
    if (!TrayActivationToggles(reason, CurrentTrayIconKind(), sinceLastToggle,
                               QApplication::doubleClickInterval()))
        return;
    FTrayToggleClock.start();
    TrayIconDblClick();
}

void TMainForm::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Any state change out of minimised, including the user's own restore, ends the tray fallback,
    // so later saves record the real state.
    if (event->type() == QEvent::WindowStateChange && !isMinimized())
        FTrayFallbackMinimized = false;
    // The counts' panel is as wide as its text in the new font.
    if (event->type() == QEvent::FontChange && Grid)
        Grid->FormResize(width());
}

void TMainForm::ShowFromTray() {
    FTrayFallbackMinimized = false;
    N1->setText(QStringLiteral("Свернуть"));
    // Only the minimised bit is cleared, so a maximised window comes back maximised.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TMainForm::FreePopUpForm() {
    delete PopUpForm;
    PopUpForm = nullptr;
}

QString TMainForm::StatusText(int panel) const {
    // Panel 0 is the status text. Any other number means the count panel.
    return (panel == 0 ? StatusPanel0 : StatusPanel1)->text();
}

void TMainForm::SetStatusText(int panel, const QString& text) {
    if (panel == 0)
        StatusPanel0->SetText(text);
    else
        StatusPanel1->setText(text);
}
