#include "core/Log.h"

#include <QFile>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Options.h"
#include "core/TextUtils.h"
#include "platform/FileDescriptor.h"

namespace {
constexpr off_t RotationSize = 0x100000;

int OpenForAppend(const QByteArray& path) {
    return ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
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
