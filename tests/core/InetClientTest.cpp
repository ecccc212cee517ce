// The WinINet client conventions: address rules, step lines, read loop, stop, proxy credentials.

#include "core/InetClient.h"

#include "core/TextUtils.h"

#include "TestPki.h"
#include "TestServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// UserAgentString puts the version after a fixed product word; ProxyList names the same host and
// port once per scheme, http first and then https, with one blank between them.
TEST(InetConventionsTest, UserAgentAndProxyList) {
    EXPECT_EQ(UserAgentString(u"1.0"_s), u"OrdvikAgent 1.0"_s);
    EXPECT_EQ(ProxyList(u"proxy.local"_s, 3128),
              u"http=http://proxy.local:3128 https=https://proxy.local:3128"_s);
}

TEST(InetConventionsTest, AddressSplitAndObjectPath) {
    // The rows show the splitting rules. Any scheme or leading // is dropped. A port after the
    // colon wins over the default. The path keeps its slash before the object, or gains one. An
    // empty address gives an empty host at the default port. For example,
    // "h.example:8443/notify/api" splits into host h.example, port 8443 and object
    // /notify/api/notice_view.do, and port 70000 is kept as given.
    const struct {
        QString Address;
        QString Host;
        int Port;
        QString Object;
    } cases[] = {
        {u"https://h.example:8443/notify/api/"_s, u"h.example"_s, 8443, u"/notify/api/notice_view.do"_s},
        {u"h.example:8443/notify/api"_s, u"h.example"_s, 8443, u"/notify/api/notice_view.do"_s},
        {u"https://h.example"_s, u"h.example"_s, 443, u"/notice_view.do"_s},
        {u"h.example"_s, u"h.example"_s, 443, u"/notice_view.do"_s},
        {u"http://h.example/a/b/"_s, u"h.example"_s, 443, u"/a/b/notice_view.do"_s},
        {u"ftp://h.example:$1BB"_s, u"h.example"_s, 443, u"/notice_view.do"_s},
        {u"//h.example:70000/x"_s, u"h.example"_s, 70000, u"/x/notice_view.do"_s},
        {u""_s, u""_s, 443, u"/notice_view.do"_s},
    };
    for (const auto& c : cases) {
        const TServerAddress split = SplitServerAddress(c.Address, NotificationServerPort);
        EXPECT_EQ(split.Host, c.Host) << c.Address.toStdString();
        EXPECT_EQ(split.Port, c.Port) << c.Address.toStdString();
        // ObjectPath uses the same addresses, so each row checks it as well; the address is
        // printed with any failure.
        EXPECT_EQ(ObjectPath(c.Address, u"notice_view.do"_s), c.Object) << c.Address.toStdString();
    }
    // The default comes only from the second argument: UpdateServerPort gives 80 even for an https
    // address.
    EXPECT_EQ(SplitServerAddress(u"https://upd.example/files/"_s, UpdateServerPort).Port, 80);
    // A port text that does not convert, or an empty one after the colon, throws EConvertError
    // rather than falling back to the default.
    EXPECT_THROW(SplitServerAddress(u"https://h.example:84a3/"_s, 443), EConvertError);
    EXPECT_THROW(SplitServerAddress(u"https://h.example:/"_s, 443), EConvertError);
}

using TLines = std::vector<std::pair<QString, int>>;

