// The end of client sessions: the idle rules on the injected clock, the release of locks and
// subscriptions at every kind of session end, the client list for the relay, the refresh of
// the server's LAN addresses, the idle timer, and a DTLS client that restarts from its port.

#include "core/clock.h"
#include "core/constants.h"
#include "server/relayconnection.h"
#include "server/tcpclient.h"
#include "server/tcpserver.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/insertburst.h"
#include "tests/support/loadedserver.h"
#include "tests/support/noise.h"
#include "tests/support/rawstreamclient.h"
#include "tests/support/slowlink.h"
#include "tests/support/standinrelay/standinrelay.h"

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

QByteArray loginJson(const QString &login = QStringLiteral("ann"),
                     const QString &password = QStringLiteral("secret"))
{
    return QJsonDocument(ClientSession::loginRequest(login, password, QStringLiteral("6.0.6"),
                                                     QStringLiteral("box")))
        .toJson(QJsonDocument::Compact);
}

QByteArray datagramOf(qint8 code, quint8 pn, quint8 id, const QByteArray &payload)
{
    return packetUdp(code, 0, pn, id, payload).toDatagrams(16, 40, {}, 1000).first();
}

QJsonObject jsonOf(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// The descriptors the process holds open.
int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files | QDir::Dirs)
        .size();
}

} // namespace

// A connection on loopback that the server takes for its relay's TCP connection: `side` is the
// server's end of it. The server forgets it before it goes, also when a check fails.
struct RelaySocket
{
    explicit RelaySocket(DBManager *server)
        : server(server)
    {}
    ~RelaySocket()
    {
        if (side)
            server->setRelaySocket(nullptr);
    }
    RelaySocket(const RelaySocket &) = delete;
    RelaySocket &operator=(const RelaySocket &) = delete;

    bool open()
    {
        if (!listener.listen(QHostAddress::LocalHost))
            return false;
        peer.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        if (!DtlsTestClient::waitFor([&] { return listener.hasPendingConnections(); }))
            return false;
        side = listener.nextPendingConnection();
        server->setRelaySocket(side);
        return true;
    }
    // The head of the frame (its 8 bytes past the length) written as the relay does, once the
    // server's end has them.
    bool writeHead(const QByteArray &frame)
    {
        peer.write(frame.mid(4, 8));
        return DtlsTestClient::waitFor([&] { return side->bytesAvailable() >= 8; });
    }

    DBManager *server;
    QTcpServer listener;
    QTcpSocket peer;
    QTcpSocket *side = nullptr;
};

class tst_sessionend : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void datagramIdleRules_data();
    void datagramIdleRules();
    void tcpAndInternetIdleRules_data();
    void tcpAndInternetIdleRules();
    void everySessionEndFreesLocksAndSubscriptions_data();
    void everySessionEndFreesLocksAndSubscriptions();
    void cleaningSeveralSendsOneList();
    void clientListCountsBothLanTables();
    void addressChangeFlaggedForOneTick();
    void idleTimerRunsFromWork();
    void clientRestartingFromItsPortLogsInAgain();
    void loginWithoutIdReplacesTheSessionOfItsPort();
    void servedClientIsNotIdle_data();
    void servedClientIsNotIdle();
    void everyEndIsToldOnTheLan_data();
    void everyEndIsToldOnTheLan();
    void endedConnectionCostsNoMoreThanItHeld_data();
    void endedConnectionCostsNoMoreThanItHeld();
    void stopTellsATcpClientDownloading();
    void datagramDownloadOutlivesTheHeartbeat();
    void silentClientIsEndedWhilePushesComeIn_data();
    void silentClientIsEndedWhilePushesComeIn();
    void idleClientBehindADroppedFrameEndsAtItsLimit();
    void onlyResendsOfAKeptAnswerAreWork_data();
    void onlyResendsOfAKeptAnswerAreWork();
    void uploadKeepsItsSession_data();
    void uploadKeepsItsSession();
    void uploadPaceDecidesItsSession_data();
    void uploadPaceDecidesItsSession();
    void stalledSenderGetsBackedOffRequests_data();
    void stalledSenderGetsBackedOffRequests();
    void uploadsPastTheBound_data();
    void uploadsPastTheBound();
    void tcpFramePastTheBoundIsSkipped_data();
    void tcpFramePastTheBoundIsSkipped();
    void strangersLeaveTheSessionsTheirRoom();
    void relayStrangerPastItsRoomIsTold();
    void slowSendersHoldTheirShare_data();
    void slowSendersHoldTheirShare();
    void stoppedUploadGivesItsRoomBack_data();
    void stoppedUploadGivesItsRoomBack();
    void stoppedRelayFrameIsSkipped();
    void givenUpMessagesFollowedByRequests_data();
    void givenUpMessagesFollowedByRequests();
    void tooLongIsTold_data();
    void tooLongIsTold();

private:
    // A fresh project of the tests (an inactivity limit of one minute), loaded with `f.settings`.
    bool loadProject();
    void feed(const QByteArray &datagram, quint16 port = 5000);
    quint8 loginFrom(quint16 port);
    // Logs a client in over LAN datagrams (from `port`) or through the relay's datagrams from
    // 127.0.0.9 (as `relayId`); its id.
    quint8 loginClient(bool internet, quint16 port = 5000, quint8 relayId = 5);
    // Whether the server has the session of that id.
    bool present(bool internet, quint8 id) const;
    QList<int> sessionActions();
    int clientLists() const;
    void tick();
    // A measurement (ZIDO_FULL_SIZE=1), not a check: the ended connection's peer writes 400 MiB
    // at 4 MiB/s and takes 64 KiB every 25 s; the process's memory meanwhile, on real time.
    void measureEndedConnection(RawStreamClient &client);
    // Logs the client in over TCP with a small receive buffer; its connection on the server.
    TcpClient *loggedInConnection(RawStreamClient &client, quint8 &id);
    // Logs a client in on the transport (0 LAN datagrams, 1 LAN TCP on a real listener, the
    // clock then moving on from the login, 2 the relay's datagrams, 3 the relay's TCP frames);
    // its id, 0 when it did not log in.
    quint8 loginOn(int transport, RawStreamClient &tcp, QPointer<TcpClient> &connection);
    // Whether the session that loginOn() made on the transport goes on.
    bool presentOn(int transport, quint8 id) const;
    // A lock request of record 1 of object 1, some 400 000 bytes that do not compress.
    static QByteArray lockRequestPayload();
    // Serves the project on real listeners with a resource file of `bytes` (large.bin).
    QByteArray serveWithResource(int bytes);
    // Serves the project of the record writes on real listeners, on real time: without a relay
    // (`relay` null), or docked at the stand-in relay (listening on loopback) over TCP
    // (through `tcpPort` when not 0) or DTLS, whose heartbeats never lose it to a moved clock. A
    // relay already listening keeps its ports.
    bool serveRecordWrites(std::unique_ptr<StandInRelay> &relay, bool overTcp, quint16 tcpPort = 0);
    bool writeResource(const QString &name, const QByteArray &content);

    LoadedServer f;
    int projectCount = 0;
    quint8 nextPN = 1;
};

void tst_sessionend::initTestCase()
{
    QVERIFY(f.prepare());
}

void tst_sessionend::init()
{
    QVERIFY(loadProject());
}

bool tst_sessionend::loadProject()
{
    QStringList statements = ProjectFixture::defaultStatements();
    statements << QStringLiteral("CREATE TABLE t0_1 (f0 INTEGER PRIMARY KEY, f1 TEXT, f2 INTEGER)")
               << QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('1', 1)");
    dbOwn project = LoadedServer::projectNamed(QStringLiteral("End%1").arg(++projectCount));
    // An inactivity limit of one minute.
    project.inactivity = 1;
    if (!f.load(project, LoadedServer::defaultStructure(), statements))
        return false;
    f.server->setAcceptedVersions({});
    f.server->setLogEnabled(true);
    f.server->setHostAddressSource([] { return QList<QHostAddress>(); });
    Clock::setNow(QDateTime(QDate(2026, 3, 2), QTime(9, 0)));
    nextPN = 1;
    return true;
}

void tst_sessionend::cleanup()
{
    Clock::reset();
    f.stop();
    f.settings = Settings();
    f.settings.relayDtls.clear();
}

void tst_sessionend::feed(const QByteArray &datagram, quint16 port)
{
    QVERIFY(QMetaObject::invokeMethod(
        f.server, "lanDatagramReceived", Qt::DirectConnection, Q_ARG(QByteArray, datagram),
        Q_ARG(QString, QStringLiteral("127.0.0.1")), Q_ARG(ushort, port)));
}

quint8 tst_sessionend::loginFrom(quint16 port)
{
    const int before = f.sent.size();
    feed(datagramOf(Enums::RC_Login, nextPN++, 0, loginJson()), port);
    for (int i = before; i < f.sent.size(); ++i)
        if (f.sent.at(i).code == Enums::RC_Login)
            return f.sent.at(i).clientId;
    return 0;
}

quint8 tst_sessionend::loginClient(bool internet, quint16 port, quint8 relayId)
{
    if (!internet)
        return loginFrom(port);
    const packetUdp login(Enums::RC_FromClient, Enums::RC_Login, nextPN++, relayId, loginJson());
    f.server->relayDatagramReceived(login.toDatagrams(16, 40, {}, 1000).first(),
                                    QStringLiteral("127.0.0.9"), 9100);
    return relayId;
}

bool tst_sessionend::present(bool internet, quint8 id) const
{
    return internet ? f.server->midClientById(id) != nullptr
                    : f.server->lanClientById(id) != nullptr;
}

QList<int> tst_sessionend::sessionActions()
{
    QList<int> actions;
    QSqlQuery q(f.server->dataLogDatabase());
    if (!q.exec(QStringLiteral("SELECT action FROM log ORDER BY rowid")))
        return actions;
    while (q.next())
        actions.append(q.value(0).toInt());
    return actions;
}

int tst_sessionend::clientLists() const
{
    int n = 0;
    for (const SentDatagram &d : f.sent)
        n += d.path == DBManager::DatagramPath::Relay && d.code == Enums::RC_ClientList;
    return n;
}

void tst_sessionend::tick()
{
    QVERIFY(QMetaObject::invokeMethod(f.server, "cleanIdleClients", Qt::DirectConnection));
}

void tst_sessionend::datagramIdleRules_data()
{
    QTest::addColumn<int>("everySeconds"); // a packet every so many seconds (0: none)
    QTest::addColumn<bool>("requests");    // the packets are requests, else pings
    QTest::addColumn<int>("tickAt");       // seconds after the login
    QTest::addColumn<QString>("logLine");  // empty: the session stays

    QTest::newRow("pings every 20 s, no request for 70 s")
        << 20 << false << 70 << "clean LAN UDP client - delta hb/work: 10/70.";
    QTest::newRow("pings every 20 s for 60 s stay") << 20 << false << 60 << "";
    QTest::newRow("silent for 26 s")
        << 0 << false << 26 << "clean LAN UDP client - delta hb/work: 26/26.";
    QTest::newRow("silent for 25 s stays") << 0 << false << 25 << "";
    QTest::newRow("pings that stop after 40 s, tick at 66 s")
        << 20 << false << 66 << "clean LAN UDP client - delta hb/work: 26/66.";
    QTest::newRow("a request every 20 s for 100 s stays") << 20 << true << 100 << "";
}

void tst_sessionend::datagramIdleRules()
{
    QFETCH(int, everySeconds);
    QFETCH(bool, requests);
    QFETCH(int, tickAt);
    QFETCH(QString, logLine);
    const quint8 id = loginFrom(5000);
    QCOMPARE(id, quint8(2));
    QVERIFY(f.server->lockRecord(id, false, QStringLiteral("1||:1")).isEmpty());
    const int lists = clientLists();

    int at = 0;
    // Pings stop after 40 s in the row that says so.
    const int lastPacketAt = QTest::currentDataTag() == QByteArray("pings that stop after 40 s, "
                                                                   "tick at 66 s")
                                 ? 40
                                 : tickAt;
    while (everySeconds > 0 && at + everySeconds <= lastPacketAt) {
        Clock::advance(everySeconds * 1000);
        at += everySeconds;
        if (requests)
            feed(datagramOf(4, nextPN++, id, "|||"));
        else
            feed(datagramOf(Enums::RC_Ping, 0, id, "ping"));
    }
    Clock::advance((tickAt - at) * 1000);
    tick();

    if (logLine.isEmpty()) {
        QCOMPARE(f.server->lanClientCount(), 1);
        QCOMPARE(sessionActions(), QList<int>{2});
        QCOMPARE(clientLists(), lists);
        return;
    }
    QCOMPARE(f.server->lanClientCount(), 0);
    QCOMPARE(sessionActions(), (QList<int>{2, 1003}));
    const QString log = QString::fromUtf8(f.textLog());
    QVERIFY2(log.contains(logLine), qPrintable(log.right(400)));
    QVERIFY(f.server->recordLocks().isEmpty());
    // One client list for the tick.
    QCOMPARE(clientLists(), lists + 1);
}

void tst_sessionend::tcpAndInternetIdleRules_data()
{
    QTest::addColumn<int>("idleSeconds");
    QTest::addColumn<bool>("ended");
    QTest::newRow("60 s without a request stay") << 60 << false;
    QTest::newRow("61 s without a request are ended") << 61 << true;
}

void tst_sessionend::tcpAndInternetIdleRules()
{
    QFETCH(int, idleSeconds);
    QFETCH(bool, ended);
    // A TCP connection and two internet clients, as their logins leave them; their last
    // requests are now. Neither kind has a heartbeat rule.
    auto *connection = new TcpClient(f.server);
    connection->id = 2;
    connection->login = QStringLiteral("ann");
    f.server->addTcpClient(2, connection);
    for (quint8 id : {3, 7}) {
        auto *remote = new VirtClient(id, QStringLiteral("127.0.0.2"), 6000, f.server);
        remote->login = QStringLiteral("remote");
        f.server->addMidClient(id, remote);
    }
    f.server->subscribe(7, true, 3);
    const QString lastRequest = Clock::now().toString(QStringLiteral("HH:mm:ss"));
    Clock::advance(idleSeconds * 1000);
    tick();

    QCOMPARE(f.server->tcpClientCount(), ended ? 0 : 1);
    QCOMPARE(f.server->midClientCount(), ended ? 0 : 2);
    QCOMPARE(clientLists(), ended ? 1 : 0);
    if (!ended)
        return;
    QCOMPARE(sessionActions(), (QList<int>{1003, 1003, 1003}));
    QVERIFY(f.server->subscriptions().isEmpty());
    const QString log = QString::fromUtf8(f.textLog());
    QVERIFY(log.contains(QStringLiteral("clean LAN TCP client - deltaSecs: 61")));
    QVERIFY(log.contains(QStringLiteral("clean mid client - lat: ") + lastRequest));
    const QJsonObject list = jsonOf(f.sentOn(DBManager::DatagramPath::Relay).last().payload);
    QCOMPARE(list.value("CL").toString(), QStringLiteral("0"));
    QCOMPARE(list.value("CI").toString(), QString());
}

void tst_sessionend::everySessionEndFreesLocksAndSubscriptions_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("action");
    QTest::addColumn<bool>("listSent");

    QTest::newRow("goodbye") << "goodbye" << 1000 << true;
    // A login under the session's id ends it, told, and is answered on its own: refused here,
    // so the relay hears the list without the session.
    QTest::newRow("a login again") << "login" << 1003 << true;
    QTest::newRow("idle cleaning") << "idle" << 1003 << true;
    QTest::newRow("the window ends it") << "window" << 1003 << true;
    QTest::newRow("the client restarted its DTLS session") << "restart" << 1000 << true;
    QTest::newRow("the server stops") << "stop" << 1003 << false;
}

