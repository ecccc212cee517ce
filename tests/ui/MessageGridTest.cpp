/*
 * Exercises TMessageGrid, the notification list over the MSGLIST table. Each test opens a database
 * in the work folder, routes URL openings and message boxes into lists, inserts rows, builds the
 * grid and drives it with clicks, keys, scroll bar moves and direct calls. It then checks the
 * table, the log file, the clipboard, the model's nodes and pixels of the painted viewport. The
 * cases cover list order, reading rows only when shown, marking read, deleting, copying, a
 * selection that survives a refresh, rows taller than the list, the editor, links and the status
 * panels.
 */
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextLayout>
#include <QWheelEvent>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

#include "HangGuard.h"
#include "TestHome.h"
#include "core/Database.h"
#include "core/Log.h"
#include "core/Options.h"
#include "core/PdfDownload.h"
#include "core/SqlStatement.h"
#include "core/TextUtils.h"
#include "platform/OpenUrl.h"
#include "platform/Shell.h"
#include "platform/dialogs/MessageBox.h"
#include "ui/MessageGrid.h"

using namespace Qt::StringLiterals;

namespace {
// A row to insert; empty texts are stored as NULL.
struct TRow {
    // Setters return the row, so an insert reads as one chain; FDtRecv has a default, so rows
    // given no received time share it and among themselves show by HID.
    explicit TRow(int hid) : Hid(hid) {}
    TRow& Version(const QString& v) { return Set(FVersion, v); }
    TRow& Body(const QString& v) { return Set(FBody, v); }
    TRow& Text(const QString& v) { return Set(FText, v); }
    TRow& DtRecv(const QString& v) { return Set(FDtRecv, v); }
    TRow& DtRead(const QString& v) { return Set(FDtRead, v); }
    TRow& Link(const QString& v) { return Set(FLink, v); }
    TRow& Brow(const QString& v) { return Set(FBrow, v); }

    int Hid;
    QString FVersion, FBody, FText, FDtRecv = u"2024-01-01 10:00:00"_s, FDtRead, FLink, FBrow;

private:
    TRow& Set(QString& field, const QString& value) {
        field = value;
        return *this;
    }
};

// Calls seen(event) for every event of one type that reaches the watched object, before it does.
class TEventProbe : public QObject {
public:
    // The filter is installed in the constructor and returns false, so the watched object still
    // gets every event; FSeen runs just before it does.
    TEventProbe(QObject* watched, QEvent::Type type, std::function<void()> seen)
        : FType(type), FSeen(std::move(seen)) {
        watched->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == FType)
            FSeen();
        return false;
    }

private:
    QEvent::Type FType;
    std::function<void()> FSeen;
};

class MessageGridTest : public ::testing::Test {
protected:
    // Logging is switched on because many tests count lines in the log file. The database must
    // open and pass CheckDatabase before any row goes in. The URL and message box handlers record
    // what the grid would show the user instead of opening anything, and every box answers with
    // Answer.
    void SetUp() override {
        SetupWorkFolder(ProgramOptions);
        ProgramOptions.Log = true;
        const TDatabaseOpenResult opened = OpenDatabase(DatabaseFilePath());
        ASSERT_EQ(opened.Result, SQLITE_OK);
        Db = opened.Db;
        ASSERT_EQ(CheckDatabase(Db), QString());
        SetOpenUrlHandler([this](const QUrl& url) {
            Opened.append(url);
            return true;
        });
        SetMessageBoxHandler([this](const TMessageBoxRequest& request) {
            Boxes.append(request.Caption + u'|' + request.Text);
            return Answer;
        });
    }

    // The grid was built on Db, so it is destroyed before the connection closes; the handlers are
    // cleared because their lambdas capture this fixture, which is gone after the test.
    void TearDown() override {
        Grid.reset();
        CloseDatabase(Db);
        SetOpenUrlHandler({});
        SetMessageBoxHandler({});
    }

    // Parameter 1 is HID and parameters 2 to 8 follow the column list in the order of texts; an
    // empty text binds as NULL, which is how a row without a version, body or read time is stored.
    void Insert(const TRow& row) {
        TSqlStatement statement(
            Db, u"INSERT INTO MSGLIST (HID, MSGVERSION, MSGBODY, MSGTEXT, DTRECV, DTREAD, LINK, "
                u"BROW) VALUES (?,?,?,?,?,?,?,?)"_s);
        ASSERT_TRUE(statement.Prepared());
        statement.BindInt64(1, row.Hid);
        const QString texts[] = {row.FVersion, row.FBody, row.FText, row.FDtRecv,
                                 row.FDtRead,  row.FLink, row.FBrow};
        for (int i = 0; i < 7; ++i)
            texts[i].isEmpty() ? statement.BindNull(i + 2) : statement.BindText16(i + 2, texts[i]);
        ASSERT_EQ(statement.Step(), SQLITE_DONE);
    }

    void Exec(const QString& sql) {
        QString error;
        ASSERT_EQ(ExecSql(Db, sql, &error), SQLITE_OK) << error.toStdString();
    }

    // count rows, HID 1 to count, the newest (HID count) first: "Уведомление <HID>" with the
    // message text "Документ № <HID>".
    void Fill(int count) {
        Exec(u"WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I+1 FROM N WHERE I<%1) "
             u"INSERT INTO MSGLIST (HID, MSGBODY, MSGTEXT, DTRECV) SELECT I, 'Уведомление ' || I, "
             u"'Документ № ' || I, DATETIME('2024-01-01', '+' || I || ' minutes') FROM N"_s.arg(count));
    }

    // A text of count lines: "Строка 1" to "Строка <count>".
    static QString Lines(int count) {
        QStringList lines;
        for (int i = 1; i <= count; ++i)
            lines.append(u"Строка %1"_s.arg(i));
        return lines.join(u'\n');
    }

    // -1 stands for a query that returned no row and is distinct from any count a test expects.
    qint64 Scalar(const QString& sql) {
        TSqlStatement statement(Db, sql);
        return statement.Step() == SQLITE_ROW ? statement.ColumnInt64(0) : -1;
    }

    QString Text(const QString& sql) {
        TSqlStatement statement(Db, sql);
        // The marker text tells a missing row apart from any stored value a test compares with.
        return statement.Step() == SQLITE_ROW ? statement.ColumnText16(0) : u"<no row>"_s;
    }

    // Replaces any earlier grid, so a test that loops can call it each round, and the fixed size
    // gives every test the same viewport. Showing waits for the window to be exposed and then
    // processes events, so the first layout and paint, which load the shown rows, happen before
    // the test looks.
    TMessageGrid& MakeGrid(bool show = false) {
        Grid = std::make_unique<TMessageGrid>(Db, Hooks);
        Grid->resize(384, 500);
        Grid->RefreshRowCount();
        if (show) {
            Grid->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(Grid.get()));
            QCoreApplication::processEvents();
        }
        return *Grid;
    }

    // Selects rows through the selection model only and leaves the current index where it is; the
    // order of the row numbers makes no difference to what gets selected.
    void Select(std::initializer_list<int> rows) {
        Grid->selectionModel()->clearSelection();
        for (const int row : rows)
            Grid->selectionModel()->select(Grid->Messages()->index(row), QItemSelectionModel::Select);
    }

    QList<int> Hids() {
        QList<int> hids;
        for (int row = 0; row < Grid->Messages()->rowCount(); ++row)
            hids.append(Grid->Messages()->Node(row).Hid);
        return hids;
    }

    // HIDs of the selected rows in list order.
    QList<int> SelectedHids() {
        // Loads every row before reading the nodes, so a selection that spans rows never shown is
        // still reported by HID.
        Grid->Messages()->LoadRows(0, Grid->Messages()->rowCount() - 1);
        QList<int> hids;
        for (int row = 0; row < Grid->Messages()->rowCount(); ++row)
            if (Grid->selectionModel()->isRowSelected(row))
                hids.append(Grid->Messages()->Node(row).Hid);
        return hids;
    }

    // HID of the current row; 0 for none.
    int CurrentHid() {
        const QModelIndex current = Grid->currentIndex();
        return current.isValid() ? Grid->Messages()->Node(current.row()).Hid : 0;
    }

    // Loads all rows first, then returns the row holding the HID, or -1 when the HID is not in the
    // list.
    int RowOf(int hid) {
        Grid->Messages()->LoadRows(0, Grid->Messages()->rowCount() - 1);
        for (int row = 0; row < Grid->Messages()->rowCount(); ++row)
            if (Grid->Messages()->Node(row).Hid == hid)
                return row;
        return -1;
    }

    void Click(int row, Qt::KeyboardModifiers modifiers = {}) {
        // Scrolls the row into view and lets the view settle before taking its rectangle. The
        // click goes to the centre of the part inside the viewport, so it lands on the row even
        // when the row is taller than the list.
        const QModelIndex index = Grid->Messages()->index(row);
        Grid->scrollTo(index);
        QCoreApplication::processEvents();
        const QRect shown = Grid->visualRect(index) & Grid->viewport()->rect();
        QTest::mouseClick(Grid->viewport(), Qt::LeftButton, modifiers, shown.center());
    }

    // Reads the whole log on each call, so counts include lines written earlier in the same test;
    // a log that cannot be opened gives no lines.
    static QStringList LogLines(const QString& containing) {
        QFile file(LogFilePath());
        QStringList lines;
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n'))
            if (line.contains(containing))
                lines.append(line);
        return lines;
    }

    sqlite3* Db = nullptr;
    TMessageGridHooks Hooks;
    std::unique_ptr<TMessageGrid> Grid;
    QList<QUrl> Opened;
    QStringList Boxes;
    // The reply every message box returns; a test sets it to No to decline a deletion.
    QMessageBox::StandardButton Answer = QMessageBox::Yes;
};
} // namespace

// HIDs 2, 4 and 5 share the latest received time, so they come first by larger HID, then 3, then
// 1. Times are shown as day.month.year, a read time only when stored, and a NULL body gives an
// empty MsgBody. Row 4, HID 1, shows its body as DisplayText.
TEST_F(MessageGridTest, NewestFirstThenLargerHid) {
    Insert(TRow(1).Body(u"old"_s).DtRecv(u"2024-01-01 10:00:00"_s));
    Insert(TRow(2).DtRecv(u"2024-01-03 09:08:07"_s));
    Insert(TRow(3).DtRecv(u"2024-01-02 10:00:00"_s));
    Insert(TRow(5).Version(u"2"_s).DtRecv(u"2024-01-03 09:08:07"_s));
    Insert(TRow(4).DtRecv(u"2024-01-03 09:08:07"_s).DtRead(u"2024-01-04 01:02:03"_s));
    MakeGrid();
    EXPECT_EQ(Hids(), QList<int>({5, 4, 2, 3, 1}));
    const TMessageNode& newest = Grid->Messages()->Node(0);
    EXPECT_EQ(newest.MsgVersion, u"2"_s);
    EXPECT_EQ(newest.DtRecv, u"03.01.2024 09:08:07"_s);
    EXPECT_TRUE(newest.DtRead.isEmpty());
    EXPECT_TRUE(newest.MsgBody.isEmpty());
    EXPECT_EQ(Grid->Messages()->Node(1).DtRead, u"04.01.2024 01:02:03"_s);
    EXPECT_EQ(Grid->Messages()->Node(4).DisplayText, u"old"_s);
}

