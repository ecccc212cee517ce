/*
 * Table-driven checks of the text helpers: strict integer parsing that throws or returns an empty
 * optional, trimming, prefixes of UTF-8 text cut by characters, and date-time formatting. Each
 * test walks a table of inputs with expected results and streams the input into the failure
 * message, so a failing row names itself.
 */
#include <climits>
#include <gtest/gtest.h>
#include <optional>

#include "core/TextUtils.h"

using namespace Qt::StringLiterals;

// Hex, written with a $, x, 0x or 0X prefix, wraps at 32 bits: "$FFFFFFFF" is -1 and "$80000000"
// is INT_MIN. A leading minus negates the wrapped value, so "-$FFFFFFFF" gives 1. Decimal text
// does not wrap.
TEST(StrictToInt, Table) {
    const struct {
        const char* text;
        int value;
    } good[] = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-15", -15},
        {"2147483647", 2147483647},
        {"-2147483648", INT_MIN},
        {"$1F", 31},
        {"x1f", 31},
        {"0x1E", 30},
        {"0X10", 16},
        {"$FFFFFFFF", -1},
        {"-$10", -16},
        {"007", 7},
        {"-$80000000", INT_MIN},
        {"-0x80000000", INT_MIN},
        {"$80000000", INT_MIN},
        {"-$FFFFFFFF", 1},
        {"-0", 0},
    };
    for (const auto& c : good)
        EXPECT_EQ(StrictToInt(QString::fromUtf8(c.text)), c.value) << c.text;
    // Rejected: spaces at either end, a sign or prefix with no digits, trailing non-digits,
    // decimal past the int range, hex past eight digits, non-ASCII digits, a doubled sign and a
    // sign after the prefix.
    const char* bad[] = {"",   " ",    " 1",         "1 ",          "+",          "-",    "$",  "0x",  "x",
                         "1a", "12.5", "2147483648", "-2147483649", "$100000000", "0x1G", "١٢", "--1", "$-1"};
    for (const char* text : bad)
        EXPECT_THROW(StrictToInt(QString::fromUtf8(text)), EConvertError) << text;
}

// The same rules without an exception, on any span of a longer text.
TEST(TryStrictToInt, Table) {
    const struct {
        const char* text;
        std::optional<int> value;
    } cases[] = {
        {"0", 0},
        {"+7", 7},
        {"-2147483648", INT_MIN},
        {"2147483647", INT_MAX},
        {"$FFFFFFFF", -1},
        {"-$10", -16},
        {"0x1E", 30},
        {"x1f", 31},
        {"-$80000000", INT_MIN},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"12.5", std::nullopt},
        {"2147483648", std::nullopt},
        {"$100000000", std::nullopt},
        {"0x", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(TryStrictToInt(text), c.value) << c.text;
        // The text is framed as "[text]9" and sliced back out, so reading past the view's end
        // would reach the '9' and change a good result.
        const QString framed = u'[' + text + QStringLiteral("]9");
        EXPECT_EQ(TryStrictToInt(QStringView(framed).sliced(1, text.size())), c.value) << c.text;
    }
}

TEST(TrimText, Table) {
    const struct {
        // Every character up to U+0020, control characters included, is stripped from both ends;
        // inner spaces stay.
        QString in, out;
    } cases[] = {
        {QString(), QString()},
        {QStringLiteral("   "), QString()},
        {QStringLiteral("\t\r\n abc \x01\x1f"), QStringLiteral("abc")},
        {QStringLiteral(" a b "), QStringLiteral("a b")},
        {QStringLiteral("\u00a0x\u00a0"), QStringLiteral("\u00a0x\u00a0")}, // no-break space is above U+0020
        {QStringLiteral("Привет\n"), QStringLiteral("Привет")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrimText(c.in), c.out) << c.in.toStdString();
}

// Characters are counted, not bytes or UTF-16 units: a Cyrillic letter is two bytes, an emoji four
// bytes and two units, and neither is ever split by the cut.
TEST(Utf8Prefix, Table) {
    const QByteArray emoji = "\xF0\x9F\x98\x80"; // U+1F600
    const struct {
        const char* Name;
        QByteArray In;
        qsizetype Max;
        QString Out;
    } cases[] = {
        {"empty", "", 5, QString()},
        {"shorter", "OK", 5, u"OK"_s},
        {"exactly the bound", "abcde", 5, u"abcde"_s},
        {"one more", "abcdef", 5, u"abcde…"_s},
        {"far more", QByteArray(100000, 'x'), 3, u"xxx…"_s},
        {"two-byte letters, exactly", "Привет", 6, u"Привет"_s},
        {"two-byte letters, cut", "Приветствие", 6, u"Привет…"_s},
        {"four-byte characters, exactly", emoji.repeated(3), 3, QString::fromUtf8(emoji.repeated(3))},
        {"four-byte characters, cut", emoji.repeated(4), 3, QString::fromUtf8(emoji.repeated(3)) + u'…'},
        {"a four-byte character after the bound", "ab" + emoji, 2, u"ab…"_s},
        {"bytes that are no UTF-8 count as characters",
         "\xFF\xFE"
         "abc",
         3, u"\uFFFD\uFFFDa…"_s},
        {"a sequence cut by the end of the text", "ab\xE2\x82", 5, QString::fromUtf8("ab\xE2\x82")},
    };
    // Utf8Prefix keeps at most Max decoded characters and appends '…' only when more follow. Each
    // invalid byte becomes one U+FFFD and counts as one character.
    for (const auto& c : cases)
        EXPECT_EQ(Utf8Prefix(c.In, c.Max), c.Out) << c.Name;
}

// Only the time, with or without a leading zero, and a space are required, so the date's layout
// and the locale may vary.
TEST(DateTimeText, DateBlankTime) {
    const QDateTime when(QDate(2026, 12, 15), QTime(3, 4, 5));
    const QString text = DateTimeText(when);
    EXPECT_TRUE(text.contains(QStringLiteral("03:04:05")) || text.contains(QStringLiteral("3:04:05")))
        << text.toStdString();
    EXPECT_EQ(text.count(u' ') >= 1, true);
}
