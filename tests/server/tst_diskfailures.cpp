// A project served from a file system that fills up or turns read-only under the running server:
// a small tmpfs, or a loop-mounted ext4 image that an error of its own turns read-only (as a disk
// does after an I/O error). Real clients over every transport; what each of them gets, what is
// told in the monitor, on standard error and in the text log, and what the database holds
// afterwards.

#include "tests/requests/recordwritesfixture.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/loadedserver.h"
#include "tests/support/smallext4.h"
#include "tests/support/smalltmpfs.h"
#include "tests/support/standinrelay/standinrelay.h"
#include "tests/support/stderrcapture.h"
#include "tools/zidoclient/tcpsession.h"

#include "core/settingswriter.h"
#include "server/relayconnection.h"

#include <QtTest>

#include <QSignalSpy>
#include <QSqlQuery>

#include <memory>

namespace {

enum class Disk { Full, ReadOnly };
enum class Transport { LanDtls, LanTcp, RelayDtls, RelayTcp };

// The orders' list by id: their ids and names.
const QByteArray listOrders = "5||;L||;t5||;5||.0||:5||.1||;||;||;1:0:ASC";

// The error answer of a write that the file system refused: its statement failed ("Data write
// error"), or its commit ("Database operation failed").
bool isWriteError(const QByteArray &payload)
{
    return payload == "Data write error" || payload == "Database operation failed";
}

// The orders of the project: 1 Bolts and 2 Nuts; users admin/a and clerk/c with the form 5.
QStringList statements()
{
    QStringList all = RecordWritesFixture::databaseStatements();
    all << "CREATE TABLE t0_1 (f0 INTEGER PRIMARY KEY, f1 TEXT, f2 INTEGER)"
        << "INSERT INTO t0_1 (f1, f2) VALUES ('5', 1), ('5', 2)"
        << "INSERT INTO t5 (f1) VALUES ('Bolts'), ('Nuts')";
    return all;
}

// A stand-in client on one transport: logs in and asks, keeping what it received.
class Client
{
public:
    virtual ~Client() = default;
    // The login's answer (not its acknowledgement).
    virtual bool login(const QString &user, const QString &password, const QString &computer,
                       ClientSession::Answer &answer) = 0;
    // The first answer of answerCode to the request.
    virtual bool ask(qint8 code, const QByteArray &payload, qint8 answerCode,
                     ClientSession::Answer &answer) = 0;
    virtual quint8 id() const = 0;
    QList<ClientSession::Answer> answers;

protected:
    bool firstAnswer(int from, const std::function<bool(const ClientSession::Answer &)> &wanted,
                     ClientSession::Answer &answer)
    {
        return DtlsTestClient::waitFor([&] {
            for (int i = from; i < answers.size(); ++i)
                if (wanted(answers.at(i))) {
                    answer = answers.at(i);
                    return true;
                }
            return false;
        });
    }
};

class DtlsClient : public Client
{
public:
    explicit DtlsClient(quint16 port) { connected = session.connectAndWait(port); }
    bool login(const QString &user, const QString &password, const QString &computer,
               ClientSession::Answer &answer) override
    {
        const bool ok =
            connected &&
            session.login(ClientSession::loginRequest(user, password, "6.0.6", computer), answer);
        answers = session.answers;
        return ok;
    }
    bool ask(qint8 code, const QByteArray &payload, qint8 answerCode,
             ClientSession::Answer &answer) override
    {
        const bool ok = session.ask(code, payload, answerCode, answer);
        answers = session.answers;
        return ok;
    }
    quint8 id() const override { return session.clientId; }

private:
    DtlsTestClient session;
    bool connected = false;
};

// A LAN TCP client, or an internet client through the stand-in relay's client port.
class StreamClient : public Client
{
public:
    explicit StreamClient(quint16 port)
    {
        QObject::connect(&session, &TcpSession::answerReceived, &session,
                         [this](const ClientSession::Answer &a) { answers.append(a); });
        session.connectToServer(QHostAddress::LocalHost, port);
        connected = DtlsTestClient::waitFor([this] { return session.isConnected(); });
    }
    bool login(const QString &user, const QString &password, const QString &computer,
               ClientSession::Answer &answer) override
    {
        if (!connected)
            return false;
        const int from = answers.size();
        session.sendLogin(ClientSession::loginRequest(user, password, "6.0.6", computer));
        return firstAnswer(
            from, [](const ClientSession::Answer &a) { return a.code != Enums::RC_Ack; }, answer);
    }
    bool ask(qint8 code, const QByteArray &payload, qint8 answerCode,
             ClientSession::Answer &answer) override
    {
        const int from = answers.size();
        session.sendRequest(code, payload);
        return firstAnswer(
            from, [answerCode](const ClientSession::Answer &a) { return a.code == answerCode; },
            answer);
    }
    quint8 id() const override { return session.clientId; }

private:
    TcpSession session;
    bool connected = false;
};

// The program folder on a small file system of the test's own, and the project served from it.
class DiskProject
{
public:
    // The file system: ext4 (which an error turns read-only) or a tmpfs (which only fills). On
    // it the whole program folder (its text log too), or only the projects folder.
    explicit DiskProject(bool ext4, bool wholeProgramFolder = true)
    {
        const QString folder =
            wholeProgramFolder ? f.dir.filePath("disk") : f.dir.filePath("Project");
        if (ext4)
            image = std::make_unique<SmallExt4>(f.dir.filePath("image"), folder, 4096);
        else
            tmpfs = std::make_unique<SmallTmpfs>(folder, 2048);
        disk = folder;
        prepared = mounted() && f.prepare(wholeProgramFolder ? folder : f.dir.path());
    }
    ~DiskProject()
    {
        // The server first: the file system is unmounted only once nothing of it is open.
        f.stop();
        relay.reset();
    }

