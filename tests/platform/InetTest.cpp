// The inet layer against real TLS servers on 127.0.0.1.

#include "platform/Inet.h"

#include "HangGuard.h"
#include "TestPki.h"
#include "TestServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// Sets up what every test shares: trust in the test CA and the client certificate that requests
// present.
class InetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // OpenSSL takes its default trusted certificates from SSL_CERT_FILE, so server
        // certificates issued by the test ca.pem verify on the client side.
        qputenv("SSL_CERT_FILE", QFile::encodeName(TestPkiFile(u"ca.pem"_s)));
        FCert = LoadPemClientCert(TestPkiFile(u"client.pem"_s), TestPkiFile(u"client.key"_s));
        ASSERT_TRUE(FCert);
    }

    // Builds a TLS server from <name>.pem and <name>.key, for example server-expired.pem and
    // server-expired.key; an empty clientCa passes an empty QString, otherwise the server takes
    // client certificates issued by that CA file.
    static std::unique_ptr<TTestServer> Server(const QString& name = u"server"_s,
                                               const QString& clientCa = u"ca.pem"_s) {
        auto server =
            std::make_unique<TTestServer>(TestPkiFile(name + u".pem"_s), TestPkiFile(name + u".key"_s),
                                          clientCa.isEmpty() ? QString() : TestPkiFile(clientCa));
        AddHandlers(*server);
        return server;
    }

    static void AddHandlers(TTestServer& server) {
        auto& http = server.Http();
        // Answers with the common name of the client's certificate, so a test sees which identity
        // was presented.
        http.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("hello " + TTestServer::PeerCommonName(req).toStdString(), "text/plain");
        });
        // Adds the client's source port: the same port on two requests means they used the same
        // TCP connection.
        http.Get("/whoami", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(TTestServer::PeerCommonName(req).toStdString() + ' ' +
                                std::to_string(req.remote_port),
                            "text/plain");
        });
        // Echoes Content-Type, User-Agent and body separated by '|', so one comparison checks all
        // three.
        http.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Content-Type") + '|' + req.get_header_value("User-Agent") +
                                '|' + req.body,
                            "text/plain");
        });
        // Exactly 10240 bytes, the size of the read buffer in BodyOfExactlyOneChunkTakesTwoReads.
        http.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(10240, 'x'), "application/octet-stream");
        });
        http.Get("/cut", TTestServer::CutBody(100000, 1000));
        http.Get("/status", [](const httplib::Request&, httplib::Response& res) {
            // An unusual status and a header in mixed case, which the test looks up in lower case.
            res.status = 808;
            res.set_header("agentTimeout", "500");
            res.set_content("42", "text/plain");
        });
        http.Get("/stall", server.Stall());
        // The catch-all route answers any other path with the path, '?' and every query pair as
        // key=value;, so "/plain" with no query gives "/plain?" and the tests can see what request
        // line arrived.
        http.Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
            std::string query;
            for (const auto& [key, value] : req.params)
                query += key + '=' + value + ';';
            res.set_content(req.path + '?' + query, "text/plain");
        });
    }

    // Members are destroyed in reverse order, so the request goes first and the session last.
    struct TChain {
        std::unique_ptr<TInetSession> Session;
        std::unique_ptr<TInetConnection> Connection;
        std::unique_ptr<TInetRequest> Request;
    };

    static TChain Open(int port, const QString& object, quint32 flags = INTERNET_FLAG_SECURE,
                       const QString& verb = u"GET"_s) {
        TChain chain;
        chain.Session = TInetSession::Open(u"OrdvikAgent 1.0"_s);
        EXPECT_TRUE(chain.Session);
        chain.Connection = TInetConnection::Open(*chain.Session, u"127.0.0.1"_s, static_cast<quint16>(port));
        EXPECT_TRUE(chain.Connection);
        chain.Request = TInetRequest::Open(*chain.Connection, verb, object, flags);
        EXPECT_TRUE(chain.Request);
        return chain;
    }

    // Reads 4096-byte pieces until Read fails or gives 0 bytes; ok keeps the last result, so true
    // means the end of the body was reached and false a failed read, and the bytes read so far are
    // returned either way.
    static QByteArray ReadAll(TInetRequest& request, bool& ok) {
        QByteArray all;
        char buffer[4096];
        qint64 count = 0;
        while ((ok = request.Read(buffer, sizeof buffer, count)) && count > 0)
            all.append(buffer, count);
        return all;
    }

    std::unique_ptr<TClientCertContext> FCert;
};

