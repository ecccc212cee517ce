#include "platform/Shell.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QString ExecutablePath() {
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    return self.isEmpty() ? QStringLiteral("ordvikagent") : self;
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
} // namespace

QString RoamingAppDataFolder() {
    return XdgFolder("XDG_CONFIG_HOME", QStringLiteral("/.config"));
}

QString UserDataFolder() {
    return XdgFolder("XDG_DATA_HOME", QStringLiteral("/.local/share"));
}

QString TempFolder() {
    QString dir = QDir::tempPath();
    if (!dir.endsWith(u'/'))
        dir += u'/';
    return dir;
}
