/*
 * Tests AnalyseResponse by feeding it answer bodies and checking four things: its result, the log
 * lines after the opening one, the rows left in MSGLIST, and the thread's RefreshTimeout and
 * LastError. The bodies cover UTF-8, windows-1251, malformed, hostile and very large answers. Each
 * case first calls Reset, so it starts from the same three seeded rows and a RefreshTimeout of 30.
 * The Analyse helper checks the opening log line and strips it before the case compares the rest.
 * Bounds on time, entity expansion, external files, nesting, attribute and name counts, and
 * address space are checked one test each; the address-space test runs in a child process of this
 * binary.
 */
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QUrl>
#include <sys/resource.h>

#include "../../bench/ProcessMemory.h"
#include "ChildTest.h"
#include "PollingTestSupport.h"
#include "TestFiles.h"
#include "TestHome.h"
#include "platform/XmlStream.h"
#include "polling/AnswerAnalysis.h"

namespace {

// Cyrillic and ASCII text in the single-byte code page that older servers answer in.
QByteArray ToCp1251(const QString& text) {
    // ASCII passes through unchanged, and U+0410..U+044F map in order onto 0xC0..0xFF, so U+0410
    // gives 0xC0 and U+044F gives 0xFF. Any other character records a test failure and is dropped
    // from the output.
    QByteArray bytes;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80)
            bytes += static_cast<char>(u);
        else if (u >= 0x0410 && u <= 0x044F)
            bytes += static_cast<char>(0xC0 + (u - 0x0410));
        else if (u == 0x0401)
            bytes += static_cast<char>(0xA8);
        else if (u == 0x0451)
            bytes += static_cast<char>(0xB8);
        else
            ADD_FAILURE() << "no cp1251 byte for U+" << std::hex << static_cast<int>(u);
    }
    return bytes;
}

// QByteArray(const char*) copies the bytes up to the terminating NUL with no conversion, so the
// body is exactly the literal's bytes, byte-order mark included.
QByteArray Utf8(const char* text) {
    return QByteArray(text);
}

// The second member is the log code. The OnLog handlers below react to -1 as a failure line. The
// text is compared exactly, so the trailing space after the period is part of what is expected.
const TLogLine ParseFailure{QStringLiteral("Ошибка разбора XML ответа сервера. "), -1};
const TLogLine NoItems{QStringLiteral("XML - не обнаружено обновляемых объектов."), 0};

// Exec, Seed, Row, Count, Log, Thread and Db come from TPollingDbTest; this fixture only adds the
// seeding and comparison helpers the cases share.
class AnswerAnalysisTest : public TPollingDbTest {
public:
    // An unread row that needs no acknowledgement (900), a read one (901) and an unread one that needs
    // acknowledgement (902): a complete analysis deletes only the first unless the answer lists it.
    void Reset() {
        // Every row is cleared first, so after Reset the table holds exactly the three seeded rows
        // and Count() gives 3.
        Exec(QStringLiteral("DELETE FROM MSGLIST"));
        Seed(900, 0);
        Seed(901, 0, QStringLiteral("2024-01-01 00:00:00"));
        Seed(902, 1);
        Log.Clear();
        // 30 is a value no answer sets, so a case can tell whether refresh_timeout changed it or
        // left it alone.
        Thread.RefreshTimeout = 30;
    }
    // AnalyseResponse must log at least the opening line. If the log is empty a failure is
    // recorded, but the result is still returned so the case's own checks run.
    bool Analyse(const QByteArray& body) {
        const bool result = AnalyseResponse(Thread, body);
        EXPECT_FALSE(Log.Lines.empty());
        if (!Log.Lines.empty()) {
            EXPECT_EQ(Log.Lines.front(),
                      (TLogLine{QStringLiteral("Анализ и сохранение полученных данных."), 0}));
            Log.Lines.erase(Log.Lines.begin());
        }
        return result;
    }
    // An absent row gives "<no row>" and a NULL column gives "<NULL>", so both can be compared as
    // plain strings.
    QString Column(qint64 hid, const char* column) {
        const std::optional<TRow> row = Row(hid);
        if (!row)
            return QStringLiteral("<no row>");
        return row->at(QString::fromLatin1(column)).value_or(QStringLiteral("<NULL>"));
    }
    // This is the state of a failed analysis: the three seeded rows are still there and none
    // carries a deletion mark.
    void ExpectUntouched() {
        EXPECT_EQ(Count(), 3);
        EXPECT_EQ(Count(QStringLiteral("ISDEL<>0")), 0);
    }
    // This is the state of a complete analysis that lists none of the seeded rows: only 900 is
    // deleted, and no row is left marked.
    void ExpectSettled() {
        EXPECT_FALSE(Row(900)) << "unread row without acknowledgement that the answer no longer lists";
        EXPECT_TRUE(Row(901));
        EXPECT_TRUE(Row(902));
        EXPECT_EQ(Count(QStringLiteral("ISDEL<>0")), 0);
    }
};

