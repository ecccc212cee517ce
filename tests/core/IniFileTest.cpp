/*
 * Tests TIniFile on files in a temporary folder. It covers how the class finds sections and keys
 * and cleans values, how it parses integers and booleans, how it edits lines in place while
 * keeping the rest of the file with its encoding and line endings, and how it batches writes
 * between BeginUpdate and UpdateFile. Later tests make writes fail by replacing a folder with a
 * file, by filling a disk, or by planting a folder, FIFO or device link at the file's name. They
 * then check that the file on disk and the values read back stay as they were.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringConverter>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "FolderWrites.h"
#include "FullFolder.h"
#include "HangGuard.h"
#include "TestFiles.h"
#include "core/IniFile.h"

namespace {
// The sources hold Cyrillic and other non-ASCII text as UTF-8 byte literals, and S turns them into
// QString.
QString S(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// The first line of every file written in Windows-1251.
const QByteArray Cp1251Marker = "; -*- coding: windows-1251 -*-";

// Each test gets a fresh temporary folder; Path names a file inside it, test.ini unless another
// name is given.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(FDir.isValid()); }
    QString Path(const char* name = "test.ini") const { return FDir.filePath(S(name)); }
    QTemporaryDir FDir;
};

TEST_F(IniFileTest, ReadingFollowsTheProfileFunctions) {
    WriteFileBytes(Path(), "; leading comment\n"
                           "Orphan=before any section\n"
                           "[Common]\n"
                           "  Key1 =  value with blanks  \n"
                           "QUOTED=\"  in quotes  \"\n"
                           "single='x'\n"
                           "mismatch=\"x'\n"
                           "lonequote=\"\n"
                           "inner=a\"b\"c\n"
                           "   ;Commented=1\n"
                           "NoEquals\n"
                           "Dup=first\n"
                           "dup=second\n"
                           "Empty=\n"
                           "Equals=a=b\n"
                           "[Пустая]\n"
                           "[common]\n"
                           "Other=2\n"
                           "[ НАСТРОЙКИ ] trailing\n"
                           "Лог Работы=да\n"
                           "[OnlyComment]\n"
                           "; Key=1\n");
    const TIniFile ini(Path());
    const QString def = S("<default>");
    // Section and key names match regardless of case, Cyrillic included. Blanks around keys and
    // values are trimmed. One pair of matching quotes, both double or both single, is dropped,
    // while a lone or mismatched quote stays. Lines starting with ; after blanks, lines with no =
    // and keys before any section are never found. The first of two duplicate keys wins, and
    // everything after the first = belongs to the value.
    const struct {
        const char *section, *key, *expected;
    } cases[] = {
        {"common", "key1", "value with blanks"},
        {"COMMON", "quoted", "  in quotes  "},
        {"Common", "single", "x"},
        {"Common", "mismatch", "\"x'"},
        {"Common", "lonequote", "\""},
        {"Common", "inner", "a\"b\"c"},
        {"Common", ";Commented", "<default>"},
        {"Common", "Commented", "<default>"},
        {"Common", "NoEquals", "<default>"},
        {"Common", "DUP", "first"},
        {"Common", "Empty", ""},
        {"Common", "Equals", "a=b"},
        {"Common", "Other", "<default>"}, // the first [Common] wins
        {"Common", "Orphan", "<default>"},
        {"настройки", "лог работы", "да"},
        {"Missing", "Key1", "<default>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ini.ReadString(S(c.section), S(c.key), def), S(c.expected)) << c.section << "/" << c.key;

    // A section with no key lines counts as absent, whether it is empty or holds only a comment.
    // The header "[ НАСТРОЙКИ ] trailing" is found as настройки, with the blanks inside the
    // brackets and the text after them ignored.
    EXPECT_TRUE(ini.SectionExists(S("COMMON")));
    EXPECT_TRUE(ini.SectionExists(S("Настройки")));
    EXPECT_FALSE(ini.SectionExists(S("пустая")));
    EXPECT_FALSE(ini.SectionExists(S("OnlyComment")));
    EXPECT_FALSE(ini.SectionExists(S("Missing")));
}

TEST_F(IniFileTest, ValuesStopAt2047Characters) {
    WriteFileBytes(Path(),
                   "[S]\nLong=" + QByteArray(3000, 'v') + "\nQuoted=\"" + QByteArray(2047, 'q') + "\"\n");
    const TIniFile ini(Path());
    // A longer value is cut to 2047 characters. The quoted one is 2049 characters with its quotes
    // and still comes back as 2047 q's, so the quotes do not count toward the limit.
    EXPECT_EQ(ini.ReadString(S("S"), S("Long"), QString()), QString(2047, u'v'));
    EXPECT_EQ(ini.ReadString(S("S"), S("Quoted"), QString()), QString(2047, u'q'));
}

TEST_F(IniFileTest, IntegersAndBooleans) {
    // ReadInteger accepts a sign, $ or 0x hexadecimal and blanks before the digits, but no
    // trailing blank, fraction, inner blank, word or value past 32 bits. $FFFFFFFF wraps to -1,
    // while 2147483648 falls back to 77. ReadBool reads the same number: 0 is false, any other
    // number is true, and text that is no number gives the default.
    const struct {
        const char* value;
        int integer; // with the default 77
        bool boolFromFalse, boolFromTrue;
    } cases[] = {
        {"12", 12, true, true},        {"\"  12\"", 12, true, true}, // leading blanks inside quotes
        {"\"12 \"", 77, false, true},  {"-5", -5, true, true},          {"+7", 7, true, true},
        {"0", 0, false, false},        {"$1F", 31, true, true},         {"0x1E", 30, true, true},
        {"$FFFFFFFF", -1, true, true}, {"2147483648", 77, false, true}, {"yes", 77, false, true},
        {"", 77, false, true},         {"1 2", 77, false, true},        {"12.5", 77, false, true},
    };
    QByteArray text = "[S]\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        text += "K" + QByteArray::number(qulonglong(i)) + "=" + cases[i].value + "\n";
    WriteFileBytes(Path(), text);
    const TIniFile ini(Path());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const QString key = u'K' + QString::number(i);
        EXPECT_EQ(ini.ReadInteger(S("S"), key, 77), cases[i].integer) << cases[i].value;
        EXPECT_EQ(ini.ReadBool(S("S"), key, false), cases[i].boolFromFalse) << cases[i].value;
        EXPECT_EQ(ini.ReadBool(S("S"), key, true), cases[i].boolFromTrue) << cases[i].value;
    }
    EXPECT_EQ(ini.ReadInteger(S("S"), S("Absent"), -3), -3);
}

TEST_F(IniFileTest, WritesReplaceInPlaceAppendToSectionAndKeepOtherLines) {
    WriteFileBytes(Path(), "; keep me\r\n"
                           "[A]\r\n"
                           "  Key = old ; not a comment\r\n"
                           "other=1\r\n"
                           "key=second\r\n"
                           "\r\n"
                           "; about B\r\n"
                           "[b]\r\n"
                           "x=1\r\n"
                           "[Пусто]\r\n"
                           "[Tail]\r\n"
                           "last=no newline");
    TIniFile ini(Path());
    // The first key matching KEY in the first section matching a is rewritten in place. Its
    // spelling Key stays, but the blanks and the "; not a comment" text go with the old value, and
    // the later key=second is left alone.
    ini.WriteString(S("a"), S("KEY"), S("new"));
    // A new key goes after the last key line of its section, before the blank line and the comment
    // that lead to [b].
    ini.WriteString(S("A"), S("Added"), S("2"));
    // In an empty section the new key follows the header, which keeps its spelling [Пусто].
    ini.WriteInteger(S("пусто"), S("n"), -4);
    // The last line had no line end, so it gains the file's CRLF before flag=1 is added.
    ini.WriteBool(S("Tail"), S("flag"), true);
    // A missing section is appended after one blank line; booleans are written as 1 and 0, and
    // every new line uses the file's CRLF.
    ini.WriteBool(S("New"), S("off"), false);
    EXPECT_EQ(ReadFileText(Path()), std::string("; keep me\r\n"
                                                "[A]\r\n"
                                                "Key=new\r\n"
                                                "other=1\r\n"
                                                "key=second\r\n"
                                                "Added=2\r\n"
                                                "\r\n"
                                                "; about B\r\n"
                                                "[b]\r\n"
                                                "x=1\r\n"
                                                "[Пусто]\r\n"
                                                "n=-4\r\n"
                                                "[Tail]\r\n"
                                                "last=no newline\r\n"
                                                "flag=1\r\n"
                                                "\r\n"
                                                "[New]\r\n"
                                                "off=0\r\n"));
    const TIniFile again(Path());
    EXPECT_EQ(again.ReadString(S("A"), S("key"), QString()), S("new"));
    EXPECT_EQ(again.ReadInteger(S("ПУСТО"), S("N"), 0), -4);
}

TEST_F(IniFileTest, EraseSectionRemovesItsLinesOnly) {
    WriteFileBytes(Path(), "[Keep]\n"
                           "a=1\n"
                           "\n"
                           "[Gone]\n"
                           "b=2\n"
                           "; inside gone\n"
                           "[keep2]\n"
                           "c=3\n"
                           "[gone]\n"
                           "d=4\n");
    TIniFile ini(Path());
    // Removes the first [Gone] header and its lines up to the next header, the comment inside
    // included; the blank line before it stays with [Keep], and the later [gone] is untouched.
    ini.EraseSection(S("GONE"));
    EXPECT_EQ(ReadFileText(Path()), std::string("[Keep]\na=1\n\n[keep2]\nc=3\n[gone]\nd=4\n"));
    EXPECT_TRUE(ini.SectionExists(S("Gone"))); // the second one is now the first
    // Erasing a section that does not exist leaves the file byte for byte as it was.
    ini.EraseSection(S("Missing"));
    EXPECT_EQ(ReadFileText(Path()), std::string("[Keep]\na=1\n\n[keep2]\nc=3\n[gone]\nd=4\n"));
}

TEST_F(IniFileTest, NewFileIsUtf8WithLineFeeds) {
    // The file does not exist yet, so reads give the defaults.
    TIniFile ini(Path());
    EXPECT_FALSE(ini.SectionExists(S("S")));
    EXPECT_EQ(ini.ReadString(S("S"), S("k"), S("d")), S("d"));
    ini.WriteString(S("Раздел"), S("Ключ"), S("Значение"));
    // CR and LF inside a value each become one blank, so one\r\ntwo is stored as "one  two" on a
    // single line; a new file is written in UTF-8 with LF line ends.
    ini.WriteString(S("Раздел"), S("Line"), S("one\r\ntwo"));
    EXPECT_EQ(ReadFileText(Path()), S("[Раздел]\nКлюч=Значение\nLine=one  two\n").toStdString());
}

TEST_F(IniFileTest, EncodingsAreKept) {
    const QString text = S("[Настройки]\r\nФайл=Старое\r\n");
    QStringEncoder utf16(QStringConverter::Utf16LE);
    // The little-endian byte order mark, followed by the text encoded in UTF-16LE.
    const QByteArray utf16Bytes = QByteArray("\xFF\xFE", 2) + QByteArray(utf16.encode(text));
    const QByteArray cp1251 =
        "[\xCD\xE0\xF1\xF2\xF0\xEE\xE9\xEA\xE8]\r\n\xD4\xE0\xE9\xEB=\xD1\xF2\xE0\xF0\xEE\xE5\r\n";
    const struct {
        const char* name;
        QByteArray bytes;
        TIniFile::TEncoding encoding;
    } cases[] = {
        {"utf-8", text.toUtf8(), TIniFile::TEncoding::Utf8},
        {"utf-8 bom", "\xEF\xBB\xBF" + text.toUtf8(), TIniFile::TEncoding::Utf8Bom},
        {"utf-16le", utf16Bytes, TIniFile::TEncoding::Utf16LeBom},
        {"windows-1251", cp1251, TIniFile::TEncoding::Windows1251},
    };
    const QString expected = S("[Настройки]\r\nФайл=Новое ё\r\nЕщё=№1\r\n");
    for (const auto& c : cases) {
        WriteFileBytes(Path(), c.bytes);
        // The encoding is detected when the file is opened and is used again for every write.
        TIniFile ini(Path());
        EXPECT_EQ(ini.Encoding(), c.encoding) << c.name;
        EXPECT_EQ(ini.ReadString(S("НАСТРОЙКИ"), S("файл"), QString()), S("Старое")) << c.name;
        ini.WriteString(S("Настройки"), S("Файл"), S("Новое ё"));
        ini.WriteString(S("Настройки"), S("Ещё"), S("№1"));
        const QByteArray bytes = QByteArray::fromStdString(ReadFileText(Path()));
        switch (c.encoding) {
        case TIniFile::TEncoding::Utf8:
            EXPECT_EQ(bytes, expected.toUtf8());
            break;
        case TIniFile::TEncoding::Utf8Bom:
            EXPECT_EQ(bytes, "\xEF\xBB\xBF" + expected.toUtf8());
            break;
        case TIniFile::TEncoding::Utf16LeBom:
            EXPECT_EQ(bytes, QByteArray("\xFF\xFE", 2) +
                                 QByteArray(QStringEncoder(QStringConverter::Utf16LE).encode(expected)));
            break;
        // A Windows-1251 file gains the marker line before its first line when written, followed
        // by the file's own CRLF.
        case TIniFile::TEncoding::Windows1251:
            EXPECT_EQ(bytes, Cp1251Marker + QByteArray("\r\n[\xCD\xE0\xF1\xF2\xF0\xEE\xE9\xEA\xE8]"
                                                       "\r\n\xD4\xE0\xE9\xEB=\xCD\xEE\xE2\xEE\xE5 \xB8\r\n"
                                                       "\xC5\xF9\xB8=\xB9\x31\r\n"));
            break;
        }
        // Opening the written file again detects the same encoding.
        EXPECT_EQ(TIniFile(Path()).Encoding(), c.encoding) << c.name;
    }
}

TEST_F(IniFileTest, Windows1251FileTakesUtf8WhenAValueDoesNotFit) {
    for (const QByteArray& first : {QByteArray(), Cp1251Marker + '\n'}) {
        SCOPED_TRACE(first.isEmpty() ? "without the marker" : "with the marker");
        WriteFileBytes(Path(), first + "[S]\n\xCA\xEB\xFE\xF7=1\n"); // Ключ=1
        TIniFile ini(Path());
        // The new value has characters that Windows-1251 cannot hold, so the whole file is
        // rewritten in UTF-8 with its existing lines converted, and any marker is dropped.
        ini.WriteString(S("S"), S("Url"), S("https://例え.jp"));
        // The marker would make the UTF-8 text read as the code page.
        EXPECT_EQ(ReadFileText(Path()), S("[S]\nКлюч=1\nUrl=https://例え.jp\n").toStdString());
        EXPECT_EQ(TIniFile(Path()).ReadString(S("S"), S("ключ"), QString()), S("1"));
    }
}

// Windows-1251 text that happens to be valid UTF-8 as well: once the section with the other letters is
// gone, only the marker tells the two apart.
TEST_F(IniFileTest, Windows1251FileReadsTheSameAfterItsTextBecameValidUtf8) {
    const struct {
        const char* name;
        QByteArray valueBytes; // in the code page, valid UTF-8 too
        QString value;
    } cases[] = {
        {"Лі is U+02F3 in UTF-8", "\xCB\xB3", S("Лі")},
        {"РЎ is С in UTF-8", "\xD0\xA1", S("РЎ")},
        {"Рё is и in UTF-8", "\xD0\xB8", S("Рё")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "[Настройки]\r\nФайл=Старое\r\n" keeps the file from being valid UTF-8 at first.
        WriteFileBytes(
            Path(), "[\xCD\xE0\xF1\xF2\xF0\xEE\xE9\xEA\xE8]\r\n\xD4\xE0\xE9\xEB=\xD1\xF2\xE0\xF0\xEE\xE5\r\n"
                    "[Other]\r\nUser=" +
                        c.valueBytes + "\r\n");
        {
            TIniFile ini(Path());
            // Read as Windows-1251, each value byte is one letter, as the value column of the
            // table shows.
            ASSERT_EQ(ini.Encoding(), TIniFile::TEncoding::Windows1251);
            EXPECT_EQ(ini.ReadString(S("Other"), S("User"), QString()), c.value);
            // Leaving this scope closes the file. The erase is written at once and adds the
            // marker, because the remaining bytes alone would also be valid UTF-8.
            ini.EraseSection(S("Настройки"));
        }
        EXPECT_EQ(ReadFileText(Path()),
                  (Cp1251Marker + "\r\n[Other]\r\nUser=" + c.valueBytes + "\r\n").toStdString());
        // Two rounds of open, read and write: each must still find Windows-1251 and must not add a
        // second marker line.
        for (int round = 0; round < 2; ++round) {
            TIniFile again(Path());
            EXPECT_EQ(again.Encoding(), TIniFile::TEncoding::Windows1251);
            EXPECT_EQ(again.ReadString(S("Other"), S("User"), QString()), c.value);
            // The marker starts with ;, so it is a comment line and never a section.
            EXPECT_FALSE(again.SectionExists(S("; -*- coding: windows-1251 -*-")));
            again.WriteInteger(S("Other"), S("Round"), round);
        }
        EXPECT_TRUE(ReadFileText(Path()).starts_with((Cp1251Marker + "\r\n[Other]").toStdString()))
            << "one marker line";
    }
}

TEST_F(IniFileTest, Windows1251TableMatchesTheSystemConverter) {
    QStringDecoder system("windows-1251");
    if (!system.isValid())
        GTEST_SKIP() << "no windows-1251 converter in this Qt build";
    QByteArray all;
    // Every byte from 0x80 to 0xFF except 0x98 goes into one value, so the built-in table can be
    // compared with Qt's converter.
    for (int b = 0x80; b <= 0xFF; ++b)
        if (b != 0x98) // no character there
            all += char(b);
    // 0x98 sits on its own line, which the write only has to carry over.
    const QByteArray original = "[S]\nk=" + all + "\nodd=\x98\n";
    WriteFileBytes(Path(), original);
    TIniFile ini(Path());
    EXPECT_EQ(ini.ReadString(S("S"), S("k"), QString()), system.decode(all));
    // The write adds the marker line at the top and the new key at the end of [S].
    ini.WriteInteger(S("S"), S("x"), 1);
    EXPECT_EQ(
        ReadFileText(Path()),
        (Cp1251Marker + '\n' + original + "x=1\n").toStdString()); // every byte of the other lines survives
}

// Between BeginUpdate and UpdateFile the writes are read back at once and reach the file in one write;
// one that fails leaves the file and what is read as they were before.
TEST_F(IniFileTest, UpdateWritesEveryChangeInOneGo) {
    const QByteArray original = "; keep\r\n[A]\r\nk=1\r\n[Old]\r\nx=2\r\n";
    WriteFileBytes(Path(), original);
    // Records writes and renames in the temporary folder; the test stops if the watch could not
    // start.
    TFolderWrites writes(FDir.path());
    ASSERT_TRUE(writes.Watching());
    TIniFile ini(Path());
    ini.BeginUpdate();
    ini.WriteString(S("A"), S("k"), S("new"));
    ini.WriteInteger(S("B"), S("n"), 7);
    ini.EraseSection(S("old"));
    EXPECT_EQ(ini.ReadString(S("A"), S("K"), QString()), S("new"));
    EXPECT_FALSE(ini.SectionExists(S("Old")));
    // Until UpdateFile nothing reaches the disk: there is no rename and the file keeps its
    // original bytes, even though the reads above already see the pending changes.
    writes.Collect();
    EXPECT_EQ(writes.Renames(), 0);
    EXPECT_EQ(ReadFileText(Path()), original.toStdString());
    // All three changes reach the file through one write and one rename: the [Old] lines are gone
    // and the new [B] section is appended.
    ini.UpdateFile();
    writes.Collect();
    EXPECT_EQ(writes.Renames(), 1);
    EXPECT_EQ(writes.Writes(), 1);
    const std::string updated = "; keep\r\n[A]\r\nk=new\r\n[B]\r\nn=7\r\n";
    EXPECT_EQ(ReadFileText(Path()), updated);
    ini.UpdateFile(); // nothing is pending: no write
    // Outside an update a write goes to disk at once again.
    ini.WriteBool(S("A"), S("on"), true);
    writes.Collect();
    // The rename count rises from 1 to 2, so this write went to disk without UpdateFile, and the
    // empty UpdateFile before it added none.
    EXPECT_EQ(writes.Renames(), 2);

    // The folder goes away and a regular file takes its name: the update cannot be written.
    const QString folder = Path("sub");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + S("/s.ini");
    WriteFileBytes(file, "[S]\nA=1\n");
    TIniFile failing(file);
    failing.BeginUpdate();
    failing.WriteString(S("S"), S("A"), S("2"));
    failing.WriteString(S("S"), S("B"), S("3"));
    ASSERT_TRUE(QDir().rename(folder, Path("moved")));
    WriteFileBytes(folder, "x");
    // UpdateFile cannot replace a file whose folder path now names a regular file, so it throws.
    EXPECT_THROW(failing.UpdateFile(), EIniFileException);
    // The pending changes are dropped: reads return to the file as it was, with A still 1 and B
    // missing.
    EXPECT_EQ(failing.ReadString(S("S"), S("A"), QString()), S("1"));
    EXPECT_EQ(failing.ReadString(S("S"), S("B"), S("none")), S("none"));
    // Putting the folder back shows the file on disk kept its original bytes.
    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().rename(Path("moved"), folder));
    EXPECT_EQ(ReadFileText(file), std::string("[S]\nA=1\n"));
}

TEST_F(IniFileTest, FailedWriteThrowsNamingTheFileAndKeepsEarlierWrites) {
    const QString folder = Path("sub");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString file = folder + S("/s.ini");
    TIniFile ini(file);
    ini.WriteString(S("S"), S("A"), S("1"));
    // The folder goes away and a regular file takes its name: nothing can be written there, even as root.
    ASSERT_TRUE(QDir().rename(folder, Path("moved")));
    WriteFileBytes(folder, "x");
    try {
        ini.WriteString(S("S"), S("B"), S("2"));
        ADD_FAILURE() << "no exception";
    } catch (const EIniFileException& e) {
        // The message contains the file's full path.
        EXPECT_TRUE(e.Message().contains(file)) << e.Message().toStdString();
    }
    // A write that failed is not seen by later reads.
    EXPECT_EQ(ini.ReadString(S("S"), S("B"), S("none")), S("none"));
    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().rename(Path("moved"), folder));
    EXPECT_EQ(ReadFileText(file), std::string("[S]\nA=1\n"));

    // A write into a folder that does not exist throws and does not create the folder.
    TIniFile missing(Path("no-such-folder/x.ini"));
    EXPECT_THROW(missing.WriteBool(S("S"), S("k"), true), EIniFileException);
    EXPECT_FALSE(QFile::exists(Path("no-such-folder")));
}

// One write on a full disk throws, and the file keeps what it held: it is never replaced by a copy that
// did not reach the disk whole.
TEST_F(IniFileTest, WriteOnAFullDiskKeepsTheFile) {
    // Where the full folder cannot be mounted, the test is skipped and the reason is reported.
    TFullFolder disk(Path("disk"));
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QString file = disk.Path() + S("/s.ini");
    TIniFile ini(file);
    ini.WriteString(S("S"), S("A"), S("1"));
    // Fill uses up the space left, so the next, larger copy of the file cannot be stored whole.
    ASSERT_TRUE(disk.Fill());
    try {
        ini.WriteString(S("S"), S("B"), QString(3000, u'b'));
        ADD_FAILURE() << "no exception";
    } catch (const EIniFileException& e) {
        EXPECT_TRUE(e.Message().contains(file)) << e.Message().toStdString();
    }
    EXPECT_EQ(ReadFileText(file), std::string("[S]\nA=1\n"));
    // Only s.ini is left in the folder, so no partial copy remains after the failed write.
    EXPECT_EQ(disk.Files(), QStringList{S("s.ini")}) << "no copy is left beside it";
    EXPECT_EQ(ini.ReadString(S("S"), S("B"), S("none")), S("none"));
}

// A written file is its owner's alone, whatever it was before; a link at its name stays a link to the
// file that is written.
TEST_F(IniFileTest, WrittenFileIsTheOwnersAloneAndALinkStays) {
    WriteFileBytes(Path("open.ini"), "[S]\na=1\n");
    // The mode is 0644 before the write, so the 0600 checked below comes from the write itself.
    ASSERT_EQ(::chmod(QFile::encodeName(Path("open.ini")).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link(Path("open.ini"), Path("link.ini")));
    for (const char* name : {"new.ini", "link.ini"}) {
        TIniFile ini(Path(name));
        ini.WriteInteger(S("S"), S("b"), 2);
        EXPECT_EQ(FileMode(Path(name)), 0600) << name;
    }
    // The link is still a link after the write, and its target open.ini received the new key.
    EXPECT_TRUE(QFileInfo(Path("link.ini")).isSymLink());
    EXPECT_EQ(ReadFileText(Path("open.ini")), std::string("[S]\na=1\nb=2\n"));
}

// A folder, a FIFO or a device at the file's name is read as an unreadable file, without waiting for a
// writer, and says why; the user's own link to a regular file is still followed.
TEST_F(IniFileTest, UnreadableFileIsNeverOverwritten) {
    const THangGuard guard("reading odd files as settings");
    struct TCase {
        const char* Name;
        std::function<void(const QString&)> Plant;
    };
    // A folder, a FIFO and a symbolic link to /dev/null are planted at the name before the file is
    // opened.
    const TCase cases[] = {
        {"folder.ini", [](const QString& p) { ASSERT_TRUE(QDir().mkpath(p)); }},
        {"fifo.ini",
         [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); }},
        {"device.ini", [](const QString& p) { ASSERT_TRUE(QFile::link(S("/dev/null"), p)); }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString path = Path(c.Name);
        c.Plant(path);
        const QFileInfo before(path);
        TIniFile ini(path);
        // Reading gives the default and ReadRefusal gives the reason; the write then throws and
        // leaves what is at the name as it was.
        EXPECT_EQ(ini.ReadInteger(S("S"), S("k"), 5), 5);
        EXPECT_EQ(ini.ReadRefusal(), S("Файл ") + path + S(" не прочитан: это не обычный файл."));
        EXPECT_THROW(ini.WriteInteger(S("S"), S("k"), 1), EIniFileException);
        EXPECT_EQ(QFileInfo(path).isDir(), before.isDir());
        EXPECT_EQ(QFileInfo(path).isSymLink(), before.isSymLink());
    }
    // A link to a regular file is followed: the value is read through it and no refusal is set.
    WriteFileBytes(Path("real.ini"), "[S]\nk=3\n");
    ASSERT_TRUE(QFile::link(Path("real.ini"), Path("linked.ini")));
    const TIniFile linked(Path("linked.ini"));
    EXPECT_EQ(linked.ReadInteger(S("S"), S("k"), 5), 3);
    EXPECT_EQ(linked.ReadRefusal(), QString());
}
} // namespace
