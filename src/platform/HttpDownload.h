#pragma once
// A plain HTTP(S) GET of one URL into a local file over libcurl, with an optional proxy, progress and
// error events, and an interruption that another thread may request.
//
// Defaults of the request: no User-Agent header, redirects followed (at most 10, http and https
// only), a connection that takes longer than 60 s or a transfer that moves no byte for 60 s fails.
// Only http and https addresses are fetched. Proxy variables of the environment are never used.

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

// What Get raises: the same code and description that OnError carried just before.
class EHttpError : public std::runtime_error {
public:
    EHttpError(int errorCode, const QString& description)
        : std::runtime_error(description.toStdString()), FErrorCode(errorCode), FDescription(description) {}
    int ErrorCode() const { return FErrorCode; }
    const QString& Description() const { return FDescription; }

private:
    int FErrorCode;
    QString FDescription;
};

// Error codes for failures that are not an HTTP status (those carry the status, 300 to 599, with the
// server's status text) and not one of libcurl's own codes (1 to 99). Every description but the
// server's status text is in Russian.
inline constexpr int HttpErrorInterrupted = 1001;
inline constexpr int HttpErrorLocalFile = 1002;
inline constexpr int HttpErrorTooLarge = 1003;

class THttpDownload {
public:
    // Raised on the thread that runs Get after every piece of the body written to LocalFile, with the
    // bytes received so far and their share of the announced length (0 while no length was given).
    using TTransferEvent = std::function<void(qint64 BytesTransferred, int PercentDone)>;
    // Raised on the thread that runs Get once for every failure, just before Get raises it.
    using TErrorEvent = std::function<void(int ErrorCode, const QString& Description)>;

    THttpDownload();
    ~THttpDownload();
    THttpDownload(const THttpDownload&) = delete;
    THttpDownload& operator=(const THttpDownload&) = delete;

    // The proxy host; empty: direct. ProxyPort 0 means the proxy's default port (1080 for libcurl).
    QString ProxyServer;
    int ProxyPort = 0;
    // Credentials given to the proxy when it asks for them; none while ProxyUser is empty.
    QString ProxyUser;
    QString ProxyPassword;
    // Where a successful body goes, replacing what is there; empty: the body is not kept. Only a 2xx
    // answer creates the file, and a transfer that breaks off removes what it had written.
    QString LocalFile;
    // When set (0 or more), the body goes into this descriptor of an empty file instead of LocalFile;
    // a transfer that breaks off leaves it empty again. The caller keeps and closes it.
    int LocalDescriptor = -1;
    // The most bytes a body may have; a longer one (announced or as it arrives) fails with
    // HttpErrorTooLarge, its part dropped. 0: no bound.
    qint64 MaxBytes = 0;

    TTransferEvent OnTransfer;
    TErrorEvent OnError;

    // Downloads url into LocalFile and returns when the transfer has ended. Raises EHttpError when
    // the transfer does not complete, the final answer is not 2xx, or Interrupt was called. An
    // exception that an event handler throws ends the transfer and comes out of Get unchanged.
    void Get(const QString& url);
    // Any thread, while the object lives: breaks off the running Get at once, or makes the next Get
    // of this object fail before it connects.
    void Interrupt();

private:
    struct TData;
    std::unique_ptr<TData> FData;
    std::atomic<bool> FInterrupted{false};
};
