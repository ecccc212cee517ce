/*
 * Checks the table that BuildInetErrorList builds: 91 entries with non-empty texts, in ascending
 * code order over 12001 to 12175 minus the known gaps, with texts found by code and no text or
 * index for codes outside it.
 */
#include <gtest/gtest.h>
#include <set>

#include "core/InetErrors.h"

TEST(InetErrorsTest, CodesAscendAndOnlyTheGapsAreMissing) {
    const auto list = BuildInetErrorList();
    ASSERT_EQ(list->Count(), 91);
    // The gaps hold 5 + 50 + 18 + 11 = 84 codes; the range 12001 to 12175 holds 175, which leaves
    // the 91 entries counted above.
    std::set<int> gaps{12035, 12051, 12158, 12159, 12173};
    for (int c = 12060; c <= 12109; ++c)
        gaps.insert(c);
    for (int c = 12112; c <= 12129; ++c)
        gaps.insert(c);
    for (int c = 12139; c <= 12149; ++c)
        gaps.insert(c);
    int index = 0;
    // Code and index advance together, so each present code must sit at the next index; this
    // proves ascending order with no duplicates or strays.
    for (int code = 12001; code <= 12175; ++code) {
        if (gaps.count(code))
            continue;
        ASSERT_LT(index, list->Count());
        EXPECT_EQ(list->Code(index), code);
        EXPECT_FALSE(list->Text(index).isEmpty()) << code;
        ++index;
    }
    EXPECT_EQ(index, list->Count());
}

TEST(InetErrorsTest, TextsByCode) {
    const auto list = BuildInetErrorList();
    const struct {
        int Code;
        QString Text;
    } cases[] = {
        {12001, QStringLiteral("Невозможно сгенерировать дополнительные дескрипторы")},
        {12002, QStringLiteral("Запрос просрочен")},
        {12029, QStringLiteral("Не удалось подключиться к серверу")},
        {12038, QStringLiteral("Неверное общее имя SSL-сертификата (поле \"Имя узла\")")},
        {12045, QStringLiteral("Неизвестный издатель сертфиката")},
        {12048, QStringLiteral("Не возможно обработать перенаправление, потому что схема изменилась ")},
        {12154, QStringLiteral("Недопустимый запрос функции полечния параметров")},
        {12175, QStringLiteral("Не удалось выполнить декодирование содержимого ответа сервера")},
    };
    for (const auto& c : cases) {
        const std::optional<QString> text = list->Find(c.Code);
        ASSERT_TRUE(text.has_value()) << c.Code;
        EXPECT_EQ(*text, c.Text) << c.Code;
    }
    // The trailing blank of the 12048 text is kept as stored.
    EXPECT_TRUE(list->Find(12048)->endsWith(u' '));
    EXPECT_EQ(list->Text(list->Count() - 1), list->Find(12175));
}

TEST(InetErrorsTest, CodesWithoutText) {
    const auto list = BuildInetErrorList();
    // Three gap codes, the neighbours 12000 and 12176 just outside the range, and small or
    // negative values.
    for (int code : {12035, 12158, 12173, 12000, 12176, 0, -1, 2}) {
        EXPECT_FALSE(list->Find(code).has_value()) << code;
        EXPECT_EQ(list->IndexOfCode(code), -1) << code;
    }
}
