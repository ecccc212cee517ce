#include "platform/Inet.h"

#include "platform/CurlGlobal.h"

#include <QList>
#include <QRegularExpression>
#include <algorithm>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <utility>

namespace {

thread_local quint32 LastInetError = 0;

bool Fail(quint32 code) {
    LastInetError = code;
    return false;
}

// Letters, digits, "-", "." and "_", or a bracketed IPv6 literal: nothing that could change the
// structure of the URL the host goes into.
bool IsHostName(const QString& host) {
    if (host.isEmpty())
        return false;
    if (host.startsWith(u'[')) {
        static const QRegularExpression ipv6(QStringLiteral("^\\[[0-9A-Fa-f:.]+\\]$"));
        return ipv6.match(host).hasMatch();
    }
    for (const QChar c : host) {
        const char16_t u = c.unicode();
        if (u < 0x80 && !c.isLetterOrNumber() && u != u'-' && u != u'.' && u != u'_')
            return false;
        if (u >= 0x80 && !c.isLetterOrNumber())
            return false;
    }
    return true;
}

struct TProxy {
    QByteArray Url; // "http://host:port", empty for none
};

bool ParseProxyEntry(QString entry, TProxy& proxy) {
    const qsizetype scheme = entry.indexOf(QStringLiteral("://"));
    if (scheme >= 0)
        entry = entry.mid(scheme + 3);
    while (entry.endsWith(u'/'))
        entry.chop(1);
    QString host = entry;
    int port = 80;
    const qsizetype colon = entry.lastIndexOf(u':');
    if (colon >= 0 && !entry.endsWith(u']')) {
        host = entry.left(colon);
        bool ok = false;
        port = entry.mid(colon + 1).toInt(&ok);
        if (!ok || port < 1 || port > 65535)
            return false;
    }
    if (!IsHostName(host))
        return false;
    proxy.Url = "http://" + host.toUtf8() + ':' + QByteArray::number(port);
    return true;
}

} // namespace

quint32 GetLastInetError() {
    return LastInetError;
}

void SetLastInetError(quint32 code) {
    LastInetError = code;
}

// ---------------------------------------------------------------------------------------------------
// Session

struct TInetSession::TData {
    QByteArray UserAgent;
    TProxy HttpProxy, HttpsProxy;
    TInetTimeouts Timeouts;
    std::function<bool()> Cancelled;
};

TInetSession::TInetSession(std::shared_ptr<TData> data) : FData(std::move(data)) {}
TInetSession::~TInetSession() = default;

std::unique_ptr<TInetSession> TInetSession::Open(const QString& userAgent, const QString& proxyList) {
    if (!CurlReady()) {
        Fail(ERROR_INTERNET_INTERNAL_ERROR);
        return nullptr;
    }
    auto data = std::make_shared<TData>();
    data->UserAgent = userAgent.toUtf8();
    static const QRegularExpression separators(QStringLiteral("[\\s;]+"));
    const QStringList entries = proxyList.split(separators, Qt::SkipEmptyParts);
    TProxy any;
    for (const QString& entry : entries) {
        const qsizetype eq = entry.indexOf(u'=');
        const QString scheme = eq >= 0 ? entry.left(eq).toLower() : QString();
        TProxy proxy;
        if (!ParseProxyEntry(eq >= 0 ? entry.mid(eq + 1) : entry, proxy)) {
            Fail(ERROR_INTERNET_BAD_OPTION_VALUE);
            return nullptr;
        }
        if (scheme.isEmpty())
            any = proxy;
        else if (scheme == u"http")
            data->HttpProxy = proxy;
        else if (scheme == u"https")
            data->HttpsProxy = proxy;
    }
    if (data->HttpProxy.Url.isEmpty())
        data->HttpProxy = any;
    if (data->HttpsProxy.Url.isEmpty())
        data->HttpsProxy = any;
    if (!entries.isEmpty() && data->HttpProxy.Url.isEmpty() && data->HttpsProxy.Url.isEmpty()) {
        Fail(ERROR_INTERNET_BAD_OPTION_VALUE);
        return nullptr;
    }
    return std::unique_ptr<TInetSession>(new TInetSession(std::move(data)));
}

void TInetSession::SetTimeouts(const TInetTimeouts& timeouts) {
    FData->Timeouts = timeouts;
}

