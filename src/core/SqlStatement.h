#pragma once
// One prepared SQLite statement, finalized when the object goes away, and the plain exec helper.

#include <QString>
#include <QtGlobal>
#include <sqlite3.h>

class TSqlStatement {
public:
    TSqlStatement() = default;
    // Prepares at once; check Prepared() or PrepareResult().
    TSqlStatement(sqlite3* db, const QString& sql) { Prepare(db, sql); }
    ~TSqlStatement() { Finalize(); }
    TSqlStatement(const TSqlStatement&) = delete;
    TSqlStatement& operator=(const TSqlStatement&) = delete;
    TSqlStatement(TSqlStatement&& other) noexcept;
    TSqlStatement& operator=(TSqlStatement&& other) noexcept;

    // sqlite3_prepare16_v2 of the whole UTF-16 text (length -1); finalizes an earlier statement first.
    int Prepare(sqlite3* db, const QString& sql);
    bool Prepared() const { return FStmt != nullptr; }
    int PrepareResult() const { return FPrepareResult; }

    // Parameters count from 1; each returns SQLite's result code.
    int BindInt64(int index, qint64 value);
    int BindNull(int index);
    // UTF-16, copied by SQLite; an empty text stays an empty text, not NULL.
    int BindText16(int index, const QString& text);

    // SQLITE_ROW, SQLITE_DONE or an error code; SQLITE_MISUSE when nothing is prepared.
    int Step();
    // Makes the statement ready to run again, its parameters unbound.
    void Reset();

    // Columns count from 0; a NULL value reads as 0 or the empty text.
    int ColumnCount() const;
    qint64 ColumnInt64(int column) const;
    QString ColumnText(int column) const; // through the UTF-8 value
    QString ColumnText16(int column) const;
    QString ColumnName16(int column) const;

    void Finalize();
    sqlite3_stmt* Handle() const { return FStmt; }

private:
    sqlite3_stmt* FStmt = nullptr;
    int FPrepareResult = SQLITE_MISUSE;
};

// sqlite3_exec of the text in the log encoding, without a row callback. Returns SQLite's result code;
// errorText receives the error text SQLite hands back (its own text for the code when it hands back
// none on a failure), empty on success.
int ExecSql(sqlite3* db, const QString& sql, QString* errorText = nullptr);