// A dropped table and a grid with no database both give zero rows and no error.
TEST_F(MessageGridTest, EmptyOrMissingTableGivesAnEmptyList) {
    EXPECT_EQ(MakeGrid(true).Messages()->rowCount(), 0);
    Exec(u"DROP TABLE MSGLIST"_s);
    Grid->RefreshRowCount();
    EXPECT_EQ(Grid->Messages()->rowCount(), 0);
    TMessageGrid detached(nullptr, {});
    detached.RefreshRowCount();
    EXPECT_EQ(detached.Messages()->rowCount(), 0);
}

// With 500 rows, only those the view shows are read: select-all and typed characters must not read
// more. Scrolling to the end reads the last rows but not the middle ones, and the 100 and 150
// limits leave room for rows around the viewport.
TEST_F(MessageGridTest, RowsAreReadOnlyWhenTheViewNeedsThem) {
    Exec(u"WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I+1 FROM N WHERE I<500) "
         u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV) SELECT I, 'Уведомление ' || I, "
         u"DATETIME('2024-01-01', '+' || I || ' minutes') FROM N"_s);
    TMessageGrid& grid = MakeGrid(true);
    TMessageListModel& model = *grid.Messages();
    const auto loaded = [&] {
        int count = 0;
        for (int row = 0; row < model.rowCount(); ++row)
            count += model.IsLoaded(row);
        return count;
    };
    ASSERT_EQ(model.rowCount(), 500);
    EXPECT_TRUE(model.IsLoaded(0));
    EXPECT_LT(loaded(), 100);
    grid.selectAll();
    QTest::keyClicks(&grid, u"abc"_s);
    QCoreApplication::processEvents();
    EXPECT_LT(loaded(), 100);
    grid.scrollToBottom();
    QCoreApplication::processEvents();
    EXPECT_TRUE(model.IsLoaded(499));
    EXPECT_FALSE(model.IsLoaded(250));
    EXPECT_LT(loaded(), 150);
}

// HID 1 has the default received time, newer than HID 2's, so it is row 0 with no text: 6 pixels
// high. The single column spans the viewport.
TEST_F(MessageGridTest, EmptyTextRowIsSixPixelsHigh) {
    Insert(TRow(1));
    Insert(TRow(2).Body(u"текст"_s).DtRecv(u"2023-01-01 00:00:00"_s));
    TMessageGrid& grid = MakeGrid(true);
    EXPECT_EQ(grid.visualRect(grid.Messages()->index(0)).height(), 6);
    EXPECT_GT(grid.visualRect(grid.Messages()->index(1)).height(), 6);
    EXPECT_EQ(grid.columnWidth(0), grid.viewport()->width());
}

// Narrowing the grid must measure the wrapped row anew, taller than at the first width, with the
// column again as wide as the viewport.
TEST_F(MessageGridTest, RowsAreMeasuredAgainWhenTheWidthChanges) {
    Insert(TRow(1).Body(u"Длинный текст уведомления, который переносится по словам на несколько строк"_s));
    TMessageGrid& grid = MakeGrid(true);
    const int wide = grid.visualRect(grid.Messages()->index(0)).height();
    grid.resize(150, 500);
    QCoreApplication::processEvents();
    EXPECT_EQ(grid.columnWidth(0), grid.viewport()->width());
    EXPECT_GT(grid.visualRect(grid.Messages()->index(0)).height(), wide);
}

// HID 7 is newer and is row 0. Making it current writes DTREAD in yyyy-MM-dd HH:mm:ss form and
// marks the node, and moving on to the next row marks HID 8. The tray hook gets false once per
// mark.
TEST_F(MessageGridTest, FocusMarksReadOnce) {
    Insert(TRow(7).DtRecv(u"2024-01-02 00:00:00"_s));
    Insert(TRow(8).Version(u"2.1"_s));
    QList<bool> tray;
    Hooks.UpdateTrayState = [&](bool notify) { tray.append(notify); };
    TMessageGrid& grid = MakeGrid(true);
    TMessageListModel& model = *grid.Messages();

    grid.setCurrentIndex(model.index(0));
    const QString first = Text(u"SELECT DTREAD FROM MSGLIST WHERE HID=7"_s);
    EXPECT_TRUE(QDateTime::fromString(first, u"yyyy-MM-dd HH:mm:ss"_s).isValid()) << first.toStdString();
    EXPECT_FALSE(model.Node(0).DtRead.isEmpty());
    grid.setCurrentIndex(model.index(1));
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM MSGLIST WHERE DTREAD IS NOT NULL"_s), 2);

    // a second write would replace this mark
    Exec(u"UPDATE MSGLIST SET DTREAD='2000-01-01 00:00:00' WHERE HID=7"_s);
    // HID 7's stored mark was replaced behind the grid's back. Returning to the row must not write
    // again, so the replacement stays and the log holds one line per HID.
    grid.setCurrentIndex(model.index(0));
    EXPECT_EQ(Text(u"SELECT DTREAD FROM MSGLIST WHERE HID=7"_s), u"2000-01-01 00:00:00"_s);
    EXPECT_EQ(LogLines(u"Отметка как прочитанное уведомление с HID = 7"_s).size(), 1);
    EXPECT_EQ(LogLines(u"Отметка как прочитанное уведомление с HID = 8"_s).size(), 1);
    EXPECT_EQ(tray, QList<bool>({false, false}));
}

// A trigger aborts every UPDATE, so the write fails. The failure is logged once, the node still
// shows as read and the tray is updated once, while the table keeps DTREAD NULL.
TEST_F(MessageGridTest, RowIsReadInTheWindowWhenTheDatabaseRefuses) {
    Insert(TRow(3));
    Exec(u"CREATE TRIGGER KEEPUNREAD BEFORE UPDATE ON MSGLIST BEGIN SELECT RAISE(ABORT, 'kept'); END"_s);
    int tray = 0;
    Hooks.UpdateTrayState = [&](bool) { ++tray; };
    TMessageGrid& grid = MakeGrid(true);
    grid.GridFocusChanged(0);
    EXPECT_EQ(LogLines(u"Ошибка отметки как прочитанного уведомления в базе с HID = 3"_s).size(), 1);
    EXPECT_FALSE(grid.Messages()->Node(0).DtRead.isEmpty());
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM MSGLIST WHERE DTREAD IS NULL"_s), 1);
    EXPECT_EQ(tray, 1);
}

// A focus-in by Tab must not pick a current row, because making a row current marks it read.
TEST_F(MessageGridTest, TakingTheFocusReadsNoRow) {
    Insert(TRow(1));
    TMessageGrid& grid = MakeGrid(true);
    QFocusEvent focus(QEvent::FocusIn, Qt::TabFocusReason);
    QCoreApplication::sendEvent(&grid, &focus);
    EXPECT_FALSE(grid.currentIndex().isValid());
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM MSGLIST WHERE DTREAD IS NULL"_s), 1);
}

// With no selection no question is asked. With two rows selected and the answer No, exactly one
// question is recorded, with its caption and text, and neither the rows nor the log change.
TEST_F(MessageGridTest, DeleteAnsweredNoChangesNothing) {
    Insert(TRow(1));
    Insert(TRow(2));
    TMessageGrid& grid = MakeGrid();
    grid.DeleteClick(); // nothing selected: no question
    EXPECT_TRUE(Boxes.isEmpty());
    Select({0, 1});
    Answer = QMessageBox::No;
    grid.DeleteClick();
    EXPECT_EQ(Boxes, QStringList({u"Удаление уведомлений.|Подтверждаете удаление выбранных уведомлений?"_s}));
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM MSGLIST"_s), 2);
    EXPECT_EQ(grid.Messages()->rowCount(), 2);
    EXPECT_TRUE(LogLines(u"Вызов удаления"_s).isEmpty());
}

// Row HID is received on day 6 - HID, so the list order is HID 1 to 5. A trigger refuses HID 3, so
// deletion, going in list order, removes 1 and 2, logs attempts for 1, 2 and 3 plus one error, and
// leaves 3, 4 and 5 in both the table and the list.
TEST_F(MessageGridTest, DeleteStopsAtTheFirstFailure) {
    for (int hid = 1; hid <= 5; ++hid)
        Insert(TRow(hid).DtRecv(u"2024-01-0%1 00:00:00"_s.arg(6 - hid)));
    // the third row in list order refuses to go
    Exec(
        u"CREATE TRIGGER KEEP3 BEFORE DELETE ON MSGLIST WHEN OLD.HID=3 BEGIN SELECT RAISE(ABORT, 'kept'); END"_s);
    TMessageGrid& grid = MakeGrid(true);
    grid.selectAll();
    grid.DeleteClick();
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM MSGLIST"_s), 3);
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM MSGLIST WHERE HID IN (1,2)"_s), 0);
    EXPECT_EQ(LogLines(u"Удаление уведомления с HID = "_s).size(), 3);
    EXPECT_EQ(LogLines(u"Ошибка удаления записей из БД."_s).size(), 1);
    EXPECT_EQ(Hids(), QList<int>({3, 4, 5}));
}

// Making row 3 current reads HID 4. Deleting rows 1 and 3 (HIDs 2 and 4) removes the current row
// too, and the rows left, HID 1 and 3, must still be unread afterwards. The tray hook runs once,
// with false.
TEST_F(MessageGridTest, DeleteRemovesTheSelectedRowsAndReadsNoNeighbour) {
    Insert(TRow(1).DtRecv(u"2024-01-04 00:00:00"_s));
    Insert(TRow(2).Version(u"2"_s).DtRecv(u"2024-01-03 00:00:00"_s));
    Insert(TRow(3).DtRecv(u"2024-01-02 00:00:00"_s));
    Insert(TRow(4).Version(u"2"_s).DtRecv(u"2024-01-01 00:00:00"_s));
    QList<bool> tray;
    Hooks.UpdateTrayState = [&](bool notify) { tray.append(notify); };
    TMessageGrid& grid = MakeGrid(true);
    grid.setCurrentIndex(grid.Messages()->index(3)); // reads HID 4
    Select({1, 3});
    tray.clear();
    grid.DeleteClick();
    EXPECT_EQ(Hids(), QList<int>({1, 3}));
    // the counts follow at once, without a sound or a pop-up
    EXPECT_EQ(tray, QList<bool>({false}));
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM MSGLIST WHERE HID IN (1,3) AND DTREAD IS NULL"_s), 2);
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM MSGLIST"_s), 2);
    EXPECT_TRUE(LogLines(u"Ошибка удаления"_s).isEmpty());
}

