/*
 * Exercises CheckManifest and ReadManifest on manifest XML built by small helpers, inside a
 * program-folder fixture that adds a work subfolder. CheckManifest fills FFound with filename and
 * url pairs of update items whose local file is missing or older than the item date, and it
 * reports each step as text plus a code. ReadManifest reads a file into pre_run triples (filename,
 * param, path), update triples (filename, url, date) and delete pairs (name, filename), logging
 * failures. Both poll a stop function, which StopAfterReads scripts by call count. The tests cover
 * required sections, time comparison, encodings, names that leave the program folder and DOCTYPE
 * entities.
 */
#include <gtest/gtest.h>

#include "HangGuard.h"
#include "UpdateTestSupport.h"
#include "core/TextUtils.h"
#include "update/Manifest.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using TCheckLine = std::pair<QString, int>;

// Date and DateSeconds are the same instant: 784111777 seconds after the epoch is 1994-11-06
// 08:49:37 UTC.
const QByteArray Date = QByteArrayLiteral("Sun, 06 Nov 1994 08:49:37 GMT");
constexpr time_t DateSeconds = 784111777;

// Expected log texts, compared literally. NotFound, Older and Current arrive with code 0, Empty
// with -1; CheckFailed's code is left out of comparisons through Texts.
const QString NotFound = QStringLiteral("Локальный файл не найден, необходимо обновить.");
const QString Older = QStringLiteral("Локальный файл младше, необходимо обновить.");
const QString Current = QStringLiteral("Локальный файл не требует обновления.");
const QString CheckFailed = QStringLiteral("Ошибка разбора XML ответа сервера. ");
const QString ReadFailed = QStringLiteral("Ошибка разбора XML.");
const QString Empty = QStringLiteral("XML - не обнаружено обновляемых объектов.");

// Builds one update item with a fixed name "n". Its url is the loopback address plus the file
// name, and the tag parameter lets tests show that the item's element name does not matter.
QByteArray UpdateItem(const QByteArray& fileName, const QByteArray& date = Date,
                      const QByteArray& tag = "file") {
    return "<" + tag + "><name>n</name><filename>" + fileName + "</filename><date>" + date +
           "</date><url>http://127.0.0.1/" + fileName + "</url></" + tag + ">";
}

QByteArray Url(const QByteArray& fileName) {
    return "http://127.0.0.1/" + fileName;
}

// Wraps sections in a root element under a UTF-8 declaration; the prolog goes between the
// declaration and the root, which is where DOCTYPE tests put their declarations.
QByteArray Application(const QByteArray& sections, const QByteArray& prolog = {}) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog + "<application>\n" + sections +
           "</application>\n";
}

QByteArray Section(const QByteArray& name, const QByteArray& items) {
    return "  <" + name + ">\n    " + items + "\n  </" + name + ">\n";
}

// All four sections with only update filled, the shape that both CheckManifest and ReadManifest
// accept.
QByteArray FullManifest(const QByteArray& updateItems, const QByteArray& prolog = {}) {
    return Application(Section("pre_run", {}) + Section("update", updateItems) + Section("post_run", {}) +
                           Section("delete", {}),
                       prolog);
}

// A stop request that arrives once the flag has been read a number of times.
TTerminatedFunc StopAfterReads(int reads) {
    // The counter lives in the mutable lambda, so each call advances it. With reads = 0 the first
    // poll already stops; with reads = 3 polls one to three return false and the fourth returns
    // true.
    return [count = 0, reads]() mutable { return ++count > reads; };
}

bool Never() {
    return false;
}

// The failure line of the check carries whatever system error came last, so only its text is compared.
std::vector<QString> Texts(const std::vector<TCheckLine>& lines) {
    std::vector<QString> texts;
    for (const auto& line : lines)
        texts.push_back(line.first);
    return texts;
}

// Turns UTF-8 literals into a QStringList for direct comparison with the lists the functions fill.
QStringList Strings(std::initializer_list<QByteArray> texts) {
    QStringList list;
    for (const QByteArray& t : texts)
        list << QString::fromUtf8(t);
    return list;
}

} // namespace

class Manifest : public TInProgramFolder {
protected:
    void SetUp() override {
        TInProgramFolder::SetUp();
        ASSERT_TRUE(QDir().mkdir(QStringLiteral("work")));
    }

