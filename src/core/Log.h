#pragma once
// The agent's log writer.

#include <QByteArray>
#include <QString>

// The text in the single byte encoding of this platform's log files (UTF-8).
QByteArray ToAnsi(const QString& text);
// Appends one entry to WorkFolder/<exe>.log while Log is on; never throws, never shows anything.
void LogMessage(const QString& text);
// The log file's path.
QString LogFilePath();
