#include "platform/FileReplace.h"

#include <QFile>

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

// Removes the new file unless it has taken the target's name.
class TNewFile {
public:
    explicit TNewFile(QByteArray name) : FName(std::move(name)) {}
    ~TNewFile() {
        if (!FKept)
            ::unlink(FName.constData());
    }
    TNewFile(const TNewFile&) = delete;
    TNewFile& operator=(const TNewFile&) = delete;
    const char* Name() const { return FName.constData(); }
    void Keep() { FKept = true; }

private:
    QByteArray FName;
    bool FKept = false;
};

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
    // A short name of its own, so that a target whose name takes the whole length a folder allows
    // still gets its new file.
    const qsizetype slash = targetName.lastIndexOf('/');
    QByteArray pattern =
        (slash < 0 ? QByteArray() : targetName.left(slash + 1)) + QByteArrayLiteral(".ordvik.XXXXXX");
    TFileDescriptor out(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!out.Valid())
        return TReplaceResult::Failed;
    TNewFile newFile(pattern);

    const std::unique_ptr<EVP_MD_CTX, TDigestFree> digest(EVP_MD_CTX_new());
    unsigned char sha[EVP_MAX_MD_SIZE];
    unsigned int shaSize = 0;
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1 ||
        !CopyDigesting(source, out.Get(), digest.get()) ||
        EVP_DigestFinal_ex(digest.get(), sha, &shaSize) != 1)
        return TReplaceResult::Failed;
    if (QByteArray(reinterpret_cast<const char*>(sha), int(shaSize)) != expectedSha256)
        return TReplaceResult::Changed;
    if (::fchmod(out.Get(), mode) != 0 || (prepare && !prepare(out.Get())) || ::fsync(out.Get()) != 0)
        return TReplaceResult::Failed;
    out.Reset();
    if (::rename(newFile.Name(), targetName.constData()) != 0)
        return TReplaceResult::Failed;
    newFile.Keep();
    return TReplaceResult::Replaced;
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
