#include "platform/FileReplace.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDescriptor.h"

namespace {

struct TDigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A new file of a free name beside the target, mode 0600, removed unless it has taken the target's name.
class TNewFile {
public:
    explicit TNewFile(const QByteArray& target) : FName(target + QByteArrayLiteral(".XXXXXX")) {
        FFd.Reset(::mkostemp(FName.data(), O_CLOEXEC));
        FCreated = FFd.Valid();
    }
    ~TNewFile() {
        if (!FCreated || FKept)
            return;
        const int saved = errno;
        FFd.Reset();
        ::unlink(FName.constData());
        errno = saved;
    }
    TNewFile(const TNewFile&) = delete;
    TNewFile& operator=(const TNewFile&) = delete;

    bool Valid() const { return FFd.Valid(); }
    int Fd() const { return FFd.Get(); }
    // Flushes the file to disk, closes it and renames it over target; false when any step fails.
    bool Commit(const QByteArray& target) {
        if (::fsync(FFd.Get()) != 0 || ::close(FFd.Release()) != 0 ||
            ::rename(FName.constData(), target.constData()) != 0)
            return false;
        FKept = true;
        return true;
    }

private:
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

bool CopyDigesting(int from, int to, EVP_MD_CTX* digest) {
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(from, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (EVP_DigestUpdate(digest, buffer, size_t(n)) != 1 || !WriteAllBytes(to, buffer, size_t(n)))
            return false;
        offset += n;
    }
}

} // namespace

TReplaceResult ReplaceFileFrom(int source, const QByteArray& expectedSha256, const QString& target,
                               mode_t mode, const std::function<bool(int fd)>& prepare) {
    const QByteArray targetName = QFile::encodeName(target);
    TNewFile out(targetName);
    if (!out.Valid())
        return TReplaceResult::Failed;

    const std::unique_ptr<EVP_MD_CTX, TDigestFree> digest(EVP_MD_CTX_new());
    unsigned char sha[EVP_MAX_MD_SIZE];
    unsigned int shaSize = 0;
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1 ||
        !CopyDigesting(source, out.Fd(), digest.get()) ||
        EVP_DigestFinal_ex(digest.get(), sha, &shaSize) != 1)
        return TReplaceResult::Failed;
    if (QByteArray(reinterpret_cast<const char*>(sha), int(shaSize)) != expectedSha256)
        return TReplaceResult::Changed;
    if (::fchmod(out.Fd(), mode) != 0 || (prepare && !prepare(out.Fd())) || !out.Commit(targetName))
        return TReplaceResult::Failed;
    return TReplaceResult::Replaced;
}

bool ReplaceFileContents(const QString& target, const QByteArray& bytes, mode_t mode) {
    const QByteArray targetName = QFile::encodeName(LinkedFile(target));
    TNewFile out(targetName);
    return out.Valid() && WriteAllBytes(out.Fd(), bytes.constData(), size_t(bytes.size())) &&
           ::fchmod(out.Fd(), mode) == 0 && out.Commit(targetName);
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
