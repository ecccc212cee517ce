// Plays the notification server (HTTPS with client certificates from the test CA) and the update
// server (plain HTTP) on loopback for the demo.
//
//   ordvik-demo-server --pki DIR [--https-port N] [--http-port N] [--update-dir DIR] [--answer FILE]
//
// Ports default to free ones; the chosen ones are printed as "https-port N" and "http-port N".
// --answer FILE serves that file as every notification answer; it is read again for each request,
// so that a change to it is what the next poll brings.

#include "DemoContent.h"
#include "TestServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>

namespace {

struct TDemoOptions {
    int HttpsPort = 0;
    int HttpPort = 0;
    QString Pki;
    QString UpdateDir;
    QString Answer;
};

bool ParseOptions(const QStringList& args, TDemoOptions& options) {
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& name = args[i];
        if (i + 1 >= args.size())
            return false;
        const QString value = args[++i];
        bool ok = true;
        if (name == u"--https-port")
            options.HttpsPort = value.toInt(&ok);
        else if (name == u"--http-port")
            options.HttpPort = value.toInt(&ok);
        else if (name == u"--pki")
            options.Pki = value;
        else if (name == u"--update-dir")
            options.UpdateDir = value;
        else if (name == u"--answer")
            options.Answer = value;
        else
            return false;
        if (!ok)
            return false;
    }
    return !options.Pki.isEmpty();
}

void Note(const std::string& line) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Rendering jobs: each id is checked a few times before its document is ready.
class TPdfJobs {
public:
    std::string Start(const std::string& link) {
        std::lock_guard guard(FLock);
        const std::string id = std::to_string(++FLastId);
        FChecks[id] = 0;
        FLinks[id] = link;
        return id;
    }
    // 0 for an unknown id, 808 while rendering, 200 when ready.
    int Check(const std::string& id) {
        std::lock_guard guard(FLock);
        const auto it = FChecks.find(id);
        if (it == FChecks.end())
            return 0;
        return ++it->second > 2 ? 200 : 808;
    }
    std::string Link(const std::string& id) {
        std::lock_guard guard(FLock);
        return FLinks[id];
    }

private:
    std::mutex FLock;
    int FLastId = 7000;
    std::map<std::string, int> FChecks;
    std::map<std::string, std::string> FLinks;
};

void AddNotificationHandlers(httplib::Server& http, const QString& answerFile, TDemoNotices& notices,
                             TPdfJobs& jobs) {
    http.Post(R"(/(?:.*/)?notice_check\.do)", [&notices](const httplib::Request& req,
                                                         httplib::Response& res) {
        Note("POST " + req.path + " " + req.body + " from " + TTestServer::PeerCommonName(req).toStdString());
        notices.Acknowledge(QByteArray::fromStdString(req.body));
        res.set_content("OK", "text/plain");
    });
    // The notices' dates are fixed when the server starts, as a real server's are, so that a row
    // does not move on with every poll.
    const QDateTime started = QDateTime::currentDateTime();
    http.Get(R"(/(?:.*/)?notice_view\.do)", [answerFile, started, &notices](const httplib::Request& req,
                                                                            httplib::Response& res) {
        Note("GET " + req.path + (req.has_param("days") ? "?days=" + req.get_param_value("days") : "") +
             " from " + TTestServer::PeerCommonName(req).toStdString());
        QByteArray answer;
        if (answerFile.isEmpty()) {
            answer = notices.Answer(started, QString::fromStdString(req.get_param_value("days")).toInt());
        } else {
            QFile file(answerFile);
            if (!file.open(QIODevice::ReadOnly)) {
                res.status = 500;
                res.set_content("cannot read the answer file", "text/plain");
                return;
            }
            answer = file.readAll();
        }
        res.set_content(answer.toStdString(), "text/xml; charset=UTF-8");
    });
    http.Get(R"(/(?:.*/)?pdf\.do)", [&jobs](const httplib::Request& req, httplib::Response& res) {
        const std::string id = jobs.Start(req.target);
        Note("PDF job " + id + " for " + req.target);
        res.set_header("agentTimeout", "500");
        res.set_content(id, "text/plain");
    });
    http.Get(R"(/(?:.*/)?pdfCheck)", [&jobs](const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.get_param_value("fid");
        const int status = jobs.Check(id);
        Note("PDF check " + id + ": " + std::to_string(status));
        if (status == 0) {
            res.status = 404;
            res.set_content("unknown document", "text/plain");
        } else if (status == 808) {
            res.status = 808;
            res.set_content("rendering", "text/plain");
        } else {
            const QString text = QStringLiteral("Ordvik demo document %1 (%2)")
                                     .arg(QString::fromStdString(id), QString::fromStdString(jobs.Link(id)));
            res.set_content(SamplePdf(text).toStdString(), "application/pdf");
        }
    });
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    TDemoOptions options;
    if (!ParseOptions(app.arguments(), options)) {
        std::fprintf(stderr,
                     "usage: %s --pki DIR [--https-port N] [--http-port N] [--update-dir DIR] "
                     "[--answer FILE]\n",
                     argv[0]);
        return 2;
    }
    if (!options.Answer.isEmpty() && !QFile(options.Answer).open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(options.Answer));
        return 1;
    }

    // Handler threads inherit the mask, so only the wait below sees the stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const QDir pki(options.Pki);
    TTestServer notices(pki.filePath(QStringLiteral("server.pem")),
                        pki.filePath(QStringLiteral("server.key")), pki.filePath(QStringLiteral("ca.pem")));
    TDemoNotices sample;
    TPdfJobs jobs;
    AddNotificationHandlers(notices.Http(), options.Answer, sample, jobs);
    TTestServer updates;
    if (!options.UpdateDir.isEmpty() &&
        !updates.Http().set_mount_point("/", QFile::encodeName(options.UpdateDir).toStdString())) {
        std::fprintf(stderr, "cannot serve %s\n", qPrintable(options.UpdateDir));
        return 1;
    }
    updates.Http().set_logger([](const httplib::Request& req, const httplib::Response& res) {
        Note("update " + req.path + ": " + std::to_string(res.status));
    });
    if (!notices.Start(options.HttpsPort) || !updates.Start(options.HttpPort)) {
        std::fprintf(stderr, "cannot start the servers (certificates in %s, ports %d/%d)\n",
                     qPrintable(options.Pki), options.HttpsPort, options.HttpPort);
        return 1;
    }
    Note("https-port " + std::to_string(notices.Port()));
    Note("http-port " + std::to_string(updates.Port()));

    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
}
