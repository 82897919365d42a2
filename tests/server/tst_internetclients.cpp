// Internet clients end to end on loopback: stand-in client -> stand-in relay -> project server.
// The client speaks TCP frames to the relay's client port; the relay wraps its packets for the
// docked project (DTLS or TCP) and hands the project's wrapped answers back. A LAN client of the
// same project sees the internet client's writes, and the reverse; losing the relay costs the
// internet clients only.

#include "core/clock.h"
#include "core/constants.h"
#include "requests/templatefolder.h"
#include "server/framereader.h"
#include "server/packettcp.h"
#include "server/relayconnection.h"
#include "server/sendqueue.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/compressiongate.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/loadedserver.h"
#include "tests/support/noise.h"
#include "tests/support/projectfixture.h"
#include "tests/support/repeatharness.h"
#include "tests/support/slowlink.h"
#include "tests/support/standinrelay/standinrelay.h"
#include "tools/zidoclient/tcpsession.h"

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSemaphore>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QThread>

#include <atomic>

namespace {

// A stand-in client through the relay, with its answers kept.
class RelayClient : public TcpSession
{
public:
    RelayClient()
    {
        QObject::connect(this, &TcpSession::answerReceived, this,
                         [this](const ClientSession::Answer &a) { answers.append(a); });
    }
    bool waitAnswer(qint8 code, int pn, ClientSession::Answer &answer, int from = 0)
    {
        return DtlsTestClient::waitFor([&] {
            for (int i = from; i < answers.size(); ++i)
                if (answers.at(i).code == code && (pn < 0 || answers.at(i).clientPN == pn)) {
                    answer = answers.at(i);
                    return true;
                }
            return false;
        });
    }
    int count(qint8 code) const
    {
        int n = 0;
        for (const auto &a : answers)
            n += a.code == code ? 1 : 0;
        return n;
    }
    QList<ClientSession::Answer> answers;
};

} // namespace

class tst_internetclients : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void internetAndLanClientsSeeEachOthersWrites_data();
    void internetAndLanClientsSeeEachOthersWrites();
    void goodbyeAndVanishedClientReachTheRelaysList();
    void relayLostAndBack();
    void tcpFramesFromTheRelay();
    void standInProgramThroughTheRelay();
    void eachClientReachesTheProjectItNames();
    void standInProgramReachesTheProjectItNames();
    void sameNamedDocksKeepTheirClients();
    void pacedAnswerHoldsNoOtherInternetClient();
    void repeatTakesEffectOnce_data();
    void repeatTakesEffectOnce();
    void largeAndSmallAnswerInOrder();
    void largeTemplateOverTcpRelayHoldsNoOtherClient();
    void largeAnswersThroughTheRelay_data();
    void largeAnswersThroughTheRelay();
    void longDownloadOnASlowRelayLinkEndsNoSession_data();
    void longDownloadOnASlowRelayLinkEndsNoSession();
    void relayThatTakesNothingIsLost();
    void everyEndIsToldThroughTheRelay_data();
    void everyEndIsToldThroughTheRelay();
    void loginUnderNumberZeroKeepsItsAcceptAnswer_data();
    void loginUnderNumberZeroKeepsItsAcceptAnswer();
    void stopTellsEveryInternetClientDuringADownload_data();
    void stopTellsEveryInternetClientDuringADownload();
    void tcpRelayDownloadPastTheInactivityLimitIsKept();

private:
    bool startServer(bool overTcp, quint16 tcpPort = 0);
    // Heartbeats every `everyMs`, the relay lost after `limitMs` without an answer.
    void setHeartbeat(int everyMs, int limitMs);
    // Writes the bytes as a resource of the project (code 44 reads it); false on a failure.
    bool writeResource(const QString &name, const QByteArray &content);
    // The project is the one the login names for the relay ("N"; none when empty).
    bool loginThroughRelay(RelayClient &client, const QString &computer,
                           const QString &project = QString());
    // A second project beside the first one, served and docked at the relay after it; its name
    // (empty when a step failed).
    QString startSecondProject(LoadedServer &second);

    LoadedServer f;
    std::unique_ptr<StandInRelay> relay;
    int projects = 0;
};

void tst_internetclients::initTestCase()
{
    QVERIFY(f.prepare());
    qRegisterMetaType<QTcpSocket *>("QTcpSocket*");
}

void tst_internetclients::init()
{
    relay = std::make_unique<StandInRelay>();
    QVERIFY(relay->listenDtls({QHostAddress(QStringLiteral("127.0.0.1"))}));
    QVERIFY(relay->listenTcp({QHostAddress(QStringLiteral("127.0.0.1"))}));
    QVERIFY(relay->listenClients(QHostAddress(QStringLiteral("127.0.0.1"))));
}

void tst_internetclients::cleanup()
{
    Clock::reset();
    packetUdp::setPartSize(1000);
    f.stop();
    relay.reset();
}

bool tst_internetclients::startServer(bool overTcp, quint16 tcpPort)
{
    f.settings.relayDtls = QStringList{QStringLiteral("127.0.0.1")};
    f.settings.relayTcp = QStringList{QStringLiteral("127.0.0.1")};
    f.settings.udp = relay->dtlsPort();
    f.settings.relayTcpPort = tcpPort ? tcpPort : relay->tcpPort();
    f.settings.tcp = overTcp;
    f.settings.wait = 2;
    if (!f.load(QStringLiteral("Inet%1").arg(++projects), RecordWritesFixture::structureJson(),
                RecordWritesFixture::databaseStatements()))
        return false;
    if (!f.serve())
        return false;
    f.server->relayConnection()->launchSpacingMs = 0;
    // Over DTLS the relay's hello and dock answers are acknowledged like the rest of its
    // datagrams.
    // The project's text log says so, whatever the "log" setting.
    return DtlsTestClient::waitFor([this] { return relay->docked(); }) &&
           DtlsTestClient::waitFor([this] { return f.server->relayConnection()->status() == 1; }) &&
           f.textLog().contains("Relay 127.0.0.1 docked the project") &&
           (overTcp ||
            DtlsTestClient::waitFor([this] { return relay->unacknowledged().isEmpty(); }));
}

bool tst_internetclients::writeResource(const QString &name, const QByteArray &content)
{
    const QString folder = f.projectsRoot() + "/" + f.server->projectName() + "/_resource";
    QFile file(folder + "/" + name);
    return QDir().mkpath(folder) && file.open(QIODevice::WriteOnly) &&
           file.write(content) == content.size();
}

void tst_internetclients::setHeartbeat(int everyMs, int limitMs)
{
    RelayConnection *connection = f.server->relayConnection();
    RelayConnection::Config config = connection->config();
    config.heartbeatMs = everyMs;
    config.heartbeatLimitMs = limitMs;
    connection->setConfig(config);
}

bool tst_internetclients::loginThroughRelay(RelayClient &client, const QString &computer,
                                            const QString &project)
{
    client.connectToServer(QHostAddress::LocalHost, relay->clientPort());
    if (!DtlsTestClient::waitFor([&] { return client.isConnected(); }))
        return false;
    QJsonObject request = ClientSession::loginRequest("admin", "a", "6.0.6", computer);
    if (!project.isEmpty())
        request.insert(QStringLiteral("N"), project);
    client.sendLogin(request);
    ClientSession::Answer accept;
    return client.waitAnswer(2, -1, accept) && client.clientId >= 3;
}

void tst_internetclients::internetAndLanClientsSeeEachOthersWrites_data()
{
    QTest::addColumn<bool>("overTcp");
    QTest::newRow("relay over DTLS") << false;
    QTest::newRow("relay over TCP") << true;
}