    // Results are cleared first so that each Check call is judged on its own output.
    void Check(const QByteArray& xml, const TTerminatedFunc& terminated = Never) {
        FFound.clear();
        FCheckLines.clear();
        CheckManifest(
            FFound, xml, [this](const QString& text, int code) { FCheckLines.emplace_back(text, code); },
            terminated);
    }
    // Writes the XML to the fixed manifest path, then reads it through ReadFile, which clears all
    // four lists and the log before calling ReadManifest.
    bool Read(const QByteArray& xml, const TTerminatedFunc& terminated = Never) {
        EXPECT_TRUE(WriteTestFile(ManifestFile(), xml));
        return ReadFile(ManifestFile(), terminated);
    }
    bool ReadFile(const QString& fileName, const TTerminatedFunc& terminated = Never) {
        FPreRun.clear();
        FUpdate.clear();
        FPostRun.clear();
        FDelete.clear();
        FReadLines.clear();
        return ReadManifest(
            FPreRun, FUpdate, FPostRun, FDelete, fileName,
            [this](const QString& text) { FReadLines.push_back(text); }, terminated);
    }
    static QString ManifestFile() { return QStringLiteral("work/ordvikagent.xml"); }
    // Sets the access time to whole seconds and the modification time to seconds plus nanoseconds,
    // the stamp that the check compares with the item date.
    static void MakeFile(const QString& name, time_t seconds, long nanoseconds = 0) {
        ASSERT_TRUE(WriteTestFile(name));
        ASSERT_TRUE(SetTestFileTimes(name, {seconds, 0}, {seconds, nanoseconds}));
    }
    // The line the check writes for an item: the file name, the raw date, the parsed date through
    // DateTimeText in parentheses and the url, joined by " === ", with code 0.
    static TCheckLine ItemLine(const QString& fileName, const QString& date = QString::fromUtf8(Date)) {
        return {fileName + QStringLiteral(" === ") + date + QStringLiteral(" (") +
                    DateTimeText(ParseHttpDate(date)) + QStringLiteral(") === ") +
                    QString::fromUtf8(Url(fileName.toUtf8())),
                0};
    }

    QStringList FFound, FPreRun, FUpdate, FPostRun, FDelete;
    std::vector<TCheckLine> FCheckLines;
    std::vector<QString> FReadLines;
};

// An empty update section gives only the Empty line with code -1, yet the read succeeds. Blanks
// around "  -q  " are kept as given, and an empty <param/> becomes an empty string.
TEST_F(Manifest, EmptyUpdateSectionFindsNothingAndReadsTheOtherSections) {
    const QByteArray xml = Application(
        Section("pre_run", "<cmd><filename>prepare</filename><param>  -q  </param><path>work</path></cmd>") +
        Section("update", {}) +
        Section("post_run", "<cmd><filename>finish</filename><param/><path>.</path></cmd>") +
        Section("delete", "<del><name>file</name><filename>old.bin</filename></del>"));
    Check(xml);
    EXPECT_TRUE(FFound.isEmpty());
    EXPECT_EQ(FCheckLines, (std::vector<TCheckLine>{{Empty, -1}}));

    EXPECT_TRUE(Read(xml));
    EXPECT_TRUE(FReadLines.empty());
    EXPECT_TRUE(FUpdate.isEmpty());
    EXPECT_EQ(FPreRun, Strings({"prepare", "  -q  ", "work"}));
    EXPECT_EQ(FPostRun, Strings({"finish", "", "."}));
    EXPECT_EQ(FDelete, Strings({"file", "old.bin"}));
}

