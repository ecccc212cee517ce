/*
 * Wraps one SQLite prepared statement. Prepare compiles UTF-16 text into FStmt, the Bind calls
 * fill its parameters, Step runs it one row at a time, the Column calls read the current row, and
 * Reset readies it for another run. The object owns the statement and finalizes it on a new
 * Prepare, on move-assignment or on Finalize. Step, Reset and the Column calls check for a null
 * handle, while the Bind calls pass it to SQLite as it is. ExecSql runs SQL text without a
 * statement object.
 */
#include "core/SqlStatement.h"

#include <utility>

#include "core/Log.h"

// The moved-from object keeps no handle and reports SQLITE_MISUSE as its prepare result, so it
// never finalizes the statement a second time.
TSqlStatement::TSqlStatement(TSqlStatement&& other) noexcept
    : FStmt(std::exchange(other.FStmt, nullptr)),
      FPrepareResult(std::exchange(other.FPrepareResult, SQLITE_MISUSE)) {}

TSqlStatement& TSqlStatement::operator=(TSqlStatement&& other) noexcept {
    if (this != &other) {
        // The statement this object held is finalized before it takes over the other's.
        Finalize();
        FStmt = std::exchange(other.FStmt, nullptr);
        FPrepareResult = std::exchange(other.FPrepareResult, SQLITE_MISUSE);
    }
    return *this;
}

int TSqlStatement::Prepare(sqlite3* db, const QString& sql) {
    Finalize();
    FPrepareResult = sqlite3_prepare16_v2(db, sql.utf16(), -1, &FStmt, nullptr);
    // Text that is empty or holds only comments prepares without error but yields no statement;
    // reporting SQLITE_MISUSE makes callers see a failure.
    if (FPrepareResult == SQLITE_OK && FStmt == nullptr)
        FPrepareResult = SQLITE_MISUSE; // the text held no statement at all
    return FPrepareResult;
}

int TSqlStatement::BindInt64(int index, qint64 value) {
    return sqlite3_bind_int64(FStmt, index, static_cast<sqlite3_int64>(value));
}

int TSqlStatement::BindNull(int index) {
    return sqlite3_bind_null(FStmt, index);
}

int TSqlStatement::BindText16(int index, const QString& text) {
    // A null QString has no buffer, and SQLite binds NULL for a null pointer.
    const void* data = text.isNull() ? static_cast<const void*>(u"") : static_cast<const void*>(text.utf16());
    // The length is given in bytes, two per UTF-16 unit, so text with embedded zeros is bound
    // whole; SQLITE_TRANSIENT makes SQLite copy the text before the call returns.
    return sqlite3_bind_text16(FStmt, index, data, static_cast<int>(text.size() * 2), SQLITE_TRANSIENT);
}

int TSqlStatement::Step() {
    return FStmt ? sqlite3_step(FStmt) : SQLITE_MISUSE;
}

void TSqlStatement::Reset() {
    if (!FStmt)
        return;
    sqlite3_reset(FStmt);
    // Clearing the bindings too means a reused statement starts with every parameter NULL, not the
    // previous run's values.
    sqlite3_clear_bindings(FStmt);
}

int TSqlStatement::ColumnCount() const {
    return FStmt ? sqlite3_column_count(FStmt) : 0;
}

qint64 TSqlStatement::ColumnInt64(int column) const {
    return FStmt ? static_cast<qint64>(sqlite3_column_int64(FStmt, column)) : 0;
}

QString TSqlStatement::ColumnText(int column) const {
    if (!FStmt)
        return {};
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FStmt, column));
    if (!text)
        return {};
    // The byte count is asked for after the text, so it measures the UTF-8 form just produced.
    return QString::fromUtf8(text, sqlite3_column_bytes(FStmt, column));
}

QString TSqlStatement::ColumnText16(int column) const {
    if (!FStmt)
        return {};
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(FStmt, column));
    if (!text)
        return {};
    // sqlite3_column_bytes16 counts bytes, which are halved to get UTF-16 units.
    return QString::fromUtf16(text, sqlite3_column_bytes16(FStmt, column) / 2);
}

QString TSqlStatement::ColumnName16(int column) const {
    if (!FStmt)
        return {};
    const auto* name = static_cast<const char16_t*>(sqlite3_column_name16(FStmt, column));
    return name ? QString::fromUtf16(name) : QString();
}

void TSqlStatement::Finalize() {
    if (FStmt)
        sqlite3_finalize(FStmt);
    FStmt = nullptr;
}

int ExecSql(sqlite3* db, const QString& sql, QString* errorText) {
    const QByteArray text = ToAnsi(sql);
    char* message = nullptr;
    const int result = sqlite3_exec(db, text.constData(), nullptr, nullptr, &message);
    QString error;
    if (message)
        error = QString::fromUtf8(message);
    sqlite3_free(message);
    // The message from sqlite3_exec comes first; the generic text for the result code is used only
    // when no message came and the call failed, so on success errorText ends up empty.
    if (error.isEmpty() && result != SQLITE_OK)
        error = QString::fromUtf8(sqlite3_errstr(result));
    if (errorText)
        *errorText = error;
    return result;
}
