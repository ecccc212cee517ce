/*
 * Keeps an INI file as a list of lines, each with its own text and line ending, so a save writes
 * every untouched line, comment and blank back as it was read. Load opens the file through
 * OpenUserFileForReading, chooses its encoding from a BOM, the code-page marker line or a UTF-8
 * check, and splits the text into lines. Reads look sections and keys up in that list by trimmed,
 * case-insensitive names. Every write edits the list and then goes through Changed, which saves
 * the whole file at once or, between BeginUpdate and UpdateFile, defers a single save to the end.
 * A failed save puts the list back as it was before the change and rethrows.
 */
#include "core/IniFile.h"

#include <QDir>
#include <QFile>
#include <QStringConverter>
#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/TextUtils.h"
#include "platform/FileReplace.h"
#include "platform/UserFile.h"

namespace {
// Same limit as a profile-string read through a buffer of 2048 characters.
constexpr qsizetype MaxValueLength = 2047;

// Windows-1251, bytes 0x80..0xBF; 0x98 has no character and maps to U+0098 so that it survives a
// round trip. 0xC0..0xFF are U+0410..U+044F.
constexpr std::array<char16_t, 64> Cp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// Every byte decodes to exactly one UTF-16 unit, so decoding never fails and the text has as many
// characters as there are bytes.
QString DecodeCp1251(const QByteArray& bytes) {
    QString text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            text += QChar(char16_t(b));
        else if (b < 0xC0)
            text += QChar(Cp1251High[b - 0x80]);
        else
            text += QChar(char16_t(0x0410 + (b - 0xC0)));
    }
    return text;
}

// Empty when the text holds a character that Windows-1251 cannot carry.
std::optional<QByteArray> EncodeCp1251(const QString& text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t u = ch.unicode();
        if (u < 0x80) {
            bytes += char(u);
        } else if (u >= 0x0410 && u <= 0x044F) {
            bytes += char(0xC0 + (u - 0x0410));
        } else {
            const auto* found = std::find(Cp1251High.begin(), Cp1251High.end(), u);
            if (found == Cp1251High.end())
                return std::nullopt;
            bytes += char(0x80 + (found - Cp1251High.begin()));
        }
    }
    return bytes;
}

// The first line of a file kept in Windows-1251. Text in the code page can happen to be valid UTF-8 as
// well (all that is left after a section was erased, say), and this line keeps every later read on the
// code page. Emacs takes the same line as the file's coding.
const QString Cp1251Marker = QStringLiteral("; -*- coding: windows-1251 -*-");

bool IsCp1251Marker(const QString& line) {
    // Surrounding blanks and letter case do not matter.
    return TrimText(line).compare(Cp1251Marker, Qt::CaseInsensitive) == 0;
}

bool StartsWithCp1251Marker(const QByteArray& bytes) {
    const qsizetype lf = bytes.indexOf('\n');
    // Only the bytes before the first LF are checked, read as Latin-1, which leaves ASCII
    // unchanged.
    return IsCp1251Marker(QString::fromLatin1(lf < 0 ? bytes : bytes.left(lf)));
}

// False for a file shorter than the prefix.
bool StartsWith(const QByteArray& bytes, const char* prefix, qsizetype size) {
    return bytes.size() >= size && bytes.left(size) == QByteArray(prefix, size);
}

