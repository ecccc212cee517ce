/*
 * Keeps the program's local SQLite database: its file path, the threading mode set before any
 * connection, opening with a busy time-out, closing with every leftover statement finalized, and a
 * schema check. CheckDatabase runs its steps in a fixed order: list tables, create the two tables,
 * add missing columns, list indexes, create missing indexes. Each step runs only while the error
 * text is still empty, so the first failure's text is the one returned. A table created here gets
 * only some of its columns; the column step that follows adds the rest from the column arrays.
 */
#include "core/Database.h"

#include <QFile>
#include <QLatin1String>
#include <QStringList>
#include <mutex>
#include <span>

#include "core/Log.h"
#include "core/Options.h"
#include "core/SqlStatement.h"

using namespace Qt::StringLiterals;

namespace {
// Milliseconds that SQLite keeps retrying a locked database before a statement gives up with
// SQLITE_BUSY; 20000 is 20 seconds.
constexpr int BusyTimeoutMs = 20000;

// A column that CompleteColumns adds when the table lacks it; Type follows the name in ALTER TABLE
// ... ADD COLUMN, so it may carry constraints as well as the type.
struct TColumn {
    QLatin1String Name;
    QLatin1String Type;
};

// For a MSGLIST just made by CheckDatabase, HID, MSGBODY, DTRECV and DTREAD already exist, so the
// other 15 of these 19 columns are added, in this order.
constexpr TColumn MsgListColumns[] = {
    {"HID"_L1, "INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE"_L1},
    {"CHID"_L1, "INTEGER"_L1},
    {"CODE"_L1, "VARCHAR(3)"_L1},
    {"SUBJECT"_L1, "VARCHAR(250)"_L1},
    {"NAME"_L1, "TEXT"_L1},
    {"DATE"_L1, "VARCHAR(50)"_L1},
    {"SMGS"_L1, "VARCHAR(50)"_L1},
    {"MSGBODY"_L1, "TEXT"_L1},
    {"ISCHECK"_L1, "NUMERIC(1,0)"_L1},
    {"DTRECV"_L1, "DATETIME"_L1},
    {"DTREAD"_L1, "DATETIME"_L1},
    {"DTCHECK"_L1, "DATETIME"_L1},
    {"DTSEND"_L1, "DATETIME"_L1},
    {"ISDEL"_L1, "NUMERIC(1,0)"_L1},
    {"MSGVERSION"_L1, "VARCHAR(10)"_L1},
    {"MSGSUBJECT"_L1, "VARCHAR(250)"_L1},
    {"MSGTEXT"_L1, "TEXT"_L1},
    {"LINK"_L1, "TEXT"_L1},
    {"BROW"_L1, "VARCHAR(8)"_L1},
};

// UPDATELOG's CREATE TABLE already has all three, so this list only adds columns to a table that
// existed with fewer.
constexpr TColumn UpdateLogColumns[] = {
    {"HID"_L1, "INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE"_L1},
    {"URL"_L1, "VARCHAR(1024)"_L1},
    {"DT"_L1, "DATETIME"_L1},
};

// An index that is created when SQLITE_MASTER lists no index of that Name; LogLine is written
// before its statement runs.
struct TIndex {
    QLatin1String Name;
    QLatin1String Statement;
    const char16_t* LogLine;
};

constexpr TIndex Indexes[] = {
    {"MSGLIST_HID"_L1, "CREATE INDEX MSGLIST_HID ON MSGLIST (HID COLLATE BINARY ASC)"_L1,
     u"Создание индекса MSGLIST_HID."},
    // the log line has always named this index without its last letter
    {"MSGLIST_DTRECV"_L1, "CREATE INDEX MSGLIST_DTRECV ON MSGLIST (DTRECV COLLATE BINARY ASC)"_L1,
     u"Создание индекса MSGLIST_DTREC."},
    {"UPDATELOG_URL"_L1, "CREATE INDEX UPDATELOG_URL ON UPDATELOG (URL COLLATE BINARY ASC)"_L1,
     u"Создание индекса UPDATELOG_URL."},
};

// SQLite compares these names without regard to letter case.
bool HasName(const QStringList& names, QLatin1String name) {
    return names.contains(name, Qt::CaseInsensitive);
}

// The first column of every row of a listing; false when the query cannot be prepared. A step that
// fails ends the listing like its end does.
bool ListNames(sqlite3* db, const QString& sql, QStringList& names) {
    // Cleared first, so a failed prepare leaves an empty list instead of the previous listing;
    // CheckDatabase reuses one list for tables and then for indexes.
    names.clear();
    TSqlStatement statement;
    if (statement.Prepare(db, sql) != SQLITE_OK)
        return false;
    while (statement.Step() == SQLITE_ROW)
        names.append(statement.ColumnText(0));
    return true;
}

bool ListColumns(sqlite3* db, QLatin1String table, QStringList& names) {
    names.clear();
    TSqlStatement statement;
    // WHERE 1=0 returns no rows; preparing the statement is enough to learn the column names, so
    // it is never stepped. A table that does not exist fails the prepare.
    if (statement.Prepare(db, u"SELECT * FROM "_s + table + u" WHERE 1=0"_s) != SQLITE_OK)
        return false;
    for (int i = 0; i < statement.ColumnCount(); ++i)
        names.append(statement.ColumnName16(i));
    return true;
}

// Returns the error text that ExecSql leaves in error; CheckDatabase treats an empty text as
// success.
QString Exec(sqlite3* db, const QString& sql) {
    QString error;
    ExecSql(db, sql, &error);
    return error;
}

// The table is created only when the earlier listing lacks it, so an existing table is never
// touched. An empty result means either nothing to do or success.
QString CreateTable(sqlite3* db, const QStringList& tables, QLatin1String table, const QString& statement) {
    if (HasName(tables, table))
        return {};
    LogMessage(u"Создание таблицы "_s + table + u'.');
    return Exec(db, statement);
}

// One batch for all missing columns, run even when empty; SQLite stops it at its first failing line.
QString CompleteColumns(sqlite3* db, QLatin1String table, std::span<const TColumn> columns) {
    QStringList names;
    if (!ListColumns(db, table, names))
        return u"Не удалось получить список колонок таблиц базы данных программы."_s;
    QString batch;
    for (const TColumn& column : columns) {
        if (HasName(names, column.Name))
            continue;
        LogMessage(u"Создание колокни "_s + column.Name + u" в таблице "_s + table + u'.');
        // Each line ends with ";\n", so the whole batch is one multi-statement string; for a new
        // MSGLIST it holds 15 ALTER lines.
        batch += u"ALTER TABLE "_s + table + u" ADD COLUMN "_s + column.Name + u' ' + column.Type + u";\n"_s;
    }
    return Exec(db, batch);
}
} // namespace

