/*
 * Runs one HTTP(S) GET at a time through a libcurl easy handle placed inside a multi handle that
 * the object owns, so that Interrupt can wake the wait from another thread. Get sets up the easy
 * handle, points curl's header and body callbacks at a TTransfer on its stack, and drives perform
 * and poll until curl reports the transfer done or the interrupt flag is set. TTransfer holds the
 * state of that one call. It opens the output lazily on the first body byte of a 2xx answer,
 * counts bytes against MaxBytes, and records local errors and handler exceptions. After the loop,
 * Get checks the outcomes in a fixed order and drops any partial output before fail raises
 * EHttpError, with OnError called just before.
 */
#include "platform/HttpDownload.h"

#include "platform/CertFile.h"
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

// These deleters free the handles on every exit path, including the exceptions thrown by fail.
struct TCurlEasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct TCurlMultiFree {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using TCurlEasy = std::unique_ptr<CURL, TCurlEasyFree>;
using TCurlMulti = std::unique_ptr<CURLM, TCurlMultiFree>;

// This value serves both as the connect timeout and as the low-speed window: a transfer that stays
// below 1 byte/s for 60 s fails with CURLE_OPERATION_TIMEDOUT.
constexpr long TimeoutSeconds = 60;

const QString InterruptedText = QStringLiteral("операция прервана");

// What went wrong in libcurl's terms, said in the words of the program's other lines.
QString CurlErrorText(CURLcode code) {
    // Codes not listed here get the generic text, but Get still reports the raw libcurl code as
    // the error code.
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return QStringLiteral("адрес не начинается с http:// или https://");
    case CURLE_URL_MALFORMAT:
        return QStringLiteral("неправильный адрес");
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QStringLiteral("не найден адрес прокси-сервера");
    case CURLE_COULDNT_RESOLVE_HOST:
        return QStringLiteral("не найден адрес сервера");
    case CURLE_COULDNT_CONNECT:
        return QStringLiteral("не удалось подключиться к серверу");
    case CURLE_OPERATION_TIMEDOUT:
        return QStringLiteral("истекло время ожидания ответа сервера");
    case CURLE_TOO_MANY_REDIRECTS:
        return QStringLiteral("слишком много перенаправлений");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
        return QStringLiteral("неправильный ответ сервера");
    case CURLE_GOT_NOTHING:
        return QStringLiteral("сервер ничего не ответил");
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return QStringLiteral("соединение с сервером прервано");
    case CURLE_SSL_CONNECT_ERROR:
        return QStringLiteral("не удалось установить защищённое соединение");
    case CURLE_PEER_FAILED_VERIFICATION:
        return QStringLiteral("сертификат сервера не прошёл проверку");
    case CURLE_SSL_CACERT_BADFILE:
        return QStringLiteral("не удалось прочитать доверенные сертификаты");
    case CURLE_OUT_OF_MEMORY:
        return QStringLiteral("недостаточно памяти");
    case CURLE_FAILED_INIT:
        return QStringLiteral("не удалось начать загрузку");
    default:
        return QStringLiteral("ошибка передачи данных");
    }
}

// The state of one Get that the libcurl callbacks work on.
struct TTransfer {
    // Borrowed from Get's TCurlEasy, which frees it; TTransfer never frees it.
    CURL* Easy = nullptr;
    const THttpDownload::TTransferEvent* OnTransfer = nullptr;
    QString LocalFile;
    int Descriptor = -1;     // the caller's, or -1 for LocalFile
    TFileDescriptor OwnFile; // LocalFile once it is open
    int Out = -1;            // where the body goes once the file is open
    QString OutName;         // its name for the error texts
    bool KeepBody = false;
    qint64 Bytes = 0;
    qint64 MaxBytes = 0; // 0: no bound
    // Oversized overwrites this on every call, but the transfer ends as soon as it turns true, so
    // the last value stands for Get to check.
    bool TooLarge = false;
    QByteArray StatusLine;
    QString LocalError;
    // Holds an exception from OnTransfer, because it cannot pass through libcurl's C callback; Get
    // rethrows it after the loop.
    std::exception_ptr HandlerError;

