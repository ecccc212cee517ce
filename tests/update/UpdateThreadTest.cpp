/*
 * Drives TUpdateThread against a local HTTP test server, then checks from the UI thread the log
 * lines, handed-over manifests and saved files that each check produces. The UpdateThread fixture
 * registers server handlers and builds the thread with callbacks that record three things: every
 * log line with its date prefix stripped, every update-info hand-over, and every manifest save.
 * Tests wait on these records with QTest::qWaitFor, bounded by HangGuardMs. TGate lets a test hold
 * a server handler in the middle of a request, so it can force or stop the thread at a known
 * point. TFileSizeLimit makes the manifest write fail. Each test registers its handlers before
 * StartServer and sets the thread's fields before Resume.
 */
#include <gtest/gtest.h>

#include "HangGuard.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "TestServer.h"
#include "UpdateTestSupport.h"
#include "core/TextUtils.h"
#include "update/UpdateThread.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/resource.h>

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// One recorded log line. It holds the code passed with the line and the steady-clock moment the UI
// thread received it, which the interval test uses to measure gaps between checks.
struct TLine {
    QString Text; // without the date-time in front
    int Code;
    TClock::time_point When;
};

// One update-info hand-over: the manifest bytes as received, plus the message. An empty message
// means no file needed updating, as ACurrentFileGivesAnEmptyMessage expects.
struct TInfo {
    QByteArray Xml;
    QString Message;
};

// Found is the message expected when a manifest names a missing local file. OldDate is the date
// that every manifest from ManifestNaming gives its file.
const QString Found = QStringLiteral("Обнаружено обновление программы.");
const QByteArray OldDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// Builds a one-file manifest that names fileName both as the local file to compare and at the end
// of the download URL, dated OldDate. The pre_run, post_run and delete sections are left empty.
QByteArray ManifestNaming(const QByteArray& fileName) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<application><pre_run/><update><file><name>n</name>"
           "<filename>" +
           fileName + "</filename><date>" + OldDate + "</date><url>http://127.0.0.1/" + fileName +
           "</url></file></update><post_run/><delete/></application>\n";
}

// Lets a test hold a request inside the server until it releases it.
class TGate {
public:
    // Runs on a server thread. The test polls ArrivedCount from the UI thread instead of waiting
    // on the condition, so the notify only matters to code that waits on FChanged.
    void Arrived() {
        std::lock_guard lock(FLock);
        ++FArrived;
        FChanged.notify_all();
    }
    // Read under the lock because a server thread increments FArrived at the same time.
    int ArrivedCount() {
        std::lock_guard lock(FLock);
        return FArrived;
    }
    // Server side: false when the test never opened the FGate.
    bool WaitOpen() {
        // wait_for with a predicate returns the predicate's value. After 20 s without Open it
        // returns false, and the handler goes on to answer, so a gate the test forgot to open
        // cannot hang the server for good.
        std::unique_lock lock(FLock);
        return FChanged.wait_for(lock, 20s, [this] { return FOpen; });
    }
    // Opening is one-way: FOpen never returns to false, so every later WaitOpen returns at once.
    // TearDown calls this so that a held handler cannot outlast the test.
    void Open() {
        std::lock_guard lock(FLock);
        FOpen = true;
        FChanged.notify_all();
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FArrived = 0;
    bool FOpen = false;
};

} // namespace

// Fixture whose tests run in a fresh temporary current folder. It has a "work" subfolder that
// serves as the thread's WorkFolder, where the manifest is saved.
class UpdateThread : public TInProgramFolder {
protected:
    void SetUp() override {
        TInProgramFolder::SetUp();
        FWorkFolder = QDir::current().filePath(QStringLiteral("work"));
        ASSERT_TRUE(QDir().mkdir(FWorkFolder));
    }
    // The order matters. The gate opens first so a held handler can answer. Then the thread is
    // destroyed, which runs its routine to the end. Only after that is the old current folder
    // restored. FServer and FGate are destroyed after TearDown, as members.
    void TearDown() override {
        FGate.Open();
        FThread.reset();
        TInProgramFolder::TearDown();
    }