void tst_sessionend::everySessionEndFreesLocksAndSubscriptions()
{
    QFETCH(QString, event);
    QFETCH(int, action);
    QFETCH(bool, listSent);
    const quint8 id = loginFrom(5000);
    const quint8 other = loginFrom(5001);
    QCOMPARE(id, quint8(2));
    QCOMPARE(other, quint8(3));
    QVERIFY(f.server->lockRecord(id, false, QStringLiteral("1||:1")).isEmpty());
    f.server->subscribe(id, false, 3);
    f.server->subscribe(other, false, 3);
    const int lists = clientLists();
    QSignalSpy exits(f.server, &DBManager::ClientExit);

    if (event == QLatin1String("goodbye")) {
        feed(datagramOf(Enums::RC_ClientGoodbye, nextPN++, id, {}));
    } else if (event == QLatin1String("login")) {
        feed(datagramOf(Enums::RC_Login, nextPN++, id, loginJson("ann", "wrong")));
    } else if (event == QLatin1String("idle")) {
        // Only the other client keeps sending.
        Clock::advance(20000);
        feed(datagramOf(Enums::RC_Ping, 0, other, "ping"), 5001);
        Clock::advance(10000);
        tick();
    } else if (event == QLatin1String("window")) {
        QVERIFY(QMetaObject::invokeMethod(f.server, "cleanLANClients", Qt::DirectConnection,
                                          Q_ARG(QList<quint8>, {id}), Q_ARG(bool, true)));
    } else if (event == QLatin1String("restart")) {
        QVERIFY(QMetaObject::invokeMethod(f.server, "dtlsPeerRestarted", Qt::DirectConnection,
                                          Q_ARG(QString, QStringLiteral("127.0.0.1")),
                                          Q_ARG(ushort, 5000)));
    } else {
        f.server->setDatagramTap(nullptr);
        f.server->preparingToDie();
        QVERIFY(f.server->recordLocks().isEmpty());
        QVERIFY(f.server->subscriptions().isEmpty());
        QCOMPARE(exits.count(), 2);
        return;
    }

    QVERIFY(!f.server->lanClientById(id));
    QCOMPARE(exits.count(), 1);
    QCOMPARE(sessionActions(), (QList<int>{2, 2, action}));
    QCOMPARE(clientLists(), lists + (listSent ? 1 : 0));
    QVERIFY(f.server->recordLocks().isEmpty());
    QCOMPARE(f.server->subscriptions().size(), 1);
    QVERIFY(f.server->subscriptions().contains(qMakePair(other, false)));
    // The other client can lock the record at once.
    QVERIFY(f.server->lockRecord(other, false, QStringLiteral("1||:1")).isEmpty());
    // Ending the same id again repeats only the clean-up.
    QVERIFY(QMetaObject::invokeMethod(f.server, "cleanLANClients", Qt::DirectConnection,
                                      Q_ARG(QList<quint8>, {id}), Q_ARG(bool, false)));
    QCOMPARE(sessionActions().size(), 3);
    QCOMPARE(exits.count(), 1);
}

void tst_sessionend::cleaningSeveralSendsOneList()
{
    const QList<quint8> ids{loginFrom(5000), loginFrom(5001), loginFrom(5002)};
    QCOMPARE(ids, (QList<quint8>{2, 3, 4}));
    int lists = clientLists();
    QVERIFY(QMetaObject::invokeMethod(f.server, "cleanLANClients", Qt::DirectConnection,
                                      Q_ARG(QList<quint8>, ids.mid(0, 2)), Q_ARG(bool, true)));
    QCOMPARE(clientLists(), lists + 1);
    QCOMPARE(jsonOf(f.sentOn(DBManager::DatagramPath::Relay).last().payload).value("CL"),
             QJsonValue(QStringLiteral("1")));
    lists = clientLists();
    QVERIFY(QMetaObject::invokeMethod(f.server, "cleanLANClients", Qt::DirectConnection,
                                      Q_ARG(QList<quint8>, {ids.at(2)}), Q_ARG(bool, false)));
    QCOMPARE(clientLists(), lists);
    QCOMPARE(f.server->lanClientCount(), 0);
    QCOMPARE(sessionActions(), (QList<int>{2, 2, 2, 1003, 1003, 1003}));
}

void tst_sessionend::clientListCountsBothLanTables()
{
    QSignalSpy lists(f.server, &DBManager::clientListReady);
    f.addLanClient(2);
    auto *connection = new TcpClient(f.server);
    connection->id = 4;
    f.server->addTcpClient(4, connection);
    for (quint8 id : {7, 3})
        f.server->addMidClient(id, new VirtClient(id, QStringLiteral("127.0.0.2"), 6000, f.server));
    const QJsonObject list = jsonOf(f.server->clientListText());
    QCOMPARE(list.size(), 3);
    QCOMPARE(list.value("N").toString(), f.server->projectName());
    QCOMPARE(list.value("CL").toString(), QStringLiteral("2"));
    QCOMPARE(list.value("CI").toString(), QStringLiteral("3,7"));
    for (const auto &value : list)
        QVERIFY(value.isString());

    // Sent on the relay's path, and offered to whoever carries it.
    f.sent.clear();
    f.server->sendClientList();
    QCOMPARE(lists.count(), 1);
    QCOMPARE(lists.first().first().toByteArray(), f.server->clientListText());
    QCOMPARE(f.sent.size(), 1);
    QCOMPARE(f.sent.first().path, DBManager::DatagramPath::Relay);
    QCOMPARE(f.sent.first().code, qint8(108));
    QCOMPARE(f.sent.first().clientId, quint8(0));
    QCOMPARE(f.sent.first().clientPN, quint8(0));
    QCOMPARE(f.sent.first().interval, quint8(1));
    QCOMPARE(f.sent.first().payload, f.server->clientListText());
}

void tst_sessionend::addressChangeFlaggedForOneTick()
{
    QHostAddress linkLocal(QStringLiteral("fe80::1:2"));
    linkLocal.setScopeId(QStringLiteral("eth0"));
    QList<QHostAddress> addresses{QHostAddress(QStringLiteral("192.168.1.5")),
                                  QHostAddress(QStringLiteral("127.0.0.1")), linkLocal,
                                  QHostAddress(QStringLiteral("2001:db8::1")),
                                  QHostAddress(QStringLiteral("::1"))};
    f.server->setHostAddressSource([&addresses] { return addresses; });
    QByteArray expected6;
    {
        QDataStream out(&expected6, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_2);
        out << linkLocal;
    }

    tick();
    QVERIFY(f.server->lanAddressesChanged());
    QCOMPARE(f.server->lanIpv4Blob(), QByteArray::fromHex("c0a80105"));
    QCOMPARE(f.server->lanIpv6Blob(), expected6);
    QCOMPARE(expected6.at(0), char(1)); // the protocol byte of an IPv6 address
    tick();
    QVERIFY(!f.server->lanAddressesChanged());

    // A second IPv4 address: flagged at the next tick only.
    addresses.append(QHostAddress(QStringLiteral("10.0.0.7")));
    tick();
    QVERIFY(f.server->lanAddressesChanged());
    QCOMPARE(f.server->lanIpv4Blob(), QByteArray::fromHex("c0a801050a000007"));
    tick();
    QVERIFY(!f.server->lanAddressesChanged());
    // The link-local address goes away.
    addresses.removeAll(linkLocal);
    tick();
    QVERIFY(f.server->lanAddressesChanged());
    QVERIFY(f.server->lanIpv6Blob().isEmpty());
    tick();
    QVERIFY(!f.server->lanAddressesChanged());
}

void tst_sessionend::idleTimerRunsFromWork()
{
    QCOMPARE(f.server->idleCleaningInterval(), 0);
    f.server->work();
    QCOMPARE(f.server->idleCleaningInterval(), DBManager::defaultIdleCleaningMs);
    QCOMPARE(DBManager::defaultIdleCleaningMs, 10000);
    // The relay connection re-arms it on a TCP dock.
    f.server->setIdleCleaningInterval(60000);
    QCOMPARE(f.server->idleCleaningInterval(), 60000);
}

// A login repeated because its answer was lost comes without an id over the same DTLS session:
// the first session must not keep an id, locks and subscriptions until idle cleaning.
void tst_sessionend::loginWithoutIdReplacesTheSessionOfItsPort()
{
    const quint8 first = loginFrom(5000);
    QVERIFY(first != 0);
    QVERIFY(f.server->lockRecord(first, false, QStringLiteral("1||:1")).isEmpty());
    f.server->subscribe(first, false, 3);
    const quint8 other = loginFrom(5001);

    const quint8 second = loginFrom(5000);
    QVERIFY(second != 0);
    QCOMPARE(f.server->lanClientCount(), 2);
    QVERIFY(f.server->lanClientById(second));
    QVERIFY(first == second || !f.server->lanClientById(first));
    QVERIFY(f.server->recordLocks().isEmpty());
    QVERIFY(!f.server->subscriptions().contains(qMakePair(first, false)));
    QCOMPARE(sessionActions(), (QList<int>{2, 2, 1003, 2}));
    // The other client's session is untouched.
    QVERIFY(f.server->lanClientById(other));
}

void tst_sessionend::clientRestartingFromItsPortLogsInAgain()
{
    Clock::reset();
    QVERIFY(f.serve());
    ClientSession::Answer answer;
    auto first = std::make_unique<DtlsTestClient>();
    QVERIFY(first->connectAndWait(f.server->datagramPort()));
    QVERIFY(first->login(ClientSession::loginRequest(QStringLiteral("ann"), QString(),
                                                     QStringLiteral("6.0.6"), QStringLiteral("a")),
                         answer));
    QCOMPARE(answer.code, qint8(2));
    const quint16 port = first->localPort();
    QVERIFY(f.server->lockRecord(2, false, QStringLiteral("1||:1")).isEmpty());
    // The client crashes: no goodbye, no close alert; it starts again on the same port.
    first->abandon();
    first.reset();

    DtlsTestClient again;
    again.localPortWanted = port;
    QVERIFY(again.connectAndWait(f.server->datagramPort()));
    QCOMPARE(again.localPort(), port);
    QVERIFY(again.login(ClientSession::loginRequest(QStringLiteral("ann"), QString(),
                                                    QStringLiteral("6.0.6"), QStringLiteral("a")),
                        answer));
    QCOMPARE(answer.code, qint8(2));
    // The old session ended as a lost connection's does; its id and lock are free.
    QCOMPARE(jsonOf(answer.payload).value("CID").toString(), QStringLiteral("2"));
    QCOMPARE(f.server->lanClientCount(), 1);
    QCOMPARE(f.server->datagramListener()->peerCount(), 1);
    QCOMPARE(sessionActions(), (QList<int>{2, 1000, 2}));
    QVERIFY(f.server->recordLocks().isEmpty());
    // And the new session is served.
    QVERIFY(again.ask(4, "|||", 4, answer));
}

void tst_sessionend::measureEndedConnection(RawStreamClient &client)
{
    const auto resident = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return qint64(0);
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
        return qint64(0);
    };
    Clock::reset();
    client.bytesPerSecond = 64 * 1024 / 25;
    const qint64 before = resident();
    qint64 peak = before;
    const QByteArray chunk(64 * 1024, 'j');
    qint64 written = 0;
    qint64 closedAt = -1;
    QElapsedTimer took;
    took.start();
    while (written < (qint64(400) << 20) && took.elapsed() < 130000) {
        while (written < took.elapsed() * (4 << 20) / 1000) {
            const qint64 n = client.sendNow(chunk, 0);
            if (n <= 0)
                break;
            written += n;
        }
        client.readNow();
        DtlsTestClient::waitFor([] { return false; }, 10);
        peak = qMax(peak, resident());
        if (closedAt < 0 && f.server->tcpClientCount() == 0 &&
            f.server->endedConnectionCount() == 0)
            closedAt = took.elapsed();
        if (closedAt >= 0 && took.elapsed() > closedAt + 3000)
            break;
    }
    qInfo("ended connection: %lld MiB written in %lld ms, closed after %lld ms, memory %lld MiB "
          "before, %lld MiB at most (+%lld MiB)",
          written >> 20, took.elapsed(), closedAt, before >> 20, peak >> 20, (peak - before) >> 20);
    QVERIFY(closedAt >= 0);
}

TcpClient *tst_sessionend::loggedInConnection(RawStreamClient &client, quint8 &id)
{
    client.receiveBuffer = 64 * 1024;
    if (!client.connectTo(f.server->tcpPort()))
        return nullptr;
    id = client.login(ClientSession::loginRequest("ann", "", "6.0.6", "T"));
    for (TcpClient *c : f.server->tcpListener()->connections())
        if (id >= 2 && c->id == id)
            return c;
    return nullptr;
}

quint8 tst_sessionend::loginOn(int transport, RawStreamClient &tcp, QPointer<TcpClient> &connection)
{
    if (transport != 1)
        return loginClient(transport >= 2);
    Clock::reset();
    if (!f.serve())
        return 0;
    quint8 id = 0;
    connection = loggedInConnection(tcp, id);
    if (!connection)
        return 0;
    Clock::setNow(QDateTime::currentDateTime());
    return id;
}

bool tst_sessionend::presentOn(int transport, quint8 id) const
{
    return transport == 1 ? f.server->tcpClientCount() == 1 : present(transport >= 2, id);
}

QByteArray tst_sessionend::lockRequestPayload()
{
    return QByteArray("1||;x||;0||;1||:1") + '\0' + incompressibleBytes(400 * 1000 - 200);
}

QByteArray tst_sessionend::serveWithResource(int bytes)
{
    Clock::reset();
    if (!f.serve())
        return QByteArray();
    const QString folder = f.projectsRoot() + "/" + f.server->projectName() + "/_resource";
    QDir().mkpath(folder);
    QFile file(folder + "/large.bin");
    const QByteArray content = incompressibleBytes(bytes);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QByteArray();
    return content;
}

// With an inactivity limit of 1 s (scaled from the project's minute), a client being served is
// active while its answer leaves and it takes it: a TCP client that pauses (for less than the
// limit) before it reads its answer, and a fresh datagram client receiving a paced answer (16 ms
// a part), are neither ended, and both answers arrive whole; once nothing is asked or leaves for
// the limit, the session ends and the client is told. (A peer that takes nothing for the whole
// limit is idle: silentClientIsEndedWhilePushesComeIn.)
void tst_sessionend::servedClientIsNotIdle_data()
{
    QTest::addColumn<bool>("overTcp");
    QTest::newRow("LAN TCP, read late and slowly") << true;
    QTest::newRow("LAN DTLS, paced download") << false;
}

