#include "ui/MessageGrid.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <climits>

#include "core/Log.h"
#include "core/PdfDownload.h"
#include "core/SqlStatement.h"
#include "core/TextUtils.h"
#include "platform/OpenUrl.h"
#include "platform/Shell.h"
#include "platform/dialogs/MessageBox.h"
#include "ui/MessageEditor.h"

using namespace Qt::StringLiterals;

namespace {
const QString KeyQuery = u"SELECT A.HID, A.MSGVERSION FROM MSGLIST A ORDER BY A.DTRECV DESC, A.HID DESC"_s;

// The row of one notification: the rows before it in the list's order, counted on the DTRECV index.
// A NULL DTRECV sorts below every date; a NULL MSGVERSION is the empty one, as the keys read it.
const QString PositionQuery =
    u"SELECT (SELECT COUNT(*) FROM MSGLIST A WHERE A.DTRECV > K.DTRECV) + "
    u"(SELECT COUNT(*) FROM MSGLIST A WHERE A.DTRECV = K.DTRECV AND A.HID > K.HID) + "
    u"CASE WHEN K.DTRECV IS NULL THEN (SELECT COUNT(*) FROM MSGLIST A WHERE A.DTRECV IS NOT NULL) + "
    u"(SELECT COUNT(*) FROM MSGLIST A WHERE A.DTRECV IS NULL AND A.HID > K.HID) ELSE 0 END "
    u"FROM MSGLIST K WHERE K.HID=? AND IFNULL(K.MSGVERSION,'')=?"_s;

// Up to this many notifications are found one query each; more are found in one pass over the keys
// of the whole list.
constexpr size_t KeysFoundOneByOne = 32;

const QString RowQuery =
    u"SELECT A.HID, A.MSGVERSION, A.MSGBODY, A.ISCHECK, STRFTIME('%d.%m.%Y %H:%M:%S',A.DTRECV) AS DTRECV, "
    u"STRFTIME('%d.%m.%Y %H:%M:%S',A.DTREAD) AS DTREAD, STRFTIME('%d.%m.%Y %H:%M:%S',A.DTCHECK) AS DTCHECK, "
    u"A.LINK, A.BROW, A.MSGTEXT FROM MSGLIST A ORDER BY A.DTRECV DESC, A.HID DESC LIMIT "_s;

constexpr unsigned DrawFlags = DT_NOPREFIX | DT_NOCLIP | DT_WORDBREAK;
constexpr unsigned MeasureFlags = DT_NOPREFIX | DT_CALCRECT | DT_NOCLIP | DT_WORDBREAK;

const QColor SelectedColor(135, 122, 254);
const QColor RowColor(186, 220, 220);
const QColor LinkMarkColor(128, 128, 225);
const QColor GridLineColor(166, 202, 240); // clSkyBlue

QString DatabaseDateTime(const QDateTime& when) {
    return when.toString(u"yyyy-MM-dd HH:mm:ss"_s);
}

// What one row lays out: the whole of any real notification; a longer text (the server's answer may
// carry tens of megabytes) is shown up to here, so measuring and painting it stays quick.
constexpr qsizetype MaxRowTextLength = 1 << 20;

// The view keeps a row's height in 16 bits; a taller text is shown down to there.
constexpr int MaxRowHeight = 32767;
constexpr int MaxTextHeight = MaxRowHeight - 6;

QStringView RowText(const QString& text) {
    return QStringView(text).left(MaxRowTextLength);
}

// What a row shows of a text too long or too tall for it: the lines that fit but one, and on that
// one an ellipsis, so that the cut is seen. Nothing for a text that fits; height is the text's
// height as shown.
std::optional<QString> CutRowText(TMarkupCanvas& canvas, const QString& text, int width, int& height) {
    const QStringView whole = RowText(text);
    const TCellRect rect{0, 0, width, 0};
    height = DrawMarkupText(canvas, whole, rect, MeasureFlags);
    if (height <= MaxTextHeight && whole.size() == text.size())
        return std::nullopt;
    const QString ellipsis = u"…"_s;
    if (height <= MaxTextHeight) {
        QString shown = whole.toString() + u'\n' + ellipsis;
        height = DrawMarkupText(canvas, shown, rect, MeasureFlags);
        if (height <= MaxTextHeight)
            return shown;
    }
    // The end of each line that may be kept, in the text.
    int lineHeight = canvas.MeasureChar(ellipsis.front().unicode()).Height;
    std::vector<qsizetype> lineEnds;
    LayoutMarkupText(canvas, whole, rect, [&](const TPlacedChar& placed) {
        lineHeight = std::max(lineHeight, placed.Cell.Height());
        const auto line = size_t(placed.Cell.Top / (placed.Cell.Height() + 2));
        if (line > size_t(MaxTextHeight / 2))
            return;
        if (lineEnds.size() <= line)
            lineEnds.resize(line + 1, -1);
        lineEnds[line] = placed.Index + placed.Length;
    });
    const int fitting = (MaxTextHeight - lineHeight) / (lineHeight + 2) + 1;
    for (int kept = fitting - 1; kept >= 0; --kept) {
        int last = std::min(kept, int(lineEnds.size())) - 1;
        while (last >= 0 && lineEnds[size_t(last)] < 0)
            --last;
        QString shown = last >= 0 ? whole.left(lineEnds[size_t(last)]).toString() : QString();
        shown += QString(last >= 0 ? kept - last : kept, u'\n') + ellipsis;
        height = DrawMarkupText(canvas, shown, rect, MeasureFlags);
        if (height <= MaxTextHeight)
            return shown;
    }
    height = 0;
    return QString();
}

// Calls read(begin, count) for each run of rows between first and last (both included) that are
// inRun.
template <class InRun, class Read> void ForEachRun(int first, int last, InRun inRun, Read read) {
    for (int row = first; row <= last;) {
        if (!inRun(row)) {
            ++row;
            continue;
        }
        const int begin = row;
        while (row <= last && inRun(row))
            ++row;
        read(begin, row - begin);
    }
}

// A connection that is missing counts as a statement that failed to prepare.
bool Prepare(TSqlStatement& statement, sqlite3* db, const QString& sql) {
    return db && statement.Prepare(db, sql) == SQLITE_OK;
}

} // namespace

