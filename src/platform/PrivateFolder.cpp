#include "platform/PrivateFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// lstat and mkdir follow a link named with a trailing "/": the name is looked at without it.
QByteArray EntryName(const QString& path) {
    QString name = path;
    while (name.size() > 1 && name.endsWith(u'/'))
        name.chop(1);
    return QFile::encodeName(name);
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

TPrivateFolder::TPrivateFolder(const QString& parent, const QString& prefix) {
    QByteArray path = QFile::encodeName(parent + u'/' + prefix) + QByteArrayLiteral("XXXXXX");
    if (!::mkdtemp(path.data()))
        return;
    FFolder.Reset(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!FFolder.Valid()) {
        ::rmdir(path.constData());
        return;
    }
    FPath = path;
}

TPrivateFolder::~TPrivateFolder() {
    if (!FFolder.Valid())
        return;
    // Through the folder's own descriptor: whatever may stand at its name by now is not touched.
    if (DIR* dir = ::fdopendir(::dup(FFolder.Get()))) {
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            if (::unlinkat(FFolder.Get(), name.constData(), 0) != 0)
                ::unlinkat(FFolder.Get(), name.constData(), AT_REMOVEDIR);
        }
        ::closedir(dir);
    }
    struct stat own {};
    struct stat standing {};
    if (::fstat(FFolder.Get(), &own) == 0 && ::lstat(FPath.constData(), &standing) == 0 &&
        own.st_dev == standing.st_dev && own.st_ino == standing.st_ino)
        ::rmdir(FPath.constData());
}

int TPrivateFolder::CreateFile(const QString& name) const {
    if (!FFolder.Valid() || name.isEmpty() || name.contains(u'/'))
        return -1;
    return ::openat(FFolder.Get(), QFile::encodeName(name).constData(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}
