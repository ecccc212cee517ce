#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <gtest/gtest.h>

#include "platform/QtTranslation.h"

// This program carries the agent's compiled-in qt.conf, which Qt reads before any file beside the
// executable: its paths must be those of the Qt the agent is built with, every one absolute (a relative
// one would count from the program's folder), so that Qt still finds its plugins and its Russian texts.
TEST(QtPaths, CompiledInPathsAreThoseOfTheBuildQt) {
    ASSERT_TRUE(QFile::exists(QStringLiteral(":/qt/etc/qt.conf")));
    for (const auto path :
         {QLibraryInfo::PrefixPath, QLibraryInfo::DocumentationPath, QLibraryInfo::HeadersPath,
          QLibraryInfo::LibrariesPath, QLibraryInfo::LibraryExecutablesPath, QLibraryInfo::BinariesPath,
          QLibraryInfo::PluginsPath, QLibraryInfo::QmlImportsPath, QLibraryInfo::ArchDataPath,
          QLibraryInfo::DataPath, QLibraryInfo::TranslationsPath, QLibraryInfo::ExamplesPath,
          QLibraryInfo::TestsPath, QLibraryInfo::SettingsPath})
        EXPECT_TRUE(QDir::isAbsolutePath(QLibraryInfo::path(path))) << int(path);
    const QString platform = QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                             QStringLiteral("/platforms/libq") + QGuiApplication::platformName() +
                             QStringLiteral(".so");
    EXPECT_TRUE(QFileInfo(platform).isFile())
        << platform.toStdString() << ": the platform in use comes from there";
    EXPECT_TRUE(
        QFileInfo(QLibraryInfo::path(QLibraryInfo::LibrariesPath) + QStringLiteral("/libQt6Core.so.6"))
            .exists());
    ASSERT_TRUE(InstallQtTranslation(*qApp)) << "qt6-translations-l10n is installed";
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
}
