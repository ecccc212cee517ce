/*
 * Wraps an httplib server, plain or TLS, bound to loopback and run on its own thread, with handler
 * factories that stall, trickle, hold or cut response bodies. Stop and every handler share a stop
 * flag guarded by FStopMutex and signalled through FStopSignal. Stop sets the flag first so
 * waiting handlers return, then ends the listen loop and joins the thread. Also offers a free-port
 * probe, PEM client-certificate loading, and TTestProxy, which writes a config for a proxy child
 * on a free port and waits until it accepts connections.
 */
#include "TestServer.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool SetupServerContext(SSL_CTX& ctx, const QByteArray& certFile, const QByteArray& keyFile,
                        const QByteArray& clientCaFile) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    // The chain file lets the server send intermediates after its leaf; check_private_key fails
    // when key and certificate don't match.
    if (SSL_CTX_use_certificate_chain_file(&ctx, certFile.constData()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&ctx, keyFile.constData(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1)
        return false;
    // Without an id context OpenSSL refuses to resume sessions of verified clients.
    static const unsigned char sessionContext[] = "ordvik-test-server";
    // sizeof minus one leaves out the literal's terminating zero.
    SSL_CTX_set_session_id_context(&ctx, sessionContext, sizeof sessionContext - 1);
    // With an empty CA file no client certificate is asked for; otherwise a client without one
    // fails the handshake.
    if (!clientCaFile.isEmpty()) {
        if (SSL_CTX_load_verify_locations(&ctx, clientCaFile.constData(), nullptr) != 1)
            return false;
        // The list only names acceptable issuers in the certificate request; verification uses the
        // locations loaded above, and still runs if this list can't be read.
        if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientCaFile.constData()))
            SSL_CTX_set_client_CA_list(&ctx, names);
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return true;
}

} // namespace

TTestServer::TTestServer() : FServer(std::make_unique<httplib::Server>()) {
    // Idle keep-alive connections close after one second.
    FServer->set_keep_alive_timeout(1);
}

TTestServer::TTestServer(const QString& certFile, const QString& keyFile, const QString& clientCaFile)
    : FSecure(true) {
    const QByteArray cert = QFile::encodeName(certFile), key = QFile::encodeName(keyFile),
                     ca = QFile::encodeName(clientCaFile);
    FServer = std::make_unique<httplib::SSLServer>(
        [&](SSL_CTX& ctx) { return SetupServerContext(ctx, cert, key, ca); });
    FServer->set_keep_alive_timeout(1);
}

TTestServer::~TTestServer() {
    Stop();
}

bool TTestServer::Start(int port) {
    // A TLS server whose context setup returned false reports not valid here.
    if (!FServer->is_valid())
        return false;
    if (port == 0) {
        // Port 0 lets the system choose; the chosen port comes back, or a value of zero or less on
        // failure.
        FPort = FServer->bind_to_any_port("127.0.0.1");
        if (FPort <= 0)
            return false;
    } else if (FServer->bind_to_port("127.0.0.1", port)) {
        FPort = port;
    } else {
        return false;
    }
    // listen_after_bind blocks this thread until the server is stopped.
    FThread = std::thread([this] { FServer->listen_after_bind(); });
    // stop() does nothing until the loop runs, so a quick Stop() would leave it blocked in accept.
    const QDeadlineTimer deadline(10000);
    // Polls every millisecond for up to ten seconds.
    while (!FServer->is_running() && !deadline.hasExpired())
        QThread::msleep(1);
    return FServer->is_running();
}

void TTestServer::Stop() {
    {
        std::lock_guard lock(FStopMutex);
        // The flag is set under the mutex before notifying, so a handler between its check and its
        // wait can't miss it; no method here clears it again.
        FStopping = true;
    }
    FStopSignal.notify_all();
    // Handlers are woken before the server is stopped, so the join isn't held up by a Stall
    // handler waiting up to ten minutes.
    if (FThread.joinable()) {
        FServer->stop();
        FThread.join();
    }
}