QString DatabaseFilePath() {
    return WorkFile(ExeFileNameWithExt(u".db3"_s));
}

bool EnsureSerializedSqlite() {
    // The static mutex keeps two threads from configuring and probing at the same time.
    static std::mutex lock;
    std::lock_guard guard(lock);
    // A library built without thread support can never be serialized, so the answer is false at
    // once.
    if (sqlite3_threadsafe() == 0)
        return false;
    // Refused once the library is initialised; the probe below then tells the mode in force.
    sqlite3_config(SQLITE_CONFIG_SERIALIZED);
    // The probe is an in-memory database, so no file is touched; its handle is closed whether or
    // not the open succeeded.
    sqlite3* probe = nullptr;
    const int result =
        sqlite3_open_v2(":memory:", &probe, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Only a serialized connection has a mutex of its own.
    const bool serialized = result == SQLITE_OK && sqlite3_db_mutex(probe) != nullptr;
    sqlite3_close(probe);
    return serialized;
}

TDatabaseOpenResult OpenDatabase(const QString& fileName) {
    // SQLite would create a missing file readable by every user, and its journals take the file's rights:
    // an empty file of the owner's alone is an empty database to it.
    QFile(fileName).open(QIODevice::WriteOnly | QIODevice::NewOnly,
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    TDatabaseOpenResult open;
    sqlite3* db = nullptr;
    open.Result = sqlite3_open16(fileName.utf16(), &db);
    if (open.Result != SQLITE_OK) {
        sqlite3_close(db);
        return open;
    }
    // Db is set only here, after a successful open, so it is non-null exactly when Result is
    // SQLITE_OK.
    sqlite3_busy_timeout(db, BusyTimeoutMs);
    open.Db = db;
    return open;
}

void CloseDatabase(sqlite3*& db) {
    if (!db)
        return;
    // sqlite3_next_stmt(db, nullptr) returns the first statement still prepared. Finalizing it
    // removes it from the list, so the loop ends when none remain, and sqlite3_close then finds no
    // statement holding the connection open.
    while (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr))
        sqlite3_finalize(statement);
    sqlite3_close(db);
    // Nulling through the reference makes a second call do nothing.
    db = nullptr;
}

QString CheckDatabase(sqlite3* db) {
    QString error;
    QStringList names;

    LogMessage(u"Проверка наличия таблиц MSGLIST и UPDATELOG и создние, если отсутствуют."_s);
    // UPPER(TYPE) matches the type in any letter case. Both CreateTable calls see this listing,
    // taken before either table was made.
    if (!ListNames(db, u"SELECT NAME FROM SQLITE_MASTER WHERE UPPER(TYPE)='TABLE' ORDER BY NAME"_s, names))
        error = u"Не удалось получить список таблиц базы данных программы."_s;
    if (error.isEmpty())
        error = CreateTable(db, names, "MSGLIST"_L1,
                            u"CREATE TABLE MSGLIST (HID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, "
                            u"MSGBODY TEXT, DTRECV DATETIME, DTREAD DATETIME)"_s);
    if (error.isEmpty())
        error = CreateTable(db, names, "UPDATELOG"_L1,
                            u"CREATE TABLE UPDATELOG (HID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL UNIQUE, "
                            u"URL VARCHAR(1024), DT DATETIME)"_s);

    LogMessage(u"Проверяем структуру таблиц MSGLIST и UPDATELOG и дополняем ее, если нехватает колонок."_s);
    if (error.isEmpty())
        error = CompleteColumns(db, "MSGLIST"_L1, MsgListColumns);
    if (error.isEmpty())
        error = CompleteColumns(db, "UPDATELOG"_L1, UpdateLogColumns);

    LogMessage(u"Проверяем наличие индексов для таблиц MSGLIST и UPDATELOG и создаем, если их нет."_s);
    // The same list now receives the index names.
    if (error.isEmpty() &&
        !ListNames(db, u"SELECT NAME FROM SQLITE_MASTER WHERE UPPER(TYPE)='INDEX' ORDER BY NAME"_s, names))
        error = u"Не удалось получить список индексов базы данных программы."_s;
    // Once any step has failed, the remaining indexes are skipped, not tried.
    for (const TIndex& index : Indexes) {
        if (!error.isEmpty() || HasName(names, index.Name))
            continue;
        LogMessage(QString::fromUtf16(index.LogLine));
        error = Exec(db, index.Statement);
    }
    return error;
}
