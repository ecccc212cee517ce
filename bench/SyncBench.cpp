// Analysis and storing of notification answers with 1000 and 10000 new items, then the same answer
// again (every item an update), on a real database file, next to the same number of bare autocommit
// INSERTs on the same disk. Usage: bench_sync [folder] (default: a temporary folder in the current one).

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <cstdio>

#include "AnswerSample.h"
#include "core/Database.h"
#include "core/Options.h"
#include "core/SqlStatement.h"
#include "polling/AnswerAnalysis.h"
#include "polling/DataThread.h"

namespace {

// Opens a fresh database at path for one measurement and closes it when the object goes out of
// scope; main treats a null Db as a failed open.
struct TOpenDb {
    explicit TOpenDb(const QString& path) {
        // The old file is removed first, so no rows from an earlier run or from the previous loop
        // pass carry over. In main the previous pass's object is destroyed, closing its file,
        // before the next one removes it.
        QFile::remove(path);
        const TDatabaseOpenResult opened = OpenDatabase(path);
        Db = opened.Db;
    }
    ~TOpenDb() { CloseDatabase(Db); }
    sqlite3* Db = nullptr;
};

// Elapsed nanoseconds over 1000 give µs, divided by the item count: 25,000,000 ns for 1000 items
// gives 25 µs per item.
double UsPerItem(const QElapsedTimer& timer, int items) {
    return timer.nsecsElapsed() / 1e3 / items;
}

// Analyses the answer and returns µs per item.
double TimeAnalysis(TDataThread& thread, const QByteArray& answer, int items) {
    // Timing stops before the result is checked, so an answer that was not recognised still prints
    // a time, flagged by the note below.
    QElapsedTimer timer;
    timer.start();
    const bool parsed = AnalyseResponse(thread, answer);
    const double perItem = UsPerItem(timer, items);
    if (!parsed)
        std::printf("  (the answer was not recognised)\n");
    return perItem;
}

// The table and the prepared statement are made before the timer starts, so only the loop is
// measured. No transaction is opened, so each Step commits on its own, as the header line's
// "autocommit" says.
double TimeBareInserts(const QString& path, int items) {
    TOpenDb db(path);
    ExecSql(db.Db, QStringLiteral("CREATE TABLE BARE (ID INTEGER PRIMARY KEY, T TEXT)"));
    TSqlStatement insert(db.Db, QStringLiteral("INSERT INTO BARE (ID,T) VALUES (?,?)"));
    const QString text = QStringLiteral("Текст уведомления о поступлении документа.");
    QElapsedTimer timer;
    timer.start();
    for (int i = 1; i <= items; ++i) {
        insert.BindInt64(1, i);
        insert.BindText16(2, text);
        insert.Step();
        // The statement must be reset before it can be stepped again; the next pass rebinds both
        // parameters.
        sqlite3_reset(insert.Handle());
    }
    return UsPerItem(timer, items);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir temp(QDir::currentPath() + QStringLiteral("/bench_sync-XXXXXX"));
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : temp.path();
    QDir().mkpath(folder);
    ProgramOptions.WorkFolder = folder;
    EnsureSerializedSqlite();
    const QStorageInfo storage(folder);
    std::printf("folder %s (%s), SQLite %s, autocommit, default journal\n", qPrintable(folder),
                storage.fileSystemType().constData(), sqlite3_libversion());
    std::printf("%8s %18s %18s %18s\n", "items", "new items µs/item", "updates µs/item", "bare INSERT µs");

    // Each size gets its own answer and a freshly created database. The two analyses must run in
    // this order: the second sees the rows the first stored.
    for (const int items : {1000, 10000}) {
        const QByteArray answer = SampleAnswer(items);
        TOpenDb db(folder + QStringLiteral("/sync.db3"));
        if (!db.Db || !CheckDatabase(db.Db).isEmpty()) {
            std::printf("cannot prepare the database in %s\n", qPrintable(folder));
            return 1;
        }
        int errors = 0;
        TDataThread thread(true, nullptr);
        thread.Db = db.Db;
        // Each log call with a non-zero code counts as one error line, reported after the row of
        // figures.
        thread.OnLog = [&errors](TThread*, const QString&, int code) { errors += code != 0; };
        const double inserts = TimeAnalysis(thread, answer, items);
        const double updates = TimeAnalysis(thread, answer, items);
        // The bare inserts go to a separate file in the same folder, so both figures come from the
        // same disk.
        const double bare = TimeBareInserts(folder + QStringLiteral("/bare.db3"), items);
        std::printf("%8d %18.1f %18.1f %18.1f\n", items, inserts, updates, bare);
        if (errors)
            std::printf("  %d error lines\n", errors);
    }
    return 0;
}