// Element names are matched case-sensitively, so "Update" or "Application" count as absent. The
// check needs only the update section, but the read fails on every case with one ReadFailed line.
// A pre_run nested in <x> also fails the read, so sections must be direct children of the root.
TEST_F(Manifest, SectionsThatMustBePresent) {
    const QByteArray item = UpdateItem("a.bin");
    const QByteArray pre = Section("pre_run", {}), upd = Section("update", item),
                     post = Section("post_run", {}), del = Section("delete", {});
    const struct {
        const char* name;
        QByteArray xml;
        bool checkFinds;
    } cases[] = {
        {"no pre_run", Application(upd + post + del), true},
        {"no post_run", Application(pre + upd + del), true},
        {"no delete", Application(pre + upd + post), true},
        {"no update", Application(pre + post + del), false},
        {"Update in another case", Application(pre + Section("Update", item) + post + del), false},
        {"Application in another case", "<Application>" + pre + upd + post + del + "</Application>", false},
        {"section inside another element", Application("<x>" + pre + "</x>" + upd + post + del), true},
    };
    for (const auto& c : cases) {
        Check(c.xml);
        if (c.checkFinds) {
            EXPECT_EQ(FFound, Strings({"a.bin", Url("a.bin")})) << c.name;
            EXPECT_EQ(FCheckLines.back(), TCheckLine(NotFound, 0)) << c.name;
        } else {
            EXPECT_TRUE(FFound.isEmpty()) << c.name;
            ASSERT_EQ(FCheckLines.size(), 1u) << c.name;
            EXPECT_EQ(FCheckLines[0].first, CheckFailed) << c.name;
        }
        EXPECT_FALSE(Read(c.xml)) << c.name;
        EXPECT_EQ(FReadLines, std::vector<QString>{ReadFailed}) << c.name;
    }
}

// Only the first of same-named sections counts: the second update and the trailing pre_run are
// ignored. Inside an item, too, only the first filename counts.
TEST_F(Manifest, FirstOfSameNamedElementsCounts) {
    const QByteArray xml =
        Application(Section("pre_run", {}) + Section("update", UpdateItem("first.bin")) +
                    Section("update", UpdateItem("x.bin")) + Section("post_run", {}) + Section("delete", {}) +
                    Section("pre_run", "<cmd><filename>never</filename><param/><path/></cmd>"));
    Check(xml);
    EXPECT_EQ(FFound, Strings({"first.bin", Url("first.bin")}));
    EXPECT_TRUE(Read(xml));
    EXPECT_EQ(FUpdate, Strings({"first.bin", Url("first.bin"), Date}));
    EXPECT_TRUE(FPreRun.isEmpty());

    Check(FullManifest("<file><filename>one.bin</filename><filename>two.bin</filename><date>" + Date +
                       "</date><url>u</url></file>"));
    EXPECT_EQ(FFound, Strings({"one.bin", "u"}));
}

// The check ignores the name element, while the read requires it.
TEST_F(Manifest, UpdateItemWithoutNameIsCheckedButNotRead) {
    const QByteArray xml = FullManifest("<file><filename>a.bin</filename><date>" + Date + "</date><url>" +
                                        Url("a.bin") + "</url></file>");
    Check(xml);
    EXPECT_EQ(FFound, Strings({"a.bin", Url("a.bin")}));
    EXPECT_FALSE(Read(xml));
    EXPECT_EQ(FReadLines, std::vector<QString>{ReadFailed});
}

// Anything between items that is not an element is taken as an item and fails. a.bin is still
// found and read before it, and b.bin after it is never reached.
TEST_F(Manifest, CommentOrTextInsideUpdateIsAnItemThatFails) {
    for (const QByteArray& between :
         {QByteArray("<!-- next release -->"), QByteArray("stray text"), QByteArray("<?pi data?>")}) {
        const QByteArray xml = FullManifest(UpdateItem("a.bin") + between + UpdateItem("b.bin"));
        Check(xml);
        EXPECT_EQ(FFound, Strings({"a.bin", Url("a.bin")})) << between.constData();
        EXPECT_EQ(Texts(FCheckLines),
                  (std::vector<QString>{ItemLine(QStringLiteral("a.bin")).first, NotFound, CheckFailed}))
            << between.constData();
        EXPECT_FALSE(Read(xml));
        EXPECT_EQ(FUpdate, Strings({"a.bin", Url("a.bin"), Date}));
        EXPECT_EQ(FReadLines, std::vector<QString>{ReadFailed});
    }
}