void tst_internetclients::internetAndLanClientsSeeEachOthersWrites()
{
    QFETCH(bool, overTcp);
    QVERIFY(startServer(overTcp));
    QCOMPARE(f.server->relayConnection()->overDtls(), !overTcp);

    RelayClient inet;
    QVERIFY(loginThroughRelay(inet, QStringLiteral("PC-NET")));
    QCOMPARE(f.server->midClientCount(), 1);
    QVERIFY(f.server->midClientById(inet.clientId));
    DtlsTestClient lan;
    ClientSession::Answer answer;
    QVERIFY(lan.connectAndWait(f.server->datagramPort()));
    QVERIFY(lan.login(ClientSession::loginRequest("clerk", "c", "6.0.6", "PC-LAN"), answer));
    QCOMPARE(answer.code, qint8(2));

    // Both list the orders, so both hear of the other's changes.
    quint8 pn = inet.sendRequest(4, "5||;L||;0||;||;||;||;");
    QVERIFY(inet.waitAnswer(4, pn, answer));
    pn = lan.sendRequest(4, "5||;L||;0||;||;||;||;");
    QVERIFY(lan.waitAnswer(4, pn, answer));

    struct Write
    {
        bool byInternet;
        int code;
        QByteArray command;
        QByteArray piece;
        QString action;
    };
    const QList<Write> writes{
        {true, 9, "5||;t5||;1||,Bolts||;||;No 1", "1", "9"},
        {false, 9, "5||;t5||;1||,Nuts||;||;No 2", "2", "9"},
        {true, 10, "5||;t5||;1||,Nails||;6:2:2:0||;No 2||;2", "2", "10"},
        {false, 11, "5||;t5||;1||;||;No 1||;", "", "11"},
    };
    for (const Write &w : writes) {
        const int seenByLan = lan.count(23);
        const int seenByInet = inet.count(23);
        if (w.byInternet) {
            pn = inet.sendRequest(qint8(w.code), w.command);
            QVERIFY(inet.waitAnswer(qint8(w.code), pn, answer));
        } else {
            pn = lan.sendRequest(qint8(w.code), w.command);
            QVERIFY(lan.waitAnswer(qint8(w.code), pn, answer));
        }
        QCOMPARE(answer.payload, w.piece);
        ClientSession::Answer notice;
        if (w.byInternet) {
            QVERIFY(DtlsTestClient::waitFor([&] { return lan.count(23) > seenByLan; }));
            QVERIFY(lan.waitAnswer(23, 0, notice, 5000, lan.answers.size() - 1));
            QCOMPARE(inet.count(23), seenByInet);
        } else {
            QVERIFY(DtlsTestClient::waitFor([&] { return inet.count(23) > seenByInet; }));
            QVERIFY(inet.waitAnswer(23, -1, notice, inet.answers.size() - 1));
            QCOMPARE(lan.count(23), seenByLan);
        }
        const QJsonObject json = QJsonDocument::fromJson(notice.payload).object();
        QCOMPARE(json.value("action").toString(), w.action);
        QCOMPARE(json.value("objId").toString(), QStringLiteral("5"));
        QCOMPARE(json.value("user").toString(),
                 w.byInternet ? QStringLiteral("PC-NET") : QStringLiteral("PC-LAN"));
    }
    QSqlQuery q(f.server->database());
    QVERIFY(q.exec("SELECT f1 FROM t5 ORDER BY f0") && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("Nails"));
    QVERIFY(!q.next());
}

void tst_internetclients::goodbyeAndVanishedClientReachTheRelaysList()
{
    QVERIFY(startServer(false));
    RelayClient first;
    RelayClient second;
    QVERIFY(loginThroughRelay(first, QStringLiteral("PC-1")));
    QVERIFY(loginThroughRelay(second, QStringLiteral("PC-2")));
    QCOMPARE(f.server->midClientCount(), 2);
    QSignalSpy lists(f.server, &DBManager::clientListReady);
    QSignalSpy exits(f.server, &DBManager::ClientExit);

    // A goodbye ends the session and the relay hears the remaining client.
    first.sendGoodbye();
    QVERIFY(DtlsTestClient::waitFor([&] { return f.server->midClientCount() == 1; }));
    QCOMPARE(exits.count(), 1);
    QVERIFY(!lists.isEmpty());
    QCOMPARE(QJsonDocument::fromJson(lists.last().at(0).toByteArray()).object().value("CI"),
             QJsonValue(QString::number(second.clientId)));
    QVERIFY(DtlsTestClient::waitFor([&] {
        for (const auto &r : relay->received)
            if (r.code == 108 && QJsonDocument::fromJson(r.payload).object().value("CI") ==
                                     QJsonValue(QString::number(second.clientId)))
                return true;
        return false;
    }));

    // A client that vanishes leaves the relay's list (108 without it): its session ends.
    second.close();
    QVERIFY(DtlsTestClient::waitFor([&] { return f.server->midClientCount() == 0; }));
    QCOMPARE(exits.count(), 2);

    // Idle cleaning ends a silent internet client and sends the list.
    RelayClient third;
    QVERIFY(loginThroughRelay(third, QStringLiteral("PC-3")));
    lists.clear();
    Clock::advance(qint64(f.server->idleLimitSeconds() + 5) * 1000);
    QVERIFY(QMetaObject::invokeMethod(f.server, "cleanIdleClients", Qt::DirectConnection));
    QCOMPARE(f.server->midClientCount(), 0);
    QCOMPARE(lists.count(), 1);
    QCOMPARE(QJsonDocument::fromJson(lists.at(0).at(0).toByteArray()).object().value("CI"),
             QJsonValue(QString()));
}

void tst_internetclients::relayLostAndBack()
{
    QVERIFY(startServer(false));
    RelayConnection *connection = f.server->relayConnection();
    RelayClient inet;
    QVERIFY(loginThroughRelay(inet, QStringLiteral("PC-NET")));
    DtlsTestClient lan;
    ClientSession::Answer answer;
    QVERIFY(lan.connectAndWait(f.server->datagramPort()));
    QVERIFY(lan.login(ClientSession::loginRequest("clerk", "c", "6.0.6", "PC-LAN"), answer));

    // The relay goes away in the middle of the traffic.
    quint8 pn = inet.sendRequest(4, "5||;L||;0||;||;||;||;");
    const quint16 port = relay->dtlsPort();
    relay->close();
    QSignalSpy records(f.server, &DBManager::AddMonitorRecord);
    QSignalSpy exits(f.server, &DBManager::ClientExit);
    // Seven heartbeats unanswered (the first one after the dock counts as answered).
    for (int tick = 0; tick < 7 && connection->status() == 1; ++tick) {
        Clock::advance(5000);
        connection->heartbeatTick();
    }
    QCOMPARE(connection->status(), 2);
    QCOMPARE(f.server->midClientCount(), 0);
    QCOMPARE(exits.count(), 1);
    {
        // The server ended the session (action 1003 "Removed").
        QSqlQuery q(f.server->dataLogDatabase());
        QVERIFY(q.exec("SELECT action FROM log WHERE action >= 1000 ORDER BY f0 DESC LIMIT 1") &&
                q.next());
        QCOMPARE(q.value(0).toInt(), 1003);
    }
    QVERIFY(!records.isEmpty());
    QVERIFY(
        records.last().at(1).value<monitorRecord>().event.startsWith("Connection with host lost."));

    // LAN clients are served meanwhile.
    pn = lan.sendRequest(4, "5||;L||;0||;||;||;||;");
    QVERIFY(lan.waitAnswer(4, pn, answer));

    // The relay comes back on its port: the next heartbeat tick launches again and docks.
    relay = std::make_unique<StandInRelay>();
    QVERIFY(relay->listenDtls({QHostAddress(QStringLiteral("127.0.0.1"))}, port));
    QVERIFY(relay->listenClients(QHostAddress(QStringLiteral("127.0.0.1"))));
    connection->heartbeatTick();
    QVERIFY(DtlsTestClient::waitFor([&] { return connection->status() == 1; }, 8000));
    QVERIFY(DtlsTestClient::waitFor([this] { return relay->docked(); }));
    RelayClient again;
    QVERIFY(loginThroughRelay(again, QStringLiteral("PC-NET")));
    pn = again.sendRequest(4, "5||;L||;0||;||;||;||;");
    QVERIFY(again.waitAnswer(4, pn, answer));
}