    // Serves body as "/ordvikagent.xml" below path and counts the requests.
    void Serve(const QByteArray& body, const std::string& path = "/ordvikagent.xml") {
        // The handler runs on a server thread, so the User-Agent goes into FUserAgents under
        // FRequestLock and FRequests is atomic. body is captured by value, so the handler keeps
        // its own copy after Serve returns.
        FServer.Http().Get(path, [this, body](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(FRequestLock);
                FUserAgents.push_back(request.get_header_value("User-Agent"));
            }
            ++FRequests;
            response.set_content(body.toStdString(), "text/xml");
        });
    }
    void StartServer() { ASSERT_TRUE(FServer.Start()); }

    // The thread stays idle until Resume; the first test sees ThreadState -1 until then. The
    // default interval of 3600000 ms is one hour, so in most tests only the first check or a
    // forced one can run. Each callback checks that it runs on the UI thread and comes from this
    // thread.
    TUpdateThread& MakeThread(const QStringList& urls, std::uint32_t interval = 3600000) {
        FThread = std::make_unique<TUpdateThread>(true);
        TUpdateThread& thread = *FThread;
        FRaw = &thread;
        // Every line must start with the date-time followed by " UpdateThread: ". The worker
        // stamped the line somewhat earlier, so the prefix is tried for now and for up to five
        // seconds before. A line stamped one second before delivery matches at seconds = 1. rest
        // stays null only if no prefix matched, and that fails the test.
        thread.OnLog = [this](TThread* sender, const QString& text, int code) {
            EXPECT_EQ(sender, FRaw);
            EXPECT_TRUE(TThread::IsUiThread());
            // The worker formed the line just before; the UI thread may take a moment to serve it.
            const QDateTime now = QDateTime::currentDateTime();
            QString rest;
            for (int seconds = 0; seconds <= 5 && rest.isNull(); ++seconds) {
                const QString prefix =
                    DateTimeText(now.addSecs(-seconds)) + QStringLiteral(" UpdateThread: ");
                if (text.startsWith(prefix))
                    rest = text.mid(prefix.size());
            }
            EXPECT_FALSE(rest.isNull()) << text.toStdString();
            FLines.push_back({rest, code, TClock::now()});
        };
        // ThreadState 2 shows the worker is still inside its check while the UI thread takes the
        // manifest.
        thread.OnUpdateInfo = [this](TThread* sender, const QByteArray& xml, const QString& message) {
            EXPECT_EQ(sender, FRaw);
            EXPECT_TRUE(TThread::IsUiThread());
            // The worker waits in the hand-over, so its check has not ended yet.
            EXPECT_EQ(FRaw->ThreadState, 2);
            FInfos.push_back({xml, message});
        };
        // The file is read inside the callback, so FSavedContent holds what was on disk at the
        // hand-over, not what a later check may leave there.
        thread.OnManifestSaved = [this](TThread* sender) {
            EXPECT_EQ(sender, FRaw);
            EXPECT_TRUE(TThread::IsUiThread());
            EXPECT_EQ(FRaw->ThreadState, 2);
            ++FSaved;
            FSavedContent = ReadManifestFile();
        };
        // The version comes back at the end of the User-Agent header, as the first test checks.
        thread.ProgramVersion = QStringLiteral("7.3");
        thread.CheckInterval = interval;
        thread.UrlList = urls;
        thread.WorkFolder = FWorkFolder;
        return thread;
    }

    QString ManifestFile() const { return FWorkFolder + QStringLiteral("/ordvikagent.xml"); }
    QByteArray ReadManifestFile() const {
        QFile file(ManifestFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Counts only exact matches. A line that carries an address after its text is not counted
    // under the bare text.
    int Count(const QString& text) const {
        int n = 0;
        for (const TLine& line : FLines)
            n += line.Text == text;
        return n;
    }
    // qWaitFor keeps the Qt event loop running, which lets the UI-thread callbacks add lines while
    // the test waits.
    bool WaitForLines(const QString& text, int count = 1) {
        return QTest::qWaitFor([&] { return Count(text) >= count; }, HangGuardMs);
    }
    bool WaitForEnd() {
        // The thread is over only when both hold: the state is back to -1 and Finished() is true.
        return QTest::qWaitFor([&] { return FThread->ThreadState == -1 && FThread->Finished(); },
                               HangGuardMs);
    }
    // The texts from the first line equal to from on, up to and including the first one equal to to.
    std::vector<QString> Texts(const QString& from, const QString& to, int occurrence = 1) const {
        // occurrence picks which line equal to from starts the slice. With occurrence 2, the first
        // run is skipped. If to never follows, everything up to the last line is returned.
        std::vector<QString> texts;
        int seen = 0;
        bool in = false;
        for (const TLine& line : FLines) {
            // Thanks to short-circuiting, seen counts only lines equal to from that appear while
            // not yet inside a slice.
            if (!in && line.Text == from && ++seen == occurrence)
                in = true;
            if (in)
                texts.push_back(line.Text);
            if (in && line.Text == to)
                break;
        }
        return texts;
    }
    // Returns the occurrence-th matching line, or nullptr. The pointer points into FLines and is
    // valid only until a later push_back reallocates the vector.
    const TLine* Find(const QString& text, int occurrence = 1) const {
        for (const TLine& line : FLines)
            if (line.Text == text && --occurrence == 0)
                return &line;
        return nullptr;
    }

    TGate FGate;
    TTestServer FServer;
    // Atomic because server threads increment it while the UI thread reads it.
    std::atomic<int> FRequests{0};
    std::mutex FRequestLock;
    std::vector<std::string> FUserAgents;
    QString FWorkFolder;
    std::unique_ptr<TUpdateThread> FThread;
    TUpdateThread* FRaw = nullptr; // stays valid while the destructor runs the routine to its end
    // FLines, FInfos, FSaved and FSavedContent are touched only by callbacks on the UI thread and
    // by the test body, so they need no lock.
    std::vector<TLine> FLines;
    std::vector<TInfo> FInfos;
    int FSaved = 0;
    QByteArray FSavedContent;
};

// Started and Ended bracket each check. Finished is the thread's last line.
const QString Started = QStringLiteral("Проверка обновлений запущена.");
const QString Ended = QStringLiteral("Проверка обновлений завершена.");
const QString Finished = QStringLiteral("Поток обновлений завершен.");

TEST_F(UpdateThread, FirstCheckRunsAtOnceAndReportsAMissingFileAsUpdate) {
    const QByteArray manifest = ManifestNaming("missing.bin");
    Serve(manifest);
    StartServer();
    TUpdateThread& thread = MakeThread({FServer.Address()});
    // Before Resume the state is -1, the same value WaitForEnd expects after the end.
    EXPECT_EQ(thread.ThreadState, -1);
    thread.Resume();

    // The interval is an hour, so only the first check can bring this.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !FInfos.empty(); }, HangGuardMs));
    ASSERT_TRUE(WaitForLines(Ended));
    EXPECT_EQ(FInfos[0].Xml, manifest);
    EXPECT_EQ(FInfos[0].Message, Found);
    EXPECT_EQ(FSaved, 0);
    // State 1 means the first check is over and the thread waits for the next.
    EXPECT_EQ(thread.ThreadState, 1);

    // The first nine lines must come in exactly this order, all with code 0.
    const std::vector<QString> check = {
        QStringLiteral("Поток обновлений запущен."),
        Started,
        QStringLiteral("Сессия связи создана."),
        QStringLiteral("Проверка обновлений по ссылке ") + FServer.Address(),
        QStringLiteral("Соединения создано."),
        QStringLiteral("Запрос создан."),
        QStringLiteral("Запрос отослан."),
        QStringLiteral("Данные получены."),
        QStringLiteral("Разбор xml и проверка обновлений."),
    };
    ASSERT_GE(FLines.size(), check.size());
    for (size_t i = 0; i < check.size(); ++i) {
        EXPECT_EQ(FLines[i].Text, check[i]);
        EXPECT_EQ(FLines[i].Code, 0);
    }
    EXPECT_EQ(Texts(QStringLiteral("Локальный файл не найден, необходимо обновить."), Ended),
              (std::vector<QString>{QStringLiteral("Локальный файл не найден, необходимо обновить."),
                                    QStringLiteral("Запрос закрыт."), QStringLiteral("Соединение закрыто."),
                                    Ended}));
    {
        std::lock_guard lock(FRequestLock);
        // A single request was made, and its User-Agent ends with ProgramVersion.
        EXPECT_EQ(FUserAgents, std::vector<std::string>{"OrdvikAgent 7.3"});
    }

    // Stopped while waiting: the stop event ends the hour's wait at once.
    thread.StopCheck();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(Texts(QStringLiteral("Поток обновлений прерван."), Finished),
              (std::vector<QString>{QStringLiteral("Поток обновлений прерван."),
                                    QStringLiteral("Сессия закрыта."), Finished}));
    EXPECT_EQ(FRequests, 1);
    EXPECT_EQ(FInfos.size(), 1u);
    // Without ApplyUpdate, nothing is written to the work folder.
    EXPECT_FALSE(QFile::exists(ManifestFile()));
}

TEST_F(UpdateThread, ACurrentFileGivesAnEmptyMessage) {
    // The file is written in the current folder, which is where the thread compares manifest
    // files.
    ASSERT_TRUE(WriteTestFile(QStringLiteral("current.bin")));
    // A second after the manifest's date.
    ASSERT_TRUE(SetTestFileTimes(QStringLiteral("current.bin"), {784111778, 0}, {784111778, 0}));
    const QByteArray manifest = ManifestNaming("current.bin");
    Serve(manifest);
    StartServer();
    MakeThread({FServer.Address()}).Resume();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !FInfos.empty(); }, HangGuardMs));
    EXPECT_EQ(FInfos[0].Xml, manifest);
    EXPECT_TRUE(FInfos[0].Message.isEmpty());
    // Because the local file is newer than the manifest's date, the message is empty and the
    // no-update line appears once.
    EXPECT_EQ(Count(QStringLiteral("Локальный файл не требует обновления.")), 1);
}

