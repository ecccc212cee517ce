// The HTTP GET-to-file component against real servers on 127.0.0.1.

#include "platform/HttpDownload.h"

#include "TestServer.h"
#include "platform/FileDescriptor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// Served whole by /file.bin, as the first part of /stall and as each chunk of /chunked, so the
// size checks below compare against its 200000 bytes.
const std::string Body(200000, 'b');

// Gives an empty array when the file cannot be opened, so a check that must tell a missing file
// from an empty one also calls QFile::exists.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One OnError event as the fixture records it, later matched against the exception that Get
// throws.
struct TErrorSeen {
    int Code;
    QString Description;
};

// Serves fixed routes from a local HTTP server and records every OnTransfer and OnError event of
// one THttpDownload, whose LocalFile is download0.tmp inside a fresh temporary folder.
class HttpDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FDir.isValid());
        FLocal = FDir.filePath(u"download0.tmp"_s);
        auto& http = FServer.Http();
        // Counts requests so that a test can show a Get never reached the server.
        http.Get("/file.bin", [this](const httplib::Request&, httplib::Response& res) {
            ++FRequests;
            res.set_content(Body, "application/octet-stream");
        });
        http.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "application/octet-stream");
        });
        http.Get("/moved",
                 [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file.bin"); });
        http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        // Sends a first part, then stalls until the server stops.
        http.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            // Announces twice Body's length but writes only one Body; the provider is then called
            // again at offset Body.size() and blocks there, so the client sees progress and then
            // no more data.
            res.set_content_provider(Body.size() * 2, "application/octet-stream",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0)
                                             return sink.write(Body.data(), Body.size());
                                         // After the wait, false gives up the response, so the
                                         // handler does not hold the server once it stops.
                                         FServer.WaitForStop(30000);
                                         return false;
                                     });
        });
        // Of unknown length, 8 MiB at most, however long the client goes on.
        http.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
            // No length is announced, so a client can enforce a bound only by counting bytes as
            // they arrive.
            res.set_chunked_content_provider("application/octet-stream",
                                             [](size_t offset, httplib::DataSink& sink) {
                                                 // The offset is the number of bytes already sent and
                                                 // grows by 200000 per call, so the stream ends at
                                                 // the first call whose offset reaches 8 << 20
                                                 // (8388608), which comes after 42 writes.
                                                 if (offset >= size_t(8) << 20) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return sink.write(Body.data(), Body.size());
                                             });
        });
        ASSERT_TRUE(FServer.Start());
        SetUpComponent();
    }

    // Wires the events into FTransfers and FErrors and sets the target file; a test that changes
    // LocalFile or LocalDescriptor does so after this.
    void SetUpComponent() {
        FHttp.OnTransfer = [this](qint64 bytes, int percent) { FTransfers.push_back({bytes, percent}); };
        FHttp.OnError = [this](int code, const QString& description) {
            FErrors.push_back({code, description});
        };
        FHttp.LocalFile = FLocal;
    }

    // Runs Get and returns the code it raised (0 when it returned).
    int GetCode(const QString& url) {
        try {
            FHttp.Get(url);
            return 0;
        } catch (const EHttpError& e) {
            // Each raised error must match exactly one recorded OnError event with the same code
            // and text, so FErrors has to be empty before the call.
            EXPECT_EQ(FErrors.size(), 1u);
            if (!FErrors.empty()) {
                EXPECT_EQ(FErrors.back().Code, e.ErrorCode());
                EXPECT_EQ(FErrors.back().Description, e.Description());
            }
            return e.ErrorCode();
        }
    }

    // Runs Get, which has to fail with code and the description of its one error event.
    void ExpectFailure(const QString& url, int code, const QString& description) {
        // Cleared because the cases of one test share the fixture, and each earlier case has left
        // its own event.
        FErrors.clear();
        EXPECT_EQ(GetCode(url), code);
        // ASSERT, so that FErrors[0] below is read only when it exists.
        ASSERT_EQ(FErrors.size(), 1u);
        // Compared as std::string so that a mismatch prints both texts readably.
        EXPECT_EQ(FErrors[0].Description.toStdString(), description.toStdString());
    }

    // Declared first and so destroyed last, after the component and the server, so the folder
    // stays while anything may still write into it.
    QTemporaryDir FDir;
    QString FLocal;
    // Declared before FServer so that the counter its handler touches outlives the server.
    std::atomic<int> FRequests{0};
    TTestServer FServer;
    THttpDownload FHttp;
    std::vector<std::pair<qint64, int>> FTransfers;
    std::vector<TErrorSeen> FErrors;
};

} // namespace

