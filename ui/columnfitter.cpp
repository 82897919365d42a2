/*
 * Divides a table's viewport among its columns and shows cut texts as tooltips. fit() gathers the
 * needs of the fitted columns with columnNeeds(), has sharedWidths() decide who gives way, and
 * writes the result to the table. sharedWidths() settles the order of giving way and leaves the
 * narrowing itself to fittedWidths(), which searches for one common cap. The event filter starts a
 * fit on a viewport resize and answers tooltip requests by comparing needed with actual widths.
 * cellWidth() measures an item without its being in the table, so wantedWidth() can work on sample
 * rows.
 */
#include "ui/columnfitter.h"

#include <QEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <QToolTip>

#include <algorithm>
#include <numeric>

namespace {
int sum(const QList<int> &widths)
{
    return std::accumulate(widths.cbegin(), widths.cend(), 0);
}
} // namespace

ColumnFitter::ColumnFitter(QTableWidget *table, QObject *parent)
    : QObject(parent ? parent : table)
    , table(table)
    , viewport(table->viewport())
    , headerViewport(table->horizontalHeader()->viewport())
{
    // Resize and tooltip events arrive at the viewports, not at the table or header, so the filter
    // goes there.
    viewport->installEventFilter(this);
    headerViewport->installEventFilter(this);
    // Cut texts end in "…", the headers' as the cells'.
    table->setTextElideMode(Qt::ElideRight);
    table->horizontalHeader()->setTextElideMode(Qt::ElideRight);
}

void ColumnFitter::setFixedWidth(int column, int width)
{
    // Replaces an earlier width for the column; the table itself changes at the next fit().
    fixedWidths.insert(column, width);
}

bool ColumnFitter::isFitted(int column) const
{
    return column < table->columnCount() - 1 && !table->isColumnHidden(column) &&
           !fixedWidths.contains(column);
}

int ColumnFitter::headerWidth(int column) const
{
    return table->horizontalHeader()->sectionSizeHint(column);
}

int ColumnFitter::leastWidth(int column) const
{
    const int whole = headerWidth(column);
    const QTableWidgetItem *item = table->horizontalHeaderItem(column);
    const QString text = item ? item->text() : QString();
    if (text.size() < 2)
        return whole;
    // The header's hint with its text cut to one character and "…".
    const QFontMetrics metrics = table->horizontalHeader()->fontMetrics();
    // What eliding saves: with a hint of 60, a text 44 wide and its first character plus "…" 16
    // wide, the cut is 28 and the least width 32. A very short text can be narrower than its
    // elided form; the minimum below then keeps the whole header.
    const int cut =
        metrics.horizontalAdvance(text) - metrics.horizontalAdvance(text.left(1) + QChar(0x2026));
    return qMax(1, qMin(whole, whole - cut));
}

// Finds the largest cap by bisection, then hands out the rest. Natural widths 100, 60, 20 with
// least widths of 10 in 121 pixels: cap 50 gives 50, 50, 20, which is 120, and the pixel left
// makes the first 51. available must be 0 or more: the inner call on the least widths passes an
// empty list, whose sum of 0 then fits and ends the recursion.
QList<int> ColumnFitter::fittedWidths(const QList<int> &natural, const QList<int> &leastWanted,
                                      int available)
{
    // Headers too wide for the table together are narrowed alike, as cells are.
    const QList<int> least = sum(leastWanted) > available
                                 ? fittedWidths(leastWanted, QList<int>(), available)
                                 : leastWanted;
    // The least width wins over the cap. A list of least widths that is shorter or empty counts as
    // 0 for the columns it lacks.
    auto widthsFor = [&](int cap) {
        QList<int> widths;
        for (int i = 0; i < natural.size(); ++i)
            widths << qMax(least.value(i), qMin(natural.at(i), cap));
        return widths;
    };
    int high = natural.isEmpty() ? 0 : *std::max_element(natural.cbegin(), natural.cend());
    if (sum(widthsFor(high)) <= available)
        return widthsFor(high);
    // The largest cap whose widths fit.
    int low = 0;
    while (low < high) {
        // Rounded up so that each round shrinks the range: with low 4 and high 5 it tries 5, where
        // rounding down would try 4 forever.
        const int cap = (low + high + 1) / 2;
        if (sum(widthsFor(cap)) <= available)
            low = cap;
        else
            high = cap - 1;
    }
    QList<int> widths = widthsFor(low);
    // The pixels left (fewer than the capped columns) go one each to capped columns.
    int left = available - sum(widths);
    for (int i = 0; i < widths.size() && left > 0; ++i) {
        // Only columns the cap really holds back qualify: one at its natural width needs no more,
        // and one held above the cap by its least width already has more than the others.
        if (widths.at(i) == low && natural.at(i) > low && least.value(i) <= low) {
            ++widths[i];
            --left;
        }
    }
    return widths;
}