QString MessageRowQuery(int row) {
    return MessageRowsQuery(row, 1);
}

QString MessageRowsQuery(int first, int count) {
    return RowQuery + QString::number(first) + u',' + QString::number(count);
}

size_t qHash(const TMessageKey& key, size_t seed) noexcept {
    return qHashMulti(seed, key.Hid, key.MsgVersion);
}

QString MessagePositionQuery() {
    return PositionQuery;
}

QString MessageNumber(const QString& msgText) {
    QString text = msgText;
    const qsizetype at = text.indexOf(u"ГУ");
    if (at >= 0)
        text.remove(at, 5);
    const auto isDigit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    const auto first = std::find_if(text.cbegin(), text.cend(), isDigit);
    if (first == text.cend())
        return {};
    const auto last = std::find_if(text.crbegin(), text.crend(), isDigit);
    return QString(first, last.base() - first);
}

// ---------------------------------------------------------------------------------------------------

TMessageListModel::TMessageListModel(sqlite3* db, QObject* parent) : QAbstractListModel(parent), FDb(db) {}

int TMessageListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(FNodes.size());
}

QVariant TMessageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    return GridGetText(index.row());
}

Qt::ItemFlags TMessageListModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemNeverHasChildren;
}

const TMessageNode& TMessageListModel::Node(int row) const {
    static const TMessageNode none;
    if (row < 0 || row >= rowCount())
        return none;
    if (!IsLoaded(row))
        ReadRows(row, 1);
    return FNodes[row];
}

bool TMessageListModel::IsLoaded(int row) const {
    return row >= 0 && row < rowCount() &&
           (FStates[row] == TRowState::Read || FStates[row] == TRowState::Failed);
}

bool TMessageListModel::HasData(int row) const {
    return row >= 0 && row < rowCount() && FStates[row] == TRowState::Read;
}

void TMessageListModel::LoadRows(int first, int last) const {
    ForEachRun(
        std::max(first, 0), std::min(last, rowCount() - 1), [this](int row) { return !IsLoaded(row); },
        [this](int begin, int count) { ReadRows(begin, count); });
}

std::optional<TMessageKey> TMessageListModel::Key(int row) const {
    if (row < 0 || row >= rowCount() ||
        (FStates[row] != TRowState::Read && FStates[row] != TRowState::KeyRead))
        return std::nullopt;
    return TMessageKey{FNodes[row].Hid, FNodes[row].MsgVersion};
}

void TMessageListModel::ReadKeys(int first, int last) const {
    ForEachRun(
        std::max(first, 0), std::min(last, rowCount() - 1),
        [this](int row) { return FStates[row] == TRowState::NotRead; },
        [this](int begin, int count) {
            TSqlStatement statement;
            if (!Prepare(statement, FDb,
                         KeyQuery + u" LIMIT "_s + QString::number(begin) + u',' + QString::number(count)))
                return;
            for (int at = begin; at < begin + count && statement.Step() == SQLITE_ROW; ++at) {
                FNodes[at].Hid = static_cast<qint32>(statement.ColumnInt64(0));
                FNodes[at].MsgVersion = statement.ColumnText16(1);
                FStates[at] = TRowState::KeyRead;
            }
        });
}

std::vector<int> TMessageListModel::Positions(const std::vector<TMessageKey>& keys, int count) const {
    std::vector<int> positions(keys.size(), -1);
    if (keys.empty() || !FDb)
        return positions;
    if (keys.size() <= KeysFoundOneByOne) {
        TSqlStatement statement;
        if (!Prepare(statement, FDb, PositionQuery))
            return positions;
        for (size_t i = 0; i < keys.size(); ++i) {
            statement.Reset();
            if (statement.BindInt64(1, keys[i].Hid) == SQLITE_OK &&
                statement.BindText16(2, keys[i].MsgVersion) == SQLITE_OK && statement.Step() == SQLITE_ROW)
                positions[i] = static_cast<int>(std::clamp<qint64>(statement.ColumnInt64(0), -1, INT_MAX));
        }
    } else {
        QHash<TMessageKey, size_t> wanted;
        wanted.reserve(qsizetype(keys.size()));
        for (size_t i = 0; i < keys.size(); ++i)
            wanted.insert(keys[i], i);
        TSqlStatement statement;
        if (Prepare(statement, FDb, KeyQuery)) {
            qsizetype found = 0;
            for (int row = 0; found < wanted.size() && statement.Step() == SQLITE_ROW; ++row) {
                const auto it = wanted.constFind(
                    {static_cast<qint32>(statement.ColumnInt64(0)), statement.ColumnText16(1)});
                if (it != wanted.constEnd()) {
                    positions[*it] = row;
                    ++found;
                }
            }
        }
    }
    // The table may have changed since it was counted.
    for (int& position : positions)
        if (position >= count)
            position = -1;
    return positions;
}

QString TMessageListModel::GridGetText(int row) const {
    if (row < 0 || row >= rowCount())
        return u"**********"_s;
    return Node(row).DisplayText;
}

void TMessageListModel::ReadRows(int first, int count) const {
    for (int row = first; row < first + count; ++row) {
        FNodes[row].Hid = 0;
        // A failed read keeps the texts the node had; the next RefreshRowCount tries again.
        FStates[row] = TRowState::Failed;
    }
    TSqlStatement statement;
    if (!Prepare(statement, FDb, MessageRowsQuery(first, count)))
        return;
    for (int row = first; row < first + count && statement.Step() == SQLITE_ROW; ++row) {
        TMessageNode& node = FNodes[row];
        node.Hid = static_cast<qint32>(statement.ColumnInt64(0));
        node.MsgVersion = statement.ColumnText16(1);
        node.MsgBody = statement.ColumnText16(2);
        node.IsCheck = statement.ColumnInt64(3) > 0;
        node.DtRecv = statement.ColumnText16(4);
        node.DtRead = statement.ColumnText16(5);
        node.DtCheck = statement.ColumnText16(6);
        node.LinkUrl = statement.ColumnText16(7);
        node.Brow = statement.ColumnText16(8);
        node.MsgText = statement.ColumnText16(9);
        // The height measured for the text stays good while the text stays the same.
        if (node.DisplayText != node.MsgBody)
            FHeights[row] = {};
        node.DisplayText = node.MsgBody;
        if (node.DtRead.isEmpty())
            node.DtRead = FReadAllMark;
        FStates[row] = TRowState::Read;
    }
}

