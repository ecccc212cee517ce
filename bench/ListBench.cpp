// Notification list with 10000 rows: first page, jump to the last page, RefreshRowCount with a page
// loaded, scrolling through every row page by page, RefreshRowCount with a few rows and with every
// row selected, and the query plans of the row query and of the position query. Then one hostile
// row at a time: 100000 "[color=" tags (700 KB), 700 KB of zero-padded colour tags, one colour value
// of 700 KB, and a text of 20 MB.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "ProcessMemory.h"
#include "core/Database.h"
#include "core/SqlStatement.h"
#include "ui/MessageGrid.h"

using namespace Qt::StringLiterals;

namespace {
// Rows is the size of the generated list, and every timing is the median of Runs repetitions.
constexpr int Rows = 10000;
constexpr int Runs = 5;

double Ms(QElapsedTimer& timer) {
    return timer.nsecsElapsed() / 1e6;
}

// Expects at least one value. With 5 values it returns the third smallest, and with an even count
// the upper of the two middle ones.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Asks every row the model reports whether it is loaded. It is called only after the timer has
// been read, so its cost stays out of the figures.
int LoadedRows(const TMessageListModel& model) {
    int count = 0;
    for (int row = 0; row < model.rowCount(); ++row)
        count += model.IsLoaded(row);
    return count;
}

// Peak resident memory of the process so far, in MB.
double PeakRssMb() {
    // No reset is made in this program, so this is the peak over the whole process so far.
    return ProcessStatusKb("VmHWM") / 1024.0;
}

// One row with the body: the list shown (reading, measuring and painting the row), the measuring
// pass alone, repaints at the top and at the end of the row, and the row read again by
// RefreshRowCount, as after every poll.
void HostileRow(const char* name, const QString& body, double boundMs) {
    // Each hostile row gets a database of its own, so the grid shows only that row.
    QTemporaryDir dir;
    sqlite3* db = OpenDatabase(dir.filePath(u"hostile.db3"_s)).Db;
    if (!db || !CheckDatabase(db).isEmpty())
        return;
    {
        // The statement lives in a block so it is done before the grid reads the table.
        TSqlStatement insert(db, u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV) VALUES (1, ?, '2024-01-01')"_s);
        insert.BindText16(1, body);
        insert.Step();
    }
    double shown = 0, measure = 0, top = 0, end = 0, reread = 0;
    {
        // The shown time includes RefreshRowCount, the wait for the window to be exposed, and one
        // forced repaint.
        TMessageGrid grid(db, {});
        grid.resize(384, 524);
        QElapsedTimer timer;
        timer.start();
        grid.RefreshRowCount();
        grid.show();
        if (!QTest::qWaitForWindowExposed(&grid))
            return;
        grid.viewport()->repaint();
        shown = Ms(timer);

        // The cast relies on the grid's delegate being a TMessageDelegate.
        const auto* delegate = static_cast<const TMessageDelegate*>(grid.itemDelegate());
        std::vector<double> measures, tops;
        for (int run = 0; run < Runs; ++run) {
            timer.restart();
            delegate->GridMeasureItem(grid.font(), grid.Messages()->Node(0));
            measures.push_back(Ms(timer));
            timer.restart();
            grid.viewport()->repaint();
            tops.push_back(Ms(timer));
        }
        measure = Median(measures);
        top = Median(tops);
        // every line above is laid out there, none of them drawn
        grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum());
        grid.viewport()->repaint();
        timer.restart();
        grid.viewport()->repaint();
        end = Ms(timer);
        timer.restart();
        grid.RefreshRowCount();
        grid.viewport()->repaint();
        reread = Ms(timer);
    }
    CloseDatabase(db);
    // Only the measuring pass and the two paints are held to the bound. The shown and re-read
    // times are reported but not judged.
    const bool within = measure <= boundMs && top <= boundMs && end <= boundMs;
    std::printf("  %s (bound for measuring and painting: %.0f ms, %s)\n", name, boundMs,
                within ? "within" : "OVER");
    std::printf("    list shown with it:    %8.2f ms\n", shown);
    std::printf("    measuring pass:        %8.2f ms\n", measure);
    std::printf("    paint, top of the row: %8.2f ms\n", top);
    std::printf("    paint, end of the row: %8.2f ms\n", end);
    std::printf("    read again and paint:  %8.2f ms\n", reread);
    std::printf("    peak RSS so far:       %8.0f MB\n", PeakRssMb());
}

void PrintPlan(sqlite3* db, const QString& sql) {
    // Column 3 of each EXPLAIN QUERY PLAN row is the plan's detail text.
    TSqlStatement plan(db, u"EXPLAIN QUERY PLAN "_s + sql);
    while (plan.Step() == SQLITE_ROW)
        std::printf("  %s\n", plan.ColumnText(3).toUtf8().constData());
}
} // namespace