// One row of the Answers table; a null Check means the result and the log lines are all the case
// tests.
struct TAnswerCase {
    const char* Name;
    QByteArray Body;
    bool Result;
    std::vector<TLogLine> Lines; // after the opening line
    std::function<void(AnswerAnalysisTest&)> Check;
};

} // namespace

// Each case runs on a freshly reset table, so an earlier case's rows or timeout cannot leak into a
// later one.
TEST_F(AnswerAnalysisTest, Answers) {
    const TAnswerCase cases[] = {
        {"newer layout, UTF-8",
         Utf8("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<status version=\"2\" refresh_timeout=\"15\">\n"
              "  <doc type=\"int\"><hid>101</hid><chid>7</chid><date>01.02.2024</date><subject>Тема</subject>"
              "<text>Текст &amp; "
              "ещё</text><link>http://h/d?a=1&amp;b=2</link><brow>1</brow><code>9</code></doc>\n"
              "  <doc><hid>102</hid><chid></chid><date>d</date><subject>S</subject><text>T</text></doc>\n"
              "</status>\n"),
         true,
         {},
         [](AnswerAnalysisTest& t) {
             // The refresh_timeout attribute of status replaces the 30 set by Reset.
             EXPECT_EQ(t.Thread.RefreshTimeout.load(), 15u);
             EXPECT_EQ(t.Column(101, "MSGVERSION"), QStringLiteral("2"));
             EXPECT_EQ(t.Column(101, "ISCHECK"), QStringLiteral("0"));
             EXPECT_EQ(t.Column(101, "CHID"), QStringLiteral("7"));
             // MSGBODY joins subject, date and text with newlines, and &amp; in the text is stored
             // as a plain &.
             EXPECT_EQ(t.Column(101, "MSGBODY"), QStringLiteral("Тема\n01.02.2024\nТекст & ещё"));
             EXPECT_EQ(t.Column(101, "LINK"), QStringLiteral("http://h/d?a=1&b=2"));
             EXPECT_EQ(t.Column(101, "BROW"), QStringLiteral("1"));
             EXPECT_EQ(t.Column(101, "CODE"), QStringLiteral("<NULL>")) << "the newer layout carries no code";
             // A doc without a type is stored with ISCHECK 1, while type="int" on doc 101 gives 0.
             // An empty chid is stored as 0, not NULL.
             EXPECT_EQ(t.Column(102, "ISCHECK"), QStringLiteral("1"));
             EXPECT_EQ(t.Column(102, "CHID"), QStringLiteral("0"));
             t.ExpectSettled();
         }},
        {"older layout, windows-1251",
         ToCp1251(
             QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\"?>"
                            "<status type=\"INT\"><doc type=\"ext\"><hid>5</hid><chid>3</chid><code>01</code>"
                            "<name>Иванов Иван</name><date>д</date><smgs>Документ 5</smgs>"
                            "<subject>не читается</subject></doc></status>")),
         true,
         {},
         [](AnswerAnalysisTest& t) {
             EXPECT_EQ(t.Thread.RefreshTimeout.load(), 30u) << "no refresh_timeout keeps the earlier value";
             // No version attribute on status selects the older layout, whose rows carry no
             // MSGVERSION.
             EXPECT_EQ(t.Column(5, "MSGVERSION"), QStringLiteral("<NULL>"));
             EXPECT_EQ(t.Column(5, "ISCHECK"), QStringLiteral("0")) << "the type of status counts";
             EXPECT_EQ(t.Column(5, "NAME"), QStringLiteral("Иванов Иван"));
             EXPECT_EQ(t.Column(5, "CODE"), QStringLiteral("01"));
             EXPECT_EQ(t.Column(5, "MSGSUBJECT"), QStringLiteral("<NULL>"));
             // The older layout builds MSGBODY from the labelled smgs and date, followed by the
             // name, and ignores subject.
             EXPECT_EQ(t.Column(5, "MSGBODY"), QStringLiteral("Документ: Документ 5\nДата: д\nИванов Иван"));
             t.ExpectSettled();
         }},
        {"UTF-8 with byte-order mark",
         Utf8("\xEF\xBB\xBF<status version=\"1\"><doc><hid>7</hid><text>ёж</text></doc></status>"),
         true,
         {},
         [](AnswerAnalysisTest& t) { EXPECT_EQ(t.Column(7, "MSGTEXT"), QStringLiteral("ёж")); }},
        {"refresh_timeout 0",
         Utf8("<status refresh_timeout=\"0\"/>"),
         true,
         {NoItems},
         [](AnswerAnalysisTest& t) {
             // Zero is taken as a value, unlike an empty attribute, which keeps 30, or letters,
             // which fail the whole analysis.
             EXPECT_EQ(t.Thread.RefreshTimeout.load(), 0u);
             t.ExpectSettled();
         }},
        {"refresh_timeout empty",
         Utf8("<status refresh_timeout=\"\"></status>"),
         true,
         {NoItems},
         [](AnswerAnalysisTest& t) { EXPECT_EQ(t.Thread.RefreshTimeout.load(), 30u); }},
        {"refresh_timeout letters",
         Utf8("<status refresh_timeout=\"soon\" version=\"1\"><doc><hid>1</hid></doc></status>"),
         false,
         {ParseFailure},
         [](AnswerAnalysisTest& t) {
             // A refresh_timeout that is not a number is a parse failure, so nothing else in the
             // answer is applied.
             EXPECT_EQ(t.Thread.RefreshTimeout.load(), 30u);
             t.ExpectUntouched();
         }},
        {"empty version selects the older layout",
         Utf8("<status version=\"\" type=\"ext\"><doc "
              "type=\"int\"><hid>8</hid><code>02</code><subject>S</subject>"
              "</doc></status>"),
         true,
         {},
         [](AnswerAnalysisTest& t) {
             // The empty version counts as absent. As in the older layout above, code is stored
             // and subject dropped, and with status type "ext" the row gets ISCHECK 1 even though
             // doc says "int".
             EXPECT_EQ(t.Column(8, "CODE"), QStringLiteral("02"));
             EXPECT_EQ(t.Column(8, "MSGSUBJECT"), QStringLiteral("<NULL>"));
             EXPECT_EQ(t.Column(8, "MSGVERSION"), QStringLiteral("<NULL>"));
             EXPECT_EQ(t.Column(8, "ISCHECK"), QStringLiteral("1"));
         }},
        {"items by lower-cased name",
         Utf8("<status "
              "version=\"1\"><DOC><hid>11</hid></DOC><Doc><hid>12</hid></Doc><docs><hid>13</hid></docs>"
              "<p:doc xmlns:p=\"urn:p\"><hid>14</hid></p:doc></status>"),
         true,
         {},
         [](AnswerAnalysisTest& t) {
             // Items are recognised by the element name compared without regard to case: DOC and
             // Doc are items, while docs and p:doc are not.
             EXPECT_TRUE(t.Row(11));
             EXPECT_TRUE(t.Row(12));
             EXPECT_FALSE(t.Row(13));
             EXPECT_FALSE(t.Row(14)) << "doc with a prefix is no item";
         }},
        {"prefixed status and values",
         Utf8(
             "<n:status xmlns:n=\"urn:n\" version=\"3\"><doc><n:hid>21</n:hid><hid>99</hid><n:text>T</n:text>"
             "</doc></n:status>"),
         true,
         {},
         [](AnswerAnalysisTest& t) {
             // A prefixed status root is accepted, and a prefixed hid or text counts as the field.
             EXPECT_EQ(t.Column(21, "MSGTEXT"), QStringLiteral("T"));
             EXPECT_EQ(t.Column(21, "MSGVERSION"), QStringLiteral("3"));
             EXPECT_FALSE(t.Row(99)) << "the first match wins";
         }},
        {"CDATA, nested elements and mixed content",
         Utf8("<status version=\"1\"><doc><hid>31</hid><subject><b>x</b></subject>"
              "<text><![CDATA[<b>жирный</b> & co]]></text><link>a<![CDATA[b]]></link><brow>  </brow>"
              "<date><!-- c --></date></doc></status>"),
         true,
         {},
         [](AnswerAnalysisTest& t) {
             // The CDATA content is stored verbatim. A subject holding an element, a link mixing
             // text and CDATA, a blank brow and a date holding only a comment are all stored as
             // NULL.
             EXPECT_EQ(t.Column(31, "MSGTEXT"), QStringLiteral("<b>жирный</b> & co"));
             EXPECT_EQ(t.Column(31, "MSGSUBJECT"), QStringLiteral("<NULL>"));
             EXPECT_EQ(t.Column(31, "LINK"), QStringLiteral("<NULL>"));
             EXPECT_EQ(t.Column(31, "BROW"), QStringLiteral("<NULL>"));
             EXPECT_EQ(t.Column(31, "DATE"), QStringLiteral("<NULL>"));
         }},
        {"fields among nodes that are let go while the item is read",
         Utf8("<!DOCTYPE status [<!ENTITY e \"x\">]><status version=\"1\"><doc><!-- c --><?p?>t"
              "<x><hid>0</hid></x><n:hid xmlns:n=\"urn:n\">34</n:hid><hid>35</hid>"
              "<subject>s<!-- c --></subject><subject>S</subject>"
              "<text xml:space=\"preserve\" a=\"1\"> <![CDATA[T]]> </text><text>U</text>"
              "<date><![CDATA[a]]><![CDATA[b]]></date><link>a&amp;b&#65;</link><brow>a&e;b</brow>"
              "<chid><i>7</i></chid></doc></status>"),
         true,
         {},
         [](AnswerAnalysisTest& t) {
             EXPECT_FALSE(t.Row(35)) << "the first hid, with a prefix of its own, wins";
             EXPECT_EQ(t.Column(34, "MSGSUBJECT"), QStringLiteral("<NULL>")) << "text and a comment";
             EXPECT_EQ(t.Column(34, "MSGTEXT"), QStringLiteral("T")) << "CDATA between white space";
             EXPECT_EQ(t.Column(34, "DATE"), QStringLiteral("ab")) << "adjacent CDATA sections are one";
             // The &amp; and &#65; references are replaced by the parser inside one text node, so
             // the link stays a single text. The declared entity &e; stays a reference node and
             // splits brow into parts.
             EXPECT_EQ(t.Column(34, "LINK"), QStringLiteral("a&bA"));
             EXPECT_EQ(t.Column(34, "BROW"), QStringLiteral("<NULL>")) << "text split by an entity reference";
             EXPECT_EQ(t.Column(34, "CHID"), QStringLiteral("0")) << "an element child";
         }},
        {"older fields among nodes that are let go while the item is read",
         Utf8("<status type=\"int\"><doc><hid>36</hid><code> <!-- c -->01</code><name>N<x/></name>"
              "<smgs>A<!-- c -->B</smgs><smgs>X</smgs><date><![CDATA[d]]></date><date>e</date></doc>"
              "</status>"),
         true,
         {},
         [](AnswerAnalysisTest& t) {
             // In the older layout, code made of blank text, a comment and text is NULL, and so is
             // a name holding an element. The first smgs wins and, being split by a comment, is
             // NULL even though the second smgs is plain. A date of a single CDATA counts as its
             // text.
             EXPECT_EQ(t.Column(36, "CODE"), QStringLiteral("<NULL>"));
             EXPECT_EQ(t.Column(36, "NAME"), QStringLiteral("<NULL>"));
             EXPECT_EQ(t.Column(36, "SMGS"), QStringLiteral("<NULL>"));
             EXPECT_EQ(t.Column(36, "DATE"), QStringLiteral("d"));
         }},
        {"HTML page that is not well-formed",
         Utf8("<html><body><p>Ошибка<br></body></html>"),
         false,
         {ParseFailure},
         [](AnswerAnalysisTest& t) { t.ExpectUntouched(); }},
        {"empty body",
         QByteArray(),
         false,
         {ParseFailure},
         [](AnswerAnalysisTest& t) { t.ExpectUntouched(); }},
        {"well-formed document with another root",
         Utf8("<?xml version=\"1.0\"?><!-- status --><error><status/></error>"),
         false,
         {{QStringLiteral("XML - ответ сервера не распознан."), -1}},
         [](AnswerAnalysisTest& t) { t.ExpectUntouched(); }},
        {"status without children",
         Utf8("<status version=\"1\">\n   \n</status>"),
         true,
         {NoItems},
         [](AnswerAnalysisTest& t) { t.ExpectSettled(); }},
        {"status with other children only",
         Utf8("<status version=\"1\"><!-- none --><info/></status>"),
         true,
         {},
         [](AnswerAnalysisTest& t) { t.ExpectSettled(); }},
        {"item whose value names differ in case",
         Utf8("<status version=\"1\"><doc><HID>41</HID></doc><doc><hid>42</hid></doc></status>"),
         true,
         {{QStringLiteral("Ошибка запроса проверки наличия вставляемого сообщения с идентификатором ."), -1},
          {QStringLiteral("Ошибка вставки сообщения в лакольную БД, HID = "), -1}},
         [](AnswerAnalysisTest& t) {
             // The item whose HID is upper-cased has no hid field. It logs the two failure lines,
             // with an empty identifier, and sets LastError to -1, but the next item is still
             // stored.
             EXPECT_TRUE(t.Row(42));
             EXPECT_EQ(t.Thread.LastError.load(), -1);
         }},
        {"listed unread row keeps living",
         Utf8("<status type=\"int\"><doc><hid>900</hid><name>n</name></doc></status>"),
         true,
         {},
         [](AnswerAnalysisTest& t) {
             // A listed row keeps its seeded receipt time and stays unmarked, while its fields,
             // here NAME, are updated from the answer.
             EXPECT_EQ(t.Column(900, "DTRECV"), QStringLiteral("2020-01-01 00:00:00"));
             EXPECT_EQ(t.Column(900, "ISDEL"), QStringLiteral("0"));
             EXPECT_EQ(t.Column(900, "NAME"), QStringLiteral("n"));
         }},
    };
    // LastError is cleared per case so that only the current answer's failures can set it to -1.
    for (const TAnswerCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Reset();
        Thread.LastError = 0;
        EXPECT_EQ(Analyse(c.Body), c.Result);
        EXPECT_EQ(Log.Lines, c.Lines);
        if (c.Check)
            c.Check(*this);
    }
}