// The common name the server reports comes from client.pem, which shows the certificate was
// presented in the handshake.
TEST_F(InetTest, GetPresentsTheClientCertificate) {
    auto server = Server();
    ASSERT_TRUE(server->Start());
    TChain chain = Open(server->Port(), u"/hello"_s);
    ASSERT_TRUE(chain.Request->SetClientCert(FCert.get()));
    // GetLastInetError is printed so that a failed send shows its code.
    ASSERT_TRUE(chain.Request->Send()) << GetLastInetError();
    quint32 status = 0;
    ASSERT_TRUE(chain.Request->QueryStatusCode(status));
    EXPECT_EQ(status, 200u);
    bool ok = false;
    EXPECT_EQ(QString::fromUtf8(ReadAll(*chain.Request, ok)), u"hello Иванов Иван Иванович"_s);
    EXPECT_TRUE(ok);
}

TEST_F(InetTest, PostSendsExtraHeadersBodyAndUserAgent) {
    auto server = Server();
    ASSERT_TRUE(server->Start());
    TChain chain = Open(server->Port(), u"/echo"_s, INTERNET_FLAG_SECURE, u"POST"_s);
    ASSERT_TRUE(chain.Request->SetClientCert(FCert.get()));
    ASSERT_TRUE(chain.Request->Send(u"Content-Type: application/x-www-form-urlencoded\r\n"_s, "chids=1,2,3"));
    bool ok = false;
    EXPECT_EQ(ReadAll(*chain.Request, ok), "application/x-www-form-urlencoded|OrdvikAgent 1.0|chids=1,2,3");
    EXPECT_TRUE(ok);
}

// The first Read fills the 10240-byte buffer with the whole body, yet the end of the body shows
// only on a second Read that succeeds with 0 bytes.
TEST_F(InetTest, BodyOfExactlyOneChunkTakesTwoReads) {
    auto server = Server();
    ASSERT_TRUE(server->Start());
    TChain chain = Open(server->Port(), u"/exact"_s);
    chain.Request->SetClientCert(FCert.get());
    ASSERT_TRUE(chain.Request->Send());
    QByteArray buffer(10240, '\0');
    qint64 count = -1;
    ASSERT_TRUE(chain.Request->Read(buffer.data(), buffer.size(), count));
    EXPECT_EQ(count, 10240);
    ASSERT_TRUE(chain.Request->Read(buffer.data(), buffer.size(), count));
    EXPECT_EQ(count, 0);
}