    bool mounted() const { return image ? image->mounted() : tmpfs && tmpfs->mounted(); }
    QString why() const { return image ? image->error() : tmpfs->error(); }

    // The project "Disk" served on loopback, with its users object, for clients of every
    // transport (the relay's over DTLS, or over TCP).
    bool serve(bool relayOverTcp = false)
    {
        if (!prepared)
            return false;
        relay = std::make_unique<StandInRelay>();
        if (!relay->listenDtls({QHostAddress(QStringLiteral("127.0.0.1"))}) ||
            !relay->listenTcp({QHostAddress(QStringLiteral("127.0.0.1"))}) ||
            !relay->listenClients(QHostAddress(QStringLiteral("127.0.0.1"))))
            return false;
        f.settings.relayDtls = QStringList{QStringLiteral("127.0.0.1")};
        f.settings.relayTcp = QStringList{QStringLiteral("127.0.0.1")};
        f.settings.udp = relay->dtlsPort();
        f.settings.relayTcpPort = relay->tcpPort();
        f.settings.tcp = relayOverTcp;
        f.settings.wait = 2;
        return start();
    }

    // Loads and serves the project again (after a stop).
    bool start()
    {
        if (!f.server) {
            f.create(LoadedServer::projectNamed("Disk"))->Load();
            if (!f.server->databaseLoaded())
                return false;
        }
        monitor = std::make_unique<QSignalSpy>(f.server, &DBManager::AddMonitorRecord);
        if (!f.serve() || !f.server->setUsersOid(1))
            return false;
        f.server->relayConnection()->launchSpacingMs = 0;
        return DtlsTestClient::waitFor([this] { return relay->docked(); }) &&
               DtlsTestClient::waitFor(
                   [this] { return f.server->relayConnection()->status() == 1; });
    }

    // Writes the project (before serve()).
    bool write()
    {
        const QString folder = ProjectFixture::write(f.projectsRoot(), "Disk",
                                                     RecordWritesFixture::structureJson(), false);
        return ProjectFixture::writeDatabase(QDir(folder).filePath("Zodi6_0.kdb"), statements());
    }

