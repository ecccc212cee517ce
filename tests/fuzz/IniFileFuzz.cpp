// The settings file in each of its four encodings: reading any file works, and writing one key
// changes no other key's value once the file is read again.
//
// Input: byte 0 picks the encoding, byte 1 the key to write, then the value up to the first line
// feed, then the file's text, which is made into a file of the chosen encoding.

#include "FuzzSupport.h"

#include "core/IniFile.h"
#include "core/TextUtils.h"

#include <QFile>
#include <QStringEncoder>
#include <utility>
#include <vector>

namespace {
QString FileName;

using TKey = std::pair<QString, QString>; // section, key

QByteArray Cp1251Or(const QString& text, char substitute) {
    QByteArray bytes;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80)
            bytes += char(u);
        else if (u >= 0x0410 && u <= 0x044F)
            bytes += char(0xC0 + (u - 0x0410));
        else
            bytes += substitute;
    }
    return bytes;
}

QByteArray FileBytes(int encoding, const QByteArray& text) {
    switch (encoding) {
    case 1:
        return "\xEF\xBB\xBF" + text;
    case 2: {
        QStringEncoder encoder(QStringConverter::Utf16LE);
        return QByteArray("\xFF\xFE", 2) + QByteArray(encoder.encode(QString::fromUtf8(text)));
    }
    case 3: // a byte that is never UTF-8 keeps the file in the code page
        return ";\xC0\n" + Cp1251Or(QString::fromUtf8(text), '?');
    default: { // valid UTF-8 without a BOM: a stray byte would make it a code-page file (case 3)
        QString utf8 = QString::fromUtf8(text);
        while (utf8.startsWith(QChar(0xFEFF)))
            utf8.remove(0, 1);
        return utf8.toUtf8();
    }
    }
}

// Candidate names as a careless reader sees them; the values are always read through TIniFile.
std::vector<TKey> Keys(const QString& text) {
    std::vector<TKey> keys = {{QStringLiteral("Common"), QStringLiteral("WinStatus")},
                              {QStringLiteral("Options"), QStringLiteral("UrlServer")},
                              {QStringLiteral("Proxy"), QStringLiteral("ProxyPass")}};
    QString section;
    for (const QString& raw : text.split(u'\n')) {
        const QString line = TrimText(raw);
        if (line.startsWith(u'[')) {
            const qsizetype close = line.lastIndexOf(u']');
            if (close > 0)
                section = TrimText(line.mid(1, close - 1));
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq > 0 && !line.startsWith(u';'))
            keys.push_back({section, TrimText(line.left(eq))});
    }
    return keys;
}

bool SameName(const QString& a, const QString& b) {
    return TrimText(a).compare(TrimText(b), Qt::CaseInsensitive) == 0;
}

// What a read returns for a value written as value: one line, trimmed, one pair of quotes removed.
QString ReadBack(QString value) {
    value.replace(u'\r', u' ');
    value.replace(u'\n', u' ');
    value = TrimText(value);
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    return value.left(2047);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FileName = PrepareFuzzHome() + QStringLiteral("/ordvikagent.ini");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const int encoding = data[0] % 4;
    const int pick = data[1];
    const QByteArray rest = FuzzBytes(data + 2, size - 2);
    const qsizetype lf = rest.indexOf('\n');
    const QString value = QString::fromUtf8(lf < 0 ? rest : rest.left(lf));
    const QByteArray text = lf < 0 ? QByteArray() : rest.mid(lf + 1);
    const QByteArray body = FileBytes(encoding, text);
    {
        QFile file(FileName);
        FuzzCheck(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(body) == body.size(),
                  "cannot write the settings file");
    }

    const QString missing = QStringLiteral("\x01missing");
    std::vector<QString> before;
    TIniFile ini(FileName);
    switch (encoding) {
    case 0:
        FuzzCheck(ini.Encoding() == TIniFile::TEncoding::Utf8, "UTF-8 not recognised");
        break;
    case 1:
        FuzzCheck(ini.Encoding() == TIniFile::TEncoding::Utf8Bom, "UTF-8 with BOM not recognised");
        break;
    case 2:
        FuzzCheck(ini.Encoding() == TIniFile::TEncoding::Utf16LeBom, "UTF-16 not recognised");
        break;
    case 3:
        FuzzCheck(ini.Encoding() == TIniFile::TEncoding::Windows1251, "code page not recognised");
        break;
    }
    // Keys() only proposes names, so the text before its encoding is good enough here.
    const std::vector<TKey> keys = Keys(QString::fromUtf8(text));
    for (const TKey& key : keys)
        before.push_back(ini.ReadString(key.first, key.second, missing));

    const TKey written = keys[size_t(pick) % keys.size()];
    ini.WriteString(written.first, written.second, value);

    const TIniFile reloaded(FileName);
    for (size_t i = 0; i < keys.size(); ++i) {
        const QString now = reloaded.ReadString(keys[i].first, keys[i].second, missing);
        if (SameName(keys[i].first, written.first) && SameName(keys[i].second, written.second)) {
            FuzzCheck(now == ReadBack(value), "the written value does not read back",
                      keys[i].first + u'/' + keys[i].second + QStringLiteral(": ") + now);
        } else {
            FuzzCheck(now == before[i], "a write changed another key",
                      keys[i].first + u'/' + keys[i].second + QStringLiteral(": ") + before[i] +
                          QStringLiteral(" -> ") + now);
        }
    }
    return 0;
}