// Rows show that a modification time below the date by any fraction, down to a tenth of a
// millisecond (784111776.9999 s), needs an update. An equal time or any later time, even 0.9 ms
// later, does not.
TEST_F(Manifest, ModificationTimeAgainstTheDate) {
    const struct {
        const char* name;
        time_t seconds;
        long nanoseconds;
        bool needsUpdate;
    } cases[] = {
        {"equal", DateSeconds, 0, false},
        {"one second earlier", DateSeconds - 1, 0, true},
        {"one millisecond earlier", DateSeconds - 1, 999000000, true},
        {"a tenth of a millisecond earlier", DateSeconds - 1, 999900000, true},
        {"below a millisecond later", DateSeconds, 900000, false},
        {"half a second later", DateSeconds, 500000000, false},
        {"one day later", DateSeconds + 86400, 0, false},
        {"far earlier", 0, 0, true},
    };
    const QByteArray xml = FullManifest(UpdateItem("ordvikagent"));
    for (const auto& c : cases) {
        MakeFile(QStringLiteral("ordvikagent"), c.seconds, c.nanoseconds);
        Check(xml);
        EXPECT_EQ(FCheckLines, (std::vector<TCheckLine>{ItemLine(QStringLiteral("ordvikagent")),
                                                        {c.needsUpdate ? Older : Current, 0}}))
            << c.name;
        EXPECT_EQ(FFound, c.needsUpdate ? Strings({"ordvikagent", Url("ordvikagent")}) : QStringList())
            << c.name;
        // The read lists an update item only when the check would find it, so a current file
        // leaves FUpdate empty.
        EXPECT_TRUE(Read(xml)) << c.name;
        EXPECT_EQ(FUpdate, c.needsUpdate ? Strings({"ordvikagent", Url("ordvikagent"), Date}) : QStringList())
            << c.name;
        EXPECT_TRUE(FReadLines.empty()) << c.name;
    }
}

// A folder with the item's file name is not taken as the file, so the item is reported as not
// found.
TEST_F(Manifest, FolderNamedAsFileCountsAsMissing) {
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("plugins")));
    const QByteArray xml = FullManifest(UpdateItem("plugins"));
    Check(xml);
    EXPECT_EQ(FFound, Strings({"plugins", Url("plugins")}));
    EXPECT_EQ(FCheckLines.back(), TCheckLine(NotFound, 0));
    EXPECT_TRUE(Read(xml));
    EXPECT_EQ(FUpdate, Strings({"plugins", Url("plugins"), Date}));
}

// For a missing file the read keeps the bad date unchecked, while the check stops at b.bin and
// never reaches c.bin. Once b.bin exists its date must be parsed for the comparison, so the read
// then fails and keeps only a.bin.
TEST_F(Manifest, InvalidDateOfMissingFileIsReadButFailsTheCheck) {
    const QByteArray bad = "31 Feb 2021 10:00:00 GMT";
    const QByteArray xml = FullManifest(UpdateItem("a.bin") + UpdateItem("b.bin", bad) + UpdateItem("c.bin"));
    Check(xml);
    EXPECT_EQ(FFound, Strings({"a.bin", Url("a.bin")}));
    EXPECT_EQ(Texts(FCheckLines),
              (std::vector<QString>{ItemLine(QStringLiteral("a.bin")).first, NotFound, CheckFailed}));
    EXPECT_TRUE(Read(xml));
    EXPECT_EQ(FUpdate, Strings({"a.bin", Url("a.bin"), Date, "b.bin", Url("b.bin"), bad, "c.bin",
                                Url("c.bin"), Date}));

    MakeFile(QStringLiteral("b.bin"), DateSeconds);
    EXPECT_FALSE(Read(xml));
    EXPECT_EQ(FReadLines, std::vector<QString>{ReadFailed});
    EXPECT_EQ(FUpdate, Strings({"a.bin", Url("a.bin"), Date}));
}

// Items of any element name are taken in manifest order, and a CDATA url keeps its & characters as
// written. current.bin is reported as Current and left out of FFound, so six lines are two per
// item.
TEST_F(Manifest, ItemsOfAnyElementNameInManifestOrder) {
    MakeFile(QStringLiteral("current.bin"), DateSeconds);
    const QByteArray xml = Application(
        Section("pre_run", "<cmd><filename>a</filename><param>1</param><path>p</path></cmd>"
                           "<task><filename>b</filename><param>2</param><path>q</path></task>") +
        Section("update", UpdateItem("one.bin", Date, "file") + UpdateItem("current.bin", Date, "lib") +
                              "<item><name/><filename>two.bin</filename><date>" + Date +
                              "</date><url><![CDATA[http://h/two?a=1&b=2]]></url></item>") +
        Section("post_run", "<x><filename>c</filename><param></param><path>r</path></x>") +
        Section(
            "delete",
            "<a><name>File</name><filename>f1</filename></a><b><name>dir</name><filename>d1</filename></b>"));
    Check(xml);
    EXPECT_EQ(FFound, Strings({"one.bin", Url("one.bin"), "two.bin", "http://h/two?a=1&b=2"}));
    EXPECT_EQ(FCheckLines.size(), 6u);
    EXPECT_EQ(FCheckLines[2], ItemLine(QStringLiteral("current.bin")));
    EXPECT_EQ(FCheckLines[3], TCheckLine(Current, 0));

    EXPECT_TRUE(Read(xml));
    EXPECT_EQ(FPreRun, Strings({"a", "1", "p", "b", "2", "q"}));
    EXPECT_EQ(FUpdate, Strings({"one.bin", Url("one.bin"), Date, "two.bin", "http://h/two?a=1&b=2", Date}));
    EXPECT_EQ(FPostRun, Strings({"c", "", "r"}));
    EXPECT_EQ(FDelete, Strings({"File", "f1", "dir", "d1"}));
}

