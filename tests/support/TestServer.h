#pragma once
// Loopback servers for integration tests: a cpp-httplib server (plain HTTP, or HTTPS that may demand
// a client certificate) on 127.0.0.1 with a free port, serving scripted handlers on a background
// thread until it is destroyed; and tinyproxy for the proxy cases.
//
//     TTestServer server(TestPkiFile(u"server.pem"_s), TestPkiFile(u"server.key"_s),
//                        TestPkiFile(u"ca.pem"_s));
//     server.Http().Get("/notice_view.do", [](const httplib::Request&, httplib::Response& res) {
//         res.set_content("<status/>", "text/xml");
//     });
//     ASSERT_TRUE(server.Start());
//     ... agent code talks to server.Address() ...
//
// The agent verifies the server against SSL_CERT_FILE, so tests set it to TestPkiFile(u"ca.pem"_s).

#include "platform/ClientCertContext.h"

#include <QList>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <thread>

class TTestServer {
public:
    // Plain HTTP.
    TTestServer();
    // HTTPS with the server's certificate (chain file) and key. With clientCaFile every client must
    // present a certificate that verifies against the CAs in that file; without it none is asked for.
    TTestServer(const QString& certFile, const QString& keyFile, const QString& clientCaFile = {});
    // Stops: wakes handlers blocked in WaitForStop and waits for all running handlers.
    ~TTestServer();
    TTestServer(const TTestServer&) = delete;
    TTestServer& operator=(const TTestServer&) = delete;

    // Register handlers before Start().
    httplib::Server& Http() { return *FServer; }
    // Binds 127.0.0.1 (a free port when port is 0) and serves on a background thread; false when
    // the certificate could not be loaded or the port not bound.
    bool Start(int port = 0);
    void Stop();

    // The TLS context of a secure server (nullptr for a plain one), to narrow it before Start().
    SSL_CTX* SslContext() const;
    bool IsSecure() const { return FSecure; }
    int Port() const { return FPort; }
    // "127.0.0.1:PORT", the form the agent's address settings take.
    QString Address() const;
    // "https://127.0.0.1:PORT/" + path (http:// for a plain server).
    QString Url(const QString& path = {}) const;

    // For handlers that stall: waits up to ms and returns true as soon as the server is stopping.
    bool WaitForStop(int ms) const;
    // A handler that answers only when the server stops: clients time out or cancel first.
    httplib::Server::Handler Stall() const;

    // What a trickling handler saw of its clients.
    struct TTrickleLog {
        std::atomic<int> Started{0};    // answers that began to trickle
        std::atomic<int> ClientLeft{0}; // answers broken off by the client before their end
    };
    // A handler that answers 200 announcing declared bytes of '%' and sends one of them every
    // intervalMs, until all went out, the client went away or the server stops.
    httplib::Server::Handler Trickle(TTrickleLog& log, size_t declared, int intervalMs) const;
    // A handler that answers 200 with body, sending its first bytes (one at least) at once and the rest only
    // once release is set (nothing more when the server stops first).
    httplib::Server::Handler HeldBody(const std::string& body, size_t first,
                                      const std::atomic<bool>& release) const;
    // A handler that announces declared body bytes of 'y' but drops the connection after sent.
    static httplib::Server::Handler CutBody(size_t declared, size_t sent);

    // The common name of the client certificate of the request's TLS connection; empty for none.
    static QString PeerCommonName(const httplib::Request& request);

private:
    bool FSecure = false;
    int FPort = 0;
    std::unique_ptr<httplib::Server> FServer;
    std::thread FThread;
    mutable std::mutex FStopMutex;
    mutable std::condition_variable FStopSignal;
    bool FStopping = false;
};

// A loopback port that nothing listens on at the moment of the call.
int FreeLoopbackPort();

// A client certificate context from PEM files (certificate, unencrypted key); nullptr on failure.
std::unique_ptr<TClientCertContext> LoadPemClientCert(const QString& certFile, const QString& keyFile);

// tinyproxy on 127.0.0.1 with a free port, stopped in the destructor.
class TTestProxy {
public:
    // Its path, or empty when tinyproxy is not installed (tests then GTEST_SKIP).
    static QString Executable();

    // With a user name the proxy demands Basic authentication with that user and password. CONNECT
    // is allowed to connectPorts only (to every port when the list is empty).
    TTestProxy(const QString& user = {}, const QString& password = {}, const QList<int>& connectPorts = {});
    ~TTestProxy();
    TTestProxy(const TTestProxy&) = delete;
    TTestProxy& operator=(const TTestProxy&) = delete;

    // Starts it and waits until it accepts connections.
    bool Start();
    int Port() const { return FPort; }
    // tinyproxy's log, for failure messages.
    QString LogText() const;

private:
    struct TData;
    std::unique_ptr<TData> FData;
    int FPort = 0;
};