void tst_sessionend::servedClientIsNotIdle()
{
    QFETCH(bool, overTcp);
    const QByteArray content = serveWithResource(overTcp ? 8 * 1024 * 1024 : 160 * 1000);
    QVERIFY(!content.isEmpty());
    f.server->setIdleLimitSeconds(1);
    const QByteArray told = "16||;The session has ended after a period of inactivity";
    QElapsedTimer took;
    int ticks = 0;
    const auto tickWhile = [&](const std::function<bool()> &going, int ms) {
        took.start();
        while (going() && took.elapsed() < ms) {
            DtlsTestClient::waitFor([] { return false; }, 100);
            tick();
            ++ticks;
        }
    };
    if (overTcp) {
        RawStreamClient client;
        client.receiveBuffer = 64 * 1024;
        QVERIFY(client.connectTo(f.server->tcpPort()));
        const quint8 id = client.login(ClientSession::loginRequest("ann", "", "6.0.6", "T"));
        QVERIFY(id >= 2);
        QVERIFY(client.sendAll(packetTcp(44, 0, 5, id, "large.bin").toFrame()));
        // It reads nothing for 1.5 s, the idle ticks running: its peer took nothing since the
        // first tick, but not for the whole limit (ages are whole seconds).
        tickWhile([] { return true; }, 1500);
        QCOMPARE(f.server->tcpClientCount(), 1);
        // Then it reads, in small steps.
        QVERIFY(client.readUntil([&] { return client.count(44) == 1; }, 60000));
        QCOMPARE(f.server->tcpClientCount(), 1);
        for (const auto &a : client.answers)
            if (a.code == 44)
                QVERIFY(a.payload == content);
        // Nothing more: idle, ended and told, then the connection closes.
        QVERIFY(client.readUntil(
                    [&] {
                        tick();
                        return false;
                    },
                    4000) ||
                client.serverClosed);
        QCOMPARE(f.server->tcpClientCount(), 0);
        QVERIFY(client.serverClosed);
        QCOMPARE(client.answers.last().code, qint8(3));
        QCOMPARE(client.answers.last().payload, told);
        return;
    }
    f.server->datagramQueue()->paced = true;
    DtlsTestClient client;
    QVERIFY(client.connectAndLogIn(f.server->datagramPort(), "ann", "", "U"));
    QSignalSpy closed(&client, &ClientSession::closedByServer);
    const quint8 pn = client.sendRequest(44, "large.bin");
    // 160 parts at 16 ms: some 2.6 s, past the limit; it only takes (no request, no ping).
    ClientSession::Answer answer;
    tickWhile([&] { return client.count(44) == 0; }, 30000);
    QCOMPARE(f.server->lanClientCount(), 1);
    QVERIFY(client.waitAnswer(44, pn, answer));
    QVERIFY(answer.payload == content);
    QVERIFY(ticks > 15);
    // Nothing more: idle, ended and told, then the close alert.
    tickWhile([&] { return f.server->lanClientCount() == 1; }, 4000);
    QCOMPARE(f.server->lanClientCount(), 0);
    QVERIFY(client.waitAnswer(3, 0, answer));
    QCOMPARE(answer.payload, told);
    QVERIFY(DtlsTestClient::waitFor([&] { return closed.count() == 1; }));
}

// Every end of a LAN session the server decides is told on the client's own transport: the
// notice that ends a session, then the DTLS close alert or the TCP connection's close. A stop
// (SIGTERM, Exit, the window's Stop) and a new login over the session; idle cleaning above.
void tst_sessionend::everyEndIsToldOnTheLan_data()
{
    QTest::addColumn<bool>("overTcp");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QByteArray>("notice");
    for (bool overTcp : {false, true}) {
        const QString t = overTcp ? "TCP" : "DTLS";
        QTest::newRow(qPrintable(t + ", stop"))
            << overTcp << "stop" << QByteArray("16||;The project has been stopped on the server");
        QTest::newRow(qPrintable(t + ", new login")) << overTcp << "new login"
                                                     << QByteArray("16||;The session has been "
                                                                   "replaced by a new login");
    }
}

void tst_sessionend::everyEndIsToldOnTheLan()
{
    QFETCH(bool, overTcp);
    QFETCH(QString, end);
    QFETCH(QByteArray, notice);
    QVERIFY(!serveWithResource(10).isEmpty());
    const auto endIt = [&](const std::function<void()> &newLogin) {
        if (end == "stop")
            QVERIFY(QMetaObject::invokeMethod(f.server, "preparingToDie", Qt::DirectConnection));
        else
            newLogin();
    };
    if (overTcp) {
        RawStreamClient client;
        QVERIFY(client.connectTo(f.server->tcpPort()));
        const quint8 id = client.login(ClientSession::loginRequest("ann", "", "6.0.6", "T"));
        QVERIFY(id >= 2);
        endIt([&] {
            QVERIFY(client.sendAll(
                packetTcp(Enums::RC_Login, 0, 0, id,
                          QJsonDocument(ClientSession::loginRequest("ann", "", "6.0.6", "T"))
                              .toJson(QJsonDocument::Compact))
                    .toFrame()));
        });
        if (end == "new login") {
            // The login is answered on the connection, after the notice: a new session.
            const int from = client.answers.size();
            QVERIFY(client.readUntil([&] {
                for (int i = from; i < client.answers.size(); ++i)
                    if (client.answers.at(i).code == Enums::RC_Login)
                        return true;
                return false;
            }));
            QVERIFY(!client.serverClosed && !client.failed);
            QCOMPARE(client.answers.at(from).code, qint8(3));
            QCOMPARE(client.answers.at(from).payload, notice);
            QCOMPARE(f.server->tcpClientCount(), 1);
            return;
        }
        QVERIFY(client.readUntil([] { return false; }, 5000) || client.serverClosed);
        QVERIFY(client.serverClosed);
        QVERIFY(!client.failed);
        QCOMPARE(client.answers.last().code, qint8(3));
        QCOMPARE(client.answers.last().payload, notice);
        return;
    }
    DtlsTestClient client;
    QVERIFY(client.connectAndLogIn(f.server->datagramPort(), "ann", "", "U"));
    QSignalSpy closed(&client, &ClientSession::closedByServer);
    const quint8 id = client.clientId;
    endIt([&] {
        client.sendDatagram(packetUdp(Enums::RC_Login, 0, 7, id, loginJson("ann", ""))
                                .toDatagrams(16, 40, {}, 1000)
                                .first());
    });
    ClientSession::Answer answer;
    QVERIFY(client.waitAnswer(3, 0, answer));
    QCOMPARE(answer.payload, notice);
    if (end == "stop")
        QVERIFY(DtlsTestClient::waitFor([&] { return closed.count() == 1; }));
}

// An ended LAN TCP connection whose peer keeps writing and barely reads: once its session has
// ended (a frame of a bad length), with a large answer partly written,
// nothing more of it is read into memory (its peer can write no more than the system's buffers
// hold), what it still holds is charged to the project's budget, and it is closed at the limit
// however slowly its peer takes bytes.
void tst_sessionend::endedConnectionCostsNoMoreThanItHeld_data()
{
    QTest::addColumn<QByteArray>("ending"); // what the peer sends that ends its session
    QTest::newRow("bad length") << QByteArray("\x7f\xff\xff\xff", 4);
    // A new login over the session ends it but keeps the connection for the new session
    // (tst_lantcp::loginAgainEndsTheSession).
}

void tst_sessionend::endedConnectionCostsNoMoreThanItHeld()
{
    QFETCH(QByteArray, ending);
    QVERIFY(!serveWithResource(6 * 1024 * 1024).isEmpty());
    // Fixed: the connection's limit waits for the test to move the time.
    Clock::setNow(QDateTime::currentDateTime());
    RawStreamClient client;
    quint8 id = 0;
    const QPointer<TcpClient> connection = loggedInConnection(client, id);
    QVERIFY(connection);
    QVERIFY(client.sendAll(packetTcp(44, 0, 5, id, "large.bin").toFrame()));
    // It reads until its frames are read again, part of the answer still waiting.
    client.bytesPerSecond = 4 * 1024 * 1024;
    QVERIFY(client.readUntil(
        [&] {
            return connection->bytesToWrite() > 0 &&
                   connection->bytesToWrite() < TcpClient::resumeBelow &&
                   !connection->readingHeld();
        },
        60000));
    QVERIFY(client.sendAll(ending));
    if (qEnvironmentVariableIntValue("ZIDO_FULL_SIZE") == 1) {
        measureEndedConnection(client);
        return;
    }
    // From now on it barely reads (nothing at this rate) and writes all it can.
    client.bytesPerSecond = 1;
    const QByteArray junk(32 * 1024 * 1024, 'j');
    qint64 written = 0;
    QVERIFY(DtlsTestClient::waitFor([&] {
        written = client.sendNow(junk, written);
        return f.server->tcpClientCount() == 0;
    }));
    QVERIFY(connection);
    QCOMPARE(f.server->endedConnectionCount(), 1);
    QCOMPARE(connection->life.state(), SessionLife::State::Finishing);
    // It writes on for a while: the system's buffers fill, and nothing more is taken.
    DtlsTestClient::waitFor(
        [&] {
            written = client.sendNow(junk, written);
            return written == junk.size();
        },
        1500);
    QVERIFY2(written < junk.size(), qPrintable(QString::number(written)));
    QVERIFY(connection->bytesAvailable() <= 1);
    // What it holds (the rest of the answer's frame and the notice) is charged.
    QVERIFY(connection->heldBytes() > 0);
    QVERIFY(f.server->streamedBytes() >= connection->heldBytes());
    // At the limit it is closed, whatever its peer takes.
    Clock::advance(SessionLife::finishLimitMs);
    QVERIFY(DtlsTestClient::waitFor([&] { return f.server->endedConnectionCount() == 0; }));
    QCOMPARE(f.server->streamedBytes(), qint64(0));
    QVERIFY(f.textLog().contains("did not take its session's end notice"));
    client.bytesPerSecond = 0;
    QVERIFY(client.readUntil([] { return false; }, 10000) || client.serverClosed);
    QVERIFY(client.serverClosed);
}

// A stop while a LAN TCP client downloads: the answer that had not begun to leave is dropped,
// the frame partly written is finished, the notice follows it, and the connection closes; the
// stop finishes (Finished) once the client has it.
void tst_sessionend::stopTellsATcpClientDownloading()
{
    // ZIDO_FULL_SIZE=1 measures the case the stop's limit is for: a 44 MiB answer to a client
    // that reads 200 KiB/s cannot finish within it, on real time (a figure, not a check).
    const bool full = qEnvironmentVariableIntValue("ZIDO_FULL_SIZE") == 1;
    const QByteArray content = serveWithResource((full ? 44 : 6) * 1024 * 1024);
    QVERIFY(!content.isEmpty());
    // Fixed: the stop's limit waits for the client, however busy the machine.
    if (!full)
        Clock::setNow(QDateTime::currentDateTime());
    RawStreamClient client;
    quint8 id = 0;
    const QPointer<TcpClient> connection = loggedInConnection(client, id);
    QVERIFY(connection);
    if (full)
        client.bytesPerSecond = 200 * 1024;
    // Two downloads asked: the first is partly written, the second waits behind it (unread or
    // being made).
    QVERIFY(client.sendAll(packetTcp(44, 0, 5, id, "large.bin").toFrame() +
                           packetTcp(44, 0, 6, id, "large.bin").toFrame()));
    QVERIFY(client.readUntil(
        [&] {
            return connection->bytesToWrite() > 0 &&
                   client.receivedBytes > (full ? 1400 * 1024 : 0);
        },
        30000));
    QSignalSpy finished(f.server, &DBManager::Finished);
    const qint64 receivedAtStop = client.receivedBytes;
    QElapsedTimer took;
    took.start();
    QVERIFY(QMetaObject::invokeMethod(f.server, "preparingToDie", Qt::DirectConnection));
    qint64 toldAfter = -1;
    QVERIFY(client.readUntil(
        [&] {
            if (toldAfter < 0 && client.count(3) > 0)
                toldAfter = took.elapsed();
            return finished.count() == 1;
        },
        20000));
    qInfo("stop: %lld KiB of the frame still to read, the notice came after %lld ms, the stop "
          "finished after %lld ms",
          (qint64(content.size()) - receivedAtStop) >> 10, toldAfter, took.elapsed());
    if (full)
        return;
    QVERIFY(client.readUntil([] { return false; }, 5000) || client.serverClosed);
    QVERIFY(client.serverClosed);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(client.count(44), 1);
    QVERIFY(client.answers.at(client.answers.size() - 2).payload == content);
    QCOMPARE(client.answers.last().code, qint8(3));
    QCOMPARE(client.answers.last().payload,
             QByteArray("16||;The project has been stopped on the server"));
}

// A LAN DTLS client that neither pings nor acknowledges while a paced answer is on its way to
// it is not silent: the idle tick past the heartbeat limit keeps it (it used to end it, "delta
// hb/work: 30/0"); once nothing is on its way for the limit, it is ended and told.
void tst_sessionend::datagramDownloadOutlivesTheHeartbeat()
{
    const QByteArray content = serveWithResource(400 * 1000);
    QVERIFY(!content.isEmpty());
    f.server->datagramQueue()->paced = true;
    DtlsTestClient client;
    QVERIFY(client.connectAndLogIn(f.server->datagramPort(), "ann", "", "U"));
    Clock::setNow(QDateTime::currentDateTime());
    const quint8 pn = client.sendRequest(44, "large.bin");
    // Some parts have come: the rest is on its way (some 400 parts at 16 ms).
    QVERIFY(
        DtlsTestClient::waitFor([&] { return f.server->answerLeaving(client.clientId, false); }));
    Clock::advance((DBManager::heartbeatLimitSeconds + 5) * 1000);
    tick();
    QCOMPARE(f.server->lanClientCount(), 1);
    ClientSession::Answer answer;
    QVERIFY(client.waitAnswer(44, pn, answer, 30000));
    QVERIFY(answer.payload == content);
    // Nothing more on its way: silent past the limit after the last tick that found it served.
    QVERIFY(
        DtlsTestClient::waitFor([&] { return !f.server->answerLeaving(client.clientId, false); }));
    tick();
    Clock::advance((DBManager::heartbeatLimitSeconds + 1) * 1000);
    tick();
    QCOMPARE(f.server->lanClientCount(), 0);
    QVERIFY(f.textLog().contains("clean LAN UDP client - delta hb/work: 26/26."));
    QVERIFY(client.waitAnswer(3, 0, answer));
    QCOMPARE(answer.payload, QByteArray("16||;The session has ended after a period of inactivity"));
}

// A client that stops reading and writing with its connection open (a machine that froze),
// subscribed to an object another client inserts into every 100 ms: the change notices pushed
// to it fill its buffers, and never make it active. It is ended at the first idle tick past the
// inactivity limit (20 s, a tick every second of the injected clock) and told: once it reads
// again it finds the notice behind the pushes it had been sent. The process's descriptors are
// then back where they were. On the LAN's TCP listener and through the relay (its TCP
// connection or its DTLS association), the client on its TCP port.
void tst_sessionend::silentClientIsEndedWhilePushesComeIn_data()
{
    QTest::addColumn<int>("transport"); // 0 LAN TCP, 1 the relay over TCP, 2 the relay over DTLS
    QTest::newRow("LAN TCP") << 0;
    QTest::newRow("internet, the relay over TCP") << 1;
    QTest::newRow("internet, the relay over DTLS") << 2;
}

bool tst_sessionend::serveRecordWrites(std::unique_ptr<StandInRelay> &relay, bool overTcp,
                                       quint16 tcpPort)
{
    Clock::reset();
    if (relay) {
        const QHostAddress loopback(QStringLiteral("127.0.0.1"));
        if (relay->tcpPort() == 0 &&
            (!relay->listenDtls({loopback}) || !relay->listenTcp({loopback}) ||
             !relay->listenClients(loopback)))
            return false;
        f.settings.relayDtls = QStringList{loopback.toString()};
        f.settings.relayTcp = QStringList{loopback.toString()};
        f.settings.udp = relay->dtlsPort();
        f.settings.relayTcpPort = tcpPort ? tcpPort : relay->tcpPort();
        f.settings.tcp = overTcp;
        f.settings.wait = 2;
    }
    dbOwn project = LoadedServer::projectNamed(QStringLiteral("Writes%1").arg(++projectCount));
    if (!f.load(project, RecordWritesFixture::structureJson(),
                RecordWritesFixture::databaseStatements()) ||
        !f.serve())
        return false;
    f.server->setAcceptedVersions({});
    f.server->setLogEnabled(true);
    if (!relay)
        return true;
    RelayConnection *connection = f.server->relayConnection();
    connection->launchSpacingMs = 0;
    RelayConnection::Config config = connection->config();
    config.heartbeatMs = 200;
    config.heartbeatLimitMs = 3600 * 1000;
    connection->setConfig(config);
    return DtlsTestClient::waitFor([&] { return relay->docked(); }) &&
           DtlsTestClient::waitFor([&] { return connection->status() == 1; });
}