TEST_F(InetTest, StatusCodeAndCustomHeader) {
    auto server = Server();
    ASSERT_TRUE(server->Start());
    TChain chain = Open(server->Port(), u"/status"_s);
    quint32 status = 0;
    QString value;
    // Querying the status before any Send must fail.
    EXPECT_FALSE(chain.Request->QueryStatusCode(status)); // nothing sent yet
    chain.Request->SetClientCert(FCert.get());
    ASSERT_TRUE(chain.Request->Send());
    ASSERT_TRUE(chain.Request->QueryStatusCode(status));
    EXPECT_EQ(status, 808u);
    // The header is found by its lowercase name, so names match regardless of case; with 2 as the
    // third argument the three-character value does not fit and the query fails with
    // ERROR_INSUFFICIENT_BUFFER, while 15 is enough.
    ASSERT_TRUE(chain.Request->QueryCustomHeader(u"agenttimeout"_s, value, 15));
    EXPECT_EQ(value, u"500"_s);
    EXPECT_FALSE(chain.Request->QueryCustomHeader(u"agentTimeout"_s, value, 2));
    EXPECT_EQ(GetLastInetError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(chain.Request->QueryCustomHeader(u"X-Missing"_s, value));
    EXPECT_EQ(GetLastInetError(), ERROR_HTTP_HEADER_NOT_FOUND);

    // The same request sent again gets a fresh answer.
    ASSERT_TRUE(chain.Request->Send());
    bool ok = false;
    // The body read after the second Send is that of the fresh answer.
    EXPECT_EQ(ReadAll(*chain.Request, ok), "42");
}

// One failing Send: which server is started, if any, whether a certificate is presented, the
// highest TLS version the server takes, and the code GetLastInetError must give.
struct TFailureCase {
    const char* Name;
    const char* ServerCert; // nullptr: nothing listens; "plain": a plain HTTP server
    bool PresentCert;
    int MaxTls; // 0: any
    quint32 Code;
    const char* ClientCa = "ca.pem"; // the CA the server takes client certificates from
};

// gtest uses this to name a parameter in its messages, so failures show the case name rather than
// raw bytes.
void PrintTo(const TFailureCase& c, std::ostream* os) {
    *os << c.Name;
}

class InetFailureTest : public InetTest, public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(InetFailureTest, SendFailsWithWinInetCode) {
    const TFailureCase& c = GetParam();
    std::unique_ptr<TTestServer> server;
    // With no server started the free port stays closed, so the connection is refused.
    int port = FreeLoopbackPort();
    // The "plain" server speaks HTTP without TLS, while Open's default flags still ask for a
    // secure request.
    if (c.ServerCert && QByteArray(c.ServerCert) == "plain") {
        server = std::make_unique<TTestServer>();
        AddHandlers(*server);
        ASSERT_TRUE(server->Start());
        port = server->Port();
    } else if (c.ServerCert) {
        server = Server(QString::fromLatin1(c.ServerCert), QString::fromLatin1(c.ClientCa));
        if (c.MaxTls)
            SSL_CTX_set_max_proto_version(server->SslContext(), c.MaxTls);
        ASSERT_TRUE(server->Start());
        port = server->Port();
    }
    TChain chain = Open(port, u"/hello"_s);
    if (c.PresentCert)
        chain.Request->SetClientCert(FCert.get());
    EXPECT_FALSE(chain.Request->Send());
    EXPECT_EQ(GetLastInetError(), c.Code);
}

// A missing certificate, and a valid one that the server refuses because it trusts only
// other-ca.pem, each give their own code under both TLS versions; an unknown server CA, another
// host name and an expired server certificate are told apart as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, InetFailureTest,
    ::testing::Values(
        TFailureCase{"ConnectionRefused", nullptr, true, 0, ERROR_INTERNET_CANNOT_CONNECT},
        TFailureCase{"NoClientCertTls13", "server", false, 0, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED},
        TFailureCase{"NoClientCertTls12", "server", false, TLS1_2_VERSION,
                     ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED},
        TFailureCase{"UnknownServerCa", "server-otherca", true, 0, ERROR_INTERNET_INVALID_CA},
        TFailureCase{"OtherHostName", "server-otherhost", true, 0, ERROR_INTERNET_SEC_CERT_CN_INVALID},
        TFailureCase{"ExpiredServerCert", "server-expired", true, 0, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
        TFailureCase{"ClientCertRefusedTls13", "server", true, 0, ERROR_INTERNET_SECURITY_CHANNEL_ERROR,
                     "other-ca.pem"},
        TFailureCase{"ClientCertRefusedTls12", "server", true, TLS1_2_VERSION,
                     ERROR_INTERNET_SECURITY_CHANNEL_ERROR, "other-ca.pem"},
        TFailureCase{"PlainHttpServer", "plain", true, 0, ERROR_INTERNET_SECURITY_CHANNEL_ERROR}),
    [](const ::testing::TestParamInfo<TFailureCase>& info) { return std::string(info.param.Name); });

// Redirects are followed within their scheme, with the client certificate, as WinINet follows them.
struct TRedirectCase {
    const char* Name;
    bool Secure;
    const char* Verb;
    int Status;
    // Relative is a path on the same server, OtherServer another server of the same scheme,
    // OtherScheme a server of the other scheme, Ftp an ftp address, and Unreachable an https
    // address on a free port.
    enum { Relative, OtherServer, OtherScheme, Ftp, Unreachable } Target;
    int Hops;          // redirects before the one of Status (each a 302 to the next)
    QByteArray Answer; // what the final server saw ("method|body|peer"); empty when it fails
    quint32 Code;      // the send's error when it fails
};

void PrintTo(const TRedirectCase& c, std::ostream* os) {
    *os << c.Name;
}

class InetRedirectTest : public InetTest, public ::testing::WithParamInterface<TRedirectCase> {
protected:
    // Adds /hop/N, /moved and /seen to a server; targetOf is read at each request, so a location
    // set after the servers start still applies.
    static void AddRedirects(TTestServer& server, const std::function<QString()>& targetOf) {
        server.Http().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // /hop/N redirects to /hop/N-1 and /hop/1 to /seen, so /hop/3 gives three 302s: to
            // /hop/2, /hop/1 and /seen.
            const int left = std::stoi(req.matches[1]);
            res.set_redirect(left > 1 ? "/hop/" + std::to_string(left - 1) : std::string("/seen"), 302);
        });
        const auto redirect = [targetOf](const httplib::Request& req, httplib::Response& res) {
            // The status comes from the status query parameter, so one route serves every code of
            // the table.
            res.status = std::stoi(req.get_param_value("status"));
            res.set_header("Location", targetOf().toStdString());
            res.set_content("moved", "text/plain");
        };
        server.Http().Get("/moved", redirect);
        server.Http().Post("/moved", redirect);
        // Reports method, body and the client's common name separated by '|'; a plain server sees
        // no certificate, which gives "GET||".
        const auto seen = [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + '|' + req.body + '|' +
                                TTestServer::PeerCommonName(req).toStdString(),
                            "text/plain");
        };
        server.Http().Get("/seen", seen);
        server.Http().Post("/seen", seen);
    }
};

