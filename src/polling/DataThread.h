#pragma once
// The worker that polls the notification server: waits on its wake/stop events, runs one exchange per
// poll, lets the answer be analysed and stored on its own thread and hands the result to the UI thread.

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <sqlite3.h>

#include "core/InetClient.h"
#include "platform/ClientCertContext.h"
#include "platform/Thread.h"

class TDataThread;

// The raw notification answer and whether its analysis succeeded.
using TPollDataEvent = std::function<void(TThread* Sender, const QByteArray& Xml, bool Parsed)>;

// The exchange of one poll with the notification server, run after the session step.
using TPollExchange = std::function<void(TDataThread& thread)>;
// The acknowledgement POST and the notification GET over the thread's Inet() client
// (NotificationExchange.cpp). The constructor installs it as the thread's Exchange.
void NotificationExchange(TDataThread& thread);

class TDataThread : public TThread {
public:
    // The thread starts at once unless createSuspended; the main window passes true and no certificate.
    TDataThread(bool createSuspended, const TClientCertContext* clientCert);
    // Meant for a thread whose routine has ended; a running one is stopped and waited for.
    ~TDataThread() override;

    TNotifyEvent OnStarted;  // on the polling thread
    TThreadLogEvent OnLog;   // on the UI thread
    TPollDataEvent OnData;   // on the UI thread
    TNotifyEvent OnFinished; // on the polling thread

    std::atomic<int> ThreadState{-1};                  // -1 not running, 0 stopping, 1 waiting, 2 polling
    std::atomic<const TClientCertContext*> ClientCert; // borrowed, never released here
    std::atomic<std::uint32_t> PollInterval{600000};   // ms, the wait while RefreshTimeout is 0
    std::atomic<std::uint32_t> RefreshTimeout{0};      // s, asked for by the server
    QString ProgramVersion = QStringLiteral("0.0");
    QString UrlServer;
    sqlite3* Db = nullptr; // borrowed from the main window and shared with it
    std::atomic<bool> NotNotifyAgain{false};
    std::atomic<int> Days{0};
    std::atomic<int> LastError{0}; // code of the last error line of the current poll
    QString ProxyAddr;
    int ProxyPort = 0;
    QString ProxyUser;
    QString ProxyPass;
    // Set before Resume; tests put their own step here.
    TPollExchange Exchange = NotificationExchange;

    // On the UI thread.
    void ForcePoll();
    void StopPoll();

    // The thread's log line: date-time, " DataThread: ", the text and, for a code other than 0 and
    // -1, " Ошибка " and the code; handed to OnLog on the UI thread. LastError takes a non-zero code
    // after the handler returned. Nothing happens while OnLog is unassigned.
    void DoLog(const QString& Text, int Code);
    void DoStarted();
    void DoFinished();
    // A complete notification answer: analysed here, then handed to OnData on the UI thread.
    void ProcessResponse(const QByteArray& Xml);

    // The session, connection and request of the exchange; used on the polling thread only.
    TInetClient& Inet() { return FInet; }

    // The wait after a poll, in milliseconds: PollInterval while RefreshTimeout, read as the signed
    // number the server sent, is 0 or below; otherwise RefreshTimeout seconds, in 64 bits, so that no
    // product wraps.
    std::uint64_t WaitTimeout() const;

protected:
    void Execute() override;

private:
    void SyncData();

    TEventPair FEvents; // wake, stop
    QByteArray FResponse;
    bool FResponseParsed = false;
    TInetClient FInet;
};
