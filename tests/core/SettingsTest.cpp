/*
 * Exercises the settings layer through real INI files in a temporary folder: LoadSettings,
 * ReadEarlyLog and ReadEarlyLogo, ReadProxySettings, SaveSettings and UnscramblePin. Each test
 * gets a fresh QTemporaryDir from the SettingsTest fixture, and the fixture clears the session-bus
 * and runtime variables so password protection runs through the key file. Most tests write raw
 * bytes, load them, and check the TOptions and TWindowPlacement fields. They then save and inspect
 * either the bytes on disk or a fresh TIniFile parse. Table-driven tests reuse one path and delete
 * the file before each case, and tests that switch ProgramOptions.Log on rely on TearDown to
 * switch it off.
 */
#include <QDir>
#include <QFile>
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
#include "core/Log.h"
#include "core/Options.h"
#include "core/Settings.h"
#include "platform/DataProtection.h"

namespace {
// Turns UTF-8 literals, including the Cyrillic section and key names, into QString so they compare
// equal to what the INI layer reads.
QString S(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// The scrambled CertPass form of earlier versions, built from the PIN's bytes.
QString Scramble(const QByteArray& bytes) {
    // Offsets each byte by its index, keeps the low 8 bits, XORs with PinScrambleMask and prints
    // two upper-case hex digits, so n bytes give 2n digits; at index 256 the offset wraps to 0,
    // which the long-PIN case of UnscramblePin relies on.
    QString digits;
    for (qsizetype i = 0; i < bytes.size(); ++i)
        digits += QString::asprintf(
            "%02X", unsigned(((static_cast<unsigned char>(bytes[i]) + i) & 0xFF) ^ PinScrambleMask));
    return digits;
}

// Encodes without a byte-order mark, so callers that need one prepend "\xFF\xFE" themselves; each
// character becomes two bytes, low byte first, which is the byte order Scramble works on.
QByteArray Utf16Bytes(const QString& text) {
    QStringEncoder encoder(QStringConverter::Utf16LE);
    return encoder.encode(text);
}

class SettingsTest : public ::testing::Test {
protected:
    // A folder that could not be made fails the test here, before any path is built from it.
    void SetUp() override {
        ASSERT_TRUE(FDir.isValid());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS"); // the key file store, in the test's private home
        qunsetenv("XDG_RUNTIME_DIR");
        SetupWorkFolder(ProgramOptions);
    }
    // ProgramOptions is shared by every test, so logging switched on by one test must not leak
    // into the next.
    void TearDown() override { ProgramOptions.Log = false; }
    // The default name is the settings file most tests load and save; other names give siblings in
    // the same temporary folder.
    QString Path(const char* name = "ordvikagent.ini") const { return FDir.filePath(S(name)); }
    void WriteText(const QString& text) { WriteFileBytes(Path(), text.toUtf8()); }
    QString Value(const char* section, const char* key) const {
        // Reparses the file on each call; the "<absent>" default tells a missing key apart from
        // one present with an empty value.
        return TIniFile(Path()).ReadString(S(section), S(key), S("<absent>"));
    }
    static QString LogText() {
        QFile f(LogFilePath());
        // An unopenable log reads as empty text, so a count of expected log lines then comes out 0
        // rather than erroring.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir FDir;
};

TEST_F(SettingsTest, LoadEdgeCases) {
    using TCheck = std::function<void(const TOptions&, const TWindowPlacement&)>;
    // A case holds a name for the trace, the file's bytes (or none), and a check run on the loaded
    // options and placement.
    const struct {
        const char* name;
        const char* file; // nullptr: no file at all
        TCheck check;
    } cases[] = {
        {"a Common line without keys means the older layout",
         "[Common]\n[Options]\nLog=0\nDays=5\n[Настройки]\nЛог работы программы=1\nКоличество дней=9\n",
         [](const TOptions& o, const TWindowPlacement&) {
             // Here the older layout is read because the [Common] line has no keys under it, so
             // Log and Days come from the older section's 1 and 9.
             EXPECT_TRUE(o.Log);
             EXPECT_EQ(o.Days, 9);
         }},
        {"both layouts: the current one is read",
         "[Common]\nWinStatus=0\n[Options]\nDays=5\nCertID=AB01\n[Настройки]\nКоличество дней=9\n",
         [](const TOptions& o, const TWindowPlacement&) {
             // WinStatus under [Common] marks the current layout, so Days is 5 from [Options] and
             // the older section's 9 is ignored.
             EXPECT_EQ(o.Days, 5);
             EXPECT_EQ(o.CertID, S("AB01"));
         }},
        {"intervals below their minimums are raised",
         "[Common]\nAutoConfig=1\n[Options]\nTimeoutNotify=59999\nTimeoutUpdate=-1\nTimeoutPopup=0\n",
         [](const TOptions& o, const TWindowPlacement&) {
             // 59999 is raised to 60000 and -1 to 600000, while a TimeoutPopup of 0 is kept as it
             // is.
             EXPECT_EQ(o.TimeoutNotify, 60000);
             EXPECT_EQ(o.TimeoutUpdate, 600000);
             EXPECT_EQ(o.TimeoutPopup, 0);
         }},
        {"intervals at their minimums stay",
         "[Common]\nAutoConfig=1\n[Options]\nTimeoutNotify=60000\nTimeoutUpdate=600000\n",
         [](const TOptions& o, const TWindowPlacement&) {
             EXPECT_EQ(o.TimeoutNotify, 60000);
             EXPECT_EQ(o.TimeoutUpdate, 600000);
         }},
        {"older layout intervals 1000 and 0",
         "[Настройки]\nИнтервал опроса сервера уведомлений=1000\nИнтервал проверки обновлений=0\n",
         [](const TOptions& o, const TWindowPlacement&) {
             // The older layout's keys get the same floors: 1000 becomes 60000 and 0 becomes
             // 600000.
             EXPECT_EQ(o.TimeoutNotify, 60000);
             EXPECT_EQ(o.TimeoutUpdate, 600000);
         }},
        {"yes gives the default, 2 is true, 0x1E is 30",
         "[Common]\nAutoConfig=0\n[Options]\nLogo=yes\nLog=yes\nCheckUpdate=2\nQuitWithoutConfirmation="
         "2\nDays=0x1E\n",
         [](const TOptions& o, const TWindowPlacement&) {
             // A value that is not a number keeps the default, which is true for Logo and false
             // for Log; any nonzero number such as 2 reads as true, and the 0x prefix is read as
             // hex.
             EXPECT_TRUE(o.Logo);
             EXPECT_FALSE(o.Log);
             EXPECT_TRUE(o.CheckUpdate);
             EXPECT_TRUE(o.QuitWithoutConfirmation);
             EXPECT_EQ(o.Days, 30);
         }},
        {"a Logo of 2 is true", "[Common]\nWinX=1\n[Options]\nLogo=2\n",
         [](const TOptions& o, const TWindowPlacement&) { EXPECT_TRUE(o.Logo); }},
        {"empty ProxyPort", "[Common]\nWinX=1\n[Proxy]\nProxyPort=\n",
         [](const TOptions& o, const TWindowPlacement&) { EXPECT_EQ(o.ProxyPort, 3128); }},
        {"lettered ProxyPort", "[Common]\nWinX=1\n[Proxy]\nProxyPort=port\n",
         [](const TOptions& o, const TWindowPlacement&) { EXPECT_EQ(o.ProxyPort, 3128); }},
        {"hexadecimal ProxyPort", "[Common]\nWinX=1\n[Proxy]\nProxyPort=$1F90\n",
         [](const TOptions& o, const TWindowPlacement&) { EXPECT_EQ(o.ProxyPort, 8080); }},
        {"HelpFile absent", "[Common]\nWinX=1\n[Options]\nDays=1\n",
         [](const TOptions& o, const TWindowPlacement&) {
             // The default help file is a bare file name with no folder part.
             EXPECT_EQ(o.HelpFile, ExeFileNameWithExt(S(".doc")));
             EXPECT_FALSE(o.HelpFile.contains(u'/'));
         }},
        {"HelpFile present and empty", "[Common]\nWinX=1\n[Options]\nHelpFile=\n",
         [](const TOptions& o, const TWindowPlacement&) { EXPECT_EQ(o.HelpFile, QString()); }},
        {"no file: every default, the window as it is", nullptr,
         [](const TOptions& o, const TWindowPlacement& p) {
             // With no file every option takes its load default. The placement keeps the
             // coordinates passed in (11, 22, 333, 444), but its state goes from maximised to
             // normal.
             EXPECT_TRUE(o.CheckUpdate);
             EXPECT_FALSE(o.QuitWithoutConfirmation);
             EXPECT_FALSE(o.Log);
             EXPECT_TRUE(o.Logo);
             EXPECT_TRUE(o.ClearHistoryAtStart);
             EXPECT_FALSE(o.ClearHistoryAtSynch);
             EXPECT_FALSE(o.NotNotifyAgain);
             EXPECT_EQ(o.HelpFile, ExeFileNameWithExt(S(".doc")));
             EXPECT_EQ(o.UrlVersion, QString());
             EXPECT_EQ(o.UrlServer, QString());
             EXPECT_EQ(o.TimeoutNotify, 600000);
             EXPECT_EQ(o.TimeoutUpdate, 3600000);
             EXPECT_EQ(o.TimeoutPopup, 5000);
             EXPECT_EQ(o.Days, 0);
             EXPECT_EQ(o.ProxyAddr, QString());
             EXPECT_EQ(o.ProxyPort, 3128);
             EXPECT_EQ(o.ProxyUser, QString());
             EXPECT_EQ(o.ProxyPass, QString());
             EXPECT_EQ(o.AutoConfig, 0);
             EXPECT_EQ(o.CertID, QString());
             EXPECT_EQ(o.CertPass, QString());
             EXPECT_EQ(p.Left, 11);
             EXPECT_EQ(p.Top, 22);
             EXPECT_EQ(p.Width, 333);
             EXPECT_EQ(p.Height, 444);
             EXPECT_EQ(p.State, WindowStateNormal);
         }},
        {"older layout: plain ProxyPass, no certificate keys",
         "[Содинение]\nПароль прокси сервера=plain\n[Настройки]\nКоличество дней=2\n[Options]\nCertID=AB\n",
         [](const TOptions& o, const TWindowPlacement&) {
             // The older layout has no certificate keys, so CertID and CertPass are cleared from
             // "junk" to empty even though [Options] holds CertID=AB.
             EXPECT_EQ(o.ProxyPass, S("plain"));
             EXPECT_EQ(o.CertID, QString());
             EXPECT_EQ(o.CertPass, QString());
         }},
        {"current layout: plain ProxyPass of an earlier version",
         "[Common]\nWinX=1\n[Proxy]\nProxyPass= old pass \n",
         [](const TOptions& o, const TWindowPlacement&) { EXPECT_EQ(o.ProxyPass, S("old pass")); }},
        {"geometry and a minimised window, names in any case",
         "[COMMON]\nwinx=5\nWINY=-6\nWinWidth=700\nWinHeight=0x100\nWinStatus=1\n",
         [](const TOptions&, const TWindowPlacement& p) {
             // Section and key names match in any case, 0x100 reads as 256, and WinStatus 1 is
             // minimised, for which the tray caption offers to restore.
             EXPECT_EQ(p.Left, 5);
             EXPECT_EQ(p.Top, -6);
             EXPECT_EQ(p.Width, 700);
             EXPECT_EQ(p.Height, 256);
             EXPECT_EQ(p.State, WindowStateMinimized);
             EXPECT_EQ(TrayToggleCaption(p.State), S("Развернуть"));
         }},
        {"an unknown WinStatus is normal", "[Common]\nWinStatus=7\nWinX=x\n",
         [](const TOptions&, const TWindowPlacement& p) {
             // WinStatus 7 falls back to normal, and the unparsable WinX leaves the incoming 11 in
             // place.
             EXPECT_EQ(p.State, WindowStateNormal);
             EXPECT_EQ(p.Left, 11);
             EXPECT_EQ(TrayToggleCaption(p.State), S("Свернуть"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first so that a case with no file does not see the previous case's file.
        QFile::remove(Path());
        if (c.file)
            WriteFileBytes(Path(), c.file);
        TOptions options;
        // The junk values show which fields the load overwrites or clears even where the file has
        // no such key.
        options.CertID = S("junk");
        options.CertPass = S("junk");
        // Starts maximised with known numbers, so each check can tell which placement fields the
        // load replaced.
        TWindowPlacement placement{11, 22, 333, 444, WindowStateMaximized};
        LoadSettings(Path(), options, placement);
        c.check(options, placement);
        // The raw bytes must match what was written, so a load never rewrites the file, even when
        // it reads an older layout or raises an interval.
        EXPECT_EQ(c.file ? ReadFileText(Path()) : std::string(), c.file ? std::string(c.file) : std::string())
            << "the load never writes";
        // A load with no file also leaves no file behind.
        EXPECT_EQ(QFile::exists(Path()), c.file != nullptr);
    }
}

// The rows show that the early reads decide by [Options] alone: if it has keys its values (or
// defaults) are used, otherwise the older section's. With no file both read true, where
// LoadSettings defaults Log to false.
TEST_F(SettingsTest, EarlyReads) {
    const struct {
        const char* file;
        bool log, logo;
    } cases[] = {
        {nullptr, true, true},
        {"[Options]\nLog=0\nLogo=0\n", false, false},
        {"[Options]\nDays=1\n[Настройки]\nЛог работы программы=0\n", true, true},
        {"[Common]\nWinX=1\n[Настройки]\nЛог работы программы=0\nПоказывать логотип при старте программы=0\n",
         false, false},
        {"[Options]\n[Настройки]\nЛог работы программы=0\n", false, true},
        {"[Options]\nLog=yes\nLogo=5\n", true, true},
    };
    for (const auto& c : cases) {
        QFile::remove(Path());
        if (c.file)
            WriteFileBytes(Path(), c.file);
        // The message names the file text, because the cases carry no names of their own.
        EXPECT_EQ(ReadEarlyLog(Path()), c.log) << (c.file ? c.file : "no file");
        EXPECT_EQ(ReadEarlyLogo(Path()), c.logo) << (c.file ? c.file : "no file");
    }
}

// Fields left unset take the TOptions constructor's defaults, such as Logo 0, which differ from
// the load defaults seen with no file.
TEST_F(SettingsTest, SaveWritesTheCurrentLayoutInOrder) {
    TOptions o;
    o.CheckUpdate = true;
    o.Log = true;
    o.ClearHistoryAtSynch = true;
    o.Days = 7;
    o.HelpFile = S("help.doc");
    o.UrlVersion = S("http://u/");
    o.UrlServer = S("https://s/");
    o.TimeoutNotify = 60000;
    o.TimeoutUpdate = 600000;
    o.TimeoutPopup = 5000;
    o.CertID = S("0A1B");
    o.ProxyAddr = S("proxy");
    o.ProxyPort = 3128;
    o.ProxyUser = S("Иванов");
    o.AutoConfig = 2;
    // A minimised window writes its geometry keys, unlike the maximised case below.
    SaveSettings(Path(), o, TWindowPlacement{10, -20, 384, 562, WindowStateMinimized});
    // The current layout uses LF endings, puts one blank line between sections in a fixed key
    // order, and writes empty passwords as empty values.
    EXPECT_EQ(ReadFileText(Path()), S("[Common]\n"
                                      "WinStatus=1\n"
                                      "WinX=10\n"
                                      "WinY=-20\n"
                                      "WinWidth=384\n"
                                      "WinHeight=562\n"
                                      "AutoConfig=2\n"
                                      "\n"
                                      "[Options]\n"
                                      "Logo=0\n"
                                      "CheckUpdate=1\n"
                                      "QuitWithoutConfirmation=0\n"
                                      "Log=1\n"
                                      "ClearHistoryAtStart=0\n"
                                      "ClearHistoryAtSynch=1\n"
                                      "NotNotifyAgain=0\n"
                                      "Days=7\n"
                                      "HelpFile=help.doc\n"
                                      "UrlVersion=http://u/\n"
                                      "UrlServer=https://s/\n"
                                      "TimeoutNotify=60000\n"
                                      "TimeoutUpdate=600000\n"
                                      "TimeoutPopup=5000\n"
                                      "CertID=0A1B\n"
                                      "CertPass=\n"
                                      "\n"
                                      "[Proxy]\n"
                                      "ProxyAddr=proxy\n"
                                      "ProxyPort=3128\n"
                                      "ProxyUser=Иванов\n"
                                      "ProxyPass=\n")
                                        .toStdString());

    TOptions back;
    TWindowPlacement placement;
    // Reading the saved file back gives the same values, including the negative Top and the
    // minimised state.
    LoadSettings(Path(), back, placement);
    EXPECT_EQ(back.UrlServer, o.UrlServer);
    EXPECT_EQ(back.ProxyUser, o.ProxyUser);
    EXPECT_TRUE(back.ClearHistoryAtSynch);
    EXPECT_FALSE(back.Logo);
    EXPECT_EQ(placement.Top, -20);
    EXPECT_EQ(placement.State, WindowStateMinimized);
}

// A maximised window writes WinStatus 2 and leaves WinX and WinY at their old values; the missing
// width and height keys are not added.
TEST_F(SettingsTest, MaximisedWindowLeavesTheGeometryKeysAlone) {
    WriteText(S("[Common]\nWinX=10\nWinY=20\nWinStatus=0\n"));
    TOptions o;
    SaveSettings(Path(), o, TWindowPlacement{1, 2, 3, 4, WindowStateMaximized});
    EXPECT_EQ(Value("Common", "WinStatus"), S("2"));
    EXPECT_EQ(Value("Common", "WinX"), S("10"));
    EXPECT_EQ(Value("Common", "WinY"), S("20"));
    EXPECT_EQ(Value("Common", "WinWidth"), S("<absent>"));
    EXPECT_EQ(Value("Common", "WinHeight"), S("<absent>"));
}

TEST_F(SettingsTest, SaveErasesTheOlderSectionsAndKeepsEverythingElse) {
    WriteText(S("; my comment\n"
                "[Common]\nWinStatus=0\n"
                "[Общие параметры]\nСтатус главного окна=0\n"
                "[Чужой]\nКлюч=1\n"
                "[Настройки]\nКоличество дней=9\n; old note\n"
                "[Содинение]\n"));
    // The save removes both older sections with everything inside them, their comments included,
    // and keeps the foreign section and the leading comment.
    SaveSettings(Path(), TOptions(), TWindowPlacement{});
    const TIniFile ini(Path());
    EXPECT_FALSE(ini.SectionExists(S("Общие параметры")));
    EXPECT_FALSE(ini.SectionExists(S("Настройки")));
    EXPECT_EQ(ini.ReadString(S("Чужой"), S("Ключ"), QString()), S("1"));
    const QString text = QString::fromStdString(ReadFileText(Path()));
    // The existing [Common] section stays where it was, right after the leading comment.
    EXPECT_TRUE(text.startsWith(S("; my comment\n[Common]\nWinStatus=0\n")));
    EXPECT_FALSE(text.contains(S("old note")));
    // A section line without keys does not count as present, so it is not erased.
    EXPECT_TRUE(text.contains(S("[Содинение]\n")));
}

// Copies a fixture in the older layout, stored in the Windows-1251 code page, and checks that
// every value is read from it. The save must keep the code page, drop the older sections, keep the
// foreign [Прочее] key, and store ProxyPass in protected form.
TEST_F(SettingsTest, OlderWindows1251FileBecomesTheCurrentLayout) {
    const QString fixture = S(ORDVIK_SOURCE_DIR "/tests/data/settings/older-cp1251.ini");
    ASSERT_TRUE(QFile::copy(fixture, Path()));
    TOptions o;
    TWindowPlacement p;
    LoadSettings(Path(), o, p);
    EXPECT_EQ(p.Left, 120);
    EXPECT_EQ(p.Top, 80);
    EXPECT_EQ(p.Width, 400);
    EXPECT_EQ(p.Height, 600);
    EXPECT_EQ(p.State, WindowStateMinimized);
    EXPECT_EQ(o.AutoConfig, 3);
    EXPECT_FALSE(o.Logo);
    EXPECT_FALSE(o.CheckUpdate);
    EXPECT_TRUE(o.QuitWithoutConfirmation);
    EXPECT_TRUE(o.Log);
    EXPECT_FALSE(o.ClearHistoryAtStart);
    EXPECT_TRUE(o.ClearHistoryAtSynch);
    EXPECT_TRUE(o.NotNotifyAgain);
    EXPECT_EQ(o.Days, 14);
    EXPECT_EQ(o.HelpFile, S("Справка.doc"));
    EXPECT_EQ(o.UrlVersion, S("http://update.example/agent/"));
    EXPECT_EQ(o.UrlServer, S("https://notify.example/"));
    EXPECT_EQ(o.TimeoutNotify, 120000);
    EXPECT_EQ(o.TimeoutUpdate, 7200000);
    EXPECT_EQ(o.TimeoutPopup, 8000);
    EXPECT_EQ(o.ProxyAddr, S("proxy.local"));
    EXPECT_EQ(o.ProxyPort, 8080);
    EXPECT_EQ(o.ProxyUser, S("Иванов"));
    EXPECT_EQ(o.ProxyPass, S("Секрет-1"));

    SaveSettings(Path(), o, p);
    const TIniFile saved(Path());
    // The encoding found on load is the one written back.
    EXPECT_EQ(saved.Encoding(), TIniFile::TEncoding::Windows1251);
    for (const char* older : {"Общие параметры", "Настройки", "Содинение"})
        EXPECT_FALSE(saved.SectionExists(S(older))) << older;
    EXPECT_EQ(saved.ReadString(S("Прочее"), S("Заметка"), QString()), S("не трогать"));
    EXPECT_TRUE(TDataProtection::IsProtected(saved.ReadString(S("Proxy"), S("ProxyPass"), QString())));
    QFile raw(Path());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray bytes = raw.readAll();
    // The code page's marker line, then "; Настройки" in the code page.
    EXPECT_TRUE(bytes.startsWith("; -*- coding: windows-1251 -*-\r\n; \xCD\xE0\xF1\xF2\xF0\xEE\xE9\xEA\xE8"));
    // The CRLF line endings of the fixture are kept for the new sections too.
    EXPECT_TRUE(bytes.contains("\r\n[Common]\r\nWinStatus=1\r\n"));
    EXPECT_FALSE(bytes.contains("\xD1\xE5\xEA\xF0\xE5\xF2-1")); // "Секрет-1" in the code page
    // The password appears neither in the code page nor in UTF-8, since only its protected form is
    // stored.
    EXPECT_FALSE(bytes.contains(S("Секрет").toUtf8()));

    // The protected ProxyPass and the code-page values read back unchanged.
    TOptions again;
    TWindowPlacement q;
    LoadSettings(Path(), again, q);
    EXPECT_EQ(again.HelpFile, o.HelpFile);
    EXPECT_EQ(again.ProxyUser, o.ProxyUser);
    EXPECT_EQ(again.ProxyPass, S("Секрет-1"));
    EXPECT_EQ(again.TimeoutUpdate, 7200000);
    EXPECT_EQ(q.Width, 400);
}

// After the older sections are erased nothing but "Лі" is left outside ASCII, and its code-page bytes
// are valid UTF-8 ("˳"): the file must still read as the code page, at every later start.
TEST_F(SettingsTest, Windows1251FileKeepsItsValuesAfterTheOlderSectionsAreErased) {
    WriteFileBytes(
        Path(), "[\xD1\xEE\xE4\xE8\xED\xE5\xED\xE8\xE5]\r\n" // [Содинение]
                "\xC0\xE4\xF0\xE5\xF1 \xEF\xF0\xEE\xEA\xF1\xE8 \xF1\xE5\xF0\xE2\xE5\xF0\xE0=proxy.local\r\n"
                "\r\n[Other]\r\nUser=\xCB\xB3\r\n"); // User=Лі
    QByteArray firstSave;
    // Three load-and-save rounds stand for three program starts. Each round must again detect the
    // code page, even though the remaining non-ASCII bytes would pass as UTF-8.
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        TOptions o;
        TWindowPlacement p;
        LoadSettings(Path(), o, p);
        EXPECT_EQ(o.ProxyAddr, S("proxy.local"));
        SaveSettings(Path(), o, p);
        const TIniFile saved(Path());
        EXPECT_EQ(saved.Encoding(), TIniFile::TEncoding::Windows1251);
        EXPECT_EQ(saved.ReadString(S("Other"), S("User"), QString()), S("Лі"));
        EXPECT_FALSE(saved.SectionExists(S("Содинение")));
        const QByteArray bytes = QByteArray::fromStdString(ReadFileText(Path()));
        // The marker line comes first and the foreign section follows at once, which shows the
        // older section is gone.
        EXPECT_TRUE(bytes.startsWith("; -*- coding: windows-1251 -*-\r\n[Other]\r\nUser=\xCB\xB3\r\n"))
            << bytes.constData();
        // The first save's bytes are kept so that every later round can be compared with them.
        if (start == 0)
            firstSave = bytes;
        else
            EXPECT_EQ(bytes, firstSave) << "every later save writes the same bytes";
    }
}

// A UTF-16 LE file with a byte-order mark and CRLF endings is saved back in the same form, and its
// existing [Common] section is updated in place.
TEST_F(SettingsTest, Utf16FileKeepsItsEncoding) {
    const QString text = S("[Common]\r\nWinStatus=0\r\n[Options]\r\nHelpFile=Справка.doc\r\n");
    WriteFileBytes(Path(), QByteArray("\xFF\xFE", 2) + Utf16Bytes(text));
    TOptions o;
    TWindowPlacement p;
    LoadSettings(Path(), o, p);
    EXPECT_EQ(o.HelpFile, S("Справка.doc"));
    o.UrlServer = S("https://сервер/");
    SaveSettings(Path(), o, p);
    QFile raw(Path());
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray bytes = raw.readAll();
    ASSERT_TRUE(bytes.startsWith("\xFF\xFE"));
    QStringDecoder decoder(QStringConverter::Utf16LE);
    const QString decoded = decoder.decode(bytes.mid(2));
    // Everything before [Options] is unchanged, since WinStatus is still 0 for the normal window
    // read on load.
    EXPECT_TRUE(decoded.startsWith(text.left(text.indexOf(S("[Options]"))))) << decoded.toStdString();
    EXPECT_TRUE(decoded.contains(S("\r\nUrlServer=https://сервер/\r\n")));
    // A second [Common] header would start after a line break, so its absence shows the section
    // was not duplicated.
    EXPECT_FALSE(decoded.contains(u'\n' + S("[Common]"))); // still one Common section
}

TEST_F(SettingsTest, UnwritableFileThrowsWithItsName) {
    // No file can be made where the file's folder is a regular file.
    WriteFileBytes(Path("plain-file"), "x");
    // The parent of this path is a regular file, so the load treats the settings as absent and
    // gives the defaults, such as TimeoutNotify 600000.
    const QString path = Path("plain-file") + S("/ordvikagent.ini");
    TOptions o;
    TWindowPlacement p{1, 2, 3, 4, 0};
    LoadSettings(path, o, p); // reads as no file
    EXPECT_EQ(o.TimeoutNotify, 600000);
    try {
        SaveSettings(path, o, p);
        ADD_FAILURE() << "no exception";
    } catch (const EIniFileException& e) {
        // The exception's message must contain the path that was passed in.
        EXPECT_TRUE(e.Message().contains(path)) << e.Message().toStdString();
    }
    const QString missingFolder = Path("missing") + S("/ordvikagent.ini");
    // A missing folder is not created by the save, which throws instead.
    EXPECT_THROW(SaveSettings(missingFolder, o, p), EIniFileException);
}

// A settings file made read-only (the user or an administrator locking the settings) is not replaced
// behind their back, directly or through a link: the save throws the INI error naming the file, which
// keeps its bytes and its mode.
TEST_F(SettingsTest, ReadOnlyFileIsNotReplacedAndTheErrorNamesIt) {
    const QByteArray locked = "[Common]\nWinStatus=0\n[Options]\nUrlServer=https://locked.example/\n";
    const struct {
        const char* Name;
        mode_t Mode;
        bool ThroughALink;
    } cases[] = {
        {"read-only for everyone", 0444, false},
        {"read-only for the owner alone", 0400, false},
        {"a link to a read-only file", 0444, true},
    };
    // Each case builds the locked file afresh, removing both the file and the link first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString file = Path("locked.ini");
        const QString path = c.ThroughALink ? Path("link.ini") : file;
        QFile::remove(file);
        QFile::remove(path);
        WriteFileBytes(file, locked);
        // The mode is set before any link is made, and the checks below compare against this same
        // mode.
        ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), c.Mode), 0);
        if (c.ThroughALink) {
            ASSERT_TRUE(QFile::link(file, path));
        }
        TOptions o;
        TWindowPlacement p{1, 2, 3, 4, 0};
        // Reading a read-only file works; only the save is refused.
        LoadSettings(path, o, p);
        EXPECT_EQ(o.UrlServer, S("https://locked.example/"));
        o.UrlServer = S("https://changed.example/");
        try {
            SaveSettings(path, o, p);
            ADD_FAILURE() << "no exception";
        } catch (const EIniFileException& e) {
            // The message is the exact INI write error followed by the path as given, which is the
            // link rather than its target when a link is used.
            EXPECT_EQ(e.Message(), S("Ошибка записи в файл ") + path);
        }
        EXPECT_EQ(ReadFileText(file), locked.toStdString());
        // The file keeps both its bytes and its permission bits.
        EXPECT_EQ(FileMode(file), int(c.Mode));
        // Only the locked file, plus the link in the link case, remain in the folder.
        EXPECT_EQ(QDir(FDir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(),
                  c.ThroughALink ? 2 : 1)
            << "no new copy left beside it";
    }
}

// Nothing can be written once the disk is full: the save throws the INI error naming the file, and the
// file keeps every byte it had, the protected passwords included; no half-written copy is left beside it.
TEST_F(SettingsTest, FullDiskKeepsTheFileAndThrows) {
    // Tests that need a full disk are skipped, with the folder's stated reason, when it cannot be
    // mounted.
    TFullFolder disk(Path("disk"));
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QString path = disk.Path() + S("/ordvikagent.ini");
    TOptions o;
    TWindowPlacement p{10, 20, 300, 400, 0};
    LoadSettings(path, o, p);
    o.UrlServer = S("https://сервер.example/");
    o.CertID = S("0A1B2C");
    o.CertPass = S("пин-код");
    o.ProxyPass = S("secret");
    // The first save fits and sets the baseline, with protected passwords, that the failed save
    // must leave intact.
    SaveSettings(path, o, p);
    const std::string saved = ReadFileText(path);
    ASSERT_NE(saved.find("CertID=0A1B2C"), std::string::npos) << saved;
    ASSERT_TRUE(disk.Fill());

    o.UrlServer = S("https://другой.example/");
    p.Left = 50;
    try {
        SaveSettings(path, o, p);
        ADD_FAILURE() << "no exception";
    } catch (const EIniFileException& e) {
        EXPECT_TRUE(e.Message().contains(path)) << e.Message().toStdString();
    }
    // After the failed save the file is unchanged byte for byte, and no other file is left in the
    // folder.
    EXPECT_EQ(ReadFileText(path), saved);
    EXPECT_EQ(disk.Files(), QStringList{S("ordvikagent.ini")});
    TOptions back;
    LoadSettings(path, back, p);
    // The old PIN still decrypts, so the key that protected it was not lost with the failed save.
    EXPECT_EQ(back.CertPass, S("пин-код"));
    EXPECT_EQ(back.UrlServer, S("https://сервер.example/"));
}

// A save writes the file once, whatever it held: one new file closed and one rename into its place,
// also where the older layout is turned into the current one.
TEST_F(SettingsTest, OneSaveWritesTheFileOnce) {
    const struct {
        const char* name;
        QByteArray content; // empty: no file yet
    } cases[] = {
        {"no file yet", {}},
        {"current layout", "[Common]\nWinStatus=0\n[Options]\nLog=1\n[Proxy]\nProxyPort=8080\n"},
        {"older layout in the code page",
         [] {
             // If the fixture cannot be opened the content is empty, and the case runs like "no
             // file yet".
             QFile f(S(ORDVIK_SOURCE_DIR "/tests/data/settings/older-cp1251.ini"));
             return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
         }()},
        {"UTF-16", QByteArray("\xFF\xFE", 2) + Utf16Bytes(S("[Common]\r\nWinStatus=1\r\n"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(Path());
        if (!c.content.isEmpty())
            WriteFileBytes(Path(), c.content);
        TOptions o;
        TWindowPlacement p{10, 20, 300, 400, WindowStateNormal};
        LoadSettings(Path(), o, p);
        o.ProxyPass = S("secret");
        // Watching starts after the load, so only the save's own writes and renames are counted.
        TFolderWrites writes(FDir.path());
        ASSERT_TRUE(writes.Watching());
        SaveSettings(Path(), o, p);
        writes.Collect();
        // One rename and one write, even where the save both converts an older layout and protects
        // a password.
        EXPECT_EQ(writes.Renames(), 1);
        EXPECT_EQ(writes.Writes(), 1);
        EXPECT_EQ(Value("Common", "WinWidth"), QString::number(p.Width));
        EXPECT_EQ(Value("Proxy", "ProxyPort"), QString::number(o.ProxyPort));
        EXPECT_FALSE(TIniFile(Path()).SectionExists(S("Настройки")));
    }
}

// A save that does not fit on the disk whole, though its first keys would, leaves the file as it was:
// never the new window keys beside the old addresses.
TEST_F(SettingsTest, SaveThatCannotBeWrittenWholeLeavesTheFileAsItWas) {
    // The disk holds 4 * 4096 = 16384 bytes.
    TFullFolder disk(Path("disk"), 4 * 4096);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QString path = disk.Path() + S("/ordvikagent.ini");
    TOptions o;
    TWindowPlacement p{10, 20, 300, 400, 0};
    LoadSettings(path, o, p);
    o.UrlServer = S("https://server.example/");
    SaveSettings(path, o, p);
    const std::string saved = ReadFileText(path);

    p.Left = 50;
    // The new copy is written beside the old file before it replaces it, so the two together do
    // not fit and the save must fail.
    o.UrlServer = S("https://server.example/") + QString(14000, u'a'); // four pages beside the old one
    EXPECT_THROW(SaveSettings(path, o, p), EIniFileException);
    // The old text remains, never the new WinX beside the old UrlServer.
    EXPECT_EQ(ReadFileText(path), saved);
    EXPECT_EQ(disk.Files(), QStringList{S("ordvikagent.ini")});
}

TEST_F(SettingsTest, PasswordsRoundTripProtected) {
    TOptions o;
    o.CertPass = S("12345678 Пин");
    // Contains '=', ';', quotes and a trailing space; the protected form brings back every one of
    // them, the trailing space included, unlike the trimmed plain ProxyPass in LoadEdgeCases.
    o.ProxyPass = S("p@ss=;\"' ");
    SaveSettings(Path(), o, TWindowPlacement{});
    const std::string text = ReadFileText(Path());
    EXPECT_EQ(text.find("12345678"), std::string::npos);
    EXPECT_EQ(text.find("p@ss"), std::string::npos);
    EXPECT_TRUE(TDataProtection::IsProtected(Value("Options", "CertPass")));
    EXPECT_TRUE(TDataProtection::IsProtected(Value("Proxy", "ProxyPass")));

    TOptions back;
    TWindowPlacement p;
    LoadSettings(Path(), back, p);
    EXPECT_EQ(back.CertPass, o.CertPass);
    EXPECT_EQ(back.ProxyPass, o.ProxyPass);

    // ReadProxySettings fills only the proxy fields of a fresh TOptions.
    TOptions proxyOnly;
    ReadProxySettings(Path(), proxyOnly);
    EXPECT_EQ(proxyOnly.ProxyPass, o.ProxyPass);
    EXPECT_EQ(proxyOnly.ProxyPort, 0) << "saved as 0 and read back as 0";
    EXPECT_EQ(proxyOnly.CertPass, QString()) << "the updater reads the proxy keys only";
}

TEST_F(SettingsTest, AnotherUsersKeyReadsEmptyAndIsLoggedOnce) {
    TOptions o;
    o.CertPass = S("4321");
    o.ProxyPass = S("proxy-secret");
    SaveSettings(Path(), o, TWindowPlacement{});
    // The same length as a key but different bytes, so it acts as a key that does not match rather
    // than a damaged one.
    QByteArray otherKey(32, '\x11');
    WriteFileBytes(TDataProtection::KeyFilePath(), otherKey);

    // Logging is on so the test can check that each failed password is reported once and no secret
    // is written to the log.
    ProgramOptions.Log = true;
    TOptions back;
    TWindowPlacement p;
    LoadSettings(Path(), back, p);
    EXPECT_EQ(back.CertPass, QString());
    EXPECT_EQ(back.ProxyPass, QString());
    const QString log = LogText();
    EXPECT_EQ(log.count(S("CertPass")), 1) << log.toStdString();
    EXPECT_EQ(log.count(S("ProxyPass")), 1) << log.toStdString();
    EXPECT_FALSE(log.contains(S("4321")));
    EXPECT_FALSE(log.contains(S("proxy-secret")));
    // The stored protected text is kept out of the log as well as the plain passwords.
    EXPECT_FALSE(log.contains(Value("Options", "CertPass")));
}

// The key is not to be had at a start (another user's key, a key file gone for the moment or damaged):
// the passwords read as empty, and the save writes their stored texts back byte for byte, so that they
// read again once the key is back.
TEST_F(SettingsTest, UndecryptablePasswordsSurviveALoadAndSave) {
    // Each case removes the key in a different way after a save made with it.
    const struct {
        const char* name;
        std::function<void(const QString& keyFile)> takeKeyAway;
    } cases[] = {
        {"another user's key", [](const QString& f) { WriteFileBytes(f, QByteArray(32, '\x11')); }},
        {"key file missing", [](const QString& f) { QFile::remove(f); }},
        {"key file damaged", [](const QString& f) { WriteFileBytes(f, "short"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(Path());
        // Removing the key file before the save makes each case protect its passwords under a
        // fresh key.
        QFile::remove(TDataProtection::KeyFilePath());
        TOptions o;
        o.CertID = S("0A1B");
        o.CertPass = S("4321");
        o.ProxyPass = S("proxy-secret");
        SaveSettings(Path(), o, TWindowPlacement{});
        const QString storedPin = Value("Options", "CertPass");
        const QString storedProxy = Value("Proxy", "ProxyPass");
        ASSERT_TRUE(TDataProtection::IsProtected(storedPin));
        // The key's bytes are kept so that it can be put back later.
        const QByteArray key = QByteArray::fromStdString(ReadFileText(TDataProtection::KeyFilePath()));
        c.takeKeyAway(TDataProtection::KeyFilePath());

        TOptions back;
        TWindowPlacement p;
        LoadSettings(Path(), back, p);
        EXPECT_EQ(back.CertPass, QString());
        EXPECT_EQ(back.ProxyPass, QString());
        back.UrlServer = S("https://changed.example/"); // the rest of the file is written as usual
        SaveSettings(Path(), back, p);
        // The unreadable protected texts are written back unchanged, while the rest of the file
        // takes the new values.
        EXPECT_EQ(Value("Options", "CertPass"), storedPin);
        EXPECT_EQ(Value("Proxy", "ProxyPass"), storedProxy);
        EXPECT_EQ(Value("Options", "UrlServer"), S("https://changed.example/"));

        // With the key back, both passwords decrypt to their first values.
        WriteFileBytes(TDataProtection::KeyFilePath(), key);
        TOptions later;
        LoadSettings(Path(), later, p);
        EXPECT_EQ(later.CertPass, S("4321"));
        EXPECT_EQ(later.ProxyPass, S("proxy-secret"));
        // After a load that could decrypt, the Kept fields are empty.
        EXPECT_EQ(later.CertPassKept, QString());
        EXPECT_EQ(later.ProxyPassKept, QString());
    }
}

TEST_F(SettingsTest, UnprotectablePasswordKeepsTheStoredValue) {
    // No Secret Service and no place for a key file.
    WriteFileBytes(Path("plain-file"), "x");
    // XDG_DATA_HOME points at a regular file, so no key file can be made under it.
    qputenv("XDG_DATA_HOME", QFile::encodeName(Path("plain-file")));
    // The stored PIN is in the scrambled form of earlier versions, and the save must keep it as it
    // is.
    const QString oldPin = Scramble(Utf16Bytes(S("1111")));
    WriteText(S("[Common]\nWinStatus=0\n[Options]\nCertPass=") + oldPin + S("\n[Proxy]\nProxyPass=old\n"));
    ProgramOptions.Log = true;
    TOptions o;
    o.CertPass = S("2222");
    o.ProxyPass = S("new-proxy");
    SaveSettings(Path(), o, TWindowPlacement{});
    // Because the new passwords cannot be protected, the stored values stay, and 2222 and
    // new-proxy are never written in plain text.
    EXPECT_EQ(Value("Options", "CertPass"), oldPin);
    EXPECT_EQ(Value("Proxy", "ProxyPass"), S("old"));
    // TOptions() leaves TimeoutNotify at 0, and that value is saved as it is.
    EXPECT_EQ(Value("Options", "TimeoutNotify"), S("0")) << "the other keys are written";
    const QString log = LogText();
    EXPECT_TRUE(log.contains(S("CertPass"))) << log.toStdString();
    EXPECT_FALSE(log.contains(S("2222")));
    EXPECT_FALSE(log.contains(S("new-proxy")));
}

// The older layout keeps the proxy password in plain text; when it cannot be protected, the rewrite
// must not erase it with the older section.
TEST_F(SettingsTest, UnprotectableOlderProxyPasswordMovesToTheNewSectionAsItWas) {
    WriteFileBytes(Path("plain-file"), "x");
    qputenv("XDG_DATA_HOME", QFile::encodeName(Path("plain-file")));
    // The older section holds the proxy password in plain text, and the move to [Proxy] must not
    // lose it.
    WriteText(S("[Содинение]\nАдрес прокси сервера=proxy.local\nПароль прокси сервера=Секрет-1\n"));
    ProgramOptions.Log = true;
    TOptions o;
    TWindowPlacement p;
    LoadSettings(Path(), o, p);
    ASSERT_EQ(o.ProxyPass, S("Секрет-1"));
    SaveSettings(Path(), o, p);
    EXPECT_FALSE(TIniFile(Path()).SectionExists(S("Содинение")));
    // With no key to be had, the password moves to [Proxy] in plain text as it was, and the older
    // section is still erased.
    EXPECT_EQ(Value("Proxy", "ProxyPass"), S("Секрет-1"));
    EXPECT_EQ(Value("Proxy", "ProxyAddr"), S("proxy.local"));
    const QString log = LogText();
    EXPECT_TRUE(log.contains(S("ProxyPass"))) << log.toStdString();
    EXPECT_TRUE(log.contains(S("Содинение"))) << "says where it came from";
    EXPECT_FALSE(log.contains(S("Секрет"))) << "never the password itself";
    TOptions again;
    LoadSettings(Path(), again, p);
    EXPECT_EQ(again.ProxyPass, S("Секрет-1"));
}

TEST(UnscramblePin, Table) {
    const QString pin = Scramble(Utf16Bytes(S("1234")));
    // Lower-case hex digits decode the same as upper-case.
    QString lower = pin.toLower();
    QString badPair = Scramble(Utf16Bytes(S("1")));
    // The first pair becomes "zz", which is not hexadecimal.
    badPair.replace(0, 2, S("zz"));
    QString badDigit = Scramble(Utf16Bytes(S("1")));
    // The first pair's second digit becomes 'g', so that pair alone is bad.
    badDigit.replace(1, 1, S("g"));
    // The bad low byte decodes to the mask and the high byte to 0, so the result is one character
    // whose code is the mask.
    const QString masked{QChar(char16_t(PinScrambleMask))}; // a bad pair is 0 before the mask
    const struct {
        const char* name;
        QString scrambled, pin;
    } cases[] = {
        {"empty", QString(), QString()},
        {"even digit count", pin, S("1234")},
        {"odd digit count: the last digit is ignored", pin + u'7', S("1234")},
        {"lower-case digits", lower, S("1234")},
        {"Cyrillic PIN", Scramble(Utf16Bytes(S("Пин-код"))), S("Пин-код")},
        {"stops at the first zero unit",
         Scramble(Utf16Bytes(S("12")) + QByteArray(2, '\0') + Utf16Bytes(S("34"))), S("12")},
        {"odd byte count: the last byte has a high byte of 0", Scramble(QByteArray("A\0B", 3)), S("AB")},
        {"a pair that is not hexadecimal", badPair, masked},
        {"one digit that is not hexadecimal", badDigit, masked},
        {"long PIN: positions past 255 wrap", Scramble(Utf16Bytes(QString(200, u'9'))), QString(200, u'9')},
        {"a single digit", S("7"), QString()},
    };
    // A single digit has no whole pair, so it gives the empty string; decoding also stops at the
    // first UTF-16 unit that is zero.
    for (const auto& c : cases)
        EXPECT_EQ(UnscramblePin(c.scrambled), c.pin) << c.name;
}

// A CertPass in the scrambled form is read as the plain PIN, and the next save stores it in
// protected form.
TEST_F(SettingsTest, ScrambledCertPassOfAnEarlierVersion) {
    WriteText(S("[Common]\nWinStatus=0\n[Options]\nCertPass=") + Scramble(Utf16Bytes(S("0000"))) + u'\n');
    TOptions o;
    TWindowPlacement p;
    LoadSettings(Path(), o, p);
    EXPECT_EQ(o.CertPass, S("0000"));
    SaveSettings(Path(), o, p);
    EXPECT_TRUE(TDataProtection::IsProtected(Value("Options", "CertPass")));
    TOptions back;
    LoadSettings(Path(), back, p);
    EXPECT_EQ(back.CertPass, S("0000"));
}

// A FIFO planted as the settings file or as the key file is not waited for: the settings file reads
// as unreadable (the defaults, a save that fails, a line in the log), the key as not to be had.
TEST_F(SettingsTest, AFifoAsTheSettingsFileOrTheKeyFileIsNotWaitedFor) {
    // The guard's text names the step that must not block.
    const THangGuard guard("reading the settings from a FIFO");
    ProgramOptions.Log = true;
    // Opening a FIFO to read it blocks until a writer appears, so the load must refuse it instead
    // of opening it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(Path()).constData(), 0600), 0);
    // This exact refusal text must appear once in the log and is also returned by
    // ReadProxySettings.
    const QString refusal = S("Файл ") + Path() + S(" не прочитан: это не обычный файл.");
    TOptions o;
    o.ProxyAddr = S("before");
    TWindowPlacement p;
    p.Left = 7;
    LoadSettings(Path(), o, p);
    // The options fall back to defaults, so ProxyAddr is cleared, while the placement keeps Left
    // 7.
    EXPECT_EQ(p.Left, 7);
    EXPECT_EQ(o.TimeoutNotify, 600000);
    EXPECT_EQ(o.ProxyAddr, QString());
    EXPECT_EQ(LogText().count(refusal), 1) << LogText().toStdString();
    TOptions proxy;
    // ReadProxySettings returns the refusal instead of an empty string, and the port keeps its
    // default.
    EXPECT_EQ(ReadProxySettings(Path(), proxy), refusal);
    EXPECT_EQ(proxy.ProxyPort, 3128);
    // The save throws, and lstat shows the FIFO still there rather than replaced.
    EXPECT_THROW(SaveSettings(Path(), o, p), EIniFileException);
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(Path()).constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    // The second half makes a real settings file with a protected ProxyPass, then replaces the key
    // file with a FIFO.
    ASSERT_TRUE(QFile::remove(Path()));
    TOptions stored;
    stored.ProxyPass = S("proxy-secret");
    SaveSettings(Path(), stored, TWindowPlacement{});
    const QString keyFile = TDataProtection::KeyFilePath();
    ASSERT_TRUE(QFile::remove(keyFile));
    ASSERT_EQ(::mkfifo(QFile::encodeName(keyFile).constData(), 0600), 0);
    TOptions back;
    // The settings file itself reads, so the return is empty; the key failure shows only in the
    // log and in the empty password.
    EXPECT_EQ(ReadProxySettings(Path(), back), QString());
    EXPECT_EQ(back.ProxyPass, QString());
    EXPECT_TRUE(LogText().contains(S("ProxyPass не восстановлен: файл ключа защиты паролей не читается")))
        << LogText().toStdString();
    // Removed so that no later test finds a FIFO at the key path.
    ASSERT_TRUE(QFile::remove(keyFile));
}

TEST_F(SettingsTest, ProxySettingsForTheUpdater) {
    // [Proxy] has only its section line, so the older section's proxy keys are read; the lettered
    // port falls back to 3128.
    WriteText(S("[Содинение]\nАдрес прокси сервера=p\nПорт прокси сервера=x\nПользователь прокси сервера=u\n"
                "Пароль прокси сервера=pw\n[Proxy]\n"));
    TOptions o;
    ReadProxySettings(Path(), o);
    EXPECT_EQ(o.ProxyAddr, S("p"));
    EXPECT_EQ(o.ProxyPort, 3128);
    EXPECT_EQ(o.ProxyUser, S("u"));
    EXPECT_EQ(o.ProxyPass, S("pw"));
    TOptions none;
    // A missing file also leaves the port at 3128.
    ReadProxySettings(Path("absent.ini"), none);
    EXPECT_EQ(none.ProxyPort, 3128);
}
} // namespace
