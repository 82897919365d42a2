// The relay connection against the stand-in relay on loopback: the hello answers and the choice
// of the relay, the last relay kept in "LMI", refusal and automatic reconnection, the data
// channel, the TCP transport, and bad input from the relay. One case serves LAN clients through
// a whole project server while the relay sends garbage.

#include "core/clock.h"
#include "core/settingswriter.h"
#include "core/translator.h"
#include "server/dtlsassociation.h"
#include "server/lanaddresses.h"
#include "server/packettcp.h"
#include "server/relayconnection.h"
#include "server/streamsocket.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/insertburst.h"
#include "tests/support/loadedserver.h"
#include "tests/support/noise.h"
#include "tests/support/standinrelay/standinrelay.h"
#include "tools/zidoclient/tcpsession.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The longest a test waits for an event: only a hang is this slow, however busy the machine.
constexpr int spinMs = 60000;

bool waitFor(const std::function<bool()> &condition, int ms = spinMs)
{
    return DtlsTestClient::waitFor(condition, ms);
}

QJsonObject jsonOf(const QByteArray &payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// A packet header and one part of the given payload bytes as the relay would send it; the
// fields can be spoilt one by one.
QByteArray relayDatagram(qint8 code, const QByteArray &compressed, quint16 count = 1,
                         quint16 number = 0, int declaredLength = -1, const char *magic = "KVL")
{
    QByteArray d;
    QDataStream out(&d, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_5_2);
    out.writeRawData(magic, 3);
    const quint16 length = quint16(declaredLength < 0 ? compressed.size() : declaredLength);
    out << quint8(0) << code << qint8(0) << qint8(0) << quint8(0) << count << qint8(1) << qint8(50)
        << number << length << quint32(length);
    out.writeRawData(compressed.constData(), compressed.size());
    return d;
}

} // namespace

Q_DECLARE_METATYPE(StandInRelay::ChannelEnd)

class tst_RelayConnection : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<StandInRelay> relay;
    std::unique_ptr<RelayConnection> connection;
    std::unique_ptr<Translator> translator;
    QStringList events;
    QStringList infos;
    QList<int> connecting;
    QList<int> statuses;
    QList<int> idleIntervals;

    // A relay on 127.0.0.1-3 (system-picked port) and a connection to its first two endpoints.
    RelayConnection::Config configFor(int waitMs)
    {
        RelayConnection::Config c;
        c.name = QStringLiteral("Proj");
        c.numberTag = QStringLiteral("#1");
        c.projectFolder = folder->path();
        c.endpointsDtls = QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
        c.udpPort = relay->dtlsPort();
        c.tcpPort = relay->tcpPort();
        c.waitMs = waitMs;
        c.lanUdpPort = 4001;
        c.lanTcpPort = 4002;
        c.filePort = 4003;
        c.hostAddresses = [] {
            return QList<QHostAddress>{QHostAddress(QStringLiteral("192.168.1.5")),
                                       QHostAddress(QStringLiteral("fe80::1")),
                                       QHostAddress(QStringLiteral("2001:db8::1"))};
        };
        return c;
    }

    void makeConnection(const RelayConnection::Config &config)
    {
        connection = std::make_unique<RelayConnection>();
        connection->launchSpacingMs = 0;
        connection->setConfig(config);
        connect(connection.get(), &RelayConnection::monitorRecord, this,
                [this](const QString &e, const QString &i) {
                    events << e;
                    infos << i;
                });
        connect(connection.get(), &RelayConnection::hostConnecting, this,
                [this](int c) { connecting << c; });
        connect(connection.get(), &RelayConnection::statusChanged, this,
                [this](int s) { statuses << s; });
        connect(connection.get(), &RelayConnection::idleCleaningInterval, this,
                [this](int ms) { idleIntervals << ms; });
    }

    void writeLmi(const QVariant &value)
    {
        QSettings ini(QDir(folder->path()).filePath(QStringLiteral("Zodi6_0.ini")),
                      QSettings::IniFormat);
        if (value.isValid())
            ini.setValue(QStringLiteral("Properties/LMI"), value);
        else
            ini.remove(QStringLiteral("Properties/LMI"));
        ini.sync();
    }

    // "LMI" in the file once every write asked of it is done.
    int storedLmi() const
    {
        if (!SettingsWriter::waitForAll(spinMs))
            return -2;
        QSettings ini(QDir(folder->path()).filePath(QStringLiteral("Zodi6_0.ini")),
                      QSettings::IniFormat);
        return ini.value(QStringLiteral("Properties/LMI"), -1).toInt();
    }

    // The messages of a code that reached one endpoint address.
    QList<StandInRelay::Received> receivedAt(const QString &address, qint8 code) const
    {
        QList<StandInRelay::Received> list;
        for (const auto &r : relay->received)
            if (r.code == code && (address.isEmpty() || r.localAddress == address))
                list << r;
        return list;
    }