TEST_F(UpdateThread, AnHttpsAddressIsFetchedOverPlainHttpBelowItsPath) {
    const QByteArray manifest = ManifestNaming("missing.bin");
    Serve(manifest, "/updates/agent/ordvikagent.xml");
    StartServer();
    // The address has an https scheme and a path, but the test server speaks plain HTTP and serves
    // the manifest below that path. Neither certificate line may be logged.
    MakeThread({QStringLiteral("https://") + FServer.Address() + QStringLiteral("/updates/agent")}).Resume();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !FInfos.empty(); }, HangGuardMs));
    EXPECT_EQ(FInfos[0].Xml, manifest);
    EXPECT_EQ(Count(QStringLiteral("Сертификат установлен в запрос.")), 0);
    EXPECT_EQ(Count(QStringLiteral("Не удалось установить сертификат в запрос.")), 0);
}

TEST_F(UpdateThread, AppliedUpdateSavesTheManifestByteForByteWithoutComparing) {
    // Not even XML: the saved file is whatever the server sent.
    QByteArray manifest("\xEF\xBB\xBF<not xml>\0\r\n\xFF\xFE tail", 22);
    // A 4096-byte file is already in place. Equality after the save shows the old file was
    // replaced whole, not overwritten in part.
    ASSERT_TRUE(WriteTestFile(ManifestFile(), QByteArray(4096, 'o')));
    Serve(manifest);
    StartServer();
    TUpdateThread& thread = MakeThread({FServer.Address()});
    thread.ApplyUpdate = true;
    thread.Resume();

    ASSERT_TRUE(QTest::qWaitFor([&] { return FSaved == 1; }, HangGuardMs));
    ASSERT_TRUE(WaitForLines(Ended));
    EXPECT_EQ(FSavedContent, manifest);
    EXPECT_EQ(ReadManifestFile(), manifest);
    EXPECT_EQ(FileMode(ManifestFile()), 0600) << "the user's alone";
    // With ApplyUpdate the manifest is saved instead of parsed, so no info is handed over and no
    // parse line is logged.
    EXPECT_TRUE(FInfos.empty());
    EXPECT_EQ(Texts(QStringLiteral("Данные получены."), Ended),
              (std::vector<QString>{
                  QStringLiteral("Данные получены."),
                  QStringLiteral("Сохранение xml для обновления и вызов функции на закрытие "
                                 "программы."),
                  QStringLiteral("Запрос закрыт."), QStringLiteral("Соединение закрыто."), Ended}));
    EXPECT_EQ(Count(QStringLiteral("Разбор xml и проверка обновлений.")), 0);
}