    bool fail(Disk disk)
    {
        if (disk == Disk::Full)
            return image ? image->fill() : tmpfs->fill();
        return image && image->turnReadOnly();
    }
    bool freeSpace() { return QFile::remove(QDir(diskFolder()).filePath("filler")); }
    // Stops the server, mounts the file system read-write again and starts the project anew.
    bool restartOnRemountedDisk()
    {
        f.stop();
        // The settings edits asked before the stop (the day's stamp) are made after it, and
        // keep their files open meanwhile.
        SettingsWriter::waitForAll();
        return image && image->remount() && start();
    }

    std::unique_ptr<Client> client(Transport transport)
    {
        switch (transport) {
        case Transport::LanDtls:
            return std::make_unique<DtlsClient>(f.server->datagramPort());
        case Transport::LanTcp:
            return std::make_unique<StreamClient>(f.server->tcpPort());
        case Transport::RelayDtls:
        case Transport::RelayTcp:
            return std::make_unique<StreamClient>(relay->clientPort());
        }
        return nullptr;
    }

    // The monitor's records of the database's file system since the start (or the last start),
    // in order: their events, or their infos.
    QStringList events(bool info = false) const
    {
        QStringList texts;
        for (const QList<QVariant> &args : *monitor) {
            const monitorRecord record = args.at(1).value<monitorRecord>();
            if (record.event.contains("the database"))
                texts << (info ? record.info : record.event);
        }
        return texts;
    }

    QString diskFolder() const { return disk; }
    QString projectFolder() const { return QDir(f.projectsRoot()).filePath("Disk"); }

    // The orders as stored ("id:name" in id order) and the database's integrity check, read
    // from the file once the server has let it go.
    bool readBack(QStringList *orders, QString *integrity)
    {
        f.stop();
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("KSQLITE", "readback");
            db.setDatabaseName(QDir(projectFolder()).filePath("Zodi6_0.kdb"));
            db.setConnectOptions("QSQLITE_OPEN_READONLY");
            if (db.open()) {
                QSqlQuery q(db);
                ok = q.exec("SELECT f0, f1 FROM t5 ORDER BY f0");
                while (ok && q.next())
                    *orders << q.value(0).toString() + ":" + q.value(1).toString();
                ok = ok && q.exec("PRAGMA integrity_check") && q.next();
                if (ok)
                    *integrity = q.value(0).toString();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase("readback");
        return ok;
    }

    LoadedServer f;
    std::unique_ptr<StandInRelay> relay;
    std::unique_ptr<QSignalSpy> monitor;

private:
    std::unique_ptr<SmallExt4> image;
    std::unique_ptr<SmallTmpfs> tmpfs;
    QString disk;
    bool prepared = false;
};

// The system's text of the cause, as the program says it (English here).
QString reasonOf(Disk disk)
{
    return disk == Disk::Full ? "No space left on device" : "Read-only file system";
}

} // namespace

Q_DECLARE_METATYPE(Disk)
Q_DECLARE_METATYPE(Transport)

class tst_diskfailures : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void requestsWhileTheDiskFails_data();
    void requestsWhileTheDiskFails();
    void readsGoOnOverEveryTransport_data();
    void readsGoOnOverEveryTransport();
    void textLogBesideTheDiskTellsTheEpisode();
    void loginAfterACommitCutMidway();
    void failedLoginCheckIsNotAWrongPassword();
};

void tst_diskfailures::initTestCase()
{
    qRegisterMetaType<QTcpSocket *>("QTcpSocket*");
    qRegisterMetaType<monitorRecord>("monitorRecord");
}