void TMessageListModel::RefreshRowCount() {
    int count = 0;
    {
        TSqlStatement statement;
        if (Prepare(statement, FDb, u"SELECT COUNT(*) AS CNT FROM MSGLIST"_s) &&
            statement.Step() == SQLITE_ROW)
            count = static_cast<int>(std::clamp<qint64>(statement.ColumnInt64(0), 0, INT_MAX));
    }
    FReadAllMark.clear();

    // Rows come and go anywhere in the list, so every row may now be another notification. What
    // points at a row is moved to the row of its notification; one whose notification is not known
    // or gone is dropped.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList followed = persistentIndexList();
    std::vector<TMessageKey> keys;
    std::vector<int> keyOf(followed.size(), -1);
    {
        QHash<TMessageKey, int> seen;
        for (qsizetype i = 0; i < followed.size(); ++i) {
            const std::optional<TMessageKey> key = Key(followed[i].row());
            if (!key)
                continue;
            auto it = seen.constFind(*key);
            if (it == seen.constEnd()) {
                it = seen.insert(*key, static_cast<int>(keys.size()));
                keys.push_back(*key);
            }
            keyOf[i] = *it;
        }
    }
    // A height measured for a text stays good for its notification wherever that goes.
    QHash<TMessageKey, std::pair<QString, TMeasuredHeight>> measured;
    for (size_t row = 0; row < FNodes.size(); ++row)
        if (FStates[row] == TRowState::Read && FHeights[row].Width >= 0)
            measured.insert({FNodes[row].Hid, FNodes[row].MsgVersion},
                            {FNodes[row].DisplayText, FHeights[row]});
    const std::vector<int> positions = Positions(keys, count);

    FNodes.resize(count);
    FStates.resize(count, TRowState::NotRead);
    FHeights.assign(count, {});
    for (TRowState& state : FStates)
        if (state == TRowState::KeyRead)
            state = TRowState::NotRead;
    // Only the rows read so far are read again, each run of them with one query, so the view
    // measures no row that it has not needed yet.
    ForEachRun(
        0, count - 1, [this](int row) { return IsLoaded(row); },
        [this](int first, int rows) { ReadRows(first, rows); });
    for (int row = 0; row < count; ++row) {
        if (FStates[row] != TRowState::Read)
            continue;
        const auto it = measured.constFind({FNodes[row].Hid, FNodes[row].MsgVersion});
        FHeights[row] = it != measured.constEnd() && it->first == FNodes[row].DisplayText ? it->second
                                                                                          : TMeasuredHeight{};
    }
    // A followed row that was not read keeps its key, so that it can be followed through the next
    // refresh as well.
    for (size_t i = 0; i < keys.size(); ++i) {
        const int row = positions[i];
        if (row >= 0 && FStates[row] == TRowState::NotRead) {
            FNodes[row].Hid = keys[i].Hid;
            FNodes[row].MsgVersion = keys[i].MsgVersion;
            FStates[row] = TRowState::KeyRead;
        }
    }
    QModelIndexList moved;
    moved.reserve(followed.size());
    for (qsizetype i = 0; i < followed.size(); ++i) {
        const int row = keyOf[i] >= 0 ? positions[keyOf[i]] : -1;
        moved.append(row >= 0 ? index(row, followed[i].column()) : QModelIndex());
    }
    changePersistentIndexList(followed, moved);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TMessageListModel::RemoveRows(QList<int> rows) {
    std::sort(rows.begin(), rows.end(), std::greater<>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (qsizetype i = 0; i < rows.size();) {
        const int last = rows[i];
        int first = last;
        for (++i; i < rows.size() && rows[i] == first - 1; ++i)
            first = rows[i];
        if (first < 0 || last >= rowCount())
            continue;
        beginRemoveRows({}, first, last);
        FNodes.erase(FNodes.begin() + first, FNodes.begin() + last + 1);
        FStates.erase(FStates.begin() + first, FStates.begin() + last + 1);
        FHeights.erase(FHeights.begin() + first, FHeights.begin() + last + 1);
        endRemoveRows();
    }
}

void TMessageListModel::SetDtRead(int row, const QString& dtRead) {
    if (row >= 0 && row < rowCount())
        FNodes[row].DtRead = dtRead;
}

void TMessageListModel::MarkAllRead(const QString& dtRead) {
    FReadAllMark = dtRead;
    for (int row = 0; row < rowCount(); ++row)
        if (IsLoaded(row))
            FNodes[row].DtRead = dtRead;
}

void TMessageListModel::SetLastCellRect(int row, const TCellRect& rect) const {
    if (row >= 0 && row < rowCount())
        FNodes[row].LastCellRect = rect;
}

const TMessageListModel::TMeasuredHeight& TMessageListModel::MeasuredHeight(int row) const {
    static const TMeasuredHeight none;
    return row >= 0 && row < rowCount() ? FHeights[row] : none;
}

void TMessageListModel::SetMeasuredHeight(int row, const TMeasuredHeight& height) const {
    if (row >= 0 && row < rowCount())
        FHeights[row] = height;
}

void TMessageListModel::RowsMeasured(int first, int last) {
    emit dataChanged(index(first), index(last), {Qt::SizeHintRole});
}

// ---------------------------------------------------------------------------------------------------

TMessageDelegate::TMessageDelegate(QTreeView* view) : QStyledItemDelegate(view), FView(view) {}

int TMessageDelegate::MeasureWidth() const {
    const int column = FView->columnWidth(0);
    return column > 4 ? column - 4 : column;
}

int TMessageDelegate::FontKey(const QFont& font) const {
    if (font != FFont) {
        FFont = font;
        ++FFontKey;
        FEstimate = -1;
    }
    return FFontKey;
}

int TMessageDelegate::EstimatedHeight(const QFont& font) const {
    FontKey(font);
    if (FEstimate < 0) {
        // Three lines, as a notification's subject, date and text take.
        QFont bold = font;
        bold.setBold(true);
        const int line = QFontMetrics(bold, FView->viewport()).height();
        FEstimate = 3 * line + 2 * 2 + 6;
    }
    return FEstimate;
}

int TMessageDelegate::GridMeasureItem(const QFont& font, const TMessageNode& node,
                                      std::optional<QString>* cut) const {
    QFont measured = font;
    if (node.DtRead.isEmpty())
        measured.setBold(true);
    TQtMarkupCanvas canvas(measured, FView->palette().color(QPalette::WindowText), nullptr,
                           FView->viewport());
    int height = 0;
    std::optional<QString> shown = CutRowText(canvas, node.DisplayText, MeasureWidth(), height);
    if (cut)
        *cut = std::move(shown);
    return height + 6;
}

bool TMessageDelegate::IsMeasured(const QFont& font, const TMessageListModel& model, int row) const {
    if (!model.IsLoaded(row))
        return false;
    const TMessageListModel::TMeasuredHeight known = model.MeasuredHeight(row);
    return known.Width == MeasureWidth() && known.Bold == model.Node(row).DtRead.isEmpty() &&
           known.FontKey == FontKey(font);
}

int TMessageDelegate::RowHeight(const QFont& font, const TMessageListModel& model, int row) const {
    const TMessageNode& node = model.Node(row);
    if (IsMeasured(font, model, row))
        return model.MeasuredHeight(row).Height;
    const TMessageListModel::TMeasuredHeight wanted{
        MeasureWidth(), node.DtRead.isEmpty(), FontKey(font), 0, {}};
    TMessageListModel::TMeasuredHeight measured = wanted;
    measured.Height = GridMeasureItem(font, node, &measured.Cut);
    model.SetMeasuredHeight(row, measured);
    return measured.Height;
}

QString TMessageDelegate::ShownText(const QFont& font, const TMessageListModel& model, int row) const {
    RowHeight(font, model, row);
    const std::optional<QString>& cut = model.MeasuredHeight(row).Cut;
    return cut ? *cut : model.GridGetText(row);
}

QSize TMessageDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const TMessageListModel*>(index.model());
    if (!model)
        return {};
    const int row = index.row();
    const int width = FView->columnWidth(0);
    if (IsMeasured(option.font, *model, row))
        return {width, model->MeasuredHeight(row).Height};
    return {width, EstimatedHeight(option.font)};
}

void TMessageDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const auto* model = qobject_cast<const TMessageListModel*>(index.model());
    if (!model)
        return;
    const int row = index.row();
    const TMessageNode& node = model->Node(row);
    const QRect& r = option.rect;
    // The row's last pixel line is the horizontal grid line.
    const TCellRect cell{r.left(), r.top(), r.left() + r.width(), r.top() + r.height() - 1};
    model->SetLastCellRect(row, cell);

    painter->save();
    QLinearGradient gradient(cell.Left, 0, cell.Right, 0);
    gradient.setColorAt(0, option.state.testFlag(QStyle::State_Selected) ? SelectedColor : RowColor);
    gradient.setColorAt(1, Qt::white);
    painter->fillRect(QRect(cell.Left, cell.Top, cell.Width(), cell.Height()), gradient);

    if (!node.LinkUrl.isEmpty()) {
        const QPoint mark[] = {{cell.Right - 8, cell.Bottom - 1},
                               {cell.Right - 1, cell.Bottom - 8},
                               {cell.Right - 1, cell.Bottom - 1}};
        painter->setPen(LinkMarkColor);
        painter->setBrush(LinkMarkColor);
        painter->drawPolygon(mark, 3);
    }
    painter->setPen(GridLineColor);
    painter->drawLine(r.left(), cell.Bottom, r.left() + r.width() - 1, cell.Bottom);

    if (cell.Width() > 4 && cell.Height() > 4) {
        QFont font = option.font;
        if (node.DtRead.isEmpty())
            font.setBold(true);
        TQtMarkupCanvas canvas(font, option.palette.color(QPalette::WindowText), painter);
        // A row taller than the list is laid out only down to the list's bottom edge, and its lines
        // above the top edge are not drawn.
        const QRect visible = FView->viewport()->rect();
        canvas.SetVisibleArea(visible);
        const TCellRect text{cell.Left + 2, cell.Top + 2, cell.Right - 2,
                             std::min(cell.Bottom - 2, visible.bottom() + 1)};
        DrawMarkupText(canvas, ShownText(option.font, *model, row), text, DrawFlags);
    }
    painter->restore();
}