void tst_internetclients::tcpFramesFromTheRelay()
{
    QVERIFY(startServer(true));
    auto loginFrame = [](quint8 id, const QJsonObject &extra = {}) {
        QJsonObject request = ClientSession::loginRequest("admin", "a", "6.0.6", "PC-T");
        for (auto it = extra.begin(); it != extra.end(); ++it)
            request.insert(it.key(), it.value());
        return packetTcp(107, 2, 1, id, QJsonDocument(request).toJson(QJsonDocument::Compact))
            .toFrame();
    };
    auto answersTo = [this](quint8 id, qint8 subcode) {
        int n = 0;
        for (const auto &r : relay->received)
            n += r.overTcp && r.code == 106 && r.clientId == id && r.subcode == subcode ? 1 : 0;
        return n;
    };
    // Three logins in one write, a foreign frame between them: all three are read at once.
    QByteArray foreign = packetTcp(107, 2, 1, 8, "{}").toFrame();
    foreign[4] = 'X';
    QVERIFY(relay->sendRawTcp(QString(), loginFrame(7) + foreign + loginFrame(8) +
                                             loginFrame(9, {{"CID", 9}})));
    QVERIFY(DtlsTestClient::waitFor([&] { return f.server->midClientCount() == 3; }));
    QVERIFY(DtlsTestClient::waitFor([&] { return answersTo(9, 2) == 1; }));
    QCOMPARE(answersTo(7, 2), 1);
    QCOMPARE(answersTo(8, 2), 1);
    QCOMPARE(f.server->midClientById(8)->address, QStringLiteral("127.0.0.1"));

    // A login whose "CID" names another client is refused without an answer.
    QVERIFY(relay->sendRawTcp(QString(), loginFrame(11, {{"CID", 12}})));
    QVERIFY(relay->sendRawTcp(QString(), packetTcp(107, 4, 3, 7, "|||").toFrame()));
    QVERIFY(DtlsTestClient::waitFor([&] { return answersTo(7, 4) == 1; }));
    QVERIFY(!f.server->midClientById(11) && !f.server->midClientById(12));
    QCOMPARE(answersTo(11, 2) + answersTo(12, 2), 0);

    // A ping over TCP is acknowledged and handed on, but keeps the work age.
    VirtClient *client = f.server->midClientById(7);
    const QDateTime lastRequest = client->lastRequest;
    const int acks = answersTo(7, 110);
    QVERIFY(acks >= 1);
    for (const auto &r : relay->received)
        if (r.code == 106 && r.subcode == 110)
            QCOMPARE(r.payload, Str::loremIpsum().toUtf8());
    Clock::advance(2000);
    QVERIFY(relay->sendRawTcp(QString(), packetTcp(107, 112, 0, 7, "ping").toFrame()));
    QVERIFY(DtlsTestClient::waitFor([&] { return answersTo(7, 110) == acks + 1; }));
    QCOMPARE(client->lastRequest, lastRequest);
    QCOMPARE(client->lastPacket, Clock::now());

    // A relay frame with a refused length closes the relay socket; the server reconnects.
    QSignalSpy lost(f.server->relayConnection(), &RelayConnection::statusChanged);
    QByteArray huge;
    QDataStream(&huge, QIODevice::WriteOnly) << qint32(-5);
    QVERIFY(relay->sendRawTcp(QString(), huge));
    QVERIFY(DtlsTestClient::waitFor([&] { return !lost.isEmpty(); }));
    QVERIFY(DtlsTestClient::waitFor([&] { return f.server->relayConnection()->status() == 1; }));
}

void tst_internetclients::standInProgramThroughTheRelay()
{
    const QString program =
        QDir(qEnvironmentVariable("ZIDO_BINARY_DIR")).filePath(QStringLiteral("bin/Zodi6_0.exe"));
    if (!QFileInfo(program).isExecutable())
        QSKIP("the stand-in client program is not built");
    QVERIFY(startServer(false));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZIDO_TEST_PASSWORD"), QStringLiteral("a"));
    child.setProcessEnvironment(env);
    child.start(program, {QStringLiteral("--relay"), QStringLiteral("--port"),
                          QString::number(relay->clientPort()), QStringLiteral("--login"),
                          QStringLiteral("admin"), QStringLiteral("--password-env"),
                          QStringLiteral("ZIDO_TEST_PASSWORD"), QStringLiteral("--request"),
                          QStringLiteral("4:5||;L||;0||;||;||;||;")});
    QVERIFY(DtlsTestClient::waitFor([&] { return child.state() == QProcess::NotRunning; }, 20000));
    const QByteArray output = child.readAllStandardOutput();
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(output.contains("login accepted") && output.contains("CID: 3"), output.constData());
    QVERIFY(output.contains("answer code 4"));
    // Its goodbye ended the session.
    QVERIFY(DtlsTestClient::waitFor([&] { return f.server->midClientCount() == 0; }));
}

QString tst_internetclients::startSecondProject(LoadedServer &second)
{
    second.settings = f.settings;
    const QString name = QStringLiteral("Inet%1").arg(++projects);
    const QString folder =
        ProjectFixture::write(f.projectsRoot(), name, RecordWritesFixture::structureJson(), false);
    if (!ProjectFixture::writeDatabase(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")),
                                       RecordWritesFixture::databaseStatements()))
        return QString();
    second.create(LoadedServer::projectNamed(name))->Load();
    if (!second.server->databaseLoaded() || !second.serve())
        return QString();
    second.server->relayConnection()->launchSpacingMs = 0;
    const QStringList docked{f.server->projectName(), name};
    if (!DtlsTestClient::waitFor([&] { return relay->dockedProjects() == docked; }, 10000) ||
        !DtlsTestClient::waitFor([&] { return second.server->relayConnection()->status() == 1; }))
        return QString();
    return name;
}

// The stand-in client program with --relay names the project it reaches with --project: the
// one named, though another docked after it; a project not docked is told, status 4.
void tst_internetclients::standInProgramReachesTheProjectItNames()
{
    const QString program =
        QDir(qEnvironmentVariable("ZIDO_BINARY_DIR")).filePath(QStringLiteral("bin/Zodi6_0.exe"));
    if (!QFileInfo(program).isExecutable())
        QSKIP("the stand-in client program is not built");
    QVERIFY(startServer(false));
    const QString first = f.server->projectName();
    LoadedServer second;
    const QString name = startSecondProject(second);
    QVERIFY(!name.isEmpty());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZIDO_TEST_PASSWORD"), QStringLiteral("a"));
    auto start = [&](QProcess &child, const QString &project, const QString &stay) {
        child.setProcessEnvironment(env);
        child.start(program,
                    {QStringLiteral("--relay"), QStringLiteral("--port"),
                     QString::number(relay->clientPort()), QStringLiteral("--project"), project,
                     QStringLiteral("--login"), QStringLiteral("admin"),
                     QStringLiteral("--password-env"), QStringLiteral("ZIDO_TEST_PASSWORD"),
                     QStringLiteral("--stay"), stay});
    };
    QProcess toFirst;
    start(toFirst, first, QStringLiteral("2"));
    QVERIFY(DtlsTestClient::waitFor([&] { return f.server->midClientCount() == 1; }, 20000));
    QCOMPARE(second.server->midClientCount(), 0);
    QVERIFY(
        DtlsTestClient::waitFor([&] { return toFirst.state() == QProcess::NotRunning; }, 20000));
    QByteArray output = toFirst.readAllStandardOutput();
    QVERIFY2(toFirst.exitCode() == 0 && output.contains("login accepted"), output.constData());

    QProcess astray;
    start(astray, QStringLiteral("Nowhere"), QStringLiteral("0"));
    QVERIFY(DtlsTestClient::waitFor([&] { return astray.state() == QProcess::NotRunning; }, 20000));
    output = astray.readAllStandardOutput();
    QVERIFY2(output.contains("message code 3: 16||;No project Nowhere is docked at the relay "
                             "(docked: " +
                             first.toUtf8() + ", " + name.toUtf8() + ")") &&
                 output.contains("the manager closed the session"),
             output.constData());
    QCOMPARE(astray.exitCode(), 4);
    QCOMPARE(second.server->midClientCount(), 0);
}

