#include "update/HttpDate.h"

#include "platform/FileDescriptor.h"

#include "core/TextUtils.h"

#include <QFile>
#include <QLocale>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The fields as the date encoders receive them: the low 16 bits of each value read.
struct TDateFields {
    quint16 Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

struct TMonthPrefix {
    const char16_t* Prefix;
    int Month;
};

constexpr TMonthPrefix MonthPrefixes[] = {
    {u"JA", 1},  {u"FE", 2}, {u"MAR", 3}, {u"AP", 4},  {u"MAY", 5}, {u"JUN", 6},
    {u"JUL", 7}, {u"AU", 8}, {u"SE", 9},  {u"OC", 10}, {u"NO", 11}, {u"DE", 12},
};

// Splits s at the first separator: the text before it goes to before, the trimmed rest stays in s.
bool TakeBefore(QString& s, QChar separator, QString& before) {
    const qsizetype pos = s.indexOf(separator);
    if (pos < 0)
        return false;
    before = s.left(pos);
    s = TrimText(s.mid(pos + 1));
    return true;
}

TDateFields ParseFields(const QString& dateText) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    QString s = TrimText(dateText);
    const qsizetype comma = s.indexOf(u',');
    if (comma >= 0)
        s = TrimText(s.mid(comma + 1));
    QString part;
    [&] {
        if (!TakeBefore(s, u' ', part))
            return;
        day = StrictToInt(part);
        if (!TakeBefore(s, u' ', part))
            return;
        const QString monthText = QLocale::system().toUpper(TrimText(part));
        for (const TMonthPrefix& m : MonthPrefixes)
            if (monthText.startsWith(QStringView(m.Prefix)))
                month = m.Month;
        if (!TakeBefore(s, u' ', part))
            return;
        year = StrictToInt(part);
        if (!TakeBefore(s, u':', part))
            return;
        hour = StrictToInt(part);
        if (!TakeBefore(s, u':', part))
            return;
        minute = StrictToInt(part);
        // The blanks end a second that closes the text.
        s += QStringLiteral("   ");
        second = StrictToInt(s.left(s.indexOf(u' ')));
    }();
    if (year == 0)
        year = 2000;
    if (month == 0)
        month = 1;
    if (day == 0)
        day = 1;
    return {quint16(year), quint16(month), quint16(day), quint16(hour), quint16(minute), quint16(second)};
}

bool TimeOfDayValid(const TDateFields& f) {
    return f.Hour <= 23 && f.Minute <= 59 && f.Second <= 59;
}

// The range the platform's system-time conversion accepts, years 1601 to 30827 included.
bool ToUnixSeconds(const TDateFields& f, qint64& seconds) {
    if (f.Year < 1601 || f.Year > 30827 || !QDate::isValid(f.Year, f.Month, f.Day) || !TimeOfDayValid(f))
        return false;
    const qint64 days = QDate(f.Year, f.Month, f.Day).toJulianDay() - QDate(1970, 1, 1).toJulianDay();
    seconds = days * 86400 + f.Hour * 3600 + f.Minute * 60 + f.Second;
    return true;
}

// A handle on the file itself, not its contents, so its times can be read and set.
int OpenPath(const QString& fileName) {
    return ::open(QFile::encodeName(fileName).constData(), O_PATH | O_CLOEXEC);
}

bool WriteModificationTime(int fd, const timespec& mtime) {
    const timespec times[2] = {{0, UTIME_OMIT}, mtime};
    return ::utimensat(fd, "", times, AT_EMPTY_PATH) == 0;
}

} // namespace

QDateTime ParseHttpDate(const QString& dateText) {
    const TDateFields f = ParseFields(dateText);
    if (f.Year < 1 || f.Year > 9999 || !QDate::isValid(f.Year, f.Month, f.Day) || !TimeOfDayValid(f))
        throw EConvertError("Invalid argument to date encode");
    return QDateTime(QDate(f.Year, f.Month, f.Day), QTime(f.Hour, f.Minute, f.Second), Qt::UTC);
}

namespace {

bool SetDate(int fd, const TDateFields& fields, const std::function<void(const QString&)>& log) {
    struct stat before {};
    if (::fstat(fd, &before) != 0)
        return false;
    if (S_ISDIR(before.st_mode)) {
        log(QStringLiteral("Не удалось изменить дату обновления файла "));
        return false;
    }
    qint64 seconds = 0;
    if (!ToUnixSeconds(fields, seconds)) {
        log(QStringLiteral("Не получить дату обновления файла "));
        return false;
    }
    if (!WriteModificationTime(fd, {time_t(seconds), 0})) {
        log(QStringLiteral("Не установить дату обновления файла "));
        return false;
    }
    // A file system with coarser or narrower time stamps stores another time without an error; the
    // next check would then find the file out of date again and offer the same update for ever.
    struct stat after {};
    if (::fstat(fd, &after) != 0 || after.st_mtim.tv_sec != seconds || after.st_mtim.tv_nsec != 0) {
        WriteModificationTime(fd, before.st_mtim);
        log(QStringLiteral("Не установить дату обновления файла "));
        return false;
    }
    return true;
}

} // namespace

bool SetFileDateFromHttpDate(const QString& fileName, const QString& dateText,
                             const TDownloadLogFunc& doLog) {
    const auto log = [&](const QString& text) {
        if (doLog)
            doLog(text + fileName);
    };
    const TDateFields fields = ParseFields(dateText);
    const TFileDescriptor file(OpenPath(fileName));
    if (file.Get() < 0) {
        log(QStringLiteral("Не удалось изменить дату обновления файла "));
        return false;
    }
    return SetDate(file.Get(), fields, log);
}

bool SetFileDateFromHttpDate(int fd, const QString& fileName, const QString& dateText,
                             const TDownloadLogFunc& doLog) {
    const auto log = [&](const QString& text) {
        if (doLog)
            doLog(text + fileName);
    };
    return SetDate(fd, ParseFields(dateText), log);
}
