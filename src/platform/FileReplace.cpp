#include "platform/FileReplace.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDescriptor.h"
#include "platform/OpenSslHandles.h"

namespace {

const char NameCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A new file of a free name in the folder open at folder, mode 0600, removed unless it has taken the
// target's name there. A short name of its own, so that a target whose name takes the whole length a
// folder allows still gets its new file.
class TNewFile {
public:
    explicit TNewFile(int folder) : FFolder(folder) {
        for (int attempt = 0; attempt < 100 && !FFd.Valid(); ++attempt) {
            FName = QByteArrayLiteral(".ordvik.");
            for (int i = 0; i < 6; ++i)
                FName += NameCharacters[QRandomGenerator::system()->bounded(int(sizeof NameCharacters) - 1)];
            FFd.Reset(::openat(FFolder, FName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               S_IRUSR | S_IWUSR));
            if (!FFd.Valid() && errno != EEXIST)
                break;
        }
        FCreated = FFd.Valid();
    }
    ~TNewFile() {
        if (!FCreated || FKept)
            return;
        const int saved = errno;
        FFd.Reset();
        ::unlinkat(FFolder, FName.constData(), 0);
        errno = saved;
    }
    TNewFile(const TNewFile&) = delete;
    TNewFile& operator=(const TNewFile&) = delete;

    bool Valid() const { return FFd.Valid(); }
    int Fd() const { return FFd.Get(); }
    // Flushes the file to disk, closes it, renames it over target in the same folder and flushes the
    // folder; false when any step up to the rename fails. The rename stands once made: a folder that
    // cannot be flushed leaves the entry to the system's own write-back.
    bool Commit(const QByteArray& target) {
        if (::fsync(FFd.Get()) != 0 || ::close(FFd.Release()) != 0 ||
            ::renameat(FFolder, FName.constData(), FFolder, target.constData()) != 0)
            return false;
        FKept = true;
        ::fsync(FFolder);
        return true;
    }

private:
    int FFolder;
    QByteArray FName;
    TFileDescriptor FFd;
    bool FCreated = false;
    bool FKept = false;
};

// The file a chain of symbolic links at path leads to; path itself when it is no link.
QString LinkedFile(const QString& path) {
    QString file = path;
    for (int hops = 0; hops < 40 && QFileInfo(file).isSymLink(); ++hops)
        file = QFileInfo(file).symLinkTarget();
    return file;
}

// A file the user may not write to (made read-only, or an administrator's) stays as it is, though
// the rename beside it would replace it. Root may write to anything: for it, a file without any write
// permission is the read-only one.
bool MayBeWritten(const QByteArray& path) {
    struct stat info {};
    if (::stat(path.constData(), &info) != 0)
        return true; // a new file, or a failure the write itself reports
    if (::geteuid() == 0)
        return (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
    return ::faccessat(AT_FDCWD, path.constData(), W_OK, AT_EACCESS) == 0;
}

// Copies from into to, digesting what it copies; false on a failed read or write. A source longer than
// limit sets over and is copied no further.
bool CopyDigesting(int from, int to, EVP_MD_CTX* digest, qint64 limit, bool& over) {
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(from, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (qint64(offset) + n > limit) {
            over = true;
            return true;
        }
        if (EVP_DigestUpdate(digest, buffer, size_t(n)) != 1 || !WriteAllBytes(to, buffer, size_t(n)))
            return false;
        offset += n;
    }
}

} // namespace

TReplaceResult ReplaceFileFrom(int source, const QByteArray& expectedSha256, qint64 expectedSize, int folder,
                               const QByteArray& target, mode_t mode,
                               const std::function<bool(int fd)>& prepare) {
    TNewFile out(folder);
    if (!out.Valid())
        return TReplaceResult::Failed;

    const TDigestPtr digest(EVP_MD_CTX_new());
    unsigned char sha[EVP_MAX_MD_SIZE];
    unsigned int shaSize = 0;
    bool over = false;
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1 ||
        !CopyDigesting(source, out.Fd(), digest.get(), expectedSize, over))
        return TReplaceResult::Failed;
    if (over)
        return TReplaceResult::Changed;
    if (EVP_DigestFinal_ex(digest.get(), sha, &shaSize) != 1)
        return TReplaceResult::Failed;
    if (QByteArray(reinterpret_cast<const char*>(sha), int(shaSize)) != expectedSha256)
        return TReplaceResult::Changed;
    if (::fchmod(out.Fd(), mode) != 0 || (prepare && !prepare(out.Fd())) || !out.Commit(target))
        return TReplaceResult::Failed;
    return TReplaceResult::Replaced;
}

bool ReplaceFileContents(const QString& target, const QByteArray& bytes, mode_t mode) {
    const QByteArray path = QFile::encodeName(LinkedFile(target));
    if (!MayBeWritten(path)) {
        errno = EACCES;
        return false;
    }
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folderName = slash < 0    ? QByteArray(".")
                                  : slash == 0 ? QByteArray("/")
                                               : path.left(slash);
    const TFileDescriptor folder(::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid())
        return false;
    TNewFile out(folder.Get());
    return out.Valid() && WriteAllBytes(out.Fd(), bytes.constData(), size_t(bytes.size())) &&
           ::fchmod(out.Fd(), mode) == 0 && out.Commit(path.mid(slash + 1));
}

int OpenForReading(const QString& path) {
    if (path.isEmpty())
        return -1;
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

QString OpenedFilePath(int fd) {
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    char path[PATH_MAX];
    const ssize_t n = ::readlink(link.constData(), path, sizeof path);
    if (n <= 0 || n >= ssize_t(sizeof path) || path[0] != '/')
        return {};
    const QByteArray name(path, n);
    // A removed file is named with this mark; its old name may belong to another file by now.
    if (name.endsWith(" (deleted)")) {
        struct stat opened {};
        struct stat standing {};
        if (::fstat(fd, &opened) != 0 || opened.st_nlink == 0)
            return {};
        if (::stat(name.constData(), &standing) != 0 || standing.st_ino != opened.st_ino ||
            standing.st_dev != opened.st_dev)
            return {};
    }
    return QFile::decodeName(name);
}
