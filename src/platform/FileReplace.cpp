#include "platform/FileReplace.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDescriptor.h"
#include "platform/OpenSslHandles.h"

namespace {

// A new file of a free name beside the target, mode 0600, removed unless it has taken the target's name.
class TNewFile {
public:
    // A short name of its own, so that a target whose name takes the whole length a folder allows
    // still gets its new file.
    explicit TNewFile(const QByteArray& target)
        : FName(target.left(target.lastIndexOf('/') + 1) + QByteArrayLiteral(".ordvik.XXXXXX")) {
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

// The folder above path, which has no links, "." or ".." in it.
QByteArray ParentOf(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

QByteArray Joined(const QByteArray& folder, const QByteArray& part) {
    return folder.endsWith('/') ? folder + part : folder + '/' + part;
}

bool IsInside(const QByteArray& folder, const QByteArray& path, bool orFolderItself) {
    return (orFolderItself && path == folder) || path.startsWith(Joined(folder, {}));
}

// The parts of a name, without empty ones and ".".
QList<QByteArray> PartsOf(const QByteArray& name) {
    QList<QByteArray> parts;
    for (const QByteArray& part : name.split('/'))
        if (!part.isEmpty() && part != ".")
            parts << part;
    return parts;
}

enum class TWalk { Reached, Missing, NotFolder, Loop, MadeOutside, Failed };

// Walks parts from current on, following every link, as the kernel looks a path up; current ends at
// the last folder reached, or at the entry the walk stopped at. Missing folders are made inside folder
// when makeFolders.
TWalk Walk(const QByteArray& folder, QByteArray& current, QList<QByteArray> parts, bool makeFolders) {
    int links = 0;
    while (!parts.isEmpty()) {
        const QByteArray part = parts.takeFirst();
        if (part == "..") {
            current = ParentOf(current);
            continue;
        }
        const QByteArray next = Joined(current, part);
        struct stat info {};
        if (::lstat(next.constData(), &info) != 0) {
            if (errno != ENOENT)
                return TWalk::Failed;
            if (!makeFolders || !IsInside(folder, next, false)) {
                current = next;
                return makeFolders ? TWalk::MadeOutside : TWalk::Missing;
            }
            if (::mkdir(next.constData(), 0777) != 0 && errno != EEXIST)
                return TWalk::Failed;
            parts.prepend(part); // looked at again: made now, or by someone else meanwhile
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(next.constData(), target, sizeof target);
            if (n <= 0 || n >= ssize_t(sizeof target) || ++links > 40)
                return n <= 0 ? TWalk::Failed : TWalk::Loop;
            const QByteArray text(target, n);
            if (text.startsWith('/'))
                current = "/";
            parts = PartsOf(text) + parts;
            continue;
        }
        current = next;
        if (!S_ISDIR(info.st_mode))
            return TWalk::NotFolder;
    }
    return TWalk::Reached;
}

} // namespace

TPlaceInFolder PlaceInFolder(const QString& folder, const QString& name, bool makeFolders) {
    QByteArray root = QFile::encodeName(folder);
    while (root.size() > 1 && root.endsWith('/'))
        root.chop(1);
    const QByteArray encoded = QFile::encodeName(name);
    QList<QByteArray> parts = PartsOf(encoded);
    if (root.isEmpty() || parts.isEmpty())
        return {};
    const QByteArray last = parts.takeLast();
    if (last == "..")
        return {};
    const auto outside = [](const QByteArray& reached) {
        return TPlaceInFolder{{}, true, QFile::decodeName(reached)};
    };
    QByteArray current = encoded.startsWith('/') ? QByteArray("/") : root;
    const TWalk walked = Walk(root, current, parts, makeFolders);
    if (walked == TWalk::MadeOutside)
        return outside(current);
    if (walked != TWalk::Reached)
        return {};
    const QByteArray folderReached = current;
    current = Joined(current, last);
    // The last part has to lie inside, and so has whatever a link there leads to: a link that leads
    // nowhere yet is judged by the entry its lookup stops at.
    if (!IsInside(root, current, false))
        return outside(current);
    struct stat info {};
    if (::lstat(current.constData(), &info) == 0 && S_ISLNK(info.st_mode)) {
        QByteArray reached = folderReached;
        const TWalk followed = Walk(root, reached, {last}, false);
        if (followed == TWalk::Loop || followed == TWalk::Failed)
            return {};
        if (!IsInside(root, reached, false))
            return outside(reached);
    }
    return {QFile::decodeName(current), false, {}};
}

TReplaceResult ReplaceFileFrom(int source, const QByteArray& expectedSha256, const QString& target,
                               mode_t mode, const std::function<bool(int fd)>& prepare) {
    const QByteArray targetName = QFile::encodeName(target);
    TNewFile out(targetName);
    if (!out.Valid())
        return TReplaceResult::Failed;

    const TDigestPtr digest(EVP_MD_CTX_new());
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