// Each test gets a fresh TLS test server built from the test PKI files and a client certificate
// loaded from PEM; FLines records every (text, code) step line a client logs, so tests compare
// exact texts and codes.
class InetClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any client exists, so TLS checks that read SSL_CERT_FILE trust the test CA.
        qputenv("SSL_CERT_FILE", QFile::encodeName(TestPkiFile(u"ca.pem"_s)));
        FCert = LoadPemClientCert(TestPkiFile(u"client.pem"_s), TestPkiFile(u"client.key"_s));
        ASSERT_TRUE(FCert);
        FServer = std::make_unique<TTestServer>(TestPkiFile(u"server.pem"_s), TestPkiFile(u"server.key"_s),
                                                TestPkiFile(u"ca.pem"_s));
        AddHandlers(*FServer);
        ASSERT_TRUE(FServer->Start());
    }

    // Static, so a second plain server in later tests serves the same paths. The catch-all pattern
    // is added last because httplib tries handlers in the order they were added; added first, it
    // would also answer /empty and the others.
    static void AddHandlers(TTestServer& server) {
        auto& http = server.Http();
        http.Get("/empty",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
        http.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
            // Bodies of 0, 10240 and 30000 bytes give the Complete rows of ReadLoopOutcomes; /cut
            // gives its Failed row, and /stall feeds the stop and timeout tests.
            res.set_content(std::string(10240, 'x'), "application/octet-stream");
        });
        http.Get("/large", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(30000, 'z'), "application/octet-stream");
        });
        http.Get("/cut", TTestServer::CutBody(100000, 20000));
        http.Get("/stall", server.Stall());
        // Answers with the path, a blank and the common name of the client certificate; a plain
        // server has no client certificate, so its text ends in a bare blank, as
        // "/upd/ordvikagent.xml " shows.
        http.Get(R"(/(.*))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.path + ' ' + TTestServer::PeerCommonName(req).toStdString(), "text/plain");
        });
    }

    // The log callback stores each line in FLines; stopped is handed on as given, so tests that
    // never stop pass an empty function.
    std::unique_ptr<TInetClient> Client(std::function<bool()> stopped = {}) {
        auto client = std::make_unique<TInetClient>(
            [this](const QString& text, int code) { FLines.emplace_back(text, code); }, std::move(stopped));
        client->ProgramVersion = u"1.0"_s;
        return client;
    }

    // Session, connection, request and certificate steps for a secure GET of object.
    static bool OpenGet(TInetClient& client, const QString& address, const QString& object,
                        const TClientCertContext* cert) {
        // The results of OpenSession and Connect are not checked here; only OpenRequest decides
        // whether OpenGet fails.
        client.OpenSession();
        client.Connect(address, NotificationServerPort);
        if (!client.OpenRequest(u"GET"_s, object, INTERNET_FLAG_SECURE, u"Запрос на прием данных создан."_s,
                                u"Не удалось создать запрос на прием данных."_s))
            return false;
        // The certificate step's result is ignored, so OpenGet still returns true when that step
        // fails; CertificateStepFailureIsLoggedAndTheRequestStays relies on this.
        client.SetClientCert(cert);
        return true;
    }

    // The texts without their codes, for tests that compare only wording or take a slice of the
    // lines.
    QStringList Texts() const {
        QStringList texts;
        for (const auto& [text, code] : FLines)
            texts << text;
        return texts;
    }

    // Owned by the fixture and handed to clients as a raw pointer; fixture members outlive the
    // clients made inside a test body.
    std::unique_ptr<TClientCertContext> FCert;
    std::unique_ptr<TTestServer> FServer;
    TLines FLines;
};

TEST_F(InetClientTest, OneCycleWritesTheStepLines) {
    auto client = Client();
    ASSERT_TRUE(OpenGet(*client, u"https://"_s + FServer->Address() + u"/notify/"_s,
                        ObjectPath(u"https://"_s + FServer->Address() + u"/notify/"_s, u"notice_view.do"_s),
                        FCert.get()));
    ASSERT_TRUE(client->Send());
    QByteArray answer;
    ASSERT_EQ(client->ReadAnswer(answer), TInetClient::TReadResult::Complete);
    EXPECT_EQ(QString::fromUtf8(answer), u"/notify/notice_view.do Иванов Иван Иванович"_s);
    client->CloseRequest(u"Запрос на прием данных закрыт."_s);
    client->CloseConnection();
    client->CloseSession();
    // On success, every open and close step logs one line with code 0, in call order; Send and
    // ReadAnswer add none.
    const TLines expected = {
        {u"Сессия связи создана."_s, 0},
        {u"Соединения создано."_s, 0},
        {u"Запрос на прием данных создан."_s, 0},
        {u"Сертификат установлен в запрос."_s, 0},
        {u"Запрос на прием данных закрыт."_s, 0},
        {u"Соединение закрыто."_s, 0},
        {u"Сессия закрыта."_s, 0},
    };
    EXPECT_EQ(FLines, expected);
    // After CloseSession the client holds no session.
    EXPECT_FALSE(client->HasSession());
}

