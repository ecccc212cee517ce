// The acknowledgement POST and the notification GET of a poll, over real TLS with client certificates
// against a loopback server, on a real database file and a real polling thread.

#include <QFile>
#include <QStringList>
#include <condition_variable>
#include <memory>

#include "AnswerSample.h"
#include "PollingTestSupport.h"
#include "TestPki.h"
#include "TestServer.h"

using namespace std::chrono_literals;

namespace {

// The expected log lines of a poll in their usual order, all with code 0; PollDone's text includes
// the numbers the thread prints at the end of a poll.
const TLogLine PollStarted{QStringLiteral("Опрос запущен."), 0};
const TLogLine SessionOpened{QStringLiteral("Сессия связи создана."), 0};
const TLogLine Connected{QStringLiteral("Соединения создано."), 0};
const TLogLine PostOpened{QStringLiteral("Запрос на отправку данных создан."), 0};
const TLogLine CertSet{QStringLiteral("Сертификат установлен в запрос."), 0};
const TLogLine Acknowledging{QStringLiteral("Гашение прочитанных сообщений."), 0};
const TLogLine PostSent{QStringLiteral("Запрос на гашение сообщений отослан."), 0};
const TLogLine AckReceived{QStringLiteral("Ответ на гашение сообщений получен."), 0};
const TLogLine PostClosed{QStringLiteral("Запрос на отправку данных закрыт."), 0};
const TLogLine GetOpened{QStringLiteral("Запрос на прием данных создан."), 0};
const TLogLine Loading{QStringLiteral("Загрузка новых сообщений."), 0};
const TLogLine GetSent{QStringLiteral("Запрос отослан."), 0};
const TLogLine Receiving{QStringLiteral("Получение данных с сервера."), 0};
const TLogLine Received{QStringLiteral("Данные получены."), 0};
const TLogLine Analysing{QStringLiteral("Анализ и сохранение полученных данных."), 0};
const TLogLine GetClosed{QStringLiteral("Запрос на прием данных закрыт."), 0};
const TLogLine Disconnected{QStringLiteral("Соединение закрыто."), 0};
const TLogLine PollDone{QStringLiteral("Опрос завершен. 0, 600000"), 0};
const TLogLine Interrupted{QStringLiteral("Поток опроса прерван."), 0};
const TLogLine SessionClosed{QStringLiteral("Сессия закрыта."), 0};
const TLogLine Finished{QStringLiteral("Поток опроса завершен."), 0};

// A line as the log shows it after " DataThread: ".
TLogLine Line(const char* text, int code = 0) {
    QString line = QString::fromUtf8(text);
    if (code != 0 && code != -1)
        line += QStringLiteral(" Ошибка ") + QString::number(code) + u'.';
    return {line, code};
}

// What the server saw of one request: Accept as often as it came, Pragma only when it came.
struct TSeen {
    // Peer is the common name of the client certificate the server saw on the TLS connection.
    std::string Method, Target, Body, ContentType, UserAgent, Peer;
    std::vector<std::string> Accept;
    std::optional<std::string> Pragma;
};

// Lets a test hold a handler until the test has seen it arrive.
class TGate {
public:
    // The count changes under the lock before notifying, so a waiter that checks later still sees
    // the arrival.
    void Arrived() {
        std::lock_guard lock(FLock);
        ++FCount;
        FSignal.notify_all();
    }
    // Returns true once any arrival has happened; with a limit of 0ms it only checks, so callers
    // can poll it inside WaitUntil.
    bool WaitArrived(std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(FLock);
        return FSignal.wait_for(lock, limit, [this] { return FCount > 0; });
    }

private:
    std::mutex FLock;
    std::condition_variable FSignal;
    int FCount = 0;
};

class NotificationExchangeTest : public TPollingDbTest {
protected:
    // SSL_CERT_FILE makes the client trust the test CA; the client certificate and its key are
    // loaded once for each test.
    void SetUp() override {
        TPollingDbTest::SetUp();
        qputenv("SSL_CERT_FILE", QFile::encodeName(TestPkiFile(QStringLiteral("ca.pem"))));
        Cert = LoadPemClientCert(TestPkiFile(QStringLiteral("client.pem")),
                                 TestPkiFile(QStringLiteral("client.key")));
        ASSERT_TRUE(Cert);
    }
    void TearDown() override {
        Worker.reset(); // ends the routine while its hand-overs are still served
        // The server goes after the worker and before the base fixture's database.
        Server.reset();
        TPollingDbTest::TearDown();
    }

    // An HTTPS server demanding a client certificate of the test CA, serving notice_check.do with
    // AckAnswer and notice_view.do with ViewAnswer below any path, unless a handler was put in first.
    TTestServer& MakeServer(const QString& certName = QStringLiteral("server"),
                            const std::function<void(TTestServer&)>& before = {},
                            const QString& clientCa = QStringLiteral("ca.pem")) {
        Server = std::make_unique<TTestServer>(TestPkiFile(certName + QStringLiteral(".pem")),
                                               TestPkiFile(certName + QStringLiteral(".key")),
                                               TestPkiFile(clientCa));
        if (before)
            before(*Server);
        // The patterns accept any leading path, so both "/notice_check.do" and
        // "/notify/api/notice_check.do" reach these handlers.
        Server->Http().Post(R"(/(?:.*/)?notice_check\.do)",
                            [this](const httplib::Request& req, httplib::Response& res) {
                                Record(req);
                                // The answer is read under the lock because handlers run on server
                                // threads while a test may call SetAnswers.
                                res.set_content(Answer(AckAnswer), "text/plain");
                            });
        Server->Http().Get(R"(/(?:.*/)?notice_view\.do)",
                           [this](const httplib::Request& req, httplib::Response& res) {
                               Record(req);
                               res.set_content(Answer(ViewAnswer), "text/xml");
                           });
        EXPECT_TRUE(Server->Start());
        return *Server;
    }