int main(int argc, char** argv) {
    // Offscreen unless a platform is already chosen, so it runs without a display.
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
    // Makes rows 1..Rows. MSGVERSION is NULL on every third row, DTREAD is set on every fourth,
    // LINK on every fifth, and the body's tail length follows I%60. DTRECV moves one minute every
    // two rows, e.g. I = 7 gives +3 minutes, so pairs share a time.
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

    std::vector<double> first, last, refresh, scroll;
    int pages = 0;
    int firstLoaded = 0, lastLoaded = 0, refreshLoaded = 0;
    for (int run = 0; run < Runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        // A new grid each run, so the first page is timed from construction with nothing cached.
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

        // The list returns to the top, untimed, so the refresh runs with the first page loaded.
        grid.scrollToTop();
        grid.viewport()->repaint();
        timer.restart();
        grid.RefreshRowCount();
        grid.viewport()->repaint();
        refresh.push_back(Ms(timer));
        refreshLoaded = LoadedRows(*grid.Messages());

        // Page by page from the top to the last row, each page read, measured and painted.
        QScrollBar* bar = grid.verticalScrollBar();
        bar->setValue(0);
        grid.viewport()->repaint();
        pages = 0;
        timer.restart();
        // Steps one page at a time. The last setValue past the maximum is clamped to it, which
        // ends the loop.
        while (bar->value() < bar->maximum()) {
            bar->setValue(bar->value() + bar->pageStep());
            grid.viewport()->repaint();
            ++pages;
        }
        scroll.push_back(Ms(timer));
    }

    std::printf("bench_list: %d rows in MSGLIST, list 384 x 524, median of %d runs\n", Rows, Runs);
    std::printf("  first page shown:        %8.2f ms (%d rows read)\n", Median(first), firstLoaded);
    std::printf("  jump to the last page:   %8.2f ms (%d rows read in all)\n", Median(last), lastLoaded);
    std::printf("  RefreshRowCount:         %8.2f ms (%d loaded rows read again)\n", Median(refresh),
                refreshLoaded);
    std::printf("  scrolling all rows:      %8.2f ms (%d pages, %.2f ms a page)\n", Median(scroll), pages,
                Median(scroll) / std::max(pages, 1));
    // The first, middle and last position, each queried 100 times, giving the average time of one
    // query.
    for (const int offset : {0, Rows / 2, Rows - 1}) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 100; ++i) {
            TSqlStatement statement(db, MessageRowQuery(offset));
            statement.Step();
        }
        std::printf("  one row at position %5d: %8.3f ms\n", offset, Ms(timer) / 100);
    }
    // A refresh while rows are selected: each selected notification is found again after rows
    // arrived above it.
    {
        const auto refreshWithSelection = [&](const char* name, bool all) {
            std::vector<double> times;
            double select = 0;
            for (int run = 0; run < Runs; ++run) {
                TMessageGrid grid(db, {});
                grid.resize(384, 524);
                grid.RefreshRowCount();
                grid.show();
                // A window that is never exposed ends the lambda without printing that case.
                if (!QTest::qWaitForWindowExposed(&grid))
                    return;
                // The list is scrolled to the middle, so the selected rows are on the visible
                // page.
                grid.scrollTo(grid.Messages()->index(Rows / 2), QAbstractItemView::PositionAtTop);
                grid.viewport()->repaint();
                QElapsedTimer timer;
                timer.start();
                if (all) {
                    grid.selectAll();
                } else {
                    for (const int row : {Rows / 2, Rows / 2 + 2, Rows / 2 + 4})
                        grid.selectionModel()->select(grid.Messages()->index(row),
                                                      QItemSelectionModel::Select |
                                                          QItemSelectionModel::Rows);
                }
                select = Ms(timer);
                // The new row has an HID unique to the run and a DTRECV later than every generated
                // row. The DELETE after the timing brings the table back to Rows rows.
                ExecSql(db, u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV) VALUES (%1, 'новое', '2030-01-01')"_s
                                .arg(Rows + 1 + run));
                timer.restart();
                grid.RefreshRowCount();
                grid.viewport()->repaint();
                times.push_back(Ms(timer));
                ExecSql(db, u"DELETE FROM MSGLIST WHERE HID>%1"_s.arg(Rows));
            }
            std::printf("  RefreshRowCount, %-24s %8.2f ms (selecting them %.2f ms)\n", name, Median(times),
                        select);
        };
        refreshWithSelection("3 rows selected:", false);
        refreshWithSelection("every row selected:", true);
    }
    std::printf("query plan of the row query:\n");
    PrintPlan(db, MessageRowQuery(Rows / 2));
    std::printf("query plan of the position query:\n");
    PrintPlan(db, MessagePositionQuery());
    CloseDatabase(db);

    std::printf("hostile rows, list 384 x 524:\n");
    // 100000 × 7 characters plus the closing bracket, about 700 KB.
    HostileRow("100000 \"[color=\" tags", u"[color="_s.repeated(100000) + u']', 100);
    // Each repetition is 7 + 60 + 5 = 72 characters, and 10500 of them give 756000.
    HostileRow("700 KB of zero-padded colour tags",
               (u"[color="_s + QString(60, u'0') + u"255]a"_s).repeated(10500), 100);
    HostileRow("one colour value of 700 KB", u"[color="_s + QString(700000, u'0') + u"255]red"_s, 100);
    QString big;
    // 20 << 20 = 20971520 characters. The reserve avoids reallocations while appending, and
    // truncate cuts the last sentence to that exact length.
    big.reserve(20 << 20);
    while (big.size() < (20 << 20))
        big += u"Текст уведомления, который повторяется [b]много[/b] раз. "_s;
    big.truncate(20 << 20);
    HostileRow("20 MB text", big, 100);
    return 0;
}