// The parsed date in the item line is the UTC clock of the text, not shifted to the local zone.
TEST_F(Manifest, ItemLineShowsTheDateUnconverted) {
    // A zone far from UTC is set so that any shift to local time would change the shown clock; the
    // expected text uses a plain QDateTime holding the text's own clock.
    qputenv("TZ", "Asia/Vladivostok");
    ::tzset();
    Check(FullManifest(UpdateItem("a.bin")));
    ASSERT_FALSE(FCheckLines.empty());
    const QString expected = QStringLiteral("a.bin === ") + QString::fromUtf8(Date) + QStringLiteral(" (") +
                             DateTimeText(QDateTime(QDate(1994, 11, 6), QTime(8, 49, 37))) +
                             QStringLiteral(") === ") + QString::fromUtf8(Url("a.bin"));
    EXPECT_EQ(FCheckLines[0], TCheckLine(expected, 0));
}

// Each value must be a single text node: a child element, a comment beside the text, a missing url
// and a url given as an attribute all fail both the check and the read.
TEST_F(Manifest, ValueMustBePlainText) {
    const struct {
        const char* name;
        QByteArray item;
    } cases[] = {
        {"element inside",
         "<file><name/><filename><b>a.bin</b></filename><date>" + Date + "</date><url>u</url></file>"},
        {"comment beside text",
         "<file><name/><filename>a.bin<!-- c --></filename><date>" + Date + "</date><url>u</url></file>"},
        {"no url", "<file><name/><filename>a.bin</filename><date>" + Date + "</date></file>"},
        {"url as attribute",
         "<file url=\"u\"><name/><filename>a.bin</filename><date>" + Date + "</date></file>"},
    };
    for (const auto& c : cases) {
        Check(FullManifest(c.item));
        EXPECT_TRUE(FFound.isEmpty()) << c.name;
        EXPECT_EQ(Texts(FCheckLines), std::vector<QString>{CheckFailed}) << c.name;
        EXPECT_FALSE(Read(FullManifest(c.item))) << c.name;
        EXPECT_EQ(FReadLines, std::vector<QString>{ReadFailed}) << c.name;
    }
}

TEST_F(Manifest, UnreadableDocuments) {
    // Empty input, an unclosed root, plain text and two roots each give exactly one failure line
    // from each function.
    for (const QByteArray& xml : {QByteArray(), QByteArray("<application><update>"), QByteArray("not xml"),
                                  QByteArray("<application/><application/>")}) {
        Check(xml);
        EXPECT_EQ(Texts(FCheckLines), std::vector<QString>{CheckFailed}) << xml.constData();
        EXPECT_FALSE(Read(xml)) << xml.constData();
        EXPECT_EQ(FReadLines, std::vector<QString>{ReadFailed});
    }
    // A missing manifest file gives only ReadFailed.
    EXPECT_FALSE(ReadFile(QStringLiteral("work/missing.xml")));
    EXPECT_EQ(FReadLines, std::vector<QString>{ReadFailed});
    // Nothing but a regular file is read, and a FIFO is not waited for.
    const THangGuard guard("reading a manifest that is no file");
    // Opening a FIFO for reading would block until a writer appears, so the test only ends if the
    // read refuses it by its type. Both the folder and the FIFO log a "not a regular file" line,
    // then ReadFailed.
    ASSERT_EQ(::mkfifo("work/fifo.xml", 0600), 0);
    for (const QString& name : {QStringLiteral("work"), QStringLiteral("work/fifo.xml")}) {
        EXPECT_FALSE(ReadFile(name));
        EXPECT_EQ(FReadLines, (std::vector<QString>{QStringLiteral("Файл ") + name +
                                                        QStringLiteral(" не прочитан: это не обычный файл."),
                                                    ReadFailed}));
    }
}