    void Record(const httplib::Request& req) {
        std::vector<std::string> accept;
        for (size_t i = 0; i < req.get_header_value_count("Accept"); ++i)
            accept.push_back(req.get_header_value("Accept", i));
        const std::optional<std::string> pragma =
            req.has_header("Pragma") ? std::optional(req.get_header_value("Pragma")) : std::nullopt;
        std::lock_guard lock(FSeenLock);
        FSeen.push_back({req.method, req.target, req.body, req.get_header_value("Content-Type"),
                         req.get_header_value("User-Agent"), TTestServer::PeerCommonName(req).toStdString(),
                         accept, pragma});
    }
    // Returns a copy taken under the lock, so the test can read it while server threads keep
    // appending.
    std::vector<TSeen> Seen() {
        std::lock_guard lock(FSeenLock);
        return FSeen;
    }
    std::string Answer(const QByteArray& value) {
        std::lock_guard lock(FSeenLock);
        return value.toStdString();
    }
    void SetAnswers(const QByteArray& ack, const QByteArray& view) {
        std::lock_guard lock(FSeenLock);
        AckAnswer = ack;
        ViewAnswer = view;
    }

    // Replaces any earlier worker. The log is cleared before attaching, so Snapshot holds only
    // this worker's lines. ProgramVersion ends up in the User-Agent the server sees, and OnData
    // records each answer handed over together with its parsed flag.
    TDataThread& MakeWorker(const QString& url, const TClientCertContext* cert) {
        Worker = std::make_unique<TDataThread>(true, cert);
        Worker->UrlServer = url;
        Worker->ProgramVersion = QStringLiteral("2.5");
        Worker->Db = Db;
        Log.Clear();
        Log.Attach(*Worker);
        Worker->OnData = [this](TThread*, const QByteArray& xml, bool parsed) {
            Data.push_back({xml, parsed});
        };
        return *Worker;
    }

    // Waits until at least n poll-end lines are logged and the thread reports state 1, the state
    // in which the tests find it between polls.
    bool WaitForPolls(int n) {
        return WaitUntil([&] {
            int done = 0;
            for (const TLogLine& line : Log.Snapshot())
                done += line.Text.startsWith(QStringLiteral("Опрос завершен."));
            return done >= n && Worker->ThreadState.load() == 1;
        });
    }
    bool StopAndWait() {
        // Asks the thread to stop and waits for state -1, which the tests treat as the thread
        // having ended.
        Worker->StopPoll();
        return WaitUntil([&] { return Worker->ThreadState.load() == -1; });
    }
    // One whole poll: its lines from "Опрос запущен." up to the end of the poll.
    std::vector<TLogLine> RunOnePoll() {
        // Starts the worker, lets exactly one poll finish, then stops it so that later lines
        // cannot join the result.
        Worker->Resume();
        EXPECT_TRUE(WaitForPolls(1));
        EXPECT_TRUE(StopAndWait());
        return Between(PollStarted, PollDone);
    }
    // Takes the lines from the first occurrence of first up to and including the next occurrence
    // of last; if last never follows, the slice runs to the end of the log.
    std::vector<TLogLine> Between(const TLogLine& first, const TLogLine& last) {
        const std::vector<TLogLine> lines = Log.Snapshot();
        auto from = std::find(lines.begin(), lines.end(), first);
        auto to = std::find(from, lines.end(), last);
        return {from, to == lines.end() ? to : to + 1};
    }

    // Read rows waiting for their acknowledgement: CHIDs 11 and 12 (12 on two rows), and an unread one.
    void SeedReadRows() {
        // Seed's third argument is the read time and its fourth the acknowledgement id, so rows 1
        // to 3 are read and row 4, with no read time, is not.
        Seed(1, 1, QStringLiteral("2024-01-01 10:00:00"), 11);
        Seed(2, 1, QStringLiteral("2024-01-01 10:00:00"), 12);
        Seed(3, 1, QStringLiteral("2024-01-01 10:00:00"), 12);
        Seed(4, 1, QString(), 13);
    }
    // Row must exist; value() throws on a missing row instead of returning false.
    bool Has(qint64 hid, const char* column) {
        return Row(hid).value().at(QString::fromLatin1(column)).has_value();
    }

    std::unique_ptr<TClientCertContext> Cert;
    std::unique_ptr<TTestServer> Server;
    std::unique_ptr<TDataThread> Worker;
    std::vector<std::pair<QByteArray, bool>> Data;
    // The answer that confirms an acknowledgement; the tests replace it through SetAnswers.
    QByteArray AckAnswer = "OK";
    // Three notifications; the first test finds them stored as HID 100 to 102.
    QByteArray ViewAnswer = SampleAnswer(3, 100);

private:
    // Guards FSeen and both answers, which server threads read while the test writes them.
    std::mutex FSeenLock;
    std::vector<TSeen> FSeen;
};

// The lines of a poll whose acknowledgement of bodyText was answered with ack and whose GET succeeded.
std::vector<TLogLine> FullPollLines(const QString& bodyText, const QString& ack) {
    // The acknowledgement body is passed in because the order of its ids is not fixed.
    return {PollStarted, SessionOpened, Connected, PostOpened, CertSet,   Acknowledging, {bodyText, 0},
            PostSent,    AckReceived,   {ack, 0},  PostClosed, GetOpened, CertSet,       Loading,
            GetSent,     Receiving,     Received,  Analysing,  GetClosed, Disconnected,  PollDone};
}

} // namespace