TEST_F(UpdateThread, UpdateRequestedDuringTheWaitSavesAtTheForcedCheck) {
    const QByteArray manifest = ManifestNaming("missing.bin");
    Serve(manifest);
    StartServer();
    TUpdateThread& thread = MakeThread({FServer.Address()});
    thread.Resume();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !FInfos.empty() && Count(Ended) == 1; }, HangGuardMs));
    // State 1: the thread is in its hour-long wait.
    ASSERT_EQ(thread.ThreadState, 1);

    // ApplyUpdate is set during the wait. The forced-start line is already last right after
    // ForceCheck returns, so ForceCheck logs it before returning.
    thread.ApplyUpdate = true;
    thread.ForceCheck();
    EXPECT_EQ(FLines.back().Text, QStringLiteral("Проверка обновлений запущена принудительно."));
    EXPECT_EQ(FLines.back().Code, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return FSaved == 1; }, HangGuardMs));
    EXPECT_EQ(ReadManifestFile(), manifest);
    // The forced check saved the manifest and handed over no second info. ApplyUpdate stays set
    // afterwards.
    EXPECT_EQ(FInfos.size(), 1u);
    EXPECT_TRUE(thread.ApplyUpdate);
}

TEST_F(UpdateThread, ForceDuringACheckMakesAnotherFollow) {
    const QByteArray manifest = ManifestNaming("missing.bin");
    FServer.Http().Get("/ordvikagent.xml",
                       [this, manifest](const httplib::Request&, httplib::Response& response) {
                           // Only the first request is held at the gate. Later ones are answered
                           // at once.
                           const bool first = ++FRequests == 1;
                           if (first) {
                               FGate.Arrived();
                               FGate.WaitOpen();
                           }
                           response.set_content(manifest.toStdString(), "text/xml");
                       });
    StartServer();
    TUpdateThread& thread = MakeThread({FServer.Address()});
    thread.Resume();
    ASSERT_TRUE(QTest::qWaitFor([&] { return FGate.ArrivedCount() == 1; }, HangGuardMs));
    // State 2: the thread is inside its check while the server holds the request.
    ASSERT_EQ(thread.ThreadState, 2);

    thread.ForceCheck();
    EXPECT_EQ(FLines.back().Text, QStringLiteral("Проверка обновлений запущена принудительно."));
    FGate.Open();

    // The interval is an hour: the second check can only come from the force.
    ASSERT_TRUE(QTest::qWaitFor([&] { return FInfos.size() == 2 && Count(Ended) == 2; }, HangGuardMs));
    EXPECT_EQ(FRequests, 2);
    EXPECT_EQ(Count(Started), 2);
    // After 100 ms there is still no third request, so one force during a check adds exactly one
    // check.
    QTest::qWait(100);
    EXPECT_EQ(FRequests, 2);
}

