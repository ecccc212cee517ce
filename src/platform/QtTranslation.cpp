/*
 * Installs Qt's own Russian translation into the application at most once, recognised again by the
 * translator's object name.
 */
#include "platform/QtTranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

bool InstallQtTranslation(QCoreApplication& app) {
    const QString name = QStringLiteral("qtbase_ru");
    if (app.findChild<QTranslator*>(name, Qt::FindDirectChildrenOnly))
        return true;
    auto* translator = new QTranslator(&app);
    translator->setObjectName(name);
    if (!translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        // Deleted on failure so that no named child stays behind to make a later call return true
        // without a loaded translation.
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}