TEST_F(NotificationExchangeTest, FullPollAcknowledgesReadRowsThenStoresTheAnswer) {
    SeedReadRows();
    TTestServer& server = MakeServer();
    // The path "notify/api" of the address becomes the prefix of both request targets.
    TDataThread& worker = MakeWorker(server.Url(QStringLiteral("notify/api")), Cert.get());
    const std::vector<TLogLine> lines = RunOnePoll();

    const std::vector<TSeen> seen = Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Method, "POST");
    EXPECT_EQ(seen[0].Target, "/notify/api/notice_check.do");
    EXPECT_EQ(seen[0].ContentType, "application/x-www-form-urlencoded");
    // CHID 12 sits on two rows but is sent once, and the two ids may come in either order.
    EXPECT_TRUE(seen[0].Body == "chids=11,12" || seen[0].Body == "chids=12,11") << seen[0].Body;
    EXPECT_EQ(seen[1].Method, "GET");
    EXPECT_EQ(seen[1].Target, "/notify/api/notice_view.do");
    EXPECT_EQ(seen[1].Body, "");
    EXPECT_EQ(seen[0].Pragma, std::nullopt) << "the acknowledgement asks nothing of caches";
    EXPECT_EQ(seen[1].Pragma, "no-cache");
    for (const TSeen& request : seen) {
        EXPECT_EQ(request.UserAgent, "OrdvikAgent 2.5");
        EXPECT_EQ(request.Accept, std::vector<std::string>{"*/*"}) << request.Method;
        EXPECT_EQ(request.Peer, "Иванов Иван Иванович") << "the client certificate on every request";
    }

    // The log shows the POST body exactly as sent, followed by the server's answer "OK".
    EXPECT_EQ(lines, FullPollLines(QString::fromStdString(seen[0].Body), QStringLiteral("OK")));
    // Every read row got both stamps, including the two rows that share CHID 12.
    for (const qint64 hid : {1, 2, 3}) {
        EXPECT_TRUE(Has(hid, "DTSEND")) << hid;
        EXPECT_TRUE(Has(hid, "DTCHECK")) << hid;
    }
    EXPECT_FALSE(Has(4, "DTSEND")) << "an unread row is not acknowledged";
    EXPECT_FALSE(Has(4, "DTCHECK"));
    // The three notifications of ViewAnswer are stored as new rows.
    EXPECT_EQ(Count(QStringLiteral("HID BETWEEN 100 AND 102")), 3);
    ASSERT_EQ(Data.size(), 1u);
    EXPECT_EQ(Data[0].first, ViewAnswer);
    EXPECT_TRUE(Data[0].second);
    EXPECT_EQ(worker.LastError.load(), 0);
    // After the stop, the last line is the end of the thread.
    EXPECT_EQ(Log.Snapshot().back(), Finished);
}

TEST_F(NotificationExchangeTest, OnlyExactlyOkConfirms) {
    SeedReadRows();
    TTestServer& server = MakeServer();
    // Only the exact two bytes "OK" confirm; other case, trailing line ends, a leading blank,
    // empty answers and error pages do not.
    const std::pair<QByteArray, bool> cases[] = {
        {"OK", true},      {"ok", false},  {"Ok", false}, {"OK\n", false},
        {"OK\r\n", false}, {" OK", false}, {"", false},   {"<html>error</html>", false},
    };
    for (const auto& [ack, confirms] : cases) {
        // Clears the stamps so that each case acknowledges the same three rows again.
        Exec(QStringLiteral("UPDATE MSGLIST SET DTSEND=NULL, DTCHECK=NULL"));
        SetAnswers(ack, SampleAnswer(1, 100));
        // A new worker for each case, against the same server.
        MakeWorker(server.Address(), Cert.get());
        const std::vector<TLogLine> lines = RunOnePoll();
        const std::string what = "answer \"" + ack.toStdString() + '"';
        // Indexes 8 to 10 are AckReceived, the answer line and PostClosed, after the seven lines
        // up to the POST body and PostSent.
        ASSERT_GE(lines.size(), 11u) << what;
        EXPECT_EQ(lines[8], AckReceived) << what;
        EXPECT_EQ(lines[9], (TLogLine{QString::fromUtf8(ack), 0}))
            << what << ": the answer is a line of its own";
        EXPECT_EQ(lines[10], PostClosed) << what << ": no other line for an unconfirmed answer";
        for (const qint64 hid : {1, 2, 3}) {
            EXPECT_TRUE(Has(hid, "DTSEND")) << what << " row " << hid;
            // DTSEND is set whatever the answer, since the POST did go out; only DTCHECK depends
            // on the answer.
            EXPECT_EQ(Has(hid, "DTCHECK"), confirms) << what << " row " << hid;
        }
    }
}