TEST_P(InetRedirectTest, FollowedWithinTheScheme) {
    const TRedirectCase& c = GetParam();
    const auto secureServer = [] {
        return std::make_unique<TTestServer>(TestPkiFile(u"server.pem"_s), TestPkiFile(u"server.key"_s),
                                             TestPkiFile(u"ca.pem"_s));
    };
    // other has the scheme of first, otherScheme the opposite one.
    auto other = c.Secure ? secureServer() : std::make_unique<TTestServer>();
    auto otherScheme = c.Secure ? std::make_unique<TTestServer>() : secureServer();
    QString location;
    auto first = c.Secure ? secureServer() : std::make_unique<TTestServer>();
    // first's Location is read through the captured reference and filled in below, once all three
    // servers have been started.
    AddRedirects(*first, [&location] { return location; });
    AddRedirects(*other, [] { return u"/seen"_s; });
    AddRedirects(*otherScheme, [] { return u"/seen"_s; });
    ASSERT_TRUE(first->Start() && other->Start() && otherScheme->Start());
    switch (c.Target) {
    case TRedirectCase::Relative:
        // Hops of 9 gives /hop/9: /moved's own redirect plus nine hops makes 10 redirects, which
        // succeed, while Hops of 10 makes 11, which fail with ERROR_HTTP_REDIRECT_FAILED.
        location = c.Hops > 0 ? u"/hop/"_s + QString::number(c.Hops) : u"/seen"_s;
        break;
    case TRedirectCase::OtherServer:
        location = other->Url(u"seen"_s);
        break;
    case TRedirectCase::OtherScheme:
        location = otherScheme->Url(u"seen"_s);
        break;
    case TRedirectCase::Ftp:
        location = u"ftp://127.0.0.1/seen"_s;
        break;
    case TRedirectCase::Unreachable:
        // Nothing listens on a free port, so following this redirect cannot connect.
        location = u"https://127.0.0.1:"_s + QString::number(FreeLoopbackPort()) + u"/seen"_s;
        break;
    }
    TChain chain = Open(first->Port(), u"/moved?status="_s + QString::number(c.Status),
                        c.Secure ? INTERNET_FLAG_SECURE : 0, QString::fromLatin1(c.Verb));
    // Plain requests present no certificate, so their answers end with an empty name.
    if (c.Secure) {
        ASSERT_TRUE(chain.Request->SetClientCert(FCert.get()));
    }
    // Only POST carries the body "chids=1"; the Content-Type header goes with either verb.
    const bool sent =
        chain.Request->Send(u"Content-Type: application/x-www-form-urlencoded\r\n"_s,
                            QByteArray(c.Verb) == "POST" ? QByteArray("chids=1") : QByteArray());
    // An empty Answer marks a failing case, whose send must fail with Code.
    if (c.Answer.isEmpty()) {
        EXPECT_FALSE(sent);
        EXPECT_EQ(GetLastInetError(), c.Code);
        return;
    }
    ASSERT_TRUE(sent) << GetLastInetError();
    quint32 status = 0;
    ASSERT_TRUE(chain.Request->QueryStatusCode(status));
    // The status must be that of the final answer, not of a redirect.
    EXPECT_EQ(status, 200u) << "the status of the final answer";
    bool ok = false;
    EXPECT_EQ(QString::fromUtf8(ReadAll(*chain.Request, ok)), QString::fromUtf8(c.Answer));
    EXPECT_TRUE(ok);
}

// The common name of client.pem as /seen reports it.
const QByteArray ByCert = "Иванов Иван Иванович";

