/*
 * Tests the SQLite statement wrapper against a fresh in-memory database that holds table T. It
 * checks that bound values survive an insert and select, that statements are finalized on scope
 * exit, move and re-prepare, and that ExecSql returns SQLite's result and error text. The fixture
 * opens the database before each test and closes it after. OpenStatements counts live statements
 * by walking the connection's list.
 */
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/SqlStatement.h"

namespace {
class SqlStatementTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ":memory:" gives each test its own empty database, so row and statement counts start
        // from zero.
        ASSERT_EQ(sqlite3_open16(QStringLiteral(":memory:").utf16(), &FDb), SQLITE_OK);
        ASSERT_EQ(ExecSql(FDb, QStringLiteral("CREATE TABLE T (ID INTEGER, TXT TEXT)")), SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(FDb); }
    // Every statement still alive on the connection is counted, so a handle that was not finalized
    // shows up as a higher number.
    int OpenStatements() const {
        int n = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(FDb, nullptr); s; s = sqlite3_next_stmt(FDb, s))
            ++n;
        return n;
    }
    sqlite3* FDb = nullptr;
};
} // namespace

TEST_F(SqlStatementTest, BindsAndReadsBack) {
    // The rows cover Cyrillic and quoted text, an id above 32 bits, a bound NULL, an empty string
    // and a null QString. Kind is the TYPEOF result expected for each row.
    const struct {
        qint64 Id;
        QString Text;
        bool AsNull;
        const char* Kind;
    } rows[] = {
        {1, QStringLiteral("Уведомление №1 \"x\""), false, "text"},
        {0x7FFFFFFFFFFFLL, QString(), true, "null"},
        {-5, QStringLiteral(""), false, "text"},
        {4, QString(), false, "text"}, // a null QString is still a text, not NULL
    };
    {
        TSqlStatement insert(FDb, QStringLiteral("INSERT INTO T (ID, TXT) VALUES (?, ?)"));
        ASSERT_TRUE(insert.Prepared());
        for (const auto& row : rows) {
            // Resetting before each row lets one prepared insert be reused, and a reset on a fresh
            // statement returns SQLITE_OK.
            ASSERT_EQ(sqlite3_reset(insert.Handle()), SQLITE_OK);
            ASSERT_EQ(insert.BindInt64(1, row.Id), SQLITE_OK);
            ASSERT_EQ(row.AsNull ? insert.BindNull(2) : insert.BindText16(2, row.Text), SQLITE_OK);
            ASSERT_EQ(insert.Step(), SQLITE_DONE);
        }
    }
    TSqlStatement select(FDb, QStringLiteral("SELECT ID, TXT, TYPEOF(TXT) AS KIND FROM T ORDER BY rowid"));
    ASSERT_EQ(select.PrepareResult(), SQLITE_OK);
    ASSERT_EQ(select.ColumnCount(), 3);
    EXPECT_EQ(select.ColumnName16(2), QStringLiteral("KIND"));
    for (const auto& row : rows) {
        ASSERT_EQ(select.Step(), SQLITE_ROW);
        EXPECT_EQ(select.ColumnInt64(0), row.Id);
        // Both text accessors must yield the same QString, including for the Cyrillic row and the
        // NULL row.
        EXPECT_EQ(select.ColumnText16(1), row.Text);
        EXPECT_EQ(select.ColumnText(1), row.Text);
        EXPECT_EQ(select.ColumnText(2), QString::fromLatin1(row.Kind)) << row.Id;
    }
    EXPECT_EQ(select.Step(), SQLITE_DONE);
}

TEST_F(SqlStatementTest, FinalizedOnEveryPath) {
    {
        TSqlStatement a(FDb, QStringLiteral("SELECT 1"));
        TSqlStatement b(FDb, QStringLiteral("SELECT 2"));
        EXPECT_EQ(OpenStatements(), 2);
        TSqlStatement moved(std::move(a));
        EXPECT_FALSE(a.Prepared());
        // Move-assigning finalizes b's own SELECT 2 and hands it a's SELECT 1, so the count drops
        // from 2 to 1.
        b = std::move(moved);
        EXPECT_EQ(OpenStatements(), 1);
        ASSERT_EQ(b.Step(), SQLITE_ROW);
        EXPECT_EQ(b.ColumnInt64(0), 1);
        // Re-preparing replaces the handle and finalizes the old one, so the count stays at 1.
        b.Prepare(FDb, QStringLiteral("SELECT 3"));
        EXPECT_EQ(OpenStatements(), 1);
    }
    EXPECT_EQ(OpenStatements(), 0);

    TSqlStatement broken(FDb, QStringLiteral("SELEKT 1"));
    EXPECT_EQ(broken.PrepareResult(), SQLITE_ERROR);
    EXPECT_FALSE(broken.Prepared());
    EXPECT_EQ(broken.Step(), SQLITE_MISUSE);
    EXPECT_EQ(broken.ColumnCount(), 0);
    EXPECT_EQ(OpenStatements(), 0);
    // SQLite accepts empty text and produces no statement, so this non-OK result comes from the
    // wrapper.
    EXPECT_NE(TSqlStatement(FDb, QString()).PrepareResult(), SQLITE_OK) << "no statement in the text";
}

TEST_F(SqlStatementTest, ExecReportsSqliteText) {
    // error starts non-empty, so the test shows that a successful ExecSql clears it.
    QString error = QStringLiteral("stale");
    EXPECT_EQ(ExecSql(FDb, QStringLiteral("INSERT INTO T (TXT) VALUES ('Привет')"), &error), SQLITE_OK);
    EXPECT_TRUE(error.isEmpty());
    TSqlStatement check(FDb, QStringLiteral("SELECT TXT FROM T"));
    ASSERT_EQ(check.Step(), SQLITE_ROW);
    EXPECT_EQ(check.ColumnText16(0), QStringLiteral("Привет"));

    EXPECT_EQ(ExecSql(FDb, QStringLiteral("INSERT INTO NOPE VALUES (1)"), &error), SQLITE_ERROR);
    EXPECT_EQ(error, QStringLiteral("no such table: NOPE"));
    // Empty SQL runs nothing, counts as success and again leaves error empty.
    EXPECT_EQ(ExecSql(FDb, QString(), &error), SQLITE_OK);
    EXPECT_TRUE(error.isEmpty());
}