// The answer's line, which the window also shows in its status bar, holds its first 1000 characters
// and marks a longer answer as cut; such an answer confirms nothing.
TEST_F(NotificationExchangeTest, AnswerLineHoldsTheBeginningOfALongAnswer) {
    SeedReadRows();
    TTestServer& server = MakeServer();
    const QByteArray page = QByteArray("<html>Ошибка сервера: ").repeated(100000); // 2.2 MB
    const struct {
        const char* Name;
        QByteArray Answer;
        QString Line;
    } cases[] = {
        {"1000 characters", QByteArray(1000, 'a'), QString(1000, u'a')},
        {"1001 characters", QByteArray(1001, 'a'), QString(1000, u'a') + u'…'},
        {"an error page of megabytes", page, QString::fromUtf8(page).left(1000) + u'…'},
        {"OK and more", "OK" + QByteArray(5000, ' '), QStringLiteral("OK") + QString(998, u' ') + u'…'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec(QStringLiteral("UPDATE MSGLIST SET DTSEND=NULL, DTCHECK=NULL"));
        SetAnswers(c.Answer, SampleAnswer(1, 100));
        MakeWorker(server.Address(), Cert.get());
        const std::vector<TLogLine> lines = RunOnePoll();
        ASSERT_GE(lines.size(), 11u);
        EXPECT_EQ(lines[8], AckReceived);
        EXPECT_EQ(lines[9], (TLogLine{c.Line, 0}));
        EXPECT_EQ(lines[10], PostClosed);
        EXPECT_TRUE(Has(1, "DTSEND"));
        EXPECT_FALSE(Has(1, "DTCHECK"));
    }
}

TEST_F(NotificationExchangeTest, NothingToAcknowledgeSendsNoPostAndStillClearsConfirmedRows) {
    Seed(1, 1, QStringLiteral("2024-01-01 10:00:00"), 11);
    // Row 1 is already sent and confirmed, so it is not collected, and the clean-up removes it.
    Exec(QStringLiteral("UPDATE MSGLIST SET DTSEND='2024-01-02 00:00:00', DTCHECK='2024-01-02 00:00:00'"));
    Seed(2, 1, QString(), 12); // unread: nothing to acknowledge
    ProgramOptions.ClearHistoryAtSynch = true;
    TTestServer& server = MakeServer();
    MakeWorker(server.Address(), Cert.get());
    const std::vector<TLogLine> lines = RunOnePoll();

    const std::vector<TSeen> seen = Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Method, "GET");
    // Without ids to send, none of the POST lines appear; the poll goes straight from Connected to
    // the GET.
    EXPECT_EQ(lines, (std::vector<TLogLine>{PollStarted, SessionOpened, Connected, GetOpened, CertSet,
                                            Loading, GetSent, Receiving, Received, Analysing, GetClosed,
                                            Disconnected, PollDone}));
    EXPECT_FALSE(Row(1)) << "the confirmed row went with the clean-up";
    EXPECT_TRUE(Row(2));
}

TEST_F(NotificationExchangeTest, DaysLimitTheRequest) {
    TTestServer& server = MakeServer();
    // A positive day count becomes the query "days=N"; zero and negative counts leave the target
    // without a query.
    const std::pair<int, const char*> cases[] = {{0, "/notice_view.do"},
                                                 {-3, "/notice_view.do"},
                                                 {7, "/notice_view.do?days=7"},
                                                 {30, "/notice_view.do?days=30"}};
    size_t requests = 0;
    for (const auto& [days, target] : cases) {
        TDataThread& worker = MakeWorker(server.Url(), Cert.get());
        worker.Days = days;
        RunOnePoll();
        const std::vector<TSeen> seen = Seen();
        // No read rows are seeded, so each poll adds exactly one GET.
        ASSERT_EQ(seen.size(), ++requests) << days;
        EXPECT_EQ(seen.back().Target, target) << days;
    }
}

TEST_F(NotificationExchangeTest, HttpAddressStillGoesOverTlsAndAnAnswerOfOneBufferArrivesWhole) {
    // The answer fills the read buffer exactly, so the loop needs a second read that returns nothing.
    QByteArray answer = SampleAnswer(2, 100);
    // Worked size: the markers "<!--" and "-->" are 7 bytes, so the padding of 10240 minus the
    // answer's size minus 7 makes the whole answer exactly 10240 bytes.
    answer.insert(answer.indexOf("</status>"), "<!--" + QByteArray(10240 - answer.size() - 7, 'x') + "-->");
    ASSERT_EQ(answer.size(), 10240);
    ViewAnswer = answer;
    TTestServer& server = MakeServer();
    MakeWorker(QStringLiteral("http://") + server.Address() + u'/', Cert.get());
    EXPECT_EQ(RunOnePoll().back(), PollDone);
    ASSERT_EQ(Data.size(), 1u);
    EXPECT_EQ(Data[0].first, answer);
    EXPECT_TRUE(Data[0].second);
    EXPECT_EQ(Count(QStringLiteral("HID IN (100,101)")), 2);
    ASSERT_EQ(Seen().size(), 1u);
    EXPECT_EQ(Seen()[0].Peer, "Иванов Иван Иванович");
}