void TInetSession::SetCancelCheck(std::function<bool()> cancelled) {
    FData->Cancelled = std::move(cancelled);
}

// ---------------------------------------------------------------------------------------------------
// Transfers: one curl handle with the network connection it keeps, bound to one client identity.

namespace {

// What the TLS handshake of the current transfer showed.
struct TTlsState {
    X509* Cert = nullptr;
    EVP_PKEY* Key = nullptr;
    STACK_OF(X509) * Chain = nullptr;
    bool CertRequested = false;
    int FatalAlert = -1; // received from the server
};

int TlsStateIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int OnCertRequest(SSL*, void* arg) {
    static_cast<TTlsState*>(arg)->CertRequested = true;
    return 1;
}

void OnTlsInfo(const SSL* ssl, int where, int ret) {
    if (!(where & SSL_CB_READ_ALERT) || (ret >> 8) != SSL3_AL_FATAL)
        return;
    if (auto* state = static_cast<TTlsState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TlsStateIndex())))
        state->FatalAlert = ret & 0xFF;
}

// Each connection gets a fresh SSL_CTX from curl; the identity is installed into it here, from the
// key in memory.
CURLcode OnSslContext(CURL*, void* sslctx, void* arg) {
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    auto* state = static_cast<TTlsState*>(arg);
    SSL_CTX_set_ex_data(ctx, TlsStateIndex(), state);
    SSL_CTX_set_info_callback(ctx, OnTlsInfo);
    SSL_CTX_set_cert_cb(ctx, OnCertRequest, state);
    if (state->Cert && (SSL_CTX_use_cert_and_key(ctx, state->Cert, state->Key, state->Chain, 1) != 1 ||
                        SSL_CTX_check_private_key(ctx) != 1))
        return CURLE_SSL_CERTPROBLEM;
    return CURLE_OK;
}

// How often a running transfer asks its cancel check while the network is quiet.
constexpr int CancelCheckMs = 50;

// The easy handle runs inside a multi handle of its own, which keeps the network connection between
// sends and lets the transfer wait in slices short enough to notice a cancel at once. A transfer runs
// in steps: the send drives it to the answer's headers, each read on to the next part of the body.
struct TTransfer {
    CURL* Easy = curl_easy_init();
    CURLM* Multi = curl_multi_init();
    QByteArray Identity; // SHA-256 of the client certificate, empty for none
    TTlsState Tls;
    char ErrorText[CURL_ERROR_SIZE] = {};
    bool Running = false; // started and not yet ended
    ~TTransfer() {
        Stop();
        if (Easy)
            curl_easy_cleanup(Easy);
        if (Multi)
            curl_multi_cleanup(Multi);
    }
    bool Valid() const { return Easy && Multi; }

    bool Start() {
        Running = curl_multi_add_handle(Multi, Easy) == CURLM_OK;
        return Running;
    }
    // Ends the transfer where it stands; one that had not ended leaves its connection closed.
    void Stop() {
        if (Running)
            curl_multi_remove_handle(Multi, Easy);
        Running = false;
    }

    // Drives the running transfer until ready() holds or it ends, with the cancel check asked
    // between the slices. True when it ended, with its result (CURLE_ABORTED_BY_CALLBACK when
    // cancelled).
    bool Run(const std::function<bool()>& cancelled, const std::function<bool()>& ready, CURLcode& result) {
        for (;;) {
            int running = 0;
            if (curl_multi_perform(Multi, &running) != CURLM_OK)
                return End(CURLE_OUT_OF_MEMORY, result);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(Multi, &queued))
                if (message->msg == CURLMSG_DONE && message->easy_handle == Easy)
                    return End(message->data.result, result);
            if (ready())
                return false;
            if (cancelled && cancelled())
                return End(CURLE_ABORTED_BY_CALLBACK, result);
            if (curl_multi_poll(Multi, nullptr, 0, CancelCheckMs, nullptr) != CURLM_OK)
                return End(CURLE_OUT_OF_MEMORY, result);
        }
    }