// Encoding must come from the document's own declaration. The windows-1251 bytes are built by
// mapping the lower-case Cyrillic range U+0430 to U+044F onto 0xE0 to 0xFF, so U+043E becomes
// 0xEE, and the rest of the name is ASCII.
TEST_F(Manifest, EncodingComesFromTheDocument) {
    const QString name = QStringLiteral("обновление.bin");
    QByteArray cp1251Name;
    for (const QChar c : name)
        cp1251Name += c.unicode() >= 0x430 && c.unicode() <= 0x44F ? char(0xE0 + c.unicode() - 0x430)
                                                                   : char(c.unicode());
    QByteArray cp1251 = FullManifest(UpdateItem(cp1251Name));
    // The declaration is rewritten after the bytes are built, so the document names the encoding
    // it is actually in.
    cp1251.replace("UTF-8", "windows-1251");

    const QString utf16Text =
        QString::fromUtf8(FullManifest(UpdateItem(name.toUtf8())).replace("UTF-8", "UTF-16"));
    // The second variant starts with the FF FE byte order mark followed by the raw 16-bit units;
    // both variants must give back the same Unicode file name.
    QByteArray utf16("\xFF\xFE", 2);
    utf16.append(reinterpret_cast<const char*>(utf16Text.utf16()), utf16Text.size() * 2);

    for (const QByteArray& xml : {cp1251, utf16}) {
        Check(xml);
        ASSERT_EQ(FFound.size(), 2);
        EXPECT_EQ(FFound[0], name);
        EXPECT_TRUE(Read(xml));
        ASSERT_EQ(FUpdate.size(), 3);
        EXPECT_EQ(FUpdate[0], name);
    }
}

// The stop function is polled at fixed points: at the start, after the load, then before each
// item.
TEST_F(Manifest, StopRequests) {
    const QByteArray xml = Application(
        Section("pre_run",
                "<c><filename>a</filename><param/><path/></c><c><filename>b</filename><param/><path/></c>") +
        Section("update", UpdateItem("a.bin") + UpdateItem("b.bin")) + Section("post_run", {}) +
        Section("delete", {}));

    // Already there: nothing is loaded, nothing written.
    Check(xml, StopAfterReads(0));
    EXPECT_TRUE(FCheckLines.empty());
    EXPECT_TRUE(ReadFile(QStringLiteral("work/missing.xml"), StopAfterReads(0)));
    EXPECT_TRUE(FReadLines.empty());

    // Noticed after the load.
    Check(xml, StopAfterReads(1));
    ASSERT_EQ(FCheckLines.size(), 1u);
    EXPECT_EQ(FCheckLines[0].first, QStringLiteral("XML - не удалось загрузить скачаный XML для разбора."));
    EXPECT_FALSE(Read(xml, StopAfterReads(1)));
    EXPECT_EQ(FReadLines,
              std::vector<QString>{QStringLiteral("Не удалось загрузить скачаный XML для разбора.")});

    // Before the second item: start, after load, before the first item.
    Check(xml, StopAfterReads(3));
    EXPECT_EQ(FFound, Strings({"a.bin", Url("a.bin")}));
    EXPECT_TRUE(Read(xml, StopAfterReads(3)));
    EXPECT_EQ(FPreRun, Strings({"a", "", ""}));
    EXPECT_TRUE(FUpdate.isEmpty());

    // The later sections are still looked up after the stop.
    const QByteArray noDelete =
        Application(Section("pre_run", "<c><filename>a</filename><param/><path/></c>") +
                    Section("update", {}) + Section("post_run", {}));
    // Stopping before the first pre_run item still fails the read, because the missing delete
    // section is looked up after the stop.
    EXPECT_FALSE(Read(noDelete, StopAfterReads(2)));
    EXPECT_EQ(FReadLines, std::vector<QString>{ReadFailed});
}