// A failure of the transport fails both requests with the same code; the poll goes on to its end.
TEST_F(NotificationExchangeTest, TransportFailuresWithTheirCodes) {
    TClientCertContext unlocked(nullptr, nullptr); // stands for a certificate that cannot be presented
    const struct {
        const char* Name;
        QString ServerCert; // empty: nothing listens
        bool PresentCert;
        int Code;
        QString ClientCa = QStringLiteral("ca.pem");
    } cases[] = {
        {"connection refused", QString(), true, 12029},
        {"no client certificate", QStringLiteral("server"), false, 12044},
        {"server certificate from an unknown CA", QStringLiteral("server-otherca"), true, 12045},
        {"certificate for another host name", QStringLiteral("server-otherhost"), true, 12038},
        {"expired server certificate", QStringLiteral("server-expired"), true, 12037},
        {"client certificate refused by the server", QStringLiteral("server"), true, 12157,
         QStringLiteral("other-ca.pem")},
    };
    for (const auto& c : cases) {
        Exec(QStringLiteral("DELETE FROM MSGLIST"));
        SeedReadRows();
        Data.clear();
        // Drops the previous case's server. For the first case, nothing listens on the free
        // loopback port.
        Server.reset();
        QString address = QStringLiteral("127.0.0.1:") + QString::number(FreeLoopbackPort());
        if (!c.ServerCert.isEmpty())
            address = MakeServer(c.ServerCert, {}, c.ClientCa).Address();
        TDataThread& worker = MakeWorker(address, c.PresentCert ? Cert.get() : &unlocked);
        const std::vector<TLogLine> lines = RunOnePoll();
        // A certificate context that cannot be presented fails both certificate lines with 12009;
        // the sends then fail with the case's code all the same.
        const TLogLine cert =
            c.PresentCert ? CertSet : Line("Не удалось установить сертификат в запрос.", 12009);
        EXPECT_EQ(lines, (std::vector<TLogLine>{
                             PollStarted, SessionOpened, Connected, PostOpened, cert, Acknowledging,
                             Line("Не удалось послать запрос на гашение сообщений.", c.Code), PostClosed,
                             GetOpened, cert, Loading, Line("Не удалось послать запрос.", c.Code), GetClosed,
                             Disconnected, PollDone}))
            << c.Name;
        EXPECT_EQ(worker.LastError.load(), c.Code) << c.Name;
        // The failed send leaves DTSEND unset, so the rows stay ready for the next poll.
        EXPECT_FALSE(Has(1, "DTSEND")) << c.Name << ": an acknowledgement that did not go out";
        EXPECT_TRUE(Data.empty()) << c.Name;
        EXPECT_TRUE(Seen().empty()) << c.Name;
    }
}

TEST_F(NotificationExchangeTest, ServerClosingMidBody) {
    const struct {
        const char* Name;
        bool CutAck;
        bool CutView;
    } cases[] = {{"acknowledgement cut", true, false}, {"notifications cut", false, true}};
    for (const auto& c : cases) {
        Exec(QStringLiteral("DELETE FROM MSGLIST"));
        SeedReadRows();
        Data.clear();
        // These handlers are registered first, so they take the paths before the general ones;
        // each cuts the body of its answer.
        MakeServer(QStringLiteral("server"), [&](TTestServer& server) {
            if (c.CutAck)
                server.Http().Post(R"(/notice_check\.do)", TTestServer::CutBody(5000, 100));
            if (c.CutView)
                server.Http().Get(R"(/notice_view\.do)", TTestServer::CutBody(50000, 20000));
        });
        TDataThread& worker = MakeWorker(Server->Address(), Cert.get());
        const std::vector<TLogLine> lines = RunOnePoll();
        const int code = worker.LastError.load();
        // Both cut bodies end with the same code.
        EXPECT_EQ(code, 12030) << c.Name;
        std::vector<TLogLine> ack{PostSent, AckReceived, Line("OK"), PostClosed};
        if (c.CutAck)
            ack = {PostSent,
                   Line("Не удалось получить часть или весь ответ на запрос гашения сообщений.", code),
                   PostClosed};
        std::vector<TLogLine> view{Received, Analysing, GetClosed};
        if (c.CutView)
            view = {Line("Не удалось получить часть или все данные.", code), GetClosed};
        std::vector<TLogLine> expected{PollStarted, SessionOpened, Connected,  PostOpened,
                                       CertSet,     Acknowledging, lines.at(6)};
        expected.insert(expected.end(), ack.begin(), ack.end());
        expected.insert(expected.end(), {GetOpened, CertSet, Loading, GetSent, Receiving});
        expected.insert(expected.end(), view.begin(), view.end());
        expected.insert(expected.end(), {Disconnected, PollDone});
        EXPECT_EQ(lines, expected) << c.Name;
        EXPECT_TRUE(Has(1, "DTSEND")) << c.Name << ": the acknowledgement went out";
        // A cut acknowledgement answer still leaves DTSEND, but it never confirms.
        EXPECT_EQ(Has(1, "DTCHECK"), !c.CutAck) << c.Name;
        EXPECT_EQ(Data.size(), c.CutView ? 0u : 1u) << c.Name << ": a cut answer is not analysed";
        EXPECT_EQ(Count(QStringLiteral("HID>=100")), c.CutView ? 0 : 3) << c.Name;
    }
}

TEST_F(NotificationExchangeTest, StalledServerTimesOut) {
    MakeServer(QStringLiteral("server"),
               [](TTestServer& server) { server.Http().Get(R"(/notice_view\.do)", server.Stall()); });
    TDataThread& worker = MakeWorker(Server->Address(), Cert.get());
    // A shorter low-speed window makes the stalled GET fail within the 15 s bound checked below.
    worker.Inet().Timeouts.LowSpeedMs = 1000;
    const auto start = std::chrono::steady_clock::now();
    const std::vector<TLogLine> lines = RunOnePoll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    // The stall fails the send step itself, so GetSent and Receiving never appear.
    EXPECT_EQ(lines, (std::vector<TLogLine>{PollStarted, SessionOpened, Connected, GetOpened, CertSet,
                                            Loading, Line("Не удалось послать запрос.", 12002), GetClosed,
                                            Disconnected, PollDone}));
}

