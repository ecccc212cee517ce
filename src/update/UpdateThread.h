#pragma once
// The worker that checks the update server: at every check it fetches "ordvikagent.xml" from each
// update address over plain HTTP and either compares it with the installed files or, once the user
// asked for the update, saves it as the manifest file for the updater.

#include "core/InetClient.h"
#include "platform/Thread.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>

// The manifest of a check and "Обнаружено обновление программы." when a file needs updating, an
// empty text otherwise.
using TUpdateInfoEvent = std::function<void(TThread* Sender, const QByteArray& Xml, const QString& Message)>;

class TUpdateThread : public TThread {
public:
    // The thread starts at once unless createSuspended; the main window passes true.
    explicit TUpdateThread(bool createSuspended);
    // Meant for a thread whose routine has ended; a running one is stopped and waited for. Handles
    // still open are closed without a line.
    ~TUpdateThread() override;

    // Raised on this thread, not on the UI thread.
    TNotifyEvent OnStarted;
    // Raised on the UI thread; the thread waits until the handler returned.
    TThreadLogEvent OnLog;
    // Raised on the UI thread after every manifest that was compared.
    TUpdateInfoEvent OnUpdateInfo;
    // Raised on this thread, not on the UI thread.
    TNotifyEvent OnFinished;
    // Raised on the UI thread once a manifest was saved for the updater.
    TNotifyEvent OnManifestSaved;

    // -1 not running, 0 stopping, 1 waiting, 2 checking.
    std::atomic<int> ThreadState{-1};
    // Milliseconds between checks; may change while the thread runs (takes effect at the next wait).
    std::atomic<std::uint32_t> CheckInterval{600000};
    QString ProgramVersion = QStringLiteral("0.0");
    // The update server addresses, visited in list order.
    QStringList UrlList;
    // Set once by the user's update request; from then on every manifest received is saved.
    std::atomic<bool> ApplyUpdate{false};
    QString WorkFolder;
    QString ProxyAddr;
    int ProxyPort = 0;
    QString ProxyUser;
    QString ProxyPass;

    // UI thread: a check at once in states 1 and 2, a refusal line otherwise.
    void ForceCheck();
    // UI thread: asks the routine to end.
    void StopCheck();

protected:
    void Execute() override;

private:
    // The thread's log line: date-time, " UpdateThread: ", the text and, for a code other than 0 and
    // -1, " Ошибка " and the code; handed to OnLog on the UI thread. Nothing while OnLog is unassigned.
    void DoLog(const QString& text, int code);
    void DoStarted();
    void DoFinished();
    void CheckAddress(const QString& address);
    void ProcessManifest(const QByteArray& xml);
    void SaveManifest(const QByteArray& xml);
    void SyncUpdateInfo();
    // ForceCheck's and StopCheck's line: already on the UI thread, so straight to OnLog.
    void LogNow(const QString& text);

    TEventPair FEvents;
    QByteArray FManifest;
    QString FUpdateMessage;
    TInetClient FClient;
};