// A long list reads only the rows it shows; what the commands act on is taken from the selection
// before anything changes, so every selected row and no other is copied or deleted.
TEST_F(MessageGridTest, CopyAndDeleteActOnExactlyTheSelectedRowsOfALongList) {
    // The first 201 rows are HIDs 500 down to 300, so 299 rows remain with HID 299 first, and each
    // deletion is logged, 201 lines. A second pass deletes everything; then 500 new rows must be
    // copied whole, although row 250 was never loaded.
    Fill(500);
    TMessageGrid& grid = MakeGrid(true);
    TMessageListModel& model = *grid.Messages();
    ASSERT_FALSE(model.IsLoaded(250));

    // the newest 201 rows
    grid.selectionModel()->select(QItemSelection(model.index(0), model.index(200)),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    grid.DeleteClick();
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM MSGLIST"_s), 299);
    EXPECT_EQ(Scalar(u"SELECT MAX(HID) FROM MSGLIST"_s), 299);
    EXPECT_EQ(LogLines(u"Удаление уведомления с HID = "_s).size(), 201);
    EXPECT_EQ(model.rowCount(), 299);
    EXPECT_EQ(model.Node(0).Hid, 299);

    grid.selectAll();
    grid.DeleteClick();
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM MSGLIST"_s), 0);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_TRUE(LogLines(u"Ошибка удаления"_s).isEmpty());

    Fill(500);
    grid.RefreshRowCount();
    QCoreApplication::processEvents();
    ASSERT_FALSE(model.IsLoaded(250));
    grid.selectAll();
    // With N7 passed, the clipboard must hold every body, newest first, one per line; with N5, the
    // numbers, which for Fill's texts equal the HIDs.
    grid.N5Click(grid.N7);
    QStringList bodies;
    QStringList numbers;
    for (int hid = 500; hid >= 1; --hid) {
        bodies.append(u"Уведомление %1"_s.arg(hid));
        numbers.append(QString::number(hid));
    }
    EXPECT_EQ(QGuiApplication::clipboard()->text(), bodies.join(u'\n'));
    grid.N5Click(grid.N5);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), numbers.join(u'\n'));
}

// "Прочитать все" reads every row of the list, also those not read from the table yet, and says
// so when the table refuses; the next RefreshRowCount shows the table as it is.
TEST_F(MessageGridTest, ReadAllReadsRowsNotLoadedYetAndReportsARefusal) {
    // The trigger is created only in the second round and stays for the rest of the test. Log
    // lines are counted across both rounds. In both rounds every node shows as read after the
    // call, unloaded ones too once scrolled in; only RefreshRowCount exposes the refusal, by
    // showing row 499 unread again.
    Fill(500);
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "stored");
        Exec(u"UPDATE MSGLIST SET DTREAD=NULL"_s);
        if (refused)
            Exec(
                u"CREATE TRIGGER KEEPUNREAD BEFORE UPDATE ON MSGLIST BEGIN SELECT RAISE(ABORT, 'kept'); END"_s);
        TMessageGrid& grid = MakeGrid(true);
        TMessageListModel& model = *grid.Messages();
        ASSERT_FALSE(model.IsLoaded(250));
        grid.ReadAllButtonClick();
        EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM MSGLIST WHERE DTREAD IS NULL"_s), refused ? 500 : 0);
        EXPECT_EQ(LogLines(u"Ошибка отметки всех уведомлений как прочитанных в базе."_s).size(),
                  refused ? 1 : 0);
        grid.scrollToBottom();
        QCoreApplication::processEvents();
        for (const int row : {0, 250, 499})
            EXPECT_FALSE(model.Node(row).DtRead.isEmpty()) << row;
        grid.RefreshRowCount();
        EXPECT_EQ(model.Node(499).DtRead.isEmpty(), refused);
    }
}

// Shift+click and Shift+PageDown select from the anchor to the target, wherever the two are.
TEST_F(MessageGridTest, RangeSelectionReachesRowsOffScreen) {
    // The plain click on row 0 sets the anchor; the Shift+click on row 499 after scrolling must
    // select all 500 rows without reading row 250.
    Fill(500);
    TMessageGrid& grid = MakeGrid(true);
    TMessageListModel& model = *grid.Messages();
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, grid.visualRect(model.index(0)).center());
    grid.scrollToBottom();
    QCoreApplication::processEvents();
    const QRect last = grid.visualRect(model.index(499));
    ASSERT_TRUE(grid.viewport()->rect().contains(last.center()));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, Qt::ShiftModifier, last.center());
    EXPECT_EQ(grid.selectionModel()->selectedRows().size(), 500);
    EXPECT_FALSE(model.IsLoaded(250)) << "selecting reads no row";

    grid.scrollToTop();
    QCoreApplication::processEvents();
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, grid.visualRect(model.index(0)).center());
    // page is the row under the viewport's last pixel line, about a screenful of rows. Four
    // Shift+PageDown presses must pass two screens and select exactly rows 0 to current: current +
    // 1 rows, with none past current.
    const int page = grid.indexAt(QPoint(0, grid.viewport()->height() - 1)).row();
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(&grid, Qt::Key_PageDown, Qt::ShiftModifier);
    const int current = grid.currentIndex().row();
    EXPECT_GT(current, 2 * page) << "more than two screenfuls";
    const QModelIndexList selected = grid.selectionModel()->selectedRows();
    EXPECT_EQ(selected.size(), current + 1);
    for (const QModelIndex& index : selected)
        EXPECT_LE(index.row(), current);
}

// A notification taller than the list scrolls by pixels to its last line, and so does its editor.
TEST_F(MessageGridTest, RowTallerThanTheListScrollsToItsLastLine) {
    // Sixty lines in a 400-pixel grid make HID 1, newer and already read, a row over twice the
    // viewport's height.
    QStringList lines;
    for (int i = 1; i <= 60; ++i)
        lines.append(u"Строка %1 длинного уведомления"_s.arg(i));
    Insert(TRow(1).Body(lines.join(u'\n')).DtRecv(u"2024-01-02 00:00:00"_s).DtRead(u"2024-01-02 00:00:01"_s));
    Insert(TRow(2).Body(u"короткое"_s));
    Grid = std::make_unique<TMessageGrid>(Db, Hooks);
    TMessageGrid& grid = *Grid;
    grid.resize(384, 400);
    grid.RefreshRowCount();
    grid.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    QCoreApplication::processEvents();
    const QModelIndex tall = grid.Messages()->index(0);
    const int height = grid.visualRect(tall).height();
    const int viewport = grid.viewport()->height();
    ASSERT_GT(height, 2 * viewport);

    // the wheel moves by a few lines, never by more than the list shows
    QScrollBar* bar = grid.verticalScrollBar();
    // Each wheel event is one notch down. The loop runs until the bar reaches its maximum, and
    // each notch must move forward by less than half the viewport, so the tall row is scrolled
    // through by pixels rather than skipped.
    for (int value = bar->value(); value < bar->maximum(); value = bar->value()) {
        const QPointF at = grid.viewport()->rect().center();
        QWheelEvent wheel(at, grid.viewport()->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(grid.viewport(), &wheel);
        ASSERT_GT(bar->value(), value);
        EXPECT_LT(bar->value() - value, viewport / 2);
    }
    bar->setValue(0);

    // An editor opened on the tall row must follow it when the view scrolls to the row's end: the
    // row's bottom on the viewport's last pixel and the editor exactly over the row.
    grid.edit(tall);
    auto* editor = grid.viewport()->findChild<QTextEdit*>();
    ASSERT_NE(editor, nullptr);
    grid.verticalScrollBar()->setValue(height - viewport);
    QCoreApplication::processEvents();
    const QRect row = grid.visualRect(tall);
    EXPECT_EQ(row.bottom(), viewport - 1);
    EXPECT_EQ(editor->geometry(), row);

    grid.closePersistentEditor(tall);
    grid.setCurrentIndex(QModelIndex());
    QCoreApplication::processEvents();
    // the last line is drawn in the text colour just above the row's grid line
    const QImage image = grid.viewport()->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    bool dark = false;
    for (int y = row.bottom() - 16; y < row.bottom() - 2 && !dark; ++y)
        for (int x = 2; x < 120 && !dark; ++x) {
            const QColor pixel = image.pixelColor(int(x * ratio), int(y * ratio));
            dark = pixel.red() < 90 && pixel.green() < 90 && pixel.blue() < 90;
        }
    EXPECT_TRUE(dark);
}

// What the user chose stays with the same notifications when a refresh moves them: the selection,
// the current row, and so the row that the next key press moves to and marks read.
TEST_F(MessageGridTest, SelectionAndCurrentRowFollowTheirNotificationsAcrossARefresh) {
    // Rows 21 and 22 are newer than all twelve filled rows, so they go above them.
    const QString newer =
        u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV) VALUES (21, 'a', '2025-01-01 00:00:00'), "
        u"(22, 'b', '2025-01-02 00:00:00')"_s;
    const struct {
        const char* Name;
        QStringList Change;
        QList<int> Selected; // in list order
        int Current;         // 0: none
        int Next;            // current row after Down; 0: not checked
    } cases[] = {
        {"rows above", {newer}, {12, 10, 9}, 10, 9},
        {"rows below",
         {u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV) VALUES (30, 'c', '2023-01-01 00:00:00'), "
          u"(31, 'd', '2023-01-02 00:00:00')"_s},
         {12, 10, 9},
         10,
         9},
        {"a row between two selected ones",
         {newer, u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV) VALUES (40, 'e', DATETIME('2024-01-01', "
                 u"'+9 minutes', '+30 seconds'))"_s},
         {12, 10, 9},
         10,
         40},
        {"a selected row gone", {newer, u"DELETE FROM MSGLIST WHERE HID=12"_s}, {10, 9}, 10, 9},
        {"the current row gone", {newer, u"DELETE FROM MSGLIST WHERE HID=10"_s}, {12, 9}, 0, 0},
        {"a selected row stored under another version",
         {newer, u"UPDATE MSGLIST SET MSGVERSION='3' WHERE HID=9"_s},
         {12, 10},
         10,
         9},
    };
    // HID 40 is received half a minute after HID 9 and before HID 10, so it lands between them and
    // Down from HID 10 reaches it. When the current row is deleted there is no current row, and
    // Down is not tried. Changing HID 9's version takes it out of the selection, so the selection
    // is expected to follow HID and version together.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec(u"DELETE FROM MSGLIST"_s);
        Fill(12);
        MakeGrid(true);
        // The three clicks read HIDs 12, 9 and 10, which is why the read-count checks below leave
        // those out.
        Click(RowOf(12));
        Click(RowOf(9), Qt::ControlModifier);
        Click(RowOf(10), Qt::ControlModifier);
        ASSERT_EQ(SelectedHids(), QList<int>({12, 10, 9}));
        ASSERT_EQ(CurrentHid(), 10);
        for (const QString& sql : c.Change)
            Exec(sql);
        // The refresh must neither read a row nor lose what was chosen; after Down, only the new
        // current row may be added to the read ones.
        Grid->RefreshRowCount();
        QCoreApplication::processEvents();
        EXPECT_EQ(SelectedHids(), c.Selected);
        EXPECT_EQ(CurrentHid(), c.Current);
        EXPECT_EQ(
            Scalar(u"SELECT COUNT(*) FROM MSGLIST WHERE DTREAD IS NOT NULL AND HID NOT IN (12, 10, 9)"_s), 0)
            << "a refresh marks no row read";
        if (c.Next) {
            QTest::keyClick(Grid.get(), Qt::Key_Down);
            EXPECT_EQ(CurrentHid(), c.Next);
            EXPECT_EQ(SelectedHids(), QList<int>({c.Next}));
            EXPECT_EQ(
                Scalar(
                    u"SELECT COUNT(*) FROM MSGLIST WHERE DTREAD IS NOT NULL AND HID NOT IN (12, 10, 9, %1)"_s
                        .arg(c.Next)),
                0);
        }
    }
}