SSL_CTX* TTestServer::SslContext() const {
    // Non-null only for the TLS constructor, where FServer holds an SSLServer.
    return FSecure ? static_cast<httplib::SSLServer*>(FServer.get())->ssl_context() : nullptr;
}

QString TTestServer::Address() const {
    return QStringLiteral("127.0.0.1:") + QString::number(FPort);
}

QString TTestServer::Url(const QString& path) const {
    return (FSecure ? QStringLiteral("https://") : QStringLiteral("http://")) + Address() + u'/' + path;
}

bool TTestServer::WaitForStop(int ms) const {
    std::unique_lock lock(FStopMutex);
    // True as soon as Stop has run, false after ms without it; the predicate covers spurious
    // wakeups.
    return FStopSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FStopping; });
}

httplib::Server::Handler TTestServer::Stall() const {
    return [this](const httplib::Request&, httplib::Response& res) {
        // The body is set only after Stop or ten minutes, so the client gets nothing before.
        WaitForStop(600000);
        res.set_content("late", "text/plain");
    };
}

httplib::Server::Handler TTestServer::Trickle(TTrickleLog& log, size_t declared, int intervalMs) const {
    // log is captured by reference, so it has to outlive the handler's use; Started counts every
    // request.
    return [this, &log, declared, intervalMs](const httplib::Request&, httplib::Response& res) {
        ++log.Started;
        res.set_content_provider(
            declared, "application/pdf",
            [this, intervalMs](size_t, size_t, httplib::DataSink& sink) {
                // Each call waits intervalMs and writes one byte, so the declared length is
                // reached only slowly; false when stopping or when the write fails ends the
                // response.
                return !WaitForStop(intervalMs) && sink.write("%", 1);
            },
            [this, &log](bool complete) {
                std::lock_guard lock(FStopMutex);
                // A transfer that ended incomplete counts as the client leaving only when Stop did
                // not cause it.
                if (!complete && !FStopping)
                    ++log.ClientLeft;
            });
    };
}

httplib::Server::Handler TTestServer::HeldBody(const std::string& body, size_t first,
                                               const std::atomic<bool>& release) const {
    return [this, body, first, &release](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            body.size(), "application/pdf",
            [this, body, first, &release](size_t offset, size_t, httplib::DataSink& sink) {
                // Body 100 and first 40: the first call writes bytes 0 to 40, and the next call,
                // at offset 40, waits for release in 10 ms steps and sends the other 60.
                if (offset == 0)
                    return sink.write(body.data(), first);
                while (!release)
                    if (WaitForStop(10))
                        return false;
                return sink.write(body.data() + offset, body.size() - offset);
            });
    };
}

httplib::Server::Handler TTestServer::CutBody(size_t declared, size_t sent) {
    return [declared, sent](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(declared, "application/octet-stream",
                                 [sent](size_t offset, size_t, httplib::DataSink& sink) {
                                     // Declared 100 and sent 30: the first call writes 30 y bytes,
                                     // and the next returns false, so the client gets 30 of 100.
                                     if (offset > 0)
                                         return false;
                                     const std::string part(sent, 'y');
                                     return sink.write(part.data(), part.size());
                                 });
    };
}

QString TTestServer::PeerCommonName(const httplib::Request& request) {
    if (!request.ssl)
        return {};
    // get1 adds a reference, which X509_free below releases.
    X509* peer = SSL_get1_peer_certificate(request.ssl);
    if (!peer)
        return {};
    QString name;
    const X509_NAME* subject = X509_get_subject_name(peer);
    // Only the first common name entry counts; -1 starts the search at the beginning.
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0) {
        unsigned char* utf8 = nullptr;
        const int length =
            ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        // A negative length means conversion failed and name stays empty; the buffer is freed in
        // either case.
        if (length >= 0)
            name = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
        OPENSSL_free(utf8);
    }
    X509_free(peer);
    return name;
}