void tst_diskfailures::requestsWhileTheDiskFails_data()
{
    QTest::addColumn<Disk>("disk");
    QTest::addColumn<QString>("action");
    for (const Disk disk : {Disk::Full, Disk::ReadOnly}) {
        const QString state = disk == Disk::Full ? "full" : "read-only";
        for (const char *action : {"login", "read", "insert", "edit", "delete", "chat"})
            QTest::newRow(qPrintable(QString("%1 while %2").arg(action, state)))
                << disk << QString::fromLatin1(action);
    }
}

// Client A logs in and lists the orders while the disk takes writes; then the disk fails and A
// (or a new client B, for the login) does the row's action twice. Reads and logins go on, a
// write gets its error answer; the monitor and standard error say once what failed and why;
// once the disk takes writes again the write works and that is said once too. The database
// holds every write that was answered as done and nothing else.
void tst_diskfailures::requestsWhileTheDiskFails()
{
    QFETCH(Disk, disk);
    QFETCH(QString, action);
    DiskProject p(disk == Disk::ReadOnly);
    if (!p.mounted())
        QSKIP(qPrintable("no small file system to mount: " + p.why()));
    QVERIFY(p.write());
    QVERIFY(p.serve());

    std::unique_ptr<Client> a = p.client(Transport::LanDtls);
    ClientSession::Answer answer;
    QVERIFY(a->login("admin", "a", "PC-A", answer));
    QCOMPARE(answer.code, qint8(2));
    QVERIFY(a->ask(4, listOrders, 4, answer));
    QVERIFY(answer.payload.contains("Bolts"));

    StderrCapture stderrCapture;
    QVERIFY(p.fail(disk));
    QStringList expected{"1:Bolts", "2:Nuts"};

    for (int attempt = 0; attempt < 2; ++attempt) {
        if (action == "login") {
            std::unique_ptr<Client> b = p.client(Transport::LanDtls);
            QVERIFY(b->login("clerk", "c", "PC-B", answer));
            QCOMPARE(answer.code, qint8(2));
            std::unique_ptr<Client> c = p.client(Transport::LanDtls);
            QVERIFY(c->login("clerk", "wrong", "PC-C", answer));
            QCOMPARE(answer.code, qint8(-100));
        } else if (action == "read") {
            QVERIFY(a->ask(4, listOrders, 4, answer));
            QVERIFY(answer.payload.contains("Bolts"));
            QVERIFY(answer.payload.contains("Nuts"));
        } else if (action == "insert") {
            QVERIFY(a->ask(9, "5||;t5||;1||,Pins||;||;No 3", 9, answer));
            QVERIFY2(isWriteError(answer.payload), answer.payload.constData());
        } else if (action == "edit") {
            QVERIFY(a->ask(10, "5||;t5||;1||,Nails||;||;No 2||;2", 10, answer));
            QVERIFY2(isWriteError(answer.payload), answer.payload.constData());
        } else if (action == "delete") {
            QVERIFY(a->ask(11, "5||;t5||;1||;||;No 1||;", 11, answer));
            QCOMPARE(answer.payload, QByteArray("-106"));
        } else if (action == "chat") {
            const int from = a->answers.size();
            QVERIFY(QMetaObject::invokeMethod(
                p.f.server, "send", Qt::DirectConnection, Q_ARG(uchar, a->id()), Q_ARG(bool, false),
                Q_ARG(uchar, 0), Q_ARG(Enums::RCode, Enums::RCode(3)),
                Q_ARG(QString, QStringLiteral("17||;The disk is being changed"))));
            QVERIFY(a->ask(4, listOrders, 4, answer));
            bool told = false;
            for (int i = from; i < a->answers.size(); ++i)
                told = told || (a->answers.at(i).code == 3 &&
                                a->answers.at(i).payload == "17||;The disk is being changed");
            QVERIFY(told);
        }
        // Reads are answered whatever the row did.
        QVERIFY(a->ask(4, listOrders, 4, answer));
        QVERIFY(answer.payload.contains("Bolts"));
    }

    const bool writes = action == "insert" || action == "edit" || action == "delete";
    const QString said = QString::fromLocal8Bit(stderrCapture.take());
    const QString start = "Writes to the database fail: " + reasonOf(disk);
    if (writes) {
        // Told once for the two failed writes, with the system's reason and the folder.
        QCOMPARE(p.events(), QStringList{start});
        QCOMPARE(p.events(true), QStringList{QDir::toNativeSeparators(p.projectFolder())});
        QCOMPARE(said.count("cannot be written"), 1);
        QVERIFY2(said.contains(reasonOf(disk)), qPrintable(said));
        QVERIFY2(said.contains(QDir::toNativeSeparators(p.projectFolder())), qPrintable(said));
    } else {
        // Reads, logins and messages meet no failure: nothing is told.
        QCOMPARE(p.events(), QStringList());
        QVERIFY2(!said.contains("cannot be"), qPrintable(said));
    }

    // The disk takes writes again: by itself once space is freed; after a read-only turn once
    // the file system is mounted again and the project started anew.
    if (disk == Disk::Full) {
        QVERIFY(p.freeSpace());
    } else {
        a.reset();
        QVERIFY(p.restartOnRemountedDisk());
        a = p.client(Transport::LanDtls);
        QVERIFY(a->login("admin", "a", "PC-A", answer));
        QCOMPARE(answer.code, qint8(2));
    }
    StderrCapture afterCapture;
    QVERIFY(a->ask(9, "5||;t5||;1||,Rivets||;||;No 3", 9, answer));
    QCOMPARE(answer.payload, QByteArray("3"));
    expected << "3:Rivets";
    const QString afterSaid = QString::fromLocal8Bit(afterCapture.take());
    if (writes && disk == Disk::Full) {
        QCOMPARE(p.events(), (QStringList{start, "Writes to the database succeed again"}));
        QCOMPARE(afterSaid.count("succeed again"), 1);
        // The text log lies on the disk that was full: the end of the episode is in it.
        QCOMPARE(p.f.textLog().count("succeed again"), 1);
    } else if (disk == Disk::Full) {
        QCOMPARE(p.events(), QStringList());
    }
    a.reset();

    QStringList orders;
    QString integrity;
    QVERIFY(p.readBack(&orders, &integrity));
    QCOMPARE(orders, expected);
    QCOMPARE(integrity, QString("ok"));
}