private:
    bool End(CURLcode code, CURLcode& result) {
        Stop();
        result = code;
        return true;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Connection

struct TInetConnection::TData {
    std::shared_ptr<TInetSession::TData> Session;
    QByteArray Host;
    quint16 Port = 0;
    bool HasProxyUser = false, HasProxyPassword = false;
    QByteArray ProxyUser, ProxyPassword;
    // The network connection left by the last request, kept for the next one of the same identity.
    std::unique_ptr<TTransfer> Idle;

    std::unique_ptr<TTransfer> TakeTransfer(const QByteArray& identity) {
        if (Idle && Idle->Identity == identity)
            return std::move(Idle);
        Idle.reset();
        auto transfer = std::make_unique<TTransfer>();
        transfer->Identity = identity;
        return transfer->Valid() ? std::move(transfer) : nullptr;
    }
};

TInetConnection::TInetConnection(std::shared_ptr<TData> data) : FData(std::move(data)) {}
TInetConnection::~TInetConnection() = default;

std::unique_ptr<TInetConnection> TInetConnection::Open(TInetSession& session, const QString& host,
                                                       quint16 port) {
    if (!IsHostName(host)) {
        Fail(ERROR_INTERNET_INVALID_URL);
        return nullptr;
    }
    auto data = std::make_shared<TData>();
    data->Session = session.FData;
    data->Host = host.toUtf8();
    data->Port = port;
    return std::unique_ptr<TInetConnection>(new TInetConnection(std::move(data)));
}

bool TInetConnection::SetProxyUserName(const QString& user) {
    FData->HasProxyUser = true;
    FData->ProxyUser = user.toUtf8();
    return true;
}

bool TInetConnection::SetProxyPassword(const QString& password) {
    FData->HasProxyPassword = true;
    FData->ProxyPassword = password.toUtf8();
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Request

namespace {

QByteArray EncodeObject(const QString& object) {
    QByteArray utf8 = object.toUtf8();
    if (!utf8.startsWith('/'))
        utf8.prepend('/');
    QByteArray out;
    out.reserve(utf8.size());
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '#')
            out += '%' + QByteArray::number(c, 16).toUpper().rightJustified(2, '0');
        else
            out += ch;
    }
    return out;
}

bool IsToken(const QString& verb) {
    static const QRegularExpression token(QStringLiteral("^[A-Za-z0-9!#$%&'*+.^_`|~-]+$"));
    return token.match(verb).hasMatch();
}

struct TSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using TSlist = std::unique_ptr<curl_slist, TSlistDeleter>;

bool Append(TSlist& list, const QByteArray& line) {
    curl_slist* appended = curl_slist_append(list.get(), line.constData());
    if (!appended)
        return false;
    list.release();
    list.reset(appended);
    return true;
}

} // namespace

struct TInetRequest::TData {
    std::shared_ptr<TInetConnection::TData> Connection;
    QByteArray Verb, Object;
    quint32 Flags = 0;
    qint64 TimeLimitMs = 0;
    const TClientCertContext* Cert = nullptr;
    QByteArray Identity;
    // What curl reads while the request goes out, which may be again after a redirect: kept until
    // the next send, and outliving the transfer.
    TSlist HeaderList;
    QByteArray RequestBody;
    std::unique_ptr<TTransfer> Transfer;

    // The answer of the last Send.
    bool Sent = false;
    bool HeadersDone = false; // the headers of the answer itself, not of a redirect curl follows
    bool BodyStarted = false; // curl hands out a body only for the answer itself
    bool Ended = false;       // the transfer has ended (ReadError says how)
    bool Paused = false;      // the body waits in curl until the reader has taken what came
    bool InMemory = false;    // ReadAll: the rest of the body goes into Body, bounded by MaxBody
    bool BodyTooLarge = false;
    bool ResponseStarted = false; // a status line of an answer arrived
    quint32 Status = 0;
    QList<QByteArray> Headers;
    // What came of the body and was not handed out yet: from ReadPos on.
    QByteArray Body;
    qint64 ReadPos = 0;
    qint64 BodyBytes = 0; // of the answer, handed out or not
    quint32 ReadError = 0;

    ~TData() {
        // A connection is kept for the next request only after its answer has ended in full.
        if (Transfer && !Transfer->Running && Connection && ReadError == 0)
            Connection->Idle = std::move(Transfer);
    }

    void ResetAnswer() {
        Sent = HeadersDone = BodyStarted = Ended = Paused = InMemory = BodyTooLarge = ResponseStarted = false;
        Status = 0;
        Headers.clear();
        Body.clear();
        ReadPos = 0;
        BodyBytes = 0;
        ReadError = 0;
    }

