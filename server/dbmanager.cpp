/*
 * Sets up one project's server and gives the rest of the class its lookups, state reports and
 * small forwarding calls. The constructor only copies settings and wires helpers; loading and
 * listening come later, so listener, relay and timer pointers may still be null here. Requests use
 * the lookups and the answer functions, which all end in send. Nightly, recalculation and e-mail
 * calls pass straight to their helper objects, which read this server's current state through
 * lambdas. Database failures and successes go through StorageFault, and only the notices it
 * returns reach the monitor and the log.
 */
#include "server/dbmanager.h"

#include "core/paths.h"
#include "core/settings.h"
#include "forms/omform.h"
#include "model/omobject.h"
#include "requests/displayvalues.h"
#include "server/dtlsserver.h"
#include "server/nightlyjob.h"
#include "server/packetudp.h"
#include "server/recalculation.h"
#include "server/relayconnection.h"
#include "server/statementheads.h"
#include "server/tcpclient.h"
#include "server/virtclient.h"
#include "sqlitecipher/sqlitecipherdriver.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QTimer>

#include <sqlite3.h>

// Runs in the thread that creates the server, before the move to its own, so nothing here opens a
// database or a socket. The lambda given to emails reads forms at each call, so it sees the
// structure loaded later.
DBManager::DBManager(const dbOwn &project, const fileStorage &storage, quint16 filePort,
                     const Settings &settings)
    : project(project)
    , logger(this) // a child, so that it moves to the server's thread with the server
    , storage(storage)
    , filePort(filePort)
    , emails(
          *this, [this] { return forms; }, this)
{
    // Queued signals and invocations between threads can carry these types only once they are
    // registered, so this comes before anything can be queued.
    registerSharedMetaTypes();
    qRegisterMetaType<QList<quint8>>("QList<quint8>");
    qRegisterMetaType<QList<emailAccount>>("QList<emailAccount>");

    // Settings hold seconds and the members milliseconds: a wait of 5 becomes 5000. The limits
    // below are widened to qint64 before the multiplication, so a large setting does not overflow
    // int.
    waitMs = int(settings.wait) * 1000;
    loginLimitMs = qint64(settings.loginLimit) * 1000;
    // A shift by 20 turns MiB into bytes: 64 becomes 67108864.
    pageCacheLimitBytes = qint64(settings.pageCacheMiB) << 20;
    resendWindowMs = qint64(settings.resendWindow) * 1000;
    acceptedVersions = settings.versions;
    logOn = settings.log;
    // The delay is capped at 5000, so a setting of 8000 gives 5000 and one of 200 stays as it is.
    requestDelay = qMin<quint16>(settings.delay, 5000);
    useTcp = settings.tcp;
    emails.setAccounts(settings.emailAccounts);
    connect(&emails, &EmailNotifications::monitorRecord, this, &DBManager::monitor);
    udpRelayPort = Settings::effectiveUdpPort(settings.udp);
    relayEndpointsDtls = settings.relayDtls;
    relayEndpointsTcp = settings.relayTcp;
    // Zero stands for "not set" and selects port 99; other values are taken unchanged.
    relayTcpPort = settings.relayTcpPort == 0 ? quint16(99) : settings.relayTcpPort;
    // "ups" is read without bounds: 0 (or a size the datagram readers refuse) means the default.
    packetUdp::setPartSize(settings.ups);
    udpReceiveBufferBytes = settings.udpReceiveBuffer;
    setUpAnswers();
    // Only the interval and the handler are set; the timer is not started here.
    finishSweep.setInterval(50);
    connect(&finishSweep, &QTimer::timeout, this, &DBManager::sweepEndedConnections);

    // Minutes become seconds: 60 gives 3600. These four values are derived again in
    // applyProperties, so a change to one place belongs in both.
    idleLimit = int(project.inactivity) * 60;
    numberTag = QStringLiteral("#%1").arg(project.number);
    name = project.name;
    pageRows = project.pageSize;

    // Without the "Project" folder projectsRoot stays empty, and the load has to cope with that.
    const QFileInfo root(Paths::inProgramDir(QStringLiteral("Project")));
    if (root.isDir())
        projectsRoot = root.absoluteFilePath();

    statementHeads = StatementHeads::all();

    connect(&logger, &Logger::LogData, this, &DBManager::logDataReady);

    auto monitorText = [this](const QString &event) { monitor(event); };
    auto logLine = [this](const QString &line) { log(line); };
    recalc = std::make_unique<Recalculation>(*this, Recalculation::Host{monitorText, logLine});
    // The backup reads the database through the server's own connection, which holds its lock.
    auto served = [this] {
        // Built anew at each call, so it follows a database that was closed or reopened. The key
        // is the file name without its folder; a closed database gives an empty map.
        QHash<QString, sqlite3 *> databases;
        if (db.isOpen())
            if (auto *handle = qvariant_cast<sqlite3 *>(db.driver()->handle()))
                databases.insert(QFileInfo(db.databaseName()).fileName(), handle);
        return databases;
    };
    // Made after recalc because it takes a reference to it. The header declares the two in the
    // same order, so nightly is also destroyed first and never outlives what it refers to.
    nightly = std::make_unique<NightlyJob>(
        NightlyJob::Host{[this] { return name; }, [this] { return projectsRoot; },
                         [this]() -> const QList<omObject *> & { return objects; }, monitorText,
                         logLine, served},
        *recalc);
}

