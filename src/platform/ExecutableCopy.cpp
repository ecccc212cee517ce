/*
 * Copies an executable through a new temporary file beside the target, checks the copy's mode and
 * size, and renames it into place. It then confirms by device and inode that the target name leads
 * to that file. CopyBytes resumes after interrupted and partial writes.
 */
#include "platform/ExecutableCopy.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDescriptor.h"

namespace {

bool CopyBytes(int from, int to) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        const char* data = buffer;
        ssize_t left = n;
        while (left > 0) {
            // After a partial write, data and left move on by the count written, and the rest is
            // written again.
            const ssize_t written = ::write(to, data, size_t(left));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            data += written;
            left -= written;
        }
    }
}

} // namespace

QString RunningImagePath() {
    return QStringLiteral("/proc/self/exe");
}

bool CopyExecutable(const QString& source, const QString& target) {
    const TFileDescriptor in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat sourceInfo {};
    if (!in.Valid() || ::fstat(in.Get(), &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode))
        return false;

    QByteArray temp = QFile::encodeName(target) + QByteArrayLiteral(".XXXXXX");
    TFileDescriptor out(::mkostemp(temp.data(), O_CLOEXEC));
    if (!out.Valid())
        return false;
    struct stat written {};
    // The copy must be as long as the source was when it was opened; any other size is refused
    // before the rename.
    const bool ok = ::fchmod(out.Get(), S_IRWXU) == 0 && CopyBytes(in.Get(), out.Get()) &&
                    ::fstat(out.Get(), &written) == 0 && written.st_size == sourceInfo.st_size;
    out.Reset();
    const QByteArray targetName = QFile::encodeName(target);
    if (!ok || ::rename(temp.constData(), targetName.constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    // lstat, not stat, so a symbolic link put at target after the rename is not followed and fails
    // the inode check.
    struct stat standing {};
    return ::lstat(targetName.constData(), &standing) == 0 && S_ISREG(standing.st_mode) &&
           standing.st_dev == written.st_dev && standing.st_ino == written.st_ino &&
           (standing.st_mode & S_IXUSR) != 0;
}