// A selection that reaches rows never read from the table keeps to its notifications as well, and
// "Удалить" then removes exactly them: newer and older rows that arrived meanwhile stay.
TEST_F(MessageGridTest, ASelectionOfRowsNotReadYetFollowsItsNotifications) {
    // Ctrl+A over 1200 rows and a Shift+click over 500 both select rows never read from the table.
    // Then three newer rows and two older ones arrive, and one middle row is deleted before the
    // refresh. The selection must lose only the deleted row, and deleting it must leave exactly
    // the five new rows, newest first.
    const struct {
        const char* Name;
        int Rows;
        bool SelectAll; // Ctrl+A, else a click on the first row and a Shift+click on the last
    } cases[] = {
        {"Shift+click", 500, false},
        {"Ctrl+A", 1200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec(u"DELETE FROM MSGLIST"_s);
        Fill(c.Rows);
        TMessageGrid& grid = MakeGrid(true);
        TMessageListModel& model = *grid.Messages();
        // Click(0) reads row 0 and sets the anchor for the Shift+click.
        Click(0);
        if (c.SelectAll) {
            QTest::keyClick(&grid, Qt::Key_A, Qt::ControlModifier);
        } else {
            grid.scrollToBottom();
            QCoreApplication::processEvents();
            Click(c.Rows - 1, Qt::ShiftModifier);
        }
        ASSERT_EQ(grid.selectionModel()->selectedRows().size(), c.Rows);
        ASSERT_FALSE(model.IsLoaded(c.Rows / 2));
        Exec(u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV) VALUES (5001, 'a', '2025-01-01 00:00:00'), "
             u"(5002, 'b', '2025-01-02 00:00:00'), (5003, 'c', '2025-01-03 00:00:00'), "
             u"(6001, 'd', '2023-01-01 00:00:00'), (6002, 'e', '2023-01-02 00:00:00')"_s);
        Exec(u"DELETE FROM MSGLIST WHERE HID=%1"_s.arg(c.Rows / 2));
        grid.RefreshRowCount();
        QCoreApplication::processEvents();
        EXPECT_EQ(grid.selectionModel()->selectedRows().size(), c.Rows - 1);
        for (const int hid : {5001, 5002, 5003, 6001, 6002})
            EXPECT_FALSE(grid.selectionModel()->isRowSelected(RowOf(hid))) << hid;
        grid.DeleteClick();
        EXPECT_EQ(Hids(), QList<int>({5003, 5002, 5001, 6002, 6001}));
        EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM MSGLIST"_s), 5);
    }
}

// The row a Shift+click or Shift+Down extends from is the notification chosen before the refresh.
TEST_F(MessageGridTest, ARangeAfterARefreshStartsAtTheChosenRow) {
    // Clicking HID 10 makes it current and the anchor. Two rows then arrive above, moving it down
    // two places, yet Shift+Down twice, or a Shift+click on HID 8, must select 10, 9 and 8.
    for (const bool keyboard : {false, true}) {
        SCOPED_TRACE(keyboard ? "Shift+Down" : "Shift+click");
        Exec(u"DELETE FROM MSGLIST"_s);
        Fill(12);
        TMessageGrid& grid = MakeGrid(true);
        Click(RowOf(10));
        Exec(u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV) VALUES (21, 'a', '2025-01-01 00:00:00'), "
             u"(22, 'b', '2025-01-02 00:00:00')"_s);
        grid.RefreshRowCount();
        QCoreApplication::processEvents();
        if (keyboard) {
            QTest::keyClick(&grid, Qt::Key_Down, Qt::ShiftModifier);
            QTest::keyClick(&grid, Qt::Key_Down, Qt::ShiftModifier);
        } else {
            Click(RowOf(8), Qt::ShiftModifier);
        }
        EXPECT_EQ(SelectedHids(), QList<int>({10, 9, 8}));
        EXPECT_EQ(CurrentHid(), 8);
    }
}

// A text taller than a row may be is shown down to the row's end, where an ellipsis line says that it
// goes on; so is a text longer than a row lays out.
TEST_F(MessageGridTest, ATextCutForTheRowEndsWithAnEllipsisLine) {
    // HID 1 has 3000 lines and is read; HID 2 is older and its text is short, but 400000 bold tags
    // come before its last word.
    Insert(TRow(1).Body(Lines(3000)).DtRead(u"2024-01-02 00:00:01"_s));
    // a short text behind more tags than a row lays out
    Insert(TRow(2)
               .Body(u"Начало"_s + u"[b]"_s.repeated(400000) + u" конец"_s)
               .DtRecv(u"2023-01-01 00:00:00"_s)
               .DtRead(u"2024-01-02 00:00:01"_s));
    TMessageGrid& grid = MakeGrid(true);
    const int viewport = grid.viewport()->height();
    const int line = grid.fontMetrics().height();
    for (const int row : {0, 1}) {
        SCOPED_TRACE(row == 0 ? "too tall" : "too long");
        const QModelIndex index = grid.Messages()->index(row);
        // the first scroll finds how tall the row is
        for (int tries = 0; tries < 2; ++tries) {
            // Moves the bar so the row's bottom meets the viewport's bottom; the second try
            // corrects the distance once the first scroll has measured the row.
            QScrollBar* bar = grid.verticalScrollBar();
            bar->setValue(bar->value() + grid.visualRect(index).bottom() + 1 - viewport);
            QCoreApplication::processEvents();
        }
        const QRect rect = grid.visualRect(index);
        ASSERT_EQ(rect.bottom(), viewport - 1);
        if (row == 0) {
            EXPECT_GT(rect.height(), 30000);
        }
        // the last line holds the ellipsis alone, the line above it text
        const QImage image = grid.viewport()->grab().toImage();
        const qreal ratio = image.devicePixelRatio();
        // Returns the rightmost x holding a dark pixel in a band one line high starting at top, or
        // -1 when there is none; view coordinates are scaled into the grab.
        const auto inkRight = [&](int top) {
            int right = -1;
            for (int y = top; y < top + line; ++y)
                for (int x = 0; x < rect.width(); ++x) {
                    const QColor pixel = image.pixelColor(int(x * ratio), int(y * ratio));
                    if (pixel.red() < 110 && pixel.green() < 110 && pixel.blue() < 110)
                        right = std::max(right, x);
                }
            return right;
        };
        // The test puts the last line one line height plus 2 above the row's bottom pixel. Ink
        // that ends within one ellipsis width of the 2-pixel margin means that line holds only the
        // ellipsis, while the line above must reach past two ellipsis widths.
        const int lastTop = rect.bottom() - 2 - line;
        const int ellipsis = grid.fontMetrics().horizontalAdvance(u"…"_s);
        EXPECT_GE(inkRight(lastTop), 2);
        EXPECT_LE(inkRight(lastTop), 2 + ellipsis) << "the last line shows only the ellipsis";
        EXPECT_GT(inkRight(lastTop - line - 2), 2 + 2 * ellipsis) << "the line above it shows text";
    }
}

// "Прочитать все" and the poll after it keep the first row on screen where it was, though the rows
// above, no longer bold, lose the heights measured for them and the list gets shorter.
TEST_F(MessageGridTest, ReadAllKeepsTheTopRowBelowATallRow) {
    // Thirty three-line rows, plus HID 100 with 60 lines, received between HID 27 and HID 28.
    Exec(u"WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I+1 FROM N WHERE I<30) "
         u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV) SELECT I, 'Тема ' || I || CHAR(10) || 'Дата' || "
         u"CHAR(10) || 'Текст', DATETIME('2024-01-01', '+' || I || ' minutes') FROM N"_s);
    // between the rows of HID 28 and 27
    Insert(TRow(100).Body(Lines(60)).DtRecv(u"2024-01-01 00:27:30"_s));
    TMessageGrid& grid = MakeGrid(true);
    // every row from the top down has been on screen, measured bold
    for (int row = 0; row < RowOf(22); ++row) {
        grid.scrollTo(grid.Messages()->index(row), QAbstractItemView::PositionAtTop);
        QCoreApplication::processEvents();
    }
    const QModelIndex top = grid.Messages()->index(RowOf(22));
    grid.scrollTo(top, QAbstractItemView::PositionAtTop);
    QCoreApplication::processEvents();
    ASSERT_EQ(grid.indexAt(QPoint(0, 0)), top);
    // Reads HID 18 and makes it current, the row that must still be visible at the end.
    Click(RowOf(18));
    ASSERT_EQ(CurrentHid(), 18);

    // Reading all makes the rows above lower, and the refresh after it stands for the poll it
    // forces; HID 22 must still be first, at the very top.
    grid.ReadAllButtonClick();
    QCoreApplication::processEvents();
    grid.RefreshRowCount(); // the poll that "Прочитать все" forces
    QCoreApplication::processEvents();
    const QModelIndex first = grid.indexAt(QPoint(0, 0));
    ASSERT_TRUE(first.isValid());
    EXPECT_EQ(grid.Messages()->Node(first.row()).Hid, 22);
    EXPECT_EQ(grid.visualRect(first).top(), 0);
    EXPECT_TRUE(grid.viewport()->rect().intersects(grid.visualRect(grid.currentIndex())))
        << "the selected row on screen";
}

// A view deep inside a tall row stays where it is when the row is read or unread again: its height
// is measured anew before the view is put back, not taken from an estimate.
TEST_F(MessageGridTest, TheViewStaysInsideATallRowWhoseWeightChanges) {
    // The tall row is HID 100, with 120 lines, between HIDs 20 and 21. In the first case it is
    // reached by paging, which makes it current and read, and a poll then clears every read mark.
    // In the second it is scrolled 400 pixels into without being read, and read-all marks it.
    // Either way the view must stay inside the row at the same offset.
    struct TCase {
        const char* Name;
        bool ReadBefore; // paged into, which reads it; else scrolled to
        const char* Change;
    };
    const TCase cases[] = {
        {"a poll makes it unread again", true, "UPDATE MSGLIST SET DTREAD=NULL"},
        {"all read", false, nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec(u"DELETE FROM MSGLIST"_s);
        Fill(40);
        Insert(TRow(100).Body(Lines(120)).DtRecv(u"2024-01-01 00:20:30"_s));
        TMessageGrid& grid = MakeGrid(true);
        const QModelIndex tall = grid.Messages()->index(RowOf(100));
        if (c.ReadBefore) {
            grid.setFocus();
            Click(0);
            // Up to 40 PageDown presses reach HID 100, then one more pages into it.
            for (int i = 0; i < 40 && CurrentHid() != 100; ++i)
                QTest::keyClick(&grid, Qt::Key_PageDown);
            ASSERT_EQ(CurrentHid(), 100);
            QTest::keyClick(&grid, Qt::Key_PageDown);
        } else {
            grid.scrollTo(tall, QAbstractItemView::PositionAtTop);
            QCoreApplication::processEvents();
            grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->value() + 400);
        }
        QCoreApplication::processEvents();
        const int top = grid.visualRect(tall).top();
        ASSERT_EQ(grid.indexAt(QPoint(0, 0)), tall);
        // The view must start more than 300 pixels inside the row, so a wrong height would move it
        // visibly.
        ASSERT_LT(top, -300);

        if (c.Change)
            Exec(QString::fromUtf8(c.Change));
        else
            grid.ReadAllButtonClick();
        QCoreApplication::processEvents();
        grid.RefreshRowCount();
        QCoreApplication::processEvents();
        EXPECT_EQ(grid.indexAt(QPoint(0, 0)), tall);
        EXPECT_EQ(grid.visualRect(tall).top(), top);
    }
}

