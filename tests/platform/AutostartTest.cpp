// The XDG autostart entry, checked against GLib's own desktop-entry reader.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "FullFolder.h"
#include "platform/Autostart.h"

#pragma push_macro("signals")
#undef signals
#include <gio/gdesktopappinfo.h>
#pragma pop_macro("signals")

using namespace Qt::StringLiterals;

namespace {
// Cyrillic letters, so the file name and the Name key are checked as UTF-8 and not Latin-1.
const QString Name = u"Веларин"_s;

// Gives an empty array when the file cannot be opened, so a deleted entry compares equal to empty
// content.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the parent folder first, since SetUp removes the autostart folder. A failed ASSERT here
// returns only from this helper, not from the calling test.
void WriteAll(const QString& path, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Writes an owner-executable shell script named ordvikagent into folder and returns its path. The
// folder name carries the characters under test.
QString MakeProgram(const QString& folder) {
    const QString path = folder + u"/ordvikagent"_s;
    EXPECT_TRUE(QDir().mkpath(folder));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// The program a desktop environment would start from the entry: GLib's key-file reading of Exec,
// its shell-style split, then the "%%" field code.
QString ProgramGlibStarts(const QString& entryPath) {
    // If any step fails (file unreadable, no Exec in the Desktop Entry group, unbalanced quotes),
    // program keeps the placeholder, which never equals a real path.
    GKeyFile* file = g_key_file_new();
    QString program = u"<GLib cannot read Exec>"_s;
    gchar* exec = nullptr;
    gchar** argv = nullptr;
    if (g_key_file_load_from_file(file, QFile::encodeName(entryPath).constData(), G_KEY_FILE_NONE, nullptr) &&
        (exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) &&
        g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
        // Only argv[0] counts, so a path split at a blank by wrong quoting shows up as a shorter
        // program.
        program = QString::fromUtf8(argv[0]).replace(u"%%"_s, u"%"_s);
    }
    // g_strfreev and g_free accept null, so the cleanup runs whichever step failed.
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(file);
    return program;
}

class AutostartTest : public ::testing::Test {
protected:
    // Saves XDG_CONFIG_HOME so TearDown can restore it after tests that change or unset it. Also
    // removes the autostart folder, so each test starts without an entry.
    void SetUp() override {
        SavedConfig = qgetenv("XDG_CONFIG_HOME");
        QDir(AutostartFolder()).removeRecursively();
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", SavedConfig); }
    QByteArray SavedConfig;
};
} // namespace

TEST_F(AutostartTest, EntryHoldsNameTypeAndQuotedProgram) {
    const QString program = MakeProgram(qEnvironmentVariable("HOME") + u"/opt/ordvik"_s);
    ASSERT_TRUE(WriteAutostartEntry(Name, program));
    // The entry is Name plus ".desktop" under XDG_CONFIG_HOME/autostart, so the test environment
    // is expected to set that variable.
    EXPECT_EQ(AutostartEntryPath(Name),
              qEnvironmentVariable("XDG_CONFIG_HOME") + u"/autostart/Веларин.desktop"_s);
    // Exact bytes: group header, Type, Name, then the path in double quotes; a plain path needs no
    // escapes.
    EXPECT_EQ(ReadAll(AutostartEntryPath(Name)),
              "[Desktop Entry]\nType=Application\nName=Веларин\nExec=\"" + program.toUtf8() + "\"\n");
    // GLib must accept the file as a desktop entry and read the same Name from it.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(QFile::encodeName(AutostartEntryPath(Name)));
    ASSERT_TRUE(info) << "GLib refuses the entry";
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Веларин");
    g_object_unref(info);
    // A literal backslash takes four: the value's own escape, then the quoting's.
    EXPECT_EQ(DesktopExecValue(uR"(/a b/"q"$x`y\z%w)"_s), uR"("/a b/\\"q\\"\\$x\\`y\\\\z%%w")"_s);
}

// Each folder name holds characters that the Exec quoting, the key-file escapes or the field codes
// treat specially. The path must come back unchanged both from ReadAutostartEntry and from GLib's
// reading.
TEST_F(AutostartTest, ProgramWithReservedCharactersRoundTripsAndGlibStartsIt) {
    const QString base = qEnvironmentVariable("HOME") + u"/progs/"_s;
    const struct {
        const char* name;
        QString folder;
    } cases[] = {
        {"plain", u"plain"_s},
        {"blanks", u"with blanks"_s},
        {"double quote", u"say \"hi\""_s},
        {"dollar and backtick", u"$HOME`id`"_s},
        {"backslash", u"back\\slash"_s},
        {"percent", u"100% sure %u"_s},
        {"shell specials", u"a;b&c|d>e<f*g?h#i(j)k'l~m"_s},
        {"cyrillic and tab", u"Папка\tс табом"_s},
        {"newline", u"line\nbreak"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString program = MakeProgram(base + c.folder);
        // Each case writes over the previous case's entry, so rewriting is exercised too.
        ASSERT_TRUE(WriteAutostartEntry(Name, program));
        EXPECT_EQ(ReadAutostartEntry(Name), program);
        EXPECT_EQ(ProgramGlibStarts(AutostartEntryPath(Name)), program);
    }
}

TEST_F(AutostartTest, ReadsEntriesWrittenByOthers) {
    const struct {
        const char* name;
        QByteArray content;
        std::optional<QString> command;
    } cases[] = {
        {"unquoted", "[Desktop Entry]\nExec=/usr/bin/ordvikagent\n", u"/usr/bin/ordvikagent"_s},
        {"blanks around =, comments, other keys",
         "# made by hand\n[Desktop Entry]\nName=X\nExec =  /usr/bin/ordvikagent  \nType=Application\n",
         u"/usr/bin/ordvikagent"_s},
        {"arguments joined by one blank", "[Desktop Entry]\nExec=\"/a b/agent\"   --x  \"y z\"\n",
         u"/a b/agent --x y z"_s},
        {"string escapes", "[Desktop Entry]\nExec=\"/a\\sb/c\\\\\\\\d\"\n", u"/a b/c\\d"_s},
        {"Exec of another group is not taken",
         "[Desktop Action new]\nExec=/bin/other\n[Desktop Entry]\nExec=/bin/mine\n", u"/bin/mine"_s},
        {"empty Exec", "[Desktop Entry]\nExec=\n", QString()},
        {"no Exec", "[Desktop Entry]\nName=Веларин\n", std::nullopt},
        {"no Desktop Entry group", "Exec=/bin/mine\n", std::nullopt},
        {"open quote", "[Desktop Entry]\nExec=\"/bin/mine\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // WriteAll truncates, so each case replaces the whole previous content.
        WriteAll(AutostartEntryPath(Name), c.content);
        EXPECT_EQ(ReadAutostartEntry(Name), c.command);
    }
}

// An absent entry reads as nullopt and deleting it still reports success. After a write, deleting
// removes the file but not the folder.
TEST_F(AutostartTest, DeleteRemovesTheEntryAndAMissingOneIsNoFailure) {
    EXPECT_FALSE(AutostartEntryExists(Name));
    EXPECT_EQ(ReadAutostartEntry(Name), std::nullopt);
    EXPECT_TRUE(DeleteAutostartEntry(Name));
    ASSERT_TRUE(WriteAutostartEntry(Name, u"/opt/ordvikagent"_s));
    EXPECT_TRUE(AutostartEntryExists(Name));
    EXPECT_TRUE(DeleteAutostartEntry(Name));
    EXPECT_FALSE(AutostartEntryExists(Name));
    EXPECT_TRUE(QDir(AutostartFolder()).exists()); // the folder is shared with other programs
}

// An entry that the desktop's switch has off counts as absent, as the XDG rules have it, and removing
// the entry leaves it as it is: it is off already.
TEST_F(AutostartTest, EntrySwitchedOffByTheDesktopCountsAsAbsentAndStays) {
    // on states whether the desktop would start the entry. GLib's reading is checked against it
    // first, so the expected values follow GLib.
    const struct {
        const char* name;
        QByteArray keys;
        bool on;
    } cases[] = {
        {"Hidden=true", "Hidden=true\n", false},
        {"Hidden with blanks", "Hidden = true \n", false},
        {"Hidden=1", "Hidden=1\n", false},
        {"GNOME's switch off", "X-GNOME-Autostart-enabled=false\n", false},
        {"GNOME's switch off as 0", "X-GNOME-Autostart-enabled=0\n", false},
        {"Hidden=false", "Hidden=false\n", true},
        {"GNOME's switch on", "X-GNOME-Autostart-enabled=true\n", true},
        {"a comment is no switch", "#Hidden=true\n", true},
        {"another group's switch", "[Desktop Action x]\nHidden=true\n", true},
    };
    const QString program = MakeProgram(qEnvironmentVariable("HOME") + u"/opt/ordvik"_s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exec is built with DesktopExecValue, so cases differ only in the appended keys. Those
        // keys land in the Desktop Entry group unless the case opens another group.
        const QByteArray content =
            "[Desktop Entry]\nType=Application\nExec=" + DesktopExecValue(program).toUtf8() + "\n" + c.keys;
        WriteAll(AutostartEntryPath(Name), content);
        GDesktopAppInfo* info =
            g_desktop_app_info_new_from_filename(QFile::encodeName(AutostartEntryPath(Name)));
        ASSERT_TRUE(info);
        // GLib's view: not hidden, and the GNOME switch either absent or true.
        const bool glibOn = !g_desktop_app_info_get_is_hidden(info) &&
                            (!g_desktop_app_info_has_key(info, "X-GNOME-Autostart-enabled") ||
                             g_desktop_app_info_get_boolean(info, "X-GNOME-Autostart-enabled"));
        g_object_unref(info);
        EXPECT_EQ(glibOn, c.on) << "GLib reads the switch otherwise";
        // A switched-off entry reads as nullopt even though its Exec is valid.
        EXPECT_EQ(ReadAutostartEntry(Name), c.on ? std::optional(program) : std::nullopt);
        EXPECT_TRUE(DeleteAutostartEntry(Name));
        // Delete reports success either way. A switched-on entry is gone, so ReadAll gives empty,
        // while a switched-off one is left byte for byte.
        EXPECT_EQ(ReadAll(AutostartEntryPath(Name)), c.on ? QByteArray() : content);
    }
}

// Writing over an entry that is there keeps its other lines and keys and turns the desktop's switches
// on; GLib then starts the program from it.
TEST_F(AutostartTest, RewriteKeepsTheOtherKeysAndTurnsTheSwitchesOn) {
    // The old entry has a comment, extra keys, both switches off and a second group with its own
    // Exec.
    WriteAll(AutostartEntryPath(Name), "# made by the desktop\n"
                                       "[Desktop Entry]\n"
                                       "Name=Старое\n"
                                       "Name[en]=Velarin\n"
                                       "Icon=ordvik\n"
                                       "Exec=/old/ordvikagent\n"
                                       "Hidden=true\n"
                                       "X-GNOME-Autostart-enabled=false\n"
                                       "X-GNOME-Autostart-Delay=5\n"
                                       "\n"
                                       "[Desktop Action x]\n"
                                       "Exec=/bin/other\n");
    const QString program = MakeProgram(qEnvironmentVariable("HOME") + u"/opt/ordvik"_s);
    ASSERT_TRUE(WriteAutostartEntry(Name, program));
    // Comment, key order and the other group stay. Type appears right after the header, Name and
    // Exec take new values, both switches are turned on in place, and Name[en], Icon and the delay
    // key are kept.
    EXPECT_EQ(ReadAll(AutostartEntryPath(Name)), "# made by the desktop\n"
                                                 "[Desktop Entry]\n"
                                                 "Type=Application\n"
                                                 "Name=Веларин\n"
                                                 "Name[en]=Velarin\n"
                                                 "Icon=ordvik\n"
                                                 "Exec=\"" +
                                                     program.toUtf8() +
                                                     "\"\n"
                                                     "Hidden=false\n"
                                                     "X-GNOME-Autostart-enabled=true\n"
                                                     "X-GNOME-Autostart-Delay=5\n"
                                                     "\n"
                                                     "[Desktop Action x]\n"
                                                     "Exec=/bin/other\n");
    EXPECT_EQ(ReadAutostartEntry(Name), program);
    EXPECT_EQ(ProgramGlibStarts(AutostartEntryPath(Name)), program);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(QFile::encodeName(AutostartEntryPath(Name)));
    ASSERT_TRUE(info);
    EXPECT_FALSE(g_desktop_app_info_get_is_hidden(info));
    EXPECT_TRUE(g_desktop_app_info_get_boolean(info, "X-GNOME-Autostart-enabled"));
    g_object_unref(info);
}

// On a full disk the write reports its failure and the entry that was there stays whole.
TEST_F(AutostartTest, FullDiskKeepsTheEntryAndFails) {
    // When the small filesystem cannot be mounted, the test is skipped with the reason TFullFolder
    // gives.
    TFullFolder disk(qEnvironmentVariable("HOME") + u"/disk"_s);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    // Moves the autostart folder onto that filesystem.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(disk.Path()));
    ASSERT_TRUE(WriteAutostartEntry(Name, u"/opt/ordvikagent"_s));
    const QByteArray entry = ReadAll(AutostartEntryPath(Name));
    ASSERT_TRUE(disk.Fill());
    // The 3000-character path makes the new entry much larger than the old one, so it cannot be
    // written in the room the old file already takes.
    EXPECT_FALSE(WriteAutostartEntry(Name, u"/opt/other/"_s + QString(3000, u'x')));
    EXPECT_EQ(ReadAll(AutostartEntryPath(Name)), entry);
    EXPECT_EQ(ReadAutostartEntry(Name), u"/opt/ordvikagent"_s);
    // Hidden files are listed too, so a leftover temporary file beside the entry would show up.
    EXPECT_EQ(QDir(AutostartFolder()).entryList(QDir::Files | QDir::Hidden),
              QStringList{Name + u".desktop"_s})
        << "no copy is left beside it";
}

TEST_F(AutostartTest, FolderFollowsXdgConfigHomeElseHomeConfig) {
    QTemporaryDir other;
    ASSERT_TRUE(other.isValid());
    // The temporary folder goes away with other, and TearDown restores the variable afterwards.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(other.path()));
    EXPECT_EQ(AutostartFolder(), other.path() + u"/autostart"_s);
    ASSERT_TRUE(WriteAutostartEntry(Name, u"/opt/ordvikagent"_s));
    EXPECT_TRUE(QFile::exists(other.path() + u"/autostart/Веларин.desktop"_s));

    // With the variable unset, the folder falls back to HOME/.config/autostart, and the entry
    // written under the temporary folder is not seen there.
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(AutostartFolder(), qEnvironmentVariable("HOME") + u"/.config/autostart"_s);
    EXPECT_FALSE(AutostartEntryExists(Name));
}
