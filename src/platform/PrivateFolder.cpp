#include "platform/PrivateFolder.h"

#include <QFile>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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
