#pragma once
// The agent's HTTP(S) client layer: sessions, connections and requests shaped like WinINet's handles,
// over libcurl. Every failing call returns false (or no handle) and leaves a WinINet error code in
// the calling thread's last error, so that the agent's WinINet error texts apply.
//
// A request's transfer runs on the calling thread in steps: Send until the headers of the answer
// have arrived (those of a redirect that is followed do not count), each Read on until the next part
// of the body has, so a body of any size passes through a bounded buffer; ReadAll takes the rest of
// the body whole into memory, at most TInetTimeouts::MaxBody bytes of it. A transfer that breaks off
// after the headers fails the Read that reaches the missing part, with the code of the break. The
// steps of one transfer may run on different threads, one at a time; another thread cancels it
// through the session's cancel check. The server certificate of a secure request is always verified
// (system trust store, or the OpenSSL variables SSL_CERT_FILE and SSL_CERT_DIR when set). Redirects
// are followed as WinINet follows them: up to MaxRedirects, only to the request's own scheme (the
// client certificate goes along), a POST answered 301, 302 or 303 repeated as a GET. A redirect that
// cannot be followed fails the Send with 12039, 12040, 12052 or 12156, and one to a server that
// cannot be reached with the code of that connection.

#include "platform/ClientCertContext.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

// Request flags.
constexpr quint32 INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
constexpr quint32 INTERNET_FLAG_SECURE = 0x00800000;
constexpr quint32 INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr quint32 INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100;

// The WinINet error codes this layer reports.
constexpr quint32 ERROR_INTERNET_TIMEOUT = 12002;
constexpr quint32 ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr quint32 ERROR_INTERNET_INVALID_URL = 12005;
constexpr quint32 ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr quint32 ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr quint32 ERROR_INTERNET_BAD_OPTION_VALUE = 12009;
constexpr quint32 ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr quint32 ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr quint32 ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr quint32 ERROR_INTERNET_NOT_PROXY_REQUEST = 12020;
constexpr quint32 ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr quint32 ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr quint32 ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr quint32 ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr quint32 ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR = 12039;
constexpr quint32 ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12040;
constexpr quint32 ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044;
constexpr quint32 ERROR_INTERNET_INVALID_CA = 12045;
constexpr quint32 ERROR_INTERNET_HTTPS_HTTP_SUBMIT_REDIR = 12052;
constexpr quint32 ERROR_INTERNET_SEC_CERT_REVOKED = 12170;
constexpr quint32 ERROR_INTERNET_SEC_INVALID_CERT = 12169;
constexpr quint32 ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr quint32 ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr quint32 ERROR_HTTP_REDIRECT_FAILED = 12156;
// Every other failure of the TLS handshake or of the secure channel.
constexpr quint32 ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
// A system code: the buffer given to a header query is too small for the value.
constexpr quint32 ERROR_INSUFFICIENT_BUFFER = 122;

// Redirects followed for one request before it fails with ERROR_HTTP_REDIRECT_FAILED.
constexpr int MaxRedirects = 10;

// The code of the calling thread's last failed call (0 when none failed yet).
quint32 GetLastInetError();
void SetLastInetError(quint32 code);

// WinINet's defaults: a connection (TLS handshake included) that takes longer than ConnectMs fails
// with 12002. So does a transfer that moves fewer than LowSpeedBytes a second for LowSpeedMs (counted
// in whole seconds, at least one): one that stalls, and one that trickles, which would otherwise hold
// its thread for as long as the server likes.
struct TInetTimeouts {
    int ConnectMs = 60000;
    int LowSpeedMs = 30000;
    int LowSpeedBytes = 256;
    // A response body above this size fails ReadAll with 12152; Read has no bound.
    qint64 MaxBody = 64 * 1024 * 1024;
};

class TInetConnection;
class TInetRequest;

