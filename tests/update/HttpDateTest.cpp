/*
 * Checks ParseHttpDate against a table of date texts and checks SetFileDateFromHttpDate on a real
 * file. Each table row either must throw EConvertError or must yield a UTC QDateTime, whose ISO
 * text is compared with the row. The file fixture writes its file and stamps known access and
 * modification times in SetUp, so failure cases can prove that neither stamp moved. It gathers
 * every logged line through a lambda into FLines. Texts with a part that is no integer throw out
 * of the setter, while out-of-range dates and file errors give false with exactly one logged line.
 */
#include <gtest/gtest.h>

#include "UpdateTestSupport.h"
#include "core/TextUtils.h"
#include "update/HttpDate.h"

#include <vector>

namespace {

// One table row: a name for failure messages, the UTF-16 input, and the expected UTC text without
// the trailing Z, or nullptr when parsing must throw.
struct TDateCase {
    const char* name;
    const char16_t* input;
    const char* utc; // ISO 8601; nullptr: EConvertError
};

// Marks a row's utc field as nullptr so the table reads as "this input throws".
constexpr const char* Fails = nullptr;

// Worked rows: "$0A" is read as hexadecimal, giving day 10; "67530" passes through 16 bits, 67530
// - 65536 = 1994; "94" stays year 94, printed 0094; a year of 0 or an absent year gives 2000, and
// absent month and day give January and 1. With no second colon only the hour is kept, so "08:49"
// gives 08:00:00. An unknown month name such as "Okt" or "Ma" gives January rather than an error.
const TDateCase DateCases[] = {
    {"rfc1123", u"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37"},
    {"no day name, no zone", u"06 Nov 1994 08:49:37", "1994-11-06T08:49:37"},
    {"long month, zone not applied", u"Sun, 06 November 1994 08:49:37 +0300", "1994-11-06T08:49:37"},
    {"year closes the text", u"Sun, 06 Nov 1994", "2000-11-06T00:00:00"},
    {"minute without second colon", u"Sun, 06 Nov 1994 08:49", "1994-11-06T08:00:00"},
    {"ends in the second colon", u"06 Nov 1994 08:49:", Fails},
    {"zone glued to second", u"06 Nov 1994 08:49:37GMT", Fails},
    {"rfc850 form", u"Sunday, 06-Nov-94 08:49:37 GMT", Fails},
    {"asctime form", u"Sun Nov  6 08:49:37 1994", Fails},
    {"two-digit year", u"06 Nov 94 08:49:37 GMT", "0094-11-06T08:49:37"},
    {"no blank after comma, runs of blanks", u"Sun,06   Nov  1994   08:49:37   GMT", "1994-11-06T08:49:37"},
    {"empty", u"", "2000-01-01T00:00:00"},
    {"blanks only", u"     ", "2000-01-01T00:00:00"},
    {"day without blank", u"15", "2000-01-01T00:00:00"},
    {"month without blank", u"15 Nov", "2000-01-15T00:00:00"},
    {"month lower case", u"06 nov 1994 08:49:37", "1994-11-06T08:49:37"},
    {"month upper case long", u"06 NOVEMBER 1994 08:49:37", "1994-11-06T08:49:37"},
    {"month Sept", u"06 Sept 1994 08:49:37", "1994-09-06T08:49:37"},
    {"month Okt unknown", u"06 Okt 1994 08:49:37", "1994-01-06T08:49:37"},
    {"month Mar needs three letters", u"06 Ma 1994 08:49:37", "1994-01-06T08:49:37"},
    {"ends trimmed of tab and line break", u"\t06 Nov 1994 08:49:37\r\n", "1994-11-06T08:49:37"},
    {"tab separates nothing in day", u"06\tNov 1994 08:49:37", Fails},
    {"tab separates nothing before zone", u"06 Nov 1994 08:49:37\tGMT", Fails},
    {"hex day", u"$0A Nov 1994 08:49:37", "1994-11-10T08:49:37"},
    {"year 0 defaults", u"06 Nov 0 08:49:37", "2000-11-06T08:49:37"},
    {"year handed over as 16 bits", u"06 Nov 67530 08:49:37", "1994-11-06T08:49:37"},
    {"negative hour wraps out of range", u"06 Nov 1994 -1:49:37", Fails},
    {"31 February", u"31 Feb 2021 10:00:00 GMT", Fails},
    {"29 February 2000", u"29 Feb 2000 10:00:00", "2000-02-29T10:00:00"},
    {"29 February 1900", u"29 Feb 1900 10:00:00", Fails},
    {"hour 24", u"06 Nov 1994 24:00:00", Fails},
    {"minute 60", u"06 Nov 1994 08:60:00", Fails},
    {"second 60", u"06 Nov 1994 08:49:60", Fails},
    {"last day of 9999", u"31 Dec 9999 23:59:59", "9999-12-31T23:59:59"},
    {"year 10000", u"01 Jan 10000 00:00:00", Fails},
    {"letters in the year", u"06 Nov 19x4 08:49:37", Fails},
};

} // namespace