TEST_F(UpdateThread, ForceBeforeTheStartOnlyRefuses) {
    // Never resumed, so ForceCheck only logs its refusal line with code 0.
    TUpdateThread& thread = MakeThread({});
    thread.ForceCheck();
    ASSERT_EQ(FLines.size(), 1u);
    EXPECT_EQ(
        FLines[0].Text,
        QStringLiteral("Поток обновлений завершен или не стартовал, принудительный запуск невозможен."));
    EXPECT_EQ(FLines[0].Code, 0);

    // After a stop a force does nothing at all.
    thread.StopCheck();
    const size_t lines = FLines.size();
    thread.ForceCheck();
    EXPECT_EQ(FLines.size(), lines);
}

// The bool parameter becomes ApplyUpdate. The two instantiations below run the stop in compare
// mode and in apply mode.
class UpdateThreadStop : public UpdateThread, public ::testing::WithParamInterface<bool> {};

TEST_P(UpdateThreadStop, StopWhileReadingDropsTheManifest) {
    FServer.Http().Get("/ordvikagent.xml", [this](const httplib::Request&, httplib::Response& response) {
        // At offset 0 the provider writes part of the body and returns true, so the client has the
        // headers and a partial manifest. The next call blocks until the server stops and then
        // returns false, ending the response.
        response.set_chunked_content_provider("text/xml", [this](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                const std::string part = "<?xml version=\"1.0\"?><application><update>";
                sink.write(part.data(), part.size());
                FGate.Arrived();
                return true;
            }
            FServer.WaitForStop(20000);
            return false;
        });
    });
    StartServer();
    TUpdateThread& thread = MakeThread({FServer.Address()});
    thread.ApplyUpdate = GetParam();
    thread.Resume();
    ASSERT_TRUE(QTest::qWaitFor([&] { return FGate.ArrivedCount() == 1; }, HangGuardMs));
    // The send ends with the headers; give the client the moment it needs to take the first part.
    ASSERT_TRUE(WaitForLines(QStringLiteral("Запрос отослан.")));
    // The 300 ms pause lets the client read the first part, so the stop lands during the body
    // read.
    QTest::qWait(300);

    thread.StopCheck();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(FInfos.empty());
    EXPECT_EQ(FSaved, 0);
    // In both modes a stopped read yields neither a hand-over nor a file.
    EXPECT_FALSE(QFile::exists(ManifestFile()));
    // The send ended with the headers, so the stop came while the body was read: the read writes
    // neither its success nor its failure line.
    EXPECT_EQ(
        Texts(QStringLiteral("Запрос отослан."), Finished),
        (std::vector<QString>{QStringLiteral("Запрос отослан."), QStringLiteral("Поток обновлений прерван."),
                              QStringLiteral("Запрос закрыт."), QStringLiteral("Соединение закрыто."), Ended,
                              QStringLiteral("Сессия закрыта."), Finished}));
}