// The raw body is written before it is parsed, so even a malformed answer is kept. The path
// differs from both manifest names, so the answer file can never overwrite either of them.
TEST_F(AnswerAnalysisTest, RawAnswerIsKeptBesideTheManifestNotInIt) {
    EXPECT_TRUE(AnswerFilePath().endsWith(QStringLiteral(".answer.xml")));
    EXPECT_NE(AnswerFilePath(), WorkFile(QStringLiteral("ordvikagent.xml")));
    EXPECT_NE(AnswerFilePath(), WorkFile(ExeFileNameWithExt(QStringLiteral(".xml"))));
    const QByteArray body = Utf8("<html>not xml");
    Analyse(body);
    QFile file(AnswerFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), body);
    file.close();
    EXPECT_EQ(FileMode(AnswerFilePath()), 0600) << "the user's alone";
    // The log is cleared so that the earlier parse failure's line is not left ahead of the second
    // analysis's lines.
    Log.Clear();
    Analyse(Utf8("<status/>"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), Utf8("<status/>")) << "replaced, not appended";
}

// The answer file is removed first, so its absence afterwards shows that a stopped thread writes
// nothing. AnalyseResponse still returns true and logs nothing.
TEST_F(AnswerAnalysisTest, StoppingThreadSkipsTheAnalysis) {
    Reset();
    QFile::remove(AnswerFilePath());
    Thread.Terminate();
    EXPECT_TRUE(AnalyseResponse(Thread, Utf8("<status version=\"1\"><doc><hid>1</hid></doc></status>")));
    EXPECT_TRUE(Log.Lines.empty());
    EXPECT_FALSE(QFile::exists(AnswerFilePath()));
    ExpectUntouched();
}

