/*
 * Drives a polling worker thread from the test thread and checks the log lines it hands over, its
 * ThreadState values, its poll count and the rows it leaves in the database. MakeWorker wraps each
 * exchange step so every poll is counted, and it attaches the fixture log. The Wait helpers poll
 * those counters from this thread until a condition holds. Tests that install handlers capturing
 * locals reset Worker before those locals go out of scope. The last two tests run the answer
 * analysis against MSGLIST while this thread reads, marks or stops.
 */
#include <QThread>
#include <memory>

#include "AnswerSample.h"
#include "HangGuard.h"
#include "PollingTestSupport.h"
#include "core/TextUtils.h"
#include "polling/AnswerAnalysis.h"

using namespace std::chrono_literals;

namespace {

// Expected lines as the log handler records them, text and code: Log.Full keeps the date-time and
// " DataThread: " prefix, while Snapshot and Lines compare the bare text.
const TLogLine Started{QStringLiteral("Поток опроса запущен."), 0};
const TLogLine PollStarted{QStringLiteral("Опрос запущен."), 0};
const TLogLine SessionOpened{QStringLiteral("Сессия связи создана."), 0};
const TLogLine SessionClosed{QStringLiteral("Сессия закрыта."), 0};
const TLogLine Finished{QStringLiteral("Поток опроса завершен."), 0};
const TLogLine Interrupted{QStringLiteral("Поток опроса прерван."), 0};
// Code -1 marks a configuration failure; such lines get no error suffix appended, unlike other
// nonzero codes.
const TLogLine NoCert{QStringLiteral("Не указан сертификат пользователя."), -1};
const TLogLine NoAddress{QStringLiteral("Не указан адрес сервера."), -1};

// The first number is the refresh time as received and the second the configured interval: 600000
// also appears with a nonzero server refresh time, so it is not the actual wait.
TLogLine PollDone(unsigned refresh, unsigned interval) {
    return {QStringLiteral("Опрос завершен. %1, %2").arg(refresh).arg(interval), 0};
}

class DataThreadTest : public TPollingDbTest {
protected:
    void TearDown() override {
        Worker.reset(); // stops a running routine while its hand-overs are still served
        TPollingDbTest::TearDown();
    }

    // A thread with certificate and address whose exchange is the given step.
    TDataThread& MakeWorker(TPollExchange exchange, const TClientCertContext* cert = nullptr,
                            const QString& url = QStringLiteral("https://127.0.0.1:9/")) {
        // The tests expect ThreadState -1 until Resume is called, so nothing runs before the
        // handlers below are set.
        Worker = std::make_unique<TDataThread>(true, cert);
        Worker->UrlServer = url;
        Worker->Db = Db;
        // Every poll increments Polls before the step, so an empty exchange still counts as a
        // poll.
        Worker->Exchange = [this, exchange](TDataThread& thread) {
            ++Polls;
            if (exchange)
                exchange(thread);
        };
        Log.Attach(*Worker);
        return *Worker;
    }

