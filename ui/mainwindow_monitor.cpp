// The monitor of the selected project, and the wiring of the users and log views.

#include "ui/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/clock.h"
#include "core/translator.h"
#include "server/dbmanager.h"
#include "ui/clientnotices.h"
#include "ui/columnfitter.h"
#include "ui/logview.h"
#include "ui/modalmessage.h"
#include "ui/userstable.h"
#include "ui/widgethelpers.h"

#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QTableWidget>

void MainWindow::addMonitorRecord(QString dbName, monitorRecord record)
{
    monitorLists[dbName].append(record);
    showMonitorRecords();
}

QStringList MainWindow::usualMonitorEvents()
{
    // A project's start, its nightly job on the first start of a day (with or without a backup),
    // the backup alone (a later start of a day whose backup is still due), its relay connection,
    // its stop.
    return {
        Translator::tr(QStringLiteral("Project started")),
        Translator::tr(QStringLiteral("Database loaded")),
        Translator::tr(QStringLiteral("Auto backup, recalc")),
        Translator::tr(QStringLiteral("Recalc")),
        Translator::tr(QStringLiteral("Auto backup")),
        Translator::tr(QStringLiteral("Connection...")),
        Translator::tr(QStringLiteral("Connected to host server (%1)")).arg(QStringLiteral("DTLS")),
        Translator::tr(QStringLiteral("Project stopped"))};
}

int MainWindow::monitorUsualWidth() const
{
    const QString time =
        windowLocale.dateTimeSeconds(QDateTime(QDate(2026, 12, 28), QTime(20, 48, 58)));
    QList<QList<QTableWidgetItem *>> rows;
    for (const QString &event : usualMonitorEvents())
        rows.append({new QTableWidgetItem(time), nullptr, new QTableWidgetItem(event)});
    int width = monitorFitter->wantedWidth(rows);
    for (const QList<QTableWidgetItem *> &row : qAsConst(rows))
        qDeleteAll(row);
    // A long monitor shows its vertical scroll bar.
    QTableWidget *t = ui->tbl_Monitor;
    width += t->verticalScrollBar()->sizeHint().width();
    return width;
}

void MainWindow::showMonitorRecords()
{
    QTableWidget *t = ui->tbl_Monitor;
    const auto it = monitorLists.constFind(selectedProject);
    if (it == monitorLists.cend()) {
        t->clearContents();
        t->setRowCount(0);
        return;
    }
    const QList<monitorRecord> records = it.value();
    const int n = records.size();

    t->clearContents();
    t->verticalHeader()->setDefaultSectionSize(WidgetHelpers::rowHeight());
    t->setRowCount(n);
    t->setUpdatesEnabled(false);
    for (int k = 0; k < n; ++k) {
        const monitorRecord &r = records.at(k);
        const int row = n - 1 - k; // newest first
        t->setItem(row, 0, new QTableWidgetItem(windowLocale.dateTimeSeconds(r.time)));
        t->setItem(row, 1, new QTableWidgetItem(r.info));
        t->setItem(row, 2, new QTableWidgetItem(r.event));
    }
    t->setUpdatesEnabled(true);
    WidgetHelpers::setFillerColumn(t);
    monitorFitter->fit();
}

void MainWindow::updateClients(QString dbName)
{
    if (!servers.contains(dbName)) {
        setProjectUserCount(dbName, 0);
        // Only the selected project's table: a stopped project elsewhere leaves it alone.
        if (dbName == selectedProject)
            usersView->clear();
        return;
    }
    const ServerSnapshot state = serverState(dbName);
    setProjectUserCount(dbName, state.clients);
    if (dbName == selectedProject)
        usersView->show(state);
}

void MainWindow::updateOneClient(ServerSnapshot header, uchar clientId, bool inetClient,
                                 uchar sendInterval, uchar pingTime)
{
    // The report has no client list: the kept one stays, with this client's new values, so
    // that the users table shows them when it is built again.
    const auto it = live.find(header.name);
    if (it == live.end() || it->serial != header.serial)
        return;
    ServerSnapshot &state = it->state;
    header.clientList.swap(state.clientList);
    state = std::move(header);
    state.setClientParams(clientId, inetClient, sendInterval, pingTime);
    if (state.name != selectedProject || !servers.contains(state.name))
        return;
    usersView->updateOne(state.datagramMode, clientId, inetClient, sendInterval, pingTime);
}

void MainWindow::showClientMenu(QPoint pos)
{
    auto *table = qobject_cast<QTableWidget *>(sender());
    if (!clientMenu || !table || !table->itemAt(pos))
        return;
    clientMenu->exec(table->viewport()->mapToGlobal(pos));
}

void MainWindow::askMessage(const QList<QPair<quint8, bool>> &clients, bool clean)
{
    auto *dialog = new modalMessage(this, clients, clean);
    connect(dialog, &modalMessage::Message, this, &MainWindow::sendMessageReally);
    dialog->exec();
}

void MainWindow::userSendMessage(bool clean)
{
    askMessage(usersView->selectedClients(), clean);
}

void MainWindow::userDisconnect()
{
    userSendMessage(true);
}

void MainWindow::messageToAll()
{
    if (!servers.contains(selectedProject))
        return;
    askMessage(UsersTable::allClients(serverState(selectedProject)), false);
}

void MainWindow::disconnectAll()
{
    if (!servers.contains(selectedProject))
        return;
    askMessage(UsersTable::allClients(serverState(selectedProject)), true);
}

void MainWindow::sendMessageReally(QList<QPair<quint8, bool>> clientIds, QString text, bool clean)
{
    // The dialog has closed; the clients are those of the project selected when it opened.
    notices->send(selectedProject, clientIds, text, clean);
}

void MainWindow::refreshLog()
{
    logsView->refresh(selectedProject, servers.value(selectedProject));
}

void MainWindow::tabBarLogsClicked(int index)
{
    if (index == 2)
        refreshLog();
}

void MainWindow::exportLog()
{
    logsView->exportLog();
}

void MainWindow::logFilterSetToday1()
{
    ui->filterDate1->setDate(Clock::today());
}

void MainWindow::logFilterSetToday2()
{
    ui->filterDate2->setDate(Clock::today());
}