    // After redirects this is the last answer's code, and 0 before any answer arrives.
    long Status() const {
        long status = 0;
        curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    void SetLocalError(const QString& what, int error) {
        LocalError = what + u' ' + OutName + QStringLiteral(": ") + FileErrorText(error);
    }

    bool Successful() const {
        const long status = Status();
        return status >= 200 && status < 300;
    }

    // Whether the body would pass the bound, with more bytes than it has now or with the length it
    // announces; the transfer is to end then.
    bool Oversized(qint64 more) {
        // A MaxBytes of zero or below means no bound.
        if (MaxBytes <= 0)
            return false;
        // announced stays -1 when there is no Content-Length, so only the counted bytes can trip
        // the bound. Example: MaxBytes 1000, Bytes 900, more 200 gives 1100 > 1000, so TooLarge.
        curl_off_t announced = -1;
        curl_easy_getinfo(Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        TooLarge = Bytes + more > MaxBytes || qint64(announced) > MaxBytes;
        return TooLarge;
    }

    // Opening only on demand means a non-2xx answer never creates or truncates LocalFile. The
    // check on Out makes repeated calls return at once.
    bool OpenFile() {
        if (Out >= 0)
            return true;
        if (Descriptor >= 0) {
            // The name is used only in error texts, and the caller's descriptor is used as it is.
            OutName = OpenedFilePath(Descriptor);
            if (OutName.isEmpty())
                OutName = QStringLiteral("(descriptor %1)").arg(Descriptor);
            Out = Descriptor;
            return true;
        }
        OutName = LocalFile;
        // O_TRUNC replaces any earlier content; the 0666 mode is still reduced by the umask.
        OwnFile.Reset(::open(QFile::encodeName(LocalFile).constData(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666));
        if (!OwnFile.Valid()) {
            SetLocalError(QStringLiteral("не удалось создать локальный файл"), errno);
            return false;
        }
        Out = OwnFile.Get();
        return true;
    }

    bool Write(const char* data, size_t size) {
        if (WriteAllBytes(Out, data, size))
            return true;
        SetLocalError(QStringLiteral("не удалось записать локальный файл"), errno);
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
        SetLocalError(QStringLiteral("не удалось записать локальный файл"), errno);
        return false;
    }

    // A file that did not receive its whole body must not look like a download.
    void DropFile() {
        // Out < 0 means nothing was opened, so a LocalFile left from elsewhere is not removed.
        if (Out < 0)
            return;
        // The own file is closed before Discard unlinks it.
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
        // A failing ftruncate is ignored.
        [[maybe_unused]] const int emptied = ::ftruncate(Descriptor, 0);
    }

    // curl calls this for each header line of every answer, redirects included. StatusLine keeps
    // the last "HTTP/" line, so StatusText describes the final answer.
    static size_t OnHeader(char* ptr, size_t size, size_t count, void* arg) {
        auto* t = static_cast<TTransfer*>(arg);
        const size_t n = size * count;
        const QByteArray line = QByteArray(ptr, static_cast<qsizetype>(n)).trimmed();
        if (line.startsWith("HTTP/"))
            t->StatusLine = line;
        // The end of a file's header: a length above the bound ends it before any of the body comes.
        if (line.isEmpty() && t->Successful() && t->Oversized(0))
            return 0;
        return n;
    }

    static size_t OnBody(char* ptr, size_t size, size_t count, void* arg) {
        auto* t = static_cast<TTransfer*>(arg);
        const size_t n = size * count;
        // The body of an error answer is not the file.
        if (!t->Successful())
            return n;
        // The bound is checked before the write, so no byte past MaxBytes reaches the file.
        if (t->Oversized(qint64(n)))
            return 0;
        // When KeepBody is false, the body is only counted and reported to OnTransfer.
        if (t->KeepBody && (!t->OpenFile() || !t->Write(ptr, n)))
            return 0;
        t->Bytes += static_cast<qint64>(n);
        if (*t->OnTransfer) {
            curl_off_t total = -1;
            curl_easy_getinfo(t->Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
            // Example: 512 of 2048 announced bytes gives 25. The percent is capped at 100 when the
            // server sends more than it announced.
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

// Tolerant parsing percent-encodes characters such as spaces; an invalid URL is handed to curl as
// raw UTF-8.
QByteArray EncodedUrl(const QString& url) {
    const QUrl parsed(url, QUrl::TolerantMode);
    return parsed.isValid() ? parsed.toEncoded() : url.toUtf8();
}

// The status line without its protocol part: "404 Not Found".
QString StatusText(const QByteArray& statusLine, long status) {
    // Example: "HTTP/1.1 404 Not Found" gives "404 Not Found", and "HTTP/2 404" gives "404". A
    // line with no blank falls back to the bare number.
    const qsizetype blank = statusLine.indexOf(' ');
    if (blank < 0)
        return QString::number(status);
    return QString::fromLatin1(statusLine.mid(blank + 1).trimmed());
}

} // namespace

struct THttpDownload::TData {
    TCurlMulti Multi;
};

// Multi stays null when CurlReady fails, and every Get then fails with CURLE_FAILED_INIT.
THttpDownload::THttpDownload() : FData(std::make_unique<TData>()) {
    if (CurlReady())
        FData->Multi.reset(curl_multi_init());
}

THttpDownload::~THttpDownload() = default;

// The flag is stored before the wakeup, so the loop sees it once poll returns. It is never
// cleared, so every later Get of this object fails as well.
void THttpDownload::Interrupt() {
    FInterrupted.store(true);
    if (FData->Multi)
        curl_multi_wakeup(FData->Multi.get());
}

void THttpDownload::Get(const QString& url) {
    // fail never returns: it calls OnError and then throws.
    const auto fail = [this](int code, const QString& description) {
        if (OnError)
            OnError(code, description);
        throw EHttpError(code, description);
    };
    if (FInterrupted.load())
        fail(HttpErrorInterrupted, InterruptedText);
    CURLM* multi = FData->Multi.get();
    const TCurlEasy easyHandle(multi ? curl_easy_init() : nullptr);
    CURL* easy = easyHandle.get();
    if (!easy)
        fail(CURLE_FAILED_INIT, CurlErrorText(CURLE_FAILED_INIT));

    TTransfer transfer;
    transfer.Easy = easy;
    transfer.OnTransfer = &OnTransfer;
    transfer.Descriptor = LocalDescriptor;
    // The body is kept when either a descriptor or a file name was given.
    transfer.KeepBody = LocalDescriptor >= 0 || !LocalFile.isEmpty();
    transfer.LocalFile = LocalFile;
    transfer.MaxBytes = MaxBytes;

    const QByteArray address = EncodedUrl(url);
    const QByteArray proxy = ProxyServer.toUtf8();
    const QByteArray proxyUser = ProxyUser.toUtf8();
    const QByteArray proxyPassword = ProxyPassword.toUtf8();
    const QByteArray caFile = qgetenv("SSL_CERT_FILE");
    const QByteArray caDir = qgetenv("SSL_CERT_DIR");
    bool ok = true;
    // The first failure sticks, and the short-circuit skips every later setopt. All failures are
    // reported together at the add_handle check.
    const auto set = [&ok, easy](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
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
        fail(CURLE_FAILED_INIT, CurlErrorText(CURLE_FAILED_INIT));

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
        // Drains every queued message; the multi holds only this easy handle, so any CURLMSG_DONE
        // belongs to it.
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
    // The easy handle leaves the multi here, before easyHandle frees it at the end of Get.
    curl_multi_remove_handle(multi, easy);

    // The order matters: a callback that returned 0 also yields CURLE_WRITE_ERROR, so the handler
    // error, TooLarge and LocalError are checked before result.
    if (transfer.HandlerError) {
        transfer.DropFile();
        std::rethrow_exception(transfer.HandlerError);
    }
    // The loop ended neither by completion nor by a multi failure, so it left on the interrupt
    // flag.
    if (!done && !multiFailed) {
        transfer.DropFile();
        fail(HttpErrorInterrupted, InterruptedText);
    }
    if (multiFailed) {
        transfer.DropFile();
        fail(CURLE_FAILED_INIT, CurlErrorText(CURLE_FAILED_INIT));
    }
    if (transfer.TooLarge) {
        transfer.DropFile();
        fail(HttpErrorTooLarge,
             QStringLiteral("файл больше допустимого размера загрузки (") + SizeText(MaxBytes) + u')');
    }
    if (!transfer.LocalError.isEmpty()) {
        transfer.DropFile();
        fail(HttpErrorLocalFile, transfer.LocalError);
    }
    if (result != CURLE_OK) {
        transfer.DropFile();
        fail(int(result), CurlErrorText(result));
    }
    const long status = transfer.Status();
    if (status < 200 || status >= 300) {
        transfer.DropFile();
        fail(int(status), StatusText(transfer.StatusLine, status));
    }
    // An empty body still gives its (empty) file.
    if (transfer.KeepBody && !transfer.OpenFile())
        fail(HttpErrorLocalFile, transfer.LocalError);
    // CloseFile has set Out to -1, so DropFile would do nothing; Discard removes the file
    // directly. With the caller's descriptor, CloseFile just returns true.
    if (!transfer.CloseFile()) {
        transfer.Discard();
        fail(HttpErrorLocalFile, transfer.LocalError);
    }
}