// Two managers serving a project of one name dock at one relay (here two plain TCP docks):
// the name reaches the latest, each dock keeps its own clients, and once the latest says
// goodbye the name reaches the one still docked.
void tst_internetclients::sameNamedDocksKeepTheirClients()
{
    QTcpSocket older, newer;
    for (QTcpSocket *manager : {&older, &newer}) {
        manager->connectToHost(QHostAddress::LocalHost, relay->tcpPort());
        QVERIFY(manager->waitForConnected(5000));
        manager->write(packetTcp(101, 0, R"({"N":"Twin"})").toFrame());
        manager->flush();
        QVERIFY(DtlsTestClient::waitFor([&] { return manager->bytesAvailable() > 0; }));
        manager->readAll();
    }
    QCOMPARE(relay->dockedProjects(),
             (QStringList{QStringLiteral("Twin"), QStringLiteral("Twin")}));
    auto loginAs = [this](RelayClient &client, const QString &computer) {
        client.connectToServer(QHostAddress::LocalHost, relay->clientPort());
        if (!DtlsTestClient::waitFor([&] { return client.isConnected(); }))
            return false;
        QJsonObject request = ClientSession::loginRequest("admin", "a", "6.0.6", computer);
        request.insert(QStringLiteral("N"), QStringLiteral("Twin"));
        client.sendLogin(request);
        return true;
    };
    // The payloads of the frames each has received.
    QByteArray toOlder, toNewer;
    qint32 olderPending = 0, newerPending = 0;
    auto readFrames = [](QTcpSocket &socket, qint32 &pending, QByteArray &payloads) {
        QByteArray body;
        while (FrameReader::readFrame(socket, pending, body) == FrameReader::Status::Frame) {
            QDataStream in(body);
            in.setVersion(QDataStream::Qt_5_2);
            packetTcp packet;
            in >> packet;
            payloads += packet.payload;
        }
    };
    auto received = [&] {
        readFrames(older, olderPending, toOlder);
        readFrames(newer, newerPending, toNewer);
    };
    RelayClient first;
    QVERIFY(loginAs(first, QStringLiteral("PC-FIRST")));
    QVERIFY(DtlsTestClient::waitFor([&] {
        received();
        return toNewer.contains("PC-FIRST");
    }));
    QVERIFY(!toOlder.contains("PC-FIRST"));

    // The newer one says goodbye: its client's session ends; the older one's name stays.
    newer.write(packetTcp(103, 0, R"({"N":"Twin"})").toFrame());
    newer.flush();
    QVERIFY(DtlsTestClient::waitFor([&] { return !first.isConnected(); }));
    QCOMPARE(relay->dockedProjects(), QStringList{QStringLiteral("Twin")});
    RelayClient second;
    QVERIFY(loginAs(second, QStringLiteral("PC-SECOND")));
    QVERIFY(DtlsTestClient::waitFor([&] {
        received();
        return toOlder.contains("PC-SECOND");
    }));
    QVERIFY(!toNewer.contains("PC-SECOND"));
    QVERIFY(second.isConnected());
}

// Several projects docked at one relay: each client reaches the project its login names and
// only that one, a login naming none the project that docked last, and one naming a project
// that is not docked is told so at once. A project's stop ends its own clients' sessions alone.
void tst_internetclients::eachClientReachesTheProjectItNames()
{
    QVERIFY(startServer(false));
    const QString first = f.server->projectName();
    LoadedServer second;
    const QString name = startSecondProject(second);
    QVERIFY(!name.isEmpty());

    RelayClient toFirst, toSecond, unnamed;
    QVERIFY(loginThroughRelay(toFirst, QStringLiteral("PC-1"), first));
    QVERIFY(loginThroughRelay(toSecond, QStringLiteral("PC-2"), name));
    QVERIFY(loginThroughRelay(unnamed, QStringLiteral("PC-3")));
    QCOMPARE(f.server->midClientCount(), 1);
    QCOMPARE(second.server->midClientCount(), 2);
    QVERIFY(f.server->midClientById(toFirst.clientId));
    QVERIFY(second.server->midClientById(toSecond.clientId));
    QVERIFY(second.server->midClientById(unnamed.clientId));

    // A project that is not docked: the notice that ends a session names the ones that are, and
    // the connection closes; no project saw the login.
    RelayClient astray;
    astray.connectToServer(QHostAddress::LocalHost, relay->clientPort());
    QVERIFY(DtlsTestClient::waitFor([&] { return astray.isConnected(); }));
    QJsonObject login = ClientSession::loginRequest("admin", "a", "6.0.6", "PC-4");
    login.insert(QStringLiteral("N"), QStringLiteral("Nowhere"));
    astray.sendLogin(login);
    ClientSession::Answer notice;
    QVERIFY(astray.waitAnswer(3, -1, notice));
    QCOMPARE(notice.payload, ("16||;No project Nowhere is docked at the relay (docked: " + first +
                              ", " + name + ")")
                                 .toUtf8());
    QVERIFY(DtlsTestClient::waitFor([&] { return !astray.isConnected(); }));
    QCOMPARE(astray.count(2), 0);
    QCOMPARE(f.server->midClientCount(), 1);
    QCOMPARE(second.server->midClientCount(), 2);

    // Each request is answered by the client's own project.
    ClientSession::Answer answer;
    for (RelayClient *client : {&toFirst, &toSecond, &unnamed}) {
        const quint8 pn = client->sendRequest(4, "5||;L||;0||;||;||;||;");
        QVERIFY(client->waitAnswer(4, pn, answer));
    }

    // The second project stops: its clients' sessions end, the first one's stays served.
    second.stop();
    QVERIFY(
        DtlsTestClient::waitFor([&] { return !toSecond.isConnected() && !unnamed.isConnected(); }));
    QCOMPARE(relay->dockedProjects(), QStringList{first});
    QVERIFY(toFirst.isConnected());
    const quint8 pn = toFirst.sendRequest(4, "5||;L||;0||;||;||;||;");
    QVERIFY(toFirst.waitAnswer(4, pn, answer));
    QCOMPARE(f.server->midClientCount(), 1);
}

namespace {

// An internet client through the stand-in relay as the repeat rows' client.
class RelayRepeatPeer : public RepeatHarness::Peer
{
public:
    RelayRepeatPeer(RelayClient &client, StandInRelay &relay, bool overTcp)
        : client(client)
        , relay(relay)
        , overTcp(overTcp)
        , relayFrom(relay.received.size())
    {}
    void send(quint8 pn, qint8 code, const QByteArray &payload) override
    {
        client.packetNumber = pn;
        client.sendFrame(code, 0, pn, client.clientId, payload);
    }
    void ping() override { client.sendFrame(Enums::RC_Ping, 0, 0, client.clientId, "ping"); }
    void acknowledge(quint8 pn) override
    {
        client.sendFrame(Enums::RC_Ack, 0, pn, client.clientId, "110");
    }
    bool acknowledgementsAcknowledged() const override { return true; }
    // The relay names the client by its connection, with or without an id in the frame.
    void sendWithoutId(quint8 pn, qint8 code, const QByteArray &payload) override
    {
        client.sendFrame(code, 0, pn, 0, payload);
    }
    void sendLogin(quint8 pn, const QByteArray &payload) override
    {
        // The relay names the client by its connection; the frame carries no id.
        client.clientId = 0;
        client.packetNumber = pn;
        client.sendFrame(Enums::RC_Login, 0, pn, 0, payload);
    }
    quint8 clientId() const override { return client.clientId; }
    const QList<ClientSession::Answer> &answers() const override { return client.answers; }
    // The server's acknowledgements at the relay: with the packet number over DTLS, as code
    // 106/110 for the client over TCP.
    int acks(quint8 pn) const override
    {
        int n = 0;
        for (int i = relayFrom; i < relay.received.size(); ++i) {
            const StandInRelay::Received &r = relay.received.at(i);
            n += overTcp ? r.code == 106 && r.subcode == 110 && r.clientId == id
                         : r.code == 110 && r.clientPN == pn;
        }
        return n;
    }
    int traffic() const override { return relay.received.size() + client.answers.size(); }

    // The id under which the relay knows the client (its connection's).
    quint8 id = 0;

private:
    RelayClient &client;
    StandInRelay &relay;
    bool overTcp;
    int relayFrom;
};

} // namespace

void tst_internetclients::repeatTakesEffectOnce_data()
{
    RepeatHarness::addColumns();
    RepeatHarness::addRows(RepeatHarness::Transport::DtlsRelay, QStringLiteral("DTLS relay, "));
    RepeatHarness::addRows(RepeatHarness::Transport::TcpRelay, QStringLiteral("TCP relay, "));
}