    qint64 Unread() const { return Body.size() - ReadPos; }

    // A 3xx with a location is followed by curl, and a 407 may be answered with the proxy
    // credentials: another answer comes, unless curl hands out this one's body.
    bool AnotherAnswerFollows(long code) const {
        if (code == 407)
            return true;
        if (code < 300 || code > 399)
            return false;
        for (const QByteArray& line : Headers)
            if (line.toLower().startsWith("location:") && !line.mid(9).trimmed().isEmpty())
                return true;
        return false;
    }

    // The transfer has ended with rc: a failure is the read's from now on, and its connection is
    // not kept.
    void Finish(CURLcode rc) {
        Ended = true;
        Paused = false;
        if (rc == CURLE_OK)
            return;
        ReadError = MapError(rc);
        Transfer.reset();
    }

    // Drives the transfer until ready() holds or it ends.
    void Run(const std::function<bool()>& ready) {
        if (Ended)
            return;
        if (Paused) {
            // curl hands the part it held back to OnBody at once.
            Paused = false;
            const CURLcode rc = curl_easy_pause(Transfer->Easy, CURLPAUSE_CONT);
            if (rc != CURLE_OK) {
                Transfer->Stop();
                Finish(rc);
                return;
            }
        }
        CURLcode rc = CURLE_OK;
        if (!ready() && Transfer->Run(Connection->Session->Cancelled, ready, rc))
            Finish(rc);
    }

    static size_t OnHeader(char* ptr, size_t size, size_t count, void* arg) {
        auto* d = static_cast<TData*>(arg);
        const size_t n = size * count;
        const QByteArray line = QByteArray(ptr, static_cast<qsizetype>(n)).trimmed();
        if (line.startsWith("HTTP/")) {
            // A new response (after a 1xx, a redirect or an authentication round) replaces what came
            // before.
            d->ResponseStarted = true;
            d->Headers.clear();
            d->Body.clear();
            d->ReadPos = d->BodyBytes = 0;
            d->HeadersDone = false;
        } else if (d->HeadersDone) {
            // Trailers after the body: the answer's headers stay as they came.
        } else if (line.isEmpty()) {
            long code = 0;
            curl_easy_getinfo(d->Transfer->Easy, CURLINFO_RESPONSE_CODE, &code);
            if (code >= 200 && !d->AnotherAnswerFollows(code))
                d->HeadersDone = true;
        } else {
            d->Headers.append(line);
        }
        return n;
    }

    // A reader that streams the body gets it in parts of about StreamPartBytes: curl holds the rest
    // back until the part has been read.
    static constexpr qint64 StreamPartBytes = 256 * 1024;

    static size_t OnBody(char* ptr, size_t size, size_t count, void* arg) {
        auto* d = static_cast<TData*>(arg);
        const auto n = static_cast<qint64>(size * count);
        if (d->InMemory) {
            if (d->BodyBytes + n > d->Connection->Session->Timeouts.MaxBody) {
                d->BodyTooLarge = true;
                return 0;
            }
        } else if (d->Unread() > 0 && d->Unread() + n > StreamPartBytes) {
            d->Paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (d->Unread() == 0 && d->ReadPos > 0) {
            d->Body.resize(0); // keeps the buffer for the next part
            d->ReadPos = 0;
        }
        d->BodyStarted = true;
        d->Body.append(ptr, static_cast<qsizetype>(n));
        d->BodyBytes += n;
        return static_cast<size_t>(n);
    }

    // The scheme a redirect that curl refused to follow pointed to, in lower case; empty when the
    // last answer was no redirect.
    QByteArray RedirectScheme() const {
        if (Status < 300 || Status > 399)
            return {};
        for (const QByteArray& line : Headers) {
            if (!line.toLower().startsWith("location:"))
                continue;
            const QByteArray location = line.mid(9).trimmed();
            static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*):"));
            const QRegularExpressionMatch match = scheme.match(QString::fromLatin1(location));
            return match.hasMatch() ? match.captured(1).toLower().toLatin1() : QByteArray();
        }
        return {};
    }