// Rows that arrive above a list at its top are shown: the newest row is the first one on screen.
// Scrolled elsewhere, the first notification on screen stays where it was.
TEST_F(MessageGridTest, TheViewKeepsItsTopOrItsFirstNotificationWhenRowsArriveAbove) {
    // one-line and three-line rows; a three-line unread row is as high as the estimate
    Exec(u"WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I+1 FROM N WHERE I<60) "
         u"INSERT INTO MSGLIST (HID, MSGBODY, DTRECV) SELECT I, CASE WHEN I%3=0 THEN 'Строка ' || I ELSE "
         u"'Тема ' || I || CHAR(10) || 'Дата' || CHAR(10) || 'Текст' END, "
         u"DATETIME('2024-01-01', '+' || I || ' minutes') FROM N"_s);
    TMessageGrid& grid = MakeGrid(true);
    QScrollBar* bar = grid.verticalScrollBar();
    ASSERT_EQ(bar->value(), 0);
    // Counts the arriving HIDs; after arrive it is one past the newest, so hid - 1 is the row
    // expected at the top.
    int hid = 100;
    // Six rows received within one minute, their seconds taken from hid % 60, so the last one
    // inserted is the newest; the first three have three lines and the rest six.
    const auto arrive = [&] {
        // rows as high as the estimate below taller ones
        for (int i = 0; i < 6; ++i, ++hid)
            Insert(TRow(hid)
                       .Body(i < 3 ? u"Тема\nДата\nТекст"_s : u"1\n2\n3\n4\n5\n6"_s)
                       .DtRecv(u"2025-01-01 00:00:%1"_s.arg(hid % 60, 2, 10, QChar(u'0'))));
        grid.RefreshRowCount();
        QCoreApplication::processEvents();
    };
    arrive();
    EXPECT_EQ(bar->value(), 0);
    const QModelIndex top = grid.indexAt(QPoint(0, 0));
    ASSERT_TRUE(top.isValid());
    EXPECT_EQ(grid.Messages()->Node(top.row()).Hid, hid - 1) << "the newest row first";
    EXPECT_EQ(grid.visualRect(top).top(), 0);

    // Halfway down, the first notification on screen and its offset are taken; both must be the
    // same after six more rows arrive above.
    bar->setValue(bar->maximum() / 2);
    QCoreApplication::processEvents();
    const QModelIndex first = grid.indexAt(QPoint(0, 0));
    const int firstHid = grid.Messages()->Node(first.row()).Hid;
    const int firstTop = grid.visualRect(first).top();
    arrive();
    const QModelIndex after = grid.indexAt(QPoint(0, 0));
    EXPECT_EQ(grid.Messages()->Node(after.row()).Hid, firstHid);
    EXPECT_EQ(grid.visualRect(after).top(), firstTop);
}