// A body trickled in below the lowest speed ends the poll with the time-out code, as a stall does; the
// window of the lowest speed is shortened here from its 30 s.
TEST_F(NotificationExchangeTest, TrickledAnswerTimesOut) {
    TTestServer::TTrickleLog trickle;
    MakeServer(QStringLiteral("server"), [&trickle](TTestServer& server) {
        server.Http().Get(R"(/notice_view\.do)", server.Trickle(trickle, 1000, 50));
    });
    TDataThread& worker = MakeWorker(Server->Address(), Cert.get());
    // The default window is 30000 ms; the test cuts it to 2000 so that the trickle, which keeps
    // sending slowly, falls below the lowest speed.
    EXPECT_EQ(worker.Inet().Timeouts.LowSpeedMs, 30000);
    worker.Inet().Timeouts.LowSpeedMs = 2000;
    const std::vector<TLogLine> lines = RunOnePoll();
    // Unlike the stall, the headers arrive here, so the failure comes during receiving, after
    // GetSent.
    EXPECT_EQ(lines, (std::vector<TLogLine>{PollStarted, SessionOpened, Connected, GetOpened, CertSet,
                                            Loading, GetSent, Receiving,
                                            Line("Не удалось получить часть или все данные.", 12002),
                                            GetClosed, Disconnected, PollDone}));
    EXPECT_TRUE(Data.empty()) << "a cut answer is not analysed";
    // The server must see the client leave, or its trickle would keep the test waiting.
    EXPECT_TRUE(WaitUntil([&] { return trickle.ClientLeft == 1; }))
        << "hang guard: the trickle was broken off before its end";
}

TEST_F(NotificationExchangeTest, PortWithLettersIsLoggedAndTheThreadKeepsPolling) {
    SeedReadRows();
    // The port "84a3" cannot be read as a number, so the connection is refused before any request.
    const QString address = QStringLiteral("https://127.0.0.1:84a3/notify/");
    TDataThread& worker = MakeWorker(address, Cert.get());
    worker.Resume();
    ASSERT_TRUE(WaitForPolls(1));
    // The forced poll logs its own line and reuses the open session, so the second poll has no
    // SessionOpened line.
    worker.ForcePoll();
    ASSERT_TRUE(WaitForPolls(2));
    const TLogLine refused{QStringLiteral("Не удалось создать соединение. Порт в адресе сервера \"") +
                               address + QStringLiteral("\" не является целым числом."),
                           -1};
    const std::vector<TLogLine> lines = Log.Snapshot();
    // The slice starts at the first poll, past the lines written while the thread starts.
    const std::vector<TLogLine> polls(std::find(lines.begin(), lines.end(), PollStarted), lines.end());
    EXPECT_EQ(polls,
              (std::vector<TLogLine>{PollStarted, SessionOpened, refused, PollDone,
                                     Line("Опрос запущен принудительно."), PollStarted, refused, PollDone}));
    EXPECT_EQ(worker.LastError.load(), -1);
    // The failed polls leave the thread waiting in state 1, not ended.
    EXPECT_EQ(worker.ThreadState.load(), 1);
    ASSERT_TRUE(StopAndWait());
    EXPECT_FALSE(Has(1, "DTSEND"));
}

TEST_F(NotificationExchangeTest, StopDuringTheAcknowledgementRead) {
    SeedReadRows();
    TGate gate;
    MakeServer(QStringLiteral("server"), [&gate](TTestServer& server) {
        server.Http().Post(R"(/notice_check\.do)",
                           [&gate, &server](const httplib::Request&, httplib::Response& res) {
                               // On its first call the provider writes the single byte "O" and
                               // signals the gate. Its next call blocks until the server stops,
                               // then returns false to end the stream. This handler does not call
                               // Record, so Seen stays empty.
                               res.set_chunked_content_provider(
                                   "text/plain", [&gate, &server](size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0) {
                                           sink.write("O", 1);
                                           gate.Arrived();
                                           return true;
                                       }
                                       server.WaitForStop(20000);
                                       return false;
                                   });
                           });
    });
    TDataThread& worker = MakeWorker(Server->Address(), Cert.get());
    worker.Resume();
    // Returns only once the server has written the first byte of the answer.
    ASSERT_TRUE(WaitUntil([&] { return gate.WaitArrived(0ms); }));
    // The send ends with the headers; give the client the moment it needs to take the first part.
    ASSERT_TRUE(WaitUntil([&] { return Log.Has(PostSent.Text); }));
    ServeFor(300ms);
    worker.StopPoll();
    ASSERT_TRUE(WaitUntil([&] { return worker.ThreadState.load() == -1; }));

    // The slice starts at Acknowledging because the thread's start-up lines come before it.
    const std::vector<TLogLine> lines = Between(Acknowledging, Finished);
    ASSERT_GE(lines.size(), 3u);
    // The send ended with the headers; the stop came during the read, which writes no line.
    EXPECT_EQ(lines, (std::vector<TLogLine>{Acknowledging, lines.at(1), PostSent, Interrupted, PostClosed,
                                            Disconnected, PollDone, SessionClosed, Finished}));
    EXPECT_TRUE(lines.at(1).Text.startsWith(QStringLiteral("chids="))) << lines.at(1).Text.toStdString();
    // The send finished before the stop, so DTSEND is set, while the confirmation never arrived.
    EXPECT_TRUE(Has(1, "DTSEND")) << "the acknowledgement went out";
    EXPECT_FALSE(Has(1, "DTCHECK"));
    EXPECT_TRUE(Seen().empty()) << "no GET after the stop";
    EXPECT_TRUE(Data.empty());
}