    quint32 RedirectError() const {
        const QByteArray scheme = RedirectScheme();
        const bool secure = Flags & INTERNET_FLAG_SECURE;
        if (secure && scheme == "http")
            return Verb == "POST" ? ERROR_INTERNET_HTTPS_HTTP_SUBMIT_REDIR
                                  : ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;
        if (!secure && scheme == "https")
            return ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR;
        return ERROR_HTTP_REDIRECT_FAILED;
    }

    quint32 MapError(CURLcode rc) const {
        CURL* easy = Transfer->Easy;
        const TTlsState& tls = Transfer->Tls;
        long connectCode = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
        if (connectCode >= 300)
            return ERROR_INTERNET_NOT_PROXY_REQUEST;
        // TLS 1.3 servers refuse a missing client certificate after the handshake, so the refusal
        // shows on the first read, sometimes only as a reset connection.
        const bool certNeeded = (tls.CertRequested && !Cert) || tls.FatalAlert == SSL_AD_CERTIFICATE_REQUIRED;
        switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Redirects may only keep the request's scheme; curl refuses the others this way.
            return Status >= 300 && Status <= 399 ? RedirectError() : ERROR_INTERNET_UNRECOGNIZED_SCHEME;
        case CURLE_TOO_MANY_REDIRECTS:
            return ERROR_HTTP_REDIRECT_FAILED;
        case CURLE_URL_MALFORMAT:
            return ERROR_INTERNET_INVALID_URL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return ERROR_INTERNET_NAME_NOT_RESOLVED;
        case CURLE_COULDNT_CONNECT:
            return ERROR_INTERNET_CANNOT_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return ERROR_INTERNET_TIMEOUT;
        case CURLE_ABORTED_BY_CALLBACK:
            return ERROR_INTERNET_OPERATION_CANCELLED;
        case CURLE_WRITE_ERROR:
            return BodyTooLarge ? ERROR_HTTP_INVALID_SERVER_RESPONSE : ERROR_INTERNET_INTERNAL_ERROR;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_FILESIZE_EXCEEDED:
            return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            if (certNeeded)
                return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
            // A fatal alert is the server breaking off the secure channel. A TLS 1.3 server that refuses
            // our certificate does so after the handshake, and its alert may be lost to the reset of
            // the connection: an end before any answer to a server that asked for a certificate is that
            // refusal too. Otherwise the connection was simply cut.
            if (tls.FatalAlert >= 0 || (tls.CertRequested && !ResponseStarted))
                return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
            return ERROR_INTERNET_CONNECTION_ABORTED;
        case CURLE_SSL_CONNECT_ERROR:
            return certNeeded ? ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED
                              : ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        case CURLE_PEER_FAILED_VERIFICATION: {
            // curl checks the host name itself once the chain verified, and says so only in words.
            if (strstr(Transfer->ErrorText, "host name"))
                return ERROR_INTERNET_SEC_CERT_CN_INVALID;
            long verify = X509_V_OK;
            curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
            switch (verify) {
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                return ERROR_INTERNET_SEC_CERT_CN_INVALID;
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CERT_NOT_YET_VALID:
                return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            case X509_V_ERR_CERT_UNTRUSTED:
                return ERROR_INTERNET_INVALID_CA;
            case X509_V_ERR_CERT_REVOKED:
                return ERROR_INTERNET_SEC_CERT_REVOKED;
            default:
                return ERROR_INTERNET_SEC_INVALID_CERT;
            }
        }
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
        default:
            return ERROR_INTERNET_INTERNAL_ERROR;
        }
    }

    bool Configure(const QString& headers, const QByteArray& body, TSlist& headerList) {
        CURL* easy = Transfer->Easy;
        const auto& session = *Connection->Session;
        const bool secure = Flags & INTERNET_FLAG_SECURE;
        QByteArray url = (secure ? "https://" : "http://") + Connection->Host;
        if (Connection->Port != 0)
            url += ':' + QByteArray::number(Connection->Port);
        url += Object;

        bool ok = true;
        const auto set = [&ok, easy](CURLoption option, auto value) {
            ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
        };
        Transfer->ErrorText[0] = '\0';
        set(CURLOPT_ERRORBUFFER, Transfer->ErrorText);
        set(CURLOPT_URL, url.constData());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        set(CURLOPT_USERAGENT, session.UserAgent.constData());
        // Redirects as WinINet follows them: the scheme kept, at most MaxRedirects, and a POST
        // answered 301, 302 or 303 repeated as a GET (curl's default POSTREDIR).
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, long(MaxRedirects));
        set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http");
        set(CURLOPT_CONNECTTIMEOUT_MS, long(session.Timeouts.ConnectMs));
        set(CURLOPT_LOW_SPEED_LIMIT, long(std::max(1, session.Timeouts.LowSpeedBytes)));
        set(CURLOPT_LOW_SPEED_TIME, long(std::max(1, (session.Timeouts.LowSpeedMs + 999) / 1000)));
        if (TimeLimitMs > 0)
            set(CURLOPT_TIMEOUT_MS, long(TimeLimitMs));

        const QByteArray& proxy = secure ? session.HttpsProxy.Url : session.HttpProxy.Url;
        set(CURLOPT_PROXY, proxy.constData()); // "" also keeps the environment's proxy out
        if (!proxy.isEmpty()) {
            set(CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
            set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
            if (Connection->HasProxyUser) {
                set(CURLOPT_PROXYUSERNAME, Connection->ProxyUser.constData());
                set(CURLOPT_PROXYPASSWORD,
                    Connection->HasProxyPassword ? Connection->ProxyPassword.constData() : "");
                set(CURLOPT_PROXYAUTH, long(CURLAUTH_ANY));
            }
        }

        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        const QByteArray caFile = qgetenv("SSL_CERT_FILE");
        const QByteArray caDir = qgetenv("SSL_CERT_DIR");
        if (!caFile.isEmpty())
            set(CURLOPT_CAINFO, caFile.constData());
        if (!caDir.isEmpty())
            set(CURLOPT_CAPATH, caDir.constData());
        set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
        Transfer->Tls = TTlsState{};
        if (Cert) {
            Transfer->Tls.Cert = Cert->Certificate();
            Transfer->Tls.Key = Cert->PrivateKey();
            Transfer->Tls.Chain = Cert->Chain();
        }
        set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&Transfer->Tls));

        set(CURLOPT_HEADERFUNCTION, &TData::OnHeader);
        set(CURLOPT_HEADERDATA, static_cast<void*>(this));
        set(CURLOPT_WRITEFUNCTION, &TData::OnBody);
        set(CURLOPT_WRITEDATA, static_cast<void*>(this));

        bool hasContentType = false;
        static const QRegularExpression lineBreaks(QStringLiteral("[\r\n]+"));
        for (const QString& line : headers.split(lineBreaks, Qt::SkipEmptyParts)) {
            hasContentType = hasContentType || line.startsWith(u"content-type:", Qt::CaseInsensitive);
            ok = ok && Append(headerList, line.toUtf8());
        }
        ok = ok && Append(headerList, "Expect:");
        if (Flags & INTERNET_FLAG_PRAGMA_NOCACHE)
            ok = ok && Append(headerList, "Pragma: no-cache");

        if (Verb == "GET" && body.isEmpty()) {
            set(CURLOPT_HTTPGET, 1L);
        } else if (Verb == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else {
            if (Verb == "POST" || !body.isEmpty()) {
                set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
                set(CURLOPT_POSTFIELDS, body.constData());
                if (!hasContentType)
                    ok = ok && Append(headerList, "Content-Type:");
            }
            if (Verb != "POST")
                set(CURLOPT_CUSTOMREQUEST, Verb.constData());
        }
        set(CURLOPT_HTTPHEADER, headerList.get());
        return ok;
    }
};