void tst_internetclients::repeatTakesEffectOnce()
{
    // An internet client's repeat of its request (the same packet number, code and payload)
    // through the relay, on either transport: acknowledged and answered from the first one's
    // answer, never handled a second time; only acknowledged while that answer is still being
    // built. A read whose kept answer was given up is handled again; another request under the
    // same number is a new one, an older one after a newer one is dropped. A repeated login is
    // answered in its session; any other login under the connected id (a new client's, under
    // any number) ends it, told, and is answered at once in a new session that no answer of the
    // old one serves.
    QFETCH(int, transport);
    QFETCH(QByteArray, payload);
    QFETCH(int, templateBytes);
    QFETCH(bool, hold);
    QFETCH(int, fileBytes);
    const bool overTcp = transport == int(RepeatHarness::Transport::TcpRelay);

    // A resend window of one second, which the clock passes at WindowPasses.
    const int window = f.settings.resendWindow;
    f.settings.resendWindow = 1;
    const bool started = startServer(overTcp);
    f.settings.resendWindow = window;
    QVERIFY(started);
    f.server->setLogEnabled(true);
    QSqlQuery seed(f.server->database());
    QVERIFY(seed.exec("INSERT INTO t5 (f1, f4) VALUES ('No 1', 'a')"));
    // A row that fails while the worker is held lets it go (the gate's end).
    std::unique_ptr<CompressionGate> compressions;
    if (templateBytes > 0) {
        const TemplateFolder folder(f.server, 1);
        QVERIFY(QDir().mkpath(folder.path()));
        QFile file(QDir(folder.path()).filePath(QStringLiteral("repeat.docx")));
        const QByteArray bytes = RepeatHarness::textBytes(templateBytes);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        file.close();
        payload = QStringList{QStringLiteral("1"), QString(), QStringLiteral("repeat.docx"),
                              QStringLiteral("x")}
                      .join(Str::sepField())
                      .toUtf8();
        // Its parts leave paced, as they would to a user: the relay asks for none it missed.
        f.server->datagramQueue()->paced = hold;
        if (hold)
            compressions = std::make_unique<CompressionGate>(templateBytes);
    }
    if (fileBytes > 0) {
        payload = RepeatHarness::attachedFileGet(f.server, fileBytes);
        QVERIFY(!payload.isEmpty());
    }

    // The login under packet number 1, as the client program numbers it.
    RelayClient inet;
    const QByteArray login =
        QJsonDocument(ClientSession::loginRequest("admin", "a", "6.0.6", QStringLiteral("PC-NET")))
            .toJson(QJsonDocument::Compact);
    inet.connectToServer(QHostAddress::LocalHost, relay->clientPort());
    QVERIFY(DtlsTestClient::waitFor([&] { return inet.isConnected(); }));
    RelayRepeatPeer peer(inet, *relay, overTcp);
    peer.sendLogin(1, login);
    ClientSession::Answer accept;
    QVERIFY(inet.waitAnswer(2, -1, accept) && inet.clientId >= 3);
    peer.id = inet.clientId;

    RepeatHarness::Server server;
    server.server = f.server;
    server.isInet = true;
    server.largeHeld = [&] { return compressions && compressions->held == 1; };
    server.gate = compressions ? &compressions->gate : nullptr;
    server.sessions = [this] { return f.server->midClientCount(); };
    server.textLog = [this] { return f.textLog(); };
    server.lastHeard = [&] {
        const VirtClient *session = f.server->midClientById(peer.id);
        return session ? session->lastPacket : QDateTime();
    };
    RepeatHarness::run(peer, server, 1, login, payload);
}

