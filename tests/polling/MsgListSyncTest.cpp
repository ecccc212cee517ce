/*
 * Tests the MSGLIST sync functions against the test database that TPollingDbTest provides.
 * StoreMessage inserts an item the server sent, or updates the row with the same HID in place.
 * CollectReadChids builds the comma-separated list of acknowledgement ids of rows that are read
 * but not yet confirmed. MarkChids stamps DTSEND when that list is sent and DTCHECK when the
 * server confirms it, and deletes confirmed rows only while ClearHistoryAtSynch is on. Each test
 * writes rows with StoreNewer, Seed or raw SQL through Exec, then checks the columns through Row,
 * the row counts through Count and the failure lines through Log.
 */
#include <QSet>

#include "PollingTestSupport.h"
#include "polling/MsgListSync.h"

namespace {

// The receipt time of the poll that stores the items.
const QString Received = QStringLiteral("2024-05-06 07:08:09");

// Uses the fixture's Thread, Log and database accessors; the tests change Thread.NotNotifyAgain
// and ProgramOptions.ClearHistoryAtSynch to select which behaviour they check.
class MsgListSyncTest : public TPollingDbTest {
protected:
    // Stores an item in the layout that carries a version: the subject, the fixed date, the text,
    // the version, the link and the value that lands in BROW, with the receipt time Received. The
    // CODE and NAME slots stay empty. The default type "ext" gives ISCHECK 1.
    void StoreNewer(const QString& hid, const QString& chid, const QString& type = QStringLiteral("ext"),
                    const QString& version = QStringLiteral("2")) {
        StoreMessage(Thread, type, hid, chid, {}, {}, QStringLiteral("01.02.2024"), {},
                     QStringLiteral("Тема"), QStringLiteral("Текст"), version,
                     QStringLiteral("http://host/doc?id=1"), QStringLiteral("1"), Received);
    }
    void MarkRead(qint64 hid) {
        Exec(QStringLiteral("UPDATE MSGLIST SET DTREAD='2024-03-04 05:06:07' WHERE HID=") +
             QString::number(hid));
    }
};

// The start of the line logged when an insert fails; the tests append the HID exactly as it was
// passed, for example "6".
const QString InsertFailure = QStringLiteral("Ошибка вставки сообщения в лакольную БД, HID = ");

} // namespace

TEST_F(MsgListSyncTest, NewItemBecomesUnreadRowWithEmptyValuesAsNull) {
    // A new HID with CHID "7", stored by a poll whose log must stay empty.
    StoreNewer(QStringLiteral("101"), QStringLiteral("7"));
    EXPECT_TRUE(Log.Lines.empty());
    const std::optional<TRow> row = Row(101);
    ASSERT_TRUE(row);
    const TRow& r = *row;
    EXPECT_EQ(r.at(QStringLiteral("CHID")), QStringLiteral("7"));
    // The body of the newer layout joins the subject, the date and the text in that order, each
    // separated by a newline.
    EXPECT_EQ(r.at(QStringLiteral("MSGBODY")), QStringLiteral("Тема\n01.02.2024\nТекст"));
    EXPECT_EQ(r.at(QStringLiteral("DATE")), QStringLiteral("01.02.2024"));
    EXPECT_EQ(r.at(QStringLiteral("MSGSUBJECT")), QStringLiteral("Тема"));
    EXPECT_EQ(r.at(QStringLiteral("MSGTEXT")), QStringLiteral("Текст"));
    EXPECT_EQ(r.at(QStringLiteral("MSGVERSION")), QStringLiteral("2"));
    EXPECT_EQ(r.at(QStringLiteral("LINK")), QStringLiteral("http://host/doc?id=1"));
    EXPECT_EQ(r.at(QStringLiteral("BROW")), QStringLiteral("1"));
    EXPECT_EQ(r.at(QStringLiteral("ISCHECK")), QStringLiteral("1"));
    EXPECT_EQ(r.at(QStringLiteral("ISDEL")), QStringLiteral("0"));
    // Fields that arrived empty are stored as NULL rather than as empty strings, and so are the
    // times of reading, sending and confirming that nothing has set yet.
    for (const char* column : {"CODE", "NAME", "SMGS", "SUBJECT", "DTREAD", "DTSEND", "DTCHECK"})
        EXPECT_EQ(r.at(QString::fromLatin1(column)), std::nullopt) << column;
    EXPECT_EQ(r.at(QStringLiteral("DTRECV")), Received) << "the receipt time of the poll";
}

