#include "platform/ProcessList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <fcntl.h>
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

// The kernel's name of a process (at most 15 bytes), for processes whose exe link is not ours to read.
QString ShortName(const QString& procDir) {
    QFile comm(procDir + QStringLiteral("/comm"));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(comm.readAll()).chopped(1);
}

QString ExecutableName(const QString& procDir) {
    const QByteArray link = QFile::encodeName(procDir + QStringLiteral("/exe"));
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.constData(), target, sizeof target);
    if (n < 0)
        return errno == EACCES ? ShortName(procDir) : QString(); // ENOENT: kernel thread or zombie
    QString path = QFile::decodeName(QByteArray(target, n));
    const QString deleted = QStringLiteral(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return QFileInfo(path).fileName();
}

} // namespace

QStringList RunningExecutableNames() {
    QStringList names;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        if (!IsPid(entry))
            continue;
        const QString name = ExecutableName(QStringLiteral("/proc/") + entry);
        if (!name.isEmpty())
            names << name;
    }
    return names;
}

bool ProcessNameRunning(const QString& part) {
    const QStringList names = RunningExecutableNames();
    for (const QString& name : names)
        if (name.contains(part, Qt::CaseSensitive))
            return true;
    return false;
}

bool CanOpenForWriting(const QString& path) {
    // O_NONBLOCK: a FIFO of that name must not hang the caller.
    const TFileDescriptor fd(
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    return fd.Valid();
}