void tst_diskfailures::readsGoOnOverEveryTransport_data()
{
    QTest::addColumn<Transport>("transport");
    QTest::newRow("LAN DTLS") << Transport::LanDtls;
    QTest::newRow("LAN TCP") << Transport::LanTcp;
    QTest::newRow("relay over DTLS") << Transport::RelayDtls;
    QTest::newRow("relay over TCP") << Transport::RelayTcp;
}

// The file system turns read-only under the server: on every transport a client that was
// logged in, and one that logs in now, are still answered their reads, and a write gets its
// error answer, as many times as they ask.
void tst_diskfailures::readsGoOnOverEveryTransport()
{
    QFETCH(Transport, transport);
    DiskProject p(true);
    if (!p.mounted())
        QSKIP(qPrintable("no small file system to mount: " + p.why()));
    QVERIFY(p.write());
    QVERIFY(p.serve(transport == Transport::RelayTcp));

    std::unique_ptr<Client> a = p.client(transport);
    ClientSession::Answer answer;
    QVERIFY(a->login("admin", "a", "PC-A", answer));
    QCOMPARE(answer.code, qint8(2));
    QVERIFY(a->ask(9, "5||;t5||;1||,Pins||;||;No 3", 9, answer));
    QCOMPARE(answer.payload, QByteArray("3"));

    QVERIFY(p.fail(Disk::ReadOnly));
    for (int i = 0; i < 3; ++i) {
        QVERIFY(a->ask(9, "5||;t5||;1||,Rivets||;||;No 4", 9, answer));
        QVERIFY2(isWriteError(answer.payload), answer.payload.constData());
        QVERIFY(a->ask(4, listOrders, 4, answer));
        QVERIFY(answer.payload.contains("Pins"));
    }
    std::unique_ptr<Client> b = p.client(transport);
    QVERIFY(b->login("clerk", "c", "PC-B", answer));
    QCOMPARE(answer.code, qint8(2));
    QVERIFY(b->ask(4, listOrders, 4, answer));
    QVERIFY(answer.payload.contains("Pins"));
    QCOMPARE(p.events(), QStringList{"Writes to the database fail: Read-only file system"});
    a.reset();
    b.reset();

    QStringList orders;
    QString integrity;
    QVERIFY(p.readBack(&orders, &integrity));
    QCOMPARE(orders, (QStringList{"1:Bolts", "2:Nuts", "3:Pins"}));
    QCOMPARE(integrity, QString("ok"));
}