INSTANTIATE_TEST_SUITE_P(Compare, UpdateThreadStop, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Apply, UpdateThreadStop, ::testing::Values(true));

// A stop while the manifest request waits for the server cancels it without a failure line.
TEST_F(UpdateThread, StopWhileTheServerHoldsTheRequestEndsQuietly) {
    // The handler blocks until the server stops, for up to 60 s, so the request is still pending
    // when StopCheck comes.
    FServer.Http().Get("/ordvikagent.xml", [this](const httplib::Request&, httplib::Response& response) {
        FGate.Arrived();
        FServer.WaitForStop(60000);
        response.set_content("late", "text/xml");
    });
    StartServer();
    TUpdateThread& thread = MakeThread({FServer.Address()});
    thread.Resume();
    ASSERT_TRUE(QTest::qWaitFor([&] { return FGate.ArrivedCount() == 1; }, HangGuardMs));
    thread.StopCheck();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(Texts(QStringLiteral("Поток обновлений прерван."), Finished),
              (std::vector<QString>{QStringLiteral("Поток обновлений прерван."),
                                    QStringLiteral("Запрос закрыт."), QStringLiteral("Соединение закрыто."),
                                    Ended, QStringLiteral("Сессия закрыта."), Finished}));
    // Every line has code 0: the cancelled request is not reported as a failure.
    for (const TLine& line : FLines)
        EXPECT_EQ(line.Code, 0) << line.Text.toStdString();
}

// The manifest follows redirects over plain HTTP; one that leads to HTTPS fails, and nothing is saved
// for the updater.
TEST_F(UpdateThread, ManifestRedirects) {
    const QByteArray manifest = ManifestNaming("missing.bin");
    // moved serves the manifest at /new. secure is a TLS server with the test certificate and key,
    // reached only through the redirect from /c.
    TTestServer moved;
    moved.Http().Get("/new/ordvikagent.xml",
                     [&manifest](const httplib::Request&, httplib::Response& response) {
                         response.set_content(manifest.toStdString(), "text/xml");
                     });
    ASSERT_TRUE(moved.Start());
    TTestServer secure(TestPkiFile(QStringLiteral("server.pem")), TestPkiFile(QStringLiteral("server.key")));
    ASSERT_TRUE(secure.Start());
    // /b answers with a 301 to /a, and /a answers with a 302 to moved. Reaching the manifest
    // through /b therefore takes two redirects, one of them to another server.
    FServer.Http().Get("/a/ordvikagent.xml", [&moved](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(moved.Url(QStringLiteral("new/ordvikagent.xml")).toStdString(), 302);
    });
    FServer.Http().Get("/b/ordvikagent.xml", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/a/ordvikagent.xml", 301);
    });
    FServer.Http().Get("/c/ordvikagent.xml", [&secure](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(secure.Url(QStringLiteral("ordvikagent.xml")).toStdString(), 302);
    });
    StartServer();

    // Addresses are tried in list order. /b saves the manifest, and /c is still checked afterwards
    // in the same check, failing at send with code 12039.
    TUpdateThread& thread =
        MakeThread({FServer.Url(QStringLiteral("b/")), FServer.Url(QStringLiteral("c/"))});
    thread.ApplyUpdate = true;
    thread.Resume();
    ASSERT_TRUE(WaitForLines(Ended));
    EXPECT_EQ(FSaved, 1);
    EXPECT_EQ(FSavedContent, manifest) << "the manifest behind the redirects, byte for byte";
    const QString refused = QStringLiteral("Не удалось послать запрос. Ошибка 12039.");
    EXPECT_EQ(
        Texts(QStringLiteral("Проверка обновлений по ссылке ") + FServer.Url(QStringLiteral("c/")), Ended),
        (std::vector<QString>{
            QStringLiteral("Проверка обновлений по ссылке ") + FServer.Url(QStringLiteral("c/")),
            QStringLiteral("Соединения создано."), QStringLiteral("Запрос создан."), refused,
            QStringLiteral("Запрос закрыт."), QStringLiteral("Соединение закрыто."), Ended}));
    ASSERT_NE(Find(refused), nullptr);
    EXPECT_EQ(Find(refused)->Code, 12039);
    // The file still holds the manifest saved through /b.
    EXPECT_EQ(ReadManifestFile(), manifest) << "the refused redirect saved nothing over it";
}

