#include "platform/PrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/InvokingUser.h"
#include "platform/UserFile.h"
#include "platform/UserFileIdentity.h"

namespace {
// lstat and mkdir follow a link named with a trailing "/": the name is looked at without it.
QByteArray EntryName(const QString& path) {
    QString name = path;
    while (name.size() > 1 && name.endsWith(u'/'))
        name.chop(1);
    return QFile::encodeName(name);
}

// Whose run folders a run may take for its own: while the program runs elevated for a user only that
// user's, otherwise the running user's.
bool IsRunFolderOwner(uid_t owner) {
    const auto user = InvokingUser();
    return owner == (user ? user->Uid : ::geteuid());
}

struct TDirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using TDirPtr = std::unique_ptr<DIR, TDirClose>;

// The entries of the folder open at folderFd, read through a descriptor of their own.
TDirPtr FolderEntries(int folderFd) {
    const int copy = ::dup(folderFd);
    if (copy < 0)
        return nullptr;
    DIR* dir = ::fdopendir(copy);
    if (!dir)
        ::close(copy);
    return TDirPtr(dir);
}

// Removes every entry of the folder open at folderFd, through that descriptor: whatever may stand at
// the folder's name by now is not touched. A folder inside is removed only when it is empty.
void RemoveEntries(int folderFd) {
    const TDirPtr dir = FolderEntries(folderFd);
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir.get())) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (::unlinkat(folderFd, name.constData(), 0) != 0)
            ::unlinkat(folderFd, name.constData(), AT_REMOVEDIR);
    }
}

// Removes the name inside parentFd when it still names the folder open at folderFd.
void RemoveIfSame(int parentFd, const char* name, int folderFd) {
    struct stat own {};
    struct stat standing {};
    if (::fstat(folderFd, &own) == 0 && ::fstatat(parentFd, name, &standing, AT_SYMLINK_NOFOLLOW) == 0 &&
        own.st_dev == standing.st_dev && own.st_ino == standing.st_ino)
        ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

// The six characters mkdtemp puts after the prefix.
bool IsRunSuffix(QByteArrayView suffix) {
    if (suffix.size() != 6)
        return false;
    for (const char c : suffix)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}
} // namespace

QString UserRuntimeFolder() {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!folder.startsWith(u'/'))
        return {};
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}

unsigned CurrentUserId() {
    return static_cast<unsigned>(::geteuid());
}

TPrivateFolderCheck CheckPrivateFolder(const QString& path) {
    struct stat info {};
    if (path.isEmpty())
        return {TPrivateFolderState::Missing, ENOENT};
    if (::lstat(EntryName(path).constData(), &info) != 0)
        return {errno == ENOENT ? TPrivateFolderState::Missing : TPrivateFolderState::Failed, errno};
    if (S_ISLNK(info.st_mode))
        return {TPrivateFolderState::Link, 0};
    if (!S_ISDIR(info.st_mode))
        return {TPrivateFolderState::NotFolder, 0};
    if (info.st_uid != ::geteuid())
        return {TPrivateFolderState::OtherOwner, 0};
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {TPrivateFolderState::OpenToOthers, 0};
    return {TPrivateFolderState::Usable, 0};
}

TPrivateFolderCheck MakePrivateFolder(const QString& path) {
    const TPrivateFolderCheck found = CheckPrivateFolder(path);
    if (found.State != TPrivateFolderState::Missing || path.isEmpty())
        return found;
    // Created by this call or by nobody: an entry that appeared meanwhile fails the check below.
    if (::mkdir(EntryName(path).constData(), S_IRWXU) != 0 && errno != EEXIST)
        return {TPrivateFolderState::Failed, errno};
    return CheckPrivateFolder(path);
}