TEST_F(HttpDownloadTest, StoresTheBodyAndReportsProgressUpTo100) {
    // An empty file made beforehand shows that Get replaces an existing file.
    ASSERT_TRUE(QFile(FLocal).open(QIODevice::WriteOnly)); // an old file is replaced
    ASSERT_EQ(GetCode(FServer.Url(u"file.bin"_s)), 0);
    EXPECT_EQ(ReadAll(FLocal), QByteArray::fromStdString(Body));
    ASSERT_FALSE(FTransfers.empty());
    // The byte count must grow strictly from one event to the next, and the percentage must never
    // fall.
    for (size_t i = 1; i < FTransfers.size(); ++i) {
        EXPECT_GT(FTransfers[i].first, FTransfers[i - 1].first);
        EXPECT_GE(FTransfers[i].second, FTransfers[i - 1].second);
    }
    EXPECT_EQ(FTransfers.back().first, qint64(Body.size()));
    EXPECT_EQ(FTransfers.back().second, 100);
    EXPECT_TRUE(FErrors.empty());
}

TEST_F(HttpDownloadTest, EmptyBodyGivesAnEmptyFileAndRedirectsAreFollowed) {
    ASSERT_EQ(GetCode(FServer.Url(u"empty"_s)), 0);
    // Existence is checked on its own because ReadAll would give the same empty result for a
    // missing file.
    EXPECT_TRUE(QFile::exists(FLocal));
    EXPECT_EQ(QFile(FLocal).size(), 0);

    // /moved answers with a redirect to /file.bin, so a full-size file shows the redirect was
    // followed; it also overwrites the empty file of the first Get.
    ASSERT_EQ(GetCode(FServer.Url(u"moved"_s)), 0);
    EXPECT_EQ(ReadAll(FLocal).size(), qsizetype(Body.size()));
}

TEST_F(HttpDownloadTest, FailuresRaiseWithTheCodeOfTheirErrorEventAndLeaveNoFile) {
    struct TCase {
        const char* Name;
        QString Url;
        int Code;
        QString Description; // but for the server's status text, the program's own Russian
    };
    // The 404 case carries the server's status as its code, while the others carry libcurl codes
    // for a refused connection, an unsupported scheme and a malformed address.
    const TCase cases[] = {
        {"status 404", FServer.Url(u"missing"_s), 404, u"404 Not Found"_s},
        {"nothing listens", u"http://127.0.0.1:%1/file.bin"_s.arg(FreeLoopbackPort()), CURLE_COULDNT_CONNECT,
         u"не удалось подключиться к серверу"_s},
        {"file scheme", u"file:///etc/passwd"_s, CURLE_UNSUPPORTED_PROTOCOL,
         u"адрес не начинается с http:// или https://"_s},
        {"no address", u""_s, CURLE_URL_MALFORMAT, u"неправильный адрес"_s},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Removed first, so that the check after the call shows whether the failed Get left a file
        // behind.
        QFile::remove(FLocal);
        ExpectFailure(c.Url, c.Code, c.Description);
        EXPECT_FALSE(QFile::exists(FLocal));
    }
}