// Also runs for a server that never reached work: deleting a null dtlsServer does nothing. The
// sweep stops before its list is emptied; clearing the list drops the pointers and deletes no
// connection.
DBManager::~DBManager()
{
    finishSweep.stop();
    endedConnections.clear();
    // The datagram listener has no Qt parent (it is made in the server's thread by work).
    delete dtlsServer;
    clearStructure();
    closeProjectDb();
    logger.close();
}

// Depends on the code alone. Unlisted codes, negative ones included, fall to SingleShot: 12 gives
// Thumbnail, 13 gives SingleShot. A new batch code needs its case here, or it goes to the
// single-request dispatcher.
DBManager::Route DBManager::routeFor(qint8 code)
{
    switch (code) {
    case 4:
    case 5:
    case 6:
    case 9:
    case 10:
    case 11:
    case 24:
    case 25:
    case 27:
    case 28:
    case 40:
    case 41:
    case 42:
        return Route::Batch;
    case 12:
        return Route::Thumbnail;
    case 44:
        return Route::ResourceFile;
    case 22:
        return Route::Unlock;
    case 45:
        return Route::EmailNow;
    case 46:
        return Route::AttachedFiles;
    default:
        return Route::SingleShot;
    }
}

// A linear search where the first match wins. Null means no loaded object has the id, which is
// also the result before loading.
omObject *DBManager::objectById(int id) const
{
    for (omObject *o : objects)
        if (o->id == id)
            return o;
    return nullptr;
}

omForm *DBManager::formById(int id) const
{
    for (omForm *f : forms)
        if (f->id == id)
            return f;
    return nullptr;
}

QList<omForm *> DBManager::formsOfTypeForObject(int objectId, int formType) const
{
    QList<omForm *> result;
    for (omForm *f : forms)
        if (f->oid == objectId && f->t == formType)
            result.append(f);
    return result;
}

QDir DBManager::projectDir(const QString &folder, bool create) const
{
    QDir dir(projectsRoot);
    // exists is also true for a plain file, hence the isDir test. If a file has the name, mkdir
    // fails as well and the projects folder itself is returned, so the caller cannot tell from the
    // result alone.
    if (dir.exists(folder) && QFileInfo(dir.filePath(folder)).isDir()) {
        dir.cd(folder);
        return dir;
    }
    if (create && dir.mkdir(folder))
        dir.cd(folder);
    return dir;
}

QString DBManager::projectFolder() const
{
    // Only the project's own folder: projectDir stands in the projects folder for a missing one.
    if (!QDir(projectsRoot).exists(name))
        return QString();
    return projectDir(name, false).absolutePath();
}

// The cast does not check that the number is a known code. The type of the last argument picks the
// send overload: text here, raw bytes in answerBytes.
void DBManager::answer(quint8 clientId, bool isInet, quint8 clientPN, int code, const QString &text)
{
    send(clientId, isInet, clientPN, Enums::RCode(code), text);
}

void DBManager::answerBytes(quint8 clientId, bool isInet, quint8 clientPN, int code,
                            const QByteArray &bytes)
{
    send(clientId, isInet, clientPN, Enums::RCode(code), bytes);
}

void DBManager::subscribe(quint8 clientId, bool isInet, int objectId)
{
    // A client has one subscription at a time, since insert replaces the earlier object. The key
    // includes isInet because a LAN and an internet client may have the same id.
    subscribed.insert(qMakePair(clientId, isInet), objectId);
}