// An item without a version is stored in the older layout, whose body is built from the document,
// date and name fields rather than from the subject and text.
TEST_F(MsgListSyncTest, OlderLayoutBody) {
    StoreMessage(Thread, QString(), QStringLiteral("5"), QString(), QStringLiteral("01"),
                 QStringLiteral("Имя"), QStringLiteral("d"), QStringLiteral("Док"), {}, {}, {}, {}, {},
                 Received);
    const TRow r = Row(5).value();
    EXPECT_EQ(r.at(QStringLiteral("MSGBODY")), QStringLiteral("Документ: Док\nДата: d\nИмя"));
    EXPECT_EQ(r.at(QStringLiteral("MSGVERSION")), std::nullopt);
    EXPECT_EQ(r.at(QStringLiteral("CHID")), QStringLiteral("0")) << "an empty chid is stored as 0";
    EXPECT_EQ(r.at(QStringLiteral("CODE")), QStringLiteral("01"));
}

TEST_F(MsgListSyncTest, LinkIsStoredWithoutTheBlanksAroundIt) {
    // Blanks on either side of the link, including newlines, tabs and carriage returns, are
    // trimmed; the inner space and the '|' signs stay. A link made only of blanks is stored as
    // NULL.
    const std::pair<QString, std::optional<QString>> cases[] = {
        {QStringLiteral("\n  https://host/a b?c=|d| \t"), QStringLiteral("https://host/a b?c=|d|")},
        {QStringLiteral(" \r\n "), std::nullopt},
    };
    // The pre-increment below gives the two cases HIDs 301 and 302.
    int hid = 300;
    for (const auto& [link, stored] : cases) {
        StoreMessage(Thread, {}, QString::number(++hid), {}, {}, {}, QStringLiteral("d"), {},
                     QStringLiteral("Тема"), QStringLiteral("Текст"), QStringLiteral("2"), link,
                     QStringLiteral("1"), Received);
        EXPECT_EQ(Row(hid).value().at(QStringLiteral("LINK")), stored) << link.toStdString();
    }
    EXPECT_TRUE(Log.Lines.empty());
}

TEST_F(MsgListSyncTest, KnownItemKeepsReceiptAndBecomesUnreadAgainUnlessNotNotifyAgain) {
    for (const bool notNotifyAgain : {false, true}) {
        SCOPED_TRACE(notNotifyAgain);
        // Empties the table so that each pass starts by inserting HID 9 afresh.
        Exec(QStringLiteral("DELETE FROM MSGLIST"));
        Thread.NotNotifyAgain = notNotifyAgain;
        // Stored first as "int" (ISCHECK 0), then again as "ext", so that the final ISCHECK of 1
        // shows the value is recomputed on update.
        StoreNewer(QStringLiteral("9"), QStringLiteral("3"), QStringLiteral("int"));
        // Makes the row look read, sent, confirmed and deleted, with an older receipt time and a
        // changed text, before the same HID arrives again.
        Exec(QStringLiteral("UPDATE MSGLIST SET DTRECV='2020-05-06 07:08:09', DTREAD='2024-03-04 05:06:07', "
                            "DTSEND='2024-03-04 06:00:00', DTCHECK='2024-03-04 07:00:00', ISDEL=1, "
                            "MSGTEXT='old' WHERE HID=9"));
        StoreNewer(QStringLiteral("9"), QStringLiteral("4"));
        EXPECT_TRUE(Log.Lines.empty());
        const TRow r = Row(9).value();
        // The update keeps the first receipt time and DTSEND. It clears DTCHECK, restores ISDEL to
        // 0, and takes CHID, ISCHECK and the text from the new item. DTREAD is cleared only while
        // NotNotifyAgain is off.
        EXPECT_EQ(r.at(QStringLiteral("DTRECV")), QStringLiteral("2020-05-06 07:08:09"));
        EXPECT_EQ(r.at(QStringLiteral("DTREAD")),
                  notNotifyAgain ? std::optional<QString>(QStringLiteral("2024-03-04 05:06:07"))
                                 : std::nullopt);
        EXPECT_EQ(r.at(QStringLiteral("DTCHECK")), std::nullopt);
        EXPECT_EQ(r.at(QStringLiteral("DTSEND")), QStringLiteral("2024-03-04 06:00:00"));
        EXPECT_EQ(r.at(QStringLiteral("ISDEL")), QStringLiteral("0"));
        EXPECT_EQ(r.at(QStringLiteral("CHID")), QStringLiteral("4"));
        EXPECT_EQ(r.at(QStringLiteral("ISCHECK")), QStringLiteral("1"));
        EXPECT_EQ(r.at(QStringLiteral("MSGTEXT")), QStringLiteral("Текст"));
    }
}