// A full disk (here /dev/full) or a folder that is gone fails the download with the file's name and the
// system's reason in Russian, for a named file and for a descriptor alike.
TEST_F(HttpDownloadTest, ALocalFileThatCannotBeWrittenIsNamedWithTheReason) {
    // Every write to /dev/full fails for lack of space, which gives a disk-full failure without
    // filling a disk.
    const TFileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.Valid());
    // A failed download removes its file: the link goes, /dev/full stays.
    const QString fullLink = FDir.filePath(u"full"_s);
    // A symbolic link lets the named-file case write to /dev/full while the removal after the
    // failure deletes only the link.
    ASSERT_TRUE(QFile::link(u"/dev/full"_s, fullLink));
    // The folder "gone" is never created, so creating the file inside it fails.
    const QString gone = FDir.filePath(u"gone/download0.tmp"_s);
    struct TCase {
        const char* Name;
        QString LocalFile;
        int LocalDescriptor;
        QString Description;
    };
    // The descriptor case leaves LocalFile empty, and its expected text names /dev/full, the file
    // the descriptor was opened on.
    const TCase cases[] = {
        {"full disk, named file", fullLink, -1,
         u"не удалось записать локальный файл "_s + fullLink + u": на диске нет места"_s},
        {"full disk, descriptor",
         {},
         full.Get(),
         u"не удалось записать локальный файл /dev/full: на диске нет места"_s},
        {"missing folder", gone, -1, u"не удалось создать локальный файл "_s + gone + u": файл не найден"_s},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Both fields are set in every case so that no value carries over from the case before.
        FHttp.LocalFile = c.LocalFile;
        FHttp.LocalDescriptor = c.LocalDescriptor;
        ExpectFailure(FServer.Url(u"file.bin"_s), HttpErrorLocalFile, c.Description);
    }
    // The failed creation left neither the folder nor the file.
    EXPECT_FALSE(QFile::exists(gone));
    // /dev/full itself survives the removal of the link.
    EXPECT_TRUE(QFileInfo(u"/dev/full"_s).exists());
}

