// Start-up, the scan of the projects folder, and starting, scheduling and stopping the project
// servers, each in a thread of its own.

#include "ui/mainwindow.h"

#include "ui_mainwindow.h"

#include "core/constants.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/projectscan.h"
#include "core/threadcrypto.h"
#include "core/translator.h"
#include "server/dbmanager.h"
#include "server/filethread.h"
#include "server/mailworker.h"
#include "ui/logview.h"
#include "ui/panesizes.h"
#include "ui/unsavedsettings.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QSettings>
#include <QThread>
#include <QTimer>

namespace {
// Shorthand for the one translation call (QObject::tr would shadow a plain tr here).
QString ztr(const QString &text)
{
    return Translator::tr(text);
}
} // namespace

void MainWindow::initWindow()
{
    if (hasNetworkAddress && !hasNetworkAddress()) {
        messageBox(ztr(QStringLiteral("Cannot retrieve network configuration data.")) +
                       QLatin1Char('\n') +
                       ztr(QStringLiteral("Probably computer name contains inconsistent symbols.")),
                   0, this);
        return;
    }

    projectsDir.clear();
    QDir program(Paths::programDir());
    if (!program.exists(QStringLiteral("Project")))
        program.mkdir(QStringLiteral("Project"));
    QDir projects(program.filePath(QStringLiteral("Project")));
    if (projects.exists() && projects.isReadable())
        projectsDir = projects.absolutePath();

    // Every project server is built with the port the file server holds after its attempt to
    // listen, so nothing starts before that attempt is over.
    fileServer = new FileThread(projectsDir);
    fileServer->waitForListening(-1);

    loadBases(true);
    createMenusAndConnections();
    styleToolButtons();
    fitHiddenTabPages();
    // At the first start the window opens as wide as the tables need, as far as the screen
    // allows; a saved geometry stands as it was left.
    openWideEnough();
    // The panes as they were left, once the window has its size (ui/panesizes.h).
    PaneSizes::restore(ui->splitter, settings.paneSizes);
}