QWidget* TMessageDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                        const QModelIndex&) const {
    return new TMessageEditor(parent);
}

void TMessageDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* text = qobject_cast<TMessageEditor*>(editor);
    const auto* model = qobject_cast<const TMessageListModel*>(index.model());
    if (!text || !model)
        return;
    // The editor shows what the row shows, laid out as the row lays it out.
    const int row = index.row();
    QFont font = FView->font();
    if (model->Node(row).DtRead.isEmpty())
        font.setBold(true);
    text->SetRowText(ShownText(FView->font(), *model, row), font,
                     FView->palette().color(QPalette::WindowText), MeasureWidth(), FView->viewport());
}

void TMessageDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {}

void TMessageDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                            const QModelIndex&) const {
    editor->setGeometry(option.rect);
}

// ---------------------------------------------------------------------------------------------------

TMessageGrid::TMessageGrid(sqlite3* db, TMessageGridHooks hooks, QWidget* parent)
    : QTreeView(parent), FDb(db), FHooks(std::move(hooks)), FModel(new TMessageListModel(db, this)),
      FDelegate(new TMessageDelegate(this)) {
    setHeaderHidden(true);
    header()->setStretchLastSection(false);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setIndentation(0);
    setUniformRowHeights(false);
    // By pixel, so that a row taller than the list can be read to its end. Rows never shown count
    // with an estimated height until they come on screen (MeasureRowsOnScreen).
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    FollowFont();
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::SelectedClicked);
    setItemDelegate(FDelegate);

    // Connected before the selection model exists, so the focus leaves a row before the selection
    // model could move it onto a neighbour, which would mark that one read unseen.
    connect(FModel, &QAbstractItemModel::rowsAboutToBeRemoved, this, &TMessageGrid::RowsAboutToBeRemoved);
    setModel(FModel);
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { GridFocusChanged(current.isValid() ? current.row() : -1); });
    // A selected row is followed by its notification; rows selected without being read (a range
    // that reaches past the screen, Ctrl+A) have their keys read now, while their positions still
    // name the rows the user chose.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected) {
                for (const QItemSelectionRange& range : selected)
                    FModel->ReadKeys(range.top(), range.bottom());
            });
    connect(this, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) { GridNodeDblClick(index.row()); });

    PopupMenu2 = new QMenu(this);
    N5 = PopupMenu2->addAction(u"Копировать номер"_s);
    N5->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
    // Not in the editor, whose Ctrl+C copies the part of the text selected there.
    N5->setShortcutContext(Qt::WidgetShortcut);
    addAction(N5);
    N6 = PopupMenu2->addAction(u"Копировать сообщение"_s);
    N7 = PopupMenu2->addAction(u"Копировать все"_s);
    for (QAction* item : {N5, N6, N7})
        connect(item, &QAction::triggered, this, [this, item] { N5Click(item); });
}