// A name is taken as the program folder's walk takes it: only one that leads out by its text is
// refused, for files to update and delete and for commands alike, before anything is opened.
TEST_F(Manifest, NamesThatLeaveTheProgramFolderAreRejected) {
    // inside is the absolute current folder. inside + "x.bin", with no separator, names a sibling
    // path that shares the prefix and is refused, while inside + "/sub/../x.bin" stays within.
    // Backslashes count as separators too, so "..\\x.bin" and "\\x.bin" are refused and inside +
    // "\\x.bin" is accepted.
    const QByteArray inside = QFile::encodeName(QDir::currentPath());
    const QString outside = FFolder.path() + QStringLiteral("/../outside.bin");
    for (const QByteArray& bad :
         {QByteArray("../outside.bin"), outside.toUtf8(), QByteArray("sub/../../x.bin"),
          QByteArray("..\\x.bin"), QByteArray("sub\\..\\..\\x.bin"), QByteArray("\\x.bin"), QByteArray(".."),
          QByteArray("/etc/shadow"), inside + "/../x.bin", inside + "x.bin"}) {
        const QString line = QStringLiteral("Имя файла \"") + QString::fromUtf8(bad) +
                             QStringLiteral("\" выходит за пределы папки программы.");
        // A refused name gives the second of four check lines with code -1, and the item after it
        // is still checked. The read logs only that line, with no ReadFailed, yet keeps
        // sub/inner.bin.
        const QByteArray xml = FullManifest(UpdateItem(bad) + UpdateItem("sub/inner.bin"));
        Check(xml);
        EXPECT_EQ(FFound, Strings({"sub/inner.bin", Url("sub/inner.bin")})) << bad.constData();
        ASSERT_EQ(FCheckLines.size(), 4u) << bad.constData();
        EXPECT_EQ(FCheckLines[1], TCheckLine(line, -1));

        EXPECT_FALSE(Read(xml)) << bad.constData();
        EXPECT_EQ(FReadLines, std::vector<QString>{line});
        EXPECT_EQ(FUpdate, Strings({"sub/inner.bin", Url("sub/inner.bin"), Date}));

        const QByteArray deleting =
            Application(Section("pre_run", {}) + Section("update", {}) + Section("post_run", {}) +
                        Section("delete", "<d><name>file</name><filename>" + bad + "</filename></d>"));
        EXPECT_FALSE(Read(deleting)) << bad.constData();
        EXPECT_EQ(FReadLines, std::vector<QString>{line});
        EXPECT_TRUE(FDelete.isEmpty());

        // The same name in pre_run and in post_run is refused in each section, giving two lines
        // and leaving both command lists empty.
        const QByteArray command = "<c><filename>" + bad + "</filename><param/><path/></c>";
        const QByteArray running = Application(Section("pre_run", command) + Section("update", {}) +
                                               Section("post_run", command) + Section("delete", {}));
        EXPECT_FALSE(Read(running)) << bad.constData();
        EXPECT_EQ(FReadLines, (std::vector<QString>{line, line}));
        EXPECT_TRUE(FPreRun.isEmpty());
        EXPECT_TRUE(FPostRun.isEmpty());
    }
    // Only a whole ".." component that climbs above the start counts, so "..hidden.bin", "a..b/c"
    // and "sub/../x.bin" pass. Each passing name is found as missing and fills every list.
    for (const QByteArray& good :
         {QByteArray("..hidden.bin"), QByteArray("a..b/c"), QByteArray("./x.bin"), QByteArray("sub/../x.bin"),
          inside + "/sub/x.bin", inside + "/sub/../x.bin", inside + "\\x.bin"}) {
        Check(FullManifest(UpdateItem(good)));
        EXPECT_EQ(FFound.size(), 2) << good.constData();
        const QByteArray command = "<c><filename>" + good + "</filename><param/><path/></c>";
        EXPECT_TRUE(Read(Application(
            Section("pre_run", command) + Section("update", UpdateItem(good)) + Section("post_run", command) +
            Section("delete", "<d><name>file</name><filename>" + good + "</filename></d>"))))
            << good.constData();
        EXPECT_TRUE(FReadLines.empty());
        EXPECT_EQ(FPreRun.size(), 3);
        EXPECT_EQ(FUpdate.size(), 3);
        EXPECT_EQ(FPostRun.size(), 3);
        EXPECT_EQ(FDelete.size(), 2);
    }
}

