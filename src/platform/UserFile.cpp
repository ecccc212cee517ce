#include "platform/UserFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileDescriptor.h"
#include "platform/InvokingUser.h"

int OpenUserFileForAppend(const QString& path, mode_t createMode, QString* refusal) {
    const auto refuse = [&](const QString& why) {
        if (refusal)
            *refusal = QStringLiteral("Файл ") + path + QStringLiteral(" не записан: ") + why + u'.';
        return -1;
    };
    if (refusal)
        refusal->clear();
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: a FIFO planted there must not hang the writer.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    bool created = false;
    TFileDescriptor fd(::open(name.constData(), flags));
    if (!fd.Valid() && errno == ENOENT) {
        fd.Reset(::open(name.constData(), flags | O_CREAT | O_EXCL, createMode));
        created = fd.Valid();
        if (!fd.Valid() && errno == EEXIST)
            fd.Reset(::open(name.constData(), flags));
    }
    if (!fd.Valid()) {
        if (errno == ELOOP)
            return refuse(QStringLiteral("это символическая ссылка"));
        if (errno == ENXIO || errno == EISDIR)
            return refuse(QStringLiteral("это не обычный файл"));
        return -1;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
        return refuse(QStringLiteral("это не обычный файл"));
    if (const auto user = InvokingUser()) {
        if (created) {
            if (::fchown(fd.Get(), user->Uid, user->Gid) != 0) {
                ::unlink(name.constData());
                return refuse(QStringLiteral("его не удалось передать пользователю"));
            }
        } else if (info.st_uid != user->Uid) {
            return refuse(QStringLiteral("он принадлежит другому пользователю"));
        }
    }
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    const int result = fd.Get();
    fd.Release();
    return result;
}