// On a miss *total is left untouched, so the caller must test the result before using it. A cached
// total of 0 is a hit.
bool DBManager::tableTotal(const QString &alias, qlonglong *total) const
{
    const auto cached = tableTotals.constFind(alias);
    if (cached == tableTotals.constEnd())
        return false;
    *total = cached.value();
    return true;
}

void DBManager::setTableTotal(const QString &alias, qlonglong total)
{
    tableTotals.insert(alias, total);
}

ServerState DBManager::snapshot(bool withClients) const
{
    ServerState s;
    s.name = name;
    s.status = status;
    s.relayRefused = relay && relay->refused();
    s.dbLoaded = dbLoaded;
    s.loadFailure = loadFailure;
    // Both LAN tables are served whatever the transport mode, so both are listed.
    s.clients = midClients.size() + lanClients.size() + tcpClients.size();
    s.datagramMode = relayOverDtls;
    if (!withClients)
        return s;
    s.clientList.reserve(s.clients);
    // Shared by the LAN and internet datagram tables, which hold the same client type and differ
    // only in the flag.
    auto copyDatagram = [&s](quint8 id, const VirtClient *c, bool internet) {
        ClientState row;
        row.id = id;
        row.internet = internet;
        row.os = c->os;
        row.device = c->deviceText();
        row.name = c->displayName();
        row.address = c->addressText();
        row.connectedAt = c->connectedAt;
        row.version = c->version;
        row.pingTime = c->pingTime;
        row.sendInterval = c->sendInterval;
        s.clientList.append(row);
    };
    for (auto it = lanClients.cbegin(); it != lanClients.cend(); ++it)
        copyDatagram(it.key(), it.value(), false);
    // TCP rows set no ping time or send interval; these keep the defaults of ClientState.
    for (auto it = tcpClients.cbegin(); it != tcpClients.cend(); ++it) {
        const TcpClient *c = it.value();
        ClientState row;
        row.id = it.key();
        row.tcp = true;
        row.os = c->os;
        row.device = c->deviceText();
        row.name = c->displayName();
        row.address = c->addressText();
        row.connectedAt = c->connectedAt;
        row.version = c->version;
        s.clientList.append(row);
    }
    for (auto it = midClients.cbegin(); it != midClients.cend(); ++it)
        copyDatagram(it.key(), it.value(), true);
    return s;
}

DBManager::UsersLayout DBManager::usersLayout() const
{
    UsersLayout users;
    users.objectId = usersOid;
    users.loginFieldId = loginFieldId;
    users.passwordFieldId = passwordFieldId;
    users.fieldNames = userFieldNames;
    users.fieldPaths = userFieldPaths;
    return users;
}

bool DBManager::reassemblyPending() const
{
    // The timer is null until work makes it, so the pointer is tested first.
    return reassemblyTimer && reassemblyTimer->isActive();
}

void DBManager::setRelayStatus(int state)
{
    // Once a relay connection exists it handles the state change itself; the direct assignment and
    // signal below serve only the time before it.
    if (relay) {
        relay->setStatus(state);
        return;
    }
    status = state;
    emit StatusChanged();
}

void DBManager::setAcceptedVersions(QStringList versions)
{
    acceptedVersions = versions;
}

void DBManager::relaunch(dbOwn properties)
{
    // Only the automatic reconnection state (2) is reset; 0 and 1 stay. StatusChanged is not
    // emitted for this step.
    if (status == 2)
        status = 0;
    if (relay)
        relay->resetReconnection();
    applyProperties(properties);
    launch();
}

// Replaces the project's properties only; ports, limits and other values from Settings keep what
// the constructor gave them.
void DBManager::applyProperties(const dbOwn &properties)
{
    project = properties;
    idleLimit = int(properties.inactivity) * 60;
    numberTag = QStringLiteral("#%1").arg(properties.number);
    name = properties.name;
    pageRows = properties.pageSize;
}

void DBManager::threadStarted()
{
    Load();
}

void DBManager::setStopped(bool stop)
{
    stopping = stop;
}

// The direct connection runs loadLog before this returns. The call goes by name, so the slot's
// name and argument types must match exactly; the compiler does not check them.
void DBManager::getLog(qint64 filterStart, qint64 filterEnd)
{
    // The rows come back through the logger's LogData signal.
    QMetaObject::invokeMethod(&logger, "loadLog", Qt::DirectConnection, Q_ARG(qint64, filterStart),
                              Q_ARG(qint64, filterEnd));
}

