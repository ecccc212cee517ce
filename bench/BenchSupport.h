#pragma once
// What the benchmarks share besides their memory figures: the median of runs, the test PKI and the
// client certificate both the agent and the curl tool present.

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "TestServer.h"

inline double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The folder of the test PKI in the build tree, made by tools/make-test-pki when missing; empty when
// it cannot be made.
inline QString PkiDir() {
    const QString dir = QStringLiteral(ORDVIK_BINARY_DIR "/test-pki");
    if (!QFile::exists(dir + QStringLiteral("/.complete")))
        QProcess::execute(QStringLiteral(ORDVIK_SOURCE_DIR "/tools/make-test-pki"), {dir});
    return QFile::exists(dir + QStringLiteral("/.complete")) ? dir : QString();
}

// The test PKI with its client certificate loaded, and its CA trusted for the server's certificate;
// nullopt, after a line that says why, when either cannot be had.
struct TBenchPki {
    QString Dir;
    std::unique_ptr<TClientCertContext> ClientCert;
};
inline std::optional<TBenchPki> OpenBenchPki() {
    TBenchPki pki{PkiDir(), nullptr};
    if (pki.Dir.isEmpty()) {
        std::printf("cannot make the test PKI\n");
        return std::nullopt;
    }
    qputenv("SSL_CERT_FILE", QFile::encodeName(pki.Dir + QStringLiteral("/ca.pem")));
    pki.ClientCert =
        LoadPemClientCert(pki.Dir + QStringLiteral("/client.pem"), pki.Dir + QStringLiteral("/client.key"));
    if (!pki.ClientCert) {
        std::printf("cannot load the client certificate\n");
        return std::nullopt;
    }
    return pki;
}

// curl's options for the same client certificate and CA.
inline QStringList CurlCertificateOptions(const QString& pki) {
    return {QStringLiteral("--cert"),   pki + QStringLiteral("/client.pem"),
            QStringLiteral("--key"),    pki + QStringLiteral("/client.key"),
            QStringLiteral("--cacert"), pki + QStringLiteral("/ca.pem")};
}
