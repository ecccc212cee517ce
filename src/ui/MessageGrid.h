#pragma once
// The notification list: a virtual list over MSGLIST that reads each row by its position only when
// the view needs it, paints it with the markup renderer and runs the commands on the selected rows.

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <functional>
#include <optional>
#include <sqlite3.h>
#include <vector>

#include "ui/MarkupText.h"

class QAction;
class QMenu;

// One row of the list as read from MSGLIST; a NULL column reads as the empty text.
struct TMessageNode {
    qint32 Hid = 0;
    QString MsgVersion;
    QString MsgBody;
    QString MsgText;
    bool IsCheck = false;
    QString DtRecv;
    QString DtRead; // empty: unread
    QString DtCheck;
    QString LinkUrl;
    QString Brow;
    TCellRect LastCellRect;
    QString DisplayText;
};

// What names a notification in the list: the selection, the current row and the view follow it
// while the rows move under their positions.
struct TMessageKey {
    qint32 Hid = 0;
    QString MsgVersion; // empty: NULL
    bool operator==(const TMessageKey&) const = default;
};
size_t qHash(const TMessageKey& key, size_t seed = 0) noexcept;

// The number in a message text that "Копировать номер" copies: the first "ГУ" and the three
// characters behind it are removed, then the span from the first to the last decimal digit is
// taken. Empty when no digit is left.
QString MessageNumber(const QString& msgText);

// The query that reads the row at a position of the list.
QString MessageRowQuery(int row);
// The query that reads count rows from a position of the list on.
QString MessageRowsQuery(int first, int count);
// The query that gives the position of one notification, its HID and MSGVERSION bound.
QString MessagePositionQuery();

// The rows of MSGLIST newest first (DTRECV, then HID, descending). The model knows only the row
// count; a row is read by its position the first time anything asks for it. What points at a row
// (QPersistentModelIndex: the selection, the current row, an editor) points at its notification:
// RefreshRowCount moves it to the row where that notification is now, or drops it when it is gone.
class TMessageListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit TMessageListModel(sqlite3* db, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The row's node, read from the table first when it was never read. A row outside the list
    // gives an empty node.
    const TMessageNode& Node(int row) const;
    bool IsLoaded(int row) const;
    // Whether the row's last read found it in the table, so that its Hid and MsgVersion name it.
    bool HasData(int row) const;
    // Reads the rows between first and last (both included) that were never read, one query for
    // each run of them.
    void LoadRows(int first, int last) const;
    // The notification at the row when it is known: the row was read, or its key was.
    std::optional<TMessageKey> Key(int row) const;
    // Reads the keys of the rows between first and last whose key is not known, one query for each
    // run of them; the rows themselves stay unread.
    void ReadKeys(int first, int last) const;
    // DisplayText of the row; "**********" for a row outside the list.
    QString GridGetText(int row) const;

    // Row count from the table; every row read so far is read again, and what pointed at a row
    // follows its notification.
    void RefreshRowCount();
    // Takes rows out of the list, not out of the table.
    void RemoveRows(QList<int> rows);
    void SetDtRead(int row, const QString& dtRead);
    // Every row of the list reads as read: the loaded ones now, the others as they are read, until
    // RefreshRowCount brings the list back in line with the table.
    void MarkAllRead(const QString& dtRead);
    void SetLastCellRect(int row, const TCellRect& rect) const;

    // The row's height as last measured, with what it was measured for; Width -1: never.
    struct TMeasuredHeight {
        int Width = -1;
        bool Bold = false;
        int FontKey = 0;
        int Height = 0;
        // What the row shows of a text too long or too tall for a row; nothing: the whole text.
        std::optional<QString> Cut;
    };
    const TMeasuredHeight& MeasuredHeight(int row) const;
    void SetMeasuredHeight(int row, const TMeasuredHeight& height) const;
    // Tells the views that the rows' heights are known now.
    void RowsMeasured(int first, int last);

private:
    enum class TRowState : unsigned char { NotRead, KeyRead, Read, Failed };
    void ReadRows(int first, int count) const;
    // The rows of the keys in the table as it is now; -1 for a key that is no longer there.
    std::vector<int> Positions(const std::vector<TMessageKey>& keys, int count) const;

    sqlite3* FDb;
    mutable std::vector<TMessageNode> FNodes;
    mutable std::vector<TRowState> FStates;
    mutable std::vector<TMeasuredHeight> FHeights;
    QString FReadAllMark;
};

