#pragma once
// The WinINet client conventions shared by the polling thread, the update-check thread and the PDF
// download: session, address split, connection with proxy credentials, request with client
// certificate, read loop and closing, each step writing its line through the owner's log handler.

#include "platform/Inet.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

constexpr int NotificationServerPort = 443; // also the PDF download's
constexpr int UpdateServerPort = 80;
constexpr qint64 InetReadBufferSize = 10240;

// "OrdvikAgent " + the version.
QString UserAgentString(const QString& programVersion);
// "http=http://A:P https=https://A:P".
QString ProxyList(const QString& proxyAddr, int proxyPort);

struct TServerAddress {
    QString Host;
    int Port = 0; // as written; the connection takes its low 16 bits
};
// Host and port of a configured address (the scheme is never looked at). A port text that is no
// whole number throws EConvertError.
TServerAddress SplitServerAddress(const QString& address, int defaultPort);
// The address's path (none gives "/") joined with the resource name by exactly one "/".
QString ObjectPath(const QString& address, const QString& resource);

// One client's session, connection and request. Every step is skipped (returning false, without a
// line) while the stop check says stop or the handle it needs is missing; the close steps always
// run. Lines go to the log handler as (text, 0) on success and (text, error code) on failure; the
// owner adds its own date-time and prefix.
class TInetClient {
public:
    using TLogHandler = std::function<void(const QString& text, int code)>;
    using TStopCheck = std::function<bool()>;

    // stopped is also asked while a transfer runs, so that a stop cancels a stalled one.
    explicit TInetClient(TLogHandler log, TStopCheck stopped = {});
    // Closes what is still open without a line.
    ~TInetClient();
    TInetClient(const TInetClient&) = delete;
    TInetClient& operator=(const TInetClient&) = delete;

    // The owner's copies of the settings, read by the session and connection steps.
    QString ProgramVersion;
    QString ProxyAddr; // empty: direct
    int ProxyPort = 0;
    QString ProxyUser; // empty: no proxy credentials
    QString ProxyPass;
    TInetTimeouts Timeouts;

    bool Stopped() const;
    bool HasSession() const { return FSession != nullptr; }
    bool HasConnection() const { return FConnection != nullptr; }
    bool HasRequest() const { return FRequest != nullptr; }
    // The open request, for status and header queries; nullptr when none.
    TInetRequest* Request() const { return FRequest.get(); }
    // The code of the last failed step: a WinINet code, or -1 for an address the client rejected.
    int LastError() const { return FLastError; }

    // Session step, only when there is no session: "Сессия связи создана." / "Не удалось создать
    // сессию связи.". True when a session is open afterwards.
    bool OpenSession();
    // Address split, connection step and proxy-credential step, only with a session and without a
    // connection. A port that is no whole number fails the connection with a line of code -1.
    // True when a connection is open afterwards.
    bool Connect(const QString& address, int defaultPort);
    // Request step with the client's own lines, only with a connection and without a request.
    bool OpenRequest(const QString& verb, const QString& object, quint32 flags, const QString& successText,
                     const QString& failureText);
    // Client-certificate step: "Сертификат установлен в запрос." / "Не удалось установить сертификат
    // в запрос.". The request goes out either way.
    bool SetClientCert(const TClientCertContext* cert);
    // Send step without a line (its lines are the client's); the caller tests Stopped() and
    // HasRequest() first and writes its failure line with LogFailure.
    bool Send(const QString& headers = {}, const QByteArray& body = {});

    enum class TReadResult {
        Complete, // answer holds the whole body
        Failed,   // answer is empty; LastError() has the code
        Stopped,  // the owner was told to stop: no line, answer dropped
    };
    // Read loop: the whole body into memory (at most Timeouts.MaxBody bytes), with the stop check
    // before and after; no line.
    TReadResult ReadAnswer(QByteArray& answer);
    // text with the code of the last failed step; nothing when the step was cancelled because the
    // owner was told to stop.
    void LogFailure(const QString& text) const;

    // Close steps: success line, handle forgotten. Closing cannot fail here, so the failure lines
    // of the conventions are never written.
    void CloseRequest(const QString& successText = QStringLiteral("Запрос закрыт."));
    void CloseConnection();
    void CloseSession();

private:
    void Log(const QString& text, int code) const;
    void SetProxyCredentials();

    TLogHandler FLog;
    TStopCheck FStopped;
    int FLastError = 0;
    std::unique_ptr<TInetSession> FSession;
    std::unique_ptr<TInetConnection> FConnection;
    std::unique_ptr<TInetRequest> FRequest;
};
