// The PDF download against a loopback HTTPS server that demands the client certificate.

#include "core/PdfDownload.h"

#include "core/Log.h"
#include "core/Options.h"
#include "platform/Shell.h"

#include "FullFolder.h"
#include "HangGuard.h"
#include "TestPki.h"
#include "TestServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestFiles.h"
#include <mutex>
#include <optional>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

TEST(PdfAddressTest, BaseAddressFirstObjectAndCheckAddress) {
    const struct {
        QString UrlServer;
        QString Link;
        QString Base;
        QString Object;
        QString Check; // with the id 42
    } cases[] = {
        {u"https://H/notify/api/"_s, u"/notify/pdf.do?hid=5"_s, u"https://H/"_s, u"/notify/pdf.do?hid=5"_s,
         u"https://H/notify/pdfCheck?fid=42&receive"_s},
        {u"https://H:8443"_s, u"notify/pdf.do?hid=5"_s, u"https://H:8443/"_s, u"/notify/pdf.do?hid=5"_s,
         u"https://H:8443/notify/pdfCheck?fid=42&receive"_s},
        {u"https://H/"_s, u"pdf.do?hid=5"_s, u"https://H/"_s, u"/pdf.do?hid=5"_s,
         u"https://H/pdfCheck?fid=42&receive"_s},
        {u"https://H/x"_s, u"/pdf.do?hid=5"_s, u"https://H/"_s, u"/pdf.do?hid=5"_s,
         u"https://H/pdfCheck?fid=42&receive"_s},
        {u"https://H/x"_s, u"/a/b/pdf.do"_s, u"https://H/"_s, u"/a/b/pdf.do"_s,
         u"https://H/a/b/pdfCheck?fid=42&receive"_s},
        // Without a scheme, as the polling takes it: host and port, TLS.
        {u"H:8443"_s, u"/notify/pdf.do?hid=5"_s, u"https://H:8443/"_s, u"/notify/pdf.do?hid=5"_s,
         u"https://H:8443/notify/pdfCheck?fid=42&receive"_s},
        {u"H:8443/notify/api/"_s, u"/notify/pdf.do?hid=5"_s, u"https://H:8443/"_s, u"/notify/pdf.do?hid=5"_s,
         u"https://H:8443/notify/pdfCheck?fid=42&receive"_s},
        {u"H"_s, u"pdf.do?hid=5"_s, u"https://H/"_s, u"/pdf.do?hid=5"_s,
         u"https://H/pdfCheck?fid=42&receive"_s},
    };
    for (const auto& c : cases) {
        const QString base = PdfBaseAddress(c.UrlServer);
        EXPECT_EQ(base, c.Base) << c.UrlServer.toStdString();
        const QString first = base + (c.Link.startsWith(u'/') ? c.Link.mid(1) : c.Link);
        EXPECT_EQ(PdfRequestObject(first), c.Object) << first.toStdString();
        EXPECT_EQ(PdfCheckAddress(base, c.Link, u"42"_s), c.Check) << c.Link.toStdString();
    }
    for (const QString& noHost : {QString(), u"/notify/"_s, u"https:///notify/"_s, u"https://"_s})
        EXPECT_EQ(PdfBaseAddress(noHost), QString()) << noHost.toStdString();
    EXPECT_EQ(SplitServerAddress(u"https://H:8443/"_s, NotificationServerPort).Port, 8443);
    EXPECT_EQ(SplitServerAddress(u"https://H/notify/pdf.do?hid=5"_s, NotificationServerPort).Port, 443);
}

TEST(PdfAddressTest, AgentTimeoutAndPlainFileNames) {
    const std::pair<QString, int> timeouts[] = {
        {u"250"_s, 250},
        {u"  -5x"_s, -5},
        {u"+7"_s, 7},
        {u"abc"_s, 0},
        {QString(), 0},
        {u"99999999999"_s, INT_MAX},
        {u"-99999999999"_s, INT_MIN},
    };
    for (const auto& [text, value] : timeouts)
        EXPECT_EQ(ReadAgentTimeout(text), value) << text.toStdString();

    for (const QString& name : {u"42"_s, u".."_s, u"отчёт 5"_s})
        EXPECT_TRUE(IsPlainFileName(name)) << name.toStdString();
    for (const QString& name : {u"../42"_s, u"a\\b"_s, u"c:x"_s, u"a\nb"_s, u"<html>"_s, u"a|b"_s, u"*"_s,
                                u"?"_s, u"\""_s, QString(QChar(0))})
        EXPECT_FALSE(IsPlainFileName(name)) << name.toStdString();
}

// What the server does; every field may be changed before a download.
struct TScript {
    int FirstStatus = 200;
    std::string Id = "42";
    std::optional<std::string> AgentTimeout = "20";
    std::vector<int> Statuses = {200}; // the last one repeats
    std::string Pdf = "%PDF-1.4\n%%EOF\n";
    // How the check requests are answered: as scripted above, with a document sent one byte every
    // half second (80 bytes), not at all until the server stops, with a document of LargePdfBytes
    // whose rest is sent only once its first LargePdfFirst bytes are in the target file, or with a
    // document whose connection is cut after CutPdfSent of its CutPdfBytes, or with Pdf of which the
    // rest after its first HeldPdfFirst bytes is held back until the test releases it.
    enum class TCheckAnswer { Scripted, Trickled, Never, Large, Cut, Held };
    TCheckAnswer CheckAnswer = TCheckAnswer::Scripted;
};