    bool WaitForLine(const TLogLine& line) {
        return WaitUntil([&] {
            const std::vector<TLogLine> lines = Log.Snapshot();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    bool WaitForState(int state) {
        return WaitUntil([&] { return Worker->ThreadState.load() == state; });
    }
    // Waits until the poll count reaches n and the thread waits again.
    bool WaitForPolls(int n) {
        // A count alone is not enough: the poll must also have logged its done line and the thread
        // must be back in state 1. WaitForPolls(0) therefore works when no exchange ever runs.
        return WaitUntil([&] {
            const std::vector<TLogLine> lines = Log.Snapshot();
            return Polls.load() >= n && Worker->ThreadState.load() == 1 && !lines.empty() &&
                   lines.back().Text.startsWith(QStringLiteral("Опрос завершен."));
        });
    }

    TClientCertContext Cert{nullptr, nullptr}; // stands for an unlocked certificate: never presented here
    std::unique_ptr<TDataThread> Worker;
    std::atomic<int> Polls{0};
};

} // namespace

TEST_F(DataThreadTest, FirstPollAtOnceThenWaitsUntilStopped) {
    std::atomic<QThread*> startedOn{nullptr}, finishedOn{nullptr};
    // An empty exchange makes each poll only open the session and log, so the log sequence stays
    // fixed.
    TDataThread& worker = MakeWorker({}, &Cert);
    worker.OnStarted = [&](TThread*) { startedOn = QThread::currentThread(); };
    worker.OnFinished = [&](TThread*) { finishedOn = QThread::currentThread(); };
    EXPECT_EQ(worker.ThreadState.load(), -1);
    worker.Resume();
    ASSERT_TRUE(WaitForPolls(1));
    EXPECT_EQ(Log.Snapshot(),
              (std::vector<TLogLine>{Started, PollStarted, SessionOpened, PollDone(0, 600000)}));
    ServeFor(200ms);
    EXPECT_EQ(Polls.load(), 1) << "the next poll waits for PollInterval";

    const auto stopAt = std::chrono::steady_clock::now();
    worker.StopPoll();
    // StopPoll has to interrupt the PollInterval wait, not sit it out; the 15s bound checks that.
    ASSERT_TRUE(WaitForState(-1));
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 15s);
    EXPECT_EQ(Log.Snapshot(), (std::vector<TLogLine>{Started, PollStarted, SessionOpened, PollDone(0, 600000),
                                                     Interrupted, SessionClosed, Finished}));
    EXPECT_NE(startedOn.load(), nullptr);
    EXPECT_NE(startedOn.load(), QThread::currentThread());
    // Both start and finish handlers run on the worker's own thread, not on the test thread.
    EXPECT_EQ(finishedOn.load(), startedOn.load());
    const QString& first = Log.Full.front();
    EXPECT_TRUE(first.endsWith(QStringLiteral(" DataThread: Поток опроса запущен.")));
    EXPECT_FALSE(first.startsWith(u' ')) << "the line starts with the date-time";
    // After StopPoll the thread is terminated, so ForcePoll logs nothing, unlike a never-started
    // thread in state -1, which logs a line.
    worker.ForcePoll(); // after a stop: nothing at all
    EXPECT_EQ(Log.Snapshot().size(), 7u);
}

TEST_F(DataThreadTest, ForcePollLineByState) {
    TDataThread& worker = MakeWorker({}, &Cert);
    // A nonzero LastError set beforehand shows that force lines, logged with code 0, do not
    // overwrite it.
    worker.LastError = 7;
    // Each state gets exactly one line: -1 never started or finished, 0 finishing, 2 poll running,
    // any other value unknown, and only 1 (waiting) accepts the request.
    const std::pair<int, const char16_t*> cases[] = {
        {-1, u" DataThread: Поток опроса завершен или не стартовал, принудительный запуск невозможен."},
        {0, u" DataThread: Поток опроса завершается, принудительный запуск невозможен."},
        {2, u" DataThread: Опрос запущен, принудительный запуск не требуется."},
        {5, u" DataThread: Поток опроса имеет не известное состояние, принудительный запуск невозможен."},
        {1, u" DataThread: Опрос запущен принудительно."},
    };
    for (const auto& [state, text] : cases) {
        Log.Clear();
        // ThreadState is set by hand with the thread not running, so only ForcePoll's reaction to
        // the state is under test.
        worker.ThreadState = state;
        worker.ForcePoll();
        ASSERT_EQ(Log.Full.size(), 1u) << state;
        EXPECT_TRUE(Log.Full[0].endsWith(QString::fromUtf16(text))) << Log.Full[0].toStdString();
        EXPECT_EQ(Log.Lines[0].Code, 0);
    }
    EXPECT_EQ(worker.LastError.load(), 7) << "force lines leave LastError alone";

    // The wake request of state 1 stays signalled until a wait consumes it: the first wait returns at once.
    worker.ThreadState = -1;
    Log.Clear();
    // The loop ended with state 1, which left the wake request set. After the first poll, the wait
    // returns at once and a second poll runs; then no third comes within 200ms.
    worker.Resume();
    ASSERT_TRUE(WaitForPolls(2));
    ServeFor(200ms);
    EXPECT_EQ(Polls.load(), 2);

    // Without a log handler the request of state 1 still sets the wake event, and nothing else: the
    // thread's first wait returns at once, so two polls run where one would.
    std::atomic<int> unassignedPolls{0};
    // No Log.Attach here, so this thread has no log handler at all.
    TDataThread unassigned(true, &Cert);
    unassigned.UrlServer = QStringLiteral("https://127.0.0.1:9/");
    unassigned.Exchange = [&](TDataThread&) { ++unassignedPolls; };
    unassigned.LastError = 7;
    unassigned.ThreadState = 1;
    unassigned.ForcePoll();
    EXPECT_EQ(unassigned.ThreadState.load(), 1);
    EXPECT_EQ(unassigned.LastError.load(), 7);
    EXPECT_FALSE(unassigned.Terminated());
    unassigned.ThreadState = -1;
    unassigned.Resume();
    ASSERT_TRUE(WaitUntil([&] { return unassignedPolls.load() >= 2 && unassigned.ThreadState.load() == 1; }))
        << "polls: " << unassignedPolls.load();
    ServeFor(200ms);
    EXPECT_EQ(unassignedPolls.load(), 2);

    // Terminate before attaching the log, with state 1, checks that the terminated flag wins over
    // the state.
    TDataThread stopping(true, nullptr);
    stopping.ThreadState = 1;
    stopping.Terminate();
    Log.Attach(stopping);
    Log.Clear();
    stopping.ForcePoll();
    EXPECT_TRUE(Log.Lines.empty()) << "a stopping thread takes no force request";
}

TEST_F(DataThreadTest, ForcePollWhileWaitingStartsAPollAtOnce) {
    TDataThread& worker = MakeWorker({}, &Cert);
    worker.Resume();
    ASSERT_TRUE(WaitForPolls(1));
    worker.ForcePoll();
    ASSERT_TRUE(WaitForPolls(2));
    const std::vector<TLogLine> lines = Log.Snapshot();
    // The last three lines must hold no SessionOpened between the forced line and PollDone.
    const std::vector<TLogLine> tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail,
              (std::vector<TLogLine>{
                  {QStringLiteral("Опрос запущен принудительно."), 0}, PollStarted, PollDone(0, 600000)}))
        << "the session is kept for the next poll";
}

TEST_F(DataThreadTest, ForcePollDuringPollCausesNoExtraPoll) {
    std::atomic<bool> inside{false}, release{false};
    TDataThread& worker = MakeWorker(
        [&](TDataThread&) {
            inside = true;
            while (!release)
                std::this_thread::sleep_for(1ms);
        },
        &Cert);
    worker.Resume();
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
    // State 2 holds for as long as an exchange runs.
    EXPECT_EQ(worker.ThreadState.load(), 2);
    worker.ForcePoll();
    // A request during a poll is answered with a line only; it must not leave a wake request
    // behind, as the 300ms check without a second poll shows.
    EXPECT_EQ(Log.Snapshot().back(),
              (TLogLine{QStringLiteral("Опрос запущен, принудительный запуск не требуется."), 0}));
    release = true;
    ASSERT_TRUE(WaitForPolls(1));
    ServeFor(300ms);
    EXPECT_EQ(Polls.load(), 1);
    // The exchange lambda captures inside and release by reference.
    Worker.reset(); // before the locals its handlers use
}

TEST_F(DataThreadTest, StopPollDuringPollSkipsTheWait) {
    std::atomic<bool> inside{false}, release{false}, stopSeen{false};
    TDataThread& worker = MakeWorker(
        [&](TDataThread& thread) {
            inside = true;
            while (!release)
                std::this_thread::sleep_for(1ms);
            // Terminated is already true inside the running exchange, so a step can end early.
            stopSeen = thread.Terminated();
        },
        &Cert);
    worker.Resume();
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
    worker.StopPoll();
    release = true;
    ASSERT_TRUE(WaitForState(-1));
    EXPECT_TRUE(stopSeen.load());
    EXPECT_EQ(Polls.load(), 1);
    // Interrupted appears before PollDone and SessionClosed follows it directly: the thread skips
    // its wait after the poll.
    EXPECT_EQ(Log.Snapshot(), (std::vector<TLogLine>{Started, PollStarted, SessionOpened, Interrupted,
                                                     PollDone(0, 600000), SessionClosed, Finished}));
}

// The server's refresh_timeout sets the next wait in whole seconds, however short or long, without a
// product that wraps; 0, a negative number or none leaves the configured interval. The log line shows
// the number as received.
TEST_F(DataThreadTest, ServerRefreshTimeoutSetsTheNextWait) {
    // Logged is the unsigned value RefreshTimeout holds; WaitMs is what WaitTimeout returns, a
    // 64-bit millisecond count.
    const struct {
        const char* Name;
        QByteArray Attribute; // empty: no refresh_timeout
        unsigned Logged;
        std::uint64_t WaitMs;
    } cases[] = {
        {"absent", {}, 0, 600000},
        {"zero", "0", 0, 600000},
        {"minus one", "-1", 4294967295u, 600000},
        {"smallest", "-$80000000", 2147483648u, 600000},
        {"one second", "1", 1, 1000},
        {"thirty seconds", "30", 30, 30000},
        {"an hour", "3600", 3600, 3600000},
        {"product above 32 bits", "4294968", 4294968, 4294968000},
        {"product wrapping to 0 in 32 bits", "536870912", 536870912, 536870912000},
        {"largest", "2147483647", 2147483647, 2147483647000},
    };
    for (const auto& c : cases) {
        // The thread is never resumed; ProcessResponse runs directly on the test thread against
        // the fixture database.
        TDataThread thread(true, &Cert);
        thread.Db = Db;
        Log.Attach(thread);
        // An empty Attribute yields a bare status element, so the attribute is absent rather than
        // empty.
        const QByteArray answer = c.Attribute.isEmpty() ? QByteArray("<status/>")
                                                        : "<status refresh_timeout=\"" + c.Attribute + "\"/>";
        thread.ProcessResponse(answer);
        EXPECT_EQ(thread.RefreshTimeout.load(), c.Logged) << c.Name;
        EXPECT_EQ(thread.WaitTimeout(), c.WaitMs) << c.Name;
    }
}

// A value whose milliseconds wrapped in 32 bits made the thread poll without a pause; now it waits.
TEST_F(DataThreadTest, HugeRefreshTimeoutDoesNotMakeThePollsRunTogether) {
    std::vector<std::pair<QByteArray, bool>> data;
    std::vector<QThread*> dataOn;
    TDataThread& worker = MakeWorker(
        [&](TDataThread& thread) {
            // Only the first poll returns the huge refresh time; later polls return nothing.
            if (Polls.load() == 1)
                thread.ProcessResponse("<status refresh_timeout=\"536870912\"/>");
        },
        &Cert);
    worker.OnData = [&](TThread* sender, const QByteArray& xml, bool parsed) {
        EXPECT_EQ(sender, &worker);
        data.emplace_back(xml, parsed);
        dataOn.push_back(QThread::currentThread());
    };
    worker.Resume();
    ASSERT_TRUE(WaitForPolls(1));
    // The log still shows 600000 as the interval, while the real wait is the longer server time.
    EXPECT_TRUE(Log.Has(PollDone(536870912, 600000).Text));
    // Within 1500ms no second poll may start, which a wrapped wait of 0 would allow.
    ServeFor(1500ms);
    EXPECT_EQ(Polls.load(), 1) << "the next poll waits";
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].first, QByteArray("<status refresh_timeout=\"536870912\"/>"));
    EXPECT_TRUE(data[0].second);
    // The handler is called on the test thread, through the hand-over this thread serves.
    EXPECT_EQ(dataOn[0], QThread::currentThread()) << "OnData runs on the UI thread";
    // A forced poll still comes at once.
    worker.ForcePoll();
    ASSERT_TRUE(WaitForPolls(2));
    Worker.reset(); // before the locals its handlers use
}