TOwnerOnlyFolder MakeOwnerOnlyFolder(const QString& path, unsigned& previousMode) {
    const QByteArray name = EntryName(path);
    previousMode = S_IRWXU;
    QDir().mkpath(QFileInfo(QFile::decodeName(name)).absolutePath());
    if (::mkdir(name.constData(), S_IRWXU) == 0)
        return TOwnerOnlyFolder::Private;
    struct stat info {};
    if (errno != EEXIST || ::stat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return TOwnerOnlyFolder::Private;
    previousMode = info.st_mode & 07777;
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return TOwnerOnlyFolder::Private;
    return ::chmod(name.constData(), S_IRWXU) == 0 ? TOwnerOnlyFolder::Tightened
                                                   : TOwnerOnlyFolder::NotTightened;
}

// Made and removed with the user's rights while elevated, inside the folder that was checked to be the
// user's, through its descriptor.
TPrivateFolder::TPrivateFolder(const QString& parent, const QString& prefix) {
    const TUserFileIdentity asUser;
    if (!asUser.Held())
        return;
    FParent.Reset(OpenUserFolder(parent, nullptr));
    if (!FParent.Valid())
        return;
    const QByteArray start = QFile::encodeName(prefix);
    static constexpr char Characters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100 && FName.isEmpty(); ++attempt) {
        QByteArray name = start;
        for (int i = 0; i < 6; ++i)
            name += Characters[QRandomGenerator::system()->bounded(int(sizeof Characters - 1))];
        if (::mkdirat(FParent.Get(), name.constData(), S_IRWXU) == 0)
            FName = name;
        else if (errno != EEXIST)
            return;
    }
    if (FName.isEmpty())
        return;
    FFolder.Reset(
        ::openat(FParent.Get(), FName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const auto user = InvokingUser();
    if (!FFolder.Valid() || ::flock(FFolder.Get(), LOCK_EX | LOCK_NB) != 0 ||
        (user && ::fchown(FFolder.Get(), user->Uid, user->Gid) != 0)) {
        FFolder.Reset();
        ::unlinkat(FParent.Get(), FName.constData(), AT_REMOVEDIR);
    }
}

TPrivateFolder::~TPrivateFolder() {
    if (!FFolder.Valid())
        return;
    const TUserFileIdentity asUser;
    if (!asUser.Held())
        return;
    RemoveEntries(FFolder.Get());
    RemoveIfSame(FParent.Get(), FName.constData(), FFolder.Get());
}

void TPrivateFolder::RemoveStale(const QString& parent, const QString& prefix) {
    const TUserFileIdentity asUser;
    if (!asUser.Held())
        return;
    const TFileDescriptor parentFd(OpenUserFolder(parent, nullptr));
    const TDirPtr dir = parentFd.Valid() ? FolderEntries(parentFd.Get()) : nullptr;
    if (!dir)
        return;
    const QByteArray start = QFile::encodeName(prefix);
    while (const dirent* entry = ::readdir(dir.get())) {
        const QByteArray name(entry->d_name);
        if (!name.startsWith(start) || !IsRunSuffix(QByteArrayView(name).sliced(start.size())))
            continue;
        const TFileDescriptor folder(
            ::openat(parentFd.Get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        // A run that still works in its folder holds the lock on it.
        if (!folder.Valid() || ::fstat(folder.Get(), &info) != 0 || !IsRunFolderOwner(info.st_uid) ||
            ::flock(folder.Get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        RemoveEntries(folder.Get());
        RemoveIfSame(parentFd.Get(), name.constData(), folder.Get());
    }
}

int TPrivateFolder::CreateFile(const QString& name) const {
    if (!FFolder.Valid() || name.isEmpty() || name.contains(u'/'))
        return -1;
    const TUserFileIdentity asUser;
    if (!asUser.Held())
        return -1;
    const QByteArray encoded = QFile::encodeName(name);
    TFileDescriptor file(::openat(FFolder.Get(), encoded.constData(),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    // The user's own group, as for the folder, whatever group the folder above would hand on.
    const auto user = InvokingUser();
    if (file.Valid() && user && ::fchown(file.Get(), user->Uid, user->Gid) != 0) {
        file.Reset();
        ::unlinkat(FFolder.Get(), encoded.constData(), 0);
    }
    return file.Release();
}