// Only the projects folder lies on the disk that fills, the program folder with its text log on
// another: with the "log" setting off the text log gets one line when writes start to fail and
// one when they succeed again, whatever the number of failed writes.
void tst_diskfailures::textLogBesideTheDiskTellsTheEpisode()
{
    DiskProject p(false, false);
    if (!p.mounted())
        QSKIP(qPrintable("no small file system to mount: " + p.why()));
    QVERIFY(p.write());
    QVERIFY(p.serve());
    QVERIFY(!p.f.settings.log);
    std::unique_ptr<Client> a = p.client(Transport::LanDtls);
    ClientSession::Answer answer;
    QVERIFY(a->login("admin", "a", "PC-A", answer));
    QCOMPARE(answer.code, qint8(2));

    QVERIFY(p.fail(Disk::Full));
    for (int i = 0; i < 5; ++i) {
        QVERIFY(a->ask(9, "5||;t5||;1||,Pins||;||;No 3", 9, answer));
        QVERIFY2(isWriteError(answer.payload), answer.payload.constData());
    }
    QVERIFY(p.freeSpace());
    QVERIFY(a->ask(9, "5||;t5||;1||,Rivets||;||;No 3", 9, answer));
    QCOMPARE(answer.payload, QByteArray("3"));
    QVERIFY(a->ask(9, "5||;t5||;1||,Nails||;||;No 4", 9, answer));
    QCOMPARE(answer.payload, QByteArray("4"));

    const QString log = QString::fromUtf8(p.f.textLog());
    QCOMPARE(log.count("cannot be written: No space left on device"), 1);
    QVERIFY2(log.contains(QDir::toNativeSeparators(p.projectFolder())), qPrintable(log));
    QCOMPARE(log.count("succeed again"), 1);
    QVERIFY(log.indexOf("cannot be written") < log.indexOf("succeed again"));
    QCOMPARE(p.events(), (QStringList{"Writes to the database fail: No space left on device",
                                      "Writes to the database succeed again"}));
    a.reset();

    QStringList orders;
    QString integrity;
    QVERIFY(p.readBack(&orders, &integrity));
    QCOMPARE(orders, (QStringList{"1:Bolts", "2:Nuts", "3:Rivets", "4:Nails"}));
    QCOMPARE(integrity, QString("ok"));
}

