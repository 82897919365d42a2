// The monitor of the selected project, and the wiring of the users and log views.

#include "ui/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/clock.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "server/dbmanager.h"
#include "ui/clientnotices.h"
#include "ui/logview.h"
#include "ui/modalmessage.h"
#include "ui/userstable.h"
#include "ui/widgethelpers.h"

#include <QHeaderView>
#include <QMenu>
#include <QTableWidget>

void MainWindow::addMonitorRecord(QString dbName, monitorRecord record)
{
    monitorLists[dbName].append(record);
    showMonitorRecords();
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
    const usefulFunctions *uf = usefulFunctions::instance();
    const QString dateFormat =
        uf && !uf->dateFormat.isEmpty() ? uf->dateFormat : QStringLiteral("dd.MM.yyyy");
    const QString timeFormat = dateFormat + QStringLiteral(" hh:mm:ss");

    t->clearContents();
    t->verticalHeader()->setDefaultSectionSize(WidgetHelpers::rowHeight());
    t->setRowCount(n);
    t->setUpdatesEnabled(false);
    for (int k = 0; k < n; ++k) {
        const monitorRecord &r = records.at(k);
        const int row = n - 1 - k; // newest first
        t->setItem(row, 0, new QTableWidgetItem(r.time.toString(timeFormat)));
        t->setItem(row, 1, new QTableWidgetItem(r.info));
        t->setItem(row, 2, new QTableWidgetItem(r.event));
    }
    t->resizeColumnsToContents();
    t->setUpdatesEnabled(true);
    WidgetHelpers::setFillerColumn(t);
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