// Checks in this order: a UTF-16 LE BOM, then the code-page marker (only without a UTF-8 BOM),
// then UTF-8 with or without a BOM, and finally Windows-1251 for bytes that are not UTF-8. An
// empty file has no BOM and no marker and decodes without error, so it is Utf8.
QString Decode(const QByteArray& bytes, TIniFile::TEncoding& encoding) {
    if (StartsWith(bytes, "\xFF\xFE", 2)) {
        encoding = TIniFile::TEncoding::Utf16LeBom;
        QStringDecoder decoder(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
        return decoder.decode(bytes.mid(2));
    }
    const bool bom = StartsWith(bytes, "\xEF\xBB\xBF", 3);
    if (!bom && StartsWithCp1251Marker(bytes)) {
        encoding = TIniFile::TEncoding::Windows1251;
        return DecodeCp1251(bytes);
    }
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8.decode(bom ? bytes.mid(3) : bytes);
    // With a UTF-8 BOM the decoded text is kept even if some bytes failed to decode.
    if (bom || !utf8.hasError()) {
        encoding = bom ? TIniFile::TEncoding::Utf8Bom : TIniFile::TEncoding::Utf8;
        return text;
    }
    // Not UTF-8: a file brought over from a Windows installation in its ANSI code page.
    encoding = TIniFile::TEncoding::Windows1251;
    return DecodeCp1251(bytes);
}

// eol ends the code page's marker line.
QByteArray Encode(const QString& text, const QString& eol, TIniFile::TEncoding& encoding) {
    // encoding can come back changed to Utf8; Save stores it, so later saves stay in UTF-8.
    switch (encoding) {
    case TIniFile::TEncoding::Utf16LeBom: {
        QStringEncoder encoder(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
        return QByteArray("\xFF\xFE", 2) + QByteArray(encoder.encode(text));
    }
    case TIniFile::TEncoding::Windows1251:
        if (const auto bytes = EncodeCp1251(text))
            return Cp1251Marker.toLatin1() + eol.toLatin1() + *bytes;
        // A value the code page cannot hold would be lost; the file becomes UTF-8 instead.
        encoding = TIniFile::TEncoding::Utf8;
        return text.toUtf8();
    case TIniFile::TEncoding::Utf8Bom:
        return QByteArray("\xEF\xBB\xBF", 3) + text.toUtf8();
    case TIniFile::TEncoding::Utf8:
        break;
    }
    return text.toUtf8();
}

// Names are compared after trimming and without regard to case, so " Main " matches "MAIN".
bool SameName(const QString& a, const QString& b) {
    return TrimText(a).compare(TrimText(b), Qt::CaseInsensitive) == 0;
}

// The name of a section line, or an empty optional for any other line.
std::optional<QString> SectionName(const QString& line) {
    const QString text = TrimText(line);
    if (!text.startsWith(u'['))
        return std::nullopt;
    // The last "]" closes the name, so "[a]b]" names "a]b", "[x] ; note" names "x", and "[" alone
    // is no section.
    const qsizetype close = text.lastIndexOf(u']');
    if (close < 0)
        return std::nullopt;
    return TrimText(text.mid(1, close - 1));
}

struct TKeyLine {
    QString Name;
    std::optional<QString> Value; // a key line without "=" has no value
};

// Blank lines, ";" comments and section lines are not keys. "a = b" gives name "a" and value "b",
// "flag" gives a name with no value, and "=b" is no key at all. Only the first "=" splits, so a
// value may contain "=".
std::optional<TKeyLine> KeyLine(const QString& line) {
    const QString text = TrimText(line);
    if (text.isEmpty() || text.startsWith(u';') || text.startsWith(u'['))
        return std::nullopt;
    const qsizetype eq = text.indexOf(u'=');
    if (eq < 0)
        return TKeyLine{text, std::nullopt};
    const QString name = TrimText(text.left(eq));
    if (name.isEmpty())
        return std::nullopt;
    return TKeyLine{name, TrimText(text.mid(eq + 1))};
}

// Removes one pair of matching quotes: "'x'" gives x, while a value with only an opening quote, or
// with mixed quote marks, is returned as written.
QString Unquote(const QString& value) {
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front())
        return value.mid(1, value.size() - 2);
    return value;
}

// A line break inside a value would turn the rest of it into lines of their own.
QString OneLine(QString value) {
    value.replace(u'\r', u' ');
    value.replace(u'\n', u' ');
    return value;
}
} // namespace

// Loads at once. A missing file reads as empty and is created by the first write.
TIniFile::TIniFile(const QString& fileName) : FFileName(fileName) {
    Load();
}

