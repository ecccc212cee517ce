// One poll that receives 1000 notifications over TLS with a client certificate on loopback, end to end
// (thread start, session, connection, GET, analysis, storing into a fresh database file), next to the
// curl command-line tool fetching the same answer with the same certificate. Then one poll whose
// acknowledgement is answered with 60 MB: how long the UI thread is held by one of its lines, and
// how much memory the poll takes.
// Usage: bench_exchange [runs] (default 15). Works in a temporary folder in the current one.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "AnswerSample.h"
#include "BenchSupport.h"
#include "ProcessMemory.h"
#include "TestServer.h"
#include "core/Database.h"
#include "core/Log.h"
#include "core/Options.h"
#include "polling/DataThread.h"

namespace {

// Number of notifications in the answer the GET handler serves, made once by SampleAnswer and
// printed in the header line.
constexpr int Items = 1000;

// Times are milliseconds from Resume, and -1 means the event never happened. main counts a run as
// failed when DoneMs stays negative, Parsed is false or Errors is nonzero.
struct TPollTimes {
    // Set by OnLog when a log line ends with the thread's marker text. If that text ever changes,
    // this stays -1.
    double ReceivedMs = -1; // "Данные получены."
    double DoneMs = -1;     // the analysed answer reached OnData
    bool Parsed = false;
    int Errors = 0;
};

using TClock = std::chrono::steady_clock;

// Uses the steady clock, so clock adjustments during a run cannot make a time negative or jump.
double MsSince(TClock::time_point start) {
    return std::chrono::duration<double, std::milli>(TClock::now() - start).count();
}

// Serves the thread's hand-overs until its poll is done and it waits again, or until the limit.
void ServeUntilPolled(TDataThread& thread, const std::atomic<bool>& done, std::chrono::seconds limit) {
    // The loop ends only when OnData has set done and ThreadState reads 1, or when the limit
    // passes, whichever comes first.
    const auto end = TClock::now() + limit;
    while ((!done || thread.ThreadState.load() != 1) && TClock::now() < end) {
        // Runs the handlers the thread handed over, here on this thread, so OnLog and OnData
        // depend on this call. The 100 µs sleep keeps the loop from spinning, and adds at most
        // about that much to each measured time.
        TThread::CheckSynchronize();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// One thread, one poll, a fresh database file; times from Resume.
TPollTimes TimePoll(const QString& folder, const QString& url, const TClientCertContext* cert) {
    TPollTimes times;
    const QString dbFile = folder + QStringLiteral("/ordvikagent.db3");
    // Each poll stores into a new, empty database file, so rows from earlier runs never slow the
    // next one.
    QFile::remove(dbFile);
    TDatabaseOpenResult opened = OpenDatabase(dbFile);
    // On an open or check failure, Errors is set to 1 so main counts the run as failed, and the
    // handle is closed either way.
    if (opened.Result != SQLITE_OK || !CheckDatabase(opened.Db).isEmpty()) {
        CloseDatabase(opened.Db);
        times.Errors = 1;
        return times;
    }
    {
        TDataThread thread(true, cert);
        thread.UrlServer = url;
        thread.Db = opened.Db;
        // The handlers capture start by reference and read it only after the assignment just
        // before Resume.
        TClock::time_point start;
        std::atomic<bool> done{false};
        thread.OnLog = [&](TThread*, const QString& text, int code) {
            times.Errors += code != 0;
            if (text.endsWith(QStringLiteral(" DataThread: Данные получены.")))
                times.ReceivedMs = MsSince(start);
        };
        // OnData arriving means the answer was analysed and stored. parsed tells whether it was
        // recognised.
        thread.OnData = [&](TThread*, const QByteArray&, bool parsed) {
            times.DoneMs = MsSince(start);
            times.Parsed = parsed;
            done = true;
        };
        start = TClock::now();
        thread.Resume();
        ServeUntilPolled(thread, done, std::chrono::seconds(60));
        thread.StopPoll(); // the destructor waits for the routine and serves its hand-overs
    }
    CloseDatabase(opened.Db);
    return times;
}

struct TCurlTimes {
    double WallMs = -1;     // the whole process
    double TransferMs = -1; // curl's own time_total
};

// Both times stay -1 on a timeout, a nonzero exit, a non-200 code or output that is not three
// fields. main then stops with exit code 1.
TCurlTimes TimeCurl(const QString& curl, const QString& pki, const QString& url) {
    TCurlTimes times;
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    // -s silences progress and -o /dev/null discards the body. -w prints code, size and time_total
    // separated by spaces, which are split further down.
    process.start(curl, QStringList{QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                    QStringLiteral("-w"),
                                    QStringLiteral("%{http_code} %{size_download} %{time_total}"), url} +
                            CurlCertificateOptions(pki));
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return times;
    // Wall time covers the process start, the TLS handshake and the transfer.
    times.WallMs = timer.nsecsElapsed() / 1e6;
    const QList<QByteArray> out = process.readAllStandardOutput().split(' ');
    if (out.size() == 3 && out[0] == "200")
        times.TransferMs = out[2].toDouble() * 1000;
    return times;
}

// 60 × 1024 × 1024 = 62914560 bytes, the length the POST handler declares and streams.
constexpr qint64 LargeAnswerBytes = 60 * 1024 * 1024;

struct TAckTimes {
    double PollMs = -1;            // from Resume until the analysed answer reached OnData
    double LongestHandOverMs = -1; // the longest OnLog handler: the window logs the line
    // Counted in QString characters, not bytes.
    qsizetype LongestLine = 0;     // characters
    // -1 when the peak could not be reset or either reading failed.
    double PeakGrowthMb = -1;      // peak resident size during the poll above the size before it
};

// One poll with one read notification to acknowledge, the log on, as the window handles the lines.
TAckTimes TimeLargeAcknowledgement(const QString& folder, const QString& url,
                                   const TClientCertContext* cert) {
    TAckTimes times;
    const QString dbFile = folder + QStringLiteral("/ordvikagent.db3");
    QFile::remove(dbFile);
    TDatabaseOpenResult opened = OpenDatabase(dbFile);
    // The one preset row, already read, gives the poll something to acknowledge. Its
    // acknowledgement is what reaches the POST handler and gets the 60 MB page back.
    if (opened.Result != SQLITE_OK || !CheckDatabase(opened.Db).isEmpty() ||
        sqlite3_exec(opened.Db,
                     "INSERT INTO MSGLIST (HID,CHID,MSGBODY,DTRECV,DTREAD,ISCHECK,ISDEL) VALUES "
                     "(1,11,'x','2020-01-01 00:00:00','2020-01-01 00:00:00',1,0)",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        CloseDatabase(opened.Db);
        return times;
    }
    // The log is switched on only for this poll and off again after it, so the timed polls earlier
    // ran with the log as it was.
    ProgramOptions.Log = true;
    {
        TDataThread thread(true, cert);
        thread.UrlServer = url;
        thread.Db = opened.Db;
        TClock::time_point start;
        std::atomic<bool> done{false};
        double longest = 0;
        // Times each LogMessage call, as the window would handle the line, and keeps the slowest
        // one and the longest line.
        thread.OnLog = [&](TThread*, const QString& text, int) {
            const TClock::time_point handler = TClock::now();
            LogMessage(text);
            longest = std::max(longest, MsSince(handler));
            times.LongestLine = std::max(times.LongestLine, text.size());
        };
        thread.OnData = [&](TThread*, const QByteArray&, bool) {
            times.PollMs = MsSince(start);
            done = true;
        };
        // The resident size is read and the peak reset just before Resume, so VmHWM afterwards
        // reflects this poll alone.
        const qint64 before = ProcessStatusKb("VmRSS");
        const bool peakReset = ResetPeakResident();
        start = TClock::now();
        thread.Resume();
        ServeUntilPolled(thread, done, std::chrono::seconds(300));
        const qint64 peak = ProcessStatusKb("VmHWM");
        // Without done, the longest hand-over is left at -1 and main treats the poll as failed
        // through PollMs.
        if (done)
            times.LongestHandOverMs = longest;
        if (peakReset && before >= 0 && peak >= 0)
            times.PeakGrowthMb = (peak - before) / 1024.0;
        thread.StopPoll();
    }
    ProgramOptions.Log = false;
    CloseDatabase(opened.Db);
    return times;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A missing or non-numeric argument gives 0 through atoi, which max raises to 1 run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    QTemporaryDir temp(QDir::currentPath() + QStringLiteral("/bench_exchange-XXXXXX"));
    ProgramOptions.WorkFolder = temp.path();
    EnsureSerializedSqlite();

    const std::optional<TBenchPki> opened = OpenBenchPki();
    if (!opened)
        return 1;
    const QString& pki = opened->Dir;
    const std::unique_ptr<TClientCertContext>& cert = opened->ClientCert;

    // Declared before the server, so it is destroyed after it. The GET handler holds it by
    // reference.
    const std::string answer = SampleAnswer(Items).toStdString();
    TTestServer server(pki + QStringLiteral("/server.pem"), pki + QStringLiteral("/server.key"),
                       pki + QStringLiteral("/ca.pem"));
    server.Http().Get("/notice_view.do", [&answer](const httplib::Request&, httplib::Response& res) {
        res.set_content(answer, "text/xml");
    });
    // An error page of 60 MB, made as it goes out.
    server.Http().Post("/notice_check.do", [](const httplib::Request&, httplib::Response& res) {
        // The length is declared up front and the body is made piece by piece from one repeated
        // chunk. With a chunk of C bytes and offset C + 10, writing starts at byte 10 and takes at
        // most C − 10 bytes, so no write runs past the chunk.
        res.set_content_provider(static_cast<size_t>(LargeAnswerBytes), "text/html",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // Static, so the chunk is built on the first call and shared
                                     // by every later one.
                                     static const std::string chunk =
                                         QByteArray("<p>Ошибка сервера</p>\n").repeated(3000).toStdString();
                                     const size_t part =
                                         std::min(length, chunk.size() - offset % chunk.size());
                                     return sink.write(chunk.data() + offset % chunk.size(), part);
                                 });
    });
    if (!server.Start()) {
        std::printf("cannot start the loopback server\n");
        return 1;
    }
    std::printf("answer: %d notifications, %zu bytes, TLS with client certificate on 127.0.0.1, %d runs "
                "(median)\n",
                Items, answer.size(), runs);
    std::printf("database in %s (%s), SQLite %s, autocommit\n", qPrintable(temp.path()),
                QStorageInfo(temp.path()).fileSystemType().constData(), sqlite3_libversion());

    std::vector<double> received, done;
    int failures = 0;
    // The warm-up result is discarded.
    TimePoll(temp.path(), server.Address(), cert.get()); // warm-up: the PKI files, caches
    for (int i = 0; i < runs; ++i) {
        const TPollTimes times = TimePoll(temp.path(), server.Address(), cert.get());
        if (times.DoneMs < 0 || !times.Parsed || times.Errors) {
            ++failures;
            continue;
        }
        received.push_back(times.ReceivedMs);
        done.push_back(times.DoneMs);
    }
    // The analysis and storing time is the difference of two medians, not the median of
    // differences. Median returns 0 when every run failed.
    const double agent = Median(done);
    std::printf("agent poll, end to end:            %8.2f ms (answer received after %.2f ms, analysis and "
                "storing %.2f ms)\n",
                agent, Median(received), agent - Median(received));
    if (failures)
        std::printf("  %d runs failed\n", failures);

    // Runs after the timed polls on the same server, so its 60 MB answer does not affect their
    // times.
    const TAckTimes ack = TimeLargeAcknowledgement(temp.path(), server.Address(), cert.get());
    if (ack.PollMs < 0) {
        std::printf("acknowledgement answer of %lld bytes: the poll failed\n", LargeAnswerBytes);
        ++failures;
    } else {
        std::printf("acknowledgement answer of %lld bytes, log on:\n", LargeAnswerBytes);
        std::printf("  poll, end to end:                  %8.2f ms\n", ack.PollMs);
        std::printf("  longest line handed to the window: %8lld characters\n",
                    static_cast<long long>(ack.LongestLine));
        std::printf("  longest hand-over to the window:   %8.2f ms\n", ack.LongestHandOverMs);
        if (ack.PeakGrowthMb >= 0)
            std::printf("  peak memory above the start:       %8.1f MB\n", ack.PeakGrowthMb);
    }

    const QString curl = QStringLiteral("/usr/bin/curl");
    // Without curl, the exit code still reflects failed agent runs.
    if (!QFile::exists(curl)) {
        std::printf("curl: /usr/bin/curl is missing, no comparison\n");
        return failures ? 1 : 0;
    }
    std::vector<double> wall, transfer;
    const QString url = server.Url(QStringLiteral("notice_view.do"));
    TimeCurl(curl, pki, url); // warm-up
    for (int i = 0; i < runs; ++i) {
        const TCurlTimes times = TimeCurl(curl, pki, url);
        // Any failed curl run ends the program with 1 at once.
        if (times.WallMs < 0 || times.TransferMs < 0) {
            std::printf("curl failed\n");
            return 1;
        }
        wall.push_back(times.WallMs);
        transfer.push_back(times.TransferMs);
    }
    std::printf("curl fetch, process wall time:     %8.2f ms (its own time_total %.2f ms)\n", Median(wall),
                Median(transfer));
    std::printf("ratio agent / curl wall time:      %8.2f\n", agent / Median(wall));
    std::printf("ratio agent / curl time_total:     %8.2f\n", agent / Median(transfer));
    std::printf("ratio answer received / time_total: %7.2f\n", Median(received) / Median(transfer));
    return failures ? 1 : 0;
}