// Above the bound of an answer taken whole into memory.
constexpr qint64 LargePdfBytes = 65 * 1024 * 1024 + 17;
constexpr qint64 LargePdfFirst = 1024 * 1024;
constexpr size_t CutPdfBytes = 1000000;
constexpr size_t CutPdfSent = 100000; // fits on the full disk of the test
constexpr size_t HeldPdfFirst = 9;

char PatternAt(qint64 i) {
    return static_cast<char>((i * 7 + i / 256) & 0xFF);
}

QByteArray Pattern(int size) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = PatternAt(i);
    return bytes;
}

struct TCheck {
    std::string Fid;
    bool Receive = false;
    QString Client;
    qint64 AtMs = 0; // since the first request
};

class PdfDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("SSL_CERT_FILE", QFile::encodeName(TestPkiFile(u"ca.pem"_s)));
        SetupWorkFolder(ProgramOptions);
        ProgramOptions.Log = true;
        QFile::remove(LogFilePath());
        FCert = LoadPemClientCert(TestPkiFile(u"client.pem"_s), TestPkiFile(u"client.key"_s));
        ASSERT_TRUE(FCert);
        FServer = StartServer(u"server"_s);
        ASSERT_TRUE(FServer);
        FOptions.UrlServer = FServer->Url(u"notify/api/"_s);
        FOptions.ProgramVersion = u"1.0"_s;
        FFolder = PdfFolder();
        ASSERT_TRUE(PreparePdfFolder(FFolder));
    }
    void TearDown() override { ProgramOptions.Log = false; }

    std::unique_ptr<TTestServer> StartServer(const QString& serverCert) {
        auto server =
            std::make_unique<TTestServer>(TestPkiFile(serverCert + u".pem"_s),
                                          TestPkiFile(serverCert + u".key"_s), TestPkiFile(u"ca.pem"_s));
        auto& http = server->Http();
        http.Get("/notify/pdf.do", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(FLock);
            FStarted.start();
            FFirstRequests.push_back(req.get_param_value("hid"));
            res.status = FScript.FirstStatus;
            if (FScript.AgentTimeout)
                res.set_header("agentTimeout", *FScript.AgentTimeout);
            res.set_content(FScript.Id, "text/plain");
        });
        const httplib::Server::Handler trickled = server->Trickle(FTrickle, 80, 500);
        const httplib::Server::Handler never = server->Stall();
        const httplib::Server::Handler cut = TTestServer::CutBody(CutPdfBytes, CutPdfSent);
        const TTestServer* held = server.get();
        http.Get("/notify/pdfCheck",
                 [this, trickled, never, cut, held](const httplib::Request& req, httplib::Response& res) {
                     std::unique_lock guard(FLock);
                     const size_t index = std::min(FChecks.size(), FScript.Statuses.size() - 1);
                     FChecks.push_back({req.get_param_value("fid"), req.has_param("receive"),
                                        TTestServer::PeerCommonName(req), FStarted.elapsed()});
                     const TScript::TCheckAnswer answer = FScript.CheckAnswer;
                     if (answer == TScript::TCheckAnswer::Scripted) {
                         res.status = FScript.Statuses[index];
                         if (res.status >= 200 && res.status <= 299)
                             res.set_content(FScript.Pdf, "application/pdf");
                         return;
                     }
                     const std::string pdf = FScript.Pdf;
                     guard.unlock();
                     if (answer == TScript::TCheckAnswer::Held)
                         held->HeldBody(pdf, HeldPdfFirst, FReleaseHeld)(req, res);
                     else if (answer == TScript::TCheckAnswer::Large)
                         ServeLarge(res);
                     else if (answer == TScript::TCheckAnswer::Cut)
                         cut(req, res);
                     else
                         (answer == TScript::TCheckAnswer::Trickled ? trickled : never)(req, res);
                 });
        if (!server->Start())
            return nullptr;
        return server;
    }

    void ServeLarge(httplib::Response& res) {
        res.set_content_provider(
            size_t(LargePdfBytes), "application/pdf", [this](size_t offset, size_t, httplib::DataSink& sink) {
                if (qint64(offset) == LargePdfFirst) {
                    const QString target = Folder() + u"42.pdf"_s;
                    const auto end = std::chrono::steady_clock::now() + HangGuard;
                    while (QFileInfo(target).size() < LargePdfFirst && std::chrono::steady_clock::now() < end)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    FLargeFirstSaved = QFileInfo(target).size() >= LargePdfFirst;
                }
                std::string part(size_t(std::min<qint64>(64 * 1024, LargePdfBytes - qint64(offset))), '\0');
                for (size_t i = 0; i < part.size(); ++i)
                    part[i] = PatternAt(qint64(offset + i));
                return sink.write(part.data(), part.size());
            });
    }

    TPdfDownloader& Downloader(const TClientCertContext* cert) {
        FDownloader = std::make_unique<TPdfDownloader>(FOptions, [this, cert] {
            ++FCertAsked;
            return cert;
        });
        FFailures.clear();
        FDownloader->OnFailure = [this](const QString& line) { FFailures.append(line); };
        return *FDownloader;
    }
    QString Download(const QString& link = u"/notify/pdf.do?hid=5"_s) {
        if (!FDownloader)
            Downloader(FCert.get());
        return FDownloader->DownloadPdf(link, FFolder);
    }

    static QStringList LogTexts() { return LogEntryTexts(LogFilePath()); }
    // The next case of a table: a fresh log, nothing failed or checked yet, and the script as edit
    // leaves it.
    void NextCase(const std::function<void(TScript&)>& edit) {
        QFile::remove(LogFilePath());
        FFailures.clear();
        std::lock_guard guard(FLock);
        FChecks.clear();
        edit(FScript);
    }
    std::vector<TCheck> Checks() {
        std::lock_guard guard(FLock);
        return FChecks;
    }
    size_t FirstRequests() {
        std::lock_guard guard(FLock);
        return FFirstRequests.size();
    }
    QString Folder() const { return FFolder; }
    QString Base() const { return FServer->Url(); }
    QString CallLine(const QString& link = u"/notify/pdf.do?hid=5"_s) const {
        return u"Вызов скачивания ЭД в формате PDF \""_s + link + u"\" в \""_s + FFolder + u"\"."_s;
    }
    QStringList FilesInFolder() const { return QDir(FFolder).entryList(QDir::Files | QDir::Hidden); }

    std::mutex FLock;
    TScript FScript;
    TTestServer::TTrickleLog FTrickle;
    std::atomic<bool> FLargeFirstSaved{false};
    std::atomic<bool> FReleaseHeld{false};
    std::vector<TCheck> FChecks;
    std::vector<std::string> FFirstRequests;
    QElapsedTimer FStarted;

    std::unique_ptr<TClientCertContext> FCert;
    std::unique_ptr<TTestServer> FServer;
    TOptions FOptions;
    QString FFolder;
    std::unique_ptr<TPdfDownloader> FDownloader;
    int FCertAsked = 0;
    QStringList FFailures; // what the window was told to show
};

