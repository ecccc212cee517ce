// Notification list with 10000 rows: first page, jump to the last page, RefreshRowCount with a page
// loaded, and the query plan of the row query.

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/Database.h"
#include "core/SqlStatement.h"
#include "ui/MessageGrid.h"

using namespace Qt::StringLiterals;

namespace {
constexpr int Rows = 10000;
constexpr int Runs = 5;

double Ms(QElapsedTimer& timer) {
    return timer.nsecsElapsed() / 1e6;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int LoadedRows(const TMessageListModel& model) {
    int count = 0;
    for (int row = 0; row < model.rowCount(); ++row)
        count += model.IsLoaded(row);
    return count;
}

void PrintPlan(sqlite3* db, const QString& sql) {
    TSqlStatement plan(db, u"EXPLAIN QUERY PLAN "_s + sql);
    while (plan.Step() == SQLITE_ROW)
        std::printf("  %s\n", plan.ColumnText(3).toUtf8().constData());
}
} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    TDatabaseOpenResult opened = OpenDatabase(dir.filePath(u"bench.db3"_s));
    sqlite3* db = opened.Db;
    if (!db || !CheckDatabase(db).isEmpty()) {
        std::fprintf(stderr, "cannot create the database\n");
        return 1;
    }
    ExecSql(
        db,
        u"WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I+1 FROM N WHERE I<%1) "
        u"INSERT INTO MSGLIST (HID, MSGVERSION, MSGBODY, MSGTEXT, DTRECV, DTREAD, LINK, BROW) "
        u"SELECT I, CASE WHEN I%3=0 THEN NULL ELSE '2.0' END, "
        u"'[b]Уведомление ' || I || '[/b]' || CHAR(10) || '2024-01-01' || CHAR(10) || "
        u"'Документ [color=255]№ ' || I || '[/color] принят к исполнению, срок рассмотрения ' || (I%30) || "
        u"' дней. ' || SUBSTR('Дополнительные сведения о документе приведены в личном кабинете. ', 1, I%60), "
        u"'Документ № ' || I, DATETIME('2024-01-01', '+' || (I/2) || ' minutes'), "
        u"CASE WHEN I%4=0 THEN DATETIME('2024-06-01') END, CASE WHEN I%5=0 THEN 'https://example.org/' || I "
        u"END, "
        u"NULL FROM N"_s.arg(Rows));

    std::vector<double> first, last, refresh;
    int firstLoaded = 0, lastLoaded = 0, refreshLoaded = 0;
    for (int run = 0; run < Runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        TMessageGrid grid(db, {});
        grid.resize(384, 524);
        grid.RefreshRowCount();
        grid.show();
        if (!QTest::qWaitForWindowExposed(&grid)) {
            std::fprintf(stderr, "the list was never shown\n");
            return 1;
        }
        grid.viewport()->repaint();
        first.push_back(Ms(timer));
        firstLoaded = LoadedRows(*grid.Messages());

        timer.restart();
        grid.scrollToBottom();
        grid.viewport()->repaint();
        last.push_back(Ms(timer));
        lastLoaded = LoadedRows(*grid.Messages());

        grid.scrollToTop();
        grid.viewport()->repaint();
        timer.restart();
        grid.RefreshRowCount();
        grid.viewport()->repaint();
        refresh.push_back(Ms(timer));
        refreshLoaded = LoadedRows(*grid.Messages());
    }

    std::printf("bench_list: %d rows in MSGLIST, list 384 x 524, median of %d runs\n", Rows, Runs);
    std::printf("  first page shown:        %8.2f ms (%d rows read)\n", Median(first), firstLoaded);
    std::printf("  jump to the last page:   %8.2f ms (%d rows read in all)\n", Median(last), lastLoaded);
    std::printf("  RefreshRowCount:         %8.2f ms (%d loaded rows read again)\n", Median(refresh),
                refreshLoaded);
    for (const int offset : {0, Rows / 2, Rows - 1}) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 100; ++i) {
            TSqlStatement statement(db, MessageRowQuery(offset));
            statement.Step();
        }
        std::printf("  one row at position %5d: %8.3f ms\n", offset, Ms(timer) / 100);
    }
    std::printf("query plan of the row query:\n");
    PrintPlan(db, MessageRowQuery(Rows / 2));
    CloseDatabase(db);
    return 0;
}