// 301, 302 and 303 turn POST into GET without the body, 307 and 308 keep POST and its body, the
// certificate is presented again to another TLS server, ten redirects pass and eleven fail, and a
// change of scheme or an ftp target fails with a code for its direction and verb.
INSTANTIATE_TEST_SUITE_P(
    Cases, InetRedirectTest,
    ::testing::Values(
        TRedirectCase{"GetRelative302", true, "GET", 302, TRedirectCase::Relative, 0, "GET||" + ByCert, 0},
        TRedirectCase{"GetToAnotherTlsServerWithTheCertificate", true, "GET", 301, TRedirectCase::OtherServer,
                      0, "GET||" + ByCert, 0},
        TRedirectCase{"Post301AsGet", true, "POST", 301, TRedirectCase::Relative, 0, "GET||" + ByCert, 0},
        TRedirectCase{"Post302AsGet", true, "POST", 302, TRedirectCase::OtherServer, 0, "GET||" + ByCert, 0},
        TRedirectCase{"Post303AsGet", true, "POST", 303, TRedirectCase::Relative, 0, "GET||" + ByCert, 0},
        TRedirectCase{"Post307StaysPost", true, "POST", 307, TRedirectCase::Relative, 0,
                      "POST|chids=1|" + ByCert, 0},
        TRedirectCase{"Post308StaysPost", true, "POST", 308, TRedirectCase::OtherServer, 0,
                      "POST|chids=1|" + ByCert, 0},
        TRedirectCase{"PlainGet302", false, "GET", 302, TRedirectCase::OtherServer, 0, "GET||", 0},
        TRedirectCase{"PlainGet301Relative", false, "GET", 301, TRedirectCase::Relative, 0, "GET||", 0},
        TRedirectCase{"TenRedirects", true, "GET", 302, TRedirectCase::Relative, 9, "GET||" + ByCert, 0},
        TRedirectCase{"ElevenRedirects", true, "GET", 302, TRedirectCase::Relative, 10, "",
                      ERROR_HTTP_REDIRECT_FAILED},
        TRedirectCase{"GetFromHttpsToHttp", true, "GET", 302, TRedirectCase::OtherScheme, 0, "",
                      ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR},
        TRedirectCase{"PostFromHttpsToHttp", true, "POST", 303, TRedirectCase::OtherScheme, 0, "",
                      ERROR_INTERNET_HTTPS_HTTP_SUBMIT_REDIR},
        TRedirectCase{"PlainGetToHttps", false, "GET", 302, TRedirectCase::OtherScheme, 0, "",
                      ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR},
        TRedirectCase{"GetToFtp", true, "GET", 301, TRedirectCase::Ftp, 0, "", ERROR_HTTP_REDIRECT_FAILED},
        // The redirect's headers are not the answer: a host that cannot be reached fails the send.
        TRedirectCase{"GetToAHostThatCannotBeReached", true, "GET", 302, TRedirectCase::Unreachable, 0, "",
                      ERROR_INTERNET_CANNOT_CONNECT}),
    [](const ::testing::TestParamInfo<TRedirectCase>& info) { return std::string(info.param.Name); });

// The read must fail with ERROR_INTERNET_CONNECTION_ABORTED before the 100000 bytes of the full
// body arrive, and the bytes read so far are still handed out.
TEST_F(InetTest, ServerClosingMidBodyFailsTheRead) {
    auto server = Server();
    ASSERT_TRUE(server->Start());
    TChain chain = Open(server->Port(), u"/cut"_s);
    chain.Request->SetClientCert(FCert.get());
    ASSERT_TRUE(chain.Request->Send()) << GetLastInetError();
    bool ok = true;
    const QByteArray got = ReadAll(*chain.Request, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastInetError(), ERROR_INTERNET_CONNECTION_ABORTED);
    EXPECT_LT(got.size(), 100000);
}

// A low-speed limit of 1000 ms ends the stalled transfer well before the 30 s bound.
TEST_F(InetTest, StalledServerTimesOut) {
    auto server = Server();
    ASSERT_TRUE(server->Start());
    TChain chain = Open(server->Port(), u"/stall"_s);
    // Fields not named keep their default values.
    chain.Session->SetTimeouts({.ConnectMs = 5000, .LowSpeedMs = 1000});
    chain.Request->SetClientCert(FCert.get());
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(chain.Request->Send());
    EXPECT_EQ(GetLastInetError(), ERROR_INTERNET_TIMEOUT);
    EXPECT_LT(timer.elapsed(), 30000);
}