TEST_F(PdfDownloadTest, FullExchangeSavesTheDocumentInTheFolder) {
    const QByteArray pdf = "%PDF-1.4\n" + Pattern(25000);
    FScript.AgentTimeout = "50";
    FScript.Statuses = {808, 808, 200};
    FScript.Pdf = pdf.toStdString();

    const QString result = Download();
    const QString target = Folder() + u"42.pdf"_s;
    EXPECT_EQ(result, target);
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), pdf);
    EXPECT_EQ(FilesInFolder(), QStringList{u"42.pdf"_s});

    const QStringList expected = {
        CallLine(),
        u"Сформирована ссылка на формирование PDF \""_s + Base() + u"notify/pdf.do?hid=5\"."_s,
        u"Запрос запуска формирования PDF."_s,
        u"Сервер сообщил время ожидания между перезапросами - 50."_s,
        u"Сформирована ссылка на PDF \""_s + Base() + u"notify/pdfCheck?fid=42&receive\"."_s,
        u"Запрос скачивания PDF."_s,
        u"Статус запроса 808."_s,
        u"Статус запроса 808."_s,
        u"Статус запроса 200."_s,
        u"Сохранение данных в файл \""_s + target + u"\"."_s,
    };
    EXPECT_EQ(LogTexts(), expected);

    const std::vector<TCheck> checks = Checks();
    ASSERT_EQ(checks.size(), 3u);
    for (const TCheck& check : checks) {
        EXPECT_EQ(check.Fid, "42");
        EXPECT_TRUE(check.Receive);
        EXPECT_EQ(check.Client, u"Иванов Иван Иванович"_s);
    }
    // The waits come before the checks: 1000 ms first, then agentTimeout after each 808.
    EXPECT_GE(checks[0].AtMs, 1000);
    EXPECT_GE(checks[1].AtMs - checks[0].AtMs, 50);
    EXPECT_GE(checks[2].AtMs - checks[1].AtMs, 50);
    EXPECT_EQ(FCertAsked, 1);
    EXPECT_TRUE(FFailures.isEmpty());
}

TEST_F(PdfDownloadTest, CheckAnswersDecideTheResult) {
    const struct {
        const char* Name;
        std::optional<std::string> AgentTimeout;
        std::vector<int> Statuses;
        int PdfSize;
        size_t Checks;
        bool Saved;
    } cases[] = {
        {"488 is not ready either; a body of exactly one buffer", "20", {488, 808, 200}, 10240, 3, true},
        {"no agentTimeout header", std::nullopt, {201}, 0, 1, true},
        {"404 ends after one check", "20", {404}, 100, 1, false},
        {"808 then 500", "20", {808, 500}, 100, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        NextCase([&](TScript& script) {
            script.AgentTimeout = c.AgentTimeout;
            script.Statuses = c.Statuses;
            script.Pdf = Pattern(c.PdfSize).toStdString();
        });
        const QString target = Folder() + u"42.pdf"_s;
        EXPECT_EQ(Download(), c.Saved ? target : QString());
        EXPECT_EQ(Checks().size(), c.Checks);
        const QStringList lines = LogTexts();
        EXPECT_EQ(lines.contains(u"Сервер сообщил время ожидания между перезапросами - 20."_s),
                  c.AgentTimeout.has_value());
        EXPECT_EQ(lines.last(), c.Saved ? u"Сохранение данных в файл \""_s + target + u"\"."_s
                                        : u"Статус запроса "_s + QString::number(c.Statuses.back()) + u'.');
        // The refusal is what the window shows.
        EXPECT_EQ(FFailures, c.Saved ? QStringList() : QStringList{lines.last()});
        QFile file(target);
        EXPECT_EQ(file.exists(), c.Saved);
        if (c.Saved) {
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), Pattern(c.PdfSize));
        }
        QFile::remove(target);
    }
}