TEST_F(MsgListSyncTest, StoredTimesThatAreNoDatesReadBackAsNull) {
    // NotNotifyAgain keeps DTREAD on update, so the NULL read back below comes from the stored
    // text failing to read as a time, not from clearing.
    Thread.NotNotifyAgain = true;
    StoreNewer(QStringLiteral("9"), QStringLiteral("3"));
    Exec(QStringLiteral("UPDATE MSGLIST SET DTRECV='вчера', DTREAD='когда-то' WHERE HID=9"));
    StoreNewer(QStringLiteral("9"), QStringLiteral("3"));
    const TRow r = Row(9).value();
    EXPECT_EQ(r.at(QStringLiteral("DTRECV")), std::nullopt);
    EXPECT_EQ(r.at(QStringLiteral("DTREAD")), std::nullopt);
}

TEST_F(MsgListSyncTest, IsCheckFromType) {
    // The comparison with "int" ignores case but not length: "int " with a trailing blank is
    // treated like any other type and gives 1.
    const std::pair<const char16_t*, const char*> cases[] = {{u"int", "0"}, {u"INT", "0"}, {u"Int", "0"},
                                                             {u"", "1"},    {u"ext", "1"}, {u"int ", "1"}};
    // Each case gets its own HID so that every store is an insert.
    qint64 hid = 1;
    for (const auto& [type, expected] : cases) {
        StoreNewer(QString::number(hid), QStringLiteral("1"), QString::fromUtf16(type));
        EXPECT_EQ(Row(hid).value().at(QStringLiteral("ISCHECK")), QString::fromLatin1(expected))
            << QString::fromUtf16(type).toStdString();
        ++hid;
    }
}

TEST_F(MsgListSyncTest, HidThatIsNoNumberLogsLookupAndInsertAndStoresNothing) {
    // The HID must be an integer with nothing around it: empty, letters and even a leading blank
    // are refused.
    for (const QString& hid : {QString(), QStringLiteral("abc"), QStringLiteral(" 5")}) {
        Log.Clear();
        StoreNewer(hid, QStringLiteral("1"));
        // Each refused HID gives two lines with code -1, first from the existence lookup and then
        // from the insert, both quoting the HID as given; the empty HID leaves nothing between the
        // text and the dot.
        EXPECT_EQ(
            Log.Lines,
            (std::vector<TLogLine>{
                {QStringLiteral("Ошибка запроса проверки наличия вставляемого сообщения с идентификатором ") +
                     hid + u'.',
                 -1},
                {InsertFailure + hid, -1}}));
    }
    Log.Clear();
    // A CHID that is not a number passes the HID lookup and fails only at the insert.
    StoreNewer(QStringLiteral("6"), QStringLiteral("1a"));
    EXPECT_EQ(Log.Lines, (std::vector<TLogLine>{{InsertFailure + QStringLiteral("6"), -1}}));
    // No failing store leaves a row behind, and the last failure's code -1 stays in LastError.
    EXPECT_EQ(Count(), 0);
    EXPECT_EQ(Thread.LastError.load(), -1);
}

