#include "core/Log.h"

#include <QFile>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Options.h"
#include "core/TextUtils.h"
#include "platform/FileDescriptor.h"
#include "platform/UserFile.h"
#include "platform/UserFileIdentity.h"

namespace {
constexpr off_t RotationSize = 0x100000;

// Never through a link, and owned by the user also when the updater runs elevated for that user.
int OpenForAppend(const QByteArray& path) {
    QString refusal;
    const int fd = OpenUserFileForAppend(QFile::decodeName(path), 0600, &refusal);
    if (fd < 0 && !refusal.isEmpty())
        std::fprintf(stderr, "%s\n", refusal.toLocal8Bit().constData());
    return fd;
}

std::mutex& LogLock() {
    static std::mutex lock;
    return lock;
}
} // namespace

QByteArray ToAnsi(const QString& text) {
    return text.toUtf8();
}

QString LogFilePath() {
    return WorkFile(ExeFileNameWithExt(QStringLiteral(".log")));
}

void LogMessage(const QString& text) {
    try {
        std::lock_guard guard(LogLock());
        if (!ProgramOptions.Log)
            return;
        // The rotation moves and removes by name: as the user while elevated.
        const TUserFileIdentity asUser;
        if (!asUser.Held())
            return;
        const QByteArray entry = ToAnsi(DateTimeText() + QStringLiteral("   ") + text + u'\n');
        const QString path = LogFilePath();
        const QByteArray file = QFile::encodeName(path);
        TFileDescriptor fd(OpenForAppend(file));
        if (fd.Get() < 0)
            return;
        struct stat st {};
        if (::fstat(fd.Get(), &st) == 0 && st.st_size >= RotationSize) {
            fd.Reset(-1);
            const QByteArray backup =
                QFile::encodeName(WorkFile(ExeFileNameWithExt(QStringLiteral(".log.bak"))));
            ::unlink(backup.constData());
            ::rename(file.constData(), backup.constData());
            fd.Reset(OpenForAppend(file));
            if (fd.Get() < 0)
                return;
        }
        WriteAllBytes(fd.Get(), entry.constData(),
                      static_cast<std::size_t>(entry.size())); // a short write is not reported
    } catch (...) {
        // the log never fails its caller
    }
}