// The certificate is asked for first; without one nothing is sent. A certificate the server does
// not trust, or a server whose certificate names another host, fails the first request.
TEST_F(PdfDownloadTest, WithoutAnAcceptedCertificateOnEitherSideNothingIsSaved) {
    const QString noCert = u"Не указан сертификат пользователя, скачивание PDF невозможно."_s;
    EXPECT_EQ(Downloader(nullptr).DownloadPdf(u"/notify/pdf.do?hid=5"_s, Folder()), QString());
    EXPECT_EQ(FCertAsked, 1);
    EXPECT_EQ(LogTexts(), (QStringList{CallLine(), noCert}));
    EXPECT_EQ(FFailures, QStringList{noCert});
    EXPECT_EQ(FirstRequests(), 0u);

    QFile::remove(LogFilePath());
    auto otherCa =
        LoadPemClientCert(TestPkiFile(u"client-otherca.pem"_s), TestPkiFile(u"client-otherca.key"_s));
    ASSERT_TRUE(otherCa);
    EXPECT_EQ(Downloader(otherCa.get()).DownloadPdf(u"/notify/pdf.do?hid=5"_s, Folder()), QString());
    QStringList lines = LogTexts();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[2], u"Запрос запуска формирования PDF."_s);
    EXPECT_TRUE(lines[3].startsWith(u"Не удалось запустить формирование PDF. 12"_s))
        << lines[3].toStdString();
    EXPECT_EQ(FFailures, QStringList{lines[3]});
    EXPECT_EQ(FirstRequests(), 0u);

    auto otherHost = StartServer(u"server-otherhost"_s);
    ASSERT_TRUE(otherHost);
    FOptions.UrlServer = otherHost->Url(u"notify/"_s);
    QFile::remove(LogFilePath());
    EXPECT_EQ(Downloader(FCert.get()).DownloadPdf(u"/notify/pdf.do?hid=5"_s, Folder()), QString());
    lines = LogTexts();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), u"Не удалось запустить формирование PDF. 12038"_s);
    EXPECT_EQ(FFailures, QStringList{lines.last()});
    EXPECT_EQ(FirstRequests(), 0u);
    EXPECT_TRUE(FilesInFolder().isEmpty());
}

// The status of the first answer is not looked at: its body is taken as the id.
TEST_F(PdfDownloadTest, FailedFirstRequestGivesTheEmptyText) {
    const struct {
        int Status;
        std::string Body;
        QString LastLine;
    } cases[] = {
        // No id and no line of the exchange's own: the failure still gets one.
        {404, "", u"Не удалось скачать PDF \"/notify/pdf.do?hid=5\"."_s},
        {500, "<html><body>Internal error</body></html>",
         u"Идентификатор PDF не является именем файла, скачивание прекращено."_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Status);
        QFile::remove(LogFilePath());
        FFailures.clear();
        {
            std::lock_guard guard(FLock);
            FScript.FirstStatus = c.Status;
            FScript.Id = c.Body;
            FScript.AgentTimeout.reset();
        }
        EXPECT_EQ(Download(), QString());
        EXPECT_EQ(LogTexts().last(), c.LastLine);
        EXPECT_EQ(FFailures, QStringList{c.LastLine});
    }
    EXPECT_TRUE(Checks().empty());
    EXPECT_TRUE(FilesInFolder().isEmpty());
}

TEST_F(PdfDownloadTest, ServerThatNeverDeliversIsGivenUpAfterTheLimit) {
    FScript.AgentTimeout = "10";
    FScript.Statuses = {808};
    Downloader(FCert.get()).DownloadLimitMs = 1500;
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(Download(), QString());
    // Given up at the limit, or after one last check that kept half of what was left of it: never in
    // its first half, however slow the run.
    EXPECT_GE(took.elapsed(), 750) << "given up before the limit";
    EXPECT_LT(took.elapsed(), HangGuardMs) << "the limit, not the default of minutes, ended it";
    // How many checks fit in the limit is the machine's matter: on a slow run the first request may
    // use it up. Each check was answered "not ready" but the last, which keeps what was left of the
    // time: it was answered too, or the limit cut it short.
    const size_t checks = Checks().size();
    const QStringList lines = LogTexts();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), u"PDF не получен за 1500 мс, скачивание прекращено."_s);
    const size_t answered = size_t(lines.count(u"Статус запроса 808."_s));
    EXPECT_TRUE(answered == checks || answered + 1 == checks) << answered << " of " << checks;
    for (const QString& line : lines) {
        if (line.startsWith(u"Статус запроса "_s)) {
            EXPECT_EQ(line, u"Статус запроса 808."_s);
        }
    }
    EXPECT_TRUE(FilesInFolder().isEmpty());
}

