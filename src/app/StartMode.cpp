#include "app/StartMode.h"

#include <QFileInfo>

QString CommandLineTail(const QStringList& arguments) { return arguments.mid(1).join(u' '); }

TStartMode ChooseStartMode(const QString& tail) {
    if (tail.isEmpty())
        return TStartMode::Normal;
    if (QFileInfo(tail).isDir()) // follows symbolic links
        return TStartMode::Updater;
    return TStartMode::Invalid;
}