// The scheme of an address is never looked at: the request flags alone choose TLS.
TEST_F(InetClientTest, SchemeOfTheAddressIsIgnored) {
    auto client = Client();
    ASSERT_TRUE(OpenGet(*client, u"http://"_s + FServer->Address(), u"/x"_s, FCert.get()));
    ASSERT_TRUE(client->Send()) << client->LastError();
    QByteArray answer;
    EXPECT_EQ(client->ReadAnswer(answer), TInetClient::TReadResult::Complete);
    EXPECT_EQ(QString::fromUtf8(answer), u"/x Иванов Иван Иванович"_s);

    // Built without certificate files, so this server speaks plain HTTP; the request below lacks
    // INTERNET_FLAG_SECURE even though the address says https.
    TTestServer plain;
    AddHandlers(plain);
    ASSERT_TRUE(plain.Start());
    auto update = Client();
    const QString address = u"https://"_s + plain.Address() + u"/upd"_s;
    update->OpenSession();
    ASSERT_TRUE(update->Connect(address, UpdateServerPort));
    ASSERT_TRUE(update->OpenRequest(u"GET"_s, ObjectPath(address, u"ordvikagent.xml"_s),
                                    INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION |
                                        INTERNET_FLAG_PRAGMA_NOCACHE,
                                    u"Запрос создан."_s, u"Не удалось создать запрос."_s));
    ASSERT_TRUE(update->Send()) << update->LastError();
    EXPECT_EQ(update->ReadAnswer(answer), TInetClient::TReadResult::Complete);
    // The body ends in a blank because a plain connection carries no client certificate, which
    // leaves the common name part empty.
    EXPECT_EQ(answer, "/upd/ordvikagent.xml ");
}

TEST_F(InetClientTest, PortThatIsNoNumberFailsTheConnectionWithMinusOne) {
    auto client = Client();
    client->ProxyAddr = u"127.0.0.1"_s;
    client->ProxyPort = 1;
    // With ProxyUser set, the client tries to put the proxy user and then the password into the
    // connection, even though ProxyPass is empty; with no connection, both steps fail with 12018.
    client->ProxyUser = u"user"_s;
    client->OpenSession();
    // Only the lines of Connect and OpenRequest are compared.
    FLines.clear();
    // The port text 44x3 does not convert, so Connect logs the address inside its message with
    // code -1.
    EXPECT_FALSE(client->Connect(u"https://host:44x3/notify"_s, NotificationServerPort));
    // A failed credential step ends OpenRequest before its own failure text "fail" is logged, so
    // no request line appears.
    EXPECT_FALSE(client->OpenRequest(u"GET"_s, u"/"_s, INTERNET_FLAG_SECURE, u"ok"_s, u"fail"_s));
    // Closing a connection that was never made adds no line.
    client->CloseConnection();
    const TLines expected = {
        {u"Не удалось создать соединение. Порт в адресе сервера \"https://host:44x3/notify\" не является "
         u"целым "
         u"числом."_s,
         -1},
        {u"Не удалось установить пользователя прокси в соединение."_s, 12018},
        {u"Не удалось установить пароль пользователя прокси в соединение."_s, 12018},
    };
    EXPECT_EQ(FLines, expected);
}

TEST_F(InetClientTest, EmptyAddressFailsTheConnectionStep) {
    auto client = Client();
    client->OpenSession();
    FLines.clear();
    // An empty address splits into an empty host without throwing, so the failure comes from the
    // connection step itself, with code 12005 and no conversion message.
    EXPECT_FALSE(client->Connect(QString(), UpdateServerPort));
    const TLines expected = {{u"Не удалось создать соединение."_s, 12005}};
    EXPECT_EQ(FLines, expected);
}

TEST_F(InetClientTest, CertificateStepFailureIsLoggedAndTheRequestStays) {
    auto client = Client();
    // A null certificate makes the certificate step fail, yet OpenGet still returns true.
    ASSERT_TRUE(OpenGet(*client, FServer->Address(), u"/x"_s, nullptr));
    EXPECT_EQ(FLines.back(), std::pair(u"Не удалось установить сертификат в запрос."_s, 12009));
    // The failed step keeps the request open, and Send on that request then fails with 12044.
    EXPECT_TRUE(client->HasRequest());
    EXPECT_FALSE(client->Send());
    EXPECT_EQ(client->LastError(), 12044);
}