// A wait the server asks for that does not fit in the time left is cut to half of it, and the
// document is asked for once more, within the other half: it may have come meanwhile.
TEST_F(PdfDownloadTest, WaitLongerThanTheTimeLeftIsCutForOneLastCheck) {
    const struct {
        const char* Name;
        std::vector<int> Statuses;
        bool Saved;
    } cases[] = {
        {"ready at the last check", {808, 200}, true},
        {"never ready", {808}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        NextCase([&](TScript& script) {
            script.AgentTimeout = "600000";
            script.Statuses = c.Statuses;
        });
        // Room for the first check after its wait of a second, also in a slow run.
        Downloader(FCert.get()).DownloadLimitMs = 5000;
        const QString target = Folder() + u"42.pdf"_s;
        EXPECT_EQ(Download(), c.Saved ? target : QString());
        const std::vector<TCheck> checks = Checks();
        ASSERT_EQ(checks.size(), 2u);
        EXPECT_LT(checks[1].AtMs, HangGuardMs) << "the server's wait was cut";
        const QStringList lines = LogTexts();
        EXPECT_TRUE(lines.contains(u"Сервер сообщил время ожидания между перезапросами - 600000."_s));
        EXPECT_EQ(lines.last(), c.Saved ? u"Сохранение данных в файл \""_s + target + u"\"."_s
                                        : u"PDF не получен за 5000 мс, скачивание прекращено."_s);
        QFile::remove(target);
    }
}

// The id names the file: one that could point outside the folder is refused before anything is
// deleted, created or asked.
TEST_F(PdfDownloadTest, HostileIdStaysInsideTheFolder) {
    const QString outside = QFileInfo(Folder() + u"../evil.pdf"_s).absoluteFilePath();
    QFile planted(outside);
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.write("mine");
    planted.close();
    for (const char* id : {"../evil", "..\\evil", "a/../../evil", "/tmp/evil", "C:evil", "evil\r\n"}) {
        SCOPED_TRACE(id);
        QFile::remove(LogFilePath());
        {
            std::lock_guard guard(FLock);
            FScript.Id = id;
        }
        EXPECT_EQ(Download(), QString());
        EXPECT_EQ(LogTexts().last(), u"Идентификатор PDF не является именем файла, скачивание прекращено."_s);
    }
    EXPECT_TRUE(Checks().empty());
    ASSERT_TRUE(planted.open(QIODevice::ReadOnly));
    EXPECT_EQ(planted.readAll(), "mine");
    EXPECT_TRUE(FilesInFolder().isEmpty());

    // Dots alone make a plain name: it is saved inside the folder.
    FScript.Id = "..";
    const QString result = Download();
    EXPECT_EQ(result, Folder() + u"...pdf"_s);
    EXPECT_EQ(QFileInfo(result).absolutePath(), QFileInfo(Folder()).absolutePath());
    EXPECT_EQ(FilesInFolder(), QStringList{u"...pdf"_s});
    EXPECT_EQ(Checks().size(), 1u);
}

// A name planted in the folder (a link to another file, a folder) is neither followed nor reused.
TEST_F(PdfDownloadTest, TargetThatCannotBeCreatedIsReported) {
    const QString target = Folder() + u"42.pdf"_s;
    ASSERT_TRUE(QDir().mkpath(target));
    EXPECT_EQ(Download(), QString());
    EXPECT_EQ(LogTexts().last(), u"Не удалось сохранить PDF в \""_s + target + u"\". 17"_s);
    ASSERT_TRUE(QDir().rmdir(target));

    const QString victim = TempFolder() + u"victim.txt"_s;
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep");
    file.close();
    ASSERT_TRUE(QFile::link(victim, target));
    EXPECT_EQ(Download(), target);
    EXPECT_FALSE(QFileInfo(target).isSymLink());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "keep");
}

TEST_F(PdfDownloadTest, NothingIsAskedWithoutLinkFolderOrServerAddress) {
    TPdfDownloader& downloader = Downloader(FCert.get());
    EXPECT_EQ(downloader.DownloadPdf(QString(), Folder()), QString());
    EXPECT_EQ(downloader.DownloadPdf(u"/notify/pdf.do?hid=5"_s, QString()), QString());
    EXPECT_EQ(FCertAsked, 0);

    FOptions.UrlServer = QString();
    EXPECT_EQ(downloader.DownloadPdf(u"/notify/pdf.do?hid=5"_s, Folder()), QString());
    FOptions.UrlServer = u"/notify/api/"_s;
    EXPECT_EQ(downloader.DownloadPdf(u"/notify/pdf.do?hid=5"_s, Folder()), QString());
    EXPECT_EQ(FCertAsked, 2);
    const QStringList failures = {
        u"Адрес сервера уведомлений не задан, скачивание PDF невозможно."_s,
        u"В адресе сервера уведомлений \"/notify/api/\" нет имени сервера, скачивание PDF невозможно."_s,
    };
    const QStringList expected = {
        u"Вызов скачивания ЭД в формате PDF \"\" в \""_s + Folder() + u"\"."_s,
        u"Вызов скачивания ЭД в формате PDF \"/notify/pdf.do?hid=5\" в \"\"."_s,
        CallLine(),
        failures[0],
        CallLine(),
        failures[1],
    };
    EXPECT_EQ(LogTexts(), expected);
    EXPECT_EQ(FFailures, failures);
    EXPECT_EQ(FirstRequests(), 0u);

    // A port that is no number fails the connection with a line instead of leaving as an exception.
    QFile::remove(LogFilePath());
    FOptions.UrlServer = u"https://127.0.0.1:44x3/notify/"_s;
    EXPECT_EQ(downloader.DownloadPdf(u"/notify/pdf.do?hid=5"_s, Folder()), QString());
    EXPECT_EQ(LogTexts().last(),
              u"Не удалось создать соединение. Порт в адресе сервера "
              u"\"https://127.0.0.1:44x3/notify/pdf.do?hid=5\" не является целым числом."_s);
    EXPECT_EQ(FirstRequests(), 0u);
}