// A plain click inside a selection chooses the clicked row alone and opens no editor; Ctrl+click
// takes a row out, Shift+click selects from the row the selection began with.
TEST_F(MessageGridTest, AClickInsideASelection) {
    // Rows 1 to 4 are selected with row 1 as the anchor. A plain click on row 3 selects it alone,
    // a Ctrl+click takes it out, and a Shift+click selects from row 1 to row 3.
    const struct {
        const char* Name;
        Qt::KeyboardModifiers Modifiers;
        QList<int> Selected; // rows
    } cases[] = {
        {"plain click", {}, {3}},
        {"Ctrl+click", Qt::ControlModifier, {1, 2, 4}},
        {"Shift+click", Qt::ShiftModifier, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec(u"DELETE FROM MSGLIST"_s);
        Fill(8);
        TMessageGrid& grid = MakeGrid(true);
        Click(1);
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(&grid, Qt::Key_Down, Qt::ShiftModifier);
        ASSERT_EQ(grid.selectionModel()->selectedRows().size(), 4);
        Click(3, c.Modifiers);
        QList<int> selected;
        for (const QModelIndex& index : grid.selectionModel()->selectedRows())
            selected.append(index.row());
        std::sort(selected.begin(), selected.end());
        EXPECT_EQ(selected, c.Selected);
        // the editor would open after the double-click interval
        QTest::qWait(2 * QApplication::doubleClickInterval());
        EXPECT_EQ(grid.viewport()->findChild<QTextEdit*>(), nullptr);
    }
}

// Rows that overflow the list once they are measured bring the scroll bar, from the first paint of a
// list shown with them and at once when a poll brings them, and it stays while they overflow, also
// when reading them makes them lower; it goes when they fit.
TEST_F(MessageGridTest, TheScrollBarShowsWhileTheRowsOverflowTheList) {
    // six lines each: as estimated they would fit, as measured they do not
    const auto arrive = [&] {
        // Eight rows with six lines each, received a second apart, so HID 8 is the newest.
        for (int hid = 1; hid <= 8; ++hid)
            Insert(TRow(hid)
                       .Body(u"Тема %1\nДата\nТекст\nещё строка\nи ещё\nпоследняя"_s.arg(hid))
                       .DtRecv(u"2024-01-01 00:00:%1"_s.arg(hid, 2, 10, QChar(u'0'))));
    };
    // In the first round the rows exist before the grid is shown, and the probe records whether
    // the bar is visible at the first paint. In the second the grid is shown empty, and the rows
    // come with a later RefreshRowCount.
    for (const bool shownEmpty : {false, true}) {
        SCOPED_TRACE(shownEmpty ? "rows brought by a poll" : "rows there at the start");
        Exec(u"DELETE FROM MSGLIST"_s);
        if (!shownEmpty)
            arrive();
        Grid = std::make_unique<TMessageGrid>(Db, Hooks);
        TMessageGrid& grid = *Grid;
        grid.resize(384, 562);
        grid.RefreshRowCount();
        QScrollBar* bar = grid.verticalScrollBar();
        std::optional<bool> atFirstPaint;
        // The probe is installed before show, so the viewport's first paint is seen, and only that
        // first paint is recorded.
        TEventProbe probe(grid.viewport(), QEvent::Paint, [&] {
            if (!atFirstPaint)
                atFirstPaint = bar->isVisibleTo(&grid);
        });
        grid.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
        QCoreApplication::processEvents();
        if (shownEmpty) {
            EXPECT_FALSE(bar->isVisibleTo(&grid));
            arrive();
            grid.RefreshRowCount();
            QCoreApplication::processEvents();
        } else {
            EXPECT_EQ(atFirstPaint, std::optional<bool>(true));
        }
        ASSERT_GT(bar->maximum(), 0);
        EXPECT_TRUE(bar->isVisibleTo(&grid));

        // read from the bottom up, so that unread rows stay above the ones that shrank
        const auto overflows = [&] {
            // True while the view is scrolled or the last row ends below the viewport; the loop
            // below reads rows from the bottom up while this holds.
            const QModelIndex last = grid.Messages()->index(grid.Messages()->rowCount() - 1);
            return bar->value() > 0 || grid.visualRect(last).bottom() >= grid.viewport()->height();
        };
        grid.scrollToBottom();
        QCoreApplication::processEvents();
        // Clicking makes each row current and read, so it loses bold and may get lower; the bar
        // must stay while the rows still overflow.
        for (int row = grid.Messages()->rowCount() - 1; row >= 0 && overflows(); --row) {
            Click(row);
            QCoreApplication::processEvents();
            EXPECT_TRUE(bar->isVisibleTo(&grid)) << "row " << row << " read";
        }

        // One-word bodies fit easily, so after the poll the bar must have no range and be hidden.
        Exec(u"UPDATE MSGLIST SET MSGBODY='коротко'"_s);
        grid.RefreshRowCount();
        QCoreApplication::processEvents();
        EXPECT_EQ(bar->maximum(), 0);
        EXPECT_FALSE(bar->isVisibleTo(&grid));
    }
}

// PageDown and PageUp move through a row taller than the list a page at a time, then on to the next
// row.
TEST_F(MessageGridTest, PageKeysMoveThroughARowTallerThanTheList) {
    // Row 0 is short and newest, row 1 holds 120 read lines, and row 2 is the oldest; the
    // assertion below requires row 1 to be over three viewports tall.
    QStringList lines;
    for (int i = 1; i <= 120; ++i)
        lines.append(u"Строка %1"_s.arg(i));
    Insert(TRow(1).Body(u"короткое"_s).DtRecv(u"2024-01-03 00:00:00"_s));
    Insert(TRow(2).Body(lines.join(u'\n')).DtRecv(u"2024-01-02 00:00:00"_s).DtRead(u"2024-01-02 00:00:01"_s));
    Insert(TRow(3).Body(u"после"_s));
    TMessageGrid& grid = MakeGrid(true);
    QScrollBar* bar = grid.verticalScrollBar();
    Click(1);
    const QModelIndex tall = grid.Messages()->index(1);
    const int viewport = grid.viewport()->height();
    ASSERT_GT(grid.visualRect(tall).height(), 3 * viewport);

    int pages = 0;
    // Each PageDown inside the tall row must move forward by at most a viewport and keep row 1
    // current; the limit of 100 pages ends a loop that never leaves the row.
    for (int value = bar->value(); grid.visualRect(tall).bottom() >= viewport; value = bar->value()) {
        QTest::keyClick(&grid, Qt::Key_PageDown);
        ASSERT_GT(bar->value(), value) << "page " << pages;
        EXPECT_LE(bar->value() - value, viewport);
        EXPECT_EQ(grid.currentIndex().row(), 1);
        ASSERT_LT(++pages, 100);
    }
    EXPECT_GE(pages, 3);
    EXPECT_EQ(grid.visualRect(tall).bottom(), viewport - 1) << "the row's end at the bottom";
    // Once the row's end is at the bottom, one more press makes row 2 current and shows it whole.
    QTest::keyClick(&grid, Qt::Key_PageDown);
    EXPECT_EQ(grid.currentIndex().row(), 2);
    EXPECT_TRUE(grid.viewport()->rect().contains(grid.visualRect(grid.Messages()->index(2))));

    // PageUp first goes back to row 1, then pages up through it to its start before row 0 is
    // reached.
    QTest::keyClick(&grid, Qt::Key_PageUp);
    EXPECT_EQ(grid.currentIndex().row(), 1);
    for (int value = bar->value(); grid.visualRect(tall).top() < 0; value = bar->value()) {
        QTest::keyClick(&grid, Qt::Key_PageUp);
        ASSERT_LT(bar->value(), value);
        EXPECT_LE(value - bar->value(), viewport);
        EXPECT_EQ(grid.currentIndex().row(), 1);
    }
    EXPECT_EQ(grid.visualRect(tall).top(), 0) << "the row's start at the top";
    QTest::keyClick(&grid, Qt::Key_PageUp);
    EXPECT_EQ(grid.currentIndex().row(), 0);
}

// Over rows that fit on screen every press of PageDown or PageUp moves the current row by a page,
// also when the row it lands on sticks out past the list's edge.
TEST_F(MessageGridTest, PageKeysMoveOrdinaryRowsByAPageAtEveryScale) {
    // Each of six presses must move the current row by more than one and leave it wholly inside
    // the viewport; the PageUp run starts from the end, after End.
    Fill(300);
    TMessageGrid& grid = MakeGrid(true);
    Click(0);
    for (const int key : {Qt::Key_PageDown, Qt::Key_PageUp}) {
        const bool down = key == Qt::Key_PageDown;
        if (!down)
            QTest::keyClick(&grid, Qt::Key_End);
        for (int press = 1; press <= 6; ++press) {
            const int before = grid.currentIndex().row();
            QTest::keyClick(&grid, Qt::Key(key));
            const int after = grid.currentIndex().row();
            EXPECT_GT(down ? after - before : before - after, 1)
                << (down ? "PageDown " : "PageUp ") << press << " from row " << before;
            const QRect row = grid.visualRect(grid.Messages()->index(after));
            EXPECT_GE(row.top(), 0) << "the current row is shown whole";
            EXPECT_LT(row.bottom(), grid.viewport()->height()) << "the current row is shown whole";
        }
    }

    // a current row that the wheel left half below the bottom is left by a page too
    QScrollBar* bar = grid.verticalScrollBar();
    const int before = grid.currentIndex().row();
    // the first scroll may find how tall the rows on the way are
    for (int tries = 0;
         tries < 3 && grid.visualRect(grid.currentIndex()).bottom() < grid.viewport()->height(); ++tries) {
        const QRect row = grid.visualRect(grid.currentIndex());
        // Shifting the bar by bottom - height + 1 - rowHeight / 2 puts the row's bottom at height
        // - 1 + rowHeight / 2, half below the list; up to three tries allow for heights measured
        // on the way.
        bar->setValue(bar->value() + row.bottom() - grid.viewport()->height() + 1 - row.height() / 2);
        QCoreApplication::processEvents();
    }
    ASSERT_GE(grid.visualRect(grid.currentIndex()).bottom(), grid.viewport()->height());
    QTest::keyClick(&grid, Qt::Key_PageDown);
    EXPECT_GT(grid.currentIndex().row() - before, 1);
}

// Leaving a row taller than the list, the page keys land on its neighbour and the next press moves
// on from there.
TEST_F(MessageGridTest, PageKeysGoOnAfterARowTallerThanTheListAtEveryScale) {
    QStringList lines;
    for (int i = 1; i <= 120; ++i)
        lines.append(u"Строка %1"_s.arg(i));
    // HID 1000 is received between HIDs 60 and 61, so it is row 60, after the 60 newer rows.
    Fill(120);
    // between the rows of HID 61 and 60
    Insert(
        TRow(1000).Body(lines.join(u'\n')).DtRecv(u"2024-01-01 01:00:30"_s).DtRead(u"2024-01-02 00:00:01"_s));
    TMessageGrid& grid = MakeGrid(true);
    const int tall = RowOf(1000);
    ASSERT_EQ(tall, 60);
    const QModelIndex tallIndex = grid.Messages()->index(tall);
    // the rows around it have been on screen, so the view knows their heights
    for (const int row : {tall + 1, tall - 1}) {
        // the first scroll finds how tall the rows on the way are
        for (int tries = 0; tries < 2; ++tries) {
            // Centring each neighbour twice lets the first pass measure the rows on the way and
            // the second pass place it.
            grid.scrollTo(grid.Messages()->index(row), QAbstractItemView::PositionAtCenter);
            QCoreApplication::processEvents();
        }
        ASSERT_TRUE(grid.visualRect(grid.Messages()->index(row)).intersects(grid.viewport()->rect()));
    }
    grid.setCurrentIndex(tallIndex);
    grid.scrollTo(tallIndex, QAbstractItemView::PositionAtTop);
    QCoreApplication::processEvents();
    const int viewport = grid.viewport()->height();
    ASSERT_GT(grid.visualRect(tallIndex).height(), 2 * viewport);

    // For each direction, keys are pressed while the view is inside the tall row, which must stay
    // current. The next press must land on a neighbour beyond it, and the press after that must
    // move on by more than one row.
    for (const int key : {Qt::Key_PageDown, Qt::Key_PageUp}) {
        const bool down = key == Qt::Key_PageDown;
        const auto inside = [&] {
            const QRect row = grid.visualRect(tallIndex);
            return down ? row.bottom() >= viewport : row.top() < 0;
        };
        for (int pages = 0; inside(); ++pages) {
            QTest::keyClick(&grid, Qt::Key(key));
            ASSERT_EQ(grid.currentIndex().row(), tall);
            ASSERT_LT(pages, 100);
        }
        QTest::keyClick(&grid, Qt::Key(key));
        const int arrived = grid.currentIndex().row();
        EXPECT_TRUE(down ? arrived > tall : arrived < tall) << "row " << arrived;
        QTest::keyClick(&grid, Qt::Key(key));
        const int next = grid.currentIndex().row();
        EXPECT_GT(down ? next - arrived : arrived - next, 1) << "the press after the arrival moves on";

        // back onto the tall row for the other direction
        grid.setCurrentIndex(tallIndex);
        grid.scrollTo(tallIndex, QAbstractItemView::PositionAtBottom);
        QCoreApplication::processEvents();
    }
}

// Paging down and up through 60 rows with one taller than the list, reached before and after it has
// been measured: each press moves the view by a page at most, and every line of every row is shown
// on the way; the tall row entered from below is shown from its end and paged upward.
TEST_F(MessageGridTest, PageKeysShowEveryLineAroundARowTallerThanTheListAtEveryScale) {
    // The tall row, HID 1000 with 120 lines, is row 30 of 61.
    Fill(60);
    // between the rows of HID 31 and 30, a screenful and more from either end; every row read, so
    // that taking the focus keeps its height
    Insert(TRow(1000).Body(Lines(120)).DtRecv(u"2024-01-01 00:30:30"_s));
    Exec(u"UPDATE MSGLIST SET DTREAD='2024-02-01 00:00:00'"_s);
    for (const bool fromTheEnd : {false, true}) {
        SCOPED_TRACE(fromTheEnd ? "up first, from the end" : "down first, from the top");
        TMessageGrid& grid = MakeGrid(true);
        TMessageListModel& model = *grid.Messages();
        ASSERT_EQ(RowOf(1000), 30);
        QScrollBar* bar = grid.verticalScrollBar();
        const int viewport = grid.viewport()->height();
        ASSERT_LT(grid.visualRect(model.index(30)).height(), viewport) << "the tall row not measured yet";
        const int last = model.rowCount() - 1;
        Click(0);
        if (fromTheEnd)
            QTest::keyClick(&grid, Qt::Key_End);
        // the parts of each row that have been on screen, in the row's own pixels
        std::vector<QList<std::pair<int, int>>> shown(model.rowCount());
        // For each row that meets the viewport, appends the visible span [from, to) in the row's
        // own pixels: from is how far the row starts above the top, and to is the row's height or
        // the part that fits, whichever is smaller.
        const auto look = [&] {
            for (int row = 0; row <= last; ++row) {
                const QRect rect = grid.visualRect(model.index(row));
                if (rect.bottom() >= 0 && rect.top() < viewport)
                    shown[row].append(
                        {std::max(0, -rect.top()), std::min(rect.height(), viewport - rect.top())});
            }
        };
        const QList<Qt::Key> keys = fromTheEnd ? QList<Qt::Key>{Qt::Key_PageUp, Qt::Key_PageDown}
                                               : QList<Qt::Key>{Qt::Key_PageDown, Qt::Key_PageUp};
        for (const Qt::Key key : keys) {
            const bool down = key == Qt::Key_PageDown;
            for (auto& parts : shown)
                parts.clear();
            look();
            const auto atEnd = [&] {
                // The end is reached when the last or first row is current and the bar is at its
                // limit, so a tall end row is paged through completely.
                return down ? grid.currentIndex().row() == last && bar->value() == bar->maximum()
                            : grid.currentIndex().row() == 0 && bar->value() == 0;
            };
            for (int press = 1; !atEnd(); ++press) {
                ASSERT_LT(press, 100);
                const QModelIndex seen = grid.indexAt(QPoint(0, 0));
                const int seenTop = grid.visualRect(seen).top();
                const int current = grid.currentIndex().row();
                QTest::keyClick(&grid, key);
                // How far the row at the top moved on screen: at most a viewport and in the
                // pressed direction, and each press must either scroll or change the current row.
                const int moved = seenTop - grid.visualRect(seen).top();
                EXPECT_LE(std::abs(moved), viewport) << (down ? "PageDown " : "PageUp ") << press;
                EXPECT_TRUE(down ? moved >= 0 : moved <= 0) << press;
                EXPECT_TRUE(moved != 0 || grid.currentIndex().row() != current)
                    << "press " << press << " did nothing";
                look();
            }
            // Spans are sorted and merged from pixel 0, and a span starting after the covered part
            // leaves a gap that stops all growth: (0,200), (150,400), (450,500) give 400 and fail
            // a row 500 high.
            for (int row = 0; row <= last; ++row) {
                QList<std::pair<int, int>> parts = shown[row];
                std::sort(parts.begin(), parts.end());
                int covered = 0;
                for (const auto& [from, to] : parts)
                    if (from <= covered)
                        covered = std::max(covered, to);
                EXPECT_EQ(covered, grid.visualRect(model.index(row)).height())
                    << (down ? "down" : "up") << ": row " << row << " shown to pixel " << covered;
            }
        }
    }
}

// End shows the end of a last row taller than the list, Home the start of a first one.
TEST_F(MessageGridTest, HomeAndEndShowTheEndsOfRowsTallerThanTheListAtEveryScale) {
    // Thirty rows plus two tall ones, all read: HID 1001 is the newest and becomes row 0, and HID
    // 1000 is the oldest and becomes the last row.
    Fill(30);
    Insert(TRow(1000).Body(Lines(120)).DtRecv(u"2023-01-01 00:00:00"_s));
    Insert(TRow(1001).Body(Lines(120)).DtRecv(u"2025-01-01 00:00:00"_s));
    Exec(u"UPDATE MSGLIST SET DTREAD='2024-02-01 00:00:00'"_s);
    TMessageGrid& grid = MakeGrid(true);
    QScrollBar* bar = grid.verticalScrollBar();
    const int viewport = grid.viewport()->height();
    const QModelIndex first = grid.Messages()->index(0);
    const QModelIndex last = grid.Messages()->index(grid.Messages()->rowCount() - 1);
    Click(5);
    // End is pressed twice, and both presses must leave the last row current with its end on the
    // viewport's bottom and the bar at its maximum.
    for (int press = 1; press <= 2; ++press) {
        QTest::keyClick(&grid, Qt::Key_End);
        EXPECT_EQ(grid.currentIndex(), last);
        EXPECT_EQ(bar->value(), bar->maximum()) << "End " << press;
        EXPECT_EQ(grid.visualRect(last).bottom(), viewport - 1) << "End " << press;
        ASSERT_GT(grid.visualRect(last).height(), viewport);
    }
    QTest::keyClick(&grid, Qt::Key_Home);
    EXPECT_EQ(grid.currentIndex(), first);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(grid.visualRect(first).top(), 0);
}

// The expected values run from the first digit to the last once parts written as ГУ with digits,
// hyphenated or not, are removed: "Счёт 5 ГУ-99 и 6" gives "5  и 6", two blanks where the removed
// part was. Text with no other digits, and empty text, give an empty string.
TEST(MessageNumber, Table) {
    const struct {
        QString text, number;
    } cases[] = {
        {u"Уведомление ГУ-12 по делу 4567Б"_s, u"4567"_s},
        {u"Документ 2024/15 принят"_s, u"2024/15"_s},
        {u"без номера"_s, QString()},
        {u"ГУ-12"_s, QString()},
        {u"№ 77 ГУ1"_s, u"77"_s},
        {u"Счёт 5 ГУ-99 и 6"_s, u"5  и 6"_s},
        {QString(), QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageNumber(c.text), c.number) << c.text.toStdString();
}

// Row i, HID i + 1, is received on day 9 - i, so the row order follows i, and row 2's text has no
// number. With nothing selected, the clipboard keeps its old text. Rows selected as 3, 0, 1 are
// copied in list order 0, 1, 3, and the numbers skip row 2 instead of leaving an empty line.
TEST_F(MessageGridTest, CopiesSelectedRowsInListOrder) {
    for (int i = 0; i < 4; ++i)
        Insert(TRow(i + 1)
                   .Body(u"тело %1"_s.arg(i))
                   .Text(i == 2 ? u"без номера"_s : u"Уведомление ГУ-12 по делу 456%1Б"_s.arg(i))
                   .DtRecv(u"2024-01-0%1 00:00:00"_s.arg(9 - i)));
    TMessageGrid& grid = MakeGrid();
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(u"как было"_s);
    grid.N5Click(grid.N6);
    EXPECT_EQ(clipboard->text(), u"как было"_s);

    Select({3, 0, 1});
    grid.N5Click(grid.N6);
    EXPECT_EQ(
        clipboard->text(),
        u"Уведомление ГУ-12 по делу 4560Б\nУведомление ГУ-12 по делу 4561Б\nУведомление ГУ-12 по делу 4563Б"_s);
    grid.N5Click(grid.N7);
    EXPECT_EQ(clipboard->text(), u"тело 0\nтело 1\nтело 3"_s);
    Select({0, 2, 3});
    grid.N5Click(grid.N5);
    EXPECT_EQ(clipboard->text(), u"4560\n4563"_s);
}

// Ctrl+C in the grid copies the number from the text, and a click on the selected row opens a
// read-only editor showing the body without its tags. While it is open, a call with N5 leaves the
// editor's copy on the clipboard, and committing edited text leaves the node's DisplayText
// unchanged.
TEST_F(MessageGridTest, CtrlCCopiesTheNumberAndAnOpenEditorKeepsItsOwnCopy) {
    Insert(TRow(1).Body(u"[b]тело[/b]"_s).Text(u"Уведомление ГУ-12 по делу 4567Б"_s));
    TMessageGrid& grid = MakeGrid(true);
    grid.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&grid));
    grid.setFocus();
    Select({0});
    QTest::keyClick(&grid, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"4567"_s);

    // a click on the selected row opens the read-only editor, which shows the row's text as the row
    // does, and whose Ctrl+C copies its own selection
    const QPoint inside = grid.visualRect(grid.Messages()->index(0)).center();
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, inside);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return grid.viewport()->findChild<QTextEdit*>() != nullptr; }, HangGuardMs));
    auto* editor = grid.viewport()->findChild<QTextEdit*>();
    EXPECT_TRUE(editor->isReadOnly());
    EXPECT_EQ(editor->toPlainText(), u"тело"_s);
    editor->setFocus();
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"тело"_s);
    grid.N5Click(grid.N5);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"тело"_s);
    editor->setPlainText(u"изменено"_s);
    emit grid.itemDelegate()->commitData(editor);
    EXPECT_EQ(grid.Messages()->Node(0).DisplayText, u"[b]тело[/b]"_s);
}

