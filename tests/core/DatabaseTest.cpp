/*
 * Checks CheckDatabase, which makes sure the tables MSGLIST and UPDATELOG, their columns and three
 * indexes exist, writes a log line at the start of each of its three sections and one for each
 * item it creates, and returns an empty string or an error text. It also checks OpenDatabase and
 * CloseDatabase and the SQLite threading mode. A fixture starts each test with a fresh work
 * folder, logging on and no log or database file, and Open installs a trace that collects the SQL
 * text of every statement run on the agent's connection. The tests compare the log texts, the
 * columns in order, the schema in sqlite_master and the traced statements.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <gtest/gtest.h>

#include "TestFiles.h"

#include "core/Database.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/SqlStatement.h"

namespace {
// The three section lines, which the check logs in this order whatever it finds.
const QString TablesLine =
    QStringLiteral("Проверка наличия таблиц MSGLIST и UPDATELOG и создние, если отсутствуют.");
const QString ColumnsLine =
    QStringLiteral("Проверяем структуру таблиц MSGLIST и UPDATELOG и дополняем ее, если нехватает колонок.");
const QString IndexesLine =
    QStringLiteral("Проверяем наличие индексов для таблиц MSGLIST и UPDATELOG и создаем, если их нет.");

// MSGLIST's columns in cid order of a new file: the first four come with CREATE TABLE, the other
// 15 are added by ALTER TABLE.
const QStringList AllMsgListColumns = {
    QStringLiteral("HID"),        QStringLiteral("MSGBODY"), QStringLiteral("DTRECV"),
    QStringLiteral("DTREAD"),     QStringLiteral("CHID"),    QStringLiteral("CODE"),
    QStringLiteral("SUBJECT"),    QStringLiteral("NAME"),    QStringLiteral("DATE"),
    QStringLiteral("SMGS"),       QStringLiteral("ISCHECK"), QStringLiteral("DTCHECK"),
    QStringLiteral("DTSEND"),     QStringLiteral("ISDEL"),   QStringLiteral("MSGVERSION"),
    QStringLiteral("MSGSUBJECT"), QStringLiteral("MSGTEXT"), QStringLiteral("LINK"),
    QStringLiteral("BROW")};

// A complete file, as the check leaves a new one; sqlite3_exec runs its statements one after
// another.
const char* FullSchema =
    "CREATE TABLE MSGLIST (HID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, MSGBODY TEXT, DTRECV "
    "DATETIME, "
    "DTREAD DATETIME, CHID INTEGER, CODE VARCHAR(3), SUBJECT VARCHAR(250), NAME TEXT, DATE VARCHAR(50), "
    "SMGS VARCHAR(50), ISCHECK NUMERIC(1,0), DTCHECK DATETIME, DTSEND DATETIME, ISDEL NUMERIC(1,0), "
    "MSGVERSION VARCHAR(10), MSGSUBJECT VARCHAR(250), MSGTEXT TEXT, LINK TEXT, BROW VARCHAR(8));"
    "CREATE TABLE UPDATELOG (HID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, URL VARCHAR(1024), DT "
    "DATETIME);"
    "CREATE INDEX MSGLIST_HID ON MSGLIST (HID COLLATE BINARY ASC);"
    "CREATE INDEX MSGLIST_DTRECV ON MSGLIST (DTRECV COLLATE BINARY ASC);"
    "CREATE INDEX UPDATELOG_URL ON UPDATELOG (URL COLLATE BINARY ASC);";

class DatabaseTest : public ::testing::Test {
protected:
    // SetupWorkFolder fills WorkFolder of the global options, on which LogFilePath and
    // DatabaseFilePath depend; both files are removed so each test begins without them.
    void SetUp() override {
        SetupWorkFolder(ProgramOptions);
        ProgramOptions.Log = true;
        QFile::remove(LogFilePath());
        QFile::remove(DatabaseFilePath());
    }
    // The connection is closed even when a test failed half way; CloseDatabase accepts a null
    // handle, as the close test shows.
    void TearDown() override {
        CloseDatabase(FDb);
        ProgramOptions.Log = false;
    }

    void Open() {
        const TDatabaseOpenResult open = OpenDatabase(DatabaseFilePath());
        ASSERT_EQ(open.Result, SQLITE_OK);
        ASSERT_NE(open.Db, nullptr);
        FDb = open.Db;
        // SQLITE_TRACE_STMT calls Trace once for each statement run, with FTraced as its context.
        sqlite3_trace_v2(FDb, SQLITE_TRACE_STMT, &DatabaseTest::Trace, &FTraced);
    }
    // Builds a file with the given schema through a connection of its own, then opens it as the agent.
    void OpenWith(const char* schema) {
        // A separate connection builds the file, so its statements are not in FTraced and the
        // agent's connection meets a finished file.
        sqlite3* setup = nullptr;
        ASSERT_EQ(sqlite3_open(QFile::encodeName(DatabaseFilePath()).constData(), &setup), SQLITE_OK);
        char* error = nullptr;
        // sqlite3_exec stops at the first failing statement and puts its message in error, which
        // must be freed with sqlite3_free.
        const int result = sqlite3_exec(setup, schema, nullptr, nullptr, &error);
        EXPECT_EQ(result, SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(setup);
        Open();
    }
    // For SQLITE_TRACE_STMT the last argument is the statement's SQL text in UTF-8; the return
    // value is ignored by SQLite for this event.
    static int Trace(unsigned, void* context, void*, void* sql) {
        static_cast<QStringList*>(context)->append(QString::fromUtf8(static_cast<const char*>(sql)));
        return 0;
    }

    // Log texts without their date-time.
    static QStringList LogTexts() { return LogEntryTexts(LogFilePath()); }
    // The first column of every row of a query.
    QStringList Rows(const QString& sql) const {
        // Steps until the statement gives anything other than SQLITE_ROW, so a failing query just
        // ends the list.
        QStringList values;
        TSqlStatement s(FDb, sql);
        while (s.Step() == SQLITE_ROW)
            values.append(s.ColumnText16(0));
        return values;
    }
    QStringList Columns(const QString& table) const {
        return Rows(QStringLiteral("SELECT name FROM pragma_table_info('%1') ORDER BY cid").arg(table));
    }
    QString Schema() const {
        // One line per sqlite_master entry as "type name: sql", sorted by name so two schemas can
        // be compared; IFNULL covers the automatic indexes, which store no SQL.
        return Rows(QStringLiteral("SELECT type || ' ' || name || ': ' || IFNULL(sql, '') FROM sqlite_master "
                                   "ORDER BY name"))
            .join(u'\n');
    }
    QStringList OwnIndexes() const {
        // The sqlite_autoindex_ entries come from UNIQUE and PRIMARY KEY, not from the check, and
        // are left out.
        return Rows(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                                   "'sqlite_autoindex_%' ORDER BY name"));
    }
    void ExpectNoPragmaOrTransaction() const {
        for (const QString& sql : FTraced)
            for (const char* word : {"PRAGMA", "BEGIN", "SAVEPOINT", "COMMIT", "ATTACH"})
                EXPECT_FALSE(sql.trimmed().startsWith(QString::fromLatin1(word), Qt::CaseInsensitive))
                    << qPrintable(sql);
    }
    static QStringList ColumnLines(const QString& table, const QStringList& columns) {
        QStringList lines;
        for (const QString& c : columns)
            lines.append(QStringLiteral("Создание колокни %1 в таблице %2.").arg(c, table));
        return lines;
    }

    sqlite3* FDb = nullptr;
    QStringList FTraced;
};
} // namespace

TEST_F(DatabaseTest, NewFileGetsTheWholeSchema) {
    ASSERT_FALSE(QFile::exists(DatabaseFilePath()));
    Open();
    EXPECT_EQ(CheckDatabase(FDb), QString());

    // mid(4) skips HID, MSGBODY, DTRECV and DTREAD, leaving the 15 columns that ALTER adds.
    const QStringList added = AllMsgListColumns.mid(4);
    ASSERT_EQ(added.size(), 15);
    // Both table lines follow the first section line, then each added column, then each created
    // index.
    QStringList expected = {TablesLine, QStringLiteral("Создание таблицы MSGLIST."),
                            QStringLiteral("Создание таблицы UPDATELOG."), ColumnsLine};
    expected += ColumnLines(QStringLiteral("MSGLIST"), added);
    expected += {IndexesLine, QStringLiteral("Создание индекса MSGLIST_HID."),
                 QStringLiteral("Создание индекса MSGLIST_DTREC."),
                 QStringLiteral("Создание индекса UPDATELOG_URL.")};
    EXPECT_EQ(LogTexts(), expected);

    EXPECT_EQ(Columns(QStringLiteral("MSGLIST")), AllMsgListColumns);
    EXPECT_EQ(Columns(QStringLiteral("UPDATELOG")),
              (QStringList{QStringLiteral("HID"), QStringLiteral("URL"), QStringLiteral("DT")}));
    const QString schema = Schema();
    // Sorted by name, so MSGLIST_DTRECV comes before MSGLIST_HID.
    EXPECT_EQ(OwnIndexes(), (QStringList{QStringLiteral("MSGLIST_DTRECV"), QStringLiteral("MSGLIST_HID"),
                                         QStringLiteral("UPDATELOG_URL")}));
    EXPECT_TRUE(schema.contains(QStringLiteral("BROW VARCHAR(8)")));
    EXPECT_TRUE(schema.contains(QStringLiteral("MSGVERSION VARCHAR(10)")));
    for (const char* index :
         {"index MSGLIST_HID: CREATE INDEX MSGLIST_HID ON MSGLIST (HID COLLATE BINARY ASC)",
          "index MSGLIST_DTRECV: CREATE INDEX MSGLIST_DTRECV ON MSGLIST (DTRECV COLLATE BINARY ASC)",
          "index UPDATELOG_URL: CREATE INDEX UPDATELOG_URL ON UPDATELOG (URL COLLATE BINARY ASC)"})
        EXPECT_TRUE(schema.contains(QString::fromLatin1(index))) << index;

    // the column lines ran as one batch: one exec, its statements in table order
    QStringList alters;
    for (const QString& sql : FTraced)
        if (sql.startsWith(QStringLiteral("ALTER")))
            alters.append(sql.trimmed());
    ASSERT_EQ(alters.size(), 15);
    // The first and last ALTER match the first and last of the 15 columns, in AllMsgListColumns
    // order.
    EXPECT_EQ(alters.first(), QStringLiteral("ALTER TABLE MSGLIST ADD COLUMN CHID INTEGER;"));
    EXPECT_EQ(alters.last(), QStringLiteral("ALTER TABLE MSGLIST ADD COLUMN BROW VARCHAR(8);"));
    ExpectNoPragmaOrTransaction();

    // A new file made through this connection stores text as UTF-16le.
    TSqlStatement encoding(FDb, QStringLiteral("PRAGMA encoding"));
    ASSERT_EQ(encoding.Step(), SQLITE_ROW);
    EXPECT_EQ(encoding.ColumnText(0), QStringLiteral("UTF-16le"));
}

TEST_F(DatabaseTest, CompleteFileOnlyLogsTheSections) {
    OpenWith(FullSchema);
    ExecSql(FDb,
            QStringLiteral(
                "INSERT INTO MSGLIST (HID, MSGBODY, DTRECV) VALUES (7, 'текст', '2024-01-02 03:04:05')"));
    const QString before = Schema();
    // The log is emptied so only the check's own lines are compared.
    QFile::remove(LogFilePath());

    EXPECT_EQ(CheckDatabase(FDb), QString());
    EXPECT_EQ(LogTexts(), (QStringList{TablesLine, ColumnsLine, IndexesLine}));
    // A complete file is not changed, and the inserted row is still there.
    EXPECT_EQ(Schema(), before);
    {
        TSqlStatement row(FDb, QStringLiteral("SELECT HID, MSGBODY FROM MSGLIST"));
        ASSERT_EQ(row.Step(), SQLITE_ROW);
        EXPECT_EQ(row.ColumnInt64(0), 7);
        EXPECT_EQ(row.ColumnText16(1), QStringLiteral("текст"));
    }
    ExpectNoPragmaOrTransaction();

    // a file the check itself completed is complete
    CloseDatabase(FDb);
    // A new file completed by the check is closed, opened again and checked again: that run only
    // writes the three section lines.
    QFile::remove(DatabaseFilePath());
    Open();
    ASSERT_EQ(CheckDatabase(FDb), QString());
    QFile::remove(LogFilePath());
    CloseDatabase(FDb);
    Open();
    EXPECT_EQ(CheckDatabase(FDb), QString());
    EXPECT_EQ(LogTexts(), (QStringList{TablesLine, ColumnsLine, IndexesLine}));
}

TEST_F(DatabaseTest, OlderFileGetsOnlyItsMissingColumns) {
    // An older layout with MSGLIST's columns in another order and UPDATELOG without URL; the row
    // must survive.
    OpenWith(
        "CREATE TABLE MSGLIST (HID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, CHID INTEGER, "
        "CODE VARCHAR(3), SUBJECT VARCHAR(250), NAME TEXT, DATE VARCHAR(50), SMGS VARCHAR(50), MSGBODY TEXT, "
        "ISCHECK NUMERIC(1,0), DTRECV DATETIME, DTREAD DATETIME, DTCHECK DATETIME, DTSEND DATETIME, "
        "ISDEL NUMERIC(1,0));"
        "CREATE TABLE UPDATELOG (HID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, DT DATETIME);"
        "CREATE INDEX MSGLIST_HID ON MSGLIST (HID COLLATE BINARY ASC);"
        "INSERT INTO MSGLIST (HID, CHID, MSGBODY) VALUES (12, 34, 'old');");

    EXPECT_EQ(CheckDatabase(FDb), QString());
    QStringList expected = {TablesLine, ColumnsLine};
    expected += ColumnLines(QStringLiteral("MSGLIST"),
                            {QStringLiteral("MSGVERSION"), QStringLiteral("MSGSUBJECT"),
                             QStringLiteral("MSGTEXT"), QStringLiteral("LINK"), QStringLiteral("BROW")});
    expected += ColumnLines(QStringLiteral("UPDATELOG"), {QStringLiteral("URL")});
    expected += {IndexesLine, QStringLiteral("Создание индекса MSGLIST_DTREC."),
                 QStringLiteral("Создание индекса UPDATELOG_URL.")};
    EXPECT_EQ(LogTexts(), expected);
    // The old table has 14 columns, and the five missing ones are appended after them in the
    // check's order.
    EXPECT_EQ(Columns(QStringLiteral("MSGLIST")).mid(14),
              (QStringList{QStringLiteral("MSGVERSION"), QStringLiteral("MSGSUBJECT"),
                           QStringLiteral("MSGTEXT"), QStringLiteral("LINK"), QStringLiteral("BROW")}));
    EXPECT_EQ(Columns(QStringLiteral("UPDATELOG")),
              (QStringList{QStringLiteral("HID"), QStringLiteral("DT"), QStringLiteral("URL")}));

    TSqlStatement row(FDb, QStringLiteral("SELECT HID, CHID, MSGBODY, MSGVERSION FROM MSGLIST"));
    ASSERT_EQ(row.Step(), SQLITE_ROW);
    EXPECT_EQ(row.ColumnInt64(1), 34);
    EXPECT_EQ(row.ColumnText16(2), QStringLiteral("old"));
    // The row existing before the ALTER reads NULL in the new column.
    EXPECT_EQ(sqlite3_column_type(row.Handle(), 3), SQLITE_NULL);
    EXPECT_EQ(row.Step(), SQLITE_DONE);
}

TEST_F(DatabaseTest, NamesAreComparedWithoutCase) {
    // Lower and mixed case names count as present; the index definitions differ from the check's,
    // yet nothing is re-created.
    OpenWith("CREATE TABLE msglist (hid INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, msgbody TEXT, "
             "dtrecv, dtread, "
             "chid, code, subject, name, date, smgs, ischeck, dtcheck, dtsend, isdel, msgversion, "
             "msgsubject, msgtext, "
             "link, Brow, URL);"
             "CREATE TABLE UpdateLog (Hid INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, dt);"
             "CREATE INDEX msglist_hid ON msglist (hid);"
             // expected name, other definition: left as it is
             "CREATE INDEX MSGLIST_DTRECV ON msglist (msgbody DESC);"
             "CREATE INDEX updatelog_Url ON UpdateLog (dt);");
    const QString before = Schema();

    EXPECT_EQ(CheckDatabase(FDb), QString());
    // UPDATELOG is judged by its own columns: MSGLIST's URL does not count
    QStringList expected = {TablesLine, ColumnsLine};
    // MSGLIST has a URL column, but only UPDATELOG's own columns count, so URL is still added to
    // UPDATELOG.
    expected += ColumnLines(QStringLiteral("UPDATELOG"), {QStringLiteral("URL")});
    expected += IndexesLine;
    EXPECT_EQ(LogTexts(), expected);
    const QString after = Schema();
    EXPECT_TRUE(after.contains(QStringLiteral("CREATE INDEX MSGLIST_DTRECV ON msglist (msgbody DESC)")));
    EXPECT_EQ(Columns(QStringLiteral("UPDATELOG")),
              (QStringList{QStringLiteral("Hid"), QStringLiteral("dt"), QStringLiteral("URL")}));
    // SQLite appends the added column's definition to the stored CREATE TABLE text; with it
    // removed, the schema is as before, so the ALTER was the only change.
    EXPECT_EQ(QString(after).remove(QStringLiteral(", URL VARCHAR(1024)")), before);
}

TEST_F(DatabaseTest, MsgListWithoutHidStopsAtTheBatch) {
    // MSGLIST lacks HID, which the check must add as a PRIMARY KEY column.
    OpenWith("CREATE TABLE MSGLIST (MSGBODY TEXT, DTRECV DATETIME, DTREAD DATETIME);"
             "CREATE TABLE UPDATELOG (HID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, DT DATETIME);");

    // The result is SQLite's own message from the failing ALTER.
    EXPECT_EQ(CheckDatabase(FDb), QStringLiteral("Cannot add a PRIMARY KEY column"));
    QStringList expected = {TablesLine, ColumnsLine};
    QStringList missing = AllMsgListColumns.mid(4);
    missing.prepend(QStringLiteral("HID"));
    // All 16 missing columns are logged, HID first, although none was added.
    expected += ColumnLines(QStringLiteral("MSGLIST"), missing);
    expected += IndexesLine;
    EXPECT_EQ(LogTexts(), expected);
    // The first ALTER failed, and with it the whole batch: the columns after HID are not added
    // either.
    EXPECT_EQ(Columns(QStringLiteral("MSGLIST")),
              (QStringList{QStringLiteral("MSGBODY"), QStringLiteral("DTRECV"), QStringLiteral("DTREAD")}));
    // later steps did not run
    EXPECT_EQ(Columns(QStringLiteral("UPDATELOG")),
              (QStringList{QStringLiteral("HID"), QStringLiteral("DT")}));
    // No UPDATELOG line is logged and no index is made, though the index section line is still
    // written.
    EXPECT_EQ(OwnIndexes(), QStringList());
}

TEST_F(DatabaseTest, FailingIndexIsTheResult) {
    // A table holding the name MSGLIST_HID makes CREATE INDEX MSGLIST_HID fail.
    OpenWith("CREATE TABLE MSGLIST_HID (X);");

    EXPECT_EQ(CheckDatabase(FDb), QStringLiteral("there is already a table named MSGLIST_HID"));
    const QStringList log = LogTexts();
    ASSERT_FALSE(log.isEmpty());
    // The failing index is the last item logged: the two other indexes are not tried, and
    // OwnIndexes shows that none was made.
    EXPECT_EQ(log.mid(log.size() - 2),
              (QStringList{IndexesLine, QStringLiteral("Создание индекса MSGLIST_HID.")}));
    EXPECT_EQ(OwnIndexes(), QStringList());
}

TEST_F(DatabaseTest, FileThatIsNoDatabase) {
    // Text repeated to fill the file, so it holds no valid SQLite header.
    const QByteArray garbage = QByteArray("this is the settings file, not a database\n").repeated(100);
    {
        QFile f(DatabaseFilePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(garbage);
    }
    // Opening still succeeds, as SQLite reads the file only when a statement needs it.
    Open();
    // When the table list cannot be read, the check returns its own text; all three section lines
    // are still written.
    EXPECT_EQ(CheckDatabase(FDb), QStringLiteral("Не удалось получить список таблиц базы данных программы."));
    EXPECT_EQ(LogTexts(), (QStringList{TablesLine, ColumnsLine, IndexesLine}));
    CloseDatabase(FDb);
    QFile f(DatabaseFilePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The file's bytes are the same after the check and the close.
    EXPECT_EQ(f.readAll(), garbage) << "the file is left untouched";
}

TEST_F(DatabaseTest, LogOffWritesNothing) {
    // With Log off the check still runs but no log file is made.
    ProgramOptions.Log = false;
    Open();
    EXPECT_EQ(CheckDatabase(FDb), QString());
    EXPECT_FALSE(QFile::exists(LogFilePath()));
}

namespace {
// Counts this process's open descriptors whose link target under /proc/self/fd is the file's
// canonical path.
int OpenDescriptorsOn(const QString& path) {
    int count = 0;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    for (const QFileInfo& fd :
         QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files))
        if (fd.symLinkTarget() == canonical)
            ++count;
    return count;
}
} // namespace

TEST_F(DatabaseTest, OpenSetsBusyTimeoutAndCloseFinalizesEverything) {
    Open();
    EXPECT_TRUE(DatabaseFilePath().endsWith(QStringLiteral(".db3")));
    TSqlStatement timeout(FDb, QStringLiteral("PRAGMA busy_timeout"));
    ASSERT_EQ(timeout.Step(), SQLITE_ROW);
    // OpenDatabase sets a busy timeout of 20000 milliseconds.
    EXPECT_EQ(timeout.ColumnInt64(0), 20000);
    // Finalized here so that only the two statements below are left open when CloseDatabase runs.
    timeout.Finalize();
    ASSERT_EQ(CheckDatabase(FDb), QString());

    // statements left open on the connection, as a worker that did not end may leave them
    sqlite3_stmt* left[2] = {};
    ASSERT_EQ(sqlite3_prepare_v2(FDb, "SELECT * FROM MSGLIST", -1, &left[0], nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(FDb, "SELECT 1", -1, &left[1], nullptr), SQLITE_OK);
    // One statement has been stepped to its end and the other never stepped; both stay
    // unfinalized.
    ASSERT_EQ(sqlite3_step(left[0]), SQLITE_DONE);
    ASSERT_GT(OpenDescriptorsOn(DatabaseFilePath()), 0);

    // sqlite3_close refuses to close while statements are unfinalized, so CloseDatabase has to
    // finalize them for the descriptors to go; it also sets the handle to null.
    CloseDatabase(FDb);
    EXPECT_EQ(FDb, nullptr);
    EXPECT_EQ(OpenDescriptorsOn(DatabaseFilePath()), 0) << "the connection really closed";
    CloseDatabase(FDb); // a second close is harmless
}

TEST_F(DatabaseTest, OpenFailureLeavesNoHandle) {
    const QString path = ProgramOptions.WorkFolder + QStringLiteral("/missing/folder/x.db3");
    const TDatabaseOpenResult open = OpenDatabase(path);
    // The folder does not exist, so the open fails with SQLITE_CANTOPEN, gives no handle and makes
    // no file.
    EXPECT_EQ(open.Result, SQLITE_CANTOPEN);
    EXPECT_EQ(open.Db, nullptr);
    EXPECT_FALSE(QFile::exists(path));
}

TEST(SqliteThreadingTest, SerializedModeIsEnsured) {
    // Shutdown lets the threading mode be configured again; sqlite3_config only works while the
    // library is not initialised.
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    // set up before the first open
    EXPECT_TRUE(EnsureSerializedSqlite());
    // A second call is harmless and still true.
    EXPECT_TRUE(EnsureSerializedSqlite());

    // initialised in another mode: the check sees it and cannot change it
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MULTITHREAD), SQLITE_OK);
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    // Once initialised in multi-thread mode the library cannot be reconfigured, and the check
    // returns false.
    EXPECT_FALSE(EnsureSerializedSqlite());

    // a configured but not yet initialised library is put back to serialized
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MULTITHREAD), SQLITE_OK);
    EXPECT_TRUE(EnsureSerializedSqlite());
    const TDatabaseOpenResult open = OpenDatabase(QStringLiteral(":memory:"));
    ASSERT_EQ(open.Result, SQLITE_OK);
    // In serialized mode each connection has a mutex; in single-thread or multi-thread mode
    // sqlite3_db_mutex returns null.
    EXPECT_NE(sqlite3_db_mutex(open.Db), nullptr);
    // A copy, since CloseDatabase sets the handle it is given to null.
    sqlite3* db = open.Db;
    CloseDatabase(db);
}
