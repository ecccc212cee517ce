/*
 * Finds the test PKI folder, running the generator script once per process if its completion
 * marker is absent.
 */
#include "TestPki.h"

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

QString TestPkiDir() {
    // The static is initialised once even with threads; on failure the folder is still cached and
    // returned, so later calls don't retry.
    static const QString dir = [] {
        const QString out = QStringLiteral(ORDVIK_TEST_PKI_DIR);
        if (QFile::exists(out + QStringLiteral("/.complete")))
            return out;
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral(ORDVIK_SOURCE_DIR "/tools/make-test-pki"), {out});
        const bool ok =
            p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!ok || !QFile::exists(out + QStringLiteral("/.complete")))
            ADD_FAILURE() << "tools/make-test-pki failed: " << p.errorString().toStdString();
        return out;
    }();
    return dir;
}

QString TestPkiFile(const QString& name) {
    return TestPkiDir() + u'/' + name;
}
