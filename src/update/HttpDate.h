#pragma once
// The agent's tolerant reading of the RFC 1123 date texts of the update manifest; every text is UTC.

#include <QDateTime>
#include <QString>
#include <functional>

// One line for the installing thread's log, handed on unchanged (no date, prefix or code).
using TDownloadLogFunc = std::function<void(const QString& text)>;

// The date text as an instant in UTC with whole seconds: a QDateTime whose timeSpec() is Qt::UTC and
// whose date() and time() are the fields written in the text (years 1 to 9999). The zone in the text
// is ignored and nothing is converted. Throws EConvertError (core/TextUtils.h) when a part that has
// to be a number is no integer or when the fields form no valid date or time.
QDateTime ParseHttpDate(const QString& dateText);

// Sets the modification time of fileName to the date (exact second, 0 nanoseconds) and keeps its
// access time. True when the file's modification time now holds the date; every other outcome is a
// line through doLog and false, with the file's times as they were. A part that is no integer throws
// EConvertError before the file is opened. A relative fileName resolves against the current folder.
bool SetFileDateFromHttpDate(const QString& fileName, const QString& dateText, const TDownloadLogFunc& doLog);
// The same for the file open at fd; fileName is the name its lines give.
bool SetFileDateFromHttpDate(int fd, const QString& fileName, const QString& dateText,
                             const TDownloadLogFunc& doLog);
