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
    viewport->installEventFilter(this);
    headerViewport->installEventFilter(this);
    // Cut texts end in "…", the headers' as the cells'.
    table->setTextElideMode(Qt::ElideRight);
    table->horizontalHeader()->setTextElideMode(Qt::ElideRight);
}

void ColumnFitter::setFixedWidth(int column, int width)
{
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

QList<int> ColumnFitter::fittedWidths(const QList<int> &natural, const QList<int> &leastWanted,
                                      int available)
{
    // Headers too wide for the table together are narrowed alike, as cells are.
    const QList<int> least = sum(leastWanted) > available
                                 ? fittedWidths(leastWanted, QList<int>(), available)
                                 : leastWanted;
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
        const int cap = (low + high + 1) / 2;
        if (sum(widthsFor(cap)) <= available)
            low = cap;
        else
            high = cap - 1;
    }
    return widthsFor(low);
}

void ColumnFitter::fit()
{
    const int filler = table->columnCount() - 1;
    if (filler < 0)
        return;
    // The filler keeps its pixel.
    int available = viewport->width() - 1;
    QList<int> columns;
    QList<int> natural;
    QList<int> least;
    for (int c = 0; c < filler; ++c) {
        if (table->isColumnHidden(c))
            continue;
        const auto fixed = fixedWidths.constFind(c);
        if (fixed != fixedWidths.cend()) {
            table->setColumnWidth(c, fixed.value());
            available -= fixed.value();
            continue;
        }
        // The width of its contents and its header.
        table->resizeColumnToContents(c);
        columns << c;
        least << headerWidth(c);
        natural << table->columnWidth(c);
    }
    QList<int> widths = fittedWidths(natural, least, qMax(0, available));
    const int room = available - sum(widths);
    int stretched = columns.indexOf(stretch);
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
    return cellWidth(*item) > table->columnWidth(index.column()) ? item->text() : QString();
}

QString ColumnFitter::cutHeader(int column) const
{
    const QTableWidgetItem *item = table->horizontalHeaderItem(column);
    if (!item || item->text().isEmpty() || !isFitted(column))
        return QString();
    return headerWidth(column) > table->columnWidth(column) ? item->text() : QString();
}

bool ColumnFitter::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == headerViewport && event->type() == QEvent::ToolTip) {
        QHeaderView *header = table->horizontalHeader();
        const auto *help = static_cast<QHelpEvent *>(event);
        const int column = header->logicalIndexAt(help->pos());
        const bool own =
            column >= 0 &&
            table->model()->headerData(column, Qt::Horizontal, Qt::ToolTipRole).isValid();
        const QString whole = column < 0 || own ? QString() : cutHeader(column);
        if (!whole.isEmpty()) {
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
    if (event->type() == QEvent::Resize) {
        fit();
    } else if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        const QModelIndex index = table->indexAt(help->pos());
        const QString whole = index.data(Qt::ToolTipRole).isValid() ? QString() : cutText(index);
        if (!whole.isEmpty()) {
            QToolTip::showText(help->globalPos(), whole, viewport, table->visualRect(index));
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