// A large answer (joined in the relay's worker) and a small one after it (joined at once) reach
// the internet client in the order the server sent them.
void tst_internetclients::largeAndSmallAnswerInOrder()
{
    QVERIFY(startServer(false));
    const TemplateFolder folder(f.server, 1);
    QVERIFY(QDir().mkpath(folder.path()));
    auto write = [&](const QString &fileName, const QByteArray &bytes) {
        QFile file(QDir(folder.path()).filePath(fileName));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    // Some 200 parts that do not compress, and one.
    QVERIFY(write(QStringLiteral("large.docx"), incompressibleBytes(200 * 1024)));
    QVERIFY(write(QStringLiteral("small.docx"), "small"));
    auto request = [](const QString &fileName) {
        return QStringList{QStringLiteral("1"), QString(), fileName, QStringLiteral("x")}
            .join(Str::sepField())
            .toUtf8();
    };
    RelayClient inet;
    QVERIFY(loginThroughRelay(inet, QStringLiteral("PC-ORDER")));
    const int from = inet.answers.size();
    QList<quint8> sent;
    for (int round = 0; round < 3; ++round) {
        sent.append(inet.sendRequest(20, request(QStringLiteral("large.docx"))));
        sent.append(inet.sendRequest(20, request(QStringLiteral("small.docx"))));
    }
    QVERIFY(DtlsTestClient::waitFor(
        [&] {
            int n = 0;
            for (int i = from; i < inet.answers.size(); ++i)
                n += inet.answers.at(i).code == 20;
            return n == sent.size();
        },
        30000));
    QList<quint8> order;
    for (int i = from; i < inet.answers.size(); ++i)
        if (inet.answers.at(i).code == 20)
            order.append(inet.answers.at(i).clientPN);
    QCOMPARE(order, sent);
}

// Through the relay the answers are paced per internet client: a long answer to one holds no
// other, and the first's session ending drops what still waits for it.
void tst_internetclients::pacedAnswerHoldsNoOtherInternetClient()
{
    f.settings.ups = 200;
    QVERIFY(startServer(false));
    f.server->datagramQueue()->paced = true;
    const QString folder = f.projectsRoot() + "/" + f.server->projectName() + "/_resource";
    QVERIFY(QDir().mkpath(folder));
    QFile big(folder + "/big.bin");
    const QByteArray bytes = incompressibleBytes(40000);
    QVERIFY(big.open(QIODevice::WriteOnly) && big.write(bytes) == bytes.size());
    big.close();
    QFile small(folder + "/small.txt");
    QVERIFY(small.open(QIODevice::WriteOnly) && small.write("hi") == 2);
    small.close();

    RelayClient a;
    RelayClient b;
    QVERIFY(loginThroughRelay(a, QStringLiteral("PC-A")));
    QVERIFY(loginThroughRelay(b, QStringLiteral("PC-B")));
    a.sendRequest(44, "big.bin");
    // Some 200 parts at 16 ms: the answer is on its way for seconds.
    QVERIFY(DtlsTestClient::waitFor([&] { return f.server->datagramQueue()->totalBytes() > 0; }));
    ClientSession::Answer answer;
    const quint8 pn = b.sendRequest(44, "small.txt");
    QVERIFY(b.waitAnswer(44, pn, answer));
    QCOMPARE(answer.payload, QByteArray("hi"));
    // Some 20 of A's datagrams still wait (each charged its header: the kept answer holds their
    // bytes).
    QVERIFY2(f.server->datagramQueue()->totalBytes() > 20 * packetUdp::headerSize,
             "B waited for A's answer");
    QCOMPARE(a.count(44), 0);

    a.sendGoodbye();
    QVERIFY(DtlsTestClient::waitFor([&] { return f.server->midClientCount() == 1; }));
    QCOMPARE(f.server->datagramQueue()->totalBytes(), 0);
    packetUdp::setPartSize(1000);
}

void tst_internetclients::largeTemplateOverTcpRelayHoldsNoOtherClient()
{
    // In TCP relay mode every internet client's answers share the relay's connection. A large
    // template is read and compressed in the answer builder's worker: while the worker holds
    // it, another internet client's request is answered on the same connection; once released
    // the template arrives whole, in the frame the relay expects.
    QVERIFY(startServer(true));
    const TemplateFolder folder(f.server, 5);
    QVERIFY(QDir().mkpath(folder.path()));
    QFile file(QDir(folder.path()).filePath(QStringLiteral("large.docx")));
    const QByteArray bytes = incompressibleBytes(600 * 1024);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();
    const QByteArray expected =
        (QStringLiteral(":large.docx") + Str::sepCommand() +
         TemplateFolder::timeText(QFileInfo(file).lastModified()) + Str::sepCommand())
            .toUtf8() +
        bytes;
    const QString resources = f.projectsRoot() + "/" + f.server->projectName() + "/_resource";
    QVERIFY(QDir().mkpath(resources));
    QFile small(resources + "/small.txt");
    QVERIFY(small.open(QIODevice::WriteOnly) && small.write("hi") == 2);
    small.close();

    CompressionGate compressions(CompressionGate::largeBytes);

    RelayClient a;
    RelayClient b;
    QVERIFY(loginThroughRelay(a, QStringLiteral("PC-A")));
    QVERIFY(loginThroughRelay(b, QStringLiteral("PC-B")));
    const quint8 templatePn = a.sendRequest(20, "5||;||;large.docx||;x");
    QVERIFY(DtlsTestClient::waitFor([&] { return compressions.large == 1; }));
    QCOMPARE(int(compressions.onOwnThread), 0);
    ClientSession::Answer answer;
    // A resource's frame through a TCP relay carries packet number 0.
    b.sendRequest(44, "small.txt");
    QVERIFY(b.waitAnswer(44, 0, answer));
    QCOMPARE(answer.payload, QByteArray("hi"));
    QCOMPARE(a.count(20), 0);

    compressions.gate.release();
    QVERIFY(DtlsTestClient::waitFor([&] { return a.count(20) == 1; }, 20000));
    QVERIFY(a.waitAnswer(20, templatePn, answer));
    QVERIFY(answer.payload == expected);
    QCOMPARE(int(compressions.onOwnThread), 0);
    QCOMPARE(f.server->midClientCount(), 2);
}

// Large answers to internet clients through the stand-in relay: several clients asking at once
// (warmed to the 1 ms send interval) all get their answers whole, while what the relay receives
// from the project keeps one sender's pace (datagrams within any 50 ms and any second); an
// answer of more parts than the project itself takes (16384) reaches its client; a part lost on
// the way is asked for again (code 99) and the answer comes whole; a part lost for good gives
// the message up with one log line and frees it.
void tst_internetclients::largeAnswersThroughTheRelay_data()
{
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("partSize");
    QTest::addColumn<QString>("loss");
    QTest::newRow("five clients at once") << 5 << 1024 * 1024 << 1000 << "none";
    QTest::newRow("more than 16384 parts") << 1 << 16500 * 64 << 64 << "none";
    QTest::newRow("a part lost and asked again") << 1 << 200 * 1000 << 1000 << "once";
    QTest::newRow("a part lost for good") << 1 << 200 * 1000 << 1000 << "always";
}

void tst_internetclients::largeAnswersThroughTheRelay()
{
    QFETCH(int, clients);
    QFETCH(int, bytes);
    QFETCH(int, partSize);
    QFETCH(QString, loss);
    QVERIFY(startServer(false));
    f.server->datagramQueue()->paced = true;
    const QByteArray content = incompressibleBytes(bytes);
    QVERIFY(writeResource("large.bin", content));

    bool lost = false;
    relay->giveUpMs = 1500;
    relay->losePart = [&](const StandInRelay::Received &header, quint16 number, quint16) {
        if (loss == "none" || header.code != 106 || header.subcode != 44 || number != 7 ||
            (loss == "once" && lost))
            return false;
        lost = true;
        return true;
    };
    int givenUpLines = 0;
    connect(relay.get(), &StandInRelay::logLine, this,
            [&](const QString &line) { givenUpLines += line.contains("given up") ? 1 : 0; });

    std::vector<std::unique_ptr<RelayClient>> sessions;
    for (int i = 0; i < clients; ++i) {
        sessions.push_back(std::make_unique<RelayClient>());
        QVERIFY(loginThroughRelay(*sessions.back(), QStringLiteral("PC-%1").arg(i)));
        // A client that has worked a while: one datagram a millisecond.
        f.server->midClientById(sessions.back()->clientId)->sendInterval = 1;
    }
    // Small parts only for the answers (the login's answer would take long at a fresh interval).
    packetUdp::setPartSize(partSize);
    relay->arrivalsUs.clear();
    QList<quint8> asked;
    for (auto &session : sessions)
        asked << session->sendRequest(44, "large.bin");

    if (loss == "always") {
        QVERIFY(DtlsTestClient::waitFor([&] { return relay->givenUp == 1; }, 30000));
        QCOMPARE(givenUpLines, 1);
        QVERIFY(relay->resendRequests >= 1);
        QCOMPARE(relay->partialMessages(), 0);
        QCOMPARE(sessions.front()->count(44), 0);
        packetUdp::setPartSize(1000);
        return;
    }
    // Some 5 000 datagrams at one a millisecond, or 16 500 to one client at its interval.
    QVERIFY(DtlsTestClient::waitFor(
        [&] {
            return std::all_of(sessions.begin(), sessions.end(),
                               [](const auto &s) { return s->count(44) > 0; });
        },
        180000));
    for (int i = 0; i < clients; ++i) {
        ClientSession::Answer answer;
        QVERIFY2(sessions[size_t(i)]->waitAnswer(44, asked.at(i), answer, 0),
                 qPrintable(QStringLiteral("client %1").arg(i)));
        QVERIFY2(answer.payload == content, qPrintable(QStringLiteral("client %1").arg(i)));
    }
    QCOMPARE(relay->partialMessages(), 0);
    QCOMPARE(relay->givenUp, 0);
    QCOMPARE(relay->resendRequests > 0, loss == "once");
    QCOMPARE(lost, loss == "once");
    // The project's datagrams as the relay received them: one sender's pace, with room for the
    // burst the send queue allows and a few control datagrams.
    const int in50ms = relay->mostArrivalsWithin(50 * 1000);
    const int inSecond = relay->mostArrivalsWithin(1000 * 1000);
    QVERIFY2(in50ms <= 50 + SendQueue::linkBurst + 10, qPrintable(QString::number(in50ms)));
    QVERIFY2(inSecond <= 1000 + SendQueue::linkBurst + 20, qPrintable(QString::number(inSecond)));
    packetUdp::setPartSize(1000);
}

// One internet client downloads a large answer while three others are idle, on a relay link
// slower than the heartbeat limit allows for the whole answer: over TCP a relay that reads the
// project's stream slowly (behind a slow link; it answers every heartbeat as soon as it has
// it), over DTLS a fresh client's paced answer. The relay is not lost, no session ends, the
// answer arrives whole and the other clients are answered after it; nor does the relay take the
// project for lost while a frame longer than its watch is on its way. Scaled: the heartbeat
// limit and the relay's watch are 1.5 s and the download takes some 5 s (ZIDO_FULL_SIZE=1:
// 12 MiB at 300 KiB/s and 44 MiB at 1 MiB/s with the real 5 s / 30 s heartbeat and 30 s watch).
void tst_internetclients::longDownloadOnASlowRelayLinkEndsNoSession_data()
{
    const bool full = qEnvironmentVariableIntValue("ZIDO_FULL_SIZE") == 1;
    QTest::addColumn<bool>("overTcp");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("bytesPerSecond"); // of the slow TCP link
    QTest::addColumn<int>("sendInterval");   // of the downloading client (DTLS)
    if (full) {
        QTest::newRow("TCP relay at 300 KiB/s, 12 MiB") << true << (12 << 20) << 300 * 1024 << 1;
        QTest::newRow("TCP relay at 1 MiB/s, 44 MiB") << true << (44 << 20) << 1024 * 1024 << 1;
        QTest::newRow("DTLS relay, fresh client, 12 MiB") << false << (12 << 20) << 0 << 16;
        return;
    }
    // Each some 5 s on its link, over three times the scaled limit.
    QTest::newRow("TCP relay at 300 KiB/s") << true << 1536 * 1024 << 300 * 1024 << 1;
    QTest::newRow("TCP relay at 1 MiB/s") << true << 5 * 1024 * 1024 << 1024 * 1024 << 1;
    QTest::newRow("DTLS relay, paced client") << false << 1000 * 1000 << 0 << 4;
}

void tst_internetclients::longDownloadOnASlowRelayLinkEndsNoSession()
{
    QFETCH(bool, overTcp);
    QFETCH(int, bytes);
    QFETCH(int, bytesPerSecond);
    QFETCH(int, sendInterval);
    const bool full = qEnvironmentVariableIntValue("ZIDO_FULL_SIZE") == 1;
    std::unique_ptr<SlowLink> link;
    if (overTcp) {
        link = std::make_unique<SlowLink>(relay->tcpPort(), bytesPerSecond);
        QVERIFY(link->listen());
    }
    QVERIFY(startServer(overTcp, link ? link->port() : 0));
    if (!overTcp)
        f.server->datagramQueue()->paced = true;
    if (!full) {
        setHeartbeat(200, 1500);
        // The relay's own watch on the project, scaled with it: shorter than the download (a
        // frame still arriving must count as a sign of life), and with room for a busy machine,
        // whose test thread (the relay's) may be away for a while joining a large frame.
        relay->managerLostMs = 3000;
    }
    QSignalSpy lost(f.server->relayConnection(), &RelayConnection::relayLost);
    const QByteArray content = incompressibleBytes(bytes);
    QVERIFY(writeResource("large.bin", content));
    QVERIFY(writeResource("small.txt", "hi"));

    std::vector<std::unique_ptr<RelayClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RelayClient>());
        QVERIFY(loginThroughRelay(*clients.back(), QStringLiteral("PC-%1").arg(i)));
    }
    if (!overTcp)
        f.server->midClientById(clients.front()->clientId)->sendInterval = quint8(sendInterval);
    QElapsedTimer took;
    took.start();
    const quint8 pn = clients.front()->sendRequest(44, "large.bin");
    // The others ask once the download is under way.
    QVERIFY(DtlsTestClient::waitFor(
        [&] { return overTcp ? link->forwarded > 64 * 1024 : relay->arrivalsUs.size() > 20; }));
    QList<quint8> asked;
    for (size_t i = 1; i < clients.size(); ++i)
        asked << clients[i]->sendRequest(44, "small.txt");
    ClientSession::Answer answer;
    // (A session the relay ends on the way ends the wait.)
    QVERIFY2(DtlsTestClient::waitFor(
                 [&] { return clients.front()->count(44) > 0 || !relay->endedClients.isEmpty(); },
                 full ? 4 * qint64(bytes) * 1000 / 300 / 1024 + 60000 : 120000),
             f.textLog().right(3000).constData());
    QVERIFY2(relay->endedClients.isEmpty(), "the relay ended sessions during the download");
    // A resource's frame through a TCP relay carries packet number 0.
    QVERIFY(clients.front()->waitAnswer(44, overTcp ? 0 : pn, answer, 0));
    QVERIFY(answer.payload == content);
    qInfo("%d bytes in %lld ms", bytes, took.elapsed());
    for (size_t i = 1; i < clients.size(); ++i) {
        ClientSession::Answer other;
        QVERIFY(clients[i]->waitAnswer(44, -1, other, 0));
        QCOMPARE(other.payload, QByteArray("hi"));
    }
    QCOMPARE(lost.count(), 0);
    QCOMPARE(f.server->relayConnection()->status(), 1);
    QCOMPARE(f.server->midClientCount(), 4);
    QVERIFY(relay->endedClients.isEmpty());
    QVERIFY(!f.textLog().contains("last HB answer"));
}