void TIniFile::Load() {
    const int fd =
        OpenUserFileForReading(FFileName, TUserFileLinks::FollowOwn, &FReadRefusal, MaxUserFileSize);
    if (fd < 0) {
        // A missing file with no refusal text is a new, empty file. Any other failure, or a
        // refusal from the user-file check, marks the file unreadable, so writes throw instead of
        // replacing contents that were never read.
        FUnreadable = errno != ENOENT || !FReadRefusal.isEmpty();
        return;
    }
    QFile file;
    // AutoCloseHandle hands fd over to QFile; when QFile cannot take it, the descriptor is closed
    // here.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        FUnreadable = true;
        return;
    }
    const QString text = Decode(file.readAll(), FEncoding);
    // Each line keeps its own ending: "\r\n", "\n", or empty for a last line without one. FEol is
    // taken from the first line's ending and is used for every line that a write adds.
    bool eolKnown = false;
    qsizetype start = 0;
    while (start < text.size()) {
        const qsizetype lf = text.indexOf(u'\n', start);
        if (lf < 0) {
            FLines.append({text.mid(start), QString()});
            break;
        }
        // A CR counts as part of the ending only right before the LF: "a\r\n" gives text "a" with
        // ending "\r\n", while a lone CR stays in the text.
        const bool crlf = lf > start && text[lf - 1] == u'\r';
        const qsizetype end = crlf ? lf - 1 : lf;
        FLines.append({text.mid(start, end - start), text.mid(end, lf + 1 - end)});
        if (!eolKnown) {
            FEol = FLines.back().Eol;
            eolKnown = true;
        }
        start = lf + 1;
    }
    // The marker belongs to the encoding, not to the lines: it is written again with every save.
    if (FEncoding == TEncoding::Windows1251 && !FLines.isEmpty() && IsCp1251Marker(FLines.front().Text))
        FLines.removeFirst();
}

// The first matching header wins; a later section with the same name is never read or written.
qsizetype TIniFile::FindSection(const QString& section) const {
    for (qsizetype i = 0; i < FLines.size(); ++i) {
        const auto name = SectionName(FLines[i].Text);
        if (name && SameName(*name, section))
            return i;
    }
    return -1;
}

// A section runs up to the next header line or to the end of the list.
qsizetype TIniFile::SectionEnd(qsizetype header) const {
    qsizetype i = header + 1;
    while (i < FLines.size() && !SectionName(FLines[i].Text))
        ++i;
    return i;
}

// The first matching key in the section wins.
qsizetype TIniFile::FindKey(qsizetype header, const QString& key) const {
    const qsizetype end = SectionEnd(header);
    for (qsizetype i = header + 1; i < end; ++i) {
        const auto line = KeyLine(FLines[i].Text);
        if (line && SameName(line->Name, key))
            return i;
    }
    return -1;
}

// A header with only blanks or comments under it does not count as an existing section.
bool TIniFile::SectionExists(const QString& section) const {
    const qsizetype header = FindSection(section);
    if (header < 0)
        return false;
    const qsizetype end = SectionEnd(header);
    for (qsizetype i = header + 1; i < end; ++i) {
        if (KeyLine(FLines[i].Text))
            return true;
    }
    return false;
}

QString TIniFile::ReadString(const QString& section, const QString& key, const QString& defaultValue) const {
    const qsizetype header = FindSection(section);
    if (header < 0)
        return defaultValue;
    const qsizetype index = FindKey(header, key);
    if (index < 0)
        return defaultValue;
    const auto line = KeyLine(FLines[index].Text);
    // A key line without "=" gives the default, just as a missing key does.
    if (!line->Value)
        return defaultValue;
    // Quotes are removed before the length limit, so "\"abc\"" reads as abc; anything beyond 2047
    // characters is cut off.
    return Unquote(*line->Value).left(MaxValueLength);
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int defaultValue) const {
    QString text = ReadString(section, key, QString());
    qsizetype blanks = 0;
    // Only leading U+0020 blanks are skipped; any text that StrictToInt rejects gives
    // defaultValue.
    while (blanks < text.size() && text[blanks] == u' ')
        ++blanks;
    text.remove(0, blanks);
    try {
        return StrictToInt(text);
    } catch (const EConvertError&) {
        return defaultValue;
    }
}