// The items after a stop are not read, so nothing says which marked rows the answer no longer lists:
// none is deleted, and no mark stays for the next analysis to find.
TEST_F(AnswerAnalysisTest, StopRequestInTheItemLoopDeletesNothing) {
    // The first item's non-numeric hid produces the failure line, which stops the thread before
    // the second item is read.
    Reset();
    // The failure line of the first item arrives on the UI thread, where the stop request comes from.
    Thread.OnLog = [this](TThread*, const QString& text, int code) {
        Log.Add(text, code);
        if (code == -1)
            Thread.Terminate();
    };
    EXPECT_TRUE(Analyse(Utf8("<status version=\"1\"><doc><hid>x</hid></doc><doc><hid>52</hid></doc>"
                             "<doc><hid>900</hid></doc></status>")));
    EXPECT_FALSE(Row(52)) << "items after the stop are not stored";
    EXPECT_TRUE(Row(900)) << "listed after the stop point";
    ExpectUntouched();
}

// The server sends the newest first; all items of one answer get one receipt time, also when the
// clock passes a second while they are stored, so the list shows them in the server's HID order.
TEST_F(AnswerAnalysisTest, OneAnswerHasOneReceiptTime) {
    // The handler holds the failure line of item x until NowText moves to the next second, so
    // items stored before and after it would get different times if each took the clock anew.
    Reset();
    // The failure line of the item in the middle is handled while the clock passes to the next second.
    Thread.OnLog = [this](TThread*, const QString& text, int code) {
        Log.Add(text, code);
        const QString second = NowText();
        while (code == -1 && NowText() == second)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    EXPECT_TRUE(Analyse(Utf8("<status version=\"1\"><doc><hid>53</hid></doc><doc><hid>52</hid></doc>"
                             "<doc><hid>x</hid></doc><doc><hid>51</hid></doc></status>")));
    ASSERT_TRUE(Row(53) && Row(51));
    // All three stored items share one DTRECV even though the clock passed a second between them.
    EXPECT_EQ(Column(53, "DTRECV"), Column(51, "DTRECV"));
    EXPECT_EQ(Column(52, "DTRECV"), Column(51, "DTRECV"));
    std::vector<qint64> listed;
    // With equal receipt times the order falls back to HID descending, giving 53, 52, 51, the
    // order in which the server sent them.
    TSqlStatement list(Db, QStringLiteral("SELECT HID FROM MSGLIST WHERE HID BETWEEN 51 AND 53 "
                                          "ORDER BY DTRECV DESC, HID DESC"));
    while (list.Step() == SQLITE_ROW)
        listed.push_back(list.ColumnInt64(0));
    EXPECT_EQ(listed, (std::vector<qint64>{53, 52, 51}));
}

// The trigger makes every delete fail. The error is logged with the trigger's message and row 900
// keeps its mark, yet item 61 is still stored, so the stored items do not depend on the deletion
// succeeding.
TEST_F(AnswerAnalysisTest, DatabaseFailures) {
    Reset();
    Exec(QStringLiteral(
        "CREATE TRIGGER keep BEFORE DELETE ON MSGLIST BEGIN SELECT RAISE(ABORT, 'kept'); END"));
    EXPECT_TRUE(Analyse(Utf8("<status version=\"1\"><doc><hid>61</hid></doc></status>")));
    EXPECT_EQ(Log.Lines, (std::vector<TLogLine>{{QStringLiteral("Ошибка работы с локальной БД. kept"), -1}}));
    EXPECT_EQ(Column(900, "ISDEL"), QStringLiteral("1")) << "marked rows stay marked";
    EXPECT_TRUE(Row(61));

    Log.Clear();
    // With the table gone the marking step itself fails. Only that error is logged, so no item is
    // stored after it.
    Exec(QStringLiteral("DROP TABLE MSGLIST"));
    EXPECT_TRUE(Analyse(Utf8("<status version=\"1\"><doc><hid>62</hid></doc></status>")));
    EXPECT_EQ(Log.Lines, (std::vector<TLogLine>{
                             {QStringLiteral("Ошибка работы с локальной БД. no such table: MSGLIST"), -1}}))
        << "no item is stored once the marking failed";
}

// lol0 is 27 characters and each level repeats the one below ten times, so lol9 would expand to
// 27×10⁹ characters. It is placed in a field's text, in a field's attribute and in status's
// attribute.
TEST_F(AnswerAnalysisTest, EntityExpansionDoesNotBlowUp) {
    QByteArray entities =
        "<?xml version=\"1.0\"?><!DOCTYPE status [<!ENTITY lol0 \"lollollollollollollollollol\">";
    for (int i = 1; i <= 9; ++i) {
        entities += "<!ENTITY lol" + QByteArray::number(i) + " \"";
        for (int j = 0; j < 10; ++j)
            entities += "&lol" + QByteArray::number(i - 1) + ';';
        entities += "\">";
    }
    entities += "]>";
    const QByteArray items[] = {
        "<status version=\"1\"><doc><hid>71</hid><text>&lol9;</text></doc></status>",
        "<status version=\"1\"><doc><hid>72</hid><subject a=\"&lol9;\">s</subject></doc></status>",
        "<status version=\"1\" type=\"&lol9;\"><doc><hid>73</hid></doc></status>",
    };
    for (const QByteArray& item : items) {
        SCOPED_TRACE(item.constData());
        Reset();
        QElapsedTimer timer;
        timer.start();
        const bool result = Analyse(entities + item);
        // Either result is accepted, but a refusal must be a plain parse failure, and it must come
        // within 20 seconds.
        EXPECT_LT(timer.elapsed(), 20000);
        if (!result) {
            EXPECT_EQ(Log.Lines, (std::vector<TLogLine>{ParseFailure}));
        }
        TSqlStatement longest(
            Db, QStringLiteral("SELECT MAX(LENGTH(MSGTEXT)), MAX(LENGTH(MSGBODY)) FROM MSGLIST"));
        ASSERT_EQ(longest.Step(), SQLITE_ROW);
        // Whether refused or stored, no expansion may reach a stored column: the longest MSGTEXT
        // and MSGBODY must stay under 1000 characters.
        EXPECT_LT(longest.ColumnInt64(0), 1000);
        EXPECT_LT(longest.ColumnInt64(1), 1000);
    }
}

// A file holding a marker string is referenced as an external general entity, as an external DTD
// subset, and as an external parameter entity. Each answer must be stored with no log lines and
// with the marker in no column.
TEST_F(AnswerAnalysisTest, ExternalEntitiesAreNotRead) {
    const QString secretPath = TestHome() + QStringLiteral("/secret.txt");
    QFile secret(secretPath);
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("top-secret");
    secret.close();
    const QByteArray url = QUrl::fromLocalFile(secretPath).toEncoded();
    const std::pair<QByteArray, qint64> cases[] = {
        {"<?xml version=\"1.0\"?><!DOCTYPE status [<!ENTITY x SYSTEM \"" + url +
             "\">]><status "
             "version=\"1\"><doc><hid>81</hid><text>&x;</text><subject>a&x;</subject></doc></status>",
         81},
        {"<?xml version=\"1.0\"?><!DOCTYPE status SYSTEM \"" + url +
             "\"><status version=\"1\"><doc><hid>82</hid><text>t</text></doc></status>",
         82},
        {"<?xml version=\"1.0\"?><!DOCTYPE status [<!ENTITY % p SYSTEM \"" + url +
             "\"> %p;]><status version=\"1\"><doc><hid>83</hid></doc></status>",
         83},
    };
    for (const auto& [body, hid] : cases) {
        SCOPED_TRACE(hid);
        Reset();
        EXPECT_TRUE(Analyse(body));
        EXPECT_TRUE(Log.Lines.empty());
        ASSERT_TRUE(Row(hid));
        for (const char* column : {"MSGTEXT", "MSGSUBJECT", "MSGBODY"})
            EXPECT_FALSE(Column(hid, column).contains(QStringLiteral("top-secret"))) << column;
    }
    // Item 83 has no text field, so its MSGTEXT stays NULL.
    EXPECT_EQ(Column(83, "MSGTEXT"), QStringLiteral("<NULL>"));
}

// 100000 nested elements inside a field are refused as a parse failure before any row changes.
TEST_F(AnswerAnalysisTest, DeepNestingIsRefused) {
    Reset();
    QByteArray body = "<status version=\"1\"><doc><hid>91</hid><text>";
    for (int i = 0; i < 100000; ++i)
        body += "<a>";
    for (int i = 0; i < 100000; ++i)
        body += "</a>";
    body += "</text></doc></status>";
    EXPECT_FALSE(Analyse(body));
    EXPECT_EQ(Log.Lines, (std::vector<TLogLine>{ParseFailure}));
    ExpectUntouched();
}

// Shapes whose cost in libxml2 grows faster than their size (every attribute of an element compared
// with every other one, every default of the DTD added to each element of its name, every namespace
// in scope searched for each prefix, every name looked up in a dictionary that slows down as it
// grows) are refused as not well-formed, up to what any real answer needs.
TEST_F(AnswerAnalysisTest, AnswersBeyondTheParsersBoundsAreRefused) {
    // This builds count attributes named by the prefix and an index, for example ` a0="" a1=""`
    // for two, or distinct namespace declarations when the prefix is "xmlns:p".
    const auto attributes = [](int count, const QByteArray& name = "a", const QByteArray& value = {}) {
        QByteArray list;
        for (int i = 0; i < count; ++i)
            list += ' ' + name + QByteArray::number(i) + "=\"" + value + '"';
        return list;
    };
    const auto item = [](const QByteArray& attributeList) {
        return "<status version=\"1\"><doc" + attributeList + "><hid>95</hid></doc></status>";
    };
    // This declares count defaulted CDATA attributes for doc plus one implied attribute, so each
    // doc element gets count attributes added.
    const auto defaults = [](int count) {
        QByteArray list = "<!DOCTYPE status [<!ATTLIST doc";
        for (int i = 0; i < count; ++i)
            list += " d" + QByteArray::number(i) + " CDATA \"x\"";
        return list + " i CDATA #IMPLIED>]>";
    };
    const auto names = [](int count) {
        QByteArray elements;
        for (int i = 0; i < count; ++i)
            elements += "<e" + QByteArray::number(i) + "/>";
        return elements;
    };
    // The attribute quotes are turned into single quotes because the entity value itself is
    // delimited by double quotes.
    const auto inEntity = [&](int count) {
        return "<!DOCTYPE status [<!ENTITY e \"<b" + attributes(count).replace('"', '\'') +
               "/>\">]><status version=\"1\"><doc><hid>95</hid><text>&e;</text></doc></status>";
    };
    const struct {
        const char* Name;
        QByteArray Body;
        bool Refused;
    } cases[] = {
        {"100000 attributes on one element", item(attributes(100000)), true},
        {"as many attributes as the bound", item(attributes(XmlMaxAttributes)), false},
        {"one attribute more", item(attributes(XmlMaxAttributes + 1)), true},
        {"100000 namespace declarations on one element", item(attributes(100000, "xmlns:p", "u")), true},
        {"as many namespaces in scope as the bound", item(attributes(XmlMaxNamespaces, "xmlns:p", "u")),
         false},
        {"one namespace more in scope",
         "<status version=\"1\"" + attributes(XmlMaxNamespaces / 2, "xmlns:p", "u") + "><doc" +
             attributes(XmlMaxNamespaces / 2 + 1, "xmlns:q", "u") + "><hid>95</hid></doc></status>",
         true},
        {"as many declared defaults as the bound", defaults(XmlMaxDefaultedAttributes) + item({}), false},
        {"one declared default more", defaults(XmlMaxDefaultedAttributes + 1) + item({}), true},
        {"an entity that can hold the bound's attributes", inEntity(XmlMaxAttributes), false},
        {"an entity that can hold more", inEntity(XmlMaxAttributes + 1), true},
        {"2000 element names of their own",
         "<status version=\"1\"><doc><hid>95</hid>" + names(2000) + "</doc></status>", false},
        {"50000 element names of their own",
         "<status version=\"1\"><doc><hid>95</hid>" + names(50000) + "</doc></status>", true},
        {"50000 element names of their own in an entity",
         "<!DOCTYPE status [<!ENTITY e \"" + names(50000) +
             "\">]><status version=\"1\"><doc><hid>95</hid><text>&e;</text></doc></status>",
         true},
        {"50000 entity names of their own",
         "<!DOCTYPE status [" + names(50000).replace("<e", "<!ENTITY e").replace("/>", " \"\">") + "]>" +
             item({}),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Reset();
        // A refused answer gives false, only the parse-failure line and untouched rows; an
        // accepted one logs nothing and stores item 95.
        EXPECT_EQ(Analyse(c.Body), !c.Refused);
        if (c.Refused) {
            EXPECT_EQ(Log.Lines, (std::vector<TLogLine>{ParseFailure}));
            ExpectUntouched();
        } else {
            EXPECT_EQ(Log.Lines, std::vector<TLogLine>{});
            EXPECT_TRUE(Row(95));
        }
    }
}

// Runs in the child process that the next test starts: its address space may grow by only the given
// MB beyond what it holds with the answer built.
CHILD_TEST_F(AnswerAnalysisChild, AnswerAnalysisTest, ALargeAnswerIsReadItemByItem,
             "ORDVIK_ANSWER_SPACE_MB") {
    // "<a/>" is 4 bytes, so six million of them make 24 MB of body between the two items.
    Reset();
    // 24 MB of six million tiny elements: above 800 MB as one tree.
    const QByteArray body = "<status version=\"1\"><doc><hid>1</hid></doc>" +
                            QByteArray("<a/>").repeated(6000000) + "<doc><hid>2</hid></doc></status>";
    rlimit space{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &space), 0);
    // The soft limit is the current VmSize in kB plus the MB from the environment times 1024,
    // converted to bytes. For example, 300000 kB with 256 MB gives (300000 + 262144) × 1024 bytes.
    space.rlim_cur = rlim_t(ProcessStatusKb("VmSize") +
                            qEnvironmentVariable("ORDVIK_ANSWER_SPACE_MB").toLongLong() * 1024) *
                     1024;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &space), 0);
    EXPECT_TRUE(Analyse(body));
    EXPECT_EQ(Log.Lines, std::vector<TLogLine>{});
    EXPECT_TRUE(Row(1));
    // Item 2 stored after six million siblings shows the reading went on past them within the
    // limit.
    EXPECT_TRUE(Row(2)) << "the item after the tiny elements";
    ExpectSettled();
}

// A sanitizer's shadow memory does not fit under an address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORDVIK_SHADOW_MEMORY
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ORDVIK_SHADOW_MEMORY
#endif
#endif

// This runs the child test in a fresh process of the same binary, so the address-space limit set
// there does not constrain the rest of this run.
TEST_F(AnswerAnalysisTest, ALargeAnswerIsReadItemByItem) {
#ifdef ORDVIK_SHADOW_MEMORY
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under the address-space limit";
#endif
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORDVIK_ANSWER_SPACE_MB"), QStringLiteral("256"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=AnswerAnalysisChild.ALargeAnswerIsReadItemByItem")});
    // If the child is still running after HangGuardMs, waitForFinished returns false and the test
    // stops here.
    ASSERT_TRUE(child.waitForFinished(HangGuardMs));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A gtest filter that matches nothing also exits with 0, so the OK line is what shows that the
    // child test actually ran and passed.
    EXPECT_TRUE(
        output.contains(QStringLiteral("[       OK ] AnswerAnalysisChild.ALargeAnswerIsReadItemByItem")))
        << output.toStdString();
}