TEST(ParseHttpDate, Table) {
    // An expected throw is checked and the row skipped. Otherwise ASSERT_NO_THROW ends the whole
    // test on the first unexpected throw, so later rows are not run against a default QDateTime.
    for (const TDateCase& c : DateCases) {
        const QString input = QString::fromUtf16(c.input);
        if (!c.utc) {
            EXPECT_THROW(ParseHttpDate(input), EConvertError) << c.name;
            continue;
        }
        QDateTime result;
        ASSERT_NO_THROW(result = ParseHttpDate(input)) << c.name;
        // ISODate appends Z only for UTC values, so the spec check and the appended u'Z' together
        // require a UTC result.
        EXPECT_EQ(result.timeSpec(), Qt::UTC) << c.name;
        EXPECT_EQ(result.toString(Qt::ISODate), QString::fromLatin1(c.utc) + u'Z') << c.name;
    }
}

// 784111777 is the second count from 1970 to 1994-11-06 08:49:37 UTC; getting the same count for
// the +0300 text shows the offset is read but not applied.
TEST(ParseHttpDate, IsTheInstantInUtc) {
    EXPECT_EQ(ParseHttpDate(QStringLiteral("Sun, 06 Nov 1994 08:49:37 GMT")).toSecsSinceEpoch(), 784111777);
    EXPECT_EQ(ParseHttpDate(QStringLiteral("Sun, 06 Nov 1994 08:49:37 +0300")).toSecsSinceEpoch(), 784111777);
}

// Adds a real file with set times on top of the program-folder fixture, so each test can see
// whether a call changed either time.
class SetFileDate : public TInProgramFolder {
protected:
    void SetUp() override {
        TInProgramFolder::SetUp();
        // The file must exist with known stamps before any test runs; if either step fails, the
        // test stops here.
        ASSERT_TRUE(WriteTestFile(FFile));
        ASSERT_TRUE(SetTestFileTimes(FFile, FAtime, FMtime));
    }

    // Routes SetFileDateFromHttpDate's log callback into FLines, so tests can count and compare
    // the lines a call writes.
    bool Set(const QString& fileName, const QString& date) {
        return SetFileDateFromHttpDate(fileName, date,
                                       [this](const QString& text) { FLines.push_back(text); });
    }
    // Compares both stamps down to nanoseconds through SameTime and prints the seconds on a
    // mismatch.
    void ExpectTimesKept() const {
        const struct stat info = TestFileStat(FFile);
        EXPECT_TRUE(SameTime(info.st_mtim, FMtime)) << info.st_mtim.tv_sec;
        EXPECT_TRUE(SameTime(info.st_atim, FAtime)) << info.st_atim.tv_sec;
    }

    const QString FFile = QStringLiteral("ordvikagent.bin");
    // Both stamps carry nonzero nanoseconds, so a write that only rounds or truncates to whole
    // seconds still shows as a change.
    const timespec FAtime{1000000000, 123456789};
    const timespec FMtime{1500000000, 987654321};
    std::vector<QString> FLines;
};

TEST_F(SetFileDate, SetsExactModificationTimeAndKeepsAccessTime) {
    // 784111777 seconds with zero nanoseconds is the parsed instant; the +0300 offset is ignored
    // as in the parse test, and the access time must stay at FAtime.
    EXPECT_TRUE(Set(FFile, QStringLiteral("Sun, 06 Nov 1994 08:49:37 +0300")));
    EXPECT_TRUE(FLines.empty());
    const struct stat info = TestFileStat(FFile);
    EXPECT_EQ(info.st_mtim.tv_sec, 784111777);
    EXPECT_EQ(info.st_mtim.tv_nsec, 0);
    EXPECT_TRUE(SameTime(info.st_atim, FAtime));
}