// A TCP relay that takes nothing and answers nothing (its reading stopped, a large answer on
// its way) is lost after the heartbeat limit, as one that vanished is.
void tst_internetclients::relayThatTakesNothingIsLost()
{
    SlowLink link(relay->tcpPort(), 1024 * 1024);
    QVERIFY(link.listen());
    QVERIFY(startServer(true, link.port()));
    setHeartbeat(100, 500);
    QSignalSpy lost(f.server->relayConnection(), &RelayConnection::relayLost);
    const QByteArray content = incompressibleBytes(4 * 1024 * 1024);
    QVERIFY(writeResource("large.bin", content));
    RelayClient client;
    QVERIFY(loginThroughRelay(client, QStringLiteral("PC-A")));
    relay->answerHeartbeat = false;
    client.sendRequest(44, "large.bin");
    QVERIFY(DtlsTestClient::waitFor([&] { return link.forwarded > 64 * 1024; }, 30000));
    // The link stops reading: nothing more is taken.
    link.paused = true;
    QVERIFY(DtlsTestClient::waitFor([&] { return lost.count() == 1; }, 30000));
    QCOMPARE(f.server->midClientCount(), 0);
}

// The ends of an internet client's session the project decides are told through the relay
// (the notice that ends a session, wrapped as every answer), on both relay transports: idle
// cleaning, a new login over the session, the project's stop; and the stand-in relay ends its
// clients' sessions itself when the project goes (its goodbye, or its connection's close).
void tst_internetclients::everyEndIsToldThroughTheRelay_data()
{
    QTest::addColumn<bool>("overTcp");
    QTest::addColumn<QString>("end");
    for (bool overTcp : {false, true}) {
        const char *t = overTcp ? "TCP relay" : "DTLS relay";
        for (const char *end :
             {"idle", "new login", "stop", "relay lost", "relay lost after a notice of kind 16"})
            QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(t, end))) << overTcp << end;
    }
}

void tst_internetclients::everyEndIsToldThroughTheRelay()
{
    QFETCH(bool, overTcp);
    QFETCH(QString, end);
    QVERIFY(startServer(overTcp));
    RelayClient client;
    RelayClient other;
    QVERIFY(loginThroughRelay(client, QStringLiteral("PC-A")));
    QVERIFY(loginThroughRelay(other, QStringLiteral("PC-B")));
    QSignalSpy closed(&client, &TcpSession::closed);
    const auto notices = [](const RelayClient &c) {
        QList<QByteArray> texts;
        for (const auto &a : c.answers)
            if (a.code == 3)
                texts << a.payload;
        return texts;
    };
    if (end.startsWith("relay lost")) {
        // Nothing from the project for 0.3 s is a lost project (heartbeats every 50 ms).
        setHeartbeat(50, 2000);
        relay->managerLostMs = 300;
        DtlsTestClient::waitFor([] { return false; }, 200);
    }
    QByteArray expected;
    if (end == "idle") {
        Clock::setNow(QDateTime::currentDateTime());
        Clock::advance((f.server->idleLimitSeconds() + 1) * 1000);
        // The other client asks meanwhile: it is not idle.
        other.sendRequest(44, "nothing.txt");
        QVERIFY(DtlsTestClient::waitFor(
            [&] { return f.server->midClientById(other.clientId)->lastRequest == Clock::now(); }));
        QVERIFY(QMetaObject::invokeMethod(f.server, "cleanIdleClients", Qt::DirectConnection));
        expected = "16||;The session has ended after a period of inactivity";
    } else if (end == "new login") {
        // Another login (not the opening one repeated, which is answered in the session): the
        // session ends, told, and the login is answered.
        client.sendLogin(ClientSession::loginRequest("admin", "a", "6.0.6", "PC-A2"));
        expected = "16||;The session has been replaced by a new login";
    } else if (end == "stop") {
        QVERIFY(QMetaObject::invokeMethod(f.server, "preparingToDie", Qt::DirectConnection));
        expected = "16||;The project has been stopped on the server";
    } else {
        if (end != "relay lost") {
            // A notice of the kind that ends a session, which this one outlives: the client
            // asks and is answered after it.
            const int from = client.answers.size();
            f.server->send(client.clientId, true, 0, Enums::RCode(3),
                           QByteArrayLiteral("16||;The stock count starts at noon"));
            ClientSession::Answer answer;
            QVERIFY(client.waitAnswer(3, 0, answer, from));
            QVERIFY(writeResource(QStringLiteral("note.txt"), "noon"));
            client.sendRequest(44, "note.txt");
            QVERIFY(client.waitAnswer(44, -1, answer, from));
        }
        // The project's link to the relay goes without a word: the relay ends its clients.
        relay->managerLostMs = 300;
        f.server->relayConnection()->stop();
        expected = "16||;The relay has ended the session";
    }
    QVERIFY2(DtlsTestClient::waitFor([&] { return notices(client).contains(expected); }),
             qPrintable(QString::fromUtf8(notices(client).join(" / "))));
    if (end != "new login") {
        // Its connection to the relay closes after the notice.
        QVERIFY(DtlsTestClient::waitFor([&] { return closed.count() == 1; }));
        QVERIFY(relay->endedClients.contains(client.clientId));
    }
    if (end == "new login") {
        // The login is answered on its own, after the notice: a session of its own beside the
        // other client's, which goes on untold.
        QVERIFY(DtlsTestClient::waitFor([&] { return client.count(2) == 2; }));
        QVERIFY(notices(other).isEmpty());
        QCOMPARE(f.server->midClientCount(), 2);
    } else if (end == "idle") {
        // The other client's session goes on, untold.
        QVERIFY(notices(other).isEmpty());
        QCOMPARE(f.server->midClientCount(), 1);
    } else {
        QVERIFY(DtlsTestClient::waitFor([&] { return !notices(other).isEmpty(); }));
    }
}

