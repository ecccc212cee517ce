/*
 * Helpers for log text and strict parsing: a local date-and-time stamp, a strict 32-bit integer
 * parse with a throwing wrapper, trimming of blank and control code units, and a bounded UTF-8
 * prefix. StrictToInt leaves all parsing to TryStrictToInt and only adds the exception.
 */
#include "core/TextUtils.h"

#include <QLocale>
#include <algorithm>

QString DateTimeText(const QDateTime& when) {
    const QLocale locale = QLocale::system();
    // The long time format of some locales carries the time zone; the log wants the clock only.
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    // Removing every 't' also removes longer zone fields such as "tttt"; trimming then drops the
    // blank left behind, so "HH:mm:ss t" becomes "HH:mm:ss".
    timeFormat.remove(QLatin1Char('t'));
    timeFormat = timeFormat.trimmed();
    return locale.toString(when.date(), QLocale::ShortFormat) + u' ' +
           locale.toString(when.time(), timeFormat);
}

std::optional<int> TryStrictToInt(QStringView text) {
    qsizetype i = 0;
    bool negative = false;
    // At most one sign, and it comes before any hex prefix.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    bool hex = false;
    // "$", "x" and "0x" all mark hex, so "-$10", "x1F" and "+0X1f" parse, while "0x" alone fails
    // at the next check.
    if (i < text.size() && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        hex = true;
        i += 2;
    }
    // An empty text, or one holding only a sign or a prefix, is refused here.
    if (i >= text.size())
        return std::nullopt;
    quint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (hex && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return std::nullopt;
        value = value * (hex ? 16 : 10) + digit;
        // Checked after every digit, so the 64-bit value never exceeds 0xFFFFFFFF * 16 + 15 and
        // cannot overflow.
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    // Negated as 32 unsigned bits, so that -$80000000 wraps to INT_MIN instead of overflowing.
    const quint32 bits = static_cast<quint32>(value);
    // Hex spans all 32 bits: "$FFFFFFFF" gives -1, and "-$1" also gives -1.
    if (hex)
        return static_cast<qint32>(negative ? 0u - bits : bits);
    // Decimal keeps to the signed range: "-2147483648" passes, "2147483648" fails.
    if (negative ? value > 0x80000000ull : value > 0x7FFFFFFFull)
        return std::nullopt;
    return static_cast<qint32>(negative ? 0u - bits : bits);
}

QString TrimText(const QString& text) {
    qsizetype begin = 0, end = text.size();
    // Every code unit up to U+0020 is cut, control characters included; an all-blank text gives
    // the empty text.
    while (begin < end && text[begin].unicode() <= 0x20)
        ++begin;
    while (end > begin && text[end - 1].unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

QString Utf8Prefix(const QByteArray& utf8, qsizetype maxChars) {
    // A character takes at most four bytes: this many hold the prefix and the start of what follows.
    const qsizetype taken = std::min(utf8.size(), (maxChars + 1) * 4);
    QString text = QString::fromUtf8(QByteArrayView(utf8).first(taken));
    qsizetype end = 0;
    // A surrogate pair counts as one character, so the cut never splits a pair.
    for (qsizetype chars = 0; end < text.size() && chars < maxChars; ++chars)
        end += text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate() ? 2 : 1;
    // All bytes were decoded and no more than maxChars characters came out, so nothing follows and
    // no "…" is added.
    if (end == text.size() && taken == utf8.size())
        return text;
    // Whatever lies past the prefix, such as a U+FFFD from a sequence cut at the taken bytes, only
    // shows that more follows and is dropped here.
    text.truncate(end);
    return text + u'…';
}

int StrictToInt(const QString& text) {
    if (const std::optional<int> value = TryStrictToInt(text))
        return *value;
    throw EConvertError("'" + text.toStdString() + "' is not a valid integer value");
}