bool tst_sessionend::writeResource(const QString &name, const QByteArray &content)
{
    const QString folder = f.projectsRoot() + "/" + f.server->projectName() + "/_resource";
    QFile file(folder + "/" + name);
    return QDir().mkpath(folder) && file.open(QIODevice::WriteOnly) &&
           file.write(content) == content.size();
}

void tst_sessionend::silentClientIsEndedWhilePushesComeIn()
{
    QFETCH(int, transport);
    const bool internet = transport > 0;
    std::unique_ptr<StandInRelay> relay;
    if (internet)
        relay = std::make_unique<StandInRelay>();
    QVERIFY(serveRecordWrites(relay, transport == 1));
    const int limit = 20;
    f.server->setIdleLimitSeconds(limit);
    RawStreamClient writer;
    QVERIFY(writer.connectTo(f.server->tcpPort()));
    const quint8 writerId = writer.login(ClientSession::loginRequest("admin", "a", "6.0.6", "W"));
    QVERIFY(writerId >= 2);
    // Its first insert opens what the database keeps open for writes.
    int inserted = 0;
    QVERIFY(writer.sendAll(InsertBurst::frame(inserted++, writerId)));
    QVERIFY(writer.readUntil([&] { return writer.count(9) == 1; }));
    // What the logins left to delete is gone before the descriptors are counted.
    DtlsTestClient::waitFor(
        [] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return false;
        },
        100);
    const int descriptors = openDescriptors();

    // From its login on, the time moves only as the test says.
    Clock::setNow(QDateTime::currentDateTime());
    QPointer<TcpClient> connection;
    quint8 id = 0;
    {
        RawStreamClient silent;
        silent.receiveBuffer = 4096;
        QVERIFY(silent.connectTo(internet ? relay->clientPort() : f.server->tcpPort()));
        id = silent.login(ClientSession::loginRequest("admin", "a", "6.0.6", "S"));
        QVERIFY(id >= 2);
        f.server->subscribe(id, internet, 6);
        if (!internet)
            for (TcpClient *c : f.server->tcpListener()->connections())
                if (c->id == id)
                    connection = c;
        QVERIFY(internet || connection);
        const auto present = [&] {
            return internet ? f.server->midClientById(id) != nullptr
                            : f.server->tcpClientCount() == 2;
        };
        // Inserts every 100 ms, each answered; a tick every second.
        for (int second = 1; second <= limit + 1; ++second) {
            for (int k = 0; k < 10; ++k, ++inserted) {
                Clock::advance(100);
                QVERIFY(writer.sendAll(InsertBurst::frame(inserted, writerId)));
                QVERIFY(writer.readUntil([&] { return writer.count(9) == inserted + 1; }));
            }
            // The pushes have filled the silent LAN client's window: they wait in the
            // system's buffers and its connection's.
            if (second == limit + 1 && connection)
                QVERIFY(connection->queuedInSystem() > 0);
            tick();
            QVERIFY2(present() == (second <= limit),
                     qPrintable(QStringLiteral("after %1 s").arg(second)));
        }
        QCOMPARE(InsertBurst::stored(f.server->database()).size(), inserted);
        QVERIFY(f.textLog().contains(internet ? "clean mid client" : "clean LAN TCP client"));
        // It reads again: the pushes it was sent, then the notice; then its connection closes.
        QVERIFY(silent.readUntil([] { return false; }, 10000) || silent.serverClosed);
        QVERIFY(silent.serverClosed);
        QVERIFY(silent.count(23) > 0);
        QCOMPARE(silent.answers.last().code, qint8(3));
        QCOMPARE(silent.answers.last().payload,
                 QByteArray("16||;The session has ended after a period of inactivity"));
    }
    QVERIFY(!connection || connection->life.state() != SessionLife::State::Open);
    // The writer is still served; the manager holds no more descriptors than before.
    QVERIFY(DtlsTestClient::waitFor([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return openDescriptors() == descriptors;
    }));
    QCOMPARE(f.server->tcpClientCount(), 1);
    QCOMPARE(f.server->endedConnectionCount(), 0);
}

// Through the relay's TCP connection: a large answer of client C partly written (the relay's
// line paused), a 200 KiB answer of client A and a small one of client B behind it on the
// connection; A's session ends (its frames dropped, its notice ahead). Once the relay has taken
// everything, B, which asks nothing more, is no longer served: it is ended at its limit, its
// answer's place on the connection not shifted by the drop ahead of it, and told.
void tst_sessionend::idleClientBehindADroppedFrameEndsAtItsLimit()
{
    auto relay = std::make_unique<StandInRelay>();
    const QHostAddress loopback(QStringLiteral("127.0.0.1"));
    QVERIFY(relay->listenDtls({loopback}) && relay->listenTcp({loopback}) &&
            relay->listenClients(loopback));
    SlowLink link(relay->tcpPort(), 64 * 1024 * 1024);
    QVERIFY(link.listen());
    QVERIFY(serveRecordWrites(relay, true, link.port()));
    const int limit = 20;
    f.server->setIdleLimitSeconds(limit);
    const QByteArray large = incompressibleBytes(16 * 1024 * 1024);
    const QByteArray middle = incompressibleBytes(200 * 1024);
    const QByteArray small = incompressibleBytes(1024);
    QVERIFY(writeResource("c.bin", large) && writeResource("a.bin", middle) &&
            writeResource("b.bin", small));
    // Every frame goes onto the relay's connection at once, behind the ones before it.
    f.server->relayStreamLanes()->streamShare = qint64(1) << 30;
    RawStreamClient c, a, b;
    QList<quint8> ids;
    for (RawStreamClient *client : {&c, &a, &b}) {
        QVERIFY(client->connectTo(relay->clientPort()));
        ids.append(client->login(ClientSession::loginRequest("admin", "a", "6.0.6", "R")));
        QVERIFY(ids.last() >= 2);
    }
    const StreamSocket *stream = f.server->relayStreamLanes()->stream();
    QVERIFY(stream);
    Clock::setNow(QDateTime::currentDateTime());
    link.paused = true;
    const auto asks = [&](RawStreamClient &client, quint8 id, const char *name) {
        return client.sendAll(packetTcp(44, 0, 5, id, name).toFrame()) &&
               DtlsTestClient::waitFor([&] { return stream->holdsAnswer(id); });
    };
    QVERIFY(asks(c, ids.at(0), "c.bin"));
    QVERIFY(asks(a, ids.at(1), "a.bin"));
    QVERIFY(asks(b, ids.at(2), "b.bin"));
    // C's frame is partly written; A's and B's wait behind it.
    QVERIFY(stream->sentBytes() > 0);
    QVERIFY(stream->bytesToWrite() > middle.size() + small.size());
    f.server->cleanMidClient(ids.at(1), true, true, SessionLife::EndReason::Removed);
    link.paused = false;
    QVERIFY(b.readUntil([&] { return b.count(44) == 1; }, 30000));
    QVERIFY(b.answers.last().payload == small);
    QVERIFY(c.readUntil([&] { return c.count(44) == 1; }, 30000));
    QVERIFY(DtlsTestClient::waitFor(
        [&] { return stream->bytesToWrite() == 0 && stream->queuedInSystem() == 0; }));
    QCOMPARE(stream->takenBytes(), stream->sentBytes());
    QVERIFY(!f.server->answerLeaving(ids.at(2), true));
    // At the limit it stays; one tick later it is ended, and told.
    tick();
    Clock::advance(limit * 1000);
    tick();
    QVERIFY(f.server->midClientById(ids.at(2)));
    Clock::advance(1000);
    tick();
    QVERIFY(!f.server->midClientById(ids.at(2)));
    QVERIFY(b.readUntil([&] { return b.count(3) == 1; }));
    QCOMPARE(b.answers.last().payload,
             QByteArray("16||;The session has ended after a period of inactivity"));
}

// A client that sends nothing but resend requests, every 10 s (each one heard, so the heartbeat
// holds): they are work only while the session keeps an answer that has the parts they ask for.
// One that asks for parts of no answer it had, or for an answer the session has let go (at the
// first tick past the resend window), is ended at its limit and told; one that asks for parts
// of the answer the session keeps (its login's accept, held until its next request) is served
// and stays. On LAN datagrams and on the relay's datagrams.
void tst_sessionend::onlyResendsOfAKeptAnswerAreWork_data()
{
    QTest::addColumn<bool>("internet");
    QTest::addColumn<bool>("askFirst"); // a request at the start, whose answer is let go
    QTest::addColumn<QByteArray>("parts");
    QTest::addColumn<bool>("stays");
    for (bool internet : {false, true}) {
        const QByteArray on = internet ? "relay, " : "LAN, ";
        QTest::newRow(on + "parts of no answer it had")
            << internet << false << QByteArray("200,201") << false;
        QTest::newRow(on + "an answer no longer kept")
            << internet << true << QByteArray("0") << false;
        QTest::newRow(on + "parts of the kept answer")
            << internet << false << QByteArray("0,7") << true;
    }
}

void tst_sessionend::onlyResendsOfAKeptAnswerAreWork()
{
    QFETCH(bool, internet);
    QFETCH(bool, askFirst);
    QFETCH(QByteArray, parts);
    QFETCH(bool, stays);
    // A resend window of 5 s.
    f.settings.resendWindow = 5;
    QVERIFY(loadProject());
    const QString relayAddress = QStringLiteral("127.0.0.9");
    quint8 id = 5;
    const auto fromClient = [&](qint8 code, const QByteArray &payload) {
        const quint8 pn = nextPN++;
        if (!internet) {
            feed(datagramOf(code, pn, id, payload));
            return;
        }
        // The relay hands a client's resend request on as its own code 99, the rest in 107.
        const bool resend = code == Enums::RC_Resend;
        const packetUdp packet(resend ? code : qint8(Enums::RC_FromClient), resend ? 0 : code, pn,
                               id, payload);
        f.server->relayDatagramReceived(packet.toDatagrams(16, 40, {}, 1000).first(), relayAddress,
                                        9100);
    };
    if (internet)
        fromClient(Enums::RC_Login, loginJson());
    else
        id = loginFrom(5000);
    const auto session = [&] {
        return internet ? f.server->midClientById(id) : f.server->lanClientById(id);
    };
    QVERIFY(session());
    if (askFirst) {
        // A record lock: answered at once, the answer kept (not held: it changes no data).
        fromClient(6, "1||;x||;0||;1||:1");
        QVERIFY(!session()->lastAnswer.isEmpty());
    }
    const auto resends = [&] {
        int n = 0;
        for (const SentDatagram &d : f.sent)
            n += (internet ? d.code == Enums::RC_ToClient && d.subcode == Enums::RC_Login
                           : d.code == Enums::RC_Login) &&
                 d.parts == QList<quint16>{0, 7};
        return n;
    };
    for (int second = 10; second <= 90; second += 10) {
        Clock::advance(10000);
        tick();
        QVERIFY2(bool(session()) == (stays || second <= 60),
                 qPrintable(QStringLiteral("after %1 s").arg(second)));
        if (askFirst)
            QVERIFY(!session() || session()->lastAnswer.isEmpty());
        fromClient(Enums::RC_Resend, parts);
    }
    if (stays) {
        // Each one answered from the kept answer.
        QCOMPARE(resends(), 9);
        QCOMPARE(sessionActions(), QList<int>{2});
        return;
    }
    QCOMPARE(sessionActions(), (QList<int>{2, 1003}));
    const QString log = QString::fromUtf8(f.textLog());
    QVERIFY2(log.contains(internet ? "clean mid client"
                                   : "clean LAN UDP client - delta hb/work: 10/70."),
             qPrintable(log.right(400)));
    // Told on its own path.
    const QList<SentDatagram> sent =
        f.sentOn(internet ? DBManager::DatagramPath::Relay : DBManager::DatagramPath::Lan);
    bool told = false;
    for (const SentDatagram &d : sent)
        told = told || (d.clientPN == 0 && (internet ? d.subcode == 3 : d.code == 3) &&
                        d.payload.contains("inactivity"));
    QVERIFY(told);
}

void tst_sessionend::uploadKeepsItsSession_data()
{
    QTest::addColumn<int>("transport");  // 0 LAN datagrams, 1 the relay's datagrams, 2 its TCP
    QTest::addColumn<QString>("upload"); // "whole", "one part lost", "stops halfway"
    const QStringList transports{QStringLiteral("LAN"), QStringLiteral("relay DTLS"),
                                 QStringLiteral("relay TCP")};
    for (int transport = 0; transport < 3; ++transport) {
        const QString t = transports.at(transport) + QStringLiteral(", ");
        QTest::newRow(qPrintable(t + "whole")) << transport << QStringLiteral("whole");
        if (transport < 2)
            QTest::newRow(qPrintable(t + "one part lost"))
                << transport << QStringLiteral("one part lost");
        QTest::newRow(qPrintable(t + "stops halfway"))
            << transport << QStringLiteral("stops halfway");
    }
}