TEST_F(DataThreadTest, MissingCertificateAndAddress) {
    // No certificate and an empty address: both failures are logged, the exchange never runs, and
    // the poll still ends with PollDone and a wait.
    MakeWorker({}, nullptr, QString()).Resume();
    ASSERT_TRUE(WaitForPolls(0));
    EXPECT_EQ(Log.Snapshot(),
              (std::vector<TLogLine>{Started, PollStarted, NoCert, NoAddress, PollDone(0, 600000)}));
    EXPECT_EQ(Polls.load(), 0);
    // LastError keeps -1, the code of the last failure line.
    EXPECT_EQ(Worker->LastError.load(), -1);
    EXPECT_TRUE(Log.Full[3].endsWith(QStringLiteral(" DataThread: Не указан адрес сервера.")));
    Worker->StopPoll();
    ASSERT_TRUE(WaitForState(-1));
    EXPECT_EQ(Log.Snapshot().back(), Finished);

    // A certificate set while the thread runs is used from the next poll on.
    Log.Clear();
    // MakeWorker replaces Worker, destroying the stopped thread first; the default address is set,
    // so only NoCert is logged.
    TDataThread& worker = MakeWorker({});
    worker.Resume();
    ASSERT_TRUE(WaitForLine(PollDone(0, 600000)));
    EXPECT_EQ(Log.Snapshot(), (std::vector<TLogLine>{Started, PollStarted, NoCert, PollDone(0, 600000)}));
    // ClientCert is assigned while the thread waits, and the forced poll reads it anew and opens a
    // session.
    worker.ClientCert = &Cert;
    worker.ForcePoll();
    ASSERT_TRUE(WaitForPolls(1));
    EXPECT_TRUE(Log.Has(SessionOpened.Text));
}

