#pragma once
// The local database: its one connection and the schema check run at every start-up.

#include <QString>
#include <sqlite3.h>

// WorkFolder/<exe>.db3.
QString DatabaseFilePath();

// Puts SQLite into its serialized threading mode when it is not yet initialised and tells whether a
// new connection is serialized, so that the UI thread and the polling thread may share one. Safe to
// call more than once; call it before the first open.
bool EnsureSerializedSqlite();

struct TDatabaseOpenResult {
    sqlite3* Db = nullptr; // set only when Result is SQLITE_OK
    int Result = SQLITE_OK;
};

// sqlite3_open16 of the UTF-16 file name, then a busy time-out of 20000 ms; a missing file is created
// for its owner alone (0600). On a failure the handle that SQLite returns anyway is closed here.
TDatabaseOpenResult OpenDatabase(const QString& fileName);

// Finalizes every statement still prepared on the connection, closes it and sets db to null.
// No TSqlStatement on this connection may outlive this call.
void CloseDatabase(sqlite3*& db);

// Creates missing tables, columns and indexes; never drops or retypes anything, never touches rows. Returns
// an error text, empty when the schema is complete.
QString CheckDatabase(sqlite3* db);
