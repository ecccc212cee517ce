#include "core/Options.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>

#include "platform/InvokingUser.h"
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
    // Elevated for a user, the program makes no folder of root's in that user's home: a work folder
    // that is missing holds nothing for the updater anyway.
    if (!InvokingUser())
        QDir().mkpath(options.WorkFolder); // a failure shows in the file operations that follow
}

QString WorkFile(const QString& name) { return ProgramOptions.WorkFolder + u'/' + name; }