TEST_F(DataThreadTest, LastErrorAsTheLogHandlerSeesIt) {
    std::vector<std::pair<QString, int>> seen; // line text, LastError inside the handler
    TDataThread& worker = MakeWorker(
        [](TDataThread& thread) {
            // Each DoLog call goes through the OnLog handler below, which records LastError as
            // seen inside it.
            thread.DoLog(QStringLiteral("a"), 0);
            thread.DoLog(QStringLiteral("b"), 12029);
            thread.DoLog(QStringLiteral("c"), -1);
            thread.DoLog(QStringLiteral("d"), 0);
            thread.DoLog(QStringLiteral("e"), -2);
        },
        &Cert);
    worker.OnLog = [&](TThread* sender, const QString& text, int code) {
        Log.Add(text, code);
        seen.emplace_back(Log.Lines.back().Text, static_cast<TDataThread*>(sender)->LastError.load());
    };
    worker.Resume();
    ASSERT_TRUE(WaitForPolls(1));
    // Inside the handler, LastError still holds the previous nonzero code: it is updated after the
    // handler, and code 0 leaves it. A nonzero code other than -1 appends an error suffix with the
    // code as unsigned, so -2 shows as 4294967294.
    const std::vector<std::pair<QString, int>> expected{
        {Started.Text, 0},
        {PollStarted.Text, 0},
        {SessionOpened.Text, 0},
        {QStringLiteral("a"), 0},
        {QStringLiteral("b Ошибка 12029."), 0},
        {QStringLiteral("c"), 12029},
        {QStringLiteral("d"), -1},
        {QStringLiteral("e Ошибка 4294967294."), -1},
        {PollDone(0, 600000).Text, -2},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(worker.LastError.load(), -2);
    worker.ForcePoll();
    ASSERT_TRUE(WaitForPolls(2));
    // The first poll produced nine entries; after them, the next PollStarted must see LastError 0
    // again.
    const auto next = std::find(seen.begin() + 9, seen.end(), std::pair<QString, int>{PollStarted.Text, 0});
    EXPECT_NE(next, seen.end()) << "each poll starts with LastError 0";
    Worker.reset(); // before the locals its handlers use
}

TEST_F(DataThreadTest, DoLogWithoutHandlerChangesNothing) {
    TDataThread thread(true, nullptr);
    // Without a handler, the code is not recorded, so LastError stays 0 even for 12029.
    thread.DoLog(QStringLiteral("x"), 12029);
    EXPECT_EQ(thread.LastError.load(), 0);
}

TEST_F(DataThreadTest, UiThreadReadsAndMarksWhileSyncOfThousandItemsRuns) {
    const QByteArray answer = SampleAnswer(1000);
    std::atomic<bool> dataArrived{false};
    bool parsed = false;
    // The exchange stores 1000 items in MSGLIST while this thread reads and updates the same
    // table.
    TDataThread& worker = MakeWorker([&](TDataThread& thread) { thread.ProcessResponse(answer); }, &Cert);
    worker.OnData = [&](TThread*, const QByteArray&, bool p) {
        parsed = p;
        dataArrived = true;
    };
    worker.Resume();

    int reads = 0;
    qint64 lastCount = 0;
    std::vector<qint64> markedRead;
    const auto hangGuard = std::chrono::steady_clock::now() + HangGuard;
    // HangGuard bounds the loop so a sync that never hands over its data fails the test instead of
    // hanging it.
    while (!dataArrived && std::chrono::steady_clock::now() < hangGuard) {
        TSqlStatement count(Db, QStringLiteral("SELECT COUNT(*) FROM MSGLIST"));
        ASSERT_EQ(count.Step(), SQLITE_ROW);
        const qint64 now = count.ColumnInt64(0);
        // The row count must never drop between reads: a sync only adds rows.
        EXPECT_GE(now, lastCount) << "rows only arrive during a sync";
        lastCount = now;
        TSqlStatement page(
            Db, QStringLiteral("SELECT HID, MSGBODY, DTREAD FROM MSGLIST ORDER BY DTRECV DESC LIMIT 50"));
        int rc;
        qint64 newest = 0;
        while ((rc = page.Step()) == SQLITE_ROW)
            newest = std::max(newest, page.ColumnInt64(0));
        ASSERT_EQ(rc, SQLITE_DONE);
        // Marks the newest of the 50 most recent rows read, once for each distinct HID, as a user
        // opening it would.
        if (newest > 0 && (markedRead.empty() || markedRead.back() != newest)) {
            TSqlStatement read(Db,
                               QStringLiteral("UPDATE MSGLIST SET DTREAD='2024-05-05 05:05:05' WHERE HID=?"));
            read.BindInt64(1, newest);
            ASSERT_EQ(read.Step(), SQLITE_DONE);
            markedRead.push_back(newest);
        }
        ++reads;
        // Serves the thread's hand-overs, including OnData, which sets dataArrived and ends the
        // loop.
        TThread::CheckSynchronize();
        QCoreApplication::processEvents();
        // The list reads when something happens, never in a spin: a spin held SQLite's lock nearly
        // all the time, and on a busy machine the sync waited on every preemption of its holder.
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(dataArrived.load()) << "the sync never handed its data over";
    EXPECT_TRUE(parsed);
    EXPECT_GT(reads, 1);
    EXPECT_EQ(Count(), 1000);
    EXPECT_EQ(Count(QStringLiteral("HID BETWEEN 1 AND 1000")), 1000);
    // Every read mark made during the sync must survive it.
    for (const qint64 hid : markedRead)
        EXPECT_TRUE(Row(hid).value().at(QStringLiteral("DTREAD"))) << hid;
    for (const TLogLine& line : Log.Snapshot())
        EXPECT_EQ(line.Code, 0) << line.Text.toStdString();
    Worker.reset(); // before the locals its handlers use
}

// An exit while the analysis of an answer that lists every stored notification runs: the real stop
// request comes on the UI thread at a known point of the item loop (the failure line of an item in
// the middle), and every stored notification is still there afterwards, none of them marked.
TEST_F(DataThreadTest, ExitDuringTheAnalysisKeepsEveryListedNotification) {
    constexpr int Stored = 2000;
    const QByteArray answer = SampleAnswer(Stored);
    // A first analysis by the fixture's thread stores all 2000 items; the items with odd ids are
    // the half left unchecked and unread.
    ASSERT_TRUE(AnalyseResponse(Thread, answer));
    ASSERT_EQ(Count(), Stored);
    ASSERT_EQ(Count(QStringLiteral("ISCHECK=0 AND DTREAD IS NULL")), Stored / 2)
        << "rows a deletion may take";
    QByteArray stopping = answer;
    // A malformed item with a non-numeric hid is placed just before item 1001. The trailing "<" in
    // the search pins the exact id.
    stopping.insert(stopping.indexOf("  <doc type=\"int\"><hid>" + QByteArray::number(Stored / 2 + 1) + "<"),
                    "  <doc type=\"int\"><hid>x</hid></doc>\n");

    TDataThread& worker = MakeWorker([&](TDataThread& thread) { thread.ProcessResponse(stopping); }, &Cert);
    bool stopAsked = false;
    worker.OnLog = [&](TThread*, const QString& text, int code) {
        Log.Add(text, code);
        // The first failure line, code -1, comes from the malformed item; StopPoll is called from
        // inside the handler on the test thread, only once.
        if (code == -1 && !stopAsked) {
            stopAsked = true;
            worker.StopPoll(); // as the exit does
        }
    };
    worker.Resume();
    // Both conditions must hold: the stop was requested and the thread has fully finished.
    ASSERT_TRUE(WaitUntil([&] { return stopAsked && worker.ThreadState.load() == -1; }));
    EXPECT_EQ(Count(), Stored);
    EXPECT_EQ(Count(QStringLiteral("HID BETWEEN 1 AND ") + QString::number(Stored)), Stored);
    // No row may be marked deleted after the interrupted analysis.
    EXPECT_EQ(Count(QStringLiteral("ISDEL<>0")), 0) << "the next poll finds every row as it was";
    Worker.reset(); // before the locals its handlers use
}