void MainWindow::applyProxy()
{
    settings.loadProxy();
    if (settings.proxyType == QNetworkProxy::NoProxy) {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    QNetworkProxy proxy(QNetworkProxy::ProxyType(settings.proxyType), settings.proxyHost,
                        settings.proxyPort);
    if (!settings.proxyLogin.isEmpty()) {
        proxy.setUser(settings.proxyLogin);
        proxy.setPassword(settings.proxyPassword);
    }
    QNetworkProxy::setApplicationProxy(proxy);
}

bool MainWindow::diskHasRoom(const QString &firstName)
{
    // Asked of the projects folder itself, not looked up in the list of mounted volumes.
    const qint64 space = projectsDir.isEmpty() || !freeSpace ? -1 : freeSpace(projectsDir);
    if (space > 999999)
        return true;
    const QString folder = QDir::toNativeSeparators(
        projectsDir.isEmpty() ? QDir(Paths::programDir()).filePath(QStringLiteral("Project"))
                              : projectsDir);
    // The record the Monitor tab has always shown, and the whole of it (where, how much, what
    // to do) on standard error, where a manager without a window in sight is heard, and in the
    // text log, whatever the "log" setting.
    const QString record = space < 0 ? ztr(QStringLiteral("Problem with hard drive definition."))
                                     : ztr(QStringLiteral("There is not enough disk space."));
    const QString told =
        space < 0
            ? ztr(QStringLiteral("Problem with hard drive definition: the free space of the disk "
                                 "of the projects folder %1 cannot be read. No project was "
                                 "started: check that folder, then start the projects (Launch "
                                 "all in the Control menu or in the menu of the tray icon)."))
                  .arg(folder)
            : ztr(QStringLiteral("There is not enough disk space: %1 bytes are free on the disk "
                                 "of the projects folder %2, and projects start only with "
                                 "1 000 000 bytes free or more. No project was started: free "
                                 "space on that disk, then start the projects (Launch all in "
                                 "the Control menu or in the menu of the tray icon)."))
                  .arg(QString::number(space), folder);
    addMonitorRecord(firstName, monitorRecord(record, folder));
    Logger::failure(firstName, told);
    return false;
}

void MainWindow::loadBases(bool autostart)
{
    applyProxy();
    projectList.clear();
    projectProblems.clear();

    // A folder the manager cannot read stays listed, marked, and is told at every scan.
    for (const ProjectScan::Entry &entry : ProjectScan::scan(projectsDir)) {
        projectList.insert(entry.name, entry.readable);
        if (!entry.readable)
            tellUnreadable(entry);
    }
    // A served project keeps its row whatever became of its folder, until it is stopped: its
    // server still serves clients and can be stopped only from its row.
    folders.check(projectsDir, projectList.keys());
    for (auto it = live.cbegin(); it != live.cend(); ++it) {
        if (!projectList.contains(it.key())) {
            projectList.insert(it.key(), true);
            folders.setMark(it.key(), ServedFolders::Mark::Gone);
        }
        if (folders.mark(it.key()) != ServedFolders::Mark::None)
            tellFolderMark(it.key());
    }

    fillProjectsTable();
    if (projectList.isEmpty()) {
        showSelectedProject();
        return;
    }

    const QString first = projectList.firstKey();
    selectedProject = first;
    if (!diskHasRoom(first)) {
        showSelectedProject();
        return; // nothing of this scan loads, so start-up is not pending
    }

    // The projects this scan starts: start-up lasts until each has reported its load.
    QStringList started;
    int number = 0;
    for (auto it = projectList.cbegin(); it != projectList.cend(); ++it) {
        const QString &name = it.key();
        if (!it.value())
            continue; // cannot be read: told by the scan
        if (live.contains(name)) {
            // Running or still loading: shown as it stands, never started a second time.
            if (servers.contains(name)) {
                const ServerSnapshot s = serverState(name);
                updateThreadInfo(name, s.status, s.dbLoaded);
            } else {
                setProjectIcons(name, true);
            }
            continue;
        }
        dbOwn d = readProperties(name);
        if (settings.log)
            Logger::write(name, Const::programTitle() + QLatin1Char(' ') +
                                    QDate(2020, 9, 3).toString(dateFormat));
        d.number = quint8(++number);
        projectProps.insert(name, d);
        if (autostart) {
            addMonitorRecord(name,
                             monitorRecord(ztr(QStringLiteral("Project started")), QString()));
            startServer(d);
            if (starts.isLoading(name))
                started << name;
        }
    }
    starts.awaitStartup(started);
    // After the scan has read the properties: the panels show the first row's project.
    showSelectedProject();
}

void MainWindow::tellUnreadable(const ProjectScan::Entry &entry)
{
    const QString text = entry.message();
    projectProblems.insert(entry.name, text);
    addMonitorRecord(entry.name, monitorRecord(text, entry.path));
    Logger::failure(entry.name, text);
}

QString MainWindow::folderMarkText(const QString &name) const
{
    const QString path = QDir::toNativeSeparators(QDir(projectsDir).filePath(name));
    switch (folders.mark(name)) {
    case ServedFolders::Mark::None:
        break;
    case ServedFolders::Mark::Gone:
        if (live.contains(name))
            return ztr(QStringLiteral("The project's folder %1 is no longer in the projects folder "
                                      "(removed, renamed, or no longer a project's): the project "
                                      "is served from its former files until it is stopped."))
                .arg(path);
        return ztr(QStringLiteral("The project's folder %1 is no longer in the projects folder: "
                                  "the project leaves the table at the next Refresh."))
            .arg(path);
    case ServedFolders::Mark::Replaced:
        return ztr(QStringLiteral("Another folder has taken the place of the project's folder "
                                  "%1: the project is served from its former files until it is "
                                  "stopped, and Launch serves the folder now in its place."))
            .arg(path);
    }
    return QString();
}

void MainWindow::tellFolderMark(const QString &name)
{
    const QString text = folderMarkText(name);
    if (text.isEmpty())
        return;
    addMonitorRecord(name, monitorRecord(text, QDir(projectsDir).filePath(name)));
    Logger::write(name, text);
}

void MainWindow::startServer(dbOwn d)
{
    if (shutDown || live.contains(d.name))
        return;
    const fileStorage storage = storageByName(d.storageName);
    auto *server =
        new DBManager(d, storage, fileServer ? fileServer->port() : quint16(0), settings);
    setProjectIcons(d.name, true);

    LiveServer entry;
    entry.server = server;
    entry.serial = nextSerial++;
    entry.state.name = d.name;
    entry.state.serial = entry.serial;
    auto *watcher = new ServerWatcher(server, entry.serial);

    auto *thread = new QThread;
    thread->setObjectName(d.name);
    releaseCryptoStateWhenFinished(thread);
    server->moveToThread(thread);
    connectThread(server, thread);
    connectServer(server, watcher);
    entry.thread = thread;
    live.insert(d.name, entry);
    // Held before the server opens its files, so that what it serves is the folder held.
    if (!projectsDir.isEmpty())
        folders.hold(d.name, QDir(projectsDir).filePath(d.name));
    starts.starting(d.name);
    if (fileServer)
        fileServer->setProjectServed(d.name, true);

    thread->start(QThread::InheritPriority);
    thread->setPriority(QThread::Priority(qBound(1, settings.priority, 6)));
}

void MainWindow::connectThread(DBManager *server, QThread *thread)
{
    connect(thread, &QThread::started, server, &DBManager::threadStarted);
    // quit() is thread-safe and is called in the server's thread, so the thread also ends while
    // the GUI thread waits for it (quitting).
    connect(server, &DBManager::Finished, thread, &QThread::quit, Qt::DirectConnection);
    connect(server, &DBManager::Finished, server, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
}

void MainWindow::connectServer(DBManager *server, ServerWatcher *watcher)
{
    connect(watcher, &ServerWatcher::statusChanged, this, &MainWindow::threadStatusChanged,
            Qt::QueuedConnection);
    connect(watcher, &ServerWatcher::loadFinished, this, &MainWindow::threadDbLoaded,
            Qt::QueuedConnection);
    connect(watcher, &ServerWatcher::hostConnecting, this, &MainWindow::updateHostIcon,
            Qt::QueuedConnection);
    connect(watcher, &ServerWatcher::clientsChanged, this, &MainWindow::serverClientsChanged,
            Qt::QueuedConnection);
    connect(watcher, &ServerWatcher::clientParamsChanged, this, &MainWindow::updateOneClient,
            Qt::QueuedConnection);
    // The answer is shown only under the project it was asked for (the server is not running
    // yet, so its name is read in this thread).
    const QString name = server->projectName();
    connect(
        server, &DBManager::LogData, this,
        [this, name](QString data) { logsView->deliver(name, data); }, Qt::QueuedConnection);
    connect(server, &DBManager::AddMonitorRecord, this, &MainWindow::addMonitorRecord,
            Qt::QueuedConnection);
}

MainWindow::LiveServer *MainWindow::entryFor(const ServerSnapshot &state)
{
    auto it = live.find(state.name);
    if (it == live.end() || it->serial != state.serial)
        return nullptr;
    it->state = state;
    return &it.value();
}

ServerSnapshot MainWindow::serverState(const QString &name) const
{
    const auto it = live.constFind(name);
    if (it == live.cend()) {
        ServerSnapshot none;
        none.name = name;
        return none;
    }
    return it->state;
}

void MainWindow::retire(const QString &name)
{
    const LiveServer entry = live.take(name);
    servers.remove(name);
    starts.remove(name);
    folders.release(name);
    if (fileServer)
        fileServer->setProjectServed(name, false);
    if (!entry.server)
        return;
    // Blocking: the server closes its listeners and relay connection, drops its clients and
    // emits Finished in its own thread; then its thread ends and both delete themselves.
    if (entry.thread && entry.thread->isRunning())
        QMetaObject::invokeMethod(entry.server, "preparingToDie", Qt::BlockingQueuedConnection);
    // Threads that have already deleted themselves leave no trace here.
    for (int i = retiredThreads.size() - 1; i >= 0; --i)
        if (!retiredThreads.at(i))
            retiredThreads.removeAt(i);
    retiredThreads.append(entry.thread);
}

void MainWindow::threadDbLoaded(ServerSnapshot state)
{
    LiveServer *entry = entryFor(state);
    if (!entry)
        return; // a server already stopped
    const QString name = state.name;
    if (settings.log)
        Logger::write(name, QStringLiteral("threadDbLoaded %1").arg(state.dbLoaded ? 1 : 0));
    if (state.dbLoaded) {
        servers.insert(name, entry->server);
        setProjectIcons(name, false, false, state.dbLoaded);
        if (name == selectedProject)
            showProjectDetails();
        // Its turn comes at once, or with a later tick of the start timer.
        starts.loaded(name, true);
    } else {
        starts.loaded(name, false);
        updateThreadInfo(name, 0, false);
        // The cancel icon tells why.
        const int row = rowOf(name);
        if (QTableWidgetItem *dbItem = row < 0 ? nullptr : ui->tbl_Projects->item(row, 0))
            dbItem->setToolTip(state.loadFailure);
        retire(name);
    }
}

void MainWindow::timerStartWorkTimeout()
{
    starts.tick();
}

bool MainWindow::startTimerActive() const
{
    return startWorkTimer->isActive();
}

void MainWindow::setStartInterval(int ms)
{
    starts.setInterval(ms);
}

void MainWindow::startTurn(const QString &name)
{
    // Names left in the queue, turns before this one, projects still loading.
    if (settings.log)
        Logger::write(name, QStringLiteral("timerStartWorkTimeout %1/%2/%3")
                                .arg(starts.queued().size())
                                .arg(starts.turnsTaken() - 1)
                                .arg(starts.loadingCount()));
    if (DBManager *server = servers.value(name)) {
        QMetaObject::invokeMethod(server, "work", Qt::QueuedConnection);
        if (onWorkInvoked)
            onWorkInvoked(name);
    }
}

void MainWindow::launchDatabase(const QString &name)
{
    // Looked at again: a folder made readable meanwhile is launched as any other; where no
    // project's folder is, nothing is launched (a server that runs on is left as it is).
    const std::optional<ProjectScan::Entry> entry = ProjectScan::look(projectsDir, name);
    if (entry && !entry->readable) {
        tellUnreadable(*entry);
        markProjectRow(name);
        return;
    }
    projectProblems.remove(name);
    if (projectList.contains(name))
        projectList.insert(name, true);
    const QString folder = QDir(projectsDir).filePath(name);
    if (!entry) {
        folders.setMark(name, ServedFolders::Mark::Gone);
        markProjectRow(name);
        addMonitorRecord(name,
                         monitorRecord(ztr(QStringLiteral("No project's folder is at %1: nothing "
                                                          "launched."))
                                           .arg(QDir::toNativeSeparators(folder)),
                                       folder));
        return;
    }
    // Another folder in the place of a served one: the server of the former files is stopped
    // and one started on the folder now there.
    if (servers.contains(name) && folders.replaced(name, folder))
        stopDatabase(name);
    // A served folder renamed is the other project's still: one folder is never served twice.
    const QString holder = folders.holderOf(folder, name);
    if (!holder.isEmpty()) {
        addMonitorRecord(
            name, monitorRecord(ztr(QStringLiteral("The folder %1 is the one project %2 is served "
                                                   "from (renamed while served): stop %2, then "
                                                   "launch %3."))
                                    .arg(QDir::toNativeSeparators(folder), holder, name),
                                folder));
        return;
    }
    if (!folders.replaced(name, folder))
        folders.clearMark(name);
    markProjectRow(name);
    addMonitorRecord(name, monitorRecord(ztr(QStringLiteral("Project started")), QString()));
    applyProxy();
    if (settings.log)
        Logger::write(name, QStringLiteral("   mw::launchDatabase %1").arg(name));
    dbOwn d = readProperties(name);
    d.number = projectProps.value(name).number;
    projectProps.insert(name, d);
    if (d.type != 2)
        return;

    if (DBManager *server = servers.value(name)) {
        // In the server's thread: the status reset, the new properties, launch.
        QMetaObject::invokeMethod(server, "relaunch", Qt::QueuedConnection, Q_ARG(dbOwn, d));
        auto it = live.find(name);
        if (it != live.end() && it->state.status == 2)
            it->state.status = 0;
        return;
    }
    // A server that is still loading is left to finish; a second one would fight it for the
    // database.
    if (live.contains(name))
        return;
    startServer(d);
}

void MainWindow::stopDatabase(const QString &name)
{
    if (settings.log)
        Logger::write(name, QStringLiteral("   mw::stopDatabase %1").arg(name));
    updateThreadInfo(name, 0, false);
    if (servers.contains(name))
        retire(name);
    setProjectIcons(name, false, true);
    addMonitorRecord(name, monitorRecord(ztr(QStringLiteral("Project stopped")), QString()));
    showMonitorRecords();
    updateClients(name);
    showProjectDetails();
}

void MainWindow::restartDatabase(const QString &name)
{
    if (!servers.contains(name))
        return;
    stopDatabase(name);
    launchDatabase(name);
}

void MainWindow::threadStatusChanged(ServerSnapshot state)
{
    if (!entryFor(state))
        return;
    const QString name = state.name;
    if (state.status != 0)
        updateThreadInfo(name, state.status, state.dbLoaded);
    else
        stopDatabase(name);
    if (name == selectedProject) {
        showProjectDetails();
        showMonitorRecords();
    }
}

void MainWindow::updateHostIcon(ServerSnapshot state, int connecting)
{
    if (!entryFor(state))
        return;
    const int row = rowOf(state.name);
    if (row < 0)
        return;
    QTableWidgetItem *item = ui->tbl_Projects->item(row, 1);
    if (!item) {
        item = new QTableWidgetItem;
        ui->tbl_Projects->setItem(row, 1, item);
    }
    // 1: the TCP launch connects; 0: the relays that answered refused, and the state says so;
    // 2: no relay accepted yet, no icon until the status tells where the server stands.
    QString icon;
    if (connecting == 0)
        icon = hostIconOf(state);
    else if (connecting == 1)
        icon = QStringLiteral(":/ctrl/img/ctrl/lightning.png");
    item->setIcon(icon.isEmpty() ? QIcon() : QIcon(icon));
    item->setData(Qt::UserRole, icon);
}

void MainWindow::serverClientsChanged(ServerSnapshot state)
{
    if (entryFor(state))
        updateClients(state.name);
}

void MainWindow::launchAll()
{
    const QStringList names = projectList.keys();
    for (const QString &name : names) {
        if (!servers.contains(name) || serverState(name).status != 1)
            launchDatabase(name);
    }
}

void MainWindow::stopAll()
{
    const QStringList names = servers.keys();
    for (const QString &name : names)
        stopDatabase(name);
}

void MainWindow::launchSelectedDatabase()
{
    const QString name = selectedRowProject();
    if (!name.isEmpty())
        launchDatabase(name);
}

void MainWindow::stopSelectedDatabase()
{
    const QString name = selectedRowProject();
    if (!name.isEmpty())
        stopDatabase(name);
}

void MainWindow::shutdown()
{
    if (shutDown)
        return;
    shutDown = true;
    starts.clear();
    // The e-mail sends of every project are cancelled together, so that the stops below wait
    // for them once in all, not once per project.
    MailWorker::cancelAll();
    // Every server, loaded or still loading, one after the other.
    const QStringList names = live.keys();
    for (const QString &name : names)
        retire(name);
    for (const QPointer<QThread> &thread : qAsConst(retiredThreads)) {
        if (!thread)
            continue;
        thread->wait();
        delete thread.data();
    }
    retiredThreads.clear();
    if (fileServer) {
        fileServer->stop();
        delete fileServer;
        fileServer = nullptr;
    }
}

void MainWindow::appQuit()
{
    // A geometry the user never saw (no display) is not kept: the next start with a display
    // opens as wide as its contents need.
    // Told while the window is still there, unless a signal stops the program: then nobody is
    // there to answer a box, and the failure is on standard error.
    if (wasShownOnDisplay) {
        SettingsFailure why;
        if (!Settings::setValues({{QStringLiteral("MGeometry"), saveGeometry()},
                                  {QStringLiteral("MWindowState"), saveState(0)},
                                  {QStringLiteral("MSplitter"), PaneSizes::text(ui->splitter)}},
                                 &why) &&
            !stopSignalled)
            UnsavedSettings::tell(why, this, UnsavedSettings::Subject::WindowPlace);
    }
    shutdown();
    QCoreApplication::quit();
}

void MainWindow::quitOnSignal()
{
    stopSignalled = true;
    appQuit();
}

void MainWindow::timerMidnightTimeout()
{
    // The timer emits once for each new date, after the date has changed, and has already
    // re-armed itself; the job decides from today's date what is left to do. Each running
    // project in table order: stopped, its nightly jobs run in its own thread while this thread
    // waits, started again; one without clients is restarted when the option asks for it. The
    // wait covers the recalculation and the start of the backup: the walk of the folder and the
    // writing are the backup's worker's, so a large folder holds up neither this thread nor the
    // project's.
    QStringList names;
    for (int row = 0; row < ui->tbl_Projects->rowCount(); ++row)
        if (const QTableWidgetItem *item = ui->tbl_Projects->item(row, 3))
            names << item->data(Qt::UserRole).toString();
    for (const QString &name : qAsConst(names)) {
        DBManager *server = servers.value(name);
        const QThread *thread = live.value(name).thread.data();
        if (!server || !thread || !thread->isRunning())
            continue;
        // The server's job writes the record that names what it runs.
        const ServerSnapshot before = serverState(name);
        QMetaObject::invokeMethod(server, "setStopped", Qt::QueuedConnection, Q_ARG(bool, true));
        if (settings.log)
            Logger::write(name, QStringLiteral("invoke autoBackup_RecalcAll_ForToday"));
        QMetaObject::invokeMethod(server, "autoBackup_RecalcAll_ForToday",
                                  Qt::BlockingQueuedConnection);
        if (settings.log)
            Logger::write(name, QStringLiteral("2 invoke autoBackup_RecalcAll_ForToday, oldState: "
                                               "%1, status: %2")
                                    .arg(before.status)
                                    .arg(serverState(name).status));
        QMetaObject::invokeMethod(server, "setStopped", Qt::QueuedConnection, Q_ARG(bool, false));
        if (before.clients == 0 && settings.restart)
            restartDatabase(name);
    }
}