// The file system turns read-only while a large write has put some of its pages into the
// database file already (its rollback journal holds their old contents): SQLite can read the
// database again only once it has rolled that write back, which needs the disk. Until then a
// login is answered as a failed database operation, never as a wrong password, and the monitor
// says that reads fail and why; mounted again and started anew, the project has the database as
// it was before that write.
void tst_diskfailures::loginAfterACommitCutMidway()
{
    DiskProject p(true);
    if (!p.mounted())
        QSKIP(qPrintable("no small file system to mount: " + p.why()));
    QVERIFY(p.write());
    QVERIFY(p.serve());
    QSqlDatabase db = p.f.server->database();
    QSqlQuery q(db);
    QVERIFY(q.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                   "INSERT INTO t8 (f1, f2) SELECT i, printf('%0300d', i) FROM n"));
    // A cache of a few pages: the update writes most of its pages before its commit.
    QVERIFY(q.exec("PRAGMA cache_size = 5"));
    QVERIFY(db.transaction());
    QVERIFY(q.exec("UPDATE t8 SET f2 = f2 || 'changed'"));
    q.finish();
    QVERIFY(p.fail(Disk::ReadOnly));
    QVERIFY(!db.commit());
    db.rollback();

    for (int i = 0; i < 7; ++i) {
        std::unique_ptr<Client> a = p.client(Transport::LanDtls);
        ClientSession::Answer answer;
        QVERIFY(a->login("admin", "a", "PC-A", answer));
        QCOMPARE(answer.code, DBManager::databaseFailedCode);
        QCOMPARE(QString::fromUtf8(answer.payload), QString("Database operation failed"));
    }
    QCOMPARE(p.events(), QStringList{"Reads of the database fail: Read-only file system"});

    QVERIFY(p.restartOnRemountedDisk());
    std::unique_ptr<Client> a = p.client(Transport::LanDtls);
    ClientSession::Answer answer;
    QVERIFY(a->login("admin", "a", "PC-A", answer));
    QCOMPARE(answer.code, qint8(2));
    QVERIFY(a->ask(4, listOrders, 4, answer));
    QVERIFY(answer.payload.contains("Bolts"));
    a.reset();
    {
        QSqlQuery check(p.f.server->database());
        QVERIFY(check.exec("SELECT count(*) FROM t8 WHERE f2 LIKE '%changed'") && check.next());
        QCOMPARE(check.value(0).toInt(), 0);
    }
    QStringList orders;
    QString integrity;
    QVERIFY(p.readBack(&orders, &integrity));
    QCOMPARE(orders, (QStringList{"1:Bolts", "2:Nuts"}));
    QCOMPARE(integrity, QString("ok"));
}

// A statement of the login's checks that fails is the server's failure: answered as a failed
// database operation, never as a wrong password, and never counted against the address.
void tst_diskfailures::failedLoginCheckIsNotAWrongPassword()
{
    LoadedServer f;
    QVERIFY(f.prepare());
    QVERIFY(f.load("Checks", RecordWritesFixture::structureJson(), statements()));
    QVERIFY(f.serve());
    QVERIFY(f.server->setUsersOid(1));
    QSignalSpy monitor(f.server, &DBManager::AddMonitorRecord);
    // The users' table is gone from under the server: the check of a login cannot run.
    QVERIFY(QSqlQuery(f.server->database()).exec("ALTER TABLE t1 RENAME TO t1_away"));

    DtlsTestClient client;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    ClientSession::Answer answer;
    // More attempts than the throttle lets pass when they fail: none is held.
    for (int i = 0; i < 7; ++i) {
        QVERIFY(
            client.login(ClientSession::loginRequest("admin", "a", "6.0.6", "PC-A"), answer, 2000));
        QCOMPARE(answer.code, DBManager::databaseFailedCode);
        QCOMPARE(answer.code, qint8(-104));
        QCOMPARE(QString::fromUtf8(answer.payload), QString("Database operation failed"));
    }
    QVERIFY(QSqlQuery(f.server->database()).exec("ALTER TABLE t1_away RENAME TO t1"));
    QVERIFY(client.login(ClientSession::loginRequest("admin", "a", "6.0.6", "PC-A"), answer, 2000));
    QCOMPARE(answer.code, qint8(2));
    // Not the file system's failure: nothing of the disk is told.
    for (const QList<QVariant> &args : monitor)
        QVERIFY(!args.at(1).value<monitorRecord>().event.contains("database fail"));
}

QTEST_GUILESS_MAIN(tst_diskfailures)
#include "tst_diskfailures.moc"
