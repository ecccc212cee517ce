/*
 * Small file helpers for tests, plus TOpenWatch. TOpenWatch puts one inotify watch per path on a
 * non-blocking descriptor. Touched drains the pending events, maps each watch descriptor back to
 * its path, and collects each path once.
 */
#include "TestFiles.h"

#include <QFile>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

std::string ReadFileText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

void WriteFileBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // A failed ASSERT returns from this helper only; the caller keeps running with the test marked
    // failed.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

int FileMode(const QString& path) {
    struct stat info {};
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

QStringList LogEntryTexts(const QString& logFile) {
    QFile f(logFile);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList texts;
    for (const QString& line : QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts))
        texts.append(line.mid(line.indexOf(QStringLiteral("   ")) + 3));
    return texts;
}

TOpenWatch::TOpenWatch(const QStringList& paths) : FFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(FFd, 0);
    for (const QString& path : paths) {
        const int watch = FFd < 0 ? -1
                                  : ::inotify_add_watch(FFd, QFile::encodeName(path).constData(),
                                                        IN_OPEN | IN_ACCESS | IN_DONT_FOLLOW);
        EXPECT_GE(watch, 0) << path.toStdString();
        // Descriptor 3 needs three entries and goes at index 2; gaps stay empty, and a failed
        // watch (-1) adds none.
        while (FPaths.size() < watch)
            FPaths.append(QString());
        if (watch > 0)
            FPaths[watch - 1] = path;
    }
}

TOpenWatch::~TOpenWatch() {
    if (FFd >= 0)
        ::close(FFd);
}

QStringList TOpenWatch::Touched() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    // Reads until the non-blocking descriptor is empty; each event is a header followed by len
    // bytes of name.
    while (FFd >= 0 && (n = ::read(FFd, buffer, sizeof buffer)) > 0) {
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            const QString path =
                event->wd > 0 && event->wd <= FPaths.size() ? FPaths[event->wd - 1] : QString();
            // Unknown descriptors give an empty path and are dropped; FTouched keeps growing
            // across calls.
            if (!path.isEmpty() && !FTouched.contains(path))
                FTouched.append(path);
            offset += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return FTouched;
}
