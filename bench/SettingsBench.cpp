// The save of the settings file at exit: the time of one save and the writes and renames of the file
// that the kernel reports for it, on a file in the current layout and on one in the older layout that
// the save turns into the current one.
// Usage: bench_settings [saves] [folder] (default: 50 saves, a temporary folder in the current one,
// so that the figures are those of the disk the agent's work folder lives on).

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "FolderWrites.h"
#include "core/Options.h"
#include "core/Settings.h"

namespace {

QByteArray FileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool PutFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Each save starts from the same file; the median and the slowest save, with the kernel's counts.
bool Measure(const char* label, const QString& path, const QByteArray& start, int saves) {
    std::vector<double> ms;
    TFolderWrites writes(QFileInfo(path).absolutePath());
    if (!writes.Watching()) {
        std::fprintf(stderr, "inotify is not to be had\n");
        return false;
    }
    int renames = 0;
    int written = 0;
    for (int i = 0; i < saves; ++i) {
        if (!PutFile(path, start))
            return false;
        TOptions options;
        TWindowPlacement placement{100, 100, 384, 562, WindowStateNormal};
        LoadSettings(path, options, placement);
        // No password to protect: the figures are the file's, not those of the user's key store.
        options.CertPass.clear();
        options.ProxyPass.clear();
        placement.Left += i % 7; // a moved window, as at most exits
        writes.Collect();
        const int renamesBefore = writes.Renames();
        const int writesBefore = writes.Writes();
        QElapsedTimer timer;
        timer.start();
        SaveSettings(path, options, placement);
        ms.push_back(timer.nsecsElapsed() / 1e6);
        writes.Collect();
        renames += writes.Renames() - renamesBefore;
        written += writes.Writes() - writesBefore;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-30s %4d saves  median %7.2f ms  slowest %7.2f ms  per save: %5.1f writes, %5.1f renames\n",
                label, saves, ms[ms.size() / 2], ms.back(), double(written) / saves, double(renames) / saves);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int saves = args.size() > 1 ? args[1].toInt() : 50;
    if (saves <= 0) {
        std::fprintf(stderr, "usage: bench_settings [saves] [folder]\n");
        return 2;
    }
    QTemporaryDir dir(args.size() > 2 ? args[2] + QStringLiteral("/bench-settings-XXXXXX")
                                      : QDir::current().filePath(QStringLiteral("bench-settings-XXXXXX")));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const QString path = dir.filePath(QStringLiteral("ordvikagent.ini"));
    const QByteArray current = FileBytes(QStringLiteral(ORDVIK_SOURCE_DIR "/resources/ordvikagent.ini"));
    const QByteArray older =
        FileBytes(QStringLiteral(ORDVIK_SOURCE_DIR "/tests/data/settings/older-cp1251.ini"));
    if (current.isEmpty() || older.isEmpty()) {
        std::fprintf(stderr, "cannot read the sample settings files\n");
        return 1;
    }
    std::printf("SaveSettings in %s\n", QFile::encodeName(dir.path()).constData());
    if (!Measure("default settings file", path, current, saves) ||
        !Measure("older layout, code page", path, older, saves))
        return 1;
    return 0;
}