TEST_F(InetClientTest, ReadLoopOutcomes) {
    const struct {
        QString Object;
        TInetClient::TReadResult Result;
        qsizetype Size;
        int Error;
    } cases[] = {
        {u"/empty"_s, TInetClient::TReadResult::Complete, 0, 0},
        {u"/exact"_s, TInetClient::TReadResult::Complete, 10240, 0},
        {u"/large"_s, TInetClient::TReadResult::Complete, 30000, 0},
        {u"/cut"_s, TInetClient::TReadResult::Failed, 0, 12030},
    };
    for (const auto& c : cases) {
        auto client = Client();
        ASSERT_TRUE(OpenGet(*client, FServer->Address(), c.Object, FCert.get()));
        ASSERT_TRUE(client->Send()) << c.Object.toStdString();
        // Pre-filled, so each row also shows that ReadAnswer replaces the buffer: Complete leaves
        // exactly the body, and the Failed /cut read leaves it empty.
        QByteArray answer = "stale";
        EXPECT_EQ(client->ReadAnswer(answer), c.Result) << c.Object.toStdString();
        EXPECT_EQ(answer.size(), c.Size) << c.Object.toStdString();
        if (c.Error) {
            EXPECT_EQ(client->LastError(), c.Error);
        }
    }
}

TEST_F(InetClientTest, StopDuringTheReadLoopDropsTheAnswerWithoutALine) {
    std::atomic<int> checksLeft{-1}; // -1: not stopping
    // Counts down the stop checks still allowed to pass: -1 never stops, 0 stops at every check,
    // and n lets n checks pass first. With 1, the first call sees 1, drops it to 0 and returns
    // false; the next call sees 0 and returns true.
    auto client = Client([&checksLeft] {
        if (checksLeft <= 0)
            return checksLeft == 0;
        --checksLeft;
        return false;
    });
    ASSERT_TRUE(OpenGet(*client, FServer->Address(), u"/large"_s, FCert.get()));
    ASSERT_TRUE(client->Send());
    // Taken after Send, so any line the read loop logged would show in the count.
    const size_t lines = FLines.size();
    checksLeft = 1; // the loop's first test passes, the test after the first read stops
    QByteArray answer;
    EXPECT_EQ(client->ReadAnswer(answer), TInetClient::TReadResult::Stopped);
    // A stopped read empties the answer and logs no line.
    EXPECT_TRUE(answer.isEmpty());
    EXPECT_EQ(FLines.size(), lines);
}

TEST_F(InetClientTest, StopSkipsStepsButNotTheCloseSteps) {
    std::atomic<bool> stop{false};
    auto client = Client([&stop] { return stop.load(); });
    ASSERT_TRUE(OpenGet(*client, FServer->Address(), u"/x"_s, FCert.get()));
    // From here on every stop check is true: SetClientCert refuses without a line and OpenSession
    // does nothing, but each close step still runs and logs.
    stop = true;
    FLines.clear();
    EXPECT_FALSE(client->SetClientCert(FCert.get()));
    // With no text given, CloseRequest logs the generic "Запрос закрыт.".
    client->CloseRequest();
    client->CloseConnection();
    client->OpenSession();
    client->CloseSession();
    EXPECT_EQ(Texts(), (QStringList{u"Запрос закрыт."_s, u"Соединение закрыто."_s, u"Сессия закрыта."_s}));
}

TEST_F(InetClientTest, StopCancelsAStalledSend) {
    std::atomic<bool> stop{false};
    auto client = Client([&stop] { return stop.load(); });
    ASSERT_TRUE(OpenGet(*client, FServer->Address(), u"/stall"_s, FCert.get()));
    // Sets the stop flag from another thread 300 ms in, while Send is still waiting on the stalled
    // answer.
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(client->Send());
    stopper.join();
    EXPECT_EQ(client->LastError(), 12017);
    // Send returns on the stop with 12017; the 20 s bound shows it did not wait out a timeout
    // instead.
    EXPECT_LT(timer.elapsed(), 20000);
    // The owner's own stop is no failure to report.
    const size_t lines = FLines.size();
    // Once the stop is set, LogFailure adds no line.
    client->LogFailure(u"Не удалось послать запрос."_s);
    EXPECT_EQ(FLines.size(), lines);
}

TEST_F(InetClientTest, StalledServerTimesOutWithTheSessionTimeouts) {
    auto client = Client();
    // Lowers the low-speed limit to 1000 ms, so the stalled answer ends Send soon, with 12002.
    client->Timeouts.LowSpeedMs = 1000;
    ASSERT_TRUE(OpenGet(*client, FServer->Address(), u"/stall"_s, FCert.get()));
    EXPECT_FALSE(client->Send());
    EXPECT_EQ(client->LastError(), 12002);
}