// The address the polling takes, host and port without a scheme, serves the download too.
TEST_F(PdfDownloadTest, AnAddressWithoutSchemeOrPathIsTheServerItNames) {
    FOptions.UrlServer = FServer->Address();
    const QString result = Download();
    EXPECT_EQ(result, Folder() + u"42.pdf"_s);
    EXPECT_TRUE(QFile::exists(result));
    EXPECT_TRUE(LogTexts().contains(u"Сформирована ссылка на формирование PDF \""_s + FServer->Url() +
                                    u"notify/pdf.do?hid=5\"."_s));
    EXPECT_EQ(Checks().size(), 1u);
    EXPECT_TRUE(FFailures.isEmpty());
}

// While it waits for the document the event loop runs: a second call is refused, and Release (the
// window closing) ends the wait without another request.
TEST_F(PdfDownloadTest, WaitKeepsTheWindowAliveAndReleaseEndsIt) {
    FScript.AgentTimeout = "100";
    FScript.Statuses = {808};
    TPdfDownloader& downloader = Downloader(FCert.get());
    QString second = u"not called"_s;
    qsizetype linesAtRelease = 0;
    // Once the first check was answered, in the waits that follow: a second call, then the window
    // closing.
    QTimer steps;
    int step = 0;
    QObject::connect(&steps, &QTimer::timeout, [&] {
        if (Checks().empty())
            return;
        if (step++ == 0) {
            second = downloader.DownloadPdf(u"/notify/pdf.do?hid=6"_s, Folder());
            return;
        }
        steps.stop();
        EXPECT_TRUE(downloader.Busy());
        downloader.Release();
        // written while the program still runs: nothing follows once the window has closed
        EXPECT_EQ(LogTexts().last(), u"Скачивание PDF прервано."_s);
        linesAtRelease = LogTexts().size();
    });
    steps.start(20);
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(Download(), QString());
    EXPECT_LT(took.elapsed(), HangGuardMs);
    EXPECT_EQ(step, 2) << "both steps ran inside the download";
    EXPECT_FALSE(downloader.Busy());
    EXPECT_EQ(second, QString());
    const size_t checks = Checks().size();
    EXPECT_GE(checks, 1u);

    const QStringList lines = LogTexts();
    EXPECT_TRUE(lines.contains(u"Скачивание PDF уже выполняется, новый вызов пропущен."_s));
    EXPECT_EQ(lines.last(), u"Скачивание PDF прервано."_s);
    EXPECT_EQ(lines.size(), linesAtRelease);
    // The refused second call is shown; the download ended by the closing window is not.
    EXPECT_EQ(FFailures, QStringList{u"Скачивание PDF уже выполняется, новый вызов пропущен."_s});
    EXPECT_EQ(FirstRequests(), 1u);

    EXPECT_EQ(Download(), QString());
    EXPECT_EQ(FirstRequests(), 1u);
    EXPECT_EQ(Checks().size(), checks);
}

// A check request that trickles its document in or is never answered runs while the event loop
// keeps running (a second call meanwhile is refused), and the download's limit ends it.
TEST_F(PdfDownloadTest, SlowCheckRequestEndsAtTheLimitWhileTheEventLoopRuns) {
    const QString busy = u"Скачивание PDF уже выполняется, новый вызов пропущен."_s;
    const QString limit = u"PDF не получен за 3000 мс, скачивание прекращено."_s;
    const struct {
        const char* Name;
        TScript::TCheckAnswer Answer;
        QString StepLine; // the failure of the step the limit cut short
    } cases[] = {
        {"document trickled in", TScript::TCheckAnswer::Trickled, u"Не удалось скачать PDF. 12002"_s},
        {"check never answered", TScript::TCheckAnswer::Never,
         u"Не удалось запустить скачивание PDF. 12002"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        NextCase([&](TScript& script) { script.CheckAnswer = c.Answer; });
        TPdfDownloader& downloader = Downloader(FCert.get());
        downloader.DownloadLimitMs = 3000;
        // Ticks served while the server holds the check request.
        int ticksDuringTheCheck = 0;
        QString second = u"not called"_s;
        QTimer ticker;
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (!downloader.Busy() || Checks().empty())
                return;
            ++ticksDuringTheCheck;
            if (second == u"not called"_s)
                second = downloader.DownloadPdf(u"/notify/pdf.do?hid=6"_s, Folder());
        });
        ticker.start();
        EXPECT_EQ(Download(), QString());
        ticker.stop();
        EXPECT_GT(ticksDuringTheCheck, 0);
        EXPECT_EQ(second, QString());
        EXPECT_EQ(Checks().size(), 1u);
        const QStringList lines = LogTexts();
        EXPECT_TRUE(lines.contains(busy));
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{c.StepLine, limit}))
            << lines.join(u'\n').toStdString();
        EXPECT_EQ(FFailures, (QStringList{busy, limit}));
    }
    EXPECT_EQ(FTrickle.Started, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return FTrickle.ClientLeft == 1; }, HangGuardMs))
        << "hang guard: the trickle was broken off before its end";
}

