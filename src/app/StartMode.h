#pragma once
// The choice between normal and updater mode from the command-line tail.

#include <QString>
#include <QStringList>

enum class TStartMode { Normal, Updater, Invalid };

inline const QString BadStartText =
    QStringLiteral("Неправильный запуск программы или не верно задан путь обновления!");

// The command-line tail from the raw argv: the arguments after the program's name joined by single
// blanks, used whole, never unquoted. QApplication is given none of them, so Qt's own options ("-style",
// "-platform", "-plugin" ...) are part of the tail. An empty argument stands as "" (two quote
// characters), the form it has on a command line, so that it is a tail of its own and names no folder.
QString CommandLineTail(int argc, const char* const* argv);
// Run as root for another user (InvokingUser), only the updater is accepted, and only for the folder of
// the running executable when that executable is one that only root can change. *updaterFolder (when
// given) receives the folder that updater mode makes current: the tail, or, run as root for a user, the
// folder that was checked, by its path without links.
TStartMode ChooseStartMode(const QString& tail, QString* updaterFolder = nullptr);