private slots:
    void initTestCase()
    {
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
        qRegisterMetaType<QTcpSocket *>("QTcpSocket*");
    }

    void init()
    {
        folder = std::make_unique<QTemporaryDir>();
        relay = std::make_unique<StandInRelay>();
        QVERIFY(relay->listenDtls(StandInRelay::defaultAddresses()));
        QVERIFY(relay->listenTcp(StandInRelay::defaultAddresses()));
        events.clear();
        infos.clear();
        connecting.clear();
        statuses.clear();
        idleIntervals.clear();
    }

    void cleanup()
    {
        if (connection)
            connection->stop();
        connection.reset();
        relay.reset();
        // The folder goes at the next test's start: nothing is written into it after that.
        QVERIFY(SettingsWriter::waitForAll(spinMs));
        Clock::reset();
    }

    // --- Pure steps ---------------------------------------------------------------------------

    void nextPosition_data()
    {
        QTest::addColumn<int>("last");
        QTest::addColumn<QList<int>>("candidates");
        QTest::addColumn<int>("expected");
        QTest::newRow("nothing docked yet starts at 0") << -1 << QList<int>{0, 1, 2} << 0;
        QTest::newRow("after 0 comes 1") << 0 << QList<int>{0, 1} << 1;
        QTest::newRow("after 1, 2 missing, 0") << 1 << QList<int>{0, 1} << 0;
        QTest::newRow("after 2 wraps to 0") << 2 << QList<int>{0, 1, 2} << 0;
        QTest::newRow("the only candidate is itself") << 1 << QList<int>{1} << 1;
        QTest::newRow("7 is out of range: no endless cycle") << 7 << QList<int>{1} << 1;
        QTest::newRow("candidates beyond the cycle") << 0 << QList<int>{5} << 5;
    }

    void nextPosition()
    {
        QFETCH(int, last);
        QFETCH(QList<int>, candidates);
        QFETCH(int, expected);
        QCOMPARE(RelayConnection::getNextMidIp(last, candidates), expected);
    }

    void addressHelpers()
    {
        QCOMPARE(RelayConnection::hostToIpv4String(0x7f000002u), QStringLiteral("127.0.0.2"));
        QCOMPARE(RelayConnection::hostToIpv4String(0xc0a80105u), QStringLiteral("192.168.1.5"));
        const QStringList list{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
        QCOMPARE(RelayConnection::relayIndexOf(QStringLiteral("127.0.0.2"), list), 1);
        QCOMPARE(RelayConnection::relayIndexOf(QStringLiteral("::ffff:127.0.0.2"), list), 1);
        // An address not in the list counts as position 0.
        QCOMPARE(RelayConnection::relayIndexOf(QStringLiteral("10.0.0.9"), list), 0);

        LanAddresses addresses;
        addresses.refresh({QHostAddress(QStringLiteral("192.168.1.5")),
                           QHostAddress(QStringLiteral("10.0.0.1")),
                           QHostAddress(QStringLiteral("fe80::1")),
                           QHostAddress(QStringLiteral("2001:db8::1")), QHostAddress()});
        const QByteArray v4 = addresses.ipv4();
        const QByteArray v6 = addresses.ipv6();
        QCOMPARE(v4, QByteArray::fromHex("c0a801050a000001"));
        QDataStream in(v6);
        in.setVersion(QDataStream::Qt_5_2);
        QHostAddress linkLocal;
        in >> linkLocal;
        QCOMPARE(linkLocal, QHostAddress(QStringLiteral("fe80::1")));
        QVERIFY(in.atEnd()); // the global IPv6 address is not a LAN address
    }

    // --- The choice ---------------------------------------------------------------------------

    // Both endpoints accept: the choice runs as soon as both answered (the wait is 30 s), the
    // relay after the one docked last is chosen, and "LMI" names it afterwards.
    void choiceOfTheRelay_data()
    {
        QTest::addColumn<QVariant>("lmi");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<int>("lmiAfter");
        QTest::newRow("LMI absent: position 1, LMI 2")
            << QVariant() << QByteArray("1") << "127.0.0.2" << 2;
        QTest::newRow("LMI 2: position 2 is missing, so 0")
            << QVariant(2) << QByteArray("1") << "127.0.0.1" << 1;
        QTest::newRow("LMI 1 after docking at 0: 1 again")
            << QVariant(1) << QByteArray("1") << "127.0.0.2" << 2;
        QTest::newRow("LMI 7 reads as 1") << QVariant(7) << QByteArray("1") << "127.0.0.2" << 2;
        QTest::newRow("LMI -3 reads as 1") << QVariant(-3) << QByteArray("1") << "127.0.0.2" << 2;
        QTest::newRow("LMI text reads as 1")
            << QVariant(QStringLiteral("x")) << QByteArray("1") << "127.0.0.2" << 2;
        QTest::newRow("second refuses: the first is chosen")
            << QVariant() << QByteArray("5") << "127.0.0.1" << 1;
        QTest::newRow("second answers no number: refusal of it")
            << QVariant() << QByteArray("yes") << "127.0.0.1" << 1;
    }

    void choiceOfTheRelay()
    {
        QFETCH(QVariant, lmi);
        QFETCH(QByteArray, second);
        QFETCH(QString, chosen);
        QFETCH(int, lmiAfter);
        writeLmi(lmi);
        relay->helloByAddress.insert(QStringLiteral("127.0.0.2"), second);
        makeConnection(configFor(30000));
        connection->launch();
        QCOMPARE(events.value(0), QStringLiteral("Connection..."));
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QCOMPARE(connection->currentAddress(), chosen);
        QVERIFY(connection->overDtls());
        QCOMPARE(receivedAt(QString(), Enums::RC_Dock).size(), 1);
        QCOMPARE(receivedAt(chosen, Enums::RC_Dock).size(), 1);
        QCOMPARE(storedLmi(), lmiAfter);
        QCOMPARE(statuses, QList<int>{1});
        QCOMPARE(events.last(), QStringLiteral("Connected to host server (DTLS)"));
        QCOMPARE(idleIntervals, QList<int>{10000});
        QVERIFY(connection->heartbeatRunning());
        // Both hello associations stay open after the choice.
        QCOMPARE(connection->helloAddresses().size(), 2);
        // Connected: a launch (the window's too) does nothing.
        connection->launch();
        QCOMPARE(events.count(QStringLiteral("Connection...")), 1);
        QCOMPARE(connection->helloAddresses().size(), 2);
    }

    // The hello and the dock request carry what the relay needs, the cloud login only over DTLS.
    void helloAndDockRequest()
    {
        RelayConnection::Config config = configFor(30000);
        config.endpointsDtls = QStringList{QStringLiteral("127.0.0.1")};
        config.cloudLogin = QStringLiteral("disk:pass");
        makeConnection(config);
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        const auto hellos = receivedAt(QString(), Enums::RC_ManagerHello);
        QCOMPARE(hellos.size(), 1);
        const QJsonObject hello = jsonOf(hellos.first().payload);
        QCOMPARE(hello.value("N").toString(), QStringLiteral("Proj"));
        QCOMPARE(hello.value("LPT").toString(), QStringLiteral("4001"));
        QCOMPARE(hello.value("FP").toString(), QStringLiteral("0"));
        QCOMPARE(hello.value("V").toString(), QStringLiteral("6.0.6"));
        QCOMPARE(hello.value("YA").toString(), QStringLiteral("disk:pass"));
        const QJsonObject dock = jsonOf(receivedAt(QString(), Enums::RC_Dock).first().payload);
        QCOMPARE(dock.value("N").toString(), QStringLiteral("Proj"));
        QCOMPARE(dock.value("LPT").toString(), QStringLiteral("4001"));
        QVERIFY(!dock.contains("LPU"));
        QCOMPARE(dock.value("FP").toString(), QStringLiteral("4003"));
        QCOMPARE(dock.value("V").toString(), QStringLiteral("6.0"));
        QCOMPARE(dock.value("VF").toString(), QStringLiteral("6.0.6"));
        QCOMPARE(QByteArray::fromBase64(dock.value("L4").toString().toLatin1()),
                 QByteArray::fromHex("c0a80105"));
        QVERIFY(!dock.value("L6").toString().isEmpty());
        QCOMPARE(dock.value("YA").toString(), QStringLiteral("disk:pass"));
        // The identity is the project name.
        QCOMPARE(relay->identities.value(0), QByteArray("Proj"));
    }

    // Answers that dock nowhere: a refusal stops (without the status signal), an answer 2 starts
    // the automatic reconnection. The answers text lists every answer.
    void helloOutcomes_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("hostConnecting");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QList<int>>("statusSignals");
        QTest::newRow("{0:0, 1:5} is refused")
            << QByteArray("0") << QByteArray("5") << 0 << 0
            << "Connect to host server failed (DTLS): Access denied" << QList<int>{};
        QTest::newRow("{0:1, 1:2}: the 2 wins, autoconnect")
            << QByteArray("1") << QByteArray("2") << 2 << 2 << "Start autoconnect" << QList<int>{2};
    }

    void helloOutcomes()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(int, status);
        QFETCH(int, hostConnecting);
        QFETCH(QString, event);
        QFETCH(QList<int>, statusSignals);
        relay->helloByAddress.insert(QStringLiteral("127.0.0.1"), first);
        relay->helloByAddress.insert(QStringLiteral("127.0.0.2"), second);
        makeConnection(configFor(30000));
        connection->launch();
        QVERIFY(waitFor([&] { return !connecting.isEmpty(); }));
        QCOMPARE(connection->status(), status);
        QCOMPARE(connecting, QList<int>{hostConnecting});
        QVERIFY(events.contains(event));
        QCOMPARE(statuses, statusSignals);
        QCOMPARE(relay->count(Enums::RC_Dock), 0);
        if (status == 0) {
            // "1- 2 " in the order of the hash.
            const QString detail = infos.at(events.indexOf(event));
            QCOMPARE(detail.size(), 5);
            QVERIFY(detail.contains(QStringLiteral("1- ")));
            QVERIFY(detail.contains(QStringLiteral("2 ")));
            QVERIFY(connection->helloAddresses().isEmpty());
            QVERIFY(!connection->heartbeatRunning());
            // A refused project is not relaunched by the heartbeat.
            connection->heartbeatTick();
            QCOMPARE(events.count(QStringLiteral("Connection...")), 1);
        } else {
            QVERIFY(connection->heartbeatRunning());
            // Answers discarded: nothing to show.
            QVERIFY(connection->answers().isEmpty());
        }
    }

    // The monitor's texts follow the manager's language.
    void monitorTextsAreTranslated()
    {
        translator->setCurrentLanguage(QStringLiteral("ru"));
        auto restore =
            qScopeGuard([this] { translator->setCurrentLanguage(QStringLiteral("en")); });
        relay->silentHello =
            QSet<QString>{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
        makeConnection(configFor(150));
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 2; }));
        QVERIFY2(events.contains(QStringLiteral("Запуск автоподключения")),
                 qPrintable(events.join('|')));
        QVERIFY2(events.contains(QStringLiteral("Ошибка подключения к серверу-посреднику (DTLS)")),
                 qPrintable(events.join('|')));
    }

    // Nobody answers: after the wait the first attempt shows the failure, the status becomes 2
    // and each heartbeat tick with the wait idle launches again, until a relay answers.
    void silentRelayThenReconnection()
    {
        relay->silentHello =
            QSet<QString>{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
        // The wait ends once both hellos are out, however long a busy machine keeps the
        // handshakes.
        makeConnection(configFor(30000));
        connection->launch();
        QVERIFY(waitFor([&] { return relay->count(Enums::RC_ManagerHello) == 2; }));
        QVERIFY(connection->waiting());
        connection->midTimeout();
        QCOMPARE(connection->status(), 2);
        QCOMPARE(events, (QStringList{"Connection...", "Connect to host server failed (DTLS)",
                                      "Start autoconnect"}));
        QCOMPARE(infos.value(1), QString());
        QCOMPARE(connecting, QList<int>{2});
        QVERIFY(connection->heartbeatRunning());
        const int hellos = relay->count(Enums::RC_ManagerHello);
        QCOMPARE(hellos, 2);

        // A tick while the wait runs does not relaunch.
        connection->launch(); // status 2: relaunch over DTLS, no "Connection..."
        QVERIFY(connection->waiting());
        connection->heartbeatTick();
        QVERIFY(waitFor([&] { return relay->count(Enums::RC_ManagerHello) == hellos + 2; }));
        QVERIFY(connection->waiting());
        connection->midTimeout();
        QCOMPARE(relay->count(Enums::RC_ManagerHello), hellos + 2);
        QCOMPARE(events.count(QStringLiteral("Connection...")), 1);
        QCOMPARE(connecting, (QList<int>{2, 2}));

        relay->silentHello.clear();
        connection->heartbeatTick();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QCOMPARE(events.last(), QStringLiteral("Connection with host restored (DTLS)"));
        QCOMPARE(statuses, (QList<int>{2, 1}));
    }

    // A hello answer that comes after the choice and completes the set runs the choice again.
    void lateAnswerRunsTheChoiceAgain()
    {
        relay->silentHello.insert(QStringLiteral("127.0.0.2"));
        // The wait ends when the first relay has answered, whatever the handshakes take.
        makeConnection(configFor(30000));
        QSignalSpy docked(connection.get(), &RelayConnection::docked);
        connection->launch();
        QVERIFY(waitFor([&] { return connection->answers().contains(0); }));
        QVERIFY(connection->waiting());
        connection->midTimeout();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QCOMPARE(connection->currentAddress(), QStringLiteral("127.0.0.1"));
        QCOMPARE(docked.size(), 1);
        QCOMPARE(storedLmi(), 1);
        QVERIFY(
            relay->sendDatagramMessage(QStringLiteral("127.0.0.2"), Enums::RC_ManagerHello, "1"));
        QVERIFY(waitFor([&] { return receivedAt("127.0.0.2", Enums::RC_Dock).size() == 1; }));
        // The relay is chosen at once, "LMI" saved when its dock answer is read.
        QVERIFY(waitFor([&] { return docked.size() == 2; }));
        QCOMPARE(connection->currentAddress(), QStringLiteral("127.0.0.2"));
        QCOMPARE(storedLmi(), 2);
    }

    // The relay docked at is saved off the project's thread: while another program holds the
    // settings file the dock is answered all the same, the next choice begins after that
    // relay, and "LMI" names it once the file is free.
    void lastRelayKeptWhileTheFileIsHeld()
    {
        const QString ini = QDir(folder->path()).filePath(QStringLiteral("Zodi6_0.ini"));
        int held = ::open(QFile::encodeName(ini).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        QVERIFY(held >= 0);
        auto drop = qScopeGuard([&held] {
            if (held >= 0)
                ::close(held);
        });
        QCOMPARE(::flock(held, LOCK_EX | LOCK_NB), 0);
        makeConnection(configFor(30000));
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QCOMPARE(connection->currentAddress(), QStringLiteral("127.0.0.2"));
        QCOMPARE(connection->readLastRelayIndex(), 2);
        QVERIFY(!QSettings(ini, QSettings::IniFormat).contains(QStringLiteral("Properties/LMI")));
        ::close(held);
        held = -1;
        QCOMPARE(storedLmi(), 2);
        QCOMPARE(connection->readLastRelayIndex(), 2);
    }

    // Where the relay docked at cannot be saved, the monitor says so and why.
    void lastRelayNotSavedIsTold()
    {
        QVERIFY(QDir(folder->path()).mkdir(QStringLiteral("Zodi6_0.ini")));
        makeConnection(configFor(30000));
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        const QString told = QStringLiteral("The host server connected to last was not saved: "
                                            "The settings file %1 is no file")
                                 .arg(QDir::toNativeSeparators(
                                     QDir(folder->path()).filePath(QStringLiteral("Zodi6_0.ini"))));
        QVERIFY2(waitFor([&] { return events.contains(told); }), qPrintable(events.join('|')));
        QCOMPARE(connection->status(), 1);
    }

    // "tcp" with an empty TCP list: the TCP launch gets no answer, and the reconnection goes
    // over DTLS, the transport of the last chosen relay.
    void tcpWithoutTcpEndpointsFallsBackToDtls()
    {
        RelayConnection::Config config = configFor(30000);
        config.useTcp = true;
        makeConnection(config);
        connection->launch();
        QVERIFY(connection->launchedOverTcp());
        // Nothing can answer: the wait's end, which the test brings at once.
        QVERIFY(connection->waiting());
        connection->midTimeout();
        QCOMPARE(connection->status(), 2);
        QVERIFY(events.contains(QStringLiteral("Connect to host server failed (TCP)")));
        QCOMPARE(relay->count(Enums::RC_ManagerHello), 0);
        connection->heartbeatTick();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QVERIFY(connection->overDtls());
        QVERIFY(!connection->launchedOverTcp());
        QCOMPARE(connecting, (QList<int>{1, 2}));
        QCOMPARE(events.last(), QStringLiteral("Connection with host restored (DTLS)"));
    }

    // "UP": a data association on the relay's data port, greeted with the project name.
    void dataAssociation()
    {
        relay->dataChannel = true;
        relay->dockAnswer = R"({"P":"1","YU":"user","YA":"access"})";
        makeConnection(configFor(30000));
        QSignalSpy docked(connection.get(), &RelayConnection::docked);
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QVERIFY(connection->dataPort() != 0);
        QCOMPARE(connection->currentAssociationPtr()->port(), connection->dataPort());
        QList<StandInRelay::Received> onData;
        QVERIFY(waitFor([&] {
            onData.clear();
            for (const auto &r : relay->received)
                if (r.localPort == connection->dataPort())
                    onData << r;
            return !onData.isEmpty();
        }));
        QCOMPARE(onData.size(), 1);
        QCOMPARE(int(onData.first().code), int(Enums::RC_ManagerHello));
        QCOMPARE(onData.first().payload, QByteArray("Proj"));
        QCOMPARE(docked.size(), 1);
        QVERIFY(connection->promoWanted());
        QCOMPARE(connection->cloudUser(), QStringLiteral("user"));
        QCOMPARE(connection->cloudAccess(), QStringLiteral("access"));
        QCOMPARE(idleIntervals, QList<int>{10000});
    }

    // A data port where nobody answers: the wait runs the choice again from the kept answers
    // and docks anew.
    void deadDataChannelDocksAgain()
    {
        relay->dataChannel = true;
        relay->deadDataChannel = true;
        makeConnection(configFor(30000));
        connection->launch();
        // Docked, the data association's handshake under way: the wait for it ends.
        QVERIFY(waitFor([&] { return connection->dataPort() != 0; }));
        QCOMPARE(relay->count(Enums::RC_Dock), 1);
        QVERIFY(connection->waiting());
        connection->midTimeout();
        QVERIFY(waitFor([&] { return relay->count(Enums::RC_Dock) == 2; }));
        QCOMPARE(connection->status(), 0);
    }

    void stopInTheDockAnswer()
    {
        relay->dockAnswer = R"({"STP":"1"})";
        makeConnection(configFor(30000));
        connection->launch();
        // "LMI" is written when the dock answer has been read.
        QVERIFY(waitFor([&] { return storedLmi() == 2; }));
        QCOMPARE(connection->status(), 0);
        QVERIFY(!connection->heartbeatRunning());
        QVERIFY(statuses.isEmpty());
    }

    // Every hello and dock answer is acknowledged (code 110 with its packet number) through the
    // association that brought it. The relay repeats an answer when it misses the
    // acknowledgement: the repeat is acknowledged again and changes nothing, neither a second
    // choice nor a second dock nor a second data association.
    void answersAcknowledgedAndRepeatsChangeNothing_data()
    {
        QTest::addColumn<int>("endpoints");
        QTest::addColumn<bool>("dataChannel");
        QTest::addColumn<int>("repeated");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("chosen");
        // Of two relays that accept, without "LMI", the second is chosen.
        QTest::newRow("hello answer of the only relay") << 1 << false << 100 << "127.0.0.1"
                                                        << "127.0.0.1";
        QTest::newRow("hello answer of the relay not chosen") << 2 << false << 100 << "127.0.0.1"
                                                              << "127.0.0.2";
        QTest::newRow("hello answer of the chosen relay") << 2 << false << 100 << "127.0.0.2"
                                                          << "127.0.0.2";
        QTest::newRow("dock answer") << 1 << false << 101 << "127.0.0.1"
                                     << "127.0.0.1";
        QTest::newRow("dock answer with a data port") << 1 << true << 101 << "127.0.0.1"
                                                      << "127.0.0.1";
    }

    void answersAcknowledgedAndRepeatsChangeNothing()
    {
        QFETCH(int, endpoints);
        QFETCH(bool, dataChannel);
        QFETCH(int, repeated);
        QFETCH(QString, from);
        QFETCH(QString, chosen);
        relay->dataChannel = dataChannel;
        RelayConnection::Config config = configFor(30000);
        config.endpointsDtls = config.endpointsDtls.mid(0, endpoints);
        makeConnection(config);
        QSignalSpy docked(connection.get(), &RelayConnection::docked);
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QCOMPARE(connection->currentAddress(), chosen);
        QVERIFY(waitFor([&] { return relay->unacknowledged().isEmpty(); }));
        const auto hellos = relay->answersOf(Enums::RC_ManagerHello);
        QCOMPARE(hellos.size(), endpoints);
        QCOMPARE(relay->answersOf(Enums::RC_Dock).size(), 1);
        for (const StandInRelay::Answer &a : relay->answersOf(0))
            if (a.code != Enums::RC_Heartbeat)
                QCOMPARE(a.acknowledgements, 1);
        // The acknowledgements went through the association that brought each answer.
        QList<StandInRelay::Received> acks = receivedAt(QString(), Enums::RC_Ack);
        for (const StandInRelay::Answer &a : hellos)
            QVERIFY(std::any_of(acks.cbegin(), acks.cend(), [&](const StandInRelay::Received &r) {
                return r.localAddress == a.localAddress && r.clientId == 0 &&
                       r.payload == QByteArray("110");
            }));

        const DtlsAssociation *current = connection->currentAssociationPtr();
        const int sessions = relay->encryptedSessions();
        const int docks = relay->count(Enums::RC_Dock);
        const int lmi = storedLmi();
        const QList<int> statusesBefore = statuses;
        QVERIFY(relay->repeatAnswer(from, qint8(repeated)));
        QVERIFY(waitFor([&] {
            for (const StandInRelay::Answer &a : relay->answersOf(qint8(repeated)))
                if (a.localAddress == from && a.acknowledgements == 2)
                    return true;
            return false;
        }));
        // Whatever a second handling would send follows its acknowledgement at once.
        waitFor([] { return false; }, 150);
        QCOMPARE(relay->count(Enums::RC_Dock), docks);
        QCOMPARE(connection->status(), 1);
        QCOMPARE(connection->currentAddress(), chosen);
        QCOMPARE(connection->currentAssociationPtr(), current);
        QCOMPARE(relay->encryptedSessions(), sessions);
        QCOMPARE(storedLmi(), lmi);
        QCOMPARE(statuses, statusesBefore);
        QCOMPARE(docked.size(), 1);
        QVERIFY(!connection->waiting());
    }

    // The TCP transport, with and without its data channel.
    void tcpDocking_data()
    {
        QTest::addColumn<bool>("dataChannel");
        QTest::newRow("dock answer without TP") << false;
        QTest::newRow("TP: data channel on the same socket") << true;
    }

    void tcpDocking()
    {
        QFETCH(bool, dataChannel);
        relay->dataChannel = dataChannel;
        RelayConnection::Config config = configFor(30000);
        config.useTcp = true;
        config.endpointsTcp = QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
        config.cloudLogin = QStringLiteral("disk:pass");
        makeConnection(config);
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QVERIFY(!connection->overDtls());
        QVERIFY(connection->currentSocket());
        QCOMPARE(connection->currentAddress(), QStringLiteral("127.0.0.2"));
        QCOMPARE(storedLmi(), 2);
        QCOMPARE(connecting, QList<int>{1});
        QCOMPARE(events.last(), QStringLiteral("Connected to host server (TCP)"));
        QCOMPARE(idleIntervals, QList<int>{60000});
        const QJsonObject hello =
            jsonOf(receivedAt(QString(), Enums::RC_ManagerHello).first().payload);
        QCOMPARE(hello.keys(), QStringList{"N"});
        const QJsonObject dock = jsonOf(receivedAt(QString(), Enums::RC_Dock).first().payload);
        QCOMPARE(dock.value("LPU").toString(), QStringLiteral("4002"));
        QCOMPARE(dock.value("LPT").toString(), QStringLiteral("4001"));
        QVERIFY(!dock.contains("YA"));
        if (dataChannel) {
            QVERIFY(waitFor([&] {
                const auto hellos = receivedAt(QString(), Enums::RC_ManagerHello);
                return !hellos.isEmpty() && hellos.last().payload == "Proj";
            }));
            QVERIFY(connection->currentSocket()->peerPort() != relay->tcpPort());
        }
    }

    // A TCP relay that drops the chosen socket: status 2 and a launch at once.
    void tcpRelayLost()
    {
        RelayConnection::Config config = configFor(30000);
        config.useTcp = true;
        config.endpointsTcp = QStringList{QStringLiteral("127.0.0.1")};
        makeConnection(config);
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        relay->dropTcpConnections();
        QVERIFY(waitFor([&] { return statuses.size() >= 2; }));
        QCOMPARE(statuses.at(1), 2);
        QVERIFY(events.contains(QStringLiteral("Connection with host lost. Start autoconnect")));
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QCOMPARE(events.last(), QStringLiteral("Connection with host restored (TCP)"));
    }

    // A TCP data channel that does not come up: the connection is awaited on the event loop
    // (the project's other clients are served meanwhile), and when it fails or the wait passes
    // the relay is reconnecting (status 2) with the heartbeat running.
    void tcpDataChannelThatFails_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::newRow("nobody listens at the data port") << false;
        QTest::newRow("the data port never completes the connection") << true;
    }

    void tcpDataChannelThatFails()
    {
        QFETCH(bool, silent);
        // A listener with a backlog of none, its one place taken and never accepted: the
        // kernel drops further connection requests, so a connect there hangs.
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(listener >= 0);
        const auto closeListener = qScopeGuard([listener] { ::close(listener); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
        const quint16 dataPort = ntohs(address.sin_port);
        QTcpSocket placeTaker;
        if (silent) {
            QCOMPARE(::listen(listener, 0), 0);
            placeTaker.connectToHost(QHostAddress::LocalHost, dataPort);
            QVERIFY(placeTaker.waitForConnected(2000));
        }
        relay->dockAnswer = QStringLiteral(R"({"TP":"%1"})").arg(dataPort).toUtf8();
        RelayConnection::Config config = configFor(silent ? 1500 : 30000);
        config.useTcp = true;
        config.endpointsTcp = QStringList{QStringLiteral("127.0.0.1")};
        makeConnection(config);
        connection->launch();
        if (silent) {
            QVERIFY(waitFor([&] { return connection->connectingDataChannel(); }));
            // Seen from the event loop: the wait does not hold the thread.
            QVERIFY(connection->status() != 1);
        }
        QVERIFY(waitFor([&] { return connection->status() == 2; }));
        QVERIFY(!connection->connectingDataChannel());
        QVERIFY(connection->heartbeatRunning());
        QCOMPARE(connection->currentSocket()->state(), QAbstractSocket::UnconnectedState);
    }

    // Bad input from the relay is dropped with a log line; the connection stays up.
    void badDatagrams_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        const QByteArray hello = qCompress(QByteArray("1"), 9);
        QTest::newRow("random bytes")
            << QByteArray::fromHex("00ff13370102030405060708090a0b0c0d0e0f101112131415161718191a");
        QTest::newRow("shorter than a header") << QByteArray("KVL");
        QTest::newRow("wrong magic") << relayDatagram(100, hello, 1, 0, -1, "XYZ");
        QTest::newRow("truncated part") << relayDatagram(100, hello, 1, 0, hello.size() + 40);
        QTest::newRow("oversized part") << relayDatagram(100, QByteArray(1200, 'x'), 1, 0);
        QTest::newRow("part number past the count") << relayDatagram(100, hello, 1, 3);
        QTest::newRow("zero parts") << relayDatagram(100, hello, 0, 0);
        QTest::newRow("dock answer not compressed") << relayDatagram(101, QByteArray("{}"));
        QTest::newRow("dock answer not JSON") << relayDatagram(101, qCompress("not json", 9));
        QTest::newRow("dock answer a JSON array") << relayDatagram(101, qCompress("[1,2]", 9));
    }

    void badDatagrams()
    {
        QFETCH(QByteArray, datagram);
        RelayConnection::Config config = configFor(30000);
        config.endpointsDtls = QStringList{QStringLiteral("127.0.0.1")};
        makeConnection(config);
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QSignalSpy traffic(connection.get(), &RelayConnection::trafficDatagram);
        const int docks = relay->count(Enums::RC_Dock);
        QVERIFY(relay->sendRawDatagram(QStringLiteral("127.0.0.1"), datagram));
        // A client's packet that follows shows the datagram before it was handled.
        QVERIFY(
            relay->sendDatagramMessage(QStringLiteral("127.0.0.1"), Enums::RC_FromClient, "107"));
        QVERIFY(waitFor([&] { return traffic.size() == 1; }));
        QCOMPARE(connection->status(), 1);
        QCOMPARE(relay->count(Enums::RC_Dock), docks);
        QCOMPARE(statuses, QList<int>{1});
        QCOMPARE(connection->currentAddress(), QStringLiteral("127.0.0.1"));
        // Nothing is re-chosen later either.
        QVERIFY(!connection->waiting());
    }

    // A dock answer that is no JSON object is refused: the wait runs the choice again.
    void dockAnswerNotJson()
    {
        relay->dockAnswer = "<html>";
        RelayConnection::Config config = configFor(30000);
        config.endpointsDtls = QStringList{QStringLiteral("127.0.0.1")};
        makeConnection(config);
        connection->launch();
        // The refusal starts the wait again (the hello wait ended with the one answer).
        QVERIFY(
            waitFor([&] { return relay->count(Enums::RC_Dock) == 1 && connection->waiting(); }));
        QCOMPARE(connection->status(), 0);
        relay->dockAnswer = "{}";
        connection->midTimeout();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QCOMPARE(relay->count(Enums::RC_Dock), 2);
    }

    // Frames with a refused length close the relay socket; frames without the magic are
    // dropped.
    void badFrames_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("closes");
        QTest::newRow("negative length") << QByteArray::fromHex("ffffff00") << true;
        QTest::newRow("length above 64 MiB") << QByteArray::fromHex("04000001") << true;
        QByteArray foreign = packetTcp(Enums::RC_Dock, 0, "{}").toFrame();
        foreign[4] = 'X';
        QTest::newRow("wrong magic") << foreign << false;
    }

    void badFrames()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, closes);
        RelayConnection::Config config = configFor(30000);
        config.useTcp = true;
        config.endpointsTcp = QStringList{QStringLiteral("127.0.0.1")};
        makeConnection(config);
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QTcpSocket *socket = connection->currentSocket();
        QVERIFY(relay->sendRawTcp(QString(), bytes));
        if (closes) {
            QVERIFY(waitFor([&] { return statuses.size() >= 2; }));
            QCOMPARE(statuses.at(1), 2);
        } else {
            QSignalSpy traffic(connection.get(), &RelayConnection::trafficFrame);
            QVERIFY(
                relay->sendRawTcp(QString(), packetTcp(Enums::RC_FromClient, 0, "107").toFrame()));
            QVERIFY(waitFor([&] { return traffic.size() == 1; }));
            QCOMPARE(connection->status(), 1);
            QCOMPARE(connection->currentSocket(), socket);
        }
    }

    // A frame of an internet client that arrives in pieces: once its head is in, each piece that
    // brings more of it is told (the client, its codes, its length, the bytes that came; the
    // first as started); its last bytes are told as whole right before the frame is handed on
    // once, and nothing is told of it after. The bytes told add up to the frame's.
    void frameStillArrivingIsTold()
    {
        RelayConnection::Config config = configFor(30000);
        config.useTcp = true;
        config.endpointsTcp = QStringList{QStringLiteral("127.0.0.1")};
        makeConnection(config);
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QSignalSpy arriving(connection.get(), &RelayConnection::frameArriving);
        QSignalSpy traffic(connection.get(), &RelayConnection::trafficFrame);
        const QByteArray frame =
            packetTcp(Enums::RC_FromClient, 6, 9, 7, incompressibleBytes(60000)).toFrame();
        const int length = frame.size() - 4;
        // The length and part of the head: nothing to tell yet.
        QVERIFY(relay->sendRawTcp(QString(), frame.left(10)));
        waitFor([] { return false; }, 100);
        QCOMPARE(arriving.size(), 0);
        int sent = 10;
        qint64 toldBytes = 0;
        for (const int upTo : {12, 200, frame.size() / 2, frame.size() - 1}) {
            QVERIFY(relay->sendRawTcp(QString(), frame.mid(sent, upTo - sent)));
            sent = upTo;
            const int before = arriving.size();
            QVERIFY2(waitFor([&] { return arriving.size() == before + 1; }),
                     qPrintable(QString::number(upTo)));
            const QList<QVariant> told = arriving.last();
            QCOMPARE(told.at(0).value<quint8>(), quint8(7));
            QCOMPARE(told.at(1).value<qint8>(), qint8(Enums::RC_FromClient));
            QCOMPARE(told.at(2).value<qint8>(), qint8(6));
            QCOMPARE(told.at(3).value<qint32>(), length);
            QCOMPARE(told.at(5).toBool(), before == 0);
            QCOMPARE(told.at(6).toBool(), false);
            toldBytes += told.at(4).value<qint64>();
            QCOMPARE(toldBytes, qint64(upTo - 4));
        }
        QCOMPARE(traffic.size(), 0);
        const int beforeWhole = arriving.size();
        connect(connection.get(), &RelayConnection::trafficFrame, this,
                [&] { QCOMPARE(arriving.size(), beforeWhole + 1); });
        QVERIFY(relay->sendRawTcp(QString(), frame.mid(sent)));
        QVERIFY(waitFor([&] { return traffic.size() == 1; }));
        QCOMPARE(arriving.size(), beforeWhole + 1);
        QCOMPARE(arriving.last().at(6).toBool(), true);
        QCOMPARE(arriving.last().at(5).toBool(), false);
        QCOMPARE(toldBytes + arriving.last().at(4).value<qint64>(), qint64(length));
        disconnect(connection.get(), &RelayConnection::trafficFrame, this, nullptr);
        const int told = arriving.size();
        // The next frame, whole at once, is handed on without a notice; a frame without the
        // magic is never told.
        QByteArray foreign = frame.left(300);
        foreign[4] = 'X';
        QVERIFY(relay->sendRawTcp(
            QString(), packetTcp(Enums::RC_FromClient, 6, 10, 7, "x").toFrame() + foreign));
        QVERIFY(waitFor([&] { return traffic.size() == 2; }));
        waitFor([] { return false; }, 100);
        QCOMPARE(arriving.size(), told);
    }

    // A relay that brings a long frame (a client's upload at the slowest pace a session is kept
    // at) holds its heartbeat answers behind it: each piece of the frame is its sign of life, so
    // it is not lost while the bytes come, over 200 s, six times its silence limit, and the frame
    // is handed on whole; once the bytes stop it is lost at the seventh silent tick after the
    // last, as a relay that answers nothing. On the injected clock, a tick every 5 s.
    void relayBringingALongFrameIsAlive_data()
    {
        QTest::addColumn<bool>("keepsComing");
        QTest::newRow("its bytes come for 200 s: alive, the frame handed on") << true;
        QTest::newRow("its bytes stop after 20 s: lost at the seventh tick") << false;
    }

    void relayBringingALongFrameIsAlive()
    {
        QFETCH(bool, keepsComing);
        Clock::setNow(QDateTime::currentDateTime());
        relay->answerHeartbeat = false;
        RelayConnection::Config config = configFor(30000);
        config.useTcp = true;
        config.endpointsTcp = QStringList{QStringLiteral("127.0.0.1")};
        makeConnection(config);
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QSignalSpy lost(connection.get(), &RelayConnection::relayLost);
        QSignalSpy arriving(connection.get(), &RelayConnection::frameArriving);
        QSignalSpy traffic(connection.get(), &RelayConnection::trafficFrame);
        connection->startHeartbeat();
        // 400 000 bytes in 40 pieces, one before each tick: 10 000 bytes every 5 s.
        const QByteArray frame =
            packetTcp(Enums::RC_FromClient, 6, 9, 7, incompressibleBytes(400000)).toFrame();
        const int pieces = keepsComing ? 40 : 4;
        const int pieceBytes = frame.size() / 40 + 1;
        const auto toldBytes = [&] {
            qint64 bytes = 0;
            for (const QList<QVariant> &told : arriving)
                bytes += told.at(4).value<qint64>();
            return bytes;
        };
        // Before each tick the relay's system has acknowledged the last heartbeat, as it has in
        // the 5 s between two ticks: a relay that only lets its system acknowledge is not alive,
        // however long a busy machine keeps the acknowledgement back.
        const auto *stream = qobject_cast<const StreamSocket *>(connection->currentSocket());
        QVERIFY(stream);
        const auto acknowledged = [&] {
            return waitFor([&] { return stream->queuedInSystem() == 0; });
        };
        int sent = 0;
        for (int piece = 1; piece <= pieces; ++piece) {
            const int upTo = qMin(frame.size(), sent + pieceBytes);
            QVERIFY(relay->sendRawTcp(QString(), frame.mid(sent, upTo - sent)));
            sent = upTo;
            QVERIFY2(waitFor([&] { return toldBytes() == sent - 4; }),
                     qPrintable(QString::number(piece)));
            QVERIFY(acknowledged());
            Clock::advance(5000);
            connection->heartbeatTick();
            QCOMPARE(lost.count(), 0);
            QCOMPARE(connection->status(), 1);
        }
        if (keepsComing) {
            QCOMPARE(sent, frame.size());
            QCOMPARE(traffic.size(), 1);
            QCOMPARE(traffic.first().at(0).value<PacketFields>().payload.size(), 400000);
            Clock::reset();
            return;
        }
        // Ticks 2 to 6 after the last piece find the relay silent for at most 30 s; the seventh
        // loses it.
        for (int tick = 2; tick <= 6; ++tick) {
            QVERIFY(acknowledged());
            Clock::advance(5000);
            connection->heartbeatTick();
            QCOMPARE(lost.count(), 0);
        }
        QVERIFY(acknowledged());
        Clock::advance(5000);
        connection->heartbeatTick();
        QCOMPARE(lost.count(), 1);
        QCOMPARE(traffic.size(), 0);
        Clock::reset();
    }

    // More frames in one write than one read serves: the rest is read without further bytes
    // arriving, in order.
    void framesBeyondOneRead()
    {
        RelayConnection::Config config = configFor(30000);
        config.useTcp = true;
        config.endpointsTcp = QStringList{QStringLiteral("127.0.0.1")};
        makeConnection(config);
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QList<QByteArray> payloads;
        connect(connection.get(), &RelayConnection::trafficFrame, this,
                [&payloads](const PacketFields &frame) { payloads.append(frame.payload); });
        QByteArray bytes;
        QList<QByteArray> sent;
        for (int i = 0; i < 200; ++i) {
            sent.append(QByteArray::number(i));
            bytes += packetTcp(Enums::RC_FromClient, 0, sent.last()).toFrame();
        }
        QVERIFY(relay->sendRawTcp(QString(), bytes));
        QVERIFY2(waitFor([&] { return payloads.size() == sent.size(); }),
                 qPrintable(QString::number(payloads.size())));
        QCOMPARE(payloads, sent);
    }

    // A burst of an internet client's inserts on the relay's TCP channel, then the channel's
    // end: every frame that arrived before it is served in order (its row stored), answered
    // unless the relay closed, and the server closes the channel once the last answer has gone,
    // then docks again.
    void framesBeforeTheRelaysEndServed_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<StandInRelay::ChannelEnd>("end");
        const QList<QPair<const char *, StandInRelay::ChannelEnd>> ends{
            {"close at once", StandInRelay::ChannelEnd::CloseAtOnce},
            {"half-close", StandInRelay::ChannelEnd::HalfClose},
            {"wait for every answer", StandInRelay::ChannelEnd::None}};
        for (int frames : {1, 64, 65, 1000})
            for (const auto &end : ends)
                QTest::newRow(
                    qPrintable(QStringLiteral("%1 frames, %2").arg(frames).arg(end.first)))
                    << frames << end.second;
    }

    void framesBeforeTheRelaysEndServed()
    {
        QFETCH(int, frames);
        QFETCH(StandInRelay::ChannelEnd, end);
        QVERIFY(relay->listenClients(QHostAddress(QStringLiteral("127.0.0.1"))));
        LoadedServer loaded;
        QVERIFY(loaded.prepare());
        loaded.settings.relayDtls = QStringList{QStringLiteral("127.0.0.1")};
        loaded.settings.relayTcp = QStringList{QStringLiteral("127.0.0.1")};
        loaded.settings.udp = relay->dtlsPort();
        loaded.settings.relayTcpPort = relay->tcpPort();
        loaded.settings.tcp = true;
        loaded.settings.wait = 2;
        QVERIFY(loaded.load(QStringLiteral("Burst"), RecordWritesFixture::structureJson(),
                            RecordWritesFixture::databaseStatements()));
        QVERIFY(loaded.serve());
        DBManager *server = loaded.server;
        server->relayConnection()->launchSpacingMs = 0;
        QVERIFY(waitFor([&] { return relay->docked(); }));
        QVERIFY(waitFor([&] { return server->relayConnection()->status() == 1; }));
        const int docks = relay->count(Enums::RC_Dock);

        TcpSession client;
        client.connectToServer(QHostAddress::LocalHost, relay->clientPort());
        QVERIFY(waitFor([&] { return client.isConnected(); }));
        client.sendLogin(ClientSession::loginRequest("admin", "a", "6.0.6", "PC-NET"));
        QVERIFY(waitFor([&] { return client.clientId >= 3; }));
        const quint8 id = client.clientId;
        auto answered = [&] {
            QList<quint8> numbers;
            for (const StandInRelay::Received &r : qAsConst(relay->received))
                if (r.overTcp && r.code == Enums::RC_ToClient && r.subcode == 9 && r.clientId == id)
                    numbers.append(r.clientPN);
            return numbers;
        };

        QVERIFY(relay->sendToManagerThenEnd(
            InsertBurst::frames(frames, id, Enums::RC_FromClient, 9), end));
        // (A bound only against a hang: a busy machine took more than a minute for the 1000.)
        QVERIFY2(waitFor(InsertBurst::storedAtLeast(server->database(), frames), 300000),
                 qPrintable(QString::number(InsertBurst::stored(server->database()).size())));
        if (end != StandInRelay::ChannelEnd::CloseAtOnce)
            QVERIFY2(waitFor([&] { return answered().size() >= frames; }, 60000),
                     qPrintable(QString::number(answered().size())));
        if (end != StandInRelay::ChannelEnd::None) {
            // The channel ends once the answers are out, and the server docks again.
            QVERIFY(waitFor([&] { return relay->count(Enums::RC_Dock) > docks; }, 10000));
            QVERIFY(waitFor([&] { return server->relayConnection()->status() == 1; }));
        }
        QTest::qWait(50);
        QCOMPARE(InsertBurst::stored(server->database()), InsertBurst::names(frames));
        if (end != StandInRelay::ChannelEnd::CloseAtOnce) {
            QList<quint8> inOrder;
            for (int i = 0; i < frames; ++i)
                inOrder.append(InsertBurst::packetNumber(i));
            QCOMPARE(answered(), inOrder);
        }
        QVERIFY(loaded.textLog().count("answers to the relay not delivered") <= 1);
        relay->close();
    }

    // A whole project server docked at the stand-in relay keeps serving LAN clients while the
    // relay sends garbage, and says goodbye when it stops.
    void projectServerKeepsServingLan()
    {
        LoadedServer loaded;
        QVERIFY(loaded.prepare());
        loaded.settings.relayDtls =
            QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
        loaded.settings.udp = relay->dtlsPort();
        QVERIFY(loaded.load(QStringLiteral("Relayed")));
        DBManager *server = loaded.server;
        server->setHostAddressSource([] { return QList<QHostAddress>{}; });
        QSignalSpy status(server, &DBManager::StatusChanged);
        QVERIFY(loaded.serve());
        QVERIFY(server->relayConnection());
        QVERIFY(waitFor([&] { return server->snapshot().status == 1; }));
        QCOMPARE(status.size(), 1);
        for (const QByteArray &garbage :
             {QByteArray("garbage"), relayDatagram(101, qCompress("][", 9)),
              relayDatagram(100, QByteArray(1500, 'z'))})
            QVERIFY(relay->sendRawDatagram(QString(), garbage));

        DtlsTestClient client;
        QVERIFY(client.connectAndWait(server->datagramPort()));
        ClientSession::Answer answer;
        QVERIFY(client.login(ClientSession::loginRequest("ann", "secret", "6.0.6"), answer));
        QCOMPARE(int(answer.code), int(Enums::RC_Login));
        QCOMPARE(server->snapshot().status, 1);

        server->preparingToDie();
        QVERIFY(waitFor([&] { return relay->count(Enums::RC_ManagerBye) == 1; }));
        QCOMPARE(jsonOf(receivedAt(QString(), Enums::RC_ManagerBye).first().payload)
                     .value("N")
                     .toString(),
                 QStringLiteral("Relayed"));
    }

    // --- Heartbeat and status -----------------------------------------------------------------

    // Docked over DTLS at 127.0.0.1 with a relay that answers no heartbeat.
    void dockSilent()
    {
        relay->answerHeartbeat = false;
        RelayConnection::Config config = configFor(30000);
        config.endpointsDtls = QStringList{QStringLiteral("127.0.0.1")};
        makeConnection(config);
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
    }

    void relayLostAtTheSeventhSilentTick()
    {
        // The dock's time (the last answer's) is the test's clock too: the ticks below count
        // from it exactly, however long the machine takes to dock.
        Clock::setNow(QDateTime::currentDateTime());
        dockSilent();
        QSignalSpy lost(connection.get(), &RelayConnection::relayLost);
        connection->startHeartbeat();
        // Ticks 1 to 6 (5 s to 30 s): the first counts as answered, and 30 s are not "more
        // than 30"; each one sends a heartbeat with the project name.
        for (int tick = 1; tick <= 6; ++tick) {
            Clock::advance(5000);
            connection->heartbeatTick();
            QCOMPARE(lost.count(), 0);
            QCOMPARE(connection->status(), 1);
        }
        QVERIFY(waitFor([&] { return relay->count(Enums::RC_Heartbeat) == 6; }));
        QCOMPARE(receivedAt(QString(), Enums::RC_Heartbeat).last().payload, QByteArray("Proj"));
        Clock::advance(5000);
        connection->heartbeatTick();
        QCOMPARE(lost.count(), 1);
        QCOMPARE(connection->status(), 2);
        QCOMPARE(events.last(), QStringLiteral("Connection with host lost. Start autoconnect"));
        // No heartbeat goes out at the tick that declares the loss; the next tick relaunches.
        QTest::qWait(50);
        QCOMPARE(relay->count(Enums::RC_Heartbeat), 6);
        const int hellos = relay->count(Enums::RC_ManagerHello);
        connection->heartbeatTick();
        QVERIFY(waitFor([&] { return relay->count(Enums::RC_ManagerHello) > hellos; }));
        Clock::reset();
    }

    void pingTimeSmoothed_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("roundTrip");
        QTest::addColumn<int>("expected");
        QTest::newRow("40 ms with 100 gives 70") << 100 << 40 << 70;
        QTest::newRow("at once halves it") << 100 << 0 << 50;
        QTest::newRow("a slow relay stays at 255") << 255 << 400 << 255;
        QTest::newRow("just above the byte") << 200 << 311 << 255;
    }

    void pingTimeSmoothed()
    {
        QFETCH(int, start);
        QFETCH(int, roundTrip);
        QFETCH(int, expected);
        dockSilent();
        connection->setPingTime(quint8(start));
        Clock::advance(1);
        connection->heartbeatTick();
        Clock::advance(roundTrip);
        connection->heartbeatAnswer();
        QCOMPARE(int(connection->pingTime()), expected);
        Clock::reset();
    }

    void newLanAddressesUntilAnswered_data()
    {
        QTest::addColumn<bool>("overTcp");
        QTest::newRow("TCP: the relay's answer clears it") << true;
        QTest::newRow("DTLS: sent at every heartbeat") << false;
    }

    void newLanAddressesUntilAnswered()
    {
        QFETCH(bool, overTcp);
        RelayConnection::Config config = configFor(30000);
        config.useTcp = overTcp;
        config.endpointsTcp = QStringList{QStringLiteral("127.0.0.1")};
        config.endpointsDtls = QStringList{QStringLiteral("127.0.0.1")};
        makeConnection(config);
        connection->launch();
        QVERIFY(waitFor([&] { return connection->status() == 1; }));
        QCOMPARE(connection->overDtls(), !overTcp);
        // Unchanged addresses are not reported.
        connection->updateLanAddresses(QByteArray("\x0a\x00\x00\x07", 4), QByteArray(), false);
        connection->heartbeatTick();
        QVERIFY(waitFor([&] { return relay->count(Enums::RC_Heartbeat) >= 1; }));
        QCOMPARE(relay->count(Enums::RC_ManagerNewIps), 0);

        connection->updateLanAddresses(QByteArray("\x0a\x00\x00\x08", 4), QByteArray(), true);
        connection->heartbeatTick();
        QVERIFY(waitFor([&] { return relay->count(Enums::RC_ManagerNewIps) == 1; }));
        const QJsonObject sent =
            jsonOf(receivedAt(QString(), Enums::RC_ManagerNewIps).first().payload);
        QCOMPARE(sent.value("N").toString(), QStringLiteral("Proj"));
        QCOMPARE(sent.value("L4").toString(), QStringLiteral("CgAACA=="));
        QCOMPARE(sent.value(overTcp ? "LPU" : "LPT").toString(),
                 overTcp ? QStringLiteral("4002") : QStringLiteral("4001"));
        if (overTcp) {
            QVERIFY(waitFor([&] { return !connection->lanAddressesPending(); }));
            connection->heartbeatTick();
            QTest::qWait(50);
            QCOMPARE(relay->count(Enums::RC_ManagerNewIps), 1);
        } else {
            connection->heartbeatTick();
            QVERIFY(waitFor([&] { return relay->count(Enums::RC_ManagerNewIps) == 2; }));
            QVERIFY(connection->lanAddressesPending());
        }
    }

    void statusRecords()
    {
        makeConnection(configFor(30000));
        connection->setStatus(1);
        connection->setStatus(1);
        QCOMPARE(events, QStringList{QStringLiteral("Connected to host server (DTLS)")});
        QCOMPARE(statuses, QList<int>{1});
        connection->setStatus(2);
        QCOMPARE(events.size(), 2);
        connection->setStatus(0);
        // From 2 to 0: no record, but the change is signalled.
        QCOMPARE(events.size(), 2);
        QCOMPARE(statuses, (QList<int>{1, 2, 0}));
    }

    void answersText_data()
    {
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<int>("skip");
        QTest::addColumn<QString>("expected");
        QTest::newRow("chosen 0 of {1, 2}") << QList<int>{1, 2} << 0 << QStringLiteral("1. 2# ");
        QTest::newRow("no choice, marks of 1, 0, 7")
            << QList<int>{1, 0, 7} << -1 << QStringLiteral("1+ 2- 3 ");
        QTest::newRow("chosen 2 of three")
            << QList<int>{0, 2, 1} << 2 << QStringLiteral("3. 1- 2# ");
    }

    void answersText()
    {
        QFETCH(QList<int>, answers);
        QFETCH(int, skip);
        QFETCH(QString, expected);
        QHash<int, int> hash;
        for (int i = 0; i < answers.size(); ++i)
            hash.insert(i, answers.at(i));
        // The hash's order is not the positions' order: compare the marks as a set.
        const QString text = RelayConnection::answersText(hash, skip);
        const QString head = skip == -1 ? QString() : QStringLiteral("%1. ").arg(skip + 1);
        QVERIFY(text.startsWith(head));
        QStringList got = text.mid(head.size()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QStringList want = expected.mid(head.size()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        got.sort();
        want.sort();
        QCOMPARE(got, want);
        QVERIFY(text.endsWith(QLatin1Char(' ')));
    }
};

QTEST_MAIN(tst_RelayConnection)
#include "tst_relayconnection.moc"