ColumnFitter::Needs ColumnFitter::columnNeeds(int column) const
{
    Needs n;
    // A column none of whose cells shows a text or an icon is empty.
    bool empty = true;
    // Stops at the first cell that shows something. An empty column must report 0 cells, since
    // sharedWidths() recognises it by that, while the view's hint could still be above 0.
    for (int r = 0; r < table->rowCount() && empty; ++r) {
        const QTableWidgetItem *item = table->item(r, column);
        empty = !item || (item->text().isEmpty() && item->icon().isNull());
    }
    if (!empty)
        n.cells = qMax(0, static_cast<const QAbstractItemView *>(table)->sizeHintForColumn(column));
    n.header = headerWidth(column);
    n.least = leastWidth(column);
    return n;
}

// Tries the stages from mildest to harshest and returns from the first that fits. The widths come
// back in the order of needs.
QList<int> ColumnFitter::sharedWidths(const QList<Needs> &needs, int priority, int available)
{
    QList<int> natural; // cells and header whole
    QList<int> cells;   // cells whole, the header no wider than they
    QList<int> least;
    for (const Needs &n : needs) {
        const int whole = qMax(n.cells, n.header);
        // Clamping keeps least <= cells <= natural in every column, which the stages below rely
        // on. Cells 30, header 80 and least 25 give 25, 30 and 80.
        const int floor = qMin(qMax(0, n.least), whole);
        natural << whole;
        cells << qMax(n.cells, floor);
        least << floor;
    }
    if (sum(natural) <= available)
        return natural;
    // 1. Headers wider than their cells give way first: those of empty columns, then the others.
    if (sum(cells) <= available) {
        QList<int> emptyNatural;
        QList<int> emptyLeast;
        QList<int> filledNatural;
        QList<int> filledCells;
        for (int i = 0; i < needs.size(); ++i) {
            if (needs.at(i).cells == 0) {
                emptyNatural << natural.at(i);
                emptyLeast << least.at(i);
            } else {
                filledNatural << natural.at(i);
                filledCells << cells.at(i);
            }
        }
        QList<int> empty;
        QList<int> filled;
        // Asks whether narrowing the empty columns' headers is enough. Take an empty column with
        // header 80 and least 20, and a filled one with header 90 and cells 50. In 120 pixels the
        // filled one keeps 90 and the empty one gets 30; in 100 the empty one drops to 20 and the
        // filled one gets 80.
        if (sum(filledNatural) + sum(emptyLeast) <= available) {
            filled = filledNatural;
            empty = fittedWidths(emptyNatural, emptyLeast, available - sum(filledNatural));
        } else {
            empty = emptyLeast;
            filled = fittedWidths(filledNatural, filledCells, available - sum(emptyLeast));
        }
        QList<int> widths;
        // Merges the two groups back into the original order; it must use the same test for empty
        // as the split above.
        for (const Needs &n : needs)
            widths << (n.cells == 0 ? empty.takeFirst() : filled.takeFirst());
        return widths;
    }
    // 2. The cells, the priority column's whole while the others can give way.
    if (priority >= 0 && priority < needs.size()) {
        // The priority column is taken out so that the others are fitted among themselves, and put
        // back at the same index afterwards.
        QList<int> others = cells;
        QList<int> othersLeast = least;
        others.removeAt(priority);
        othersLeast.removeAt(priority);
        const int kept = cells.at(priority);
        QList<int> widths;
        if (sum(othersLeast) + kept <= available) {
            widths = fittedWidths(others, othersLeast, available - kept);
            widths.insert(priority, kept);
            return widths;
        }
        // 3. The others at their least, the priority column in what they leave.
        const int left = available - sum(othersLeast);
        // When this fails, the least widths together exceed the room, so only the last stage
        // remains.
        if (left >= least.at(priority)) {
            widths = othersLeast;
            widths.insert(priority, left);
            return widths;
        }
    } else if (sum(least) <= available) {
        // Reached without a valid priority column: all cells are narrowed under one cap.
        return fittedWidths(cells, least, available);
    }
    // 4. Not even the least widths fit: they are narrowed alike.
    return fittedWidths(least, least, available);
}