// Measures and paints the rows; its editor is read-only, so a click can select part of a text for
// copying and an edit changes nothing.
class TMessageDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TMessageDelegate(QTreeView* view);

    // The measured height of a row that was measured for the current width and font, else an
    // estimate: the view asks for every row, and reading them all would defeat the lazy list.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

    // Row height: the markup height of the text at the column width less 4, plus 6. A text too long
    // or too tall for a row is cut, and cut gets what the row shows of it.
    int GridMeasureItem(const QFont& font, const TMessageNode& node,
                        std::optional<QString>* cut = nullptr) const;
    // GridMeasureItem of the row, read first when needed; measured once per row, width and font.
    int RowHeight(const QFont& font, const TMessageListModel& model, int row) const;
    // Whether RowHeight would give the height measured before, without measuring.
    bool IsMeasured(const QFont& font, const TMessageListModel& model, int row) const;
    // The text the row shows: its DisplayText, or what it shows of one cut for the row.
    QString ShownText(const QFont& font, const TMessageListModel& model, int row) const;

private:
    int MeasureWidth() const;
    int FontKey(const QFont& font) const;
    int EstimatedHeight(const QFont& font) const;

    QTreeView* FView;
    mutable QFont FFont;
    mutable int FFontKey = 0;
    mutable int FEstimate = -1;
};

// What the list needs of the main window. Every hook may be left empty: it is then skipped
// (DownloadPdf then yields the empty text, RunTimerEnabled false).
struct TMessageGridHooks {
    std::function<void(bool notify)> UpdateTrayState;
    // Path of the saved PDF file, or the empty text on failure; prepares the folder and deletes the
    // PDF files of an earlier download in it, unless it refuses the call.
    std::function<QString(const QString& link, const QString& folder)> DownloadPdf;
    // True while the start timer runs, that is before the workers were started.
    std::function<bool()> RunTimerEnabled;
    std::function<void()> RefreshClick;
    // Shows a hidden main window (tray item caption, restore) and brings it to the front.
    std::function<void()> ShowMainWindow;
    // Widths of the status bar's panel 0 (status texts) and panel 1 (counts).
    std::function<void(int statusWidth, int countWidth)> SetStatusPanelWidths;
    // The width panel 1 needs to show its text whole in its font; at least 70 pixels are given.
    std::function<int()> CountPanelWidth;
};

// `Grid`: the list widget with its row commands and its pop-up menu (N5, N6, N7).
class TMessageGrid : public QTreeView {
    Q_OBJECT
public:
    TMessageGrid(sqlite3* db, TMessageGridHooks hooks, QWidget* parent = nullptr);

    TMessageListModel* Messages() const { return FModel; }

    void RefreshRowCount();
    // Marks the row read (row -1: no row).
    void GridFocusChanged(int row);
    void GridNodeDblClick(int row);
    void GridResize();
    void FormResize(int windowWidth);
    void DeleteClick();
    void ReadAllButtonClick();
    // sender: N5 (number), N6 (message text) or N7 (whole text).
    void N5Click(QObject* sender);

    using QTreeView::edit;

    // The list has no incremental search: it would read every row.
    void keyboardSearch(const QString&) override {}
    // A row taller than the list counts as shown once part of it is on screen: moving onto it does
    // not jump to its top, so the page keys can go through it either way; off screen it is shown from
    // the end nearer to the view. Any other row is shown whole.
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

    QMenu* PopupMenu2 = nullptr;
    QAction* N5 = nullptr;
    QAction* N6 = nullptr;
    QAction* N7 = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;

private:
    QList<int> SelectedRows() const;
    struct TSelectedRow {
        int Row;
        const TMessageNode* Node;
    };
    // The selected rows in list order with their nodes, every one read before anything acts on
    // them; rows that could not be read are left out.
    QList<TSelectedRow> CollectSelected() const;
    // Reads and measures the rows on screen and gives the view their heights, keeping the first
    // row that was measured before where it was; a list at its top stays at its top.
    void MeasureRowsOnScreen();
    // PageDown (down) or PageUp inside a current row taller than the list when it goes on beyond the
    // list's edge: scrolls by a page, not past the row's end. False when the row ends on screen or
    // fits on it.
    bool PageInsideCurrentRow(bool down);
    // Reads and measures the rows within a page below the list (down) or above it, keeping the rows
    // on screen where they are.
    void MeasureRowsBeyond(bool down);
    void FollowFont();
    void RowsAboutToBeRemoved(const QModelIndex& parent, int first, int last);
    void OpenLink(const QString& file, bool savedPdf);

    sqlite3* FDb;
    TMessageGridHooks FHooks;
    TMessageListModel* FModel;
    TMessageDelegate* FDelegate;
    bool FFirstPaintDone = false;
    bool FMeasuring = false;
    // The row at the top and its top edge, kept across a new layout for another width or a refresh.
    std::optional<std::pair<QPersistentModelIndex, int>> FKeepTop;
    // The row a page key moves to and the scroll value that shows it.
    std::optional<std::pair<QPersistentModelIndex, int>> FPageScroll;
    // The left button went down on a row that was selected: alone (a click may open the editor), or
    // with others (a plain click then selects it alone).
    bool FPressedAlone = false;
    bool FPressedInSelection = false;
};