// The cancel check is set 300 ms later from another thread while Send waits on the stalled server.
TEST_F(InetTest, CancelCheckStopsAStalledTransfer) {
    auto server = Server();
    ASSERT_TRUE(server->Start());
    TChain chain = Open(server->Port(), u"/stall"_s);
    std::atomic<bool> stop{false};
    // The check reads an atomic because the stopper thread writes it.
    chain.Session->SetCancelCheck([&stop] { return stop.load(); });
    chain.Request->SetClientCert(FCert.get());
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(chain.Request->Send());
    stopper.join();
    EXPECT_EQ(GetLastInetError(), ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_LT(timer.elapsed(), 20000);
}

// The time limit of a request ends a transfer that would go on, before the headers or after them;
// the session's stall time-out is far away here.
TEST_F(InetTest, TimeLimitEndsATransferThatGoesOn) {
    // A server with only the two routes below and no shared handlers.
    TTestServer server(TestPkiFile(u"server.pem"_s), TestPkiFile(u"server.key"_s), TestPkiFile(u"ca.pem"_s));
    TTestServer::TTrickleLog trickle;
    // The trickle log records the client leaving, which is checked at the end.
    server.Http().Get("/trickle", server.Trickle(trickle, 100, 200));
    server.Http().Get("/stall", server.Stall());
    ASSERT_TRUE(server.Start());
    const struct {
        QString Object;
        bool Sent; // the headers came before the limit
    } cases[] = {{u"/trickle"_s, true}, {u"/stall"_s, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Object.toStdString());
        TChain chain = Open(server.Port(), c.Object);
        // A stall time-out of 600000 ms, ten minutes, leaves only the 1500 ms time limit to end
        // these transfers.
        chain.Session->SetTimeouts({.LowSpeedMs = 600000});
        chain.Request->SetClientCert(FCert.get());
        chain.Request->SetTimeLimit(1500);
        // For /trickle the headers come before the limit, so Send succeeds and the limit ends the
        // read; for /stall nothing comes, so Send itself fails.
        ASSERT_EQ(chain.Request->Send(), c.Sent) << GetLastInetError();
        if (c.Sent) {
            QByteArray got;
            // ReadAll fails yet keeps what arrived, between 1 and 99 bytes.
            EXPECT_FALSE(chain.Request->ReadAll(got));
            EXPECT_GT(got.size(), 0) << "the part that came is handed out";
            EXPECT_LT(got.size(), 100);
        }
        // Both transfers end with ERROR_INTERNET_TIMEOUT, whether the limit struck in Send or in
        // ReadAll.
        EXPECT_EQ(GetLastInetError(), ERROR_INTERNET_TIMEOUT);
    }
    // Waits up to HangGuardMs for the trickle server to see the client leave, one time only.
    EXPECT_TRUE(QTest::qWaitFor([&] { return trickle.ClientLeft == 1; }, HangGuardMs))
        << "hang guard: the trickle was broken off before its end";
}

// The bound on a body holds only for the answer taken whole into memory; the read loop hands out a
// body of any size.
TEST_F(InetTest, OnlyTheAnswerTakenIntoMemoryIsBounded) {
    auto server = Server();
    ASSERT_TRUE(server->Start());
    TChain chain = Open(server->Port(), u"/exact"_s);
    // A MaxBody of 1000 is below the 10240 bytes of /exact.
    chain.Session->SetTimeouts({.MaxBody = 1000});
    chain.Request->SetClientCert(FCert.get());
    ASSERT_TRUE(chain.Request->Send());
    bool ok = false;
    // The read loop is not held to MaxBody and gets all 10240 bytes.
    EXPECT_EQ(ReadAll(*chain.Request, ok), QByteArray(10240, 'x'));
    EXPECT_TRUE(ok) << GetLastInetError();

    // Sent again, this time to take the whole answer into memory, which fails because it exceeds
    // 1000 bytes.
    ASSERT_TRUE(chain.Request->Send());
    QByteArray whole;
    EXPECT_FALSE(chain.Request->ReadAll(whole));
    EXPECT_EQ(GetLastInetError(), ERROR_HTTP_INVALID_SERVER_RESPONSE);
}

// The body is handed out as it arrives: the server sends the rest of it only once the first part has
// been read.
TEST_F(InetTest, BodyIsReadAsItArrives) {
    // The first part is 64 KiB of a 4 MiB body.
    constexpr size_t First = 64 * 1024;
    constexpr size_t Total = 4 * 1024 * 1024;
    std::atomic<bool> firstRead{false};
    std::atomic<bool> restAwaited{false};
    auto server = std::make_unique<TTestServer>(TestPkiFile(u"server.pem"_s), TestPkiFile(u"server.key"_s),
                                                TestPkiFile(u"ca.pem"_s));
    server->Http().Get("/parts", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(Total, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     // The provider is called again at offset First and waits
                                     // there until the client has read the first part or HangGuard
                                     // passes; restAwaited records whether the read ended the
                                     // wait.
                                     if (offset == First) {
                                         const auto end = std::chrono::steady_clock::now() + HangGuard;
                                         while (!firstRead && std::chrono::steady_clock::now() < end)
                                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                         restAwaited = firstRead.load();
                                     }
                                     // The first part is all 'a' and the rest all 'b', written as
                                     // one part of Total - First bytes.
                                     const std::string part(offset < First ? First : Total - First,
                                                            static_cast<char>('a' + (offset > 0)));
                                     return sink.write(part.data(), part.size());
                                 });
    });
    ASSERT_TRUE(server->Start());
    TChain chain = Open(server->Port(), u"/parts"_s);
    chain.Request->SetClientCert(FCert.get());
    ASSERT_TRUE(chain.Request->Send()) << GetLastInetError();
    QByteArray buffer(10240, '\0');
    qint64 count = 0;
    ASSERT_TRUE(chain.Request->Read(buffer.data(), buffer.size(), count));
    EXPECT_GT(count, 0);
    // An 'a' shows the first Read returned before the server sent the rest.
    EXPECT_EQ(buffer[0], 'a');
    // Releases the server to send the rest of the body.
    firstRead = true;
    size_t total = size_t(count);
    while (chain.Request->Read(buffer.data(), buffer.size(), count) && count > 0)
        total += size_t(count);
    // The loop must end on a successful 0-byte read, not on a failure.
    EXPECT_EQ(count, 0) << GetLastInetError();
    EXPECT_EQ(total, Total);
    // The last bytes read belong to the second part.
    EXPECT_EQ(buffer[0], 'b');
    EXPECT_TRUE(restAwaited) << "the whole body was awaited before any of it was handed out";
}