TEST_F(UpdateThread, AnEmptyAddressFailsItsConnectionAndTheNextAddressStillGetsItsTurn) {
    const QByteArray manifest = ManifestNaming("missing.bin");
    Serve(manifest);
    StartServer();
    // An empty address fails when its connection is made, with code 12005. The next address is
    // then checked in the same check.
    MakeThread({QString(), FServer.Address()}).Resume();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !FInfos.empty() && Count(Ended) == 1; }, HangGuardMs));
    const std::vector<QString> expected = {
        QStringLiteral("Проверка обновлений по ссылке "),
        QStringLiteral("Не удалось создать соединение. Ошибка 12005."),
        QStringLiteral("Проверка обновлений по ссылке ") + FServer.Address(),
    };
    EXPECT_EQ(Texts(expected.front(), expected.back()), expected);
    const TLine* failure = Find(expected[1]);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Code, 12005);
}

TEST_F(UpdateThread, ARefusedConnectionGivesItsSendLineWithTheWinInetCode) {
    // FreeLoopbackPort gives a port where nothing listens. The connection and request are still
    // created, and the failure shows at send with code 12029.
    const QString address = QStringLiteral("127.0.0.1:") + QString::number(FreeLoopbackPort());
    MakeThread({address}).Resume();

    ASSERT_TRUE(WaitForLines(Ended));
    EXPECT_EQ(Texts(QStringLiteral("Проверка обновлений по ссылке ") + address, Ended),
              (std::vector<QString>{QStringLiteral("Проверка обновлений по ссылке ") + address,
                                    QStringLiteral("Соединения создано."), QStringLiteral("Запрос создан."),
                                    QStringLiteral("Не удалось послать запрос. Ошибка 12029."),
                                    QStringLiteral("Запрос закрыт."), QStringLiteral("Соединение закрыто."),
                                    Ended}));
    EXPECT_EQ(Find(QStringLiteral("Не удалось послать запрос. Ошибка 12029."))->Code, 12029);
    // A failed address hands nothing over.
    EXPECT_TRUE(FInfos.empty());
}

TEST_F(UpdateThread, AnEmptyListIsReportedAtEveryCheckAndTheIntervalBringsTheNext) {
    const QString empty = QStringLiteral("Список адресов обновлений пуст.");
    // A 200 ms interval lets three checks run within the wait.
    constexpr std::uint32_t interval = 200;
    MakeThread({}, interval).Resume();

    ASSERT_TRUE(WaitForLines(Ended, 3));
    for (int check = 1; check <= 3; ++check)
        EXPECT_EQ(Texts(Started, Ended, check), (std::vector<QString>{Started, empty, Ended}));
    // The empty-list line carries code -1, and no session is created because there is nothing to
    // connect to.
    EXPECT_EQ(Find(empty)->Code, -1);
    EXPECT_EQ(Count(QStringLiteral("Сессия связи создана.")), 0);
    // Each next check waits for the interval after the one before has ended.
    for (int check = 1; check <= 2; ++check)
        EXPECT_GE(Find(Started, check + 1)->When - Find(Ended, check)->When,
                  std::chrono::milliseconds(interval - 10));
}