// A lock request of 2000 parts, one every 40 ms: 80 s, past the heartbeat limit (25 s) and the
// project's inactivity limit (60 s), with a tick every 10 s and the reassembly's sweep at each
// part. Over the relay's TCP connection it is one frame whose bytes arrive as long.
void tst_sessionend::uploadKeepsItsSession()
{
    QFETCH(int, transport);
    QFETCH(QString, upload);
    const bool internet = transport > 0;
    const QString relayAddress = QStringLiteral("127.0.0.9");
    quint8 id = 5;
    id = loginClient(internet);
    const auto present = [&] { return tst_sessionend::present(internet, id); };
    QVERIFY(present());
    const QByteArray payload =
        QByteArray("1||;x||;0||;1||:1") + '\0' + incompressibleBytes(2000 * 1000 - 200);
    const quint8 pn = nextPN++;
    const packetUdp request(internet ? qint8(Enums::RC_FromClient) : qint8(6), internet ? 6 : 0, pn,
                            id, payload);
    const QList<QByteArray> parts = request.toDatagrams(16, 40, {}, 1000);
    const int count = parts.size();
    QVERIFY2(count >= 2000, qPrintable(QString::number(count)));
    const auto feedPart = [&](int n) {
        if (transport == 0)
            feed(parts.at(n));
        else if (transport == 1)
            f.server->relayDatagramReceived(parts.at(n), relayAddress, 9100);
        else
            f.server->relayFrameArriving(id, Enums::RC_FromClient, 6, count * 1000, 1000, n == 0,
                                         false);
    };
    const auto sweep = [&] {
        QVERIFY(QMetaObject::invokeMethod(f.server, "reassemblyTimeout", Qt::DirectConnection));
    };
    const auto asked = [&] {
        QList<QByteArray> lists;
        for (const SentDatagram &d : f.sent)
            if (d.code == Enums::RC_Resend && d.path == (internet ? DBManager::DatagramPath::Relay
                                                                  : DBManager::DatagramPath::Lan))
                lists.append(d.payload);
        return lists;
    };
    const auto locked = [&] {
        return f.server->recordLocks().value(QStringLiteral("1:1")) == qMakePair(id, internet);
    };

    const int lost = upload == QStringLiteral("one part lost") ? count / 2 : -1;
    const int lastSent = upload == QStringLiteral("stops halfway") ? count / 2 : count - 1;
    f.sent.clear();
    for (int n = 0; n <= lastSent; ++n) {
        Clock::advance(40);
        if (n != lost)
            feedPart(n);
        sweep();
        if (n % 250 == 249) {
            tick();
            QVERIFY2(present(), qPrintable(QStringLiteral("part %1").arg(n)));
        }
    }
    // Nothing was asked for while the parts came.
    QCOMPARE(asked().size(), 0);

    if (upload == QStringLiteral("whole")) {
        if (transport == 2) {
            f.server->relayFrameArriving(id, Enums::RC_FromClient, 6, count * 1000, 0, false, true);
            f.server->relayFrameReceived(PacketFields(Enums::RC_FromClient, 6, pn, id, payload),
                                         nullptr);
        }
        QVERIFY(locked());
        QCOMPARE(sessionActions(), QList<int>{2});
        return;
    }
    if (upload == QStringLiteral("one part lost")) {
        // Asked for within four of its send intervals and its ping time after the last part,
        // the sweep's 50 ms aside; then on every sweep until it comes.
        int waited = 0;
        while (asked().isEmpty() && waited < 1000) {
            Clock::advance(10);
            waited += 10;
            if (waited % 50 == 0)
                sweep();
        }
        QVERIFY2(waited <= 4 * 16 + 40 + 50, qPrintable(QString::number(waited)));
        QCOMPARE(asked(), QList<QByteArray>{QByteArray::number(lost)});
        // Then again once twice that wait has passed (backed off), not on the next sweeps.
        int again = 0;
        while (asked().size() < 2 && again < 1000) {
            Clock::advance(50);
            again += 50;
            sweep();
        }
        QCOMPARE(asked().size(), 2);
        QVERIFY2(again > 2 * (4 * 16 + 40) && again <= 2 * (4 * 16 + 40) + 50,
                 qPrintable(QString::number(again)));
        QVERIFY(!locked());
        feedPart(lost);
        QVERIFY(locked());
        Clock::advance(50);
        sweep();
        QCOMPARE(asked().size(), 2);
        QVERIFY(present());
        return;
    }
    // Stopped halfway: ended at its limit after its last part, not before (the heartbeat's
    // over LAN datagrams, the inactivity limit's through the relay).
    const int limit = internet ? 60 : DBManager::heartbeatLimitSeconds;
    for (int second = 1; second <= limit + 1; ++second) {
        Clock::advance(1000);
        tick();
        QVERIFY2(present() == (second <= limit),
                 qPrintable(QStringLiteral("%1 s after the last part").arg(second)));
    }
    QCOMPARE(sessionActions(), (QList<int>{2, 1003}));
    QVERIFY(!locked());
}

// A lock request of 400 000 bytes, sent steadily in pieces (parts of 1000 bytes on datagrams,
// pieces of a frame over TCP), with an idle tick every 10 s and the reassembly's sweep at each
// piece: at the slowest pace the server keeps (2000 bytes a second) it comes over 200 s, past
// the project's inactivity limit (60 s) and the silence limit (25 s), in pieces of 1000 bytes
// or of 40 000 bytes 20 s apart, and is answered; at half that pace it is a trickle, ended some
// 61 s after its start, told why, with a text-log line that names the reason. On LAN datagrams,
// LAN TCP (a real connection), the relay's datagrams and the relay's TCP frames.
void tst_sessionend::uploadPaceDecidesItsSession_data()
{
    QTest::addColumn<int>("transport"); // 0 LAN DTLS, 1 LAN TCP, 2 relay DTLS, 3 relay TCP
    QTest::addColumn<int>("pieceBytes");
    QTest::addColumn<int>("everyMs");
    QTest::addColumn<bool>("kept");
    // What the datagram client sends besides, after its parts: "" nothing; "requests" a small
    // request (at most one every 2.5 s), older than the message (numbered 100 ahead of them),
    // which goes on; "given up" after each part a newer one that gives the message up, then the
    // first part of the next, as long.
    QTest::addColumn<QString>("between");
    // Ended: after and by the elapsed ms (ticks every 10 s).
    QTest::addColumn<int>("endsAfterMs");
    QTest::addColumn<int>("endsByMs");
    const QStringList transports{QStringLiteral("LAN DTLS"), QStringLiteral("LAN TCP"),
                                 QStringLiteral("relay DTLS"), QStringLiteral("relay TCP")};
    const QString none;
    for (int transport = 0; transport < 4; ++transport) {
        const QString t = transports.at(transport) + QStringLiteral(", ");
        const bool datagrams = transport == 0 || transport == 2;
        QTest::newRow(qPrintable(t + "2 kB/s, kept and answered"))
            << transport << 1000 << 500 << true << none << 0 << 0;
        if (!datagrams)
            QTest::newRow(qPrintable(t + "40 kB every 20 s, kept and answered"))
                << transport << 40000 << 20000 << true << none << 0 << 0;
        // Behind the slowest pace by more than its margin from 61 s on: the tick after.
        QTest::newRow(qPrintable(t + "1 kB/s, a trickle: ended and told"))
            << transport << 1000 << 1000 << false << none << 61000 << 71000;
        // 1 kB every 20 s from 20 s on: behind from 52 s on, ended at the tick of 60 s,
        // whatever else the client sends meanwhile (a stream brings nothing else in a frame).
        if (datagrams) {
            QTest::newRow(qPrintable(t + "2 kB/s, numbered ahead, a request after each part: kept"))
                << transport << 1000 << 500 << true << "requests" << 0 << 0;
            QTest::newRow(qPrintable(t + "1 kB every 20 s, numbered ahead, a request after "
                                         "each: ended and told"))
                << transport << 1000 << 20000 << false << "requests" << 50000 << 60000;
            QTest::newRow(qPrintable(t + "1 kB every 20 s, each message given up by a newer "
                                         "request and begun anew: ended and told"))
                << transport << 1000 << 20000 << false << "given up" << 50000 << 60000;
        } else {
            QTest::newRow(qPrintable(t + "1 kB every 20 s: ended and told"))
                << transport << 1000 << 20000 << false << none << 50000 << 60000;
        }
    }
}

void tst_sessionend::uploadPaceDecidesItsSession()
{
    QFETCH(int, transport);
    QFETCH(int, pieceBytes);
    QFETCH(int, everyMs);
    QFETCH(bool, kept);
    QFETCH(QString, between);
    QFETCH(int, endsAfterMs);
    QFETCH(int, endsByMs);
    const bool internet = transport >= 2;
    const bool datagrams = transport == 0 || transport == 2;
    const QString relayAddress = QStringLiteral("127.0.0.9");
    RawStreamClient tcp;
    QPointer<TcpClient> connection;
    const quint8 id = loginOn(transport, tcp, connection);
    QVERIFY(id);
    const auto present = [&] { return presentOn(transport, id); };
    QVERIFY(present());
    const QByteArray payload = lockRequestPayload();
    // Numbered ahead of the requests that follow it: those are older, and it goes on.
    quint8 pn = between == QStringLiteral("requests") ? quint8(nextPN + 100) : nextPN++;
    QList<QByteArray> pieces;
    QByteArray frame;
    const auto datagramsOf = [&](quint8 number) {
        return packetUdp(internet ? qint8(Enums::RC_FromClient) : qint8(6), internet ? 6 : 0,
                         number, id, payload)
            .toDatagrams(16, 40, {}, 1000);
    };
    // A small request of the client (a read), under `number`.
    const auto ask = [&](quint8 number) {
        const QByteArray datagram = packetUdp(internet ? qint8(Enums::RC_FromClient) : qint8(4),
                                              internet ? 4 : 0, number, id, "|||")
                                        .toDatagrams(16, 40, {}, 1000)
                                        .first();
        if (internet)
            f.server->relayDatagramReceived(datagram, relayAddress, 9100);
        else
            feed(datagram);
    };
    if (datagrams) {
        pieces = datagramsOf(pn);
    } else {
        frame = (internet ? packetTcp(Enums::RC_FromClient, 6, pn, id, payload)
                          : packetTcp(6, 0, pn, id, payload))
                    .toFrame();
        for (int at = 0; at < frame.size(); at += pieceBytes)
            pieces.append(frame.mid(at, pieceBytes));
    }
    QVERIFY(pieces.size() >= 10);
    const auto locked = [&] {
        return f.server->recordLocks().value(QStringLiteral("1:1")) == qMakePair(id, internet);
    };
    qint64 sentBytes = 0;
    const auto feedPiece = [&](int n) {
        // The message given up by a newer request, and the next begun: its first part.
        if (between == QStringLiteral("given up") && n > 0) {
            ask(++pn);
            pieces = datagramsOf(++pn);
            n = 0;
        }
        const QByteArray &piece = pieces.at(n);
        const bool last = n == pieces.size() - 1;
        sentBytes += piece.size();
        if (transport == 0) {
            feed(piece);
        } else if (transport == 2) {
            f.server->relayDatagramReceived(piece, relayAddress, 9100);
        } else if (transport == 3) {
            // As the relay connection tells it: the bytes past the length, the last as whole.
            f.server->relayFrameArriving(id, Enums::RC_FromClient, 6, frame.size() - 4,
                                         piece.size() - (n == 0 ? 4 : 0), n == 0, last);
            if (last)
                f.server->relayFrameReceived(PacketFields(Enums::RC_FromClient, 6, pn, id, payload),
                                             nullptr);
        } else {
            QVERIFY(tcp.sendAll(piece));
            // Read by the server: in its buffer, or handled once whole.
            QVERIFY(DtlsTestClient::waitFor([&] {
                return !connection ||
                       (last ? locked() : connection->bytesAvailable() == sentBytes - 4);
            }));
        }
    };
    const auto sweep = [&] {
        QVERIFY(QMetaObject::invokeMethod(f.server, "reassemblyTimeout", Qt::DirectConnection));
    };

    f.sent.clear();
    qint64 elapsedMs = 0;
    qint64 endedAtMs = -1;
    qint64 nextTickMs = 10000;
    qint64 askedAtMs = 0;
    for (int n = 0; n < pieces.size() && endedAtMs < 0; ++n) {
        Clock::advance(everyMs);
        elapsedMs += everyMs;
        feedPiece(n);
        // At most one every 2.5 s: each is newer than the last, and all older than the message.
        if (between == QStringLiteral("requests") && elapsedMs - askedAtMs >= 2500) {
            askedAtMs = elapsedMs;
            ask(nextPN++);
        }
        if (datagrams)
            sweep();
        while (elapsedMs >= nextTickMs && endedAtMs < 0) {
            nextTickMs += 10000;
            tick();
            if (!present())
                endedAtMs = elapsedMs;
        }
    }
    if (kept) {
        QCOMPARE(endedAtMs, qint64(-1));
        QVERIFY2(elapsedMs >= 200000, qPrintable(QString::number(elapsedMs)));
        QVERIFY(locked());
        QVERIFY(present());
        QCOMPARE(sessionActions(), QList<int>{2});
        // Answered.
        if (transport == 1) {
            QVERIFY(tcp.readUntil([&] { return tcp.count(6) == 1; }));
        } else {
            int answers = 0;
            for (const SentDatagram &d : f.sent)
                answers +=
                    d.clientId == id && d.clientPN == pn &&
                    (internet ? d.code == Enums::RC_ToClient && d.subcode == 6 : d.code == 6);
            QCOMPARE(answers, 1);
        }
        return;
    }
    QVERIFY2(endedAtMs > endsAfterMs && endedAtMs <= endsByMs,
             qPrintable(QString::number(endedAtMs)));
    QVERIFY(!locked());
    QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(0));
    QCOMPARE(sessionActions(), (QList<int>{2, 1003}));
    const QByteArray notice =
        "16||;The session has ended: its request arrived more slowly than the server accepts";
    if (transport == 1) {
        QVERIFY(tcp.readUntil([&] { return tcp.count(3) == 1; }));
        QCOMPARE(tcp.answers.last().payload, notice);
    } else {
        int told = 0;
        for (const SentDatagram &d : f.sent)
            told += d.clientId == id && d.clientPN == 0 &&
                    (internet ? d.subcode == 3 : d.code == 3) && d.payload == notice;
        QCOMPARE(told, 1);
    }
    const QString log = QString::fromUtf8(f.textLog());
    QVERIFY2(log.contains(QStringLiteral("sends its request more slowly than 2000 bytes a second")),
             qPrintable(log.right(400)));
}

void tst_sessionend::stalledSenderGetsBackedOffRequests_data()
{
    QTest::addColumn<bool>("internet");
    QTest::newRow("LAN datagrams") << false;
    QTest::newRow("relay DTLS") << true;
}

// A client sends 3 of the 10 parts of a request and falls silent (gone). The missing parts are
// asked for with waits that double from 2 x (4 x 16 + 40) ms, at most 8 times, not on every
// 50 ms sweep until its session ends; the line that ends it counts them.
void tst_sessionend::stalledSenderGetsBackedOffRequests()
{
    QFETCH(bool, internet);
    const QString relayAddress = QStringLiteral("127.0.0.9");
    quint8 id = 5;
    id = loginClient(internet);
    const auto present = [&] { return tst_sessionend::present(internet, id); };
    QVERIFY(present());
    const QByteArray payload =
        QByteArray("1||;x||;0||;1||:1") + '\0' + incompressibleBytes(10 * 1000 - 200);
    const packetUdp request(internet ? qint8(Enums::RC_FromClient) : qint8(6), internet ? 6 : 0,
                            nextPN++, id, payload);
    const QList<QByteArray> parts = request.toDatagrams(16, 40, {}, 1000);
    QCOMPARE(parts.size(), 10);
    f.sent.clear();
    for (int n = 0; n < 3; ++n) {
        if (internet)
            f.server->relayDatagramReceived(parts.at(n), relayAddress, 9100);
        else
            feed(parts.at(n));
    }
    // Sweeps every 50 ms and idle ticks every second until the session ends.
    QList<qint64> askedAt;
    const qint64 start = Clock::now().toMSecsSinceEpoch();
    int sweeps = 0;
    while (present() && sweeps < 200 * 60 * 5) {
        Clock::advance(50);
        ++sweeps;
        const int before = f.sent.size();
        QVERIFY(QMetaObject::invokeMethod(f.server, "reassemblyTimeout", Qt::DirectConnection));
        for (int i = before; i < f.sent.size(); ++i)
            if (f.sent.at(i).code == Enums::RC_Resend)
                askedAt.append(Clock::now().toMSecsSinceEpoch() - start);
        if (sweeps % 20 == 0)
            tick();
    }
    QVERIFY(!present());
    // 8 requests, each wait twice the one before (to the sweep), and 8 s at most.
    QCOMPARE(askedAt.size(), Reassembly::maxResendRequests);
    for (int i = 1; i < askedAt.size(); ++i) {
        const qint64 wait = std::min<qint64>(Reassembly::maxResendWaitMs, 104LL << i);
        const qint64 gap = askedAt.at(i) - askedAt.at(i - 1);
        QVERIFY2(gap > wait && gap <= wait + 50,
                 qPrintable(QStringLiteral("request %1 after %2 ms").arg(i).arg(gap)));
    }
    // Over LAN datagrams the heartbeat limit ends the session with the message unfinished;
    // through the relay (no heartbeat limit) the message is given up first, once no new part
    // came for the silence limit, and the session ends idle later.
    const QString ended = internet ? QStringLiteral("cleanMidClient %1").arg(id)
                                   : QStringLiteral("cleanLANClient %1").arg(id);
    const QString line =
        internet ? QStringLiteral("3 of its 10 parts in) brought nothing new for 25 s and is "
                                  "given up; told to send it again")
                 : ended + QStringLiteral(", its message of 10 parts unfinished at 3 of "
                                          "them: 8 resend requests for it, 8 unanswered");
    QVERIFY2(f.textLog().contains(line.toUtf8()), f.textLog().right(600).constData());
    QVERIFY(f.textLog().contains(ended.toUtf8()));
}

