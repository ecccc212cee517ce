/*
 * Gives each fuzz run one private temporary HOME, made on the first call and reused by later
 * calls, with the XDG folders and TMPDIR inside it. FuzzCheck aborts with a message when a check
 * fails.
 */
#include "FuzzSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {
// Set once by PrepareFuzzHome; its later calls only return this folder's path.
std::unique_ptr<QTemporaryDir> Home; // destroyed at exit, which removes the folder
}

QString PrepareFuzzHome() {
    if (Home)
        return Home->path();
    // TMPDIR when set, else memory-backed where possible: the settings writer syncs every save.
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    const QString base = qEnvironmentVariableIsEmpty("TMPDIR") && shm.isDir() && shm.isWritable()
                             ? shm.filePath()
                             : QDir::tempPath();
    Home = std::make_unique<QTemporaryDir>(base + QStringLiteral("/ordvik-fuzz-XXXXXX"));
    if (!Home->isValid()) {
        std::fprintf(stderr, "no temporary folder for the fuzz HOME\n");
        std::abort();
    }
    const QByteArray h = QFile::encodeName(Home->path());
    qputenv("HOME", h);
    qputenv("XDG_CONFIG_HOME", h + "/.config");
    qputenv("XDG_DATA_HOME", h + "/.local/share");
    qputenv("XDG_CACHE_HOME", h + "/.cache");
    QDir().mkpath(Home->path() + QStringLiteral("/tmp"));
    // TMPDIR is replaced last, so the base above was chosen from the caller's TMPDIR, not from
    // this one.
    qputenv("TMPDIR", h + "/tmp");
    return Home->path();
}

void FuzzCheck(bool condition, const char* message, const QString& detail) {
    if (condition)
        return;
    std::fprintf(stderr, "fuzz check failed: %s", message);
    if (!detail.isEmpty())
        std::fprintf(stderr, ": %s", detail.toUtf8().constData());
    std::fprintf(stderr, "\n");
    std::abort();
}