void tst_internetclients::loginUnderNumberZeroKeepsItsAcceptAnswer_data()
{
    QTest::addColumn<bool>("overTcp");
    QTest::newRow("DTLS relay") << false;
    QTest::newRow("TCP relay") << true;
}

void tst_internetclients::loginUnderNumberZeroKeepsItsAcceptAnswer()
{
    // A login under packet number 0, then a ping (over TCP every frame of the client is
    // acknowledged under packet number 0), then the login once more: the kept accept answer is
    // sent again in the same session, never the acknowledgement in its place.
    QFETCH(bool, overTcp);
    QVERIFY(startServer(overTcp));
    const QByteArray login =
        QJsonDocument(ClientSession::loginRequest("admin", "a", "6.0.6", QStringLiteral("PC-0")))
            .toJson(QJsonDocument::Compact);
    RelayClient inet;
    inet.connectToServer(QHostAddress::LocalHost, relay->clientPort());
    QVERIFY(DtlsTestClient::waitFor([&] { return inet.isConnected(); }));
    inet.sendFrame(Enums::RC_Login, 0, 0, 0, login);
    ClientSession::Answer accept;
    QVERIFY(inet.waitAnswer(2, 0, accept));
    const quint8 id = ClientSession::acceptedClientId(accept.payload);
    QVERIFY(id >= 3);
    inet.clientId = id;
    // Acknowledged: over TCP to the client, over DTLS to the relay.
    const int acks = inet.count(Enums::RC_Ack);
    const int relayAcks = relay->count(Enums::RC_Ack);
    inet.sendFrame(Enums::RC_Ping, 0, 0, id, "ping");
    QVERIFY(DtlsTestClient::waitFor([&] {
        return overTcp ? inet.count(Enums::RC_Ack) > acks : relay->count(Enums::RC_Ack) > relayAcks;
    }));

    const int from = inet.answers.size();
    inet.sendFrame(Enums::RC_Login, 0, 0, 0, login);
    ClientSession::Answer again;
    QVERIFY2(inet.waitAnswer(2, 0, again, from), "the accept answer is sent again");
    QCOMPARE(again.payload, accept.payload);
    QCOMPARE(f.server->midClientCount(), 1);
    QVERIFY(f.server->midClientById(id));
    for (int i = from; i < inet.answers.size(); ++i)
        QVERIFY2(inet.answers.at(i).code != 3, "no session-end notice");
}

// A stop while an internet client downloads and another is idle, on both relay transports:
// both are told (the notices go ahead of every frame not yet written to the relay's socket,
// behind the one partly written), and the stop finishes once the relay has them.
void tst_internetclients::stopTellsEveryInternetClientDuringADownload_data()
{
    QTest::addColumn<bool>("overTcp");
    QTest::newRow("TCP relay on a slow link") << true;
    QTest::newRow("DTLS relay, paced answer") << false;
}

void tst_internetclients::stopTellsEveryInternetClientDuringADownload()
{
    QFETCH(bool, overTcp);
    std::unique_ptr<SlowLink> link;
    if (overTcp) {
        link = std::make_unique<SlowLink>(relay->tcpPort(), 1024 * 1024);
        QVERIFY(link->listen());
    }
    QVERIFY(startServer(overTcp, link ? link->port() : 0));
    if (!overTcp)
        f.server->datagramQueue()->paced = true;
    const QByteArray content = incompressibleBytes(overTcp ? 1536 * 1024 : 400 * 1000);
    QVERIFY(writeResource("large.bin", content));
    RelayClient downloading;
    RelayClient idle;
    QVERIFY(loginThroughRelay(downloading, QStringLiteral("PC-A")));
    QVERIFY(loginThroughRelay(idle, QStringLiteral("PC-B")));
    downloading.sendRequest(44, "large.bin");
    downloading.sendRequest(44, "large.bin");
    QVERIFY(DtlsTestClient::waitFor(
        [&] { return overTcp ? link->forwarded > 64 * 1024 : relay->arrivalsUs.size() > 20; }));
    // Fixed: the stop's limit waits for the slow link, however busy the machine.
    Clock::setNow(QDateTime::currentDateTime());
    QSignalSpy finished(f.server, &DBManager::Finished);
    QElapsedTimer took;
    took.start();
    QVERIFY(QMetaObject::invokeMethod(f.server, "preparingToDie", Qt::DirectConnection));
    const QByteArray told = "16||;The project has been stopped on the server";
    const auto toldOf = [&](const RelayClient &c) {
        for (const auto &a : c.answers)
            if (a.code == 3 && a.payload == told)
                return true;
        return false;
    };
    QVERIFY(DtlsTestClient::waitFor([&] { return toldOf(downloading) && toldOf(idle); }, 30000));
    const qint64 toldAfter = took.elapsed();
    QVERIFY(DtlsTestClient::waitFor([&] { return finished.count() == 1; }, 30000));
    qInfo("stop: both told after %lld ms, the stop finished after %lld ms", toldAfter,
          took.elapsed());
    // The second download had not begun: it is dropped.
    QVERIFY(downloading.count(44) <= 1);
}

// An internet client downloading through the TCP relay, its frame on the relay's connection
// (out of its lane), is served until the relay has taken it: past the inactivity limit it is
// kept; once nothing is on its way for the limit, it is ended and told.
void tst_internetclients::tcpRelayDownloadPastTheInactivityLimitIsKept()
{
    SlowLink link(relay->tcpPort(), 300 * 1024);
    QVERIFY(link.listen());
    QVERIFY(startServer(true, link.port()));
    const QByteArray content = incompressibleBytes(1536 * 1024);
    QVERIFY(writeResource("large.bin", content));
    RelayClient client;
    QVERIFY(loginThroughRelay(client, QStringLiteral("PC-A")));
    const quint8 id = client.clientId;
    Clock::setNow(QDateTime::currentDateTime());
    client.sendRequest(44, "large.bin");
    // Its frame has left its lane for the relay's connection.
    QVERIFY(DtlsTestClient::waitFor([&] {
        return link.forwarded > 64 * 1024 && f.server->relayStreamLanes()->laneBytes(id) == 0 &&
               f.server->answerBuilder()->waitingBytes({id, true}) == 0;
    }));
    QVERIFY(link.forwarded < content.size());
    Clock::advance((f.server->idleLimitSeconds() + 1) * 1000);
    QVERIFY(QMetaObject::invokeMethod(f.server, "cleanIdleClients", Qt::DirectConnection));
    QCOMPARE(f.server->midClientCount(), 1);
    ClientSession::Answer answer;
    QVERIFY(DtlsTestClient::waitFor([&] { return client.count(44) == 1; }, 60000));
    QVERIFY(client.waitAnswer(44, -1, answer));
    QVERIFY(answer.payload == content);
    QCOMPARE(client.count(3), 0);
    // Nothing more on its way: past the limit after the last tick that found it served.
    QVERIFY(QMetaObject::invokeMethod(f.server, "cleanIdleClients", Qt::DirectConnection));
    Clock::advance((f.server->idleLimitSeconds() + 1) * 1000);
    QVERIFY(QMetaObject::invokeMethod(f.server, "cleanIdleClients", Qt::DirectConnection));
    QCOMPARE(f.server->midClientCount(), 0);
    QVERIFY(client.waitAnswer(3, -1, answer));
    QCOMPARE(answer.payload, QByteArray("16||;The session has ended after a period of inactivity"));
}

QTEST_GUILESS_MAIN(tst_internetclients)
#include "tst_internetclients.moc"