void tst_sessionend::uploadsPastTheBound_data()
{
    // LAN sessions have begun requests of some 1030 parts each (what each may hold is its part
    // count times the largest part), as many as fit in the 224 MiB beside the reserve. Then one
    // more client, by `transport` (0 LAN datagrams, 1 the relay's DTLS, 2 frames of the relay's
    // TCP connection), begins a request of 16 100 parts (a frame of 16.1 MB): refused; then a
    // small one of 3 parts (a frame of 3 kB): taken.
    QTest::addColumn<int>("transport");
    QTest::newRow("LAN datagrams") << 0;
    QTest::newRow("relay DTLS") << 1;
    QTest::newRow("relay TCP") << 2;
}

void tst_sessionend::uploadsPastTheBound()
{
    QFETCH(int, transport);
    const QString relayAddress = QStringLiteral("127.0.0.9");
    // The reader's slot, looked up once: some 240 000 datagrams are fed.
    const QMetaObject *meta = f.server->metaObject();
    const QMetaMethod reader =
        meta->method(meta->indexOfMethod("lanDatagramReceived(QByteArray,QString,ushort)"));
    QVERIFY(reader.isValid());
    const QString loopback = QStringLiteral("127.0.0.1");
    const auto feedAt = [&](const QByteArray &datagram, quint16 port) {
        reader.invoke(f.server, Qt::DirectConnection, Q_ARG(QByteArray, datagram),
                      Q_ARG(QString, loopback), Q_ARG(ushort, port));
    };
    struct Filler
    {
        quint8 id = 0;
        quint16 port = 0;
        quint8 pn = 0;
        QList<QByteArray> parts;
    };
    QList<Filler> fillers;
    int room = 0;
    for (int i = 0; i == 0 || i < room; ++i) {
        Filler filler;
        filler.port = quint16(6000 + i);
        filler.id = loginFrom(filler.port);
        QVERIFY2(filler.id != 0, qPrintable(QString::number(i)));
        filler.pn = nextPN++;
        const QByteArray payload =
            QByteArray("1||;x||;0||;1||:1") + '\0' + incompressibleBytes(1000, quint32(1000 + i));
        filler.parts = packetUdp(6, 0, filler.pn, filler.id, payload).toDatagrams(16, 40, {}, 1);
        if (i == 0)
            room = int((UploadBudget::limitBytes - UploadBudget::reserveBytes) /
                       Reassembly::heldBound(filler.parts.size()));
        fillers.append(filler);
    }
    QVERIFY2(room > 200 && room < 250, qPrintable(QString::number(room)));
    // The one more: a LAN session, or an internet client.
    quint8 id = 200;
    id = loginClient(transport != 0, 7000, id);
    VirtClient *client = transport == 0 ? f.server->lanClientById(id) : f.server->midClientById(id);
    QVERIFY(client);
    Clock::advance(1000);
    for (const Filler &filler : qAsConst(fillers))
        feedAt(filler.parts.first(), filler.port);
    const qint64 held = f.server->uploadBudget().heldBytes();
    const qint64 rest = UploadBudget::limitBytes - UploadBudget::reserveBytes - held;
    QVERIFY2(rest >= 0 && rest < Reassembly::heldBound(fillers.first().parts.size()),
             qPrintable(QString::number(held)));

    // Over the relay's TCP: a connection on loopback as the relay's.
    RelaySocket relay(f.server);
    if (transport == 2)
        QVERIFY(relay.open());
    const auto upload = [&](quint8 pn, const QByteArray &payload, int partSize, int &count) {
        const packetUdp request(transport == 0 ? qint8(6) : qint8(Enums::RC_FromClient),
                                transport == 0 ? 0 : 6, pn, id, payload);
        const QList<QByteArray> datagrams = request.toDatagrams(16, 40, {}, partSize);
        if (transport == 2) {
            // The frame's head on the relay's connection, where the server reads its packet
            // number.
            QVERIFY(relay.writeHead(packetTcp(Enums::RC_FromClient, 6, pn, id, payload).toFrame()));
            f.server->relayFrameArriving(id, Enums::RC_FromClient, 6, datagrams.size() * 1000, 8,
                                         true, false);
            relay.side->readAll();
            // Whole only when taken: a refused frame's bytes are skipped.
            if (f.server->uploadBudget().heldBytes() > held)
                f.server->relayFrameReceived(PacketFields(Enums::RC_FromClient, 6, pn, id, payload),
                                             nullptr);
        } else {
            for (const QByteArray &datagram : datagrams) {
                if (transport == 0)
                    feedAt(datagram, 7000);
                else
                    f.server->relayDatagramReceived(datagram, relayAddress, 9100);
            }
        }
        count = datagrams.size();
    };
    const auto busyAnswers = [&](quint8 pn) {
        int n = 0;
        for (const SentDatagram &d : qAsConst(f.sent)) {
            const bool notice =
                transport == 0 ? d.code == 3 : d.code == Enums::RC_ToClient && d.subcode == 3;
            n += notice && d.clientPN == pn && d.payload.startsWith("17||;");
        }
        return n;
    };

    // The large one: told once, under its packet number, that the server is busy; its later
    // parts dropped unanswered; its session goes on.
    f.sent.clear();
    const quint8 large = nextPN++;
    int count = 0;
    upload(large, incompressibleBytes(16100), 1, count);
    QVERIFY(count > 16000);
    QCOMPARE(busyAnswers(large), 1);
    QVERIFY(f.textLog().contains("told that the server is busy"));
    QVERIFY(client->reassembly.idle());
    QVERIFY(client->lastRequest < Clock::nowUtc());
    QCOMPARE(f.server->uploadBudget().heldBytes(), held);
    // The small one beside them: taken whole, handed on as a request.
    const quint8 small = nextPN++;
    upload(small, incompressibleBytes(2500), 1000, count);
    QCOMPARE(count, 3);
    QCOMPARE(busyAnswers(small), 0);
    QVERIFY(client->reassembly.idle());
    QCOMPARE(client->lastRequest, Clock::nowUtc());
    QCOMPARE(f.server->uploadBudget().heldBytes(), held);

    // The others lost nothing: each request is put together whole and handed on.
    Clock::advance(1000);
    for (const Filler &filler : qAsConst(fillers)) {
        for (int n = 1; n < filler.parts.size(); ++n)
            feedAt(filler.parts.at(n), filler.port);
        VirtClient *record = f.server->lanClientById(filler.id);
        QVERIFY(record);
        QVERIFY(record->reassembly.idle());
        QCOMPARE(record->lastPacketNumber, filler.pn);
        QCOMPARE(record->lastRequest, Clock::nowUtc());
    }
    QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(0));
}

// On real listeners: four LAN TCP clients have begun frames of 56 MiB (their heads in, the rest
// still to come: the 224 MiB beside the reserve). A client's frame of 8 MiB, over LAN TCP or
// through the stand-in relay's TCP connection, is refused, its client told that the server is
// busy, and its bytes are skipped as they come; its next, small frame is taken (acknowledged)
// on the same connection, as is a small frame of another client. The four keep what they hold,
// and give it back once their connections go.
void tst_sessionend::tcpFramePastTheBoundIsSkipped_data()
{
    QTest::addColumn<bool>("throughRelay");
    QTest::newRow("LAN TCP") << false;
    QTest::newRow("relay TCP") << true;
}

void tst_sessionend::tcpFramePastTheBoundIsSkipped()
{
    QFETCH(bool, throughRelay);
    std::unique_ptr<StandInRelay> relay;
    if (throughRelay)
        relay = std::make_unique<StandInRelay>();
    QVERIFY(serveRecordWrites(relay, true));
    std::vector<std::unique_ptr<RawStreamClient>> fillers;
    for (int i = 0; i < 4; ++i) {
        auto client = std::make_unique<RawStreamClient>();
        quint8 id = 0;
        QVERIFY(loggedInConnection(*client, id));
        QByteArray frame = packetTcp(6, 0, 9, id, QByteArray("x")).toFrame();
        const qint32 length = 56 * 1024 * 1024;
        frame[0] = char(length >> 24);
        frame[1] = char(length >> 16);
        frame[2] = char(length >> 8);
        frame[3] = char(length);
        QVERIFY(client->sendAll(frame.left(4 + 8 + 4)));
        fillers.push_back(std::move(client));
    }
    QVERIFY(DtlsTestClient::waitFor(
        [&] { return f.server->uploadBudget().heldBytes() == 224 * 1024 * 1024; }, 10000));

    RawStreamClient client;
    quint8 id = 0;
    if (throughRelay) {
        QVERIFY(client.connectTo(relay->clientPort()));
        id = client.login(ClientSession::loginRequest("ann", "", "6.0.6", "R"));
        QVERIFY(id != 0);
    } else {
        QVERIFY(loggedInConnection(client, id));
    }
    RawStreamClient other;
    quint8 otherId = 0;
    QVERIFY(loggedInConnection(other, otherId));
    const int acks = client.count(Enums::RC_Ack);
    const QByteArray large =
        packetTcp(6, 0, 21, id, incompressibleBytes(8 * 1024 * 1024)).toFrame();
    const QByteArray small = packetTcp(6, 0, 22, id, QByteArray("1||;x||;0||;1||:1")).toFrame();
    QVERIFY(client.sendAll(large + small));
    const auto busyAnswers = [&] {
        int n = 0;
        for (const auto &a : client.answers)
            n += a.code == 3 && a.clientPN == 21 && a.payload.startsWith("17||;");
        return n;
    };
    QVERIFY(client.readUntil(
        [&] { return busyAnswers() == 1 && client.count(Enums::RC_Ack) >= acks + 1; }));
    // The refused frame got no acknowledgement: only the small one did.
    QCOMPARE(client.count(Enums::RC_Ack), acks + 1);
    QVERIFY(f.textLog().contains("told that the server is busy"));

    const int otherAcks = other.count(Enums::RC_Ack);
    QVERIFY(other.sendAll(packetTcp(6, 0, 3, otherId, QByteArray("1||;x||;0||;1||:1")).toFrame()));
    QVERIFY(other.readUntil([&] { return other.count(Enums::RC_Ack) == otherAcks + 1; }));
    QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(224) * 1024 * 1024);
    for (const auto &filler : fillers)
        QVERIFY(!filler->serverClosed);
    fillers.clear();
    QVERIFY(DtlsTestClient::waitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return f.server->uploadBudget().heldBytes() == 0;
        },
        10000));
}

// On a real LAN TCP listener, on the injected clock: more connections than may wait for their
// login (waitingLimit + 5) each send the length of the longest login frame (1 MiB) and its head,
// then nothing. Together they hold the strangers' room for large logins alone (eight such frames;
// the others are told that the server is busy), at most waitingLimit of them wait (the oldest
// pushed out for the newer ones), and the sessions' room is untouched: a client logs in beside
// them (its small login fits the room kept for small ones) and its 8 MiB upload is taken, as is
// the head of a frame of the largest size, without a busy notice. Once their bytes have stopped
// for the stall limit (not before) the sweep closes every one of them, their room given back,
// long before the login limit; then a relay client without a session has the strangers' room
// for its login frame, up to the longest login.
void tst_sessionend::strangersLeaveTheSessionsTheirRoom()
{
    std::unique_ptr<StandInRelay> noRelay;
    QVERIFY(serveRecordWrites(noRelay, true));
    Clock::setNow(QDateTime::currentDateTime());
    TcpServer *listener = f.server->tcpListener();
    const UploadBudget &budget = f.server->uploadBudget();
    QList<QPointer<TcpClient>> accepted;
    connect(listener, &TcpServer::newClient, this,
            [&](TcpClient *c) { accepted.append(QPointer<TcpClient>(c)); });
    const qint32 loginMax = DBManager::maxLoginFrameLength;
    QByteArray head = packetTcp(Enums::RC_Login, 0, 7, 1, QByteArray("x")).toFrame().left(12);
    head[0] = char(loginMax >> 24);
    head[1] = char(loginMax >> 16);
    head[2] = char(loginMax >> 8);
    head[3] = char(loginMax);
    const int count = TcpServer::waitingLimit + 5;
    std::vector<std::unique_ptr<RawStreamClient>> strangers;
    for (int i = 0; i < count; ++i) {
        strangers.push_back(std::make_unique<RawStreamClient>());
        QVERIFY(strangers.back()->connectTo(f.server->tcpPort()));
        QVERIFY(strangers.back()->sendAll(head));
        // Its head read (charged, or refused and skipped) before the next one connects.
        QVERIFY2(DtlsTestClient::waitFor([&] {
                     return accepted.size() == i + 1 && accepted.last() &&
                            accepted.last()->pendingLength != 0;
                 }),
                 qPrintable(QString::number(i)));
    }
    const int large = int(UploadBudget::strangerLargeBytes / loginMax);
    QCOMPARE(large, 8);
    QCOMPARE(listener->waitingCount(), TcpServer::waitingLimit);
    QCOMPARE(int(listener->pushedOutCount()), 5);
    QCOMPARE(budget.strangerHeld(), UploadBudget::strangerLargeBytes);
    QCOMPARE(int(budget.strangerRefusals()), count - large - 5);
    QCOMPARE(budget.heldBytes(), qint64(0));
    // A refused one is told, under its packet number, that the server is busy (its login
    // fits once the room is free); the log names the strangers' room and its figures.
    RawStreamClient &refused = *strangers.at(size_t(large + 10));
    QVERIFY(refused.readUntil([&] {
        for (const auto &a : refused.answers)
            if (a.code == 3 && a.clientPN == 7 &&
                a.payload == "17||;The server is busy receiving other data: your request was not "
                             "taken; send it again later")
                return true;
        return false;
    }));
    QVERIFY2(f.textLog().contains(
                 QStringLiteral("refused: the strangers' room (connections not logged in) holds "
                                "%1 of 25165824 bytes, %1 of its 8388608 for messages above 65536 "
                                "bytes, and takes one message of at most 1048576; told that the "
                                "server is busy")
                     .arg(UploadBudget::strangerLargeBytes)
                     .toUtf8()),
             f.textLog().right(600).constData());

    RawStreamClient client;
    quint8 id = 0;
    QVERIFY(loggedInConnection(client, id));
    QCOMPARE(int(listener->pushedOutCount()), 6);
    const int acks = client.count(Enums::RC_Ack);
    QVERIFY(client.sendAll(packetTcp(6, 0, 21, id, incompressibleBytes(8 * 1024 * 1024)).toFrame() +
                           packetTcp(6, 0, 22, id, QByteArray("1||;x||;0||;1||:1")).toFrame()));
    QVERIFY(client.readUntil([&] { return client.count(Enums::RC_Ack) >= acks + 2; }));
    QByteArray largest = packetTcp(6, 0, 23, id, QByteArray("x")).toFrame().left(12);
    const qint32 frameMax = FrameReader::maxFrameLength;
    largest[0] = char(frameMax >> 24);
    largest[1] = char(frameMax >> 16);
    largest[2] = char(frameMax >> 8);
    largest[3] = char(frameMax);
    QVERIFY(client.sendAll(largest));
    QVERIFY(DtlsTestClient::waitFor([&] { return budget.heldBytes() == frameMax; }));
    for (const auto &a : client.answers)
        QVERIFY(!(a.code == 3 && a.payload.startsWith("17||;")));
    QCOMPARE(int(budget.refusals()), count - large - 5);

    // Stopped for the stall limit: still there; a moment more, and every one is closed.
    Clock::advance(TcpServer::stallLimitMs);
    QCOMPARE(listener->expireConnections(), 0);
    Clock::advance(1);
    QCOMPARE(listener->expireConnections(), TcpServer::waitingLimit - 1);
    QCOMPARE(listener->waitingCount(), 0);
    QCOMPARE(budget.strangerHeld(), qint64(0));
    // The session's frame in progress stays, its connection too.
    QCOMPARE(budget.heldBytes(), qint64(frameMax));
    QVERIFY(f.server->tcpClientById(id));

    // A relay client without a session: its login frame in the strangers' room, up to the
    // longest login; no session's room.
    f.server->relayFrameArriving(77, Enums::RC_FromClient, Enums::RC_Login, loginMax, 8, true,
                                 false);
    QCOMPARE(budget.strangerHeld(), qint64(loginMax));
    f.server->relayFrameArriving(78, Enums::RC_FromClient, Enums::RC_Login, loginMax + 1, 8, true,
                                 false);
    QCOMPARE(budget.strangerHeld(), qint64(0));
    QCOMPARE(int(budget.strangerRefusals()), count - large - 5 + 1);
    QCOMPARE(budget.heldBytes(), qint64(frameMax));
}