// Connections are reused only under the identity they were opened with; the server must always see
// the identity of the request at hand.
TEST_F(InetTest, IdentitiesNeverShareAConnectionOrTlsSession) {
    auto server = Server();
    ASSERT_TRUE(server->Start());
    // The second identity, from client-nopin.pem and its key.
    auto other = LoadPemClientCert(TestPkiFile(u"client-nopin.pem"_s), TestPkiFile(u"client-nopin.key"_s));
    ASSERT_TRUE(other);
    auto session = TInetSession::Open(u"OrdvikAgent 1.0"_s);
    auto connection = TInetConnection::Open(*session, u"127.0.0.1"_s, static_cast<quint16>(server->Port()));
    // Each call opens a new request on the same connection object, sends it with the given
    // certificate and returns the name and source port from /whoami; the name may contain spaces,
    // so only the last word is the port.
    const auto ask = [&](const TClientCertContext* cert) {
        auto request = TInetRequest::Open(*connection, u"GET"_s, u"/whoami"_s, INTERNET_FLAG_SECURE);
        request->SetClientCert(cert);
        EXPECT_TRUE(request->Send()) << GetLastInetError();
        bool ok = false;
        const QStringList answer = QString::fromUtf8(ReadAll(*request, ok)).split(u' ');
        return std::pair(answer.mid(0, answer.size() - 1).join(u' '), answer.last());
    };
    const auto first = ask(FCert.get());
    const auto again = ask(FCert.get());
    const auto second = ask(other.get());
    const auto back = ask(FCert.get());
    EXPECT_EQ(first.first, u"Иванов Иван Иванович"_s);
    // An equal port means the same identity reused its TCP connection.
    EXPECT_EQ(again.second, first.second) << "the same identity keeps its connection";
    EXPECT_EQ(second.first, u"Test Client Without PIN"_s);
    // The other identity got a connection of its own.
    EXPECT_NE(second.second, first.second);
    // Back on the first identity the server again sees its name, so the other identity's
    // connection was not used for it.
    EXPECT_EQ(back.first, u"Иванов Иван Иванович"_s);

    // A second session under the other identity against the same server.
    auto session2 = TInetSession::Open(u"OrdvikAgent 1.0"_s);
    auto connection2 = TInetConnection::Open(*session2, u"127.0.0.1"_s, static_cast<quint16>(server->Port()));
    auto request = TInetRequest::Open(*connection2, u"GET"_s, u"/hello"_s, INTERNET_FLAG_SECURE);
    request->SetClientCert(other.get());
    ASSERT_TRUE(request->Send());
    bool ok = false;
    EXPECT_EQ(ReadAll(*request, ok), "hello Test Client Without PIN");
}