// A stop that cancels a transfer waiting for the server ends the poll quietly: the stop line, the
// closing lines, no failure line and no error code.
TEST_F(NotificationExchangeTest, StopDuringABlockedSendEndsThePollQuietly) {
    SeedReadRows();
    // The rows are seeded once; the notifications pass clears DTREAD so that there is nothing to
    // acknowledge and the first request is the GET.
    for (const bool inAcknowledgement : {true, false}) {
        SCOPED_TRACE(inAcknowledgement ? "acknowledgement" : "notifications");
        TGate gate;
        MakeServer(QStringLiteral("server"), [&gate, inAcknowledgement](TTestServer& server) {
            // Signals the arrival, then holds the request until the server stops or 60 s pass.
            const auto stall = [&gate, &server](const httplib::Request&, httplib::Response& res) {
                gate.Arrived();
                server.WaitForStop(60000);
                res.set_content("late", "text/plain");
            };
            if (inAcknowledgement)
                server.Http().Post(R"(/notice_check\.do)", stall);
            else
                server.Http().Get(R"(/notice_view\.do)", stall);
        });
        TDataThread& worker = MakeWorker(Server->Address(), Cert.get());
        if (!inAcknowledgement)
            Exec(QStringLiteral("UPDATE MSGLIST SET DTREAD=NULL"));
        worker.Resume();
        ASSERT_TRUE(WaitUntil([&] { return gate.WaitArrived(0ms); }));
        worker.StopPoll();
        ASSERT_TRUE(WaitUntil([&] { return worker.ThreadState.load() == -1; }));
        const TLogLine sending = inAcknowledgement ? Acknowledging : Loading;
        const TLogLine closed = inAcknowledgement ? PostClosed : GetClosed;
        // Interrupted comes directly after the send line, with no failure line between it and the
        // closing lines.
        EXPECT_EQ(Between(sending, Finished),
                  (std::vector<TLogLine>{sending, Interrupted, closed, Disconnected, PollDone, SessionClosed,
                                         Finished}));
        // A stop that cancels a transfer leaves the error code at 0, and every line has code 0.
        EXPECT_EQ(worker.LastError.load(), 0);
        for (const TLogLine& line : Log.Snapshot())
            EXPECT_EQ(line.Code, 0) << line.Text.toStdString();
        // Ends the worker before its server, in the order TearDown uses, so that the next pass
        // builds both afresh.
        Worker.reset();
        Server.reset();
    }
}

// Both requests follow the server's redirects; the acknowledgement answered 302 goes on as a GET.
TEST_F(NotificationExchangeTest, RedirectsAreFollowedWithTheCertificate) {
    SeedReadRows();
    MakeServer(QStringLiteral("server"), [this](TTestServer& server) {
        // Registered before the general handlers, these exact paths take the first requests.
        // "/new/notice_check.do" has only the GET handler here, since the redirected request
        // arrives as a GET.
        server.Http().Post("/notice_check.do", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_redirect("/new/notice_check.do", 302);
        });
        server.Http().Get("/new/notice_check.do",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              Record(req);
                              res.set_content("OK", "text/plain");
                          });
        // The 301 leads to "/new/notice_view.do", which only the general GET handler's pattern
        // matches, so ViewAnswer is served from there.
        server.Http().Get("/notice_view.do", [this](const httplib::Request& req, httplib::Response& res) {
            Record(req);
            res.set_redirect("/new/notice_view.do", 301);
        });
    });
    MakeWorker(Server->Address(), Cert.get());
    const std::vector<TLogLine> lines = RunOnePoll();
    const std::vector<TSeen> seen = Seen();
    // Two requests for each exchange: the original one and the one that follows its redirect.
    ASSERT_EQ(seen.size(), 4u);
    const std::pair<std::string, std::string> expected[] = {{"POST", "/notice_check.do"},
                                                            {"GET", "/new/notice_check.do"},
                                                            {"GET", "/notice_view.do"},
                                                            {"GET", "/new/notice_view.do"}};
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].Method, expected[i].first) << i;
        EXPECT_EQ(seen[i].Target, expected[i].second) << i;
        EXPECT_EQ(seen[i].Peer, "Иванов Иван Иванович") << i;
    }
    // Following the redirects leaves the log identical to that of a direct poll.
    EXPECT_EQ(lines, FullPollLines(QString::fromStdString(seen[0].Body), QStringLiteral("OK")));
    EXPECT_TRUE(Has(1, "DTCHECK"));
    ASSERT_EQ(Data.size(), 1u);
    EXPECT_EQ(Data[0].first, ViewAnswer);
    EXPECT_TRUE(Data[0].second);
}