TEST_F(UpdateThread, TheProxySettingsCarryTheCheck) {
    // The test is skipped when the proxy program cannot be found.
    if (TTestProxy::Executable().isEmpty())
        GTEST_SKIP() << "tinyproxy is not installed";
    TTestProxy proxy(QStringLiteral("agent"), QStringLiteral("s3cret"));
    ASSERT_TRUE(proxy.Start()) << proxy.LogText().toStdString();
    const QByteArray manifest = ManifestNaming("missing.bin");
    std::atomic<bool> proxied{false};
    FServer.Http().Get("/ordvikagent.xml", [&](const httplib::Request& request, httplib::Response& response) {
        // The proxy adds a Via header, so its presence shows the request went through the proxy.
        proxied = request.has_header("Via");
        response.set_content(manifest.toStdString(), "text/xml");
    });
    StartServer();
    TUpdateThread& thread = MakeThread({FServer.Address()});
    thread.ProxyAddr = QStringLiteral("127.0.0.1");
    thread.ProxyPort = proxy.Port();
    thread.ProxyUser = QStringLiteral("agent");
    thread.ProxyPass = QStringLiteral("s3cret");
    thread.Resume();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !FInfos.empty(); }, HangGuardMs))
        << proxy.LogText().toStdString();
    EXPECT_EQ(FInfos[0].Xml, manifest);
    EXPECT_TRUE(proxied);
    // The proxy user and password are each logged between connection creation and request
    // creation.
    EXPECT_EQ(Texts(QStringLiteral("Соединения создано."), QStringLiteral("Запрос создан.")),
              (std::vector<QString>{QStringLiteral("Соединения создано."),
                                    QStringLiteral("Пользователь прокси установлен в соединение."),
                                    QStringLiteral("Пароль пользователя прокси установлен в соединение."),
                                    QStringLiteral("Запрос создан.")}));
    thread.StopCheck();
    ASSERT_TRUE(WaitForEnd());
}

// Limits the size of files this process writes, for as long as it lives.
class TFileSizeLimit {
public:
    // Saves the old limit and the old SIGXFSZ handler. Ignoring SIGXFSZ makes a write past the
    // limit fail with an error instead of ending the process. Only the soft limit changes; the
    // hard limit is kept.
    explicit TFileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &FOld);
        FOldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = FOld;
        limit.rlim_cur = bytes;
        FSet = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Restores both the size limit and the signal handler.
    ~TFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &FOld);
        signal(SIGXFSZ, FOldHandler);
    }
    // False when setrlimit failed, for example when bytes exceeds the hard limit.
    bool Set() const { return FSet; }

private:
    rlimit FOld{};
    sighandler_t FOldHandler;
    bool FSet = false;
};

TEST_F(UpdateThread, AManifestThatCannotBeWrittenWholeIsNotHandedOver) {
    const QByteArray manifest = ManifestNaming("missing.bin");
    Serve(manifest);
    StartServer();
    TUpdateThread& thread = MakeThread({FServer.Address()});
    thread.ApplyUpdate = true;
    {
        // 16 bytes is far less than the manifest, so the save cannot complete. The limit's scope
        // ends before ForceCheck, which lets the retry write freely.
        TFileSizeLimit limit(16);
        ASSERT_TRUE(limit.Set());
        thread.Resume();
        ASSERT_TRUE(WaitForLines(Ended));
    }
    // The save line is logged once, yet nothing is handed over and no partial file is left.
    EXPECT_EQ(Count(QStringLiteral("Сохранение xml для обновления и вызов функции на закрытие программы.")),
              1);
    EXPECT_EQ(FSaved, 0);
    EXPECT_FALSE(QFile::exists(ManifestFile()));

    // The next check tries again.
    thread.ForceCheck();
    ASSERT_TRUE(QTest::qWaitFor([&] { return FSaved == 1; }, HangGuardMs));
    EXPECT_EQ(FSavedContent, manifest);
}