// A notification that the server now sends under another version is the same row: it is updated in
// place as a known row, where it used to be refused at every poll.
TEST_F(MsgListSyncTest, HidStoredUnderAnotherVersionIsUpdatedInPlace) {
    // Runs once with NotNotifyAgain off and once with it on, since only DTREAD depends on it.
    for (const bool notNotifyAgain : {false, true}) {
        SCOPED_TRACE(notNotifyAgain);
        Exec(QStringLiteral("DELETE FROM MSGLIST"));
        Thread.NotNotifyAgain = notNotifyAgain;
        // Row 5 carries version "1", read time and acknowledgement id 8; the new item brings
        // version "2" with CHID 9.
        Seed(5, 0, QStringLiteral("2024-03-04 05:06:07"), 8, QStringLiteral("1"));
        Exec(
            QStringLiteral("UPDATE MSGLIST SET DTSEND='2024-03-04 06:00:00', DTCHECK='2024-03-04 07:00:00'"));
        StoreNewer(QStringLiteral("5"), QStringLiteral("9"), QStringLiteral("ext"), QStringLiteral("2"));
        EXPECT_TRUE(Log.Lines.empty());
        const TRow r = Row(5).value();
        EXPECT_EQ(r.at(QStringLiteral("MSGVERSION")), QStringLiteral("2"));
        EXPECT_EQ(r.at(QStringLiteral("MSGBODY")), QStringLiteral("Тема\n01.02.2024\nТекст"));
        EXPECT_EQ(r.at(QStringLiteral("CHID")), QStringLiteral("9"));
        EXPECT_EQ(r.at(QStringLiteral("ISCHECK")), QStringLiteral("1"));
        // The receipt time is the seeded one, not Received, because the row counts as known.
        EXPECT_EQ(r.at(QStringLiteral("DTRECV")), QStringLiteral("2020-01-01 00:00:00"));
        EXPECT_EQ(r.at(QStringLiteral("DTREAD")),
                  notNotifyAgain ? std::optional<QString>(QStringLiteral("2024-03-04 05:06:07"))
                                 : std::nullopt);
        EXPECT_EQ(r.at(QStringLiteral("DTSEND")), QStringLiteral("2024-03-04 06:00:00"));
        EXPECT_EQ(r.at(QStringLiteral("DTCHECK")), std::nullopt);
        EXPECT_EQ(Count(), 1);
    }

    // The older layout (no version) takes over a row stored with one, and the other way round.
    Log.Clear();
    // An older-layout item for HID 5 replaces the version-2 row and clears MSGVERSION; the next
    // newer item sets it back to "2".
    StoreMessage(Thread, {}, QStringLiteral("5"), {}, {}, QStringLiteral("Имя"), {}, {}, {}, {}, {}, {}, {},
                 Received);
    EXPECT_TRUE(Log.Lines.empty());
    EXPECT_EQ(Row(5).value().at(QStringLiteral("MSGVERSION")), std::nullopt);
    StoreNewer(QStringLiteral("5"), QStringLiteral("9"));
    EXPECT_TRUE(Log.Lines.empty());
    EXPECT_EQ(Row(5).value().at(QStringLiteral("MSGVERSION")), QStringLiteral("2"));
}

TEST_F(MsgListSyncTest, ServerTextsAreStoredVerbatim) {
    // A text with quotes, a statement separator and a comment marker must come back unchanged from
    // every column it is stored in.
    const QString hostile = QStringLiteral("x'); DROP TABLE MSGLIST; --");
    StoreMessage(Thread, {}, QStringLiteral("8"), QStringLiteral("0x10"), hostile, hostile, hostile, hostile,
                 {}, {}, {}, {}, {}, Received);
    EXPECT_TRUE(Log.Lines.empty());
    const TRow r = Row(8).value();
    EXPECT_EQ(r.at(QStringLiteral("NAME")), hostile);
    // The CHID "0x10" is read as hexadecimal, so 16 is stored.
    EXPECT_EQ(r.at(QStringLiteral("CHID")), QStringLiteral("16"));
}