bool TIniFile::ReadBool(const QString& section, const QString& key, bool defaultValue) const {
    // Any non-zero integer is true; a value that is no whole number, such as "yes", gives
    // defaultValue.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    if (FUnreadable)
        ThrowWriteError();
    // The list as it was before the edit; Changed restores it if the save fails.
    const QList<TLine> before = FLines;
    const QString eol = FEol;
    qsizetype header = FindSection(section);
    if (header < 0) {
        // A new section goes at the end. The last line gets an ending if it had none, and a blank
        // line is added when that line holds text.
        if (!FLines.isEmpty()) {
            if (FLines.back().Eol.isEmpty())
                FLines.back().Eol = eol;
            if (!TrimText(FLines.back().Text).isEmpty())
                FLines.append({QString(), eol});
        }
        // The header gets the trimmed name exactly as the caller gave it, in the caller's letter
        // case.
        FLines.append({u'[' + TrimText(section) + u']', eol});
        header = FLines.size() - 1;
    }
    const qsizetype index = FindKey(header, key);
    if (index >= 0) {
        // The name is kept as written in the file, with its case; the line becomes "name=value"
        // with no blanks around "=".
        FLines[index].Text = KeyLine(FLines[index].Text)->Name + u'=' + OneLine(value);
    } else {
        // After the section's last key, so that blank lines and comments before the next section stay
        // where they are.
        qsizetype insertAt = header + 1;
        const qsizetype end = SectionEnd(header);
        for (qsizetype i = header + 1; i < end; ++i) {
            if (KeyLine(FLines[i].Text))
                insertAt = i + 1;
        }
        // If the line before the insert point has no ending, it gets one first so the two lines do
        // not run together; insertAt - 1 is never before the header.
        if (FLines[insertAt - 1].Eol.isEmpty())
            FLines[insertAt - 1].Eol = eol;
        FLines.insert(insertAt, {TrimText(key) + u'=' + OneLine(value), eol});
    }
    Changed(before);
}

void TIniFile::WriteInteger(const QString& section, const QString& key, int value) {
    WriteString(section, key, QString::number(value));
}

void TIniFile::WriteBool(const QString& section, const QString& key, bool value) {
    // Written as 1 or 0, which ReadBool reads back.
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void TIniFile::EraseSection(const QString& section) {
    if (FUnreadable)
        ThrowWriteError();
    const qsizetype header = FindSection(section);
    // With no such section nothing changes and nothing is saved.
    if (header < 0)
        return;
    const QList<TLine> before = FLines;
    // Removes the header and every line up to the next header, comments and blanks included.
    FLines.remove(header, SectionEnd(header) - header);
    Changed(before);
}

void TIniFile::BeginUpdate() {
    // A BeginUpdate during an update does nothing, so a single UpdateFile ends the update however
    // many BeginUpdate calls came before it.
    if (FUpdating)
        return;
    FUpdating = true;
    FPending = false;
    FUpdateStart = FLines;
}

void TIniFile::UpdateFile() {
    if (!FUpdating)
        return;
    FUpdating = false;
    const QList<TLine> start = std::exchange(FUpdateStart, {});
    // Saves once, and only if some write happened during the update; if that save fails, the lines
    // go back to how they were at BeginUpdate.
    if (std::exchange(FPending, false))
        Changed(start);
}

void TIniFile::Changed(const QList<TLine>& before) {
    // During an update the change is only recorded: the list keeps the edit, and the save waits
    // for UpdateFile.
    if (FUpdating) {
        FPending = true;
        return;
    }
    try {
        Save();
    } catch (...) {
        // After a failed save the list again holds what it held before the change, so reads do not
        // show an edit that was not written.
        FLines = before;
        throw;
    }
}

void TIniFile::Save() {
    QString text;
    for (const TLine& line : std::as_const(FLines))
        text += line.Text + line.Eol;
    // A local copy, so FEncoding changes only after the file was written; a failed write leaves
    // the encoding as it was.
    TEncoding encoding = FEncoding;
    const QByteArray bytes = Encode(text, FEol, encoding);
    // The file is replaced with read and write rights for its owner alone (0600).
    if (!ReplaceFileContents(FFileName, bytes, S_IRUSR | S_IWUSR))
        ThrowWriteError();
    FEncoding = encoding;
}

void TIniFile::ThrowWriteError() const {
    // The message shows the path with the platform's own separators.
    throw EIniFileException(
        QStringLiteral("Ошибка записи в файл %1").arg(QDir::toNativeSeparators(FFileName)));
}
