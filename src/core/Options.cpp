#include "core/Options.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>

#include "platform/InvokingUser.h"
#include "platform/PrivateFolder.h"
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

QString ExePathWithExt(const QString& ext) {
    return ProgramFolder() + ExeFileNameWithExt(ext);
}

QString SetupWorkFolder(TOptions& options) {
    const QString appData = RoamingAppDataFolder();
    if (appData.isEmpty()) {
        // The current folder is the program's or the one being updated: its rights are not ours to change.
        options.WorkFolder = QDir::currentPath();
        QDir().mkpath(options.WorkFolder); // a failure shows in the file operations that follow
        return {};
    }
    options.WorkFolder = appData + QStringLiteral("/Ordvik/OrdvikAgent");
    // Elevated for a user, the program makes no folder of root's in that user's home and changes no
    // rights there: a work folder that is missing holds nothing for the updater anyway.
    if (InvokingUser())
        return {};
    unsigned previousMode = 0;
    const TOwnerOnlyFolder result = MakeOwnerOnlyFolder(options.WorkFolder, previousMode);
    if (result == TOwnerOnlyFolder::Private)
        return {};
    const QString rights = QString::number(previousMode, 8).rightJustified(4, u'0');
    if (result == TOwnerOnlyFolder::Tightened)
        return QStringLiteral("Рабочая папка %1 была доступна другим пользователям (права %2), права "
                              "изменены на 0700.")
            .arg(options.WorkFolder, rights);
    return QStringLiteral("Рабочая папка %1 доступна другим пользователям (права %2), изменить права на "
                          "0700 не удалось.")
        .arg(options.WorkFolder, rights);
}

QString WorkFile(const QString& name) {
    return ProgramOptions.WorkFolder + u'/' + name;
}