TEST_F(MsgListSyncTest, CollectReadChidsTakesAtMost900ReadUnconfirmedIds) {
    // A recursive query inserts 1000 read, unconfirmed rows: HID 1 to 1000 with CHID 5001 to 6000.
    Exec(QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000) "
        "INSERT INTO MSGLIST (HID,CHID,DTREAD,ISCHECK) SELECT i, i+5000, '2024-01-01 00:00:00', 1 "
        "FROM n"));
    Seed(2001, 1, QStringLiteral("2024-01-01 00:00:00"), 0);  // no acknowledgement id
    Seed(2002, 1, {}, 77);                                    // unread
    Seed(2003, 1, QStringLiteral("2024-01-01 00:00:00"), -4); // not above 0
    // Confirming HID 1 removes CHID 5001 from the candidates, which leaves 999, so the result
    // reaches the cap of 900.
    Exec(QStringLiteral("UPDATE MSGLIST SET DTCHECK='2024-01-02 00:00:00' WHERE HID=1"));

    // The result is a comma-separated list of ids.
    const QStringList ids = CollectReadChids(Thread).split(u',');
    EXPECT_EQ(ids.size(), 900);
    QSet<int> distinct;
    for (const QString& id : ids) {
        const int value = id.toInt();
        EXPECT_GT(value, 5001) << id.toStdString(); // 5001 is confirmed
        EXPECT_LE(value, 6000);
        distinct.insert(value);
    }
    // No id is repeated among the 900.
    EXPECT_EQ(distinct.size(), 900);
    EXPECT_TRUE(Log.Lines.empty());

    // An empty table gives an empty string, not an empty list item.
    Exec(QStringLiteral("DELETE FROM MSGLIST"));
    EXPECT_EQ(CollectReadChids(Thread), QString());
}

TEST_F(MsgListSyncTest, MarkChidsSendingAndConfirmation) {
    // Rows 1 and 2 share CHID 10, while rows 3 and 4 have their own ids 11 and 12.
    Seed(1, 1, QStringLiteral("2024-01-01 00:00:00"), 10);
    Seed(2, 1, {}, 10); // unread, same id: marked all the same
    Seed(3, 1, QStringLiteral("2024-01-01 00:00:00"), 11);
    Seed(4, 1, QStringLiteral("2024-01-01 00:00:00"), 12);
    const QString before = NowText();
    // Sending (false) stamps DTSEND on every row whose CHID is in the list, read or not; row 4
    // with CHID 12 stays untouched.
    MarkChids(Thread, QStringLiteral("10,11"), false);
    // The stamp is compared as text with the time taken just before the call.
    EXPECT_GE(Row(1).value().at(QStringLiteral("DTSEND")).value_or(QString()), before);
    EXPECT_TRUE(Row(2).value().at(QStringLiteral("DTSEND")));
    EXPECT_TRUE(Row(3).value().at(QStringLiteral("DTSEND")));
    EXPECT_FALSE(Row(4).value().at(QStringLiteral("DTSEND")));
    EXPECT_EQ(Count(QStringLiteral("DTCHECK IS NOT NULL")), 0);

    // Confirming (true) stamps DTCHECK on the rows with CHID 10, rows 1 and 2; row 3 was sent but
    // stays unconfirmed.
    MarkChids(Thread, QStringLiteral("10"), true);
    EXPECT_TRUE(Row(1).value().at(QStringLiteral("DTCHECK")));
    EXPECT_TRUE(Row(2).value().at(QStringLiteral("DTCHECK")));
    EXPECT_FALSE(Row(3).value().at(QStringLiteral("DTCHECK")));
    EXPECT_EQ(Count(), 4) << "nothing is deleted while ClearHistoryAtSynch is off";
    EXPECT_TRUE(Log.Lines.empty());
    // Worked count: row 1 is confirmed and row 2 is unread, so only rows 3 and 4 remain, giving
    // "11" and "12", two ids.
    EXPECT_EQ(CollectReadChids(Thread).split(u',').size(), 2);
}

TEST_F(MsgListSyncTest, ConfirmationDeletesConfirmedRowsOnlyWhileClearHistoryAtSynch) {
    Seed(1, 1, QStringLiteral("2024-01-01 00:00:00"), 10);
    Seed(2, 1, QStringLiteral("2024-01-01 00:00:00"), 11);
    Seed(3, 1, QStringLiteral("2024-01-01 00:00:00"), 12);
    Exec(QStringLiteral("UPDATE MSGLIST SET DTCHECK='2023-01-01 00:00:00' WHERE HID=3")); // an earlier poll

    // An empty confirmation with ClearHistoryAtSynch off deletes nothing.
    MarkChids(Thread, QString(), true);
    EXPECT_EQ(Count(), 3);
    ProgramOptions.ClearHistoryAtSynch = true; // read at each call
    MarkChids(Thread, QStringLiteral("10"), false);
    EXPECT_EQ(Count(), 3) << "sending alone deletes nothing";
    // The deletion takes every row that has DTCHECK: row 1, confirmed by this call, and row 3,
    // confirmed by an earlier poll; row 2 stays because it has no DTCHECK.
    MarkChids(Thread, QStringLiteral("10"), true);
    EXPECT_FALSE(Row(1));
    EXPECT_TRUE(Row(2));
    EXPECT_FALSE(Row(3));
    Exec(QStringLiteral("UPDATE MSGLIST SET DTCHECK='2023-01-01 00:00:00' WHERE HID=2"));
    // Even an empty list, when confirming, deletes every row that is already confirmed.
    MarkChids(Thread, QString(), true);
    EXPECT_EQ(Count(), 0);
    EXPECT_TRUE(Log.Lines.empty());
}

