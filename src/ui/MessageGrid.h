#pragma once
// The notification list: a virtual list over MSGLIST that reads each row by its position only when
// the view needs it, paints it with the markup renderer and runs the commands on the selected rows.

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <functional>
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

// The number in a message text that "Копировать номер" copies: the first "ГУ" and the three
// characters behind it are removed, then the span from the first to the last decimal digit is
// taken. Empty when no digit is left.
QString MessageNumber(const QString& msgText);

// The query that reads the row at a position of the list.
QString MessageRowQuery(int row);

// The rows of MSGLIST newest first (DTRECV, then HID, descending). The model knows only the row
// count; a row is read by its position the first time anything asks for it.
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
    // DisplayText of the row; "**********" for a row outside the list.
    QString GridGetText(int row) const;

    // Row count from the table; every row read so far is read again.
    void RefreshRowCount();
    // Takes rows out of the list, not out of the table.
    void RemoveRows(QList<int> rows);
    void SetDtRead(int row, const QString& dtRead);
    void SetDtReadOfLoadedRows(const QString& dtRead);
    void SetLastCellRect(int row, const TCellRect& rect) const;

private:
    void GridInitNode(int row) const;

    sqlite3* FDb;
    mutable std::vector<TMessageNode> FNodes;
    mutable std::vector<bool> FLoaded;
};

// Measures and paints the rows; its editor is read-only, so a click can select part of a text for
// copying and an edit changes nothing.
class TMessageDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TMessageDelegate(QTreeView* view);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

    // Row height: the markup height of the text at the column width less 4, plus 6.
    int GridMeasureItem(const QFont& font, const TMessageNode& node) const;

private:
    QTreeView* FView;
};

// What the list needs of the main window. Every hook may be left empty: it is then skipped
// (DownloadPdf then yields the empty text, RunTimerEnabled false).
struct TMessageGridHooks {
    std::function<void(bool notify)> UpdateTrayState;
    // Path of the saved PDF file, or the empty text on failure.
    std::function<QString(const QString& link, const QString& folder)> DownloadPdf;
    // True while the start timer runs, that is before the workers were started.
    std::function<bool()> RunTimerEnabled;
    std::function<void()> RefreshClick;
    // Shows a hidden main window (tray item caption, restore) and brings it to the front.
    std::function<void()> ShowMainWindow;
    // Widths of the status bar's panel 0 (status texts) and panel 1 (counts).
    std::function<void(int statusWidth, int countWidth)> SetStatusPanelWidths;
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

    QRect visualRect(const QModelIndex& index) const override;
    // The list has no incremental search: it would read every row.
    void keyboardSearch(const QString&) override {}

    QMenu* PopupMenu2 = nullptr;
    QAction* N5 = nullptr;
    QAction* N6 = nullptr;
    QAction* N7 = nullptr;

protected:
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QList<int> SelectedRows() const;
    // First and last row on screen; first > last when none.
    std::pair<int, int> RowsOnScreen() const;
    void RowsAboutToBeRemoved(const QModelIndex& parent, int first, int last);
    void OpenLink(const QString& file, bool savedPdf);

    sqlite3* FDb;
    TMessageGridHooks FHooks;
    TMessageListModel* FModel;
    bool FFirstPaintDone = false;
};