void ColumnFitter::fit()
{
    const int filler = table->columnCount() - 1;
    if (filler < 0)
        return;
    // The filler keeps its pixel.
    int available = viewport->width() - 1;
    QList<int> columns;
    QList<Needs> needs;
    for (int c = 0; c < filler; ++c) {
        if (table->isColumnHidden(c))
            continue;
        const auto fixed = fixedWidths.constFind(c);
        // A fixed column takes its pixels before the sharing and gets no entry in columns or
        // needs.
        if (fixed != fixedWidths.cend()) {
            table->setColumnWidth(c, fixed.value());
            available -= fixed.value();
            continue;
        }
        columns << c;
        needs << columnNeeds(c);
    }
    // The priority is a table column and has to be turned into an index in needs; a hidden, fixed
    // or unset one becomes -1, meaning none. Fixed widths can use up more than the viewport, hence
    // the clamp to 0.
    QList<int> widths = sharedWidths(needs, columns.indexOf(priority), qMax(0, available));
    // Uses the unclamped value, so an overdrawn viewport leaves negative room and nothing is
    // stretched.
    const int room = available - sum(widths);
    int stretched = columns.indexOf(stretch);
    // Falls back to the last fitted column when the chosen one is hidden, fixed or unset; with no
    // fitted column the index stays -1.
    if (stretched < 0)
        stretched = columns.size() - 1;
    if (stretched >= 0 && room > 0)
        widths[stretched] += room;
    for (int i = 0; i < columns.size(); ++i)
        table->setColumnWidth(columns.at(i), widths.at(i));
    table->setColumnWidth(filler, 1);
}

int ColumnFitter::cellWidth(const QTableWidgetItem &item) const
{
    // The option the view gives its delegate, filled from the item as the standard delegate
    // fills it, measured by the table's style (style sheet rules of the table's items included).
    QStyleOptionViewItem option;
    option.initFrom(table);
    option.widget = table;
    option.font = table->font();
    const QVariant font = item.data(Qt::FontRole);
    // The item's font may set only some attributes, such as bold; the rest come from the table's
    // font.
    if (font.isValid())
        option.font = qvariant_cast<QFont>(font).resolve(option.font);
    option.fontMetrics = QFontMetrics(option.font);
    option.textElideMode = table->textElideMode();
    const int small = table->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, table);
    option.decorationSize = table->iconSize().isValid() ? table->iconSize() : QSize(small, small);
    const QString text = item.text();
    if (!text.isEmpty()) {
        option.features |= QStyleOptionViewItem::HasDisplay;
        option.text = text;
    }
    const QIcon icon = item.icon();
    if (!icon.isNull()) {
        option.features |= QStyleOptionViewItem::HasDecoration;
        option.icon = icon;
        // An icon that has no picture as large as the slot is measured at its real size, so it
        // does not widen the cell.
        const QSize actual = icon.actualSize(option.decorationSize, QIcon::Normal, QIcon::On);
        option.decorationSize = option.decorationSize.boundedTo(actual);
    }
    // The grid line, where the table draws one, takes a pixel of the cell.
    const int grid = table->showGrid() ? 1 : 0;
    return table->style()
               ->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), table)
               .width() +
           grid;
}

