#pragma once
// The choice between normal and updater mode from the command-line tail.

#include <QString>
#include <QStringList>

enum class TStartMode { Normal, Updater, Invalid };

inline const QString BadStartText =
    QStringLiteral("Неправильный запуск программы или не верно задан путь обновления!");

// The program's arguments joined by single blanks: the tail is used whole, never unquoted.
QString CommandLineTail(const QStringList& arguments);
TStartMode ChooseStartMode(const QString& tail);
