#include "platform/UserFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/CertFile.h"
#include "platform/FileDescriptor.h"
#include "platform/InvokingUser.h"
#include "platform/UserFileIdentity.h"

namespace {

enum class TRefusal { None, Link, NotRegular, NotFolder, OtherOwner, NoIdentity, NotHandedOver, TooLarge };

QString ReasonText(TRefusal refusal, qint64 bound = 0) {
    switch (refusal) {
    case TRefusal::Link:
        return QStringLiteral("это символическая ссылка");
    case TRefusal::NotRegular:
        return QStringLiteral("это не обычный файл");
    case TRefusal::NotFolder:
        return QStringLiteral("это не папка");
    case TRefusal::OtherOwner:
        return QStringLiteral("он принадлежит другому пользователю");
    case TRefusal::NoIdentity:
        return QStringLiteral("не удалось перейти к правам пользователя");
    case TRefusal::NotHandedOver:
        return QStringLiteral("его не удалось передать пользователю");
    case TRefusal::TooLarge:
        return QStringLiteral("он больше ") + SizeText(bound);
    case TRefusal::None:
        break;
    }
    return {};
}

// The same reasons said of the folder that holds a file.
QString FolderReasonText(TRefusal refusal, const QByteArray& folder) {
    const QString name = QFile::decodeName(folder);
    switch (refusal) {
    case TRefusal::Link:
        return QStringLiteral("папка %1 является символической ссылкой").arg(name);
    case TRefusal::NotFolder:
        return QStringLiteral("%1 не является папкой").arg(name);
    case TRefusal::OtherOwner:
        return QStringLiteral("папка %1 принадлежит другому пользователю").arg(name);
    default:
        return ReasonText(refusal);
    }
}

// The outcome of one open: a descriptor, or why there is none (None: it simply failed).
struct TOpened {
    int Fd = -1;
    TRefusal Refusal = TRefusal::None;
    bool FolderRefused = false; // the refusal is the folder's, not the file's
    qint64 Bound = 0;           // for TooLarge: the size it is beyond
};

TOpened Refused(TRefusal refusal) {
    return {-1, refusal, false};
}

// lstat and open follow a link named with a trailing "/": the name is looked at without it.
QByteArray EntryName(const QString& path) {
    QString name = path;
    while (name.size() > 1 && name.endsWith(u'/'))
        name.chop(1);
    return QFile::encodeName(name);
}

// What stands at a name that O_NOFOLLOW or O_DIRECTORY would not open.
TRefusal KindAt(int folderFd, const char* name) {
    struct stat info {};
    if (::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return TRefusal::None;
    return S_ISLNK(info.st_mode)   ? TRefusal::Link
           : S_ISDIR(info.st_mode) ? TRefusal::None
                                   : TRefusal::NotFolder;
}

// The folder for the user's files; while elevated no link and only the user's, opened as the user
// (the caller holds the identity).
TOpened OpenFolder(const QByteArray& name, const std::optional<TInvokingUser>& user) {
    TFileDescriptor fd(
        ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (user ? O_NOFOLLOW : 0)));
    if (!fd.Valid()) {
        if (errno == ELOOP || errno == ENOTDIR)
            return Refused(KindAt(AT_FDCWD, name.constData()));
        return {};
    }
    struct stat info {};
    if (user && (::fstat(fd.Get(), &info) != 0 || info.st_uid != user->Uid))
        return Refused(TRefusal::OtherOwner);
    return {fd.Release()};
}

// Opens the file with flags (O_CREAT only together with O_EXCL); while elevated only inside a folder
// of the user's and never through a link.
TOpened OpenFile(const QByteArray& name, int flags, mode_t createMode,
                 const std::optional<TInvokingUser>& user) {
    if (!user) {
        TFileDescriptor fd(::open(name.constData(), flags, createMode));
        if (!fd.Valid())
            return {};
        struct stat info {};
        if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
            return Refused(TRefusal::NotRegular);
        return {fd.Release()};
    }
    const qsizetype slash = name.lastIndexOf('/');
    const QByteArray folderName = slash < 0    ? QByteArray(".")
                                  : slash == 0 ? QByteArray("/")
                                               : name.left(slash);
    const QByteArray base = name.mid(slash + 1);
    TOpened folder = OpenFolder(folderName, user);
    if (folder.Fd < 0) {
        folder.FolderRefused = folder.Refusal != TRefusal::None;
        return folder;
    }
    const TFileDescriptor folderFd(folder.Fd);
    TFileDescriptor fd(::openat(folderFd.Get(), base.constData(), flags | O_NOFOLLOW, createMode));
    if (!fd.Valid())
        return {};
    const bool created = (flags & O_CREAT) != 0;
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Refused(TRefusal::NotRegular);
    if (created) {
        // A folder of the user's that hands its own group to new entries would give the file that one.
        if (::fchown(fd.Get(), user->Uid, user->Gid) != 0) {
            ::unlinkat(folderFd.Get(), base.constData(), 0);
            return Refused(TRefusal::NotHandedOver);
        }
    } else if (info.st_uid != user->Uid) {
        return Refused(TRefusal::OtherOwner);
    }
    return {fd.Release()};
}

// Turns a refusal into the caller's line; hands the descriptor over, in blocking mode.
int Finish(TOpened opened, const QString& path, const QString& verb, QString* refusal) {
    if (opened.Fd >= 0) {
        ::fcntl(opened.Fd, F_SETFL, ::fcntl(opened.Fd, F_GETFL) & ~O_NONBLOCK);
        return opened.Fd;
    }
    if (refusal && opened.Refusal != TRefusal::None) {
        const qsizetype slash = path.lastIndexOf(u'/');
        const QString why =
            opened.FolderRefused
                ? FolderReasonText(opened.Refusal, EntryName(path.left(std::max<qsizetype>(slash, 1))))
                : ReasonText(opened.Refusal, opened.Bound);
        *refusal = QStringLiteral("Файл ") + path + u' ' + verb + QStringLiteral(": ") + why + u'.';
    }
    return -1;
}

// The reason of a failed open of a file that has to be regular: a FIFO without a reader, a folder.
TRefusal FailedOpenReason() {
    if (errno == ELOOP)
        return TRefusal::Link;
    if (errno == ENXIO || errno == EISDIR)
        return TRefusal::NotRegular;
    return TRefusal::None;
}

} // namespace