// A frame of the relay's connection for a client without a session (its login) goes to the
// strangers' room, never the sessions': one longer than the longest login is refused, its client
// told through the relay that its request is too long (it can never fit: not "busy, send it
// again"), under the packet number of its head, the log naming the strangers' room and its
// figures; the longest login is taken.
void tst_sessionend::relayStrangerPastItsRoomIsTold()
{
    RelaySocket relay(f.server);
    QVERIFY(relay.open());
    const UploadBudget &budget = f.server->uploadBudget();
    const qint32 loginMax = DBManager::maxLoginFrameLength;
    QVERIFY(relay.writeHead(
        packetTcp(Enums::RC_FromClient, Enums::RC_Login, 9, 78, loginJson()).toFrame()));
    f.sent.clear();
    f.server->relayFrameArriving(78, Enums::RC_FromClient, Enums::RC_Login, loginMax + 1, 8, true,
                                 false);
    relay.side->readAll();
    int told = 0;
    for (const SentDatagram &d : qAsConst(f.sent))
        told +=
            d.code == Enums::RC_ToClient && d.subcode == 3 && d.clientId == 78 && d.clientPN == 9 &&
            d.payload == "17||;Your request is longer than the server accepts and was not taken";
    QCOMPARE(told, 1);
    const QString log = QString::fromUtf8(f.textLog());
    QVERIFY2(log.contains(QStringLiteral("message of %1 bytes (packet 9) from internet client 78 "
                                         "refused as too long: the strangers' room (connections "
                                         "not logged in) holds 0 of 25165824 bytes")
                              .arg(loginMax + 1)),
             qPrintable(log.right(600)));
    QCOMPARE(int(budget.strangerRefusals()), 1);
    QCOMPARE(budget.strangerHeld(), qint64(0));
    f.server->relayFrameArriving(79, Enums::RC_FromClient, Enums::RC_Login, loginMax, 8, true,
                                 false);
    QCOMPARE(budget.strangerHeld(), qint64(loginMax));
    QCOMPARE(budget.heldBytes(), qint64(0));
    QCOMPARE(int(budget.refusals()), 1);
}

// On the injected clock, senders at the slowest pace a message in progress is kept at (two
// parts of 1 000 bytes a second, 2 000 bytes of a frame) with the largest message their
// transport takes (some 16 000 parts, a 64 MiB frame): two sessions on LAN datagrams, through
// the relay's datagrams or on LAN TCP (the relay's TCP connection brings one frame at a time:
// one there). For 90 s each holds its message's bound, within one session's share, and beside
// them the room for a message of the largest size stays: another session's largest datagram
// message is taken. The slow senders are kept (their pace is the slowest one kept).
void tst_sessionend::slowSendersHoldTheirShare_data()
{
    QTest::addColumn<int>("transport"); // 0 LAN datagrams, 1 relay DTLS, 2 relay TCP, 3 LAN TCP
    QTest::newRow("LAN datagrams") << 0;
    QTest::newRow("relay DTLS") << 1;
    QTest::newRow("relay TCP") << 2;
    QTest::newRow("LAN TCP") << 3;
}

void tst_sessionend::slowSendersHoldTheirShare()
{
    QFETCH(int, transport);
    std::unique_ptr<StandInRelay> noRelay;
    if (transport == 3) {
        QVERIFY(serveRecordWrites(noRelay, true));
        Clock::setNow(QDateTime::currentDateTime());
    }
    const UploadBudget &budget = f.server->uploadBudget();
    const int senders = transport == 2 ? 1 : 2;
    const qint32 frameMax = FrameReader::maxFrameLength;
    struct Sender
    {
        quint8 id = 0;
        QList<QByteArray> parts;
        std::unique_ptr<RawStreamClient> stream;
        QPointer<TcpClient> connection;
    };
    std::vector<Sender> slow(static_cast<size_t>(senders));
    for (int i = 0; i < senders; ++i) {
        Sender &s = slow[size_t(i)];
        if (transport == 3) {
            s.stream = std::make_unique<RawStreamClient>();
            s.connection = loggedInConnection(*s.stream, s.id);
            QVERIFY(s.connection);
            QByteArray head = packetTcp(6, 0, 30, s.id, QByteArray("x")).toFrame().left(12);
            head[0] = char(frameMax >> 24);
            head[1] = char(frameMax >> 16);
            head[2] = char(frameMax >> 8);
            head[3] = char(frameMax);
            QVERIFY(s.stream->sendAll(head));
            continue;
        }
        s.id = loginClient(transport != 0, quint16(7000 + i), quint8(40 + i));
        QVERIFY(present(transport != 0, s.id));
        if (transport == 2)
            continue;
        const packetUdp request(transport == 0 ? qint8(6) : qint8(Enums::RC_FromClient),
                                transport == 0 ? 0 : 6, nextPN++, s.id,
                                incompressibleBytes(16000 * 1000, quint32(50 + i)));
        s.parts = request.toDatagrams(16, 40, {}, 1000);
        QVERIFY(s.parts.size() > 15000 && s.parts.size() <= Reassembly::maxParts);
    }
    const auto feedPart = [&](const Sender &s, int i, int n) {
        if (transport == 0)
            feed(s.parts.at(n), quint16(7000 + i));
        else
            f.server->relayDatagramReceived(s.parts.at(n), QStringLiteral("127.0.0.9"), 9100);
    };
    const auto charge = [&](const Sender &s) -> qint64 {
        if (transport == 3)
            return s.connection ? s.connection->upload.bytes() : -1;
        if (transport == 2)
            return budget.heldBytes();
        VirtClient *c =
            transport == 0 ? f.server->lanClientById(s.id) : f.server->midClientById(s.id);
        return c ? c->upload.bytes() : -1;
    };
    const qint64 rest = UploadBudget::limitBytes - UploadBudget::reserveBytes;
    for (int step = 0; step < 180; ++step) {
        for (int i = 0; i < senders; ++i) {
            Sender &s = slow[size_t(i)];
            if (transport == 2) {
                f.server->relayFrameArriving(s.id, Enums::RC_FromClient, 6, frameMax,
                                             step == 0 ? 8 : 1000, step == 0, false);
            } else if (transport == 3) {
                QVERIFY(s.stream->sendAll(incompressibleBytes(1000, quint32(step))));
                QVERIFY(DtlsTestClient::waitFor([&] {
                    return s.connection && s.connection->frameSeen == 8 + 1000 * (step + 1);
                }));
            } else {
                feedPart(s, i, step);
            }
            const qint64 held = charge(s);
            QVERIFY2(
                held > 0 && held <= UploadBudget::sessionShareBytes,
                qPrintable(QStringLiteral("sender %1 at %2 s: %3").arg(i).arg(step / 2).arg(held)));
        }
        QVERIFY(budget.heldBytes() <= senders * UploadBudget::sessionShareBytes);
        QVERIFY(rest - budget.heldBytes() >= UploadBudget::sessionShareBytes);
        Clock::advance(500);
    }
    tick();
    for (const Sender &s : slow) {
        if (transport == 3)
            QVERIFY(s.connection && f.server->tcpClientById(s.id) == s.connection);
        else
            QVERIFY(present(transport != 0, s.id));
        QVERIFY(charge(s) > 0);
    }
    // Another session's largest message beside them: taken (on LAN TCP a frame of the largest
    // size, else a datagram message of the most parts).
    const qint64 before = budget.heldBytes();
    const quint64 refusals = budget.refusals();
    if (transport == 3) {
        RawStreamClient other;
        quint8 otherId = 0;
        QVERIFY(loggedInConnection(other, otherId));
        QByteArray head = packetTcp(6, 0, 31, otherId, QByteArray("x")).toFrame().left(12);
        head[0] = char(frameMax >> 24);
        head[1] = char(frameMax >> 16);
        head[2] = char(frameMax >> 8);
        head[3] = char(frameMax);
        QVERIFY(other.sendAll(head));
        QVERIFY(DtlsTestClient::waitFor([&] {
            return budget.heldBytes() == before + frameMax || budget.refusals() > refusals;
        }));
        QCOMPARE(budget.refusals(), refusals);
        return;
    }
    const quint8 other = loginFrom(7100);
    QVERIFY(f.server->lanClientById(other));
    const QList<QByteArray> parts =
        packetUdp(6, 0, nextPN++, other, incompressibleBytes(16000 * 1000, 99))
            .toDatagrams(16, 40, {}, 1000);
    feed(parts.first(), 7100);
    QCOMPARE(budget.refusals(), refusals);
    QCOMPARE(budget.heldBytes(), before + Reassembly::heldBound(parts.size()));
}

// A lock request of 400 000 bytes whose pieces stop after the first few (3 parts of 1000 bytes,
// or 3000 bytes of its frame) while its session lives (datagram clients ping every 10 s): its
// room in the bound is held until the silence limit (25 s) has passed since its last piece,
// then given back at the idle tick, its client told under its packet number to send it again,
// and the session goes on. The rest of what it sends of that message is dropped; sent again
// whole, the request is taken. On LAN DTLS, LAN TCP (a real connection), the relay's datagrams
// and the relay's TCP frames (a connection on loopback as the relay's).
void tst_sessionend::stoppedUploadGivesItsRoomBack_data()
{
    QTest::addColumn<int>("transport"); // 0 LAN DTLS, 1 LAN TCP, 2 relay DTLS, 3 relay TCP
    QTest::newRow("LAN DTLS") << 0;
    QTest::newRow("LAN TCP") << 1;
    QTest::newRow("relay DTLS") << 2;
    QTest::newRow("relay TCP") << 3;
}

void tst_sessionend::stoppedUploadGivesItsRoomBack()
{
    QFETCH(int, transport);
    const bool internet = transport >= 2;
    const bool datagrams = transport == 0 || transport == 2;
    const QString relayAddress = QStringLiteral("127.0.0.9");
    RawStreamClient tcp;
    QPointer<TcpClient> connection;
    const quint8 id = loginOn(transport, tcp, connection);
    QVERIFY(id);
    const auto present = [&] { return presentOn(transport, id); };
    QVERIFY(present());
    // Over the relay's TCP: a connection on loopback as the relay's, where the server reads the
    // head of the frame still arriving.
    RelaySocket relay(f.server);
    if (transport == 3)
        QVERIFY(relay.open());

    const QByteArray payload = lockRequestPayload();
    const quint8 pn = nextPN++;
    QList<QByteArray> parts;
    QByteArray frame;
    if (datagrams)
        parts = packetUdp(internet ? qint8(Enums::RC_FromClient) : qint8(6), internet ? 6 : 0, pn,
                          id, payload)
                    .toDatagrams(16, 40, {}, 1000);
    else
        frame = (internet ? packetTcp(Enums::RC_FromClient, 6, pn, id, payload)
                          : packetTcp(6, 0, pn, id, payload))
                    .toFrame();
    const auto locked = [&] {
        return f.server->recordLocks().value(QStringLiteral("1:1")) == qMakePair(id, internet);
    };
    const auto feedPart = [&](int n) {
        if (transport == 0)
            feed(parts.at(n));
        else
            f.server->relayDatagramReceived(parts.at(n), relayAddress, 9100);
    };
    // The bytes [from, to) of the frame, as its peer sends them.
    const auto sendBytes = [&](int from, int to) {
        if (transport == 1) {
            QVERIFY(tcp.sendAll(frame.mid(from, to - from)));
            QVERIFY(DtlsTestClient::waitFor(
                [&] { return !connection || connection->bytesAvailable() >= to - 4; }));
            return;
        }
        // The relay connection's notices: the bytes past the length.
        if (from == 0)
            QVERIFY(relay.writeHead(frame));
        const bool whole = to == frame.size();
        f.server->relayFrameArriving(id, Enums::RC_FromClient, 6, frame.size() - 4,
                                     to - from - (from == 0 ? 4 : 0), from == 0, whole);
        if (whole)
            f.server->relayFrameReceived(PacketFields(Enums::RC_FromClient, 6, pn, id, payload),
                                         nullptr);
    };
    const QByteArray notice = "17||;Your request stopped arriving and was not taken; send it again";
    const auto givenUpAnswers = [&] {
        int n = 0;
        if (transport == 1) {
            tcp.readNow();
            for (const auto &a : tcp.answers)
                n += a.code == 3 && a.clientPN == pn && a.payload == notice;
            return n;
        }
        for (const SentDatagram &d : qAsConst(f.sent))
            n += d.clientId == id && d.clientPN == pn &&
                 (internet ? d.code == Enums::RC_ToClient && d.subcode == 3 : d.code == 3) &&
                 d.payload == notice;
        return n;
    };

    f.sent.clear();
    if (datagrams) {
        for (int n = 0; n < 3; ++n)
            feedPart(n);
    } else {
        sendBytes(0, 3000);
    }
    const qint64 held = f.server->uploadBudget().heldBytes();
    QCOMPARE(held, datagrams ? Reassembly::heldBound(parts.size()) : qint64(frame.size() - 4));
    // Ticks every 10 s; datagram clients ping before each (their heartbeat).
    for (int second = 10; second <= 30; second += 10) {
        Clock::advance(10000);
        if (transport == 0)
            feed(datagramOf(Enums::RC_Ping, 0, id, "ping"));
        else if (transport == 2)
            f.server->relayDatagramReceived(
                packetUdp(Enums::RC_FromClient, Enums::RC_Ping, 0, id, "ping")
                    .toDatagrams(16, 40, {}, 1000)
                    .first(),
                relayAddress, 9100);
        tick();
        QVERIFY2(present(), qPrintable(QStringLiteral("%1 s").arg(second)));
        const bool givenUp = second * 1000 > SessionLife::uploadGapMs;
        QCOMPARE(f.server->uploadBudget().heldBytes(), givenUp ? qint64(0) : held);
        if (transport == 1)
            QVERIFY(DtlsTestClient::waitFor([&] { return givenUpAnswers() == (givenUp ? 1 : 0); }));
        else
            QCOMPARE(givenUpAnswers(), givenUp ? 1 : 0);
    }
    QVERIFY2(f.textLog().contains("brought nothing new for 25 s and is given up"),
             f.textLog().right(600).constData());
    QVERIFY(!locked());

    // The rest of it, late: dropped, nothing held again. Then sent again whole: taken.
    if (datagrams) {
        for (int n = 3; n < parts.size(); ++n)
            feedPart(n);
        QVERIFY(!locked());
        QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(0));
        for (const QByteArray &part : qAsConst(parts)) {
            if (transport == 0)
                feed(part);
            else
                f.server->relayDatagramReceived(part, relayAddress, 9100);
        }
    } else if (transport == 1) {
        QVERIFY(tcp.sendAll(frame.mid(3000)));
        QVERIFY(DtlsTestClient::waitFor([&] { return connection->bytesAvailable() == 0; }));
        QVERIFY(!locked());
        QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(0));
        QVERIFY(tcp.sendAll(frame));
        QVERIFY(DtlsTestClient::waitFor([&] { return locked(); }));
    } else {
        // The relay connection skips the rest of it; the next frame is the request again.
        relay.side->readAll();
        sendBytes(0, 3000);
        QVERIFY(f.server->uploadBudget().heldBytes() > 0);
        sendBytes(3000, frame.size());
    }
    QVERIFY(locked());
    QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(0));
    QVERIFY(present());
    QCOMPARE(givenUpAnswers(), 1);
    if (transport != 1)
        QCOMPARE(sessionActions(), QList<int>{2});
}

