#pragma once
// What the benchmarks share besides their memory figures: the median of runs and the test PKI.

#include <QFile>
#include <QProcess>
#include <QString>
#include <algorithm>
#include <vector>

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