// A manifest may declare entities that point at local files or at the network: none is fetched, none
// is expanded into a value, and nested entities cannot blow up.
TEST_F(Manifest, HostileDoctypeIsNeitherFetchedNorExpanded) {
    // Both files are watched for opening and access, so any attempt by the parser to read them
    // leaves an inotify event.
    const QString secret = FFolder.path() + QStringLiteral("/secret.txt");
    const QString dtd = FFolder.path() + QStringLiteral("/secret.dtd");
    ASSERT_TRUE(WriteTestFile(secret, "a.bin"));
    ASSERT_TRUE(WriteTestFile(dtd, "<!ENTITY leak \"a.bin\">"));

    const int notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(notify, 0);
    ASSERT_GE(::inotify_add_watch(notify, QFile::encodeName(secret).constData(), IN_OPEN | IN_ACCESS), 0);
    ASSERT_GE(::inotify_add_watch(notify, QFile::encodeName(dtd).constData(), IN_OPEN | IN_ACCESS), 0);

    // The zeroed address binds the listener to a free loopback port, which getsockname then
    // reports. The socket is non-blocking, so accept returns -1 at once if nothing connected.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const QByteArray http = "http://127.0.0.1:" + QByteArray::number(ntohs(address.sin_port)) + "/x";

    const QByteArray fileUrl = "file://" + QFile::encodeName(secret);
    const QByteArray dtdUrl = "file://" + QFile::encodeName(dtd);
    // lol0 is "lol", and each lolN holds ten references to lol(N-1), so a full expansion of lol9
    // would be 10^9 copies, or 3·10^9 characters.
    QByteArray laughs = "<!DOCTYPE application [<!ENTITY lol0 \"lol\">";
    for (int i = 1; i <= 9; ++i)
        laughs += "<!ENTITY lol" + QByteArray::number(i) + " \"" +
                  QByteArray("&lol" + QByteArray::number(i - 1) + ";").repeated(10) + "\">";
    laughs += "]>\n";

    const struct {
        const char* name;
        QByteArray prolog;
        QByteArray fileName;
    } rejected[] = {
        {"external file entity", "<!DOCTYPE application [<!ENTITY x SYSTEM \"" + fileUrl + "\">]>\n", "&x;"},
        {"external http entity", "<!DOCTYPE application [<!ENTITY x SYSTEM \"" + http + "\">]>\n", "&x;"},
        {"internal entity", "<!DOCTYPE application [<!ENTITY x \"a.bin\">]>\n", "&x;"},
        {"billion laughs", laughs, "&lol9;"},
        {"entity from parameter entity",
         "<!DOCTYPE application [<!ENTITY % p SYSTEM \"" + dtdUrl + "\"> %p;]>\n", "&leak;"},
    };
    // Every form of declared entity must fail both calls with nothing found, whether it is
    // internal, external, nested or pulled in through a parameter entity.
    for (const auto& c : rejected) {
        const QByteArray xml = FullManifest(UpdateItem(c.fileName), c.prolog);
        Check(xml);
        EXPECT_TRUE(FFound.isEmpty()) << c.name;
        EXPECT_EQ(Texts(FCheckLines), std::vector<QString>{CheckFailed}) << c.name;
        EXPECT_FALSE(Read(xml)) << c.name;
        EXPECT_EQ(FReadLines, std::vector<QString>{ReadFailed}) << c.name;
    }

    // An external subset is never loaded; the manifest itself stays usable.
    Check(FullManifest(UpdateItem("b.bin"), "<!DOCTYPE application SYSTEM \"" + dtdUrl + "\">\n"));
    // A manifest whose DOCTYPE names an external subset must still yield its item.
    EXPECT_EQ(FFound, Strings({"b.bin", Url("b.bin")}));

    // A non-blocking read of the inotify descriptor returns -1 with EAGAIN when no event is
    // queued. errno is saved at once because the assertions that follow may change it.
    char events[4096];
    const ssize_t eventBytes = ::read(notify, events, sizeof events);
    const int readError = errno;
    EXPECT_EQ(eventBytes, -1) << "a local file was opened by the parser";
    EXPECT_EQ(readError, EAGAIN);
    // accept returns -1 on the non-blocking listener only when no connection is waiting, so any
    // fetch over the network would show here.
    EXPECT_EQ(::accept(listener, nullptr, nullptr), -1) << "the parser connected to the network";
    ::close(listener);
    ::close(notify);
}