// Binds port 0 on loopback so the kernel chooses, reads the choice back and closes; 0 means no
// port was found.
int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

std::unique_ptr<TClientCertContext> LoadPemClientCert(const QString& certFile, const QString& keyFile) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (BIO* bio = BIO_new_file(QFile::encodeName(certFile).constData(), "r")) {
        cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    if (BIO* bio = BIO_new_file(QFile::encodeName(keyFile).constData(), "r")) {
        key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    // On partial success, whichever of the two did load is freed.
    if (!cert || !key) {
        X509_free(cert);
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::make_unique<TClientCertContext>(cert, key);
}

// ---------------------------------------------------------------------------------------------------

struct TTestProxy::TData {
    QString User, Password;
    QList<int> ConnectPorts;
    // Holds the config and both log files; they go when the object does.
    QTemporaryDir Dir;
    QProcess Process;
};

QString TTestProxy::Executable() {
    // The two locations are checked in order; empty when neither exists.
    for (const char* path : {"/usr/sbin/tinyproxy", "/usr/bin/tinyproxy"})
        if (QFile::exists(QString::fromLatin1(path)))
            return QString::fromLatin1(path);
    return {};
}

TTestProxy::TTestProxy(const QString& user, const QString& password, const QList<int>& connectPorts)
    : FData(std::make_unique<TData>()) {
    FData->User = user;
    FData->Password = password;
    FData->ConnectPorts = connectPorts;
}

TTestProxy::~TTestProxy() {
    // Asks politely first, then kills after five seconds.
    if (FData->Process.state() != QProcess::NotRunning) {
        FData->Process.terminate();
        if (!FData->Process.waitForFinished(5000)) {
            FData->Process.kill();
            FData->Process.waitForFinished(5000);
        }
    }
}

bool TTestProxy::Start() {
    const QString executable = Executable();
    if (executable.isEmpty() || !FData->Dir.isValid())
        return false;
    FPort = FreeLoopbackPort();
    QByteArray config = "Port " + QByteArray::number(FPort) +
                        "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n"
                        "LogFile \"" +
                        QFile::encodeName(FData->Dir.filePath(QStringLiteral("tinyproxy.log"))) + "\"\n";
    // BasicAuth only when a user is given; each ConnectPort line allows CONNECT to that port.
    if (!FData->User.isEmpty())
        config += "BasicAuth " + FData->User.toUtf8() + ' ' + FData->Password.toUtf8() + '\n';
    for (const int port : FData->ConnectPorts)
        config += "ConnectPort " + QByteArray::number(port) + '\n';
    const QString configFile = FData->Dir.filePath(QStringLiteral("tinyproxy.conf"));
    QFile file(configFile);
    // A short write counts as failure.
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
        return false;
    file.close();
    FData->Process.setProcessChannelMode(QProcess::MergedChannels);
    FData->Process.setStandardOutputFile(FData->Dir.filePath(QStringLiteral("tinyproxy.out")));
    // -d keeps the proxy in the foreground so QProcess can track and stop it; -c names the config.
    FData->Process.start(executable, {QStringLiteral("-d"), QStringLiteral("-c"), configFile});
    if (!FData->Process.waitForStarted(10000))
        return false;
    const QDeadlineTimer deadline(20000);
    // Tries a connect every 20 ms for up to 20 s, giving up early if the process exits, for
    // example over a bad config.
    while (!deadline.hasExpired() && FData->Process.state() == QProcess::Running) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(FPort));
        const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (connected)
            return true;
        QThread::msleep(20);
    }
    return false;
}

QString TTestProxy::LogText() const {
    QString text;
    // Console output first, then the log file; a missing file adds nothing.
    for (const char* name : {"tinyproxy.out", "tinyproxy.log"}) {
        QFile file(FData->Dir.filePath(QString::fromLatin1(name)));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}