int ColumnFitter::wantedWidth(const QList<QList<QTableWidgetItem *>> &rows) const
{
    int width = 1; // the filler
    const int filler = table->columnCount() - 1;
    for (int c = 0; c < filler; ++c) {
        if (table->isColumnHidden(c))
            continue;
        const auto fixed = fixedWidths.constFind(c);
        if (fixed != fixedWidths.cend()) {
            width += fixed.value();
            continue;
        }
        // Starts from the header, so a column without sample items still gets its header whole. A
        // row shorter than the table gives null for the missing columns.
        int column = headerWidth(c);
        for (const QList<QTableWidgetItem *> &row : rows)
            if (const QTableWidgetItem *item = row.value(c))
                column = qMax(column, cellWidth(*item));
        width += column;
    }
    return width;
}

QString ColumnFitter::cutText(const QModelIndex &index) const
{
    const QTableWidgetItem *item =
        index.isValid() ? table->item(index.row(), index.column()) : nullptr;
    if (!item || item->text().isEmpty() || !isFitted(index.column()))
        return QString();
    // Compares the need with the width in force now, so the answer follows the latest fit or a
    // manual resize.
    return cellWidth(*item) > table->columnWidth(index.column()) ? item->text() : QString();
}

QString ColumnFitter::cutHeader(int column) const
{
    const QTableWidgetItem *item = table->horizontalHeaderItem(column);
    if (!item || item->text().isEmpty() || !isFitted(column))
        return QString();
    // Covers the headers that sharedWidths() narrowed below their hint.
    return headerWidth(column) > table->columnWidth(column) ? item->text() : QString();
}

bool ColumnFitter::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == headerViewport && event->type() == QEvent::ToolTip) {
        QHeaderView *header = table->horizontalHeader();
        const auto *help = static_cast<QHelpEvent *>(event);
        const int column = header->logicalIndexAt(help->pos());
        // A tooltip set on the header itself takes precedence and is left to the default handling.
        const bool own =
            column >= 0 &&
            table->model()->headerData(column, Qt::Horizontal, Qt::ToolTipRole).isValid();
        const QString whole = column < 0 || own ? QString() : cutHeader(column);
        if (!whole.isEmpty()) {
            // The section in viewport coordinates; Qt hides the tooltip once the cursor leaves
            // this rectangle.
            const QRect section(header->sectionViewportPosition(column), 0,
                                header->sectionSize(column), header->height());
            QToolTip::showText(help->globalPos(), whole, headerViewport, section);
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
    // The viewport is resized also while the table is being destroyed: then it is no table any
    // more.
    if (watched != viewport || qobject_cast<QTableWidget *>(viewport->parent()) != table)
        return QObject::eventFilter(watched, event);
    // The resize is passed on after the fit, so the viewport still handles it.
    if (event->type() == QEvent::Resize) {
        fit();
    } else if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        const QModelIndex index = table->indexAt(help->pos());
        // Outside the cells the index is invalid: it has no tooltip data and cutText() returns an
        // empty string, so the event goes on unanswered.
        const QString whole = index.data(Qt::ToolTipRole).isValid() ? QString() : cutText(index);
        if (!whole.isEmpty()) {
            QToolTip::showText(help->globalPos(), whole, viewport, table->visualRect(index));
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