TInetRequest::TInetRequest(std::unique_ptr<TData> data) : FData(std::move(data)) {}
TInetRequest::~TInetRequest() = default;

std::unique_ptr<TInetRequest> TInetRequest::Open(TInetConnection& connection, const QString& verb,
                                                 const QString& object, quint32 flags) {
    if (!IsToken(verb)) {
        Fail(ERROR_INTERNET_BAD_OPTION_VALUE);
        return nullptr;
    }
    auto data = std::make_unique<TData>();
    data->Connection = connection.FData;
    data->Verb = verb.toUpper().toUtf8();
    data->Object = EncodeObject(object);
    data->Flags = flags;
    return std::unique_ptr<TInetRequest>(new TInetRequest(std::move(data)));
}

bool TInetRequest::SetClientCert(const TClientCertContext* cert) {
    if (!cert) {
        FData->Cert = nullptr;
        FData->Identity.clear();
        return true;
    }
    if (!cert->Certificate() || !cert->PrivateKey() ||
        X509_check_private_key(cert->Certificate(), cert->PrivateKey()) != 1)
        return Fail(ERROR_INTERNET_BAD_OPTION_VALUE);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert->Certificate(), EVP_sha256(), digest, &length) != 1)
        return Fail(ERROR_INTERNET_INTERNAL_ERROR);
    FData->Cert = cert;
    FData->Identity = QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
    return true;
}