TEST_F(SetFileDate, EmptyTextSetsFirstJanuary2000) {
    EXPECT_TRUE(Set(FFile, QString()));
    // 946684800 is 2000-01-01T00:00:00 UTC, the value the table gives for empty text.
    EXPECT_EQ(TestFileStat(FFile).st_mtim.tv_sec, 946684800);
}

// Every case must return false, log exactly the expected prefix followed by the file name, and
// leave both stamps as SetUp set them. Cases that fail on the date use the FFile name, while the
// missing file and the folder use the change-failure prefix.
TEST_F(SetFileDate, FailuresLogOneLineAndKeepTheTimes) {
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("plugins")));
    const struct {
        const char* name;
        QString file;
        QString date;
        QString line;
    } cases[] = {
        {"two-digit year", FFile, QStringLiteral("06 Nov 94 08:49:37 GMT"),
         QStringLiteral("Не получить дату обновления файла ")},
        {"31 February", FFile, QStringLiteral("31 Feb 2020 08:49:37"),
         QStringLiteral("Не получить дату обновления файла ")},
        {"below 1601", FFile, QStringLiteral("31 Dec 1600 23:59:59"),
         QStringLiteral("Не получить дату обновления файла ")},
        {"above 30827", FFile, QStringLiteral("01 Jan 30828 00:00:00"),
         QStringLiteral("Не получить дату обновления файла ")},
        {"hour 24", FFile, QStringLiteral("06 Nov 1994 24:00:00"),
         QStringLiteral("Не получить дату обновления файла ")},
        {"missing file", QStringLiteral("missing.bin"), QStringLiteral("06 Nov 1994 08:49:37"),
         QStringLiteral("Не удалось изменить дату обновления файла ")},
        {"folder", QStringLiteral("plugins"), QStringLiteral("06 Nov 1994 08:49:37"),
         QStringLiteral("Не удалось изменить дату обновления файла ")},
    };
    for (const auto& c : cases) {
        // Cleared per case so that each case is checked for exactly one line of its own.
        FLines.clear();
        EXPECT_FALSE(Set(c.file, c.date)) << c.name;
        EXPECT_EQ(FLines, std::vector<QString>{c.line + c.file}) << c.name;
        ExpectTimesKept();
    }
}

// Texts whose parts are no integers escape as EConvertError instead of being logged. With
// missing.bin the throw still comes, so the parse happens before the file is looked at, and
// nothing is logged.
TEST_F(SetFileDate, PartThatIsNoIntegerThrowsBeforeTheFileIsTouched) {
    EXPECT_THROW(Set(FFile, QStringLiteral("06 Nov 1994 08:49:37GMT")), EConvertError);
    EXPECT_THROW(Set(QStringLiteral("missing.bin"), QStringLiteral("Sun Nov  6 08:49:37 1994")),
                 EConvertError);
    EXPECT_TRUE(FLines.empty());
    ExpectTimesKept();
}

// ext4 keeps years up to 2446 only and stores a clamped time without an error: success then would
// leave a file that looks out of date for ever.
TEST_F(SetFileDate, TrueOnlyWhenTheFileHoldsTheDate) {
    // The year 9999 date may or may not be storable here. The test accepts either outcome, but
    // true must mean the stored seconds equal the parsed instant, and false must mean the
    // set-failure line and unchanged stamps.
    const QString date = QStringLiteral("31 Dec 9999 23:59:59");
    const bool set = Set(FFile, date);
    const struct stat info = TestFileStat(FFile);
    if (set) {
        EXPECT_EQ(info.st_mtim.tv_sec, ParseHttpDate(date).toSecsSinceEpoch());
        EXPECT_TRUE(FLines.empty());
    } else {
        EXPECT_EQ(FLines,
                  std::vector<QString>{QStringLiteral("Не установить дату обновления файла ") + FFile});
        ExpectTimesKept();
    }
}