// An exit while the server holds a check request ends the transfer at once: Release returns once it
// has ended, the download adds no line after Release's, and the server sees the client leave.
TEST_F(PdfDownloadTest, ReleaseEndsARequestOnItsWay) {
    for (const auto answer : {TScript::TCheckAnswer::Trickled, TScript::TCheckAnswer::Never}) {
        SCOPED_TRACE(answer == TScript::TCheckAnswer::Trickled ? "document trickled in"
                                                               : "check never answered");
        NextCase([&](TScript& script) { script.CheckAnswer = answer; });
        TPdfDownloader& downloader = Downloader(FCert.get());
        QStringList linesAtRelease;
        QTimer exit;
        exit.setInterval(20);
        QObject::connect(&exit, &QTimer::timeout, [&] {
            if (!downloader.Busy() || Checks().empty())
                return;
            exit.stop();
            downloader.Release();
            linesAtRelease = LogTexts();
        });
        exit.start();
        EXPECT_EQ(Download(), QString());
        exit.stop();
        ASSERT_FALSE(linesAtRelease.isEmpty()) << "Release ran during the check request";
        EXPECT_EQ(linesAtRelease.last(), u"Скачивание PDF прервано."_s);
        EXPECT_EQ(LogTexts(), linesAtRelease);
        EXPECT_TRUE(FFailures.isEmpty());
        EXPECT_EQ(Checks().size(), 1u);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return FTrickle.ClientLeft == 1; }, HangGuardMs))
        << "hang guard: the trickle was broken off before its end";
}

// A document is written to its file as it arrives, whatever its size: the server sends the rest of
// it only once the first part is in the file.
TEST_F(PdfDownloadTest, DocumentGoesToItsFileAsItArrives) {
    FScript.CheckAnswer = TScript::TCheckAnswer::Large;
    const QString target = Folder() + u"42.pdf"_s;
    EXPECT_EQ(Download(), target);
    EXPECT_TRUE(FLargeFirstSaved) << "the whole document was awaited before any of it was saved";
    EXPECT_TRUE(FFailures.isEmpty()) << FFailures.join(u'\n').toStdString();
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.size(), LargePdfBytes);
    qint64 offset = 0;
    qint64 wrong = -1;
    while (!file.atEnd() && wrong < 0) {
        const QByteArray part = file.read(1024 * 1024);
        for (qsizetype i = 0; i < part.size() && wrong < 0; ++i)
            if (part[i] != PatternAt(offset + i))
                wrong = offset + i;
        offset += part.size();
    }
    EXPECT_EQ(wrong, -1) << "first wrong byte";
    EXPECT_EQ(LogTexts().last(), u"Сохранение данных в файл \""_s + target + u"\"."_s);
}

// A document that cannot be saved whole, for a full disk or a connection cut in the middle, fails
// with its reason and leaves no part of it behind under the document's name.
TEST_F(PdfDownloadTest, DocumentThatCannotBeSavedWholeLeavesNoFile) {
    TFullFolder disk(QDir::cleanPath(Folder()), 256 * 1024);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QString target = Folder() + u"42.pdf"_s;
    const struct {
        const char* Name;
        TScript::TCheckAnswer Answer;
        QString Line;
    } cases[] = {
        {"a full disk", TScript::TCheckAnswer::Scripted,
         u"Не удалось сохранить PDF в \""_s + target + u"\". 28"_s},
        {"a connection cut", TScript::TCheckAnswer::Cut, u"Не удалось скачать PDF. 12030"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        NextCase([&](TScript& script) {
            script.CheckAnswer = c.Answer;
            script.Pdf = Pattern(1024 * 1024).toStdString();
        });
        EXPECT_EQ(Download(), QString());
        const QStringList lines = LogTexts();
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines.mid(lines.size() - 2),
                  (QStringList{u"Сохранение данных в файл \""_s + target + u"\"."_s, c.Line}));
        EXPECT_EQ(FFailures, QStringList{c.Line});
        EXPECT_TRUE(disk.Files().isEmpty()) << disk.Files().join(u' ').toStdString();
    }
}