// The editor over a row fits the row it covers: the row's lines, styles and colours in the row's
// rectangle, no scroll bar of its own, no line cut off; a text cut for the row shows its ellipsis.
// A copy from it gives the notification's text without the layout's line breaks.
TEST_F(MessageGridTest, TheEditorFitsTheRowItCoversAtEveryScale) {
    // Row 0 mixes tags, a colour, a word longer than a line and an empty line; row 1 is unread;
    // row 2 has 3000 lines and is cut; row 3 is one line.
    const QString wrapped =
        u"Налоговый орган просит представить пояснения к декларации за [b]3 квартал[/b].\n"
        u"[color=255]Срок ответа — 5 рабочих дней.[/color] Номер квитанции 77-0042; словодлиннеестрокисписка"
        u"котороепереноситсяпобуквамнаследующуюстроку.\n\nПоследняя строка"_s;
    QString visible = wrapped;
    for (const QString& tag : {u"[b]"_s, u"[/b]"_s, u"[color=255]"_s, u"[/color]"_s})
        visible.remove(tag);
    Insert(TRow(1).Body(wrapped).DtRecv(u"2024-01-03 00:00:00"_s).DtRead(u"2024-01-03 00:00:01"_s));
    Insert(
        TRow(2).Body(u"Непрочитанное [i]уведомление[/i] в три\nстроки\n"_s).DtRecv(u"2024-01-02 00:00:00"_s));
    Insert(TRow(3).Body(Lines(3000)).DtRecv(u"2024-01-01 12:00:00"_s).DtRead(u"2024-01-03 00:00:01"_s));
    Insert(TRow(4).Body(u"Одна строка"_s).DtRead(u"2024-01-03 00:00:01"_s));
    TMessageGrid& grid = MakeGrid(true);
    // Lines step by a font height plus 2, and a row adds 6 pixels less the last step's 2, so a row
    // h pixels high holds (h - 6 + 2) / step lines; with step 17, a 55-pixel row holds 3.
    const int step = grid.fontMetrics().height() + 2;
    for (const int row : {0, 1, 2, 3}) {
        SCOPED_TRACE(row);
        const QModelIndex index = grid.Messages()->index(row);
        grid.scrollTo(index, QAbstractItemView::PositionAtTop);
        QCoreApplication::processEvents();
        grid.edit(index);
        QCoreApplication::processEvents();
        auto* area = grid.viewport()->findChild<QAbstractScrollArea*>();
        ASSERT_NE(area, nullptr);
        const QRect rect = grid.visualRect(index);
        EXPECT_EQ(area->geometry(), rect);
        EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << "no scrolling inside the editor";
        EXPECT_FALSE(area->verticalScrollBar()->isVisibleTo(area));
        auto* document = area->findChild<QTextDocument*>();
        ASSERT_NE(document, nullptr);
        int editorLines = 0;
        const QTextFrameFormat frame = document->rootFrame()->frameFormat();
        // Sums the root frame's margins and every block's height; the total must fit the editor's
        // viewport, so that no line is cut off.
        qreal needed = frame.topMargin() + frame.bottomMargin();
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            editorLines += block.layout()->lineCount();
            needed += document->documentLayout()->blockBoundingRect(block).height();
        }
        EXPECT_EQ(editorLines, (rect.height() - 6 + 2) / step) << "the row's lines";
        EXPECT_LE(needed, area->viewport()->height()) << "the last line shown whole";
        auto* editor = qobject_cast<QTextEdit*>(area);
        EXPECT_NE(editor, nullptr);
        if (editor) {
            editor->selectAll();
            editor->copy();
            const QString copied = QGuiApplication::clipboard()->text();
            // Row 0's copy must equal the text with its tags removed and no breaks where lines
            // wrapped; row 2's must end with a line holding the ellipsis.
            if (row == 0) {
                EXPECT_EQ(copied, visible);
            } else if (row == 2) {
                EXPECT_TRUE(copied.endsWith(u"\n…"_s)) << copied.right(20).toStdString();
            }
        }
        QTest::keyClick(area, Qt::Key_Escape);
        // Escape closes the editor, whose deletion is deferred; running the posted deletes makes
        // sure the next round finds no editor left over.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_EQ(grid.viewport()->findChild<QAbstractScrollArea*>(), nullptr);
    }
}

// A right click selects only the clicked row; the expected action texts and the Ctrl+C shortcut
// are checked as well.
TEST_F(MessageGridTest, RightClickSelectsTheRow) {
    Insert(TRow(1).Body(u"a"_s).DtRecv(u"2024-01-02 00:00:00"_s));
    Insert(TRow(2).Body(u"b"_s));
    TMessageGrid& grid = MakeGrid(true);
    const QRect second = grid.visualRect(grid.Messages()->index(1));
    QTest::mouseClick(grid.viewport(), Qt::RightButton, {}, second.center());
    EXPECT_EQ(grid.selectionModel()->selectedRows().size(), 1);
    EXPECT_TRUE(grid.selectionModel()->isRowSelected(1));
    EXPECT_EQ(grid.N5->text(), u"Копировать номер"_s);
    EXPECT_EQ(grid.N5->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_C));
    EXPECT_EQ(grid.N6->text(), u"Копировать сообщение"_s);
    EXPECT_EQ(grid.N7->text(), u"Копировать все"_s);
}

// While RunTimerEnabled returns true, a double click opens nothing. After that, a row without a
// link and row -1 still open nothing, and a real double click on row 0 opens its link once.
TEST_F(MessageGridTest, DoubleClickDoesNothingBeforeTheWorkersStartOrWithoutALink) {
    Insert(TRow(1).Link(u"https://example.org/a"_s).DtRecv(u"2024-01-02 00:00:00"_s));
    Insert(TRow(2));
    bool runTimer = true;
    Hooks.RunTimerEnabled = [&] { return runTimer; };
    TMessageGrid& grid = MakeGrid(true);
    grid.GridNodeDblClick(0);
    EXPECT_TRUE(Opened.isEmpty());
    runTimer = false;
    grid.GridNodeDblClick(1);
    grid.GridNodeDblClick(-1);
    EXPECT_TRUE(Opened.isEmpty());
    const QRect first = grid.visualRect(grid.Messages()->index(0));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, first.center());
    QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, first.center());
    EXPECT_EQ(Opened, QList<QUrl>({QUrl(u"https://example.org/a"_s)}));
}

