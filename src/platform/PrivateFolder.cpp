#include "platform/PrivateFolder.h"

#include <QFile>
#include <cerrno>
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
