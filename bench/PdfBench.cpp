// The PDF download of documents of 10, 50 and 100 MB over TLS with a client certificate on loopback,
// next to the curl command-line tool fetching the same document from the same server with the same
// certificate into the same folder. The agent's time runs from the check request's arrival at the
// server to the saved file (the waits of the exchange are the server's matter); curl's is its own
// time_total, and that time less its connection (time_pretransfer). Peak memory is the growth of
// this process's peak resident size over the download, the server's part included.
// Usage: bench_pdf [runs] (default 5). Works in a temporary folder in the current one.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ProcessMemory.h"
#include "TestServer.h"
#include "core/Options.h"
#include "core/PdfDownload.h"

namespace {

using TClock = std::chrono::steady_clock;

// The document the server sends: a block of bytes repeated, made as it goes out.
struct TDocument {
    std::atomic<qint64> Bytes{0};
    std::atomic<qint64> CheckArrivedNs{0}; // steady clock, when the check request arrived
    std::string Block = std::string("%PDF-1.4\n") + std::string(64 * 1024 - 9, 'p');
};

void Serve(TTestServer& server, TDocument& document) {
    server.Http().Get("/notify/pdf.do", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("42", "text/plain");
    });
    server.Http().Get("/notify/pdfCheck", [&document](const httplib::Request&, httplib::Response& res) {
        document.CheckArrivedNs = TClock::now().time_since_epoch().count();
        res.set_content_provider(static_cast<size_t>(document.Bytes.load()), "application/pdf",
                                 [&document](size_t offset, size_t length, httplib::DataSink& sink) {
                                     const std::string& block = document.Block;
                                     const size_t part =
                                         std::min(length, block.size() - offset % block.size());
                                     return sink.write(block.data() + offset % block.size(), part);
                                 });
    });
}

struct TAgentRun {
    double Ms = -1;
    double PeakGrowthMb = -1;
};

TAgentRun TimeAgent(TPdfDownloader& downloader, const QString& folder, TDocument& document) {
    TAgentRun run;
    const qint64 before = ProcessStatusKb("VmRSS");
    const bool peakReset = ResetPeakResident();
    const QString result = downloader.DownloadPdf(QStringLiteral("/notify/pdf.do?hid=5"), folder);
    const TClock::time_point end = TClock::now();
    const qint64 peak = ProcessStatusKb("VmHWM");
    if (result.isEmpty() || QFileInfo(result).size() != document.Bytes)
        return run;
    const TClock::time_point arrived{TClock::duration(document.CheckArrivedNs.load())};
    run.Ms = std::chrono::duration<double, std::milli>(end - arrived).count();
    if (peakReset && before >= 0 && peak >= 0)
        run.PeakGrowthMb = (peak - before) / 1024.0;
    QFile::remove(result);
    return run;
}

struct TCurlRun {
    double TotalMs = -1;    // its own time_total
    double TransferMs = -1; // time_total less time_pretransfer: the request and the answer
};

TCurlRun TimeCurl(const QString& curl, const QString& pki, const QString& url, const QString& file,
                  qint64 bytes) {
    TCurlRun run;
    QProcess process;
    process.start(
        curl,
        QStringList{QStringLiteral("-s"), QStringLiteral("-o"), file, QStringLiteral("-w"),
                    QStringLiteral("%{http_code} %{size_download} %{time_total} %{time_pretransfer}"), url} +
            CurlCertificateOptions(pki));
    if (!process.waitForFinished(120000) || process.exitCode() != 0)
        return run;
    const QList<QByteArray> out = process.readAllStandardOutput().split(' ');
    if (out.size() == 4 && out[0] == "200" && out[1].toLongLong() == bytes) {
        run.TotalMs = out[2].toDouble() * 1000;
        run.TransferMs = (out[2].toDouble() - out[3].toDouble()) * 1000;
    }
    QFile::remove(file);
    return run;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QTemporaryDir temp(QDir::currentPath() + QStringLiteral("/bench_pdf-XXXXXX"));
    ProgramOptions.WorkFolder = temp.path();
    const QString folder = temp.path() + QStringLiteral("/pdf/");
    if (!PreparePdfFolder(folder)) {
        std::printf("cannot make the PDF folder %s\n", qPrintable(folder));
        return 1;
    }

    const std::optional<TBenchPki> opened = OpenBenchPki();
    if (!opened)
        return 1;
    const QString& pki = opened->Dir;
    const std::unique_ptr<TClientCertContext>& cert = opened->ClientCert;
    TDocument document;
    TTestServer server(pki + QStringLiteral("/server.pem"), pki + QStringLiteral("/server.key"),
                       pki + QStringLiteral("/ca.pem"));
    Serve(server, document);
    if (!server.Start()) {
        std::printf("cannot start the loopback server\n");
        return 1;
    }
    const QString curl = QStringLiteral("/usr/bin/curl");
    const bool withCurl = QFile::exists(curl);

    TOptions options;
    options.UrlServer = server.Url(QStringLiteral("notify/api/"));
    options.ProgramVersion = QStringLiteral("1.0");
    TPdfDownloader downloader(options, [&cert] { return cert.get(); });

    std::printf("TLS with client certificate on 127.0.0.1, files in %s (%s), %d runs (median)\n",
                qPrintable(folder), QStorageInfo(folder).fileSystemType().constData(), runs);
    std::printf("%8s %12s %12s %12s %10s %10s %14s\n", "MB", "agent ms", "curl total", "curl xfer", "/ total",
                "/ xfer", "agent peak MB");
    int failures = 0;
    for (const qint64 mb : {10, 50, 100}) {
        document.Bytes = mb * 1024 * 1024;
        std::vector<double> agent, peak, total, transfer;
        TimeAgent(downloader, folder, document); // warm-up
        for (int i = 0; i < runs; ++i) {
            const TAgentRun run = TimeAgent(downloader, folder, document);
            if (run.Ms < 0) {
                ++failures;
                continue;
            }
            agent.push_back(run.Ms);
            peak.push_back(run.PeakGrowthMb);
            if (!withCurl)
                continue;
            const TCurlRun curlRun =
                TimeCurl(curl, pki, server.Url(QStringLiteral("notify/pdfCheck?fid=42&receive")),
                         folder + QStringLiteral("curl.pdf"), document.Bytes);
            if (curlRun.TotalMs < 0) {
                ++failures;
                continue;
            }
            total.push_back(curlRun.TotalMs);
            transfer.push_back(curlRun.TransferMs);
        }
        const double agentMs = Median(agent);
        if (withCurl)
            std::printf("%8lld %12.1f %12.1f %12.1f %10.2f %10.2f %14.1f\n", static_cast<long long>(mb),
                        agentMs, Median(total), Median(transfer), agentMs / Median(total),
                        agentMs / Median(transfer), Median(peak));
        else
            std::printf("%8lld %12.1f %12s %12s %10s %10s %14.1f\n", static_cast<long long>(mb), agentMs, "-",
                        "-", "-", "-", Median(peak));
    }
    if (!withCurl)
        std::printf("curl: /usr/bin/curl is missing, no comparison\n");
    if (failures)
        std::printf("%d runs failed\n", failures);
    downloader.Release();
    return failures ? 1 : 0;
}