void TMessageGrid::RefreshRowCount() {
    // Away from the top the first row on screen stays where it is; when it goes, the next one that
    // stays. At the top the list stays at its top, so that new rows are seen.
    std::vector<std::pair<QPersistentModelIndex, int>> onScreen;
    if (!FKeepTop && verticalScrollBar()->value() > 0) {
        const int height = viewport()->height();
        for (QModelIndex index = indexAt(QPoint(0, 0)); index.isValid(); index = indexBelow(index)) {
            const int top = visualRect(index).top();
            if (top >= height)
                break;
            onScreen.emplace_back(index, top);
        }
    }
    // The selection model keeps a selection of every row as a whole and would lose it when the row
    // count changes; it is held row by row here instead.
    QList<QPersistentModelIndex> wholeSelection;
    const QItemSelection selection = selectionModel()->selection();
    if (selection.size() == 1 && selection.first().top() == 0 &&
        selection.first().bottom() == FModel->rowCount() - 1) {
        wholeSelection.reserve(FModel->rowCount());
        for (int row = 0; row < FModel->rowCount(); ++row)
            wholeSelection.append(FModel->index(row));
    }

    FModel->RefreshRowCount();

    if (!wholeSelection.isEmpty()) {
        QList<int> rows;
        for (const QPersistentModelIndex& index : wholeSelection)
            if (index.isValid())
                rows.append(index.row());
        std::sort(rows.begin(), rows.end());
        QItemSelection kept;
        for (qsizetype i = 0; i < rows.size();) {
            qsizetype last = i;
            while (last + 1 < rows.size() && rows[last + 1] == rows[last] + 1)
                ++last;
            kept.select(FModel->index(rows[i]), FModel->index(rows[last]));
            i = last + 1;
        }
        selectionModel()->select(kept, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    for (const auto& [index, top] : onScreen)
        if (index.isValid()) {
            FKeepTop = std::pair(index, top);
            break;
        }
    MeasureRowsOnScreen();
    viewport()->update();
}

void TMessageGrid::RowsAboutToBeRemoved(const QModelIndex& parent, int first, int last) {
    const QModelIndex current = currentIndex();
    if (!parent.isValid() && current.isValid() && current.row() >= first && current.row() <= last)
        selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
}

void TMessageGrid::GridFocusChanged(int row) {
    if (row < 0 || row >= FModel->rowCount())
        return;
    const TMessageNode& node = FModel->Node(row);
    if (!node.DtRead.isEmpty())
        return;
    const QString hid = QString::number(node.Hid);
    LogMessage(u"Отметка как прочитанное уведомление с HID = "_s + hid);
    const QDateTime now = QDateTime::currentDateTime();
    const bool noVersion = node.MsgVersion.isEmpty();
    TSqlStatement statement;
    if (Prepare(statement, FDb,
                noVersion ? u"UPDATE MSGLIST SET DTREAD=? WHERE HID=? AND MSGVERSION IS NULL"_s
                          : u"UPDATE MSGLIST SET DTREAD=? WHERE HID=? AND MSGVERSION=?"_s)) {
        const bool done = statement.BindText16(1, DatabaseDateTime(now)) == SQLITE_OK &&
                          statement.BindInt64(2, node.Hid) == SQLITE_OK &&
                          (noVersion || statement.BindText16(3, node.MsgVersion) == SQLITE_OK) &&
                          statement.Step() == SQLITE_DONE;
        if (!done)
            LogMessage(u"Ошибка отметки как прочитанного уведомления в базе с HID = "_s + hid);
    }
    statement.Finalize();
    // Read in the window whatever the database did.
    FModel->SetDtRead(row, DateTimeText(now));
    viewport()->update();
    if (FHooks.UpdateTrayState)
        FHooks.UpdateTrayState(false);
}

void TMessageGrid::GridNodeDblClick(int row) {
    if (FHooks.RunTimerEnabled && FHooks.RunTimerEnabled())
        return;
    if (row < 0 || row >= FModel->rowCount())
        return;
    const TMessageNode& node = FModel->Node(row);
    // Rows stored before links were trimmed may still carry blanks around theirs.
    const QString link = TrimText(node.LinkUrl);
    if (link.isEmpty())
        return;
    const QString brow = TrimText(node.Brow).toLower();
    // "ie32" asks for a browser this platform does not have: such a link opens like any other.
    if (brow == u"pdf") {
        const QString folder = PdfFolder();
        if (!folder.isEmpty()) {
            OpenLink(FHooks.DownloadPdf ? FHooks.DownloadPdf(link, folder) : QString(), true);
            return;
        }
    }
    OpenLink(link, false);
}

void TMessageGrid::OpenLink(const QString& file, bool savedPdf) {
    if (file.isEmpty())
        return;
    if (savedPdf) {
        OpenDocument(file);
        return;
    }
    // The link comes from the server; handed to the desktop as it is, it could name a local program
    // or file. Only web addresses are opened.
    if (const TWebLinkProblem problem = WebLinkProblem(file); problem != TWebLinkProblem::None) {
        LogMessage(u"Ссылка "_s + u'"' + file + u'"' + u" не открыта: "_s +
                   (problem == TWebLinkProblem::NoHost ? u"в адресе нет имени сервера."_s
                    : problem == TWebLinkProblem::Malformed ? u"адрес записан с ошибкой."_s
                                                            : u"открываются только адреса http и https."_s));
        return;
    }
    OpenUrl(file);
}

void TMessageGrid::GridResize() {
    const int width = viewport()->width();
    if (columnWidth(0) == width)
        return;
    // The rows above get estimated heights again; the row at the top stays where it is.
    if (!FKeepTop) {
        const QModelIndex top = indexAt(QPoint(0, 0));
        if (top.isValid())
            FKeepTop = std::pair(QPersistentModelIndex(top), visualRect(top).top());
    }
    header()->resizeSection(0, width);
    // Heights depend on the width; they are measured again as rows come on screen.
    scheduleDelayedItemsLayout();
}

void TMessageGrid::FormResize(int windowWidth) {
    if (!FHooks.SetStatusPanelWidths)
        return;
    // 70 pixels hold the counts in the font the window was designed for; another font, or another
    // scale, may need more.
    const int countWidth = std::max(70, FHooks.CountPanelWidth ? FHooks.CountPanelWidth() : 0);
    // In a window narrower than the counts the status panel would get a negative width.
    if (windowWidth > 50)
        FHooks.SetStatusPanelWidths(std::max(0, windowWidth - countWidth), countWidth);
    else
        FHooks.SetStatusPanelWidths(0, windowWidth);
}

QList<int> TMessageGrid::SelectedRows() const {
    QList<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

QList<TMessageGrid::TSelectedRow> TMessageGrid::CollectSelected() const {
    const QList<int> rows = SelectedRows();
    for (qsizetype i = 0; i < rows.size();) {
        const qsizetype first = i;
        while (i + 1 < rows.size() && rows[i + 1] == rows[i] + 1)
            ++i;
        FModel->LoadRows(rows[first], rows[i]);
        ++i;
    }
    QList<TSelectedRow> selected;
    selected.reserve(rows.size());
    for (const int row : rows)
        if (FModel->HasData(row))
            selected.append({row, &FModel->Node(row)});
    return selected;
}

void TMessageGrid::DeleteClick() {
    if (FModel->rowCount() == 0)
        return;
    if (!selectionModel()->hasSelection())
        return;
    if (ShowMessageBox(window(),
                       {u"Подтверждаете удаление выбранных уведомлений?"_s, u"Удаление уведомлений."_s,
                        QMessageBox::Question, QMessageBox::Yes | QMessageBox::No}) != QMessageBox::Yes)
        return;
    LogMessage(u"Вызов удаления выбранных уведомлений."_s);
    // The keys are taken before the first DELETE: a row read by its position afterwards would be
    // another one, since the table shrinks under the positions.
    struct TKey {
        int Row;
        qint32 Hid;
        QString MsgVersion;
    };
    QList<TKey> keys;
    for (const TSelectedRow& selected : CollectSelected())
        keys.append({selected.Row, selected.Node->Hid, selected.Node->MsgVersion});
    bool done = true;
    QList<int> deleted;
    for (const TKey& key : keys) {
        LogMessage(u"Удаление уведомления с HID = "_s + QString::number(key.Hid));
        const bool noVersion = key.MsgVersion.isEmpty();
        TSqlStatement statement;
        done = Prepare(statement, FDb,
                       u"DELETE FROM MSGLIST WHERE HID=? AND MSGVERSION"_s +
                           (noVersion ? u" IS NULL"_s : u"=?"_s)) &&
               statement.BindInt64(1, key.Hid) == SQLITE_OK &&
               (noVersion || statement.BindText16(2, key.MsgVersion) == SQLITE_OK) &&
               statement.Step() == SQLITE_DONE;
        if (!done)
            break;
        deleted.append(key.Row);
    }
    if (done)
        FModel->RemoveRows(deleted);
    else
        LogMessage(u"Ошибка удаления записей из БД."_s);
    RefreshRowCount();
    // The counts in the tray and the status bar would otherwise hold the deleted rows until the next
    // poll.
    if (FHooks.UpdateTrayState)
        FHooks.UpdateTrayState(false);
}

void TMessageGrid::ReadAllButtonClick() {
    LogMessage(u"Вызов прочтения всех уведомлений."_s);
    if (FHooks.ShowMainWindow)
        FHooks.ShowMainWindow();
    const QDateTime now = QDateTime::currentDateTime();
    {
        TSqlStatement statement;
        const bool done = Prepare(statement, FDb, u"UPDATE MSGLIST SET DTREAD=? WHERE (DTREAD IS NULL)"_s) &&
                          statement.BindText16(1, DatabaseDateTime(now)) == SQLITE_OK &&
                          statement.Step() == SQLITE_DONE;
        if (!done)
            LogMessage(u"Ошибка отметки всех уведомлений как прочитанных в базе."_s);
    }
    // Read in the window whatever the database did, like a row that took the focus.
    FModel->MarkAllRead(DateTimeText(now));
    viewport()->update();
    if (FHooks.RefreshClick)
        FHooks.RefreshClick();
    if (FHooks.UpdateTrayState)
        FHooks.UpdateTrayState(false);
}

void TMessageGrid::N5Click(QObject* sender) {
    // An open editor copies its own selection.
    if (state() == QAbstractItemView::EditingState)
        return;
    if (sender != N5 && sender != N6 && sender != N7)
        return;
    QString result;
    bool first = true;
    for (const TSelectedRow& selected : CollectSelected()) {
        const TMessageNode& node = *selected.Node;
        QString piece;
        if (sender == N7) {
            piece = node.MsgBody;
        } else if (sender == N6) {
            piece = node.MsgText;
        } else {
            piece = MessageNumber(node.MsgText);
            if (piece.isEmpty())
                continue; // a row without a number adds nothing
        }
        if (!first)
            result += u'\n';
        result += piece;
        first = false;
    }
    if (!result.isEmpty())
        QGuiApplication::clipboard()->setText(result);
}

void TMessageGrid::MeasureRowsOnScreen() {
    // A hidden list measures when it is shown.
    if (FMeasuring || FModel->rowCount() == 0 || !isVisible())
        return;
    FMeasuring = true;
    executeDelayedItemsLayout();
    QScrollBar* bar = verticalScrollBar();
    const int before = bar->value();
    // A row kept at the top wins: a maximum that shrank under the value (rows above fell back to
    // estimates) says nothing of the list having been at its bottom.
    const bool atBottom = !FKeepTop && before > 0 && before == bar->maximum();
    bool atTop = before == 0;
    if (FKeepTop) {
        const QModelIndex top = FKeepTop->first;
        if (top.isValid()) {
            // Measured first: the view may lie deep inside the row, and its estimate (a row read or
            // unread since, say) would put that place past the row's end.
            const int row = top.row();
            if (!FModel->IsLoaded(row))
                FModel->LoadRows(row, row);
            const int height = FDelegate->RowHeight(font(), *FModel, row);
            if (height != rowHeight(top))
                FModel->RowsMeasured(row, row);
            const int offset = std::max(FKeepTop->second, 1 - height);
            bar->setValue(bar->value() + visualRect(top).top() - offset);
            atTop = bar->value() == 0;
        }
        FKeepTop.reset();
    }
    const int height = viewport()->height();
    const int count = FModel->rowCount();
    // Rows are read a screenful at a time rather than one query each.
    const int readAhead = std::max(1, height / 16);
    for (;;) {
        const QModelIndex first = indexAt(QPoint(0, 0));
        if (!first.isValid())
            break;
        QList<std::pair<int, int>> changed;
        int anchor = -1;
        for (int row = first.row(), y = visualRect(first).top(); row < count && y < height; ++row) {
            if (!FModel->IsLoaded(row))
                FModel->LoadRows(row, row + readAhead - 1);
            // Only a row measured before can hold the view: an estimate that happens to equal the
            // row's height says nothing of where the row was seen.
            const bool known = FDelegate->IsMeasured(font(), *FModel, row);
            const int measured = FDelegate->RowHeight(font(), *FModel, row);
            if (measured != rowHeight(FModel->index(row))) {
                if (!changed.isEmpty() && changed.last().second == row - 1)
                    changed.last().second = row;
                else
                    changed.append({row, row});
            } else if (anchor < 0 && known) {
                anchor = row;
            }
            y += measured;
        }
        if (changed.isEmpty())
            break;
        const int anchorTop = anchor >= 0 ? visualRect(FModel->index(anchor)).top() : 0;
        for (const auto& [from, to] : changed)
            FModel->RowsMeasured(from, to);
        // At the bottom the list stays there, and the rows that this brings on screen are measured
        // in turn.
        if (atBottom)
            bar->setValue(bar->maximum());
        else if (anchor >= 0)
            bar->setValue(bar->value() + visualRect(FModel->index(anchor)).top() - anchorTop);
    }
    if (atTop)
        bar->setValue(0);
    else if (atBottom)
        bar->setValue(bar->maximum());
    FMeasuring = false;
}

void TMessageGrid::MeasureRowsBeyond(bool down) {
    MeasureRowsOnScreen();
    if (FMeasuring || FModel->rowCount() == 0 || !isVisible())
        return;
    const QModelIndex first = indexAt(QPoint(0, 0));
    if (!first.isValid())
        return;
    FMeasuring = true;
    const int height = viewport()->height();
    const int count = FModel->rowCount();
    const int readAhead = std::max(1, height / 16);
    const int firstTop = visualRect(first).top();
    std::vector<int> changed;
    const auto measure = [&](int row) {
        if (!FModel->IsLoaded(row))
            FModel->LoadRows(down ? row : row - readAhead + 1, down ? row + readAhead - 1 : row);
        const int measured = FDelegate->RowHeight(font(), *FModel, row);
        if (measured != rowHeight(FModel->index(row)))
            changed.push_back(row);
        return measured;
    };
    if (down) {
        for (int row = first.row(), y = firstTop; row < count && y < 2 * height; ++row)
            y += measure(row);
    } else {
        for (int row = first.row() - 1, y = firstTop; row >= 0 && y > -height; --row)
            y -= measure(row);
    }
    std::sort(changed.begin(), changed.end());
    ForEachRun(
        changed.empty() ? 0 : changed.front(), changed.empty() ? -1 : changed.back(),
        [&](int row) { return std::binary_search(changed.begin(), changed.end(), row); },
        [this](int begin, int rows) { FModel->RowsMeasured(begin, begin + rows - 1); });
    // Rows above that grew or shrank would move the rows on screen.
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->value() + visualRect(first).top() - firstTop);
    FMeasuring = false;
}

void TMessageGrid::resizeEvent(QResizeEvent* event) {
    QTreeView::resizeEvent(event);
    GridResize();
    MeasureRowsOnScreen();
}

void TMessageGrid::FollowFont() {
    // A wheel step moves by text lines: the view's own step grows with the rows of the last page
    // and would skip lines of a tall one.
    verticalScrollBar()->setSingleStep(fontMetrics().height() + 2);
}

void TMessageGrid::changeEvent(QEvent* event) {
    QTreeView::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        FollowFont();
}

void TMessageGrid::showEvent(QShowEvent* event) {
    QTreeView::showEvent(event);
    // Before the first paint, so that it paints the rows at their heights once.
    MeasureRowsOnScreen();
}

void TMessageGrid::focusInEvent(QFocusEvent* event) {
    // Taking the focus puts it on no row: a row is read when the user moves onto it.
    if (!currentIndex().isValid()) {
        QAbstractScrollArea::focusInEvent(event);
        viewport()->update();
        return;
    }
    QTreeView::focusInEvent(event);
}

void TMessageGrid::contextMenuEvent(QContextMenuEvent* event) {
    PopupMenu2->popup(event->globalPos());
}

void TMessageGrid::paintEvent(QPaintEvent* event) {
    MeasureRowsOnScreen();
    QTreeView::paintEvent(event);
    if (!FFirstPaintDone) {
        // The first paint measured the rows on screen; the scroll bar follows their heights.
        FFirstPaintDone = true;
        updateGeometries();
    }
}

void TMessageGrid::scrollContentsBy(int dx, int dy) {
    // While rows are measured the bar moves only to keep rows in place, and what was painted no
    // longer lies where a scroll would move it: the list is painted anew instead.
    if (FMeasuring) {
        updateEditorGeometries();
        viewport()->update();
        return;
    }
    QTreeView::scrollContentsBy(dx, dy);
    // Before the paint, so that the rows coming on screen are painted once, at their height.
    MeasureRowsOnScreen();
}

void TMessageGrid::scrollTo(const QModelIndex& index, ScrollHint hint) {
    QScrollBar* bar = verticalScrollBar();
    if (hint == EnsureVisible && FPageScroll && index == FPageScroll->first) {
        bar->setValue(FPageScroll->second);
        FPageScroll.reset();
        return;
    }
    const int height = viewport()->height();
    if (hint == EnsureVisible && index.isValid()) {
        const QRect row = visualRect(index);
        if (row.height() > height) {
            if (row.bottom() >= 0 && row.top() < height)
                return;
            // Entered from below it shows its end, from above its start.
            bar->setValue(bar->value() + (row.bottom() < 0 ? row.bottom() + 1 - height : row.top()));
            return;
        }
    }
    QTreeView::scrollTo(index, hint);
    // The view brings a row up from below to one pixel short of the bottom; the next PageDown would
    // then find that row again.
    if (hint == EnsureVisible && index.isValid()) {
        const QRect row = visualRect(index);
        if (row.bottom() >= height)
            bar->setValue(bar->value() + row.bottom() + 1 - height);
    }
}

bool TMessageGrid::PageInsideCurrentRow(bool down) {
    const QModelIndex current = currentIndex();
    if (!current.isValid())
        return false;
    const QRect row = visualRect(current);
    const int height = viewport()->height();
    // A row that fits on screen is left a page at a time, even when it sticks out past the edge.
    if (row.height() <= height || row.bottom() < 0 || row.top() >= height)
        return false;
    QScrollBar* bar = verticalScrollBar();
    const int page = std::max(1, bar->pageStep());
    if (down && row.bottom() >= height) {
        bar->setValue(bar->value() + std::min(page, row.bottom() + 1 - height));
        return true;
    }
    if (!down && row.top() < 0) {
        bar->setValue(bar->value() - std::min(page, -row.top()));
        return true;
    }
    return false;
}

void TMessageGrid::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if ((key == Qt::Key_PageDown || key == Qt::Key_PageUp) && PageInsideCurrentRow(key == Qt::Key_PageDown)) {
        event->accept();
        return;
    }
    QTreeView::keyPressEvent(event);
    // A page that moved no row (the current one is the first or the last) still moves the view.
    if (FPageScroll) {
        verticalScrollBar()->setValue(FPageScroll->second);
        FPageScroll.reset();
    }
    // Home and End show the list's start and end, also of a first or last row taller than the list.
    if (key == Qt::Key_Home || key == Qt::Key_End) {
        QScrollBar* bar = verticalScrollBar();
        bar->setValue(key == Qt::Key_Home ? 0 : bar->maximum());
    }
}

QModelIndex TMessageGrid::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
    FPageScroll.reset();
    if ((cursorAction != MovePageDown && cursorAction != MovePageUp) || !currentIndex().isValid())
        return QTreeView::moveCursor(cursorAction, modifiers);
    const bool down = cursorAction == MovePageDown;
    // The page is measured before it is turned: an estimated height would let it skip rows and lines.
    MeasureRowsBeyond(down);
    const int height = viewport()->height();
    QModelIndex from = currentIndex();
    // Away from a current row that is off screen the page turns from the view.
    if (!visualRect(from).intersects(viewport()->rect()))
        from = indexAt(QPoint(0, down ? 0 : height - 1));
    if (!from.isValid())
        return QTreeView::moveCursor(cursorAction, modifiers);
    QScrollBar* bar = verticalScrollBar();
    // The view moves by a page at most, and less at the list's end.
    const int room = std::min(height, down ? bar->maximum() - bar->value() : bar->value() - bar->minimum());
    const int step = down ? 1 : -1;
    const int last = FModel->rowCount() - 1;
    // The row a page away from the current one, as the view would choose it, ...
    const QModelIndex away = indexAt(QPoint(0, visualRect(from).top() + (down ? height : -height)));
    int row = away.isValid() ? away.row() : (down ? last : 0);
    if ((row - from.row()) * step <= 0)
        row = from.row() + step;
    if (row < 0 || row > last)
        row = from.row();
    // ... and the view's move that shows it: whole, or a row taller than the list from its start when
    // it comes from below the list, from its end when it comes from above.
    const auto wanted = [&](int at) {
        const QRect rect = visualRect(FModel->index(at));
        if (rect.height() > height)
            return down ? rect.top() : height - 1 - rect.bottom();
        return down ? rect.bottom() + 1 - height : -rect.top();
    };
    // A tall row is reached when a page brings its start (its end) on screen, any other row when the
    // page shows it whole; one that is not gives way to the one before it, down to the next row.
    const auto reached = [&](int at) {
        const QRect rect = visualRect(FModel->index(at));
        if (rect.height() > height)
            return down ? rect.top() - room < height : rect.bottom() + room >= 0;
        return wanted(at) <= room;
    };
    while ((row - from.row()) * step > 1 && !reached(row))
        row -= step;
    const int by = std::clamp(wanted(row), 0, room);
    const QModelIndex target = FModel->index(row);
    FPageScroll = std::pair(QPersistentModelIndex(target), bar->value() + step * by);
    return target;
}

void TMessageGrid::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    const bool selected = index.isValid() && selectionModel()->isSelected(index);
    const QItemSelection selection = selectionModel()->selection();
    FPressedAlone = selected && selection.size() == 1 && selection.first().height() == 1;
    FPressedInSelection = selected && !FPressedAlone && event->button() == Qt::LeftButton &&
                          (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) == 0;
    QTreeView::mousePressEvent(event);
}

void TMessageGrid::mouseReleaseEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    const bool click =
        FPressedInSelection && index.isValid() && index == currentIndex() && state() != DragSelectingState;
    FPressedInSelection = false;
    QTreeView::mouseReleaseEvent(event);
    // A plain click selects the clicked row alone, also inside a selection.
    if (click)
        selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

bool TMessageGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    // The editor opens on a click on the row that was already selected alone; a click inside a
    // selection of several rows only chooses the row.
    if (trigger == SelectedClicked && !FPressedAlone)
        return false;
    return QTreeView::edit(index, trigger, event);
}