bool TInetRequest::Send(const QString& headers, const QByteArray& body) {
    TData& d = *FData;
    d.ResetAnswer();
    if (d.Transfer && (d.Transfer->Running || d.Transfer->Identity != d.Identity)) {
        // The rest of an answer nobody read goes with its connection; a network connection never
        // carries a request of another identity than its first one.
        d.Transfer.reset();
    }
    if (!d.Transfer) {
        d.Transfer = d.Connection->TakeTransfer(d.Identity);
        if (!d.Transfer)
            return Fail(ERROR_INTERNET_INTERNAL_ERROR);
    }
    curl_easy_reset(d.Transfer->Easy);
    d.HeaderList.reset();
    d.RequestBody = body;
    if (!d.Configure(headers, d.RequestBody, d.HeaderList) || !d.Transfer->Start()) {
        d.Transfer.reset();
        return Fail(ERROR_INTERNET_INTERNAL_ERROR);
    }
    CURLcode rc = CURLE_OK;
    const bool ended = d.Transfer->Run(
        d.Connection->Session->Cancelled, [&d] { return d.HeadersDone || d.BodyStarted; }, rc);
    long status = 0;
    curl_easy_getinfo(d.Transfer->Easy, CURLINFO_RESPONSE_CODE, &status);
    d.Status = static_cast<quint32>(status);
    if (ended)
        d.Finish(rc);
    if (!ended || rc == CURLE_OK || d.HeadersDone || d.BodyStarted) {
        d.Sent = true;
        return true;
    }
    d.Body.clear();
    return Fail(d.ReadError);
}

bool TInetRequest::Read(char* buffer, qint64 size, qint64& bytesRead) {
    TData& d = *FData;
    bytesRead = 0;
    if (!d.Sent)
        return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    d.Run([&d] { return d.Unread() > 0; });
    const qint64 left = d.Unread();
    if (left == 0 && d.ReadError != 0)
        return Fail(d.ReadError);
    bytesRead = std::min(left, std::max<qint64>(size, 0));
    memcpy(buffer, d.Body.constData() + d.ReadPos, static_cast<size_t>(bytesRead));
    d.ReadPos += bytesRead;
    return true;
}

bool TInetRequest::ReadAll(QByteArray& rest) {
    TData& d = *FData;
    rest.clear();
    if (!d.Sent)
        return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    if (d.BodyBytes > d.Connection->Session->Timeouts.MaxBody && d.ReadError == 0) {
        // More came while the body was streamed than this read may hold.
        d.Ended = true;
        d.Paused = false;
        d.ReadError = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        d.Transfer.reset();
    }
    d.InMemory = true;
    d.Run([] { return false; });
    rest = d.ReadPos == 0 ? std::exchange(d.Body, QByteArray()) : d.Body.mid(d.ReadPos);
    d.Body.clear();
    d.ReadPos = 0;
    if (d.ReadError != 0)
        return Fail(d.ReadError);
    return true;
}

void TInetRequest::SetTimeLimit(qint64 ms) {
    FData->TimeLimitMs = std::max<qint64>(ms, 0);
}

bool TInetRequest::QueryStatusCode(quint32& status) const {
    if (!FData->Sent)
        return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    status = FData->Status;
    return true;
}

bool TInetRequest::QueryCustomHeader(const QString& name, QString& value, int maxChars) const {
    if (!FData->Sent)
        return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    const QByteArray key = name.toUtf8().toLower() + ':';
    for (const QByteArray& line : FData->Headers) {
        if (!line.toLower().startsWith(key))
            continue;
        const QString found = QString::fromUtf8(line.mid(key.size()).trimmed());
        if (maxChars >= 0 && found.size() > maxChars)
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        value = found;
        return true;
    }
    return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
}