TEST_F(NotificationExchangeTest, RedirectToPlainHttpFailsTheRequest) {
    // A second server whose plain URL is the redirect target of the TLS server's notice_view.do.
    TTestServer plain;
    plain.Http().Get("/notice_view.do", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<status/>", "text/xml");
    });
    ASSERT_TRUE(plain.Start());
    MakeServer(QStringLiteral("server"), [&plain](TTestServer& server) {
        server.Http().Get("/notice_view.do", [&plain](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(plain.Url(QStringLiteral("notice_view.do")).toStdString(), 302);
        });
    });
    TDataThread& worker = MakeWorker(Server->Address(), Cert.get());
    // Following a redirect to that URL fails the send with 12040, and nothing is handed over as
    // data.
    EXPECT_EQ(RunOnePoll(), (std::vector<TLogLine>{PollStarted, SessionOpened, Connected, GetOpened, CertSet,
                                                   Loading, Line("Не удалось послать запрос.", 12040),
                                                   GetClosed, Disconnected, PollDone}));
    EXPECT_EQ(worker.LastError.load(), 12040);
    EXPECT_TRUE(Data.empty());
}

class NotificationExchangeProxyTest : public NotificationExchangeTest {
protected:
    // Skips before the base SetUp, so a skipped test prepares nothing.
    void SetUp() override {
        if (TTestProxy::Executable().isEmpty())
            GTEST_SKIP() << "tinyproxy is not installed";
        NotificationExchangeTest::SetUp();
    }
    // Sends the worker's traffic through the loopback proxy with the given credentials.
    TDataThread& ProxiedWorker(TTestProxy& proxy, const QString& url, const QString& user,
                               const QString& pass) {
        TDataThread& worker = MakeWorker(url, Cert.get());
        worker.ProxyAddr = QStringLiteral("127.0.0.1");
        worker.ProxyPort = proxy.Port();
        worker.ProxyUser = user;
        worker.ProxyPass = pass;
        return worker;
    }
};

const TLogLine ProxyUserSet{QStringLiteral("Пользователь прокси установлен в соединение."), 0};
const TLogLine ProxyPassSet{QStringLiteral("Пароль пользователя прокси установлен в соединение."), 0};

TEST_F(NotificationExchangeProxyTest, ThroughAProxyWithBasicAuth) {
    SeedReadRows();
    TTestServer& server = MakeServer();
    // The proxy requires these credentials and allows tunnels to the server's port.
    TTestProxy proxy(QStringLiteral("agent"), QStringLiteral("s3cret"), {server.Port()});
    ASSERT_TRUE(proxy.Start()) << proxy.LogText().toStdString();
    ProxiedWorker(proxy, server.Address(), QStringLiteral("agent"), QStringLiteral("s3cret"));
    std::vector<TLogLine> lines = RunOnePoll();
    ASSERT_EQ(Seen().size(), 2u) << proxy.LogText().toStdString();
    std::vector<TLogLine> expected =
        FullPollLines(QString::fromStdString(Seen()[0].Body), QStringLiteral("OK"));
    // The two credential lines come right after Connected, at index 3.
    expected.insert(expected.begin() + 3, {ProxyUserSet, ProxyPassSet});
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(Has(1, "DTCHECK"));
    // The proxy's log shows a CONNECT tunnel to the server's address.
    EXPECT_TRUE(proxy.LogText().contains(QStringLiteral("CONNECT")) &&
                proxy.LogText().contains(server.Address()))
        << proxy.LogText().toStdString();
}

TEST_F(NotificationExchangeProxyTest, UserWithEmptyPasswordSetsBoth) {
    TTestServer& server = MakeServer();
    TTestProxy proxy;
    ASSERT_TRUE(proxy.Start()) << proxy.LogText().toStdString();
    // A user with an empty password still sets both the user line and the password line.
    ProxiedWorker(proxy, server.Address(), QStringLiteral("agent"), QString());
    const std::vector<TLogLine> lines = RunOnePoll();
    EXPECT_EQ(lines, (std::vector<TLogLine>{PollStarted, SessionOpened, Connected, ProxyUserSet, ProxyPassSet,
                                            GetOpened, CertSet, Loading, GetSent, Receiving, Received,
                                            Analysing, GetClosed, Disconnected, PollDone}));
    EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(NotificationExchangeProxyTest, PasswordWithoutUserSetsNothing) {
    TTestServer& server = MakeServer();
    TTestProxy proxy(QStringLiteral("agent"), QStringLiteral("s3cret"), {server.Port()});
    ASSERT_TRUE(proxy.Start()) << proxy.LogText().toStdString();
    TDataThread& worker = ProxiedWorker(proxy, server.Address(), QString(), QStringLiteral("s3cret"));
    const std::vector<TLogLine> lines = RunOnePoll();
    // The ten lines are the start, session and connection lines, GetOpened, CertSet, Loading, the
    // failure, GetClosed, Disconnected and PollDone.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[2], Connected) << "no credential lines";
    // The proxy refuses the tunnel without them.
    EXPECT_EQ(lines[6], Line("Не удалось послать запрос.", 12020));
    EXPECT_EQ(worker.LastError.load(), 12020);
    EXPECT_TRUE(Seen().empty());
}

TEST_F(NotificationExchangeProxyTest, AnAddressWithoutPortGoesToPort443) {
    TTestProxy proxy;
    ASSERT_TRUE(proxy.Start()) << proxy.LogText().toStdString();
    ProxiedWorker(proxy, QStringLiteral("https://127.0.0.1/notify/"), QString(), QString());
    RunOnePoll();
    EXPECT_TRUE(proxy.LogText().contains(QStringLiteral("127.0.0.1:443"))) << proxy.LogText().toStdString();
}
