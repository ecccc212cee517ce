#pragma once
// Text helpers shared by every subsystem.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <optional>
#include <stdexcept>

// The class library's conversion error.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Local date and time: system short date, a blank, system long time.
QString DateTimeText(const QDateTime& when = QDateTime::currentDateTime());
// Whole text to a signed 32-bit integer: [sign] decimal, or hex after "$", "x" or "0x".
// Anything else, the empty text included, throws EConvertError.
int StrictToInt(const QString& text);
// StrictToInt's rules without the exception: nothing when the text is no such integer.
std::optional<int> TryStrictToInt(QStringView text);
// The text without leading and trailing code units <= U+0020.
QString TrimText(const QString& text);
// The first maxChars characters of UTF-8 bytes, followed by "…" when more follow. Only that prefix
// is decoded, so a text of any size costs as little as a short one.
QString Utf8Prefix(const QByteArray& utf8, qsizetype maxChars);