// On real listeners through the stand-in relay's TCP channel: the relay brings the first 3000
// bytes of a client's frame of 400 kB and then nothing more of it. Once nothing new of it came
// for the silence limit the server gives it up at its idle tick: nothing of the bound held, its
// client told (through the relay) under its packet number to send it again. The rest of it,
// when it comes, is skipped, and the next frame on the relay's connection is the client's
// request again, taken (acknowledged); the session goes on.
void tst_sessionend::stoppedRelayFrameIsSkipped()
{
    std::unique_ptr<StandInRelay> relay = std::make_unique<StandInRelay>();
    QVERIFY(serveRecordWrites(relay, true));
    RawStreamClient client;
    QVERIFY(client.connectTo(relay->clientPort()));
    const quint8 id = client.login(ClientSession::loginRequest("ann", "", "6.0.6", "R"));
    QVERIFY(id != 0);
    QVERIFY(DtlsTestClient::waitFor([&] { return f.server->midClientById(id) != nullptr; }));
    const quint8 pn = 30;
    const QByteArray frame =
        packetTcp(Enums::RC_FromClient, 6, pn, id,
                  QByteArray("1||;x||;0||;1||:1") + '\0' + incompressibleBytes(400 * 1000))
            .toFrame();
    QVERIFY(relay->sendToManagerThenEnd(frame.left(3000), StandInRelay::ChannelEnd::None));
    QVERIFY(DtlsTestClient::waitFor(
        [&] { return f.server->uploadBudget().heldBytes() == frame.size() - 4; }));
    const QByteArray notice = "17||;Your request stopped arriving and was not taken; send it again";
    const auto told = [&] {
        int n = 0;
        for (const auto &a : client.answers)
            n += a.code == 3 && a.clientPN == pn && a.payload == notice;
        return n;
    };
    Clock::setNow(QDateTime::currentDateTime());
    for (int second = 10; second <= 30; second += 10) {
        Clock::advance(10000);
        tick();
        const bool givenUp = second * 1000 > SessionLife::uploadGapMs;
        QCOMPARE(f.server->uploadBudget().heldBytes(), givenUp ? qint64(0) : frame.size() - 4);
    }
    QVERIFY(client.readUntil([&] { return told() == 1; }));
    QVERIFY2(f.textLog().contains("brought nothing new for 25 s and is given up"),
             f.textLog().right(600).constData());
    const int acks = client.count(Enums::RC_Ack);
    const QByteArray small =
        packetTcp(Enums::RC_FromClient, 6, pn + 1, id, QByteArray("1||;x||;0||;1||:1")).toFrame();
    QVERIFY(relay->sendToManagerThenEnd(frame.mid(3000) + small, StandInRelay::ChannelEnd::None));
    const auto answered = [&](quint8 number) {
        int n = 0;
        for (const auto &a : client.answers)
            n += a.code == 6 && a.clientPN == number;
        return n;
    };
    // Answered in order: the given-up frame, had it been handed on, first.
    QVERIFY(client.readUntil([&] { return answered(pn + 1) == 1; }));
    QCOMPARE(answered(pn), 0);
    QCOMPARE(client.count(Enums::RC_Ack), acks + 1);
    QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(0));
    QVERIFY(f.server->midClientById(id));
    QCOMPARE(told(), 1);
}

// Fifteen sessions each begin a request of 15 650 parts (the most each may hold: 15.65 MB of
// the bound, 234 750 000 bytes together) and send two of its parts; then each goes on with
// small requests every 20 s. The first small request gives its message up: the bound holds
// nothing of them, their late parts are dropped and take nothing, and a fresh session's request
// of 200 parts of 1000 bytes is taken. Over LAN datagrams and the relay's datagrams.
void tst_sessionend::givenUpMessagesFollowedByRequests_data()
{
    QTest::addColumn<bool>("internet");
    QTest::newRow("LAN datagrams") << false;
    QTest::newRow("relay DTLS") << true;
}

void tst_sessionend::givenUpMessagesFollowedByRequests()
{
    QFETCH(bool, internet);
    const QString relayAddress = QStringLiteral("127.0.0.9");
    const auto feedFrom = [&](const QByteArray &datagram, quint16 port) {
        if (internet)
            f.server->relayDatagramReceived(datagram, relayAddress, 9100);
        else
            feed(datagram, port);
    };
    const auto request = [&](quint8 pn, quint8 id, const QByteArray &payload, int partSize) {
        return packetUdp(internet ? qint8(Enums::RC_FromClient) : qint8(6), internet ? 6 : 0, pn,
                         id, payload)
            .toDatagrams(16, 40, {}, partSize);
    };
    struct Sender
    {
        quint8 id = 0;
        quint16 port = 0;
        QList<QByteArray> late;
    };
    QList<Sender> senders;
    for (int i = 0; i < 15; ++i) {
        Sender sender;
        sender.port = quint16(6000 + i);
        sender.id = loginClient(internet, sender.port, quint8(20 + i));
        QVERIFY(present(internet, sender.id));
        const quint8 pn = nextPN++;
        QList<QByteArray> parts = request(pn, sender.id, incompressibleBytes(15650), 1);
        // The message's own bytes beside its payload.
        parts = request(pn, sender.id,
                        incompressibleBytes(15650 - (parts.size() - 15650), quint32(7 + i)), 1);
        QCOMPARE(parts.size(), 15650);
        feedFrom(parts.at(0), sender.port);
        feedFrom(parts.at(1), sender.port);
        sender.late = parts.mid(2, 3);
        senders.append(sender);
    }
    QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(15) * 15650 * 1000);

    const auto smallRequest = [&](const Sender &sender) {
        const packetUdp small(internet ? qint8(Enums::RC_FromClient) : qint8(4), internet ? 4 : 0,
                              nextPN++, sender.id, "|||");
        feedFrom(small.toDatagrams(16, 40, {}, 1000).first(), sender.port);
    };
    for (const Sender &sender : qAsConst(senders))
        smallRequest(sender);
    // Given back at once, before any tick.
    QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(0));
    for (const Sender &sender : qAsConst(senders)) {
        VirtClient *client =
            internet ? f.server->midClientById(sender.id) : f.server->lanClientById(sender.id);
        QVERIFY(client);
        QVERIFY(client->reassembly.idle());
        for (const QByteArray &part : sender.late)
            feedFrom(part, sender.port);
        QVERIFY(client->reassembly.idle());
    }
    QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(0));
    // They go on; nothing comes back.
    for (int round = 0; round < 9; ++round) {
        Clock::advance(20000);
        for (const Sender &sender : qAsConst(senders))
            smallRequest(sender);
        tick();
        QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(0));
    }
    for (const Sender &sender : qAsConst(senders))
        QVERIFY(present(internet, sender.id));

    // A fresh session's request of 200 parts: taken whole (a lock), nothing told.
    const quint16 port = 7000;
    const quint8 id = loginClient(internet, port, 100);
    QVERIFY(present(internet, id));
    f.sent.clear();
    const quint8 pn = nextPN++;
    const QList<QByteArray> parts = request(
        pn, id, QByteArray("1||;x||;0||;1||:1") + '\0' + incompressibleBytes(200 * 1000 - 200),
        1000);
    QVERIFY(parts.size() >= 200);
    feedFrom(parts.first(), port);
    QCOMPARE(f.server->uploadBudget().heldBytes(), Reassembly::heldBound(parts.size()));
    for (int n = 1; n < parts.size(); ++n)
        feedFrom(parts.at(n), port);
    QCOMPARE(f.server->recordLocks().value(QStringLiteral("1:1")), qMakePair(id, internet));
    QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(0));
    for (const SentDatagram &d : qAsConst(f.sent))
        QVERIFY(!(d.clientPN == pn && d.payload.startsWith("17||;")));
}

// A message longer than its transport takes is told why. A LAN TCP frame of more than 64 MiB
// after the login (up to 2^32 - 1) ends the session, its notice saying so; before the login (more
// than 1 MiB) the connection is closed with a text-log line that names its peer. A datagram
// message of more than 16 384 parts is refused, its client told once under its packet number
// (not at each part), and its session goes on.
void tst_sessionend::tooLongIsTold_data()
{
    QTest::addColumn<int>("transport"); // 0 LAN DTLS, 1 LAN TCP, 2 relay DTLS
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<quint32>("length"); // a frame's declared length, or a message's parts
    QTest::newRow("LAN TCP, 64 MiB + 1 after the login") << 1 << true << quint32(0x4000001);
    QTest::newRow("LAN TCP, 2^32 - 1 after the login") << 1 << true << quint32(0xffffffff);
    QTest::newRow("LAN TCP, 1 MiB + 1 before the login") << 1 << false << quint32(0x100001);
    QTest::newRow("LAN DTLS, 16 385 parts") << 0 << true << quint32(16385);
    QTest::newRow("relay DTLS, 16 385 parts") << 2 << true << quint32(16385);
    QTest::newRow("LAN DTLS, a login of 2 parts") << 0 << false << quint32(2);
    QTest::newRow("relay DTLS, a login of 2 parts") << 2 << false << quint32(2);
}

void tst_sessionend::tooLongIsTold()
{
    QFETCH(int, transport);
    QFETCH(bool, loggedIn);
    QFETCH(quint32, length);
    if (transport == 1) {
        Clock::reset();
        QVERIFY(f.serve());
        RawStreamClient tcp;
        quint8 id = 0;
        if (loggedIn) {
            QVERIFY(loggedInConnection(tcp, id));
        } else {
            QVERIFY(tcp.connectTo(f.server->tcpPort()));
        }
        QByteArray prefix(4, '\0');
        qToBigEndian(length, prefix.data());
        QVERIFY(tcp.sendAll(prefix + packetTcp(6, 0, 9, id, "x").toFrame().mid(4)));
        QVERIFY(tcp.readUntil([&] { return tcp.serverClosed; }));
        const QString log = QString::fromUtf8(f.textLog());
        QVERIFY2(log.contains(QStringLiteral("a frame of %1 bytes").arg(length)),
                 qPrintable(log.right(600)));
        if (!loggedIn) {
            // Told in the message it reads before the login, under the frame's packet number;
            // the log names the strangers' room.
            QVERIFY(log.contains(QStringLiteral("not logged in")));
            QVERIFY2(log.contains(QStringLiteral("the strangers' room (connections not logged in) "
                                                 "holds 0 of 25165824 bytes")),
                     qPrintable(log.right(600)));
            QCOMPARE(tcp.count(3), 1);
            QCOMPARE(tcp.answers.last().clientPN, quint8(9));
            QCOMPARE(tcp.answers.last().payload,
                     QByteArray("17||;Your request is longer than the server accepts and was not "
                                "taken"));
            QVERIFY(DtlsTestClient::waitFor([&] { return f.server->endedConnectionCount() == 0; }));
            return;
        }
        QCOMPARE(tcp.count(3), 1);
        QCOMPARE(tcp.answers.last().payload,
                 QByteArray("16||;The session has ended: its request is longer than the server "
                            "accepts"));
        QVERIFY(DtlsTestClient::waitFor([&] { return f.server->tcpClientCount() == 0; }));
        return;
    }
    const bool internet = transport == 2;
    if (!loggedIn) {
        // A login in two datagram parts: nothing is put together before the login, and it is
        // told so once, at its first part, under its packet number (the relay's client by the
        // id the relay gave it), in the message read before the login.
        const quint8 stranger = internet ? 77 : 0;
        const QList<QByteArray> parts =
            packetUdp(internet ? qint8(Enums::RC_FromClient) : qint8(Enums::RC_Login),
                      internet ? Enums::RC_Login : 0, 12, stranger,
                      incompressibleBytes(int(length) * 1000 - 500))
                .toDatagrams(16, 40, {}, 1000);
        QCOMPARE(parts.size(), int(length));
        f.sent.clear();
        for (const QByteArray &part : parts)
            if (internet)
                f.server->relayDatagramReceived(part, QStringLiteral("127.0.0.9"), 9100);
            else
                feed(part, 5400);
        int told = 0;
        for (const SentDatagram &d : qAsConst(f.sent))
            told += d.clientId == stranger && d.clientPN == 12 &&
                    (internet ? d.code == Enums::RC_ToClient && d.subcode == 3 : d.code == 3) &&
                    d.payload ==
                        "17||;Your request is longer than the server accepts and was not taken";
        QCOMPARE(told, 1);
        QCOMPARE(f.sent.size(), 1);
        QVERIFY(f.textLog().contains("only a single part is taken before the login"));
        QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(0));
        return;
    }
    const quint8 id = loginClient(internet);
    QVERIFY(present(internet, id));
    const quint8 pn = nextPN++;
    const auto message = [&](int bytes) {
        return packetUdp(internet ? qint8(Enums::RC_FromClient) : qint8(6), internet ? 6 : 0, pn,
                         id, incompressibleBytes(bytes))
            .toDatagrams(16, 40, {}, 1);
    };
    // The message's own bytes beside its payload.
    const QList<QByteArray> parts =
        message(int(length) - (message(int(length)).size() - int(length)));
    QCOMPARE(parts.size(), int(length));
    f.sent.clear();
    for (int n = 0; n < 5; ++n) {
        if (internet)
            f.server->relayDatagramReceived(parts.at(n), QStringLiteral("127.0.0.9"), 9100);
        else
            feed(parts.at(n));
    }
    int told = 0;
    for (const SentDatagram &d : qAsConst(f.sent))
        told +=
            d.clientId == id && d.clientPN == pn &&
            (internet ? d.code == Enums::RC_ToClient && d.subcode == 3 : d.code == 3) &&
            d.payload == "17||;Your request is longer than the server accepts and was not taken";
    QCOMPARE(told, 1);
    QVERIFY(present(internet, id));
    QCOMPARE(f.server->uploadBudget().heldBytes(), qint64(0));
    QVERIFY(f.textLog().contains("is longer than the server accepts: refused and told"));
    QCOMPARE(sessionActions(), QList<int>{2});
}

QTEST_GUILESS_MAIN(tst_sessionend)
#include "tst_sessionend.moc"
