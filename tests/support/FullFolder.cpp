/*
 * Mounts a size-limited tmpfs over a folder so a test can fill it and watch writes fail; a failed
 * mount is kept as a reason instead of an error, and the destructor unmounts only what was
 * mounted.
 */
#include "FullFolder.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {
const QString FillerName = QStringLiteral("filler");
}

TFullFolder::TFullFolder(const QString& path, qint64 bytes) : FPath(path) {
    QDir().mkpath(path);
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    // On failure FMounted stays false, so the destructor leaves the folder alone.
    if (::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                options.constData()) != 0) {
        FReason = QStringLiteral("a tmpfs cannot be mounted here (") +
                  QString::fromLocal8Bit(std::strerror(errno)) +
                  QStringLiteral("); a full disk needs root's right to mount");
        return;
    }
    FMounted = true;
}

TFullFolder::~TFullFolder() {
    if (FMounted)
        ::umount2(QFile::encodeName(FPath).constData(), MNT_DETACH);
}

bool TFullFolder::Fill() const {
    const QByteArray name = QFile::encodeName(FPath + u'/' + FillerName);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const QByteArray block(4096, 'x');
    bool full = false;
    // Blocks first, then single bytes for a last page that is partly free.
    for (const qsizetype size : {block.size(), qsizetype(1)}) {
        for (;;) {
            const ssize_t n = ::write(fd, block.constData(), size_t(size));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // Only the last pass decides the result, so it is true when the single-byte writes
                // end in ENOSPC.
                full = errno == ENOSPC;
                break;
            }
        }
    }
    ::close(fd);
    return full;
}

QStringList TFullFolder::Files() const {
    QStringList names =
        QDir(FPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    // Leaves just the files the code under test put there.
    names.removeAll(FillerName);
    return names;
}