TEST_F(MsgListSyncTest, MarkChidsItems) {
    Seed(1, 1, QStringLiteral("2024-01-01 00:00:00"), 5);
    // Ids of 0 or below are skipped without a log line, both when sending and when confirming.
    MarkChids(Thread, QStringLiteral("0,-5"), true);
    MarkChids(Thread, QStringLiteral("0,-5"), false);
    EXPECT_TRUE(Log.Lines.empty());
    EXPECT_EQ(Count(QStringLiteral("DTSEND IS NOT NULL OR DTCHECK IS NOT NULL")), 0);

    // The item "x" and the empty item between the commas each give a line with code -1; the empty
    // one leaves a double blank in the text.
    MarkChids(Thread, QStringLiteral("x,,5"), true);
    EXPECT_EQ(
        Log.Lines,
        (std::vector<TLogLine>{
            {QStringLiteral("Ошибка извлечения идентификатора x из списка для обновления в локальной БД."),
             -1},
            {QStringLiteral("Ошибка извлечения идентификатора  из списка для обновления в локальной БД."),
             -1}}));
    EXPECT_TRUE(Row(1).value().at(QStringLiteral("DTCHECK"))) << "the good id after the bad ones is marked";
}

TEST_F(MsgListSyncTest, FailuresOfTheStatementsCarryTheirCodes) {
    // With the table gone, every statement fails at preparation.
    Exec(QStringLiteral("DROP TABLE MSGLIST"));
    EXPECT_EQ(CollectReadChids(Thread), QString());
    MarkChids(Thread, QStringLiteral("5"), false);
    ProgramOptions.ClearHistoryAtSynch = true;
    MarkChids(Thread, QString(), true);
    StoreNewer(QStringLiteral("3"), QStringLiteral("1"));
    // Only the MarkChids update line carries an SQLite code, SQLITE_ERROR, also written in its
    // text as 1. The clean-up line appends SQLite's message instead, and the other lines use -1. A
    // failed store logs both the lookup and the insert.
    const std::vector<TLogLine> expected{
        {QStringLiteral("Ошибка запроса гасимых сообщений в лакольную БД."), -1},
        {QStringLiteral("Ошибка запроса обновления гасимого сообщения в лакольную БД с CHID=5 Ошибка 1."),
         SQLITE_ERROR},
        {QStringLiteral("Ошибка очистки прочитанных синхронизированных сообщений в лакольной БД. no such "
                        "table: MSGLIST"),
         -1},
        {QStringLiteral("Ошибка запроса проверки наличия вставляемого сообщения с идентификатором 3."), -1},
        {QStringLiteral("Ошибка запроса вставки сообщения в лакольную БД."), -1},
    };
    EXPECT_EQ(Log.Lines, expected);
}

TEST_F(MsgListSyncTest, StepFailureOfMarkChidsCarriesSqliteCode) {
    Seed(1, 1, QStringLiteral("2024-01-01 00:00:00"), 5);
    // The trigger aborts every update, so the statement prepares and then fails when stepped.
    Exec(QStringLiteral(
        "CREATE TRIGGER refuse BEFORE UPDATE ON MSGLIST BEGIN SELECT RAISE(ABORT, 'no'); END"));
    MarkChids(Thread, QStringLiteral("5"), true);
    EXPECT_EQ(Log.Lines,
              (std::vector<TLogLine>{
                  {QStringLiteral("Ошибка обновления гасимого сообщения 5 в лакольной БД. Ошибка 19."),
                   SQLITE_CONSTRAINT}}));
    // The step failure's SQLite code is both logged and kept as the thread's last error.
    EXPECT_EQ(Thread.LastError.load(), SQLITE_CONSTRAINT);
}