int OpenUserFolder(const QString& path, QString* refusal) {
    if (refusal)
        refusal->clear();
    const TUserFileIdentity asUser;
    TOpened opened =
        asUser.Held() ? OpenFolder(EntryName(path), InvokingUser()) : Refused(TRefusal::NoIdentity);
    if (opened.Fd >= 0)
        return opened.Fd;
    if (refusal && opened.Refusal != TRefusal::None) {
        QString why = ReasonText(opened.Refusal);
        if (opened.Refusal == TRefusal::OtherOwner)
            why = QStringLiteral("она принадлежит другому пользователю");
        *refusal = QStringLiteral("Папка ") + path + QStringLiteral(" не используется: ") + why + u'.';
    }
    return -1;
}

int OpenUserFileForAppend(const QString& path, mode_t createMode, QString* refusal) {
    if (refusal)
        refusal->clear();
    const TUserFileIdentity asUser;
    if (!asUser.Held())
        return Finish(Refused(TRefusal::NoIdentity), path, QStringLiteral("не записан"), refusal);
    const auto user = InvokingUser();
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: a FIFO planted there must not hang the writer.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    TOpened opened = OpenFile(name, flags, 0, user);
    if (opened.Fd < 0 && opened.Refusal == TRefusal::None && errno == ENOENT) {
        opened = OpenFile(name, flags | O_CREAT | O_EXCL, createMode, user);
        if (opened.Fd < 0 && opened.Refusal == TRefusal::None && errno == EEXIST)
            opened = OpenFile(name, flags, 0, user);
    }
    if (opened.Fd < 0 && opened.Refusal == TRefusal::None)
        opened.Refusal = FailedOpenReason();
    return Finish(opened, path, QStringLiteral("не записан"), refusal);
}

int OpenUserFileForReading(const QString& path, TUserFileLinks links, QString* refusal, qint64 maxSize) {
    if (refusal)
        refusal->clear();
    const TUserFileIdentity asUser;
    if (!asUser.Held())
        return Finish(Refused(TRefusal::NoIdentity), path, QStringLiteral("не прочитан"), refusal);
    const auto user = InvokingUser();
    // O_NONBLOCK: a FIFO or a device there must not hang the reader.
    const int flags =
        O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (links == TUserFileLinks::Never ? O_NOFOLLOW : 0);
    TOpened opened = OpenFile(QFile::encodeName(path), flags, 0, user);
    if (opened.Fd < 0 && opened.Refusal == TRefusal::None)
        opened.Refusal = FailedOpenReason();
    struct stat info {};
    if (opened.Fd >= 0 && maxSize >= 0 && (::fstat(opened.Fd, &info) != 0 || info.st_size > maxSize)) {
        const bool measured = info.st_size > maxSize;
        ::close(opened.Fd);
        opened = measured ? TOpened{-1, TRefusal::TooLarge, false, maxSize} : TOpened{};
    }
    return Finish(opened, path, QStringLiteral("не прочитан"), refusal);
}

bool UserEntryExists(const QString& path) {
    const TUserFileIdentity asUser;
    struct stat info {};
    return asUser.Held() && ::lstat(EntryName(path).constData(), &info) == 0;
}
