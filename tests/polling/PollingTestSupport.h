#pragma once
// A real database file with the agent's schema, a polling thread whose log lines are collected, and
// helpers to read rows back.

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "HangGuard.h"
#include "core/Database.h"
#include "core/Options.h"
#include "core/SqlStatement.h"
#include "polling/DataThread.h"

struct TLogLine {
    QString Text; // after " DataThread: "
    int Code;
    bool operator==(const TLogLine&) const = default;
};

inline void PrintTo(const TLogLine& line, std::ostream* os) {
    *os << "{\"" << line.Text.toStdString() << "\", " << line.Code << "}";
}

// Log lines of a thread, collected on the UI thread; Full keeps the whole line.
class TLogRecorder {
public:
    void Attach(TDataThread& thread) {
        thread.OnLog = [this](TThread*, const QString& text, int code) { Add(text, code); };
    }
    void Add(const QString& text, int code) {
        std::lock_guard lock(FLock);
        Full.push_back(text);
        const qsizetype at = text.indexOf(QStringLiteral(" DataThread: "));
        Lines.push_back({at < 0 ? text : text.mid(at + 13), code});
    }
    std::vector<TLogLine> Snapshot() {
        std::lock_guard lock(FLock);
        return Lines;
    }
    bool Has(const QString& text) {
        std::lock_guard lock(FLock);
        for (const TLogLine& line : Lines)
            if (line.Text == text)
                return true;
        return false;
    }
    void Clear() {
        std::lock_guard lock(FLock);
        Lines.clear();
        Full.clear();
    }
    std::vector<TLogLine> Lines;
    std::vector<QString> Full;

private:
    std::mutex FLock;
};

// Serves the workers' hand-overs on the UI thread until done() holds or the limit passes.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = HangGuard) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        TThread::CheckSynchronize();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Keeps serving for a while, for checks that something does not happen.
inline void ServeFor(std::chrono::milliseconds span) {
    WaitUntil([] { return false; }, span);
}

using TRow = std::map<QString, std::optional<QString>>; // column -> text, nullopt for NULL

class TPollingDbTest : public ::testing::Test {
public: // the case tables reach the rows through the fixture
    void SetUp() override {
        SetupWorkFolder(ProgramOptions);
        ProgramOptions.ClearHistoryAtSynch = false;
        ASSERT_TRUE(EnsureSerializedSqlite());
        QFile::remove(DatabaseFilePath()); // a fresh file also when the tests share one process
        const TDatabaseOpenResult opened = OpenDatabase(DatabaseFilePath());
        ASSERT_EQ(opened.Result, SQLITE_OK);
        Db = opened.Db;
        ASSERT_EQ(CheckDatabase(Db), QString());
        Thread.Db = Db;
        Log.Attach(Thread);
    }
    void TearDown() override { CloseDatabase(Db); }

    void Exec(const QString& sql) {
        QString error;
        ASSERT_EQ(ExecSql(Db, sql, &error), SQLITE_OK) << error.toStdString();
    }

    std::optional<TRow> Row(qint64 hid) {
        TSqlStatement query(Db, QStringLiteral("SELECT * FROM MSGLIST WHERE HID=?"));
        query.BindInt64(1, hid);
        if (query.Step() != SQLITE_ROW)
            return std::nullopt;
        TRow row;
        for (int i = 0; i < query.ColumnCount(); ++i) {
            if (sqlite3_column_type(query.Handle(), i) == SQLITE_NULL)
                row[query.ColumnName16(i)] = std::nullopt;
            else
                row[query.ColumnName16(i)] = query.ColumnText16(i);
        }
        return row;
    }

    qint64 Count(const QString& where = QStringLiteral("1=1")) {
        TSqlStatement query(Db, QStringLiteral("SELECT COUNT(*) FROM MSGLIST WHERE ") + where);
        return query.Step() == SQLITE_ROW ? query.ColumnInt64(0) : -1;
    }

    // A row as the list leaves it; dtRead empty means unread.
    void Seed(qint64 hid, int isCheck, const QString& dtRead = {}, qint64 chid = 0,
              const QString& version = {}) {
        TSqlStatement insert(
            Db, QStringLiteral("INSERT INTO MSGLIST (HID,CHID,MSGBODY,DTRECV,DTREAD,ISCHECK,ISDEL,"
                               "MSGVERSION) VALUES (?,?,'seed','2020-01-01 00:00:00',?,?,0,?)"));
        insert.BindInt64(1, hid);
        insert.BindInt64(2, chid);
        dtRead.isEmpty() ? insert.BindNull(3) : insert.BindText16(3, dtRead);
        insert.BindInt64(4, isCheck);
        version.isEmpty() ? insert.BindNull(5) : insert.BindText16(5, version);
        ASSERT_EQ(insert.Step(), SQLITE_DONE);
    }

    sqlite3* Db = nullptr;
    TDataThread Thread{true, nullptr};
    TLogRecorder Log;
};

inline QString NowText() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