// InternetOpen: the user agent and the proxy choice of all connections opened under it.
class TInetSession {
public:
    // proxyList empty: direct (proxy variables of the environment are not used). Otherwise WinINet's
    // list: entries "scheme=[scheme://]host[:port]" or "[scheme://]host[:port]" (all schemes) separated
    // by blanks; the entry for "https" serves secure requests, "http" the others. The proxy itself is
    // always spoken to in plain HTTP (CONNECT for secure requests). A list that names a host or port
    // that cannot be used fails with 12009.
    static std::unique_ptr<TInetSession> Open(const QString& userAgent, const QString& proxyList = {});
    ~TInetSession();
    TInetSession(const TInetSession&) = delete;
    TInetSession& operator=(const TInetSession&) = delete;

    void SetTimeouts(const TInetTimeouts& timeouts);
    // Asked on the transfer's thread while a transfer runs, at least every 50 ms; true cancels it
    // (12017) at once, so a stalled or trickling transfer can be stopped from another thread.
    void SetCancelCheck(std::function<bool()> cancelled);

    struct TData;

private:
    explicit TInetSession(std::shared_ptr<TData> data);
    std::shared_ptr<TData> FData;
    friend class TInetConnection;
};

// InternetConnect for the HTTP service: one server host and port; requests opened on it reuse its
// network connection while they present the same client identity.
class TInetConnection {
public:
    // port 0 means the default port of each request's scheme. A host that is empty or holds
    // characters no host name has fails with 12005.
    static std::unique_ptr<TInetConnection> Open(TInetSession& session, const QString& host, quint16 port);
    ~TInetConnection();
    TInetConnection(const TInetConnection&) = delete;
    TInetConnection& operator=(const TInetConnection&) = delete;

    // INTERNET_OPTION_PROXY_USERNAME / _PASSWORD: credentials given to the proxy when it asks.
    bool SetProxyUserName(const QString& user);
    bool SetProxyPassword(const QString& password);

    struct TData;

private:
    explicit TInetConnection(std::shared_ptr<TData> data);
    std::shared_ptr<TData> FData;
    friend class TInetRequest;
};

// HttpOpenRequest: one request that may be sent more than once; each Send replaces the answer.
class TInetRequest {
public:
    // INTERNET_FLAG_SECURE alone decides TLS. The object is the path and query; it gets a leading
    // "/" when it has none, and its blanks, control and non-ASCII characters and "#" go out
    // percent-encoded.
    static std::unique_ptr<TInetRequest> Open(TInetConnection& connection, const QString& verb,
                                              const QString& object, quint32 flags);
    ~TInetRequest();
    TInetRequest(const TInetRequest&) = delete;
    TInetRequest& operator=(const TInetRequest&) = delete;

    // INTERNET_OPTION_CLIENT_CERT_CONTEXT: the certificate and unlocked key presented when the
    // server asks for one; nullptr presents none. The context must live until the last Send.
    bool SetClientCert(const TClientCertContext* cert);
    // The longest time each later Send may take in all, from the connection to the end of the
    // answer; 0: only the session's time-outs. Past it the transfer ends with 12002: before the
    // headers the Send fails, after them the read that reaches the missing part.
    void SetTimeLimit(qint64 ms);
    // HttpSendRequest: extra header lines separated by CRLF, and the body. True once the response
    // headers arrived, whatever the status. The rest of an earlier answer that was not read is
    // dropped with its connection.
    bool Send(const QString& headers = {}, const QByteArray& body = {});
    // InternetReadFile: up to size bytes of the body, waiting for them as they arrive; true with 0
    // bytes at its end.
    bool Read(char* buffer, qint64 size, qint64& bytesRead);
    // The read loop's whole result at once, for an answer taken into memory: the rest of the body,
    // collected in one buffer that is moved out without a copy; true with an empty rest at its end.
    // A body above MaxBody fails with 12152. A transfer that broke off hands out the part that came
    // and fails with the code of the break.
    bool ReadAll(QByteArray& rest);
    // HttpQueryInfo with HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER.
    bool QueryStatusCode(quint32& status) const;
    // HttpQueryInfo with HTTP_QUERY_CUSTOM: the first response header of that name. maxChars >= 0
    // limits the value's length (a longer one fails with ERROR_INSUFFICIENT_BUFFER).
    bool QueryCustomHeader(const QString& name, QString& value, int maxChars = -1) const;

    struct TData;

private:
    explicit TInetRequest(std::unique_ptr<TData> data);
    std::unique_ptr<TData> FData;
};
