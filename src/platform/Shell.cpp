#include "platform/Shell.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/InvokingUser.h"

QString ExecutablePath() {
    // Asked once: after an upgrade's mv over the file the kernel names it "... (deleted)".
    static const QString path = [] {
        const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
        return self.isEmpty() ? QStringLiteral("ordvikagent") : self;
    }();
    return path;
}

namespace {
// An XDG base folder: the variable when it holds an absolute path, else the default below HOME.
QString XdgFolder(const char* variable, const QString& belowHome) {
    const QString folder = qEnvironmentVariable(variable);
    if (!folder.isEmpty() && QDir::isAbsolutePath(folder))
        return QDir::cleanPath(folder);
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty() && QDir::isAbsolutePath(home))
        return QDir::cleanPath(home) + belowHome;
    return {};
}

// While the program runs elevated for a user, that user's folder below the home that the account
// names: nothing the caller could set in the environment decides where root reads and writes.
QString UserFolder(const char* variable, const QString& belowHome) {
    if (const auto user = InvokingUser())
        return QDir::isAbsolutePath(user->Home) ? QDir::cleanPath(user->Home) + belowHome : QString();
    return XdgFolder(variable, belowHome);
}
} // namespace

QString RoamingAppDataFolder() {
    return UserFolder("XDG_CONFIG_HOME", QStringLiteral("/.config"));
}

QString UserDataFolder() {
    return UserFolder("XDG_DATA_HOME", QStringLiteral("/.local/share"));
}

QString TempFolder() {
    QString dir = QDir::tempPath();
    if (!dir.endsWith(u'/'))
        dir += u'/';
    return dir;
}