TEST_F(InetTest, MismatchedKeyIsRefused) {
    // client.pem paired with client-nopin.key: the certificate and key do not belong together, and
    // SetClientCert refuses them before any Send.
    auto other = LoadPemClientCert(TestPkiFile(u"client.pem"_s), TestPkiFile(u"client-nopin.key"_s));
    ASSERT_TRUE(other);
    auto server = Server();
    ASSERT_TRUE(server->Start());
    TChain chain = Open(server->Port(), u"/hello"_s);
    EXPECT_FALSE(chain.Request->SetClientCert(other.get()));
    EXPECT_EQ(GetLastInetError(), ERROR_INTERNET_BAD_OPTION_VALUE);
}

// The object is path and query only: whatever it holds never changes the host or the request line.
TEST_F(InetTest, ObjectStaysOnTheConnectedHost) {
    TTestServer server;
    AddHandlers(server);
    // Answers "injected" only when a request carries an X-Injected header, which would appear only
    // if a CR LF in the object split the request.
    server.Http().set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!req.has_header("X-Injected"))
            return httplib::Server::HandlerResponse::Unhandled;
        res.set_content("injected", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    ASSERT_TRUE(server.Start());
    const struct {
        QString Object;
        QByteArray Seen;
    } cases[] = {
        {u"plain"_s, "/plain?"},
        {u"@127.0.0.2:1/x"_s, "/@127.0.0.2:1/x?"},
        {u"/a b?q=1#2"_s, "/a b?q=1#2;"},
        {u"/путь?days=7"_s, "/путь?days=7;"},
    };
    {
        // The object holds CR LF and a header line; a plain request is sent and its answer must
        // not be "injected".
        TChain chain = Open(server.Port(), u"/x\r\nX-Injected: 1"_s, 0);
        ASSERT_TRUE(chain.Request->Send());
        bool ok = false;
        EXPECT_NE(ReadAll(*chain.Request, ok), "injected");
    }
    for (const auto& c : cases) {
        TChain chain = Open(server.Port(), c.Object, 0);
        ASSERT_TRUE(chain.Request->Send()) << c.Object.toStdString() << ' ' << GetLastInetError();
        bool ok = false;
        EXPECT_EQ(ReadAll(*chain.Request, ok), c.Seen) << c.Object.toStdString();
    }
}

TEST_F(InetTest, PlainRequestIgnoresTheEnvironmentProxy) {
    TTestServer server;
    AddHandlers(server);
    ASSERT_TRUE(server.Start());
    // Both proxy variables point at a free port where nothing listens, so the send can succeed
    // only if it bypasses them.
    const QByteArray dead = "http://127.0.0.1:" + QByteArray::number(FreeLoopbackPort());
    qputenv("http_proxy", dead);
    qputenv("HTTPS_PROXY", dead);
    TChain chain =
        Open(server.Port(), u"/ordvikagent.xml"_s,
             INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_PRAGMA_NOCACHE);
    ASSERT_TRUE(chain.Request->Send()) << GetLastInetError();
    bool ok = false;
    EXPECT_EQ(ReadAll(*chain.Request, ok), "/ordvikagent.xml?");
    // Unset afterwards because the environment is shared by the whole process.
    qunsetenv("http_proxy");
    qunsetenv("HTTPS_PROXY");
}

TEST_F(InetTest, BadHostsAndProxyListsAreRefused) {
    auto session = TInetSession::Open(u"ua"_s);
    ASSERT_TRUE(session);
    // Empty, with a space, with user@, with a slash or with a question mark: each host is refused
    // with ERROR_INTERNET_INVALID_URL.
    for (const QString& host : {u""_s, u"a b"_s, u"evil@127.0.0.1"_s, u"h/x"_s, u"h?x"_s}) {
        EXPECT_FALSE(TInetConnection::Open(*session, host, 443)) << host.toStdString();
        EXPECT_EQ(GetLastInetError(), ERROR_INTERNET_INVALID_URL);
    }
    // A host name in non-Latin letters is taken.
    EXPECT_TRUE(TInetConnection::Open(*session, u"сервер.рф"_s, 443));
    // Proxy lists with an empty host, port 0 or a port that is not a number are each refused with
    // ERROR_INTERNET_BAD_OPTION_VALUE, while a list with a host and port 3128 for each scheme is
    // taken.
    for (const QString& list : {u"http=http://:3128 https=https://:3128"_s, u"http=http://p:0"_s,
                                u"http=http://p:x https=https://p:x"_s}) {
        EXPECT_FALSE(TInetSession::Open(u"ua"_s, list)) << list.toStdString();
        EXPECT_EQ(GetLastInetError(), ERROR_INTERNET_BAD_OPTION_VALUE);
    }
    EXPECT_TRUE(TInetSession::Open(u"ua"_s, u"http=http://proxy:3128 https=https://proxy:3128"_s));
}

} // namespace