// Links come from the server as people write them: blanks around them are dropped, characters an
// address may not hold are percent-encoded, and only http and https addresses with a host open; the
// log says what keeps a link closed.
TEST_F(MessageGridTest, OnlyWebLinksAreOpenedAndTheyAreReadTolerantly) {
    // All rows share one received time, so they show by descending HID, and each case is found
    // again as HID - 1. A refused link must log its trimmed text with the matching reason exactly
    // once. An opened one must equal the fully encoded form, so a blank becomes %20 and a bare %
    // becomes %25.
    const QString notWeb = u"открываются только адреса http и https."_s;
    const QString noHost = u"в адресе нет имени сервера."_s;
    const QString malformed = u"адрес записан с ошибкой."_s;
    const struct {
        QString Link;
        QString Brow;
        QString Opened; // fully encoded; empty: refused
        QString Refusal = {};
    } cases[] = {
        {u"https://example.org/a?b=1"_s, {}, u"https://example.org/a?b=1"_s},
        {u"http://x.test/"_s, u" IE32 "_s, u"http://x.test/"_s},
        {u"  https://x.test/a b\n"_s, {}, u"https://x.test/a%20b"_s},
        {u"https://x.test/doc?id=1|2"_s, {}, u"https://x.test/doc?id=1%7C2"_s},
        {u"https://x.test/{id}/\"q\""_s, {}, u"https://x.test/%7Bid%7D/%22q%22"_s},
        {u"https://x.test/100%"_s, {}, u"https://x.test/100%25"_s},
        {u"file:///etc/passwd"_s, {}, {}, notWeb},
        {u"/usr/bin/xterm"_s, u"ie32"_s, {}, notWeb},
        {u"javascript:alert(1)"_s, {}, {}, notWeb},
        {u"ftp://x.test/y"_s, {}, {}, notWeb},
        {u"evil.desktop"_s, {}, {}, notWeb},
        {u"https:///nohost"_s, {}, {}, noHost},
        {u"http:///etc/passwd"_s, {}, {}, noHost},
        {u"http://:80/x"_s, {}, {}, noHost},
        {u"https://ex ample.org/"_s, {}, {}, malformed},
        {u"http://[::1/"_s, {}, {}, malformed},
    };
    int row = 0;
    for (const auto& c : cases)
        Insert(TRow(++row).DtRecv(u"2024-01-01 00:00:00"_s).Link(c.Link).Brow(c.Brow));
    TMessageGrid& grid = MakeGrid();
    for (row = 0; row < grid.Messages()->rowCount(); ++row) {
        const qsizetype before = Opened.size();
        grid.GridNodeDblClick(row);
        const auto& c = cases[grid.Messages()->Node(row).Hid - 1];
        if (c.Opened.isEmpty()) {
            EXPECT_EQ(Opened.size(), before) << c.Link.toStdString();
            const QString shown = TrimText(c.Link);
            EXPECT_EQ(LogLines(u"Ссылка \""_s + shown + u"\" не открыта: "_s + c.Refusal).size(), 1)
                << c.Link.toStdString();
        } else {
            ASSERT_EQ(Opened.size(), before + 1) << c.Link.toStdString();
            EXPECT_EQ(Opened.last().toString(QUrl::FullyEncoded), c.Opened) << c.Link.toStdString();
        }
    }
}

// The folder is the download's to prepare and empty: a download that is refused because another one
// runs must find the other's file where it is.
TEST_F(MessageGridTest, PdfLinkIsDownloadedIntoThePdfFolderAndTheFileOpened) {
    // The link is relative, and the browser field has blanks around it. The hook records every
    // call, creates the returned file and returns result, which is empty for a failed download.
    Insert(TRow(1).Link(u"/docs/pdf?id=5"_s).Brow(u" PDF "_s));
    const QString folder = PdfFolder();
    QDir().mkpath(folder);
    QFile(folder + u"old.pdf"_s).open(QIODevice::WriteOnly);
    QFile(folder + u"keep.txt"_s).open(QIODevice::WriteOnly);
    QStringList calls;
    QString result;
    Hooks.DownloadPdf = [&](const QString& link, const QString& target) {
        calls.append(link + u'|' + target);
        if (!result.isEmpty())
            QFile(result).open(QIODevice::WriteOnly);
        return result;
    };
    TMessageGrid& grid = MakeGrid();
    // A failed download opens nothing and must leave both files already in the folder in place.
    grid.GridNodeDblClick(0); // download failed
    EXPECT_TRUE(Opened.isEmpty());
    EXPECT_TRUE(QFile::exists(folder + u"old.pdf"_s));
    EXPECT_TRUE(QFile::exists(folder + u"keep.txt"_s));

    result = folder + u"42.pdf"_s;
    grid.GridNodeDblClick(0);
    // Both calls got the same link with the folder itself as the target; only the second, which
    // returned a file, opened it as a local file URL.
    EXPECT_EQ(calls, QStringList(2, u"/docs/pdf?id=5|"_s + folder));
    EXPECT_EQ(Opened, QList<QUrl>({QUrl::fromLocalFile(result)}));
}

// The hooks must run in the order show, refresh, tray update with false. Unread rows get a read
// time, HID 2 keeps its earlier one, and the node loaded before the call shows as read.
TEST_F(MessageGridTest, ReadAllMarksEveryRow) {
    Insert(TRow(1).DtRecv(u"2024-01-03 00:00:00"_s));
    Insert(TRow(2).DtRecv(u"2024-01-02 00:00:00"_s).DtRead(u"2020-05-05 05:05:05"_s));
    Insert(TRow(3));
    QStringList calls;
    Hooks.ShowMainWindow = [&] { calls.append(u"show"_s); };
    Hooks.RefreshClick = [&] { calls.append(u"refresh"_s); };
    Hooks.UpdateTrayState = [&](bool notify) { calls.append(notify ? u"tray on"_s : u"tray off"_s); };
    TMessageGrid& grid = MakeGrid();
    grid.Messages()->Node(0);
    grid.ReadAllButtonClick();
    EXPECT_EQ(calls, QStringList({u"show"_s, u"refresh"_s, u"tray off"_s}));
    EXPECT_EQ(Scalar(u"SELECT COUNT(*) FROM MSGLIST WHERE DTREAD IS NULL"_s), 0);
    EXPECT_EQ(Text(u"SELECT DTREAD FROM MSGLIST WHERE HID=2"_s), u"2020-05-05 05:05:05"_s);
    EXPECT_FALSE(grid.Messages()->Node(0).DtRead.isEmpty());
    EXPECT_EQ(LogLines(u"Вызов прочтения всех уведомлений."_s).size(), 1);
}

// RefreshRowCount must read the loaded rows again: the edited body shows, the newer inserted row
// is first, and deleted rows leave the list.
TEST_F(MessageGridTest, RefreshRowCountRereadsTheLoadedRows) {
    Insert(TRow(1).Body(u"первое"_s).DtRecv(u"2024-01-02 00:00:00"_s));
    Insert(TRow(2).Body(u"второе"_s));
    TMessageGrid& grid = MakeGrid(true);
    TMessageListModel& model = *grid.Messages();
    ASSERT_EQ(model.Node(0).DisplayText, u"первое"_s);
    Exec(u"UPDATE MSGLIST SET MSGBODY='исправлено' WHERE HID=1"_s);
    Insert(TRow(3).Body(u"новое"_s).DtRecv(u"2024-02-01 00:00:00"_s));
    grid.RefreshRowCount();
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.Node(0).DisplayText, u"новое"_s);
    EXPECT_EQ(model.Node(1).DisplayText, u"исправлено"_s);
    Exec(u"DELETE FROM MSGLIST WHERE HID IN (1,3)"_s);
    grid.RefreshRowCount();
    EXPECT_EQ(Hids(), QList<int>({2}));
}

// The hook reads countText at each resize. The expected pairs give the counts panel 70, or the
// text's need when larger, and the status panel the rest of 384: 384 - 70 = 314 and 384 - 96 =
// 288. At width 51 the status panel is 0 and the counts keep their width; at 50 and 0 the counts
// panel is as wide as the window.
TEST_F(MessageGridTest, StatusPanelWidthsFollowTheWindow) {
    QList<std::pair<int, int>> widths;
    Hooks.SetStatusPanelWidths = [&](int status, int counts) { widths.append({status, counts}); };
    int countText = 0; // what the counts' text needs
    Hooks.CountPanelWidth = [&] { return countText; };
    TMessageGrid& grid = MakeGrid();
    for (const int needed : {0, 64, 96}) {
        countText = needed;
        for (const int width : {384, 51, 50, 0})
            grid.FormResize(width);
    }
    EXPECT_EQ(widths, (QList<std::pair<int, int>>{{314, 70},
                                                  {0, 70},
                                                  {0, 50},
                                                  {0, 0},
                                                  {314, 70},
                                                  {0, 70},
                                                  {0, 50},
                                                  {0, 0},
                                                  {288, 96},
                                                  {0, 96},
                                                  {0, 50},
                                                  {0, 0}}));
}

// Row 0 is unread with a link, row 1 is read and selected with a colour and italics, and row 2
// wraps. The pixels checked are the gradient at a row's left, its other start colour when
// selected, light near the right, the link mark near row 0's bottom right but not row 1's, and the
// grid line on a row's bottom edge.
TEST_F(MessageGridTest, PaintsGradientLinkMarkAndGridLines) {
    Insert(TRow(1)
               .Body(u"[b]Уведомление[/b] со ссылкой\nи вторая строка"_s)
               .DtRecv(u"2024-01-03 00:00:00"_s)
               .Link(u"https://example.org/"_s));
    Insert(TRow(2)
               .Body(u"Прочитанное [color=255]красным[/color] и [i]курсивом[/i]"_s)
               .DtRecv(u"2024-01-02 00:00:00"_s)
               .DtRead(u"2024-01-02 00:00:01"_s));
    Insert(TRow(3).Body(u"Длинный текст, который не помещается в одну строку и переносится по словам "
                        u"на следующие строки списка уведомлений."_s));
    TMessageGrid& grid = MakeGrid(true);
    QFont font(u"Tahoma"_s); // the main window's font
    font.setPixelSize(13);
    grid.setFont(font);
    Select({1});
    QCoreApplication::processEvents();
    const QImage image = grid.viewport()->grab().toImage();
    // When the environment variable names a path, a screenshot of the whole grid is saved there
    // for inspection.
    if (const QString path = qEnvironmentVariable("ORDVIK_LIST_SCREENSHOT"); !path.isEmpty())
        grid.grab().save(path);

    // Allows 3 levels per channel for colours compared loosely; the link mark and the grid line
    // are compared exactly.
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
               std::abs(a.blue() - b.blue()) <= 3;
    };
    const QRect link = grid.visualRect(grid.Messages()->index(0));
    const QRect selected = grid.visualRect(grid.Messages()->index(1));
    const QRect wrapped = grid.visualRect(grid.Messages()->index(2));
    ASSERT_TRUE(link.isValid() && selected.isValid() && wrapped.isValid());
    const qreal ratio = image.devicePixelRatio();
    // Grab pixels are device pixels, so view coordinates are scaled by the ratio before sampling.
    const auto pixel = [&](int x, int y) { return image.pixelColor(int(x * ratio), int(y * ratio)); };
    EXPECT_TRUE(near(pixel(link.left(), link.top() + 1), QColor(186, 220, 220)));
    EXPECT_TRUE(near(pixel(selected.left(), selected.top() + 1), QColor(135, 122, 254)));
    EXPECT_GT(pixel(link.right() - 12, link.top() + 1).red(), 245);
    EXPECT_EQ(pixel(link.right() - 1, link.bottom() - 2), QColor(128, 128, 225));
    EXPECT_FALSE(near(pixel(selected.right() - 1, selected.bottom() - 2), QColor(128, 128, 225)));
    EXPECT_EQ(pixel(link.left() + 20, link.bottom()), QColor(166, 202, 240));
    EXPECT_GT(wrapped.height(), selected.height());
}
