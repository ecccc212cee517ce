#pragma once
// Qt's own Russian texts (standard buttons, edit menus), for a program whose every window is Russian.

class QCoreApplication;

// Loads qtbase_ru from Qt's translations folder into app; false when it is not installed there
// (package qt6-translations-l10n), and Qt's texts stay English then.
bool InstallQtTranslation(QCoreApplication& app);
