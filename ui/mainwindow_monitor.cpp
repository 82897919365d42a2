// The monitor of the selected project, the users count and the log hooks.

#include "ui/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/translator.h"
#include "core/usefulfunctions.h"

#include <QHeaderView>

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
    t->verticalHeader()->setDefaultSectionSize(uf && uf->rowHeight > 0 ? uf->rowHeight : 24);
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
    const int last = t->columnCount() - 1;
    if (QTableWidgetItem *h = t->horizontalHeaderItem(last))
        h->setText(QString());
    t->setColumnWidth(last, 1);
}

void MainWindow::updateClients(QString dbName)
{
    const bool running = servers.contains(dbName);
    const int count = running ? serverState(dbName).clients : 0;
    setProjectUserCount(dbName, count);
    if (dbName != selectedProject)
        return;
    ui->btn_DisconnectAll->setEnabled(running && count > 0);
    ui->btn_MessageToAll->setEnabled(running && count > 0);
    const QString title = Translator::tr(QStringLiteral("Users"));
    ui->tabWidget_Lists->setTabText(1, count > 0 ? QStringLiteral("%1 (%2)").arg(title).arg(count)
                                                 : title);
}

// The activity log view is filled from the server's LogData answer; its table is not part of
// this window yet.
void MainWindow::fillLog(QString) {}
void MainWindow::refreshLog() {}
