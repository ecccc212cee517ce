// StrictToInt against a second reading of its grammar: [sign] decimal, or hex after "$", "x" or "0x",
// hex giving the 32-bit pattern.

#include "FuzzSupport.h"

#include "core/TextUtils.h"

#include <QRegularExpression>
#include <optional>

namespace {
// Gives nullopt for any text the grammar refuses, else the value StrictToInt must give.
std::optional<int> Expected(const QString& text) {
    // \A and \z anchor the whole string, so a blank or newline at either end fails. Any of the
    // three prefixes makes the digits hex.
    static const QRegularExpression grammar(QStringLiteral("\\A([+-]?)(\\$|[xX]|0[xX])?([0-9A-Fa-f]+)\\z"));
    const QRegularExpressionMatch match = grammar.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const bool negative = match.captured(1) == u"-";
    const bool hex = match.capturedLength(2) > 0;
    bool ok = false;
    // toULongLong fails past 64 bits, which also counts as a refusal.
    const quint64 value = match.captured(3).toULongLong(&ok, hex ? 16 : 10);
    if (!ok)
        return std::nullopt;
    if (hex) {
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
        // Hex gives a 32-bit pattern: "$FFFFFFFF" gives -1, and "-$1" negates in unsigned
        // arithmetic to 0xFFFFFFFF, also -1.
        const quint32 bits = negative ? 0u - quint32(value) : quint32(value);
        return qint32(bits);
    }
    // Decimal accepts -2147483648 but positive values only up to 2147483647.
    if (negative ? value > 0x80000000ull : value > 0x7FFFFFFFull)
        return std::nullopt;
    return negative ? int(-qint64(value)) : int(value);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(FuzzBytes(data, size));
    std::optional<int> got;
    // An EConvertError leaves got empty, so it compares equal to a nullopt expectation.
    try {
        got = StrictToInt(text);
    } catch (const EConvertError&) {
    }
    const std::optional<int> expected = Expected(text);
    FuzzCheck(got == expected, "StrictToInt disagrees with its grammar",
              text + QStringLiteral(" gave ") + (got ? QString::number(*got) : QStringLiteral("an error")));
    return 0;
}