// Through tinyproxy demanding Basic authentication; CONNECT for the TLS server, plain forwarding
// for the update server.
class InetProxyTest : public InetClientTest {
protected:
    void SetUp() override {
        // Checked before the base SetUp, so a missing tinyproxy skips the test without starting a
        // server.
        if (TTestProxy::Executable().isEmpty())
            GTEST_SKIP() << "tinyproxy is not installed";
        InetClientTest::SetUp();
        // The proxy accepts only the user and password given here; the list carries the TLS
        // server's port.
        FProxy = std::make_unique<TTestProxy>(u"agent"_s, u"s3cret"_s, QList<int>{FServer->Port()});
        ASSERT_TRUE(FProxy->Start()) << FProxy->LogText().toStdString();
    }

    // Each proxy test builds its client with the proxy's address and port plus the credentials
    // under test.
    std::unique_ptr<TInetClient> ProxiedClient(const QString& user, const QString& password) {
        auto client = Client();
        client->ProxyAddr = u"127.0.0.1"_s;
        client->ProxyPort = FProxy->Port();
        client->ProxyUser = user;
        client->ProxyPass = password;
        return client;
    }

    std::unique_ptr<TTestProxy> FProxy;
};

TEST_F(InetProxyTest, CredentialCases) {
    const QString userSet = u"Пользователь прокси установлен в соединение."_s;
    const QString passwordSet = u"Пароль пользователя прокси установлен в соединение."_s;
    const struct {
        const char* Name;
        QString User, Password;
        bool Passes;
        QStringList CredentialLines;
    } cases[] = {
        {"right credentials", u"agent"_s, u"s3cret"_s, true, {userSet, passwordSet}},
        {"user set, password empty", u"agent"_s, u""_s, false, {userSet, passwordSet}},
        {"user empty, password set", u""_s, u"s3cret"_s, false, {}},
        {"wrong password", u"agent"_s, u"wrong"_s, false, {userSet, passwordSet}},
    };
    for (const auto& c : cases) {
        FLines.clear();
        auto client = ProxiedClient(c.User, c.Password);
        ASSERT_TRUE(OpenGet(*client, FServer->Address(), u"/via-proxy"_s, FCert.get())) << c.Name;
        // The first two lines are the session and connection lines, so the credential lines start
        // at index 2; an empty user sets no credentials, and that row expects none.
        EXPECT_EQ(Texts().mid(2, c.CredentialLines.size()), c.CredentialLines) << c.Name;
        const bool sent = client->Send();
        EXPECT_EQ(sent, c.Passes) << c.Name << ' ' << FProxy->LogText().toStdString();
        if (!sent) {
            // Every refused row fails Send with 12020, the one with the user set and an empty
            // password included.
            EXPECT_EQ(client->LastError(), 12020) << c.Name;
            continue;
        }
        QByteArray answer;
        EXPECT_EQ(client->ReadAnswer(answer), TInetClient::TReadResult::Complete);
        EXPECT_EQ(QString::fromUtf8(answer), u"/via-proxy Иванов Иван Иванович"_s);
    }
    // The proxy log shows the TLS requests reached the server through CONNECT.
    EXPECT_TRUE(FProxy->LogText().contains(u"CONNECT"_s));
}

TEST_F(InetProxyTest, PlainRequestsAreForwarded) {
    TTestServer plain;
    AddHandlers(plain);
    ASSERT_TRUE(plain.Start());
    // Runs once with the right password and once with a wrong one.
    for (const QString& password : {u"s3cret"_s, u"wrong"_s}) {
        auto client = ProxiedClient(u"agent"_s, password);
        client->OpenSession();
        ASSERT_TRUE(client->Connect(plain.Address(), UpdateServerPort));
        ASSERT_TRUE(client->OpenRequest(u"GET"_s, u"/ordvikagent.xml"_s, INTERNET_FLAG_NO_CACHE_WRITE,
                                        u"ok"_s, u"fail"_s));
        ASSERT_TRUE(client->Send()) << client->LastError();
        quint32 status = 0;
        // Request() gives the open request, and QueryStatusCode reads the HTTP status of the
        // answer it received.
        ASSERT_TRUE(client->Request()->QueryStatusCode(status));
        // A refusing proxy answers a plain request itself; the caller sees it as the status.
        if (password == u"wrong"_s) {
            EXPECT_NE(status, 200u);
        } else {
            EXPECT_EQ(status, 200u);
        }
    }
}

} // namespace
