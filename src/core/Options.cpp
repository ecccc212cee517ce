#include "core/Options.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>

#include "platform/Shell.h"

TOptions ProgramOptions;

QString ProgramFolder() {
    QString dir = QFileInfo(ExecutablePath()).absolutePath();
    if (!dir.endsWith(u'/'))
        dir += u'/';
    return dir;
}

QString ExeFileNameWithExt(const QString& ext) {
    return QFileInfo(ExecutablePath()).completeBaseName() + ext;
}

QString ExePathWithExt(const QString& ext) { return ProgramFolder() + ExeFileNameWithExt(ext); }

void SetupWorkFolder(TOptions& options) {
    const QString appData = RoamingAppDataFolder();
    if (!appData.isEmpty())
        options.WorkFolder = appData + QStringLiteral("/Ordvik/OrdvikAgent");
    else
        options.WorkFolder = QDir::currentPath();
    QDir().mkpath(options.WorkFolder); // a failure shows in the file operations that follow
}

QString WorkFile(const QString& name) { return ProgramOptions.WorkFolder + u'/' + name; }
