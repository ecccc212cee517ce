/*
 * Checks how the agent picks its start mode from the raw argument tail, the stricter rule when run
 * as root for a user through PKEXEC_UID, the error path of WinMain on a bad tail, the version text
 * and its fallbacks, and the setup of the work folder and its rights. The tests make folders under
 * TestHome, swap the message box handler and the file version source for their own, and change
 * environment variables, then put each of these back.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "TestFiles.h"
#include "TestHome.h"
#include "app/ProgramEntry.h"
#include "app/StartMode.h"
#include "core/Options.h"
#include "core/Version.h"
#include "platform/ShellStart.h"
#include "platform/dialogs/MessageBox.h"

namespace {
// One row of the table: the name is printed when the row fails, and the mode is what
// ChooseStartMode must give for the tail built from args.
struct ModeCase {
    const char* name;
    QStringList args; // after the program name, as the process receives them
    TStartMode expected;
};

// mkpath also makes every folder above and succeeds if the folder is already there, so nested
// names such as "Program Files/Ordvik Agent" work.
QString MakeFolder(const QString& name) {
    const QString path = TestHome() + u'/' + name;
    QDir().mkpath(path);
    return path;
}

// The tail that main takes from a raw argv with these arguments.
QString RawTail(const QStringList& args) {
    // The first element fills argv[0]; the "-style fusion" check below shows that it never reaches
    // the tail.
    QList<QByteArray> bytes{QByteArrayLiteral("ordvikagent")};
    // Each argument becomes the local 8-bit bytes, as the process would receive them.
    for (const QString& arg : args)
        bytes.append(QFile::encodeName(arg));
    // The pointers point into bytes, which lives until CommandLineTail returns; the count is
    // passed, so no terminating null is pushed.
    std::vector<const char*> argv;
    for (const QByteArray& b : bytes)
        argv.push_back(b.constData());
    return CommandLineTail(int(argv.size()), argv.data());
}
} // namespace

TEST(StartMode, ChoiceFromTheWholeRawTail) {
    const QString plain = MakeFolder(QStringLiteral("prog"));
    // Split at each blank, this path becomes several arguments, and the tail joins them again with
    // single blanks; a path with two blanks in a row cannot be rebuilt that way, so twoBlanks is
    // passed as one argument.
    const QString blanks = MakeFolder(QStringLiteral("Program Files/Ordvik Agent"));
    const QString twoBlanks = MakeFolder(QStringLiteral("Program Files/Ordvik  Agent"));
    // An empty plain file, to show that only a folder starts the updater.
    QFile file(TestHome() + QStringLiteral("/file.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Qt's own options are part of the tail: QApplication never sees them.
    const ModeCase cases[] = {
        {"no argument", {}, TStartMode::Normal},
        {"existing folder", {plain}, TStartMode::Updater},
        {"trailing slash", {plain + u'/'}, TStartMode::Updater},
        {"blanks as several arguments", blanks.split(u' '), TStartMode::Updater},
        {"blanks in one argument", {twoBlanks}, TStartMode::Updater},
        {"quoted folder", {u'"' + plain + u'"'}, TStartMode::Invalid},
        {"a file", {file.fileName()}, TStartMode::Invalid},
        {"missing folder", {plain + QStringLiteral("/nope")}, TStartMode::Invalid},
        {"empty argument", {QString()}, TStartMode::Invalid},
        {"two empty arguments", {QString(), QString()}, TStartMode::Invalid},
        {"folder after an empty argument", {QString(), plain}, TStartMode::Invalid},
        {"-style fusion", {QStringLiteral("-style"), QStringLiteral("fusion")}, TStartMode::Invalid},
        {"-reverse", {QStringLiteral("-reverse")}, TStartMode::Invalid},
        {"-session x", {QStringLiteral("-session"), QStringLiteral("x")}, TStartMode::Invalid},
        {"-platform offscreen",
         {QStringLiteral("-platform"), QStringLiteral("offscreen")},
         TStartMode::Invalid},
        {"folder with a Qt option", {plain, QStringLiteral("-reverse")}, TStartMode::Invalid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseStartMode(RawTail(c.args)), c.expected) << c.name;
    // A single argument with two blanks comes back exactly as given, not wrapped in quotes.
    EXPECT_EQ(RawTail({twoBlanks}), twoBlanks) << "used whole, not quoted";
    EXPECT_EQ(RawTail({QStringLiteral("-style"), QStringLiteral("fusion")}), QStringLiteral("-style fusion"));
}

// Run as root for a user (PKEXEC_UID), only the updater's start for the folder of the running
// executable counts, and only when only root can change that executable; the folder made current is
// the one checked, by its path without links.
TEST(StartMode, RunAsRootForAUserOnlyTheOwnRootOnlyFolderStartsTheUpdater) {
    // Only a process with effective uid 0 can check the root rule.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as under pkexec";
    // The uid of the nobody account is put into PKEXEC_UID below, so ChooseStartMode sees a start
    // for a user other than root.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // canonicalFilePath resolves links, so own is the real folder of the test executable.
    const QString executable = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
    const QString own = QFileInfo(executable).absolutePath();
    // The expected mode for the own folder follows whatever ProgramOnlyRootCanChange says of this
    // executable, so the table holds both where only root can change it and where others can.
    const bool rootOnly = !ProgramOnlyRootCanChange(executable).isEmpty();
    const QString link = TestHome() + QStringLiteral("/own");
    // The link lets the test show that a path through a link to the own folder counts as that
    // folder.
    ASSERT_TRUE(QFile::link(own, link));
    const struct {
        const char* name;
        QString tail;
        TStartMode expected;
    } cases[] = {
        {"no argument", {}, TStartMode::Invalid},
        {"its own folder", own, rootOnly ? TStartMode::Updater : TStartMode::Invalid},
        {"its own folder with a trailing slash", own + u'/',
         rootOnly ? TStartMode::Updater : TStartMode::Invalid},
        {"its own folder through a link", link, rootOnly ? TStartMode::Updater : TStartMode::Invalid},
        {"another folder", MakeFolder(QStringLiteral("prog")), TStartMode::Invalid},
        {"the folder above its own", QFileInfo(own).absolutePath(), TStartMode::Invalid},
        {"its executable", executable, TStartMode::Invalid},
    };
    qputenv("PKEXEC_UID", QByteArray::number(nobody->pw_uid));
    for (const auto& c : cases) {
        QString folder;
        // folder gets the folder that was chosen: the canonical own folder whenever the mode is
        // Updater, even for the link and the trailing slash, and empty otherwise.
        EXPECT_EQ(ChooseStartMode(c.tail, &folder), c.expected) << c.name;
        EXPECT_EQ(folder.toStdString(), c.expected == TStartMode::Updater ? own.toStdString() : std::string())
            << c.name;
    }
    // Without PKEXEC_UID the ordinary rules apply again, as the last three checks show.
    qunsetenv("PKEXEC_UID");
    QString folder;
    EXPECT_EQ(ChooseStartMode(QString(), &folder), TStartMode::Normal) << "the user's own start";
    EXPECT_EQ(ChooseStartMode(link + u'/', &folder), TStartMode::Updater);
    // Here the folder is the tail unchanged, link and slash included, unlike under PKEXEC_UID.
    EXPECT_EQ(folder.toStdString(), (link + u'/').toStdString())
        << "the user's updater takes the tail as it stands";
}

TEST(StartMode, BadTailShowsTheErrorBoxAndReturnsZero) {
    QList<TMessageBoxRequest> shown;
    // Records each request and answers Ok, so no real dialog shows and the test can check what
    // would have been shown.
    SetMessageBoxHandler([&](const TMessageBoxRequest& r) {
        shown.append(r);
        return QMessageBox::Ok;
    });
    const int rc = WinMain(*qApp, QStringLiteral("/no/such/folder"));
    // An empty handler puts the ordinary message box back for the later tests.
    SetMessageBoxHandler({});
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].Text, BadStartText);
    EXPECT_EQ(shown[0].Caption, QStringLiteral("Веларин"));
    EXPECT_EQ(shown[0].Icon, QMessageBox::Critical);
    // No main window is made when the tail is bad.
    EXPECT_EQ(MainForm, nullptr);
    EXPECT_FALSE(QFile::exists(TestWorkFolder())) << "nothing may be logged or created";
}

TEST(Version, CompiledAndFallbacks) {
    // With no version source set by the test yet, the compiled text " 1.0" comes back as "1.0".
    EXPECT_EQ(ProgramVersionText(QStringLiteral(" 1.0")), QStringLiteral("1.0"));
    SetFileVersionSource([] { return std::optional<TFileVersion>(TFileVersion{2, 7, 9, 122}); });
    EXPECT_EQ(ProgramVersionText(QStringLiteral(" 1.0")), QStringLiteral("2.7"));
    EXPECT_EQ(FullVersionText(), QStringLiteral("2.7.9.122"));
    SetFileVersionSource([] { return std::optional<TFileVersion>(); });
    // When the source has no version, the compiled text is returned as it is, leading blank
    // included.
    EXPECT_EQ(ProgramVersionText(QStringLiteral(" 1.0")), QStringLiteral(" 1.0"));
    EXPECT_EQ(ProgramVersionText(QStringLiteral("1.0")), QStringLiteral("1.0"));
    // An empty function restores the default source.
    SetFileVersionSource({});
}

TEST(Options, InitialValuesAndWorkFolder) {
    // The global ProgramOptions starts empty and off, before any setup.
    EXPECT_TRUE(ProgramOptions.WorkFolder.isEmpty());
    EXPECT_FALSE(ProgramOptions.Log);
    EXPECT_FALSE(ProgramOptions.Logo);
    EXPECT_EQ(ProgramOptions.TimeoutNotify, 0);
    EXPECT_EQ(ProgramOptions.ProxyPort, 0);
    TOptions options;
    // An empty result means there was no note to log; the new folder gets mode 0700 at once.
    EXPECT_EQ(SetupWorkFolder(options), QString()) << "a new folder is private at once";
    EXPECT_EQ(options.WorkFolder, TestWorkFolder());
    EXPECT_TRUE(QFileInfo(options.WorkFolder).isDir());
    EXPECT_EQ(FileMode(options.WorkFolder), 0700);

    // Without any home the current folder is used.
    const QByteArray home = qgetenv("HOME"), config = qgetenv("XDG_CONFIG_HOME");
    // With both HOME and XDG_CONFIG_HOME unset, SetupWorkFolder falls back to the current folder.
    qunsetenv("HOME");
    qunsetenv("XDG_CONFIG_HOME");
    const QString current = QDir::currentPath();
    const int currentMode = FileMode(current);
    TOptions nowhere;
    EXPECT_EQ(SetupWorkFolder(nowhere), QString());
    qputenv("HOME", home);
    qputenv("XDG_CONFIG_HOME", config);
    EXPECT_EQ(nowhere.WorkFolder, current);
    // The current folder is used but its mode is not tightened.
    EXPECT_EQ(FileMode(current), currentMode) << "the program's folder keeps its rights";
}

// An existing work folder that its group or others may enter is closed to them, and the log line says
// what it was; one that is private already stays as it is, without a line.
TEST(Options, OpenWorkFolderIsTightened) {
    // %1 is the folder path, %2 its old rights as four octal digits.
    const QString tightened = QStringLiteral(
        "Рабочая папка %1 была доступна другим пользователям (права %2), права изменены на 0700.");
    const struct {
        const char* Name;
        mode_t Mode;
        const char* Rights; // as the line names them; none when nothing changes
    } cases[] = {
        {"readable by all", 0755, "0755"},
        {"open to the group", 0770, "0770"},
        {"writable by all, sticky", 01777, "1777"},
        {"private", 0700, nullptr},
        {"private, owner read and enter only", 0500, nullptr},
    };
    ASSERT_TRUE(QDir().mkpath(TestWorkFolder()));
    for (const auto& c : cases) {
        // Each case sets the same work folder to its mode before SetupWorkFolder runs on a fresh
        // TOptions.
        ASSERT_EQ(::chmod(QFile::encodeName(TestWorkFolder()).constData(), c.Mode), 0) << c.Name;
        TOptions options;
        const QString note = SetupWorkFolder(options);
        if (c.Rights) {
            // 01777 is named "1777": the sticky bit is part of the rights in the line.
            EXPECT_EQ(note, tightened.arg(TestWorkFolder(), QString::fromLatin1(c.Rights))) << c.Name;
            EXPECT_EQ(FileMode(TestWorkFolder()), 0700) << c.Name;
        } else {
            EXPECT_EQ(note, QString()) << c.Name;
            // A mode with no group or other bits, even 0500, is left unchanged and gives no line.
            EXPECT_EQ(FileMode(TestWorkFolder()), int(c.Mode)) << c.Name;
        }
    }
}
