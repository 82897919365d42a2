/*
 * Fills a table with one row per client of a server snapshot and keeps the tab's text and the
 * buttons in step with the number of clients. show() rebuilds everything through rowItems(), while
 * updateOne() rewrites a single cell in place. The client id and the internet flag stored as item
 * data tie a row to its client, so lookups and selections still work after sorting has moved the
 * rows. The column fitter runs again after each change of content.
 */
#include "ui/userstable.h"

#include "core/constants.h"
#include "core/translator.h"
#include "ui/columnfitter.h"
#include "ui/widgethelpers.h"

#include <QAbstractButton>
#include <QHeaderView>
#include <QIcon>
#include <QTabWidget>
#include <QTableWidget>

namespace {
// A cell of the connection-time column: it shows the formatted time and sorts by the time.
class TimeItem : public QTableWidgetItem
{
public:
    using QTableWidgetItem::QTableWidgetItem;
    // Compares the stored date and time, not the text: as text, "02.01.2026" would sort before
    // "31.12.2025" although it is later.
    bool operator<(const QTableWidgetItem &other) const override
    {
        return data(UsersTable::TimeRole).toDateTime() <
               other.data(UsersTable::TimeRole).toDateTime();
    }
};

// The new item has no owner until it is put in a table; whoever calls this must place or delete
// it.
QTableWidgetItem *cell(quint8 id, const QString &text = QString())
{
    auto *item = new QTableWidgetItem(text);
    item->setData(UsersTable::ClientIdRole, int(id));
    return item;
}
} // namespace

UsersTable::UsersTable(QTableWidget *table, QTabWidget *tabs, int tabIndex,
                       const QList<QAbstractButton *> &buttons, QObject *parent)
    : QObject(parent)
    , table(table)
    , tabs(tabs)
    , tabIndex(tabIndex)
    , buttons(buttons)
    , fitter(new ColumnFitter(table))
{
    fitter->setFixedWidth(0, 32);
}

// Buttons follow the count too: with 0 clients the tab has no number and they are disabled, with 3
// it reads "Users (3)" and they are enabled.
void UsersTable::setTitle(int count)
{
    const QString title = count > 0 ? Translator::tr(QStringLiteral("Users (%1)")).arg(count)
                                    : Translator::tr(QStringLiteral("Users"));
    tabs->setTabText(tabIndex, title);
    for (QAbstractButton *b : qAsConst(buttons))
        b->setEnabled(count > 0);
}

void UsersTable::clear()
{
    setTitle(0);
    table->clearContents();
    table->setRowCount(0);
    fitter->fit();
}

void UsersTable::show(const ServerState &state)
{
    const int count = state.clientList.size();
    setTitle(count);
    table->verticalHeader()->setDefaultSectionSize(WidgetHelpers::rowHeight());
    table->clearContents();
    // Rows are placed by number: no sorting while they are filled.
    table->setSortingEnabled(false);
    table->setRowCount(count);
    int row = 0;
    for (const ClientState &c : state.clientList) {
        // setItem() passes ownership of each cell to the table. A null entry, the ping/send cell
        // of a TCP client, is skipped and leaves that place without an item, which updateOne()
        // relies on.
        const QList<QTableWidgetItem *> items = rowItems(c);
        for (int column = 0; column < items.size(); ++column)
            if (items.at(column))
                table->setItem(row, column, items.at(column));
        ++row;
    }
    WidgetHelpers::setFillerColumn(table);
    fitter->fit();
    // Sorting comes last, once each row is complete; descending order on the stored times puts the
    // newest connection on top.
    table->sortItems(4, Qt::DescendingOrder);
}

QList<QTableWidgetItem *> UsersTable::rowItems(const ClientState &c) const
{
    QTableWidgetItem *flag = cell(c.id);
    flag->setData(InternetRole, c.internet);
    if (c.internet)
        flag->setIcon(QIcon(QStringLiteral(":/ctrl/img/ctrl/ok.png")));
    QTableWidgetItem *device = cell(c.id, c.device);
    const QString osIcon = Icons::clientOs(c.os);
    if (!osIcon.isEmpty())
        device->setIcon(QIcon(osIcon));
    // This cell is a TimeItem rather than a plain cell() so that it sorts by time, so its client
    // id has to be set here by hand.
    auto *time = new TimeItem(times.dateTime(c.connectedAt));
    time->setData(ClientIdRole, int(c.id));
    time->setData(TimeRole, c.connectedAt);
    QTableWidgetItem *version = cell(c.id, c.version);
    version->setTextAlignment(Qt::AlignCenter);
    QTableWidgetItem *ps = nullptr;
    if (!c.tcp) {
        ps = cell(c.id, QStringLiteral("%1/%2").arg(c.pingTime).arg(c.sendInterval));
        ps->setTextAlignment(Qt::AlignCenter);
    }
    return {flag, device, cell(c.id, c.name), cell(c.id, c.address), time, version, ps};
}

ClientState UsersTable::usualClient()
{
    ClientState c;
    c.id = 1;
    c.os = 1;
    c.device = QStringLiteral("[W] OFFICE-PC-01");
    c.name = QStringLiteral("manager");
    c.address = QStringLiteral("192.168.100.100:50000");
    c.connectedAt = QDateTime(QDate(2026, 12, 28), QTime(20, 48));
    c.version = QStringLiteral("6.0.6");
    return c;
}

int UsersTable::usualWidth() const
{
    // The row is built only to be measured and never enters the table, so its items are deleted
    // here; qDeleteAll() accepts a null entry.
    const QList<QTableWidgetItem *> items = rowItems(usualClient());
    const int width = fitter->wantedWidth({items});
    qDeleteAll(items);
    return width;
}

void UsersTable::updateOne(bool datagramMode, quint8 clientId, bool internet, quint8 sendInterval,
                           quint8 pingTime)
{
    if (!datagramMode)
        return;
    // Sorting breaks any link between row number and snapshot order, so the row is searched for.
    // Both id and flag must match, since an internet client and a LAN client can share an id.
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem *flag = table->item(row, 0);
        if (!flag || flag->data(ClientIdRole).toInt() != clientId ||
            flag->data(InternetRole).toBool() != internet)
            continue;
        if (QTableWidgetItem *ps = table->item(row, 6)) {
            ps->setText(QStringLiteral("%1/%2/%3").arg(clientId).arg(pingTime).arg(sendInterval));
            fitter->fit();
        }
        return;
    }
}

QList<QPair<quint8, bool>> UsersTable::selectedClients() const
{
    // The selection lists cells, not rows; keeping only column 0 gives one entry per row. Two
    // fully selected datagram rows yield 14 cells but two pairs.
    QList<QPair<quint8, bool>> list;
    const QList<QTableWidgetItem *> items = table->selectedItems();
    for (const QTableWidgetItem *item : items)
        if (item->column() == 0)
            list.append(qMakePair(quint8(item->data(ClientIdRole).toInt()),
                                  item->data(InternetRole).toBool()));
    return list;
}

QList<QPair<quint8, bool>> UsersTable::allClients(const ServerState &state)
{
    // Two passes keep the snapshot's order within each group: LAN 1, internet 1, LAN 2 becomes
    // internet 1, LAN 1, LAN 2.
    QList<QPair<quint8, bool>> list;
    for (const ClientState &c : state.clientList)
        if (c.internet)
            list.append(qMakePair(c.id, true));
    for (const ClientState &c : state.clientList)
        if (!c.internet)
            list.append(qMakePair(c.id, false));
    return list;
}