// A download first empties the folder of the PDF files before it; a call while one runs is refused
// before it touches the folder, so the document being written stays; and a path is handed on only
// while it names the file that the download wrote.
TEST_F(PdfDownloadTest, ADownloadEmptiesTheFolderFirstAndHandsOnOnlyTheFileItWrote) {
    const QString target = Folder() + u"42.pdf"_s;
    const std::string pdf = "%PDF-1.4\n" + std::string(20000, 'x') + "\n%%EOF\n";
    const QString busy = u"Скачивание PDF уже выполняется, новый вызов пропущен."_s;
    const QString gone = u"Файл PDF \""_s + target + u"\" удалён или заменён после сохранения."_s;
    const struct {
        const char* Name;
        std::function<void(TPdfDownloader&)> WhileHeld; // once the document's first bytes are in its file
        bool Opened;
        QStringList Failures;
    } cases[] = {
        {"a second call",
         [&](TPdfDownloader& d) { EXPECT_EQ(d.DownloadPdf(u"/notify/pdf.do?hid=6"_s, Folder()), QString()); },
         true,
         {busy}},
        {"the file removed", [&](TPdfDownloader&) { ASSERT_TRUE(QFile::remove(target)); }, false, {gone}},
        {"another file in its place",
         [&](TPdfDownloader&) {
             ASSERT_TRUE(QFile::remove(target));
             WriteFileBytes(target, "planted");
         },
         false,
         {gone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        NextCase([&](TScript& script) {
            script.CheckAnswer = TScript::TCheckAnswer::Held;
            script.Pdf = pdf;
        });
        FReleaseHeld = false;
        WriteFileBytes(Folder() + u"old.pdf"_s, "old");
        WriteFileBytes(Folder() + u"keep.txt"_s, "keep");
        TPdfDownloader& downloader = Downloader(FCert.get());
        bool held = false;
        QTimer step;
        QObject::connect(&step, &QTimer::timeout, [&] {
            if (QFileInfo(target).size() < qint64(HeldPdfFirst))
                return;
            step.stop();
            held = true;
            EXPECT_EQ(FilesInFolder(), (QStringList{u"42.pdf"_s, u"keep.txt"_s}))
                << "the PDF files of the download before are gone, the others stay";
            c.WhileHeld(downloader);
            FReleaseHeld = true;
        });
        step.start(10);
        const QString result = Download();
        step.stop();
        FReleaseHeld = true;
        EXPECT_TRUE(held);
        EXPECT_EQ(FFailures, c.Failures);
        EXPECT_EQ(FirstRequests(), 1u);
        if (c.Opened) {
            EXPECT_EQ(result, target);
            EXPECT_EQ(ReadFileText(target), pdf);
        } else {
            EXPECT_EQ(result, QString());
            EXPECT_EQ(LogTexts().last(), gone);
        }
        QFile::remove(target);
        QFile::remove(Folder() + u"keep.txt"_s);
        std::lock_guard guard(FLock);
        FFirstRequests.clear();
    }
}

// Each user has a folder of their own, in the runtime folder when the session names one.
TEST(PdfFolderTest, OneFolderForEachUser) {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString fallback = TempFolder() + u"ordvikagent-"_s + QString::number(::geteuid()) + u'/';
    const std::pair<QByteArray, QString> cases[] = {
        {"/run/user/1000", u"/run/user/1000/ordvikagent/"_s},
        {"/run/user/1000/", u"/run/user/1000/ordvikagent/"_s},
        {"", fallback},
        {"run/user/1000", fallback},
    };
    for (const auto& [value, folder] : cases) {
        qputenv("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(PdfFolder(), folder) << value.constData();
    }
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(PdfFolder(), fallback);
    qputenv("XDG_RUNTIME_DIR", runtime);
}

// A folder that another user could change (theirs, a link in its place, one open to their writes)
// is neither emptied nor written to: one line, and every file stays as it is.
TEST_F(PdfDownloadTest, FolderOthersCouldChangeIsNeitherEmptiedNorUsed) {
    const QString name = QDir::cleanPath(Folder());
    const QString elsewhere = TempFolder() + u"chosen-by-another"_s;
    const struct {
        const char* Name;
        std::function<bool()> Plant; // leaves victim.pdf where the folder's files would be
        QString Line;
    } cases[] = {
        {"a folder of another user",
         [&] {
             return QDir().mkpath(name) && QFile(name + u"/victim.pdf"_s).open(QIODevice::WriteOnly) &&
                    ::chown(QFile::encodeName(name).constData(), 65534, 65534) == 0;
         },
         u"Папка для PDF \""_s + Folder() + u"\" не используется: она принадлежит другому пользователю."_s},
        {"a link in its place",
         [&] {
             return QDir().mkpath(elsewhere) &&
                    QFile(elsewhere + u"/victim.pdf"_s).open(QIODevice::WriteOnly) &&
                    QFile::link(elsewhere, name);
         },
         u"Папка для PDF \""_s + Folder() + u"\" не используется: это символическая ссылка."_s},
        {"a folder its group may write to",
         [&] {
             return QDir().mkpath(name) && QFile(name + u"/victim.pdf"_s).open(QIODevice::WriteOnly) &&
                    ::chmod(QFile::encodeName(name).constData(), 0770) == 0;
         },
         u"Папка для PDF \""_s + Folder() +
             u"\" не используется: запись в неё разрешена другим пользователям."_s},
        {"a file in its place", [&] { return QFile(name).open(QIODevice::WriteOnly); },
         u"Папка для PDF \""_s + Folder() + u"\" не используется: это не папка."_s},
    };
    const auto clear = [&] {
        QFile::remove(name);
        QDir(name).removeRecursively();
        QDir(elsewhere).removeRecursively();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        clear();
        if (!c.Plant()) {
            ASSERT_NE(::geteuid(), 0u);
            continue; // only root can give a folder to another user
        }
        const QString victim =
            QFileInfo(name).isSymLink() ? elsewhere + u"/victim.pdf"_s : name + u"/victim.pdf"_s;

        QFile::remove(LogFilePath());
        EXPECT_FALSE(PreparePdfFolder(Folder()));
        EXPECT_EQ(LogTexts(), QStringList{c.Line});
        QFile::remove(LogFilePath());
        DeletePdfFiles(Folder());
        EXPECT_EQ(LogTexts(), QStringList{c.Line});

        QFile::remove(LogFilePath());
        EXPECT_EQ(Download(), QString());
        EXPECT_EQ(LogTexts().last(), c.Line);
        EXPECT_TRUE(Checks().empty());
        if (QFileInfo(name).isFile())
            EXPECT_EQ(QFileInfo(name).size(), 0);
        else
            EXPECT_TRUE(QFile::exists(victim));
        EXPECT_FALSE(QFile::exists(QFileInfo(victim).absolutePath() + u"/42.pdf"_s));
    }
    clear();

    QFile::remove(LogFilePath());
    EXPECT_TRUE(PreparePdfFolder(Folder()));
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(name).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_TRUE(LogTexts().isEmpty());
}

} // namespace