TEST_F(HttpDownloadTest, InterruptFromAnotherThreadEndsAStalledTransferAndDropsThePart) {
    std::atomic<bool> started{false};
    THttpDownload& http = FHttp;
    // Set at the first progress event, so the interruption comes only once data has begun to
    // arrive and the transfer is inside the stall.
    http.OnTransfer = [&started](qint64, int) { started = true; };
    // Interrupt is called from a second thread while Get blocks on this one; the thread polls
    // every 5 ms until the transfer has started.
    std::thread interrupter([&] {
        while (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        http.Interrupt();
    });
    QElapsedTimer timer;
    timer.start();
    ExpectFailure(FServer.Url(u"stall"_s), HttpErrorInterrupted, u"операция прервана"_s);
    // Joined only after the failure, since the thread ends only once it has called Interrupt.
    interrupter.join();
    // The server stalls for 30 s; only the interruption can have ended the transfer this early.
    EXPECT_LT(timer.elapsed(), 20000);
    // The part that had already arrived is not kept.
    EXPECT_FALSE(QFile::exists(FLocal));
}

// A body longer than the bound fails the download and leaves nothing of it: one that announces its
// length before any of it is taken, one sent in chunks of unknown length once it passes the bound.
TEST_F(HttpDownloadTest, ABodyBeyondTheBoundFailsAndLeavesNothing) {
    struct TCase {
        const char* Name;
        QString Url;
        qint64 Bound;
        QString Description;
    };
    const TCase cases[] = {
        {"announced", FServer.Url(u"file.bin"_s), 100000,
         u"файл больше допустимого размера загрузки (100000 байт)"_s},
        {"in chunks", FServer.Url(u"chunked"_s), 1024 * 1024,
         u"файл больше допустимого размера загрузки (1 МБ)"_s},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        FTransfers.clear();
        QFile::remove(FLocal);
        // The bound of 100000 is below Body's 200000 bytes, and 1048576 is passed by the chunked
        // stream; the expected texts show the bound printed as a byte count or, for 1048576, as "1
        // МБ".
        FHttp.MaxBytes = c.Bound;
        ExpectFailure(c.Url, HttpErrorTooLarge, c.Description);
        EXPECT_FALSE(QFile::exists(FLocal));
        // No progress event may report more bytes than the bound.
        for (const auto& transfer : FTransfers)
            EXPECT_LE(transfer.first, c.Bound);
        // Only /file.bin announces its length, so only there must the download stop before any of
        // the body is taken.
        if (c.Url.endsWith(u"file.bin"_s)) {
            EXPECT_TRUE(FTransfers.empty()) << "an announced length beyond the bound takes nothing";
        }
    }
    // Exactly the bound is a download.
    FHttp.MaxBytes = qint64(Body.size());
    // Cleared because the failing cases above left their events.
    FErrors.clear();
    EXPECT_EQ(GetCode(FServer.Url(u"file.bin"_s)), 0);
    EXPECT_EQ(ReadAll(FLocal).size(), qsizetype(Body.size()));
}

// An Interrupt made before Get still holds when Get starts: that Get fails at once, and the
// request counter shows no request went out.
TEST_F(HttpDownloadTest, InterruptBeforeGetFailsTheNextGetWithoutARequest) {
    FHttp.Interrupt();
    EXPECT_EQ(GetCode(FServer.Url(u"file.bin"_s)), HttpErrorInterrupted);
    EXPECT_EQ(FRequests, 0);
}

TEST_F(HttpDownloadTest, AHandlerExceptionComesOutUnchanged) {
    THttpDownload& http = FHttp;
    // The handler's exception must leave Get as it is rather than as an EHttpError, and the
    // partial file must still be removed.
    http.OnTransfer = [](qint64, int) { throw std::logic_error("handler"); };
    EXPECT_THROW(http.Get(FServer.Url(u"file.bin"_s)), std::logic_error);
    EXPECT_FALSE(QFile::exists(FLocal));
}

TEST_F(HttpDownloadTest, ThroughAProxyThatAsksForCredentials) {
    // Skipped rather than failed when the proxy program is absent.
    if (TTestProxy::Executable().isEmpty())
        GTEST_SKIP() << "tinyproxy is not installed";
    TTestProxy proxy(u"agent"_s, u"s3cret"_s);
    ASSERT_TRUE(proxy.Start());
    THttpDownload& http = FHttp;
    http.ProxyServer = u"127.0.0.1"_s;
    http.ProxyPort = proxy.Port();
    http.ProxyUser = u"agent"_s;
    http.ProxyPassword = u"s3cret"_s;
    // The proxy's log is printed on failure to show why the request was refused.
    ASSERT_EQ(GetCode(FServer.Url(u"file.bin"_s)), 0) << proxy.LogText().toStdString();
    EXPECT_EQ(ReadAll(FLocal).size(), qsizetype(Body.size()));

    // A second component, so the first one's settings and its file stay untouched; it writes to
    // its own file in the same folder.
    THttpDownload wrong;
    wrong.ProxyServer = u"127.0.0.1"_s;
    wrong.ProxyPort = proxy.Port();
    wrong.ProxyUser = u"agent"_s;
    wrong.ProxyPassword = u"wrong"_s;
    wrong.LocalFile = FDir.filePath(u"other.tmp"_s);
    try {
        wrong.Get(FServer.Url(u"file.bin"_s));
        ADD_FAILURE() << "the proxy let a wrong password through";
    } catch (const EHttpError& e) {
        // tinyproxy refuses wrong credentials with 401 rather than 407.
        EXPECT_TRUE(e.ErrorCode() == 401 || e.ErrorCode() == 407) << e.ErrorCode();
    }
    // The refused download left no file.
    EXPECT_FALSE(QFile::exists(wrong.LocalFile));
}