void DBManager::logDataReady(QString data)
{
    emit LogData(data);
}

void DBManager::tcpMidError(QAbstractSocket::SocketError) {}

void DBManager::peerConnectionReady(QString) {}

// The nightly jobs are served by their own part of the server; the e-mail notifications by
// EmailNotifications. These entry points keep the names the window and the timers invoke.
void DBManager::setEmailAccounts(QList<emailAccount> accounts)
{
    emails.setAccounts(accounts);
}

void DBManager::updateEmailAccounts(QList<emailAccount> accounts)
{
    emails.setAccounts(accounts);
}

void DBManager::checkEmailNotifications()
{
    emails.rebuildAll();
}

void DBManager::timerEmailTimeout()
{
    emails.tick();
}

void DBManager::startTimerEmail()
{
    emails.startTimer();
}

void DBManager::sendEmailNow(const QString &text)
{
    emails.sendNow(text);
}

QString DBManager::fieldValueText(const QString &value, const omObject *object,
                                  const omField *field) const
{
    return DisplayValues::fieldValueText(value, object, field,
                                         [this](int id) { return objectById(id); });
}

void DBManager::autoBackup_RecalcAll_ForToday()
{
    // The notification schedule is rebuilt once run has returned, which need not mean that the
    // backup has ended, as that can continue in a worker.
    nightly->run();
    checkEmailNotifications();
}

bool DBManager::autoBackup()
{
    return nightly->autoBackup();
}

bool DBManager::backupRunning() const
{
    return nightly->backupRunning();
}

bool DBManager::backupPending() const
{
    return nightly->backupPending();
}

NightlyJob::BackupOutcome DBManager::lastBackup() const
{
    return nightly->lastBackup();
}

bool DBManager::stampPending() const
{
    return nightly->stampPending();
}

QString DBManager::stampFailure() const
{
    return nightly->stampFailure();
}

bool DBManager::needsDailyRecalc(const omObject *object) const
{
    return NightlyJob::needsDailyRecalc(object);
}

bool DBManager::prepareRecalc(int objId)
{
    return recalc->prepareRecalc(objId);
}

bool DBManager::doRecalcObj(int objId)
{
    return recalc->doRecalcObj(objId);
}

// Filters in stages: the SQLite code must allow a file system cause, then the system error and a
// look at the folder must name one. Other failures, such as a faulty statement, end here without a
// notice.
void DBManager::databaseFailed(bool write)
{
    int code = 0;
    int systemErrno = 0;
    if (db.isOpen())
        if (auto *handle = qvariant_cast<sqlite3 *>(db.driver()->handle())) {
            // Both codes describe the handle's latest failure and later calls on it can overwrite
            // them, so this must run before the connection is used again.
            code = sqlite3_extended_errcode(handle);
            systemErrno = sqlite3_system_errno(handle);
        }
    if (!StorageFault::mayBeFileSystem(code))
        return;
    const QString folder = QFileInfo(db.databaseName()).absolutePath();
    const int cause =
        StorageFault::fileSystemCause(code, systemErrno, StorageFault::folderWriteCause(folder));
    if (cause == 0)
        return;
    // Set at every failure, since relaunch may have changed the project's name.
    storageFault.setProject(name, folder);
    tellStorage(storageFault.failed(cause, write));
}

void DBManager::databaseWritten()
{
    tellStorage(storageFault.written());
}

void DBManager::tellStorage(const std::optional<StorageFault::Notice> &notice)
{
    // Empty is the usual case: StorageFault tells an episode once, so repeated failures and
    // ordinary writes bring nothing to report.
    if (!notice)
        return;
    monitor(notice->event, notice->info);
    // Standard error, and the text log whatever the "log" setting (when its disk takes it).
    if (notice->failure)
        Logger::failure(name, notice->line);
    else
        Logger::notice(name, notice->line);
}

void DBManager::monitor(const QString &event, const QString &info)
{
    // The project's name goes along so that a receiver serving several projects can tell them
    // apart.
    emit AddMonitorRecord(name, monitorRecord(event, info));
}

void DBManager::log(const QString &text) const
{
    // This gate covers request details only; storage notices call Logger directly and are written
    // even when logOn is false.
    if (logOn)
        Logger::write(name, text);
}
