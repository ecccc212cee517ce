#include "platform/HttpDownload.h"

#include "platform/CurlGlobal.h"
#include "platform/FileDescriptor.h"
#include "platform/FileReplace.h"

#include <QFile>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <curl/curl.h>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

struct TCurlEasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct TCurlMultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using TCurlEasy = std::unique_ptr<CURL, TCurlEasyFree>;
using TCurlMulti = std::unique_ptr<CURLM, TCurlMultiFree>;

constexpr long TimeoutSeconds = 60;

// The state of one Get that the libcurl callbacks work on.
struct TTransfer {
    CURL* Easy = nullptr;
    const THttpDownload::TTransferEvent* OnTransfer = nullptr;
    QString LocalFile;
    int Descriptor = -1;     // the caller's, or -1 for LocalFile
    TFileDescriptor OwnFile; // LocalFile once it is open
    int Out = -1;            // where the body goes once the file is open
    QString OutName;         // its name for the error texts
    bool KeepBody = false;
    qint64 Bytes = 0;
    QByteArray StatusLine;
    QString LocalError;
    std::exception_ptr HandlerError;

    long Status() const {
        long status = 0;
        curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    void SetLocalError(const QString& what, int error) {
        LocalError = what + u' ' + OutName + QStringLiteral(": ") + qt_error_string(error);
    }

    bool OpenFile() {
        if (Out >= 0)
            return true;
        if (Descriptor >= 0) {
            OutName = OpenedFilePath(Descriptor);
            if (OutName.isEmpty())
                OutName = QStringLiteral("(descriptor %1)").arg(Descriptor);
            Out = Descriptor;
            return true;
        }
        OutName = LocalFile;
        OwnFile.Reset(::open(QFile::encodeName(LocalFile).constData(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
        if (!OwnFile.Valid()) {
            SetLocalError(QStringLiteral("Cannot create local file"), errno);
            return false;
        }
        Out = OwnFile.Get();
        return true;
    }

    bool Write(const char* data, size_t size) {
        if (WriteAllBytes(Out, data, size))
            return true;
        SetLocalError(QStringLiteral("Cannot write local file"), errno);
        return false;
    }

    // Closes LocalFile; a delayed write error shows here.
    bool CloseFile() {
        if (!OwnFile.Valid())
            return true;
        const int fd = OwnFile.Release();
        Out = -1;
        if (::close(fd) == 0)
            return true;
        SetLocalError(QStringLiteral("Cannot write local file"), errno);
        return false;
    }

    // A file that did not receive its whole body must not look like a download.
    void DropFile() {
        if (Out < 0)
            return;
        OwnFile.Reset();
        Out = -1;
        Discard();
    }

    // Removes the file, or empties the caller's descriptor, which stays open.
    void Discard() {
        if (Descriptor < 0) {
            ::unlink(QFile::encodeName(LocalFile).constData());
            return;
        }
        [[maybe_unused]] const int emptied = ::ftruncate(Descriptor, 0);
    }

    static size_t OnHeader(char* ptr, size_t size, size_t count, void* arg) {
        auto* t = static_cast<TTransfer*>(arg);
        const size_t n = size * count;
        const QByteArray line = QByteArray(ptr, static_cast<qsizetype>(n)).trimmed();
        if (line.startsWith("HTTP/"))
            t->StatusLine = line;
        return n;
    }

    static size_t OnBody(char* ptr, size_t size, size_t count, void* arg) {
        auto* t = static_cast<TTransfer*>(arg);
        const size_t n = size * count;
        const long status = t->Status();
        // The body of an error answer is not the file.
        if (status < 200 || status >= 300)
            return n;
        if (t->KeepBody && (!t->OpenFile() || !t->Write(ptr, n)))
            return 0;
        t->Bytes += static_cast<qint64>(n);
        if (*t->OnTransfer) {
            curl_off_t total = -1;
            curl_easy_getinfo(t->Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
            const int percent = total > 0 ? int(std::min<qint64>(100, t->Bytes * 100 / total)) : 0;
            try {
                (*t->OnTransfer)(t->Bytes, percent);
            } catch (...) {
                t->HandlerError = std::current_exception();
                return 0;
            }
        }
        return n;
    }
};

QByteArray EncodedUrl(const QString& url) {
    const QUrl parsed(url, QUrl::TolerantMode);
    return parsed.isValid() ? parsed.toEncoded() : url.toUtf8();
}

// The status line without its protocol part: "404 Not Found".
QString StatusText(const QByteArray& statusLine, long status) {
    const qsizetype blank = statusLine.indexOf(' ');
    if (blank < 0)
        return QString::number(status);
    return QString::fromLatin1(statusLine.mid(blank + 1).trimmed());
}

} // namespace

struct THttpDownload::TData {
    TCurlMulti Multi;
};

THttpDownload::THttpDownload() : FData(std::make_unique<TData>()) {
    if (CurlReady())
        FData->Multi.reset(curl_multi_init());
}

THttpDownload::~THttpDownload() = default;

void THttpDownload::Interrupt() {
    FInterrupted.store(true);
    if (FData->Multi)
        curl_multi_wakeup(FData->Multi.get());
}

void THttpDownload::Get(const QString& url) {
    const auto fail = [this](int code, const QString& description) {
        if (OnError)
            OnError(code, description);
        throw EHttpError(code, description);
    };
    if (FInterrupted.load())
        fail(HttpErrorInterrupted, QStringLiteral("Operation interrupted"));
    CURLM* multi = FData->Multi.get();
    const TCurlEasy easyHandle(multi ? curl_easy_init() : nullptr);
    CURL* easy = easyHandle.get();
    if (!easy)
        fail(CURLE_FAILED_INIT, QString::fromUtf8(curl_easy_strerror(CURLE_FAILED_INIT)));

    TTransfer transfer;
    transfer.Easy = easy;
    transfer.OnTransfer = &OnTransfer;
    transfer.Descriptor = LocalDescriptor;
    transfer.KeepBody = LocalDescriptor >= 0 || !LocalFile.isEmpty();
    transfer.LocalFile = LocalFile;

    char errorText[CURL_ERROR_SIZE] = {};
    const QByteArray address = EncodedUrl(url);
    const QByteArray proxy = ProxyServer.toUtf8();
    const QByteArray proxyUser = ProxyUser.toUtf8();
    const QByteArray proxyPassword = ProxyPassword.toUtf8();
    const QByteArray caFile = qgetenv("SSL_CERT_FILE");
    const QByteArray caDir = qgetenv("SSL_CERT_DIR");
    bool ok = true;
    const auto set = [&ok, easy](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_URL, address.constData());
    // A manifest that names file:// or another scheme must not make the updater read local files.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT, TimeoutSeconds);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, TimeoutSeconds);
    set(CURLOPT_PROXY, proxy.constData()); // "" also keeps the environment's proxy out
    if (!proxy.isEmpty()) {
        set(CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
        if (ProxyPort > 0)
            set(CURLOPT_PROXYPORT, long(ProxyPort));
        if (!proxyUser.isEmpty()) {
            set(CURLOPT_PROXYUSERNAME, proxyUser.constData());
            set(CURLOPT_PROXYPASSWORD, proxyPassword.constData());
            set(CURLOPT_PROXYAUTH, long(CURLAUTH_ANY));
        }
    }
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.isEmpty())
        set(CURLOPT_CAINFO, caFile.constData());
    if (!caDir.isEmpty())
        set(CURLOPT_CAPATH, caDir.constData());
    set(CURLOPT_HEADERFUNCTION, &TTransfer::OnHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &TTransfer::OnBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    if (!ok || curl_multi_add_handle(multi, easy) != CURLM_OK)
        fail(CURLE_FAILED_INIT, QString::fromUtf8(curl_easy_strerror(CURLE_FAILED_INIT)));

    bool done = false;
    bool multiFailed = false;
    CURLcode result = CURLE_OK;
    while (!done && !FInterrupted.load()) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            multiFailed = true;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        // Interrupt wakes the poll at once.
        if (!done && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            multiFailed = true;
            break;
        }
    }
    curl_multi_remove_handle(multi, easy);

    if (transfer.HandlerError) {
        transfer.DropFile();
        std::rethrow_exception(transfer.HandlerError);
    }
    if (!done && !multiFailed) {
        transfer.DropFile();
        fail(HttpErrorInterrupted, QStringLiteral("Operation interrupted"));
    }
    if (multiFailed) {
        transfer.DropFile();
        fail(CURLE_FAILED_INIT, QString::fromUtf8(curl_easy_strerror(CURLE_FAILED_INIT)));
    }
    if (!transfer.LocalError.isEmpty()) {
        transfer.DropFile();
        fail(HttpErrorLocalFile, transfer.LocalError);
    }
    if (result != CURLE_OK) {
        transfer.DropFile();
        fail(int(result), errorText[0] ? QString::fromUtf8(errorText).trimmed()
                                       : QString::fromUtf8(curl_easy_strerror(result)));
    }
    const long status = transfer.Status();
    if (status < 200 || status >= 300) {
        transfer.DropFile();
        fail(int(status), StatusText(transfer.StatusLine, status));
    }
    // An empty body still gives its (empty) file.
    if (transfer.KeepBody && !transfer.OpenFile())
        fail(HttpErrorLocalFile, transfer.LocalError);
    if (!transfer.CloseFile()) {
        transfer.Discard();
        fail(HttpErrorLocalFile, transfer.LocalError);
    }
}
