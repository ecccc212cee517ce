#include "platform/ProcessList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDescriptor.h"

namespace {

bool IsPid(const QString& name) {
    if (name.isEmpty())
        return false;
    for (const QChar c : name)
        if (!c.isDigit())
            return false;
    return true;
}

// The file a process runs, as the kernel names it; empty for kernel threads, ended processes and
// processes that are not ours to look at.
QByteArray ExecutableOf(const QString& procDir) {
    const QByteArray link = QFile::encodeName(procDir + QStringLiteral("/exe"));
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.constData(), target, sizeof target);
    if (n <= 0)
        return {};
    QByteArray path(target, n);
    const QByteArray deleted = " (deleted)";
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path;
}

// The path as the kernel would name the file: every link in it resolved, also while the file is missing.
QByteArray ResolvedPath(const QString& path) {
    const QFileInfo info(path);
    QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty()) {
        const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
        resolved = (folder.isEmpty() ? info.absolutePath() : folder) + u'/' + info.fileName();
    }
    return QFile::encodeName(QDir::cleanPath(resolved));
}

} // namespace

QList<qint64> ProcessesOfExecutable(const QString& path) {
    const QByteArray wanted = ResolvedPath(path);
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries)
        if (IsPid(entry) && ExecutableOf(QStringLiteral("/proc/") + entry) == wanted)
            pids << entry.toLongLong();
    return pids;
}

bool CanOpenForWriting(const QString& path) {
    // O_NONBLOCK: a FIFO of that name must not hang the caller.
    const TFileDescriptor fd(
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return fd.Valid();
}

bool IsRunningImage(const QString& path) {
    struct stat file {};
    struct stat image {};
    return ::stat(QFile::encodeName(path).constData(), &file) == 0 && ::stat("/proc/self/exe", &image) == 0 &&
           file.st_dev == image.st_dev && file.st_ino == image.st_ino;
}
