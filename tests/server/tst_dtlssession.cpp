// End to end over loopback: a project server's DTLS listener and the stand-in client's session
// (the client program's protocol code) as its peer.

#include "core/clock.h"
#include "core/constants.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/settings.h"
#include "requests/templatefolder.h"
#include "server/dbmanager.h"
#include "server/dtlspsk.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/compressiongate.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/halfopenhandshakes.h"
#include "tests/support/loadedserver.h"
#include "tests/support/repeatharness.h"
#include "tests/support/standinprogram.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <vector>

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

namespace {

QByteArray noise(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// A LAN listener alone in a thread of its own, as a project server's thread holds it, with a
// timer of that thread. Each datagram costs the thread some work, as a request does; the
// datagrams carry increasing numbers, checked per peer.
class ListenerThread
{
public:
    ~ListenerThread()
    {
        QMetaObject::invokeMethod(
            context, [this] { delete listener; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    bool start(int workMicroseconds)
    {
        context->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
        thread.start();
        bool ok = false;
        QMetaObject::invokeMethod(
            context,
            [&] {
                listener = new DtlsServer;
                ok = listener->listen(0);
                port = listener->serverPort();
                QObject::connect(listener, &DtlsServer::DatagramReceived, listener,
                                 [this, workMicroseconds](const QByteArray &data, const QString &,
                                                          ushort peerPort) {
                                     QElapsedTimer work;
                                     work.start();
                                     while (work.nsecsElapsed() < workMicroseconds * 1000LL) {
                                     }
                                     const int number = data.toInt();
                                     if (number <= lastNumber.value(peerPort))
                                         outOfOrder = true;
                                     lastNumber[peerPort] = number;
                                     ++received;
                                 });
                auto *timer = new QTimer(listener);
                QObject::connect(timer, &QTimer::timeout, [this] { ++ticks; });
                timer->start(20);
            },
            Qt::BlockingQueuedConnection);
        return ok;
    }

    // A call queued to the thread; queuedCallRan once it has run.
    void postCall()
    {
        QMetaObject::invokeMethod(
            context, [this] { queuedCallRan = true; }, Qt::QueuedConnection);
    }

    QThread thread;
    QObject *context = new QObject; // lives in the thread
    std::atomic<bool> queuedCallRan{false};
    DtlsServer *listener = nullptr;
    quint16 port = 0;
    std::atomic<int> received{0};
    std::atomic<int> ticks{0};
    std::atomic<bool> outOfOrder{false};

private:
    QHash<quint16, int> lastNumber; // the thread's own
};

// Lines of the project's text log that contain the text.
int logLines(const QString &project, const QByteArray &text)
{
    QFile log(Logger::logFilePath(project));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    int n = 0;
    for (const QByteArray &line : log.readAll().split('\n'))
        n += line.contains(text);
    return n;
}

} // namespace

class tst_dtlssession : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void handshakeAndLogin();
    void refusedLogin();
    void requestsAcknowledgedAndAnswered();
    void multiPartRequestOverDtls();
    void longSessionAnsweredAcrossTheWrap();
    void pingEchoed();
    void goodbyeEndsSession();
    void closedConnectionEndsPeerSession();
    void pskAndCipherSuites();
    void badInputKeepsServing();
    void stalledHandshakesExpire();
    void halfOpenHandshakesKeepNoOneOut_data();
    void halfOpenHandshakesKeepNoOneOut();
    void manyClientsOfOneAddressConnectTogether();
    void sessionsWithoutLoginGiveWay_data();
    void sessionsWithoutLoginGiveWay();
    void floodBesideBystander_data();
    void floodBesideBystander();
    void queuedControlLeavesOnClose_data();
    void queuedControlLeavesOnClose();
    void threadRunsItsEventsUnderSteadyLoad();
    void sessionsThatNeverLogInAreDropped();
    void standInProgramLogsIn();
    void largeTemplateForManyClientsAtOnce_data();
    void largeTemplateForManyClientsAtOnce();
    void largeAnswerBuiltWhileOthersAreServed();
    void keptAnswerResentWithoutCompressing();
    void manyLostPartsAskedForInALongResendRequest();
    void templateBeyondRoomThenASmallRequest_data();
    void templateBeyondRoomThenASmallRequest();
    void standInProgramEndsWithItsSession_data();
    void standInProgramEndsWithItsSession();
    void repeatTakesEffectOnce_data();
    void repeatTakesEffectOnce();
    void clientRepeatsNoRequestWhoseAnswerArrives();
    void roomForALargeAnswerLeavesTheAnswerOfAWrite();
    void sessionsTheListenerEndsAreTold_data();
    void sessionsTheListenerEndsAreTold();
    void pacedLargeRequestBesideBystander();
    void backlogOfABusyThread_data();
    void backlogOfABusyThread();
    void idlePeerGathersNoCreditFromOthersLoad();
    void loginsHeldByTheThrottleDoNotGiveWay_data();
    void loginsHeldByTheThrottleDoNotGiveWay();

private:
    // Rights for ann (record 1, password "secret") to form 1, so that logins are checked in full.
    void checkLoginsInFull();
    // The client's ping datagram, each read of it by the listener counted in `received`.
    QByteArray countedPing(const DtlsTestClient &client, int &received);

    LoadedServer f;
    int count = 0;
};

void tst_dtlssession::initTestCase()
{
    QVERIFY(f.prepare());
}

void tst_dtlssession::init()
{
    QVERIFY(f.load(QStringLiteral("Dtls%1").arg(++count)));
    QVERIFY(f.serve());
}

void tst_dtlssession::cleanup()
{
    Clock::reset();
    f.stop();
}

void tst_dtlssession::handshakeAndLogin()
{
    DtlsTestClient client;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    QCOMPARE(f.server->datagramListener()->encryptedPeerCount(), 1);
    ClientSession::Answer answer;
    QVERIFY(client.login(ClientSession::loginRequest("ann", "secret", "6.0.6"), answer));
    QCOMPARE(answer.code, qint8(2));
    QCOMPARE(client.clientId, quint8(2));
    QCOMPARE(answer.clientId, quint8(2));
    const QJsonObject accept = QJsonDocument::fromJson(answer.payload).object();
    QCOMPARE(accept.value("CID").toString(), QStringLiteral("2"));
    QCOMPARE(accept.value("AllowedForms").toString(), QStringLiteral("1,2"));
    QVERIFY(f.server->lanClientById(2));
    QCOMPARE(f.server->lanClientById(2)->port, client.localPort());

    // A second client gets the next id.
    DtlsTestClient second;
    QVERIFY(second.connectAndWait(f.server->datagramPort()));
    QVERIFY(second.login(ClientSession::loginRequest("bob", "", "6.0.6"), answer));
    QCOMPARE(second.clientId, quint8(3));
}

void tst_dtlssession::refusedLogin()
{
    f.server->setAcceptedVersions(QStringList{QStringLiteral("6.0.5"), QStringLiteral("6.0.6")});
    DtlsTestClient client;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    ClientSession::Answer answer;
    QVERIFY(client.login(ClientSession::loginRequest("ann", "secret", "6.0.4"), answer));
    QCOMPARE(answer.code, qint8(-103));
    QCOMPARE(answer.payload, QByteArray("6.0.5,6.0.6"));
    QVERIFY(f.server->lanClientCount() == 0);
    // The same session may try again.
    QVERIFY(client.login(ClientSession::loginRequest("ann", "secret", "6.0.6"), answer));
    QCOMPARE(answer.code, qint8(2));
}

void tst_dtlssession::requestsAcknowledgedAndAnswered()
{
    DtlsTestClient client;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    ClientSession::Answer answer;
    QVERIFY(client.login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
    const int from = client.answers.size();
    const quint8 pn = client.sendRequest(6, "1||;x||;0||;5||:12");
    ClientSession::Answer ack;
    QVERIFY(client.waitAnswer(110, pn, ack, 5000, from));
    QCOMPARE(ack.payload, QByteArray("110"));
    QVERIFY(client.waitAnswer(6, pn, answer, 5000, from));
    QCOMPARE(f.server->recordLocks().value(QStringLiteral("5:12")),
             qMakePair(client.clientId, false));
}

void tst_dtlssession::multiPartRequestOverDtls()
{
    DtlsTestClient client;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    ClientSession::Answer answer;
    QVERIFY(client.login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
    // A lock command and incompressible padding in three parts; the middle one is withheld
    // until the server asks for it.
    client.partSize = 400;
    const QByteArray payload = QByteArray("1||;x||;0||;8||:1") + '\0' + noise(1000);
    const quint8 pn = ++client.packetNumber;
    const packetUdp request(6, 0, pn, client.clientId, payload);
    QCOMPARE(request.toDatagrams(1, 100, {}, 400).size(), 3);
    const int from = client.answers.size();
    client.pingTime = 10;
    client.maxRetransmits = 0;
    client.sendPacket(request, {2});
    client.sendPacket(request, {0});
    // The server asks for part 1 (code 99); the session answers it by itself.
    ClientSession::Answer resend;
    QVERIFY(client.waitAnswer(99, 99, resend, 5000, from));
    QCOMPARE(resend.payload, QByteArray("1"));
    QVERIFY(client.waitAnswer(6, pn, answer, 5000, from));
    QVERIFY(f.server->recordLocks().contains(QStringLiteral("8:1")));
}

void tst_dtlssession::longSessionAnsweredAcrossTheWrap()
{
    // Packet numbers run 1..255 and start again at 1: every request of a long session is
    // answered, and so is one after a ping.
    DtlsTestClient client;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    ClientSession::Answer answer;
    QVERIFY(client.login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
    client.maxRetransmits = 0;
    for (int i = 1; i <= 300; ++i) {
        if (i == 280)
            client.sendPing();
        const int from = client.answers.size();
        const QByteArray lock = "1||;x||;0||;" + QByteArray::number(i) + "||:1";
        const quint8 pn = client.sendRequest(6, lock);
        QVERIFY2(client.waitAnswer(6, pn, answer, 2000, from),
                 qPrintable(QStringLiteral("request %1, packet number %2").arg(i).arg(pn)));
    }
    QCOMPARE(client.count(6), 300);
    QVERIFY(f.server->recordLocks().contains(QStringLiteral("300:1")));
    QCOMPARE(f.server->lanClientById(client.clientId)->lastPacketNumber, client.packetNumber);
}

void tst_dtlssession::pingEchoed()
{
    DtlsTestClient client;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    ClientSession::Answer answer;
    QVERIFY(client.login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
    const int from = client.answers.size();
    client.sendPing("are you there");
    QVERIFY(client.waitAnswer(112, 0, answer, 5000, from));
    QCOMPARE(answer.payload, QByteArray("are you there"));
    QCOMPARE(answer.pingTime, 50);
    QCOMPARE(answer.sendInterval, 1);
}

void tst_dtlssession::goodbyeEndsSession()
{
    DtlsTestClient client;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    ClientSession::Answer answer;
    QVERIFY(client.login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
    QSignalSpy exits(f.server, &DBManager::ClientExit);
    client.sendPacket(packetUdp(105, 0, 0, client.clientId, {}));
    QVERIFY(DtlsTestClient::waitFor([&] { return exits.count() == 1; }));
    QVERIFY(f.server->lanClientCount() == 0);
    // The peer session is forgotten with it: the next datagram starts over with a cookie.
    QCOMPARE(f.server->datagramListener()->peerCount(), 0);
}

void tst_dtlssession::closedConnectionEndsPeerSession()
{
    DtlsTestClient client;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    ClientSession::Answer answer;
    QVERIFY(client.login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
    QCOMPARE(f.server->datagramListener()->peerCount(), 1);
    // The close alert, without a goodbye: the logged-in peer session is forgotten at once, and
    // the expiry sweep that follows finds every session it keeps still encrypted.
    client.close();
    QVERIFY(
        DtlsTestClient::waitFor([&] { return f.server->datagramListener()->peerCount() == 0; }));
    f.server->datagramListener()->expireSessions();

    // The next client is served as usual.
    DtlsTestClient next;
    QVERIFY(next.connectAndWait(f.server->datagramPort()));
    QVERIFY(next.login(ClientSession::loginRequest("bob", "", "6.0.6"), answer));
    QCOMPARE(answer.code, qint8(2));
}

void tst_dtlssession::pskAndCipherSuites()
{
    const QList<QSslCipher> suites = DtlsPsk::ciphers();
    QVERIFY(!suites.isEmpty());
    for (const QSslCipher &c : suites) {
        QVERIFY2(c.name().startsWith("ECDHE-PSK-") || c.name().startsWith("PSK-"),
                 qPrintable(c.name()));
        QVERIFY(!c.name().startsWith("DHE-PSK"));
    }
    QCOMPARE(DtlsPsk::defaultKey().size(), 6);
    QCOMPARE(DtlsPsk::keyFromHex(QStringLiteral("0a0B0c0d0e0f")),
             QByteArray::fromHex("0a0b0c0d0e0f"));
    QVERIFY(DtlsPsk::keyFromHex(QStringLiteral("0a0b")).isEmpty());
    QVERIFY(DtlsPsk::keyFromHex(QStringLiteral("zz0b0c0d0e0f")).isEmpty());

    // A session negotiates one of the pinned suites; a wrong key never gets encrypted.
    DtlsTestClient client;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    DtlsTestClient wrong;
    wrong.setPreSharedKey("wrong!");
    QVERIFY(wrong.connectToServer(QHostAddress::LocalHost, f.server->datagramPort()));
    DtlsTestClient::waitFor([&] { return wrong.state() != ClientSession::State::Handshaking; },
                            400);
    QVERIFY(wrong.state() != ClientSession::State::Encrypted);
    // The server keeps serving meanwhile.
    ClientSession::Answer answer;
    QVERIFY(client.login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
    QCOMPARE(answer.code, qint8(2));
}

void tst_dtlssession::badInputKeepsServing()
{
    DtlsTestClient good;
    QVERIFY(good.connectAndWait(f.server->datagramPort()));
    ClientSession::Answer answer;
    QVERIFY(good.login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));

    // Unencrypted noise from another socket and from the good client's own port.
    QUdpSocket raw;
    QVERIFY(raw.bind(QHostAddress(QHostAddress::LocalHost), 0));
    for (int i = 0; i < 1000; ++i) {
        raw.writeDatagram(noise(QRandomGenerator::global()->bounded(1, 1200)),
                          QHostAddress::LocalHost, f.server->datagramPort());
        if (i % 100 == 0)
            QCoreApplication::processEvents();
    }
    // Encrypted but malformed datagrams from a second, logged-in client: random bytes,
    // truncated parts, a wrong magic, huge part counts and lengths, a login that is not JSON,
    // and datagrams claiming the good client's id.
    DtlsTestClient bad;
    QVERIFY(bad.connectAndWait(f.server->datagramPort()));
    QVERIFY(bad.login(ClientSession::loginRequest("eve", "", "6.0.6"), answer));
    const QByteArray valid =
        packetUdp(6, 0, 1, bad.clientId, "1||;x||;0||;9||:9").toDatagrams(1, 100).first();
    for (int i = 0; i < 2000; ++i) {
        QByteArray d;
        switch (i % 7) {
        case 0:
            d = noise(QRandomGenerator::global()->bounded(1, 1100));
            break;
        case 1:
            d = valid.left(QRandomGenerator::global()->bounded(valid.size()));
            break;
        case 2:
            d = valid;
            d[0] = 'X';
            break;
        case 3:
            d = valid;
            d[8] = char(0xFF);
            d[9] = char(0xFF);
            d[12] = 0;
            d[13] = 1;
            break;
        case 4:
            d = valid;
            d[14] = char(0xFF);
            d[15] = char(0xFF);
            break;
        case 5:
            d = packetUdp(2, 0, 1, 0, "{not json").toDatagrams(1, 100).first();
            break;
        case 6:
            d = packetUdp(22, 0, 0, good.clientId, "1||;1").toDatagrams(1, 100).first();
            break;
        }
        bad.sendDatagram(d);
        if (i % 100 == 0)
            QCoreApplication::processEvents();
    }
    DtlsTestClient::waitFor([] { return false; }, 300);
    QVERIFY(!f.server->recordLocks().contains(QStringLiteral("9:9")));
    QCOMPARE(f.server->lanClientCount(), 2);

    // The good client is still served.
    const int from = good.answers.size();
    const quint8 pn = good.sendRequest(6, "1||;x||;0||;3||:3");
    QVERIFY(good.waitAnswer(6, pn, answer, 5000, from));
    QVERIFY(f.server->recordLocks().contains(QStringLiteral("3:3")));
}

void tst_dtlssession::stalledHandshakesExpire()
{
    DtlsTestClient client;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    // A session that stays silent past the idle limit, and one whose handshake stalls, are
    // forgotten by the sweep.
    f.server->datagramListener()->idleLimitMs = 0;
    f.server->datagramListener()->handshakeLimitMs = 0;
    DtlsTestClient::waitFor([] { return false; }, 20);
    f.server->datagramListener()->expireSessions();
    QCOMPARE(f.server->datagramListener()->peerCount(), 0);
    // The client can connect again.
    DtlsTestClient again;
    QVERIFY(again.connectAndWait(f.server->datagramPort()));
}

// Peers that echo the cookie and go silent: each new one is still answered (the oldest of its
// address, or of a full table, gives way), and a client from another address logs in at once.
void tst_dtlssession::halfOpenHandshakesKeepNoOneOut_data()
{
    QTest::addColumn<int>("addresses");
    QTest::addColumn<int>("perAddress");
    // The listener's handshakeIdleMs, maxHandshakesPerAddress and maxUnfinishedPerAddress.
    QTest::addColumn<int>("idleMs");
    QTest::addColumn<int>("bound");
    QTest::addColumn<int>("unfinishedBound");
    // The flood's handshakes count as half-open at once, as they do after a second.
    QTest::newRow("one address, beyond the table") << 1 << 40 << 0 << 8 << 64;
    QTest::newRow("many addresses, beyond the table") << 6 << 8 << 0 << 8 << 64;
    // Handshakes too young to count as half-open, from one fast address.
    QTest::newRow("one address, young handshakes beyond the table") << 1 << 60 << 1000 << 8 << 16;
    QTest::newRow("no half-open handshake allowed") << 1 << 10 << 0 << 0 << 64;
}

void tst_dtlssession::halfOpenHandshakesKeepNoOneOut()
{
    QFETCH(int, addresses);
    QFETCH(int, perAddress);
    QFETCH(int, idleMs);
    QFETCH(int, bound);
    QFETCH(int, unfinishedBound);
    DtlsServer *listener = f.server->datagramListener();
    listener->maxPeers = 32;
    listener->handshakeIdleMs = idleMs;
    listener->maxHandshakesPerAddress = bound;
    listener->maxUnfinishedPerAddress = unfinishedBound;
    std::vector<std::unique_ptr<HalfOpenHandshakes>> floods;
    for (int a = 0; a < addresses; ++a) {
        floods.push_back(std::make_unique<HalfOpenHandshakes>());
        QVERIFY(floods.back()->start(QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + a)),
                                     f.server->datagramPort(), perAddress));
    }
    const auto answered = [&] {
        int n = 0;
        for (const auto &flood : floods)
            n += flood->answered();
        return n;
    };
    QVERIFY2(DtlsTestClient::waitFor([&] { return answered() == addresses * perAddress; }, 10000),
             qPrintable(QStringLiteral("%1 answered").arg(answered())));
    QVERIFY(listener->peerCount() <= listener->maxPeers);
    QVERIFY2(listener->peerCount() <= addresses * std::max(bound, 1),
             qPrintable(QString::number(listener->peerCount())));

    DtlsTestClient client;
    QVERIFY(client.connectAndWait(f.server->datagramPort(), 3000));
    ClientSession::Answer answer;
    QVERIFY(client.login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
    QCOMPARE(answer.code, qint8(2));
}

// Many clients behind one address (a terminal server, a NAT) handshake at the same time: none
// is taken for a half-open one, and all log in.
void tst_dtlssession::manyClientsOfOneAddressConnectTogether()
{
    std::vector<std::unique_ptr<DtlsTestClient>> clients;
    for (int i = 0; i < 24; ++i) {
        clients.push_back(std::make_unique<DtlsTestClient>());
        QVERIFY(clients.back()->connectToServer(QHostAddress::LocalHost, f.server->datagramPort()));
    }
    QVERIFY(DtlsTestClient::waitFor(
        [&] {
            return std::all_of(clients.begin(), clients.end(), [](const auto &c) {
                return c->state() == ClientSession::State::Encrypted;
            });
        },
        10000));
    for (const auto &client : clients) {
        ClientSession::Answer answer;
        QVERIFY(client->login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
        QCOMPARE(answer.code, qint8(2));
    }
}

// Peers that finish the handshake and never log in, one after another: an address keeps at
// most its bound of them and a full table gives its oldest up, so every new one is served and
// a client from another address still logs in. Each bound is told once in the text log.
void tst_dtlssession::sessionsWithoutLoginGiveWay_data()
{
    QTest::addColumn<int>("addresses");
    QTest::addColumn<int>("perAddress");
    QTest::addColumn<int>("bound");
    QTest::addColumn<int>("tableSize");
    QTest::addColumn<int>("addressLines");
    QTest::addColumn<int>("tableLines");
    QTest::newRow("one address, beyond its bound") << 1 << 10 << 4 << 64 << 1 << 0;
    QTest::newRow("many addresses, beyond the table") << 4 << 6 << 8 << 16 << 0 << 1;
    QTest::newRow("none allowed per address") << 1 << 5 << 0 << 64 << 1 << 0;
}

void tst_dtlssession::sessionsWithoutLoginGiveWay()
{
    QFETCH(int, addresses);
    QFETCH(int, perAddress);
    QFETCH(int, bound);
    QFETCH(int, tableSize);
    QFETCH(int, addressLines);
    QFETCH(int, tableLines);
    DtlsServer *listener = f.server->datagramListener();
    listener->maxPeers = tableSize;
    listener->maxWithoutLoginPerAddress = bound;
    listener->loginGraceMs = 0; // a session counts as soon as its handshake is done
    std::vector<std::unique_ptr<HalfOpenHandshakes>> sessions;
    const auto encrypted = [&] {
        int n = 0;
        for (const auto &one : sessions)
            n += one->encrypted();
        return n;
    };
    int opened = 0;
    for (int a = 0; a < addresses; ++a) {
        const QHostAddress from(QStringLiteral("127.0.0.%1").arg(2 + a));
        for (int i = 0; i < perAddress; ++i) {
            sessions.push_back(std::make_unique<HalfOpenHandshakes>());
            QVERIFY(sessions.back()->start(from, f.server->datagramPort(), 1, true));
            ++opened;
            QVERIFY2(DtlsTestClient::waitFor([&] { return encrypted() == opened; }),
                     qPrintable(QStringLiteral("%1 of %2 encrypted").arg(encrypted()).arg(opened)));
        }
    }
    QVERIFY(listener->peerCount() <= tableSize);
    QVERIFY2(listener->peerCount() <= addresses * std::max(bound, 1),
             qPrintable(QString::number(listener->peerCount())));
    QVERIFY(listener->givenWay() > 0);

    DtlsTestClient client;
    QVERIFY(client.connectAndLogIn(f.server->datagramPort(), "ann", "", "NEXT"));
    QCOMPARE(logLines(f.server->projectName(), "that have not logged in: its oldest"),
             addressLines);
    QCOMPARE(logLines(f.server->projectName(), "datagram sessions is full"), tableLines);
    // The client that logged in keeps its session whatever comes next.
    HalfOpenHandshakes more;
    QVERIFY(
        more.start(QHostAddress(QStringLiteral("127.0.0.2")), f.server->datagramPort(), 1, true));
    QVERIFY(DtlsTestClient::waitFor([&] { return more.encrypted() == 1; }));
    ClientSession::Answer answer;
    QVERIFY(client.ask(6, "1||;x||;0||;4||:4", 6, answer));
}

// A peer sending well-formed datagrams as fast as it can, before login (code 5, each one
// acknowledged) or logged in (pings, each one echoed), beside a logged-in bystander: the
// bystander's requests are answered, the flood is discarded unread once past the peer's
// credit, its session ends with one log line, and nothing is left queued after it.
void tst_dtlssession::floodBesideBystander_data()
{
    QTest::addColumn<bool>("loggedIn");
    QTest::newRow("code 5 before login") << false;
    QTest::newRow("pings after login") << true;
}

void tst_dtlssession::floodBesideBystander()
{
    QFETCH(bool, loggedIn);
    DtlsServer *listener = f.server->datagramListener();
    const quint16 port = f.server->datagramPort();
    f.server->datagramQueue()->paced = true; // as clients meet it
    DtlsTestClient bystander;
    QVERIFY(bystander.connectAndLogIn(port, "ann", "", "BYSTANDER"));
    bystander.maxRetransmits = 0;
    DtlsTestClient flooder;
    if (loggedIn)
        QVERIFY(flooder.connectAndLogIn(port, "bob", "", "FLOODER"));
    else
        QVERIFY(flooder.connectAndWait(port));
    flooder.autoAcknowledge = false;
    const QByteArray datagram =
        loggedIn ? packetUdp(112, 0, 0, flooder.clientId, "ping").toDatagrams(1, 100).first()
                 : packetUdp(5, 0, 1, 0, "1||;x").toDatagrams(1, 100).first();

    // The clock stands still: the flooder's credit does not refill, however slowly this machine
    // lets it send, so it is past its credit after inputBurst datagrams.
    Clock::setNow(QDateTime::currentDateTime());
    const int flood = 3 * (listener->inputBurst + listener->floodDiscards);
    QList<quint8> asked;
    const int from = bystander.answers.size();
    for (int sent = 0; sent < flood;) {
        for (int i = 0; i < 40; ++i, ++sent)
            flooder.sendDatagram(datagram);
        if (sent % 400 == 0)
            asked << bystander.sendRequest(6, "1||;x||;0||;" +
                                                  QByteArray::number(asked.size() + 1) + "||:1");
        QCoreApplication::processEvents();
    }
    const auto answeredCount = [&] {
        int n = 0;
        for (quint8 pn : qAsConst(asked))
            n += std::any_of(bystander.answers.begin() + from, bystander.answers.end(),
                             [pn](const auto &a) { return a.code == 6 && a.clientPN == pn; });
        return n;
    };
    // (A bound of half a minute only against a hang: the answers come however late a busy
    // machine lets them.)
    DtlsTestClient::waitFor([&] { return answeredCount() * 10 >= asked.size() * 9; }, 30000);
    QVERIFY2(
        answeredCount() * 10 >= asked.size() * 9,
        qPrintable(QStringLiteral("%1 of %2 answered").arg(answeredCount()).arg(asked.size())));

    // The flooding peer's session ended once, and its client session with it.
    QCOMPARE(listener->flooded(), 1);
    QVERIFY(listener->discarded() >= listener->floodDiscards);
    QCOMPARE(listener->peerCount(), 1);
    QCOMPARE(f.server->lanClientCount(), 1);
    QCOMPARE(logLines(f.server->projectName(), "far faster than a client"), 1);
    // No backlog is left to drain: nothing waits for the flooder, and what waits for the
    // bystander leaves.
    QCOMPARE(listener->queuedDatagrams(QStringLiteral("127.0.0.1"), flooder.localPort()), 0);
    QVERIFY(DtlsTestClient::waitFor([&] { return f.server->datagramQueue()->totalBytes() == 0; },
                                    30000));
    // The bystander is served as before.
    ClientSession::Answer answer;
    QVERIFY(bystander.ask(6, "1||;x||;0||;99||:1", 6, answer));
    Clock::reset();
}

// Control datagrams still waiting in a session's lane (here ping echoes behind a long pause)
// leave before the session is forgotten, whether the listener closes or the session alone ends.
void tst_dtlssession::queuedControlLeavesOnClose_data()
{
    QTest::addColumn<bool>("closeAll");
    QTest::newRow("the listener closes") << true;
    QTest::newRow("the session is dropped") << false;
}

void tst_dtlssession::queuedControlLeavesOnClose()
{
    QFETCH(bool, closeAll);
    DtlsTestClient client;
    QVERIFY(client.connectAndLogIn(f.server->datagramPort(), "ann", "", "CLOSING"));
    f.server->datagramQueue()->paced = true;
    DtlsServer *listener = f.server->datagramListener();
    const QString address = QStringLiteral("127.0.0.1");
    const int from = client.answers.size();
    for (const char *text : {"one", "two", "three"})
        listener->sendToPeer(packetUdp(112, 0, 0, client.clientId, text), address,
                             client.localPort(), 200, {});
    QCOMPARE(listener->queuedDatagrams(address, client.localPort()), 2);
    if (closeAll)
        listener->closeAll();
    else
        listener->dropPeer(address, client.localPort());
    const auto echoes = [&] {
        int n = 0;
        for (int i = from; i < client.answers.size(); ++i)
            n += client.answers.at(i).code == 112;
        return n;
    };
    // Written at the close (their lane is gone): they arrive however late a busy machine reads.
    QCOMPARE(listener->queuedDatagrams(address, client.localPort()), 0);
    QVERIFY2(DtlsTestClient::waitFor([&] { return echoes() == 3; }, 30000),
             qPrintable(QString::number(echoes())));
}

// Clients sending without pause keep the listener's socket full; its thread still runs a
// queued call and its timers, and a burst larger than one read is read whole, in order.
void tst_dtlssession::threadRunsItsEventsUnderSteadyLoad()
{
    ListenerThread listener;
    QVERIFY(listener.start(200));
    std::vector<std::unique_ptr<DtlsTestClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<DtlsTestClient>());
        QVERIFY(clients.back()->connectAndWait(listener.port));
    }

    // A burst, then nothing: the socket notifies again until every datagram is read.
    const int burst = 150;
    for (int i = 1; i <= burst; ++i)
        clients.front()->sendDatagram(QByteArray::number(i));
    QVERIFY2(DtlsTestClient::waitFor([&] { return listener.received == burst; }),
             qPrintable(QString::number(listener.received)));

    // The load goes on until the queued call and the ticks have run (a bound of a minute only
    // against a hang): they ran while it went on, however long a busy machine takes.
    bool posted = false;
    int number = burst;
    QElapsedTimer load;
    load.start();
    while (load.elapsed() < 60000 && !(listener.queuedCallRan && listener.ticks >= 5)) {
        for (const auto &client : clients)
            client->sendDatagram(QByteArray::number(++number));
        if (!posted && load.elapsed() > 200) {
            posted = true;
            listener.ticks = 0;
            listener.postCall();
        }
        if (number % 60 == 0)
            QCoreApplication::processEvents();
    }
    QVERIFY2(listener.queuedCallRan, "the queued call waited for the load to end");
    QVERIFY2(listener.ticks >= 5, qPrintable(QString::number(listener.ticks)));
    QVERIFY(!listener.outOfOrder);
    QVERIFY(listener.received > burst);
}

void tst_dtlssession::sessionsThatNeverLogInAreDropped()
{
    QCOMPARE(f.server->datagramListener()->loginLimitMs, qint64(60000));
    Clock::setNow(QDateTime::currentDateTime());
    DtlsTestClient silent; // encrypted, never logs in
    QVERIFY(silent.connectAndWait(f.server->datagramPort()));
    DtlsTestClient member;
    QVERIFY(member.connectAndWait(f.server->datagramPort()));
    ClientSession::Answer answer;
    QVERIFY(member.login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
    QCOMPARE(answer.code, qint8(2));
    QCOMPARE(f.server->datagramListener()->encryptedPeerCount(), 2);

    // Within the limit both stay; past it only the one that logged in.
    Clock::advance(59000);
    f.server->datagramListener()->expireSessions();
    QCOMPARE(f.server->datagramListener()->peerCount(), 2);
    Clock::advance(2000);
    f.server->datagramListener()->expireSessions();
    QCOMPARE(f.server->datagramListener()->peerCount(), 1);
    QCOMPARE(f.server->datagramListener()->encryptedPeerCount(), 1);
    QCOMPARE(f.server->lanClientCount(), 1);
    const int from = member.answers.size();
    member.sendPing("still here");
    QVERIFY(member.waitAnswer(112, 0, answer, 5000, from));
    Clock::reset();

    // The limit is the project's setting.
    Settings shortLimit;
    shortLimit.loginLimit = 5;
    dbOwn project;
    project.name = QStringLiteral("Limit");
    DBManager limited(project, fileStorage(), 0, shortLimit);
    QCOMPARE(limited.loginLimit(), qint64(5000));
}

void tst_dtlssession::standInProgramLogsIn()
{
    // The client program beside the manager, run as a user would.
    const QString program =
        QDir(qEnvironmentVariable("ZIDO_BINARY_DIR")).filePath(QStringLiteral("bin/Zodi6_0.exe"));
    if (!QFileInfo(program).isExecutable())
        QSKIP("the stand-in client program is not built");
    // Rights for ann (record 1) to form 1, so that her login is checked in full.
    QSqlQuery q(f.server->database());
    QVERIFY(
        q.exec(QStringLiteral("CREATE TABLE t0_1 (f0 INTEGER PRIMARY KEY, f1 TEXT, f2 INTEGER)")));
    QVERIFY(q.exec(QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('1', 1)")));
    f.server->setUsersOid(1);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZIDO_TEST_PASSWORD"), QStringLiteral("secret"));
    child.setProcessEnvironment(env);
    child.start(program, {QStringLiteral("--port"), QString::number(f.server->datagramPort()),
                          QStringLiteral("--login"), QStringLiteral("ann"),
                          QStringLiteral("--password-env"), QStringLiteral("ZIDO_TEST_PASSWORD"),
                          QStringLiteral("--request"), QStringLiteral("6:1||;x||;0||;6||:6"),
                          QStringLiteral("--pings"), QStringLiteral("1")});
    // The server answers from this thread's event loop while the program runs.
    QVERIFY(DtlsTestClient::waitFor([&] { return child.state() == QProcess::NotRunning; }, 20000));
    const QByteArray output = child.readAllStandardOutput();
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(output.contains("login accepted") && output.contains("CID: 2"), output.constData());
    QVERIFY(output.contains("answer code 6"));
    // Its goodbye ended the session, and with it the lock it took.
    QVERIFY(DtlsTestClient::waitFor([&] { return f.server->lanClientCount() == 0; }));
    QVERIFY(f.server->recordLocks().isEmpty());

    // A wrong password is refused with -100 and exit code 1.
    env.insert(QStringLiteral("ZIDO_TEST_PASSWORD"), QStringLiteral("nope"));
    child.setProcessEnvironment(env);
    child.start(program, {QStringLiteral("--port"), QString::number(f.server->datagramPort()),
                          QStringLiteral("--login"), QStringLiteral("ann"),
                          QStringLiteral("--password-env"), QStringLiteral("ZIDO_TEST_PASSWORD")});
    QVERIFY(DtlsTestClient::waitFor([&] { return child.state() == QProcess::NotRunning; }, 20000));
    QCOMPARE(child.exitCode(), 1);
    QVERIFY(child.readAllStandardOutput().contains("login refused (-100)"));
}

void tst_dtlssession::standInProgramEndsWithItsSession_data()
{
    QTest::addColumn<bool>("serverStops");
    QTest::newRow("the manager stops") << true;
    QTest::newRow("Disconnect") << false;
}

// A client that stays logged in, found by the project's name, says once that the manager closed
// its session and ends, whether the server stops (its close alert) or disconnects it (the notice
// "the session is ended").
void tst_dtlssession::standInProgramEndsWithItsSession()
{
    QFETCH(bool, serverStops);
    if (StandInProgram::path().isEmpty())
        QSKIP("the stand-in client program is not built");
    QProcess child;
    StandInProgram::start(child, QStringLiteral("secret"),
                          {QStringLiteral("--project"), f.server->projectName(),
                           QStringLiteral("--login"), QStringLiteral("ann"),
                           QStringLiteral("--password-env"), QStringLiteral("ZIDO_TEST_PASSWORD"),
                           QStringLiteral("--stay"), QStringLiteral("60")},
                          {{QStringLiteral("ZIDO_PROGRAM_DIR"), f.dir.path()}});
    QByteArray output;
    QVERIFY2(StandInProgram::readUntil(child, output, "staying logged in"), output.constData());
    QCOMPARE(f.server->lanClientCount(), 1);
    if (serverStops) {
        f.stop();
    } else {
        // The client id of the login answer that the client printed.
        const QRegularExpressionMatch cid =
            QRegularExpression(QStringLiteral("CID: (\\d+)")).match(QString::fromUtf8(output));
        QVERIFY(cid.hasMatch());
        const quint8 id = quint8(cid.captured(1).toUInt());
        QVERIFY(f.disconnectAsTheWindowDoes(id));
    }
    QVERIFY(StandInProgram::finish(child, output));
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(output.endsWith("the manager closed the session\n"), output.constData());
    QCOMPARE(output.count("the manager closed the session"), 1);
}

namespace {

// Writes a template of the project's object 1; returns the answer a code-20 request gets for it
// (its header and the file's bytes), empty when it cannot be written.
QByteArray writeTemplate(DBManager *server, const QString &fileName, const QByteArray &bytes,
                         QByteArray *request)
{
    const TemplateFolder folder(server, 1);
    if (!QDir().mkpath(folder.path()))
        return {};
    QFile file(QDir(folder.path()).filePath(fileName));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    file.close();
    *request = QStringList{QStringLiteral("1"), QString(), fileName, QStringLiteral("x")}
                   .join(Str::sepField())
                   .toUtf8();
    return (QLatin1Char(':') + fileName + Str::sepCommand() +
            TemplateFolder::timeText(QFileInfo(file).lastModified()) + Str::sepCommand())
               .toUtf8() +
           bytes;
}

QByteArray textBytes(int n)
{
    QByteArray bytes;
    bytes.reserve(n);
    for (int line = 0; bytes.size() < n; ++line)
        bytes += "Customer " + QByteArray::number(line) + ", order " +
                 QByteArray::number(line * 7919 % 100000) + ", due 2026-12-" +
                 QByteArray::number(line % 28 + 1) + "\n";
    bytes.truncate(n);
    return bytes;
}

// Where the client's last answer of the code (and packet number, -1: any) stands among its
// answers from `from` on; -1 when none came.
int answerAt(const DtlsTestClient &client, qint8 code, int pn, int from)
{
    int at = -1;
    for (int i = from; i < client.answers.size(); ++i)
        if (client.answers.at(i).code == code && (pn < 0 || client.answers.at(i).clientPN == pn))
            at = i;
    return at;
}

} // namespace

void tst_dtlssession::largeTemplateForManyClientsAtOnce_data()
{
    QTest::addColumn<bool>("text");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("clients");
    QTest::addColumn<bool>("movesOn");
    QTest::newRow("text, 6 clients that ask on") << true << 3 * 1024 * 1024 << 6 << true;
    QTest::newRow("incompressible, 6 clients that ask on") << false << 700 * 1024 << 6 << true;
    QTest::newRow("incompressible, 6 clients that keep their answers")
        << false << 700 * 1024 << 6 << false;
}

void tst_dtlssession::largeTemplateForManyClientsAtOnce()
{
    // Clients that ask the same large template at the same moment all receive it whole, although
    // the project's budget holds only two of the answers at a time: the others wait their turn,
    // none has its session ended. A client that has its answer asks its next request, which lets
    // its kept answer go, or keeps it: then the kept answers whose datagrams have all left make
    // room once idle for their grace. Each answer is compressed once, and what the project holds
    // stays within the budget.
    QFETCH(bool, text);
    QFETCH(int, bytes);
    QFETCH(int, clients);
    QFETCH(bool, movesOn);
    f.server->keptGraceMs = 300;
    QByteArray request;
    const QByteArray expected = writeTemplate(f.server, QStringLiteral("large.docx"),
                                              text ? textBytes(bytes) : noise(bytes), &request);
    QVERIFY(!expected.isEmpty());
    // One answer as it is held at most: its payload while it is built.
    const qint64 one =
        qMax<qint64>(expected.size(), packetUdp(20, 0, 1, 1, expected).toDatagrams(1, 50).size() *
                                          qint64(packetUdp::headerSize + 1000));
    SendQueue *queue = f.server->datagramQueue();
    queue->totalLimit = 2 * one;
    queue->shareFloor = one;
    queue->paced = true;
    CompressionGate compressions;
    QSignalSpy exits(f.server, &DBManager::ClientExit);

    std::vector<std::unique_ptr<DtlsTestClient>> peers;
    QList<quint8> numbers;
    for (int i = 0; i < clients; ++i) {
        peers.push_back(std::make_unique<DtlsTestClient>());
        ClientSession::Answer answer;
        QVERIFY(peers.back()->connectAndWait(f.server->datagramPort()));
        QVERIFY(peers.back()->login(
            ClientSession::loginRequest(QStringLiteral("ann"), QString(), QStringLiteral("6.0.6")),
            answer));
        peers.back()->maxRetransmits = 0;
        // One datagram a millisecond, as a client on a fast LAN gets.
        f.server->lanClientById(peers.back()->clientId)->sendInterval = 1;
    }
    const int before = compressions.large;
    for (auto &peer : peers)
        numbers.append(peer->sendRequest(20, request));
    qint64 peak = 0;
    std::vector<bool> asked(peers.size(), false);
    const bool all = DtlsTestClient::waitFor(
        [&] {
            peak = qMax(peak, queue->totalBytes() + f.server->keptAnswerBytes() +
                                  f.server->answerBuilder()->inFlightBytes());
            bool done = true;
            for (size_t i = 0; i < peers.size(); ++i) {
                if (peers[i]->count(20) == 0) {
                    done = false;
                } else if (movesOn && !asked[i]) {
                    asked[i] = true;
                    peers[i]->sendRequest(6,
                                          "1||;x||;0||;" + QByteArray::number(int(i) + 1) + "||:1");
                }
            }
            return done;
        },
        60000);
    QCOMPARE(exits.count(), 0);
    QVERIFY(all);
    for (size_t i = 0; i < peers.size(); ++i) {
        ClientSession::Answer answer;
        QVERIFY(peers[i]->waitAnswer(20, numbers.at(int(i)), answer, 0));
        QVERIFY2(answer.payload == expected, qPrintable(QString::number(i)));
        QCOMPARE(peers[i]->count(3), 0); // no notice that ends a session
    }
    QCOMPARE(compressions.large - before, clients);
    // The budget is a bound, but for the acknowledgements and small answers that are never held
    // back.
    QVERIFY2(peak <= queue->totalLimit + 64 * 1024,
             qPrintable(QStringLiteral("%1 of %2").arg(peak).arg(queue->totalLimit)));
}

void tst_dtlssession::largeAnswerBuiltWhileOthersAreServed()
{
    // While a large template is compressed in the worker (held there by the test), other clients
    // are answered, and its own client gets its acknowledgements and ping echoes; its next
    // request's answer follows the template, in the order it asked.
    QByteArray request;
    const QByteArray expected =
        writeTemplate(f.server, QStringLiteral("text.docx"), textBytes(2 * 1024 * 1024), &request);
    QVERIFY(!expected.isEmpty());
    CompressionGate compressions(1024 * 1024);
    QSemaphore &gate = compressions.gate;
    f.server->datagramQueue()->paced = true; // the answer leaves as it would to a user

    DtlsTestClient heavy;
    DtlsTestClient other;
    ClientSession::Answer answer;
    for (DtlsTestClient *c : {&heavy, &other}) {
        QVERIFY(c->connectAndWait(f.server->datagramPort()));
        QVERIFY(c->login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
        c->maxRetransmits = 0;
    }
    const int from = heavy.answers.size();
    const quint8 templatePn = heavy.sendRequest(20, request);
    QVERIFY(heavy.waitAnswer(110, templatePn, answer, 5000, from));
    QVERIFY(DtlsTestClient::waitFor([&] { return compressions.large == 1; }));
    // The worker holds the template; the project's thread serves everyone meanwhile.
    const quint8 lockPn = heavy.sendRequest(6, "1||;x||;0||;5||:1");
    QVERIFY(heavy.waitAnswer(110, lockPn, answer, 5000, from));
    heavy.sendPing("still there");
    QVERIFY(heavy.waitAnswer(112, 0, answer, 5000, from));
    for (int i = 1; i <= 5; ++i) {
        const int start = other.answers.size();
        const quint8 pn =
            other.sendRequest(6, "1||;x||;0||;" + QByteArray::number(10 + i) + "||:1");
        QVERIFY(other.waitAnswer(6, pn, answer, 5000, start));
    }
    QCOMPARE(heavy.count(20), 0);
    QCOMPARE(heavy.count(6), 0); // behind the template it asked first
    QVERIFY(f.server->answerBuilder()->isWaiting({heavy.clientId, false}));
    gate.release();

    QVERIFY(heavy.waitAnswer(6, lockPn, answer, 30000, from));
    const int templateAt = answerAt(heavy, 20, -1, from);
    const int lockAt = answerAt(heavy, 6, lockPn, from);
    QVERIFY(templateAt >= 0);
    QVERIFY(templateAt < lockAt);
    QCOMPARE(heavy.answers.at(templateAt).payload, expected);
    QVERIFY(f.server->recordLocks().contains(QStringLiteral("5:1")));
}

void tst_dtlssession::manyLostPartsAskedForInALongResendRequest()
{
    // A client that lost a few hundred parts of a large answer, and pinged meanwhile as a client
    // keeps its session alive, asks for them in one resend request too long for one datagram:
    // the kept answer serves it, and the answer comes whole.
    QByteArray request;
    const QByteArray expected =
        writeTemplate(f.server, QStringLiteral("lossy.docx"), noise(600 * 1024), &request);
    QVERIFY(!expected.isEmpty());
    DtlsTestClient client;
    ClientSession::Answer answer;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    QVERIFY(client.login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
    f.server->lanClientById(client.clientId)->sendInterval = 1;
    QSet<int> lost;
    bool pinged = false;
    client.losePart = [&](const ClientSession::Part &part) {
        if (part.header.code != 20 || part.header.partCount < 500)
            return false;
        if (!pinged && part.partNumber == 50) {
            pinged = true;
            client.sendPing("alive");
        }
        // Parts 100..399 the first time they come.
        if (part.partNumber < 100 || part.partNumber >= 400 || lost.contains(part.partNumber))
            return false;
        lost.insert(part.partNumber);
        return true;
    };
    // The list of the 300 lost parts takes several of the client's datagrams.
    client.partSize = 200;
    QStringList numbers;
    for (int n = 100; n < 400; ++n)
        numbers << QString::number(n);
    QVERIFY(packetUdp(99, 0, 2, client.clientId, numbers.join(',').toUtf8())
                .toDatagrams(1, 100, {}, client.partSize)
                .size() > 1);
    const int from = client.answers.size();
    const quint8 pn = client.sendRequest(20, request);
    QVERIFY(client.waitAnswer(20, pn, answer, 30000, from));
    QCOMPARE(lost.size(), 300);
    QVERIFY(pinged);
    QCOMPARE(answer.payload, expected);
}

void tst_dtlssession::keptAnswerResentWithoutCompressing()
{
    // The kept answer shares the compressed bytes its datagrams were cut from, without the
    // payload: a resend of some of its parts compresses nothing and sends the same datagrams.
    QByteArray request;
    const QByteArray expected =
        writeTemplate(f.server, QStringLiteral("kept.docx"), textBytes(1536 * 1024), &request);
    QVERIFY(!expected.isEmpty());
    CompressionGate compressions;
    f.server->datagramQueue()->paced = true;
    DtlsTestClient client;
    ClientSession::Answer answer;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    QVERIFY(client.login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
    client.maxRetransmits = 0;
    QHash<int, QByteArray> parts; // part number -> datagram, of the template's message
    QList<int> order;
    connect(&client, &ClientSession::datagramReceived, this, [&](const QByteArray &plain) {
        ClientSession::Part part;
        if (ClientSession::decodePart(plain, part) && part.header.code == 20) {
            order.append(part.partNumber);
            // The same part again (its header's send interval aside, which a resend doubles).
            if (parts.contains(part.partNumber))
                QCOMPARE(parts.value(part.partNumber).mid(12), plain.mid(12));
            parts.insert(part.partNumber, plain);
        }
    });
    const quint8 pn = client.sendRequest(20, request);
    QVERIFY(client.waitAnswer(20, pn, answer, 30000));
    QCOMPARE(answer.payload, expected);
    const int partCount = answer.partCount;
    QCOMPARE(compressions.large, 1);

    VirtClient *kept = f.server->lanClientById(client.clientId);
    QVERIFY(kept);
    QVERIFY(kept->lastAnswer.payload.isEmpty()); // the payload went once compressed
    QCOMPARE(kept->lastAnswer.content(), expected);
    QVERIFY(kept->lastAnswer.heldBytes() < expected.size()); // the compressed bytes, alone
    QCOMPARE(f.server->datagramQueue()->retainedBytes(), kept->lastAnswer.heldBytes());

    const int received = order.size();
    client.sendRequest(99, "1," + QByteArray::number(partCount - 1));
    QVERIFY(DtlsTestClient::waitFor([&] { return order.size() == received + 2; }));
    QCOMPARE(order.mid(received), (QList<int>{1, partCount - 1}));
    QCOMPARE(compressions.large, 1);
}

namespace {

// A LAN client of the DTLS listener as the repeat rows' client.
class LanRepeatPeer : public RepeatHarness::Peer
{
public:
    explicit LanRepeatPeer(DtlsTestClient &client)
        : client(client)
    {}
    void send(quint8 pn, qint8 code, const QByteArray &payload) override
    {
        // As a client sends after its time-out: once what it sent before has left (it does not
        // queue a part twice while it still waits to leave).
        drain();
        client.packetNumber = pn;
        client.sendPacket(packetUdp(code, 0, pn, client.clientId, payload));
    }
    void ping() override { client.sendPing(); }
    bool acknowledgementsAcknowledged() const override { return false; }
    void sendWithoutId(quint8 pn, qint8 code, const QByteArray &payload) override
    {
        drain();
        client.sendPacket(packetUdp(code, 0, pn, 0, payload));
    }
    void acknowledge(quint8 pn) override
    {
        const packetUdp ack(Enums::RC_Ack, 0, pn, client.clientId, QByteArrayLiteral("110"));
        client.sendDatagram(ack.toDatagrams(1, client.pingTime, {}, client.partSize).first());
    }
    void sendLogin(quint8 pn, const QByteArray &payload) override
    {
        drain();
        client.clientId = 0;
        client.packetNumber = pn;
        client.sendPacket(packetUdp(Enums::RC_Login, 0, pn, 0, payload));
    }
    quint8 clientId() const override { return client.clientId; }
    const QList<ClientSession::Answer> &answers() const override { return client.answers; }
    int acks(quint8 pn) const override
    {
        int n = 0;
        for (const ClientSession::Answer &a : client.answers)
            n += a.code == Enums::RC_Ack && a.clientPN == pn;
        return n;
    }
    int traffic() const override { return client.raw.size(); }

private:
    void drain()
    {
        DtlsTestClient::waitFor([this] { return client.queuedDatagrams() == 0; }, 2000);
    }
    DtlsTestClient &client;
};

} // namespace

void tst_dtlssession::repeatTakesEffectOnce_data()
{
    RepeatHarness::addColumns();
    RepeatHarness::addRows(RepeatHarness::Transport::Lan);
}

void tst_dtlssession::repeatTakesEffectOnce()
{
    // A client that missed the acknowledgement or the answer sends its request again under the
    // same packet number: it is acknowledged as the first was and answered with the first one's
    // answer, sent again whole, and never handled a second time. While that answer is still
    // being built the repeat is only acknowledged. A read whose kept answer was given up is
    // handled again; another request under the same number is a new one; an older one after a
    // newer one is dropped. A repeated login is answered in its session; any other login from
    // the session's peer ends it, told, and opens another at once.
    QFETCH(QByteArray, payload);
    QFETCH(int, templateBytes);
    QFETCH(int, fileBytes);

    // A resend window of one second, which the clock passes at WindowPasses.
    const int window = f.settings.resendWindow;
    f.settings.resendWindow = 1;
    const bool loaded =
        f.load(QStringLiteral("Repeat%1").arg(++count), RecordWritesFixture::structureJson(),
               RecordWritesFixture::databaseStatements() +
                   QStringList{"INSERT INTO t5 (f1, f4) VALUES ('No 1', 'a')"});
    f.settings.resendWindow = window;
    QVERIFY(loaded);
    QVERIFY(f.serve());
    f.server->setLogEnabled(true);
    // A row that fails while the worker is held lets it go (the gate's end).
    std::unique_ptr<CompressionGate> compressions;
    if (templateBytes > 0) {
        QVERIFY(!writeTemplate(f.server, QStringLiteral("repeat.docx"), textBytes(templateBytes),
                               &payload)
                     .isEmpty());
        if (templateBytes >= 256 * 1024)
            compressions = std::make_unique<CompressionGate>(templateBytes / 2);
    }
    if (fileBytes > 0) {
        payload = RepeatHarness::attachedFileGet(f.server, fileBytes);
        QVERIFY(!payload.isEmpty());
    }

    DtlsTestClient client;
    ClientSession::Answer answer;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    const QJsonObject login = ClientSession::loginRequest("admin", "a", "6.0.6");
    QVERIFY(client.login(login, answer));
    client.maxRetransmits = 0; // the row's repeats only
    client.partSize = 1000;
    LanRepeatPeer peer(client);
    RepeatHarness::Server server;
    server.server = f.server;
    server.largeHeld = [&] { return compressions && compressions->large == 1; };
    server.gate = compressions ? &compressions->gate : nullptr;
    server.sessions = [this] { return f.server->lanClientCount(); };
    server.textLog = [this] { return f.textLog(); };
    server.lastHeard = [&] {
        const VirtClient *session = f.server->lanClientById(client.clientId);
        return session ? session->lastPacket : QDateTime();
    };
    RepeatHarness::run(peer, server, client.packetNumber,
                       QJsonDocument(login).toJson(QJsonDocument::Compact), payload);
}

void tst_dtlssession::clientRepeatsNoRequestWhoseAnswerArrives()
{
    // The stand-in client repeats a request only when nothing of its acknowledgement came in its
    // time-out: the parts of a long answer arriving count as one, so a client whose
    // acknowledgement was lost does not send its request again while its answer comes.
    QByteArray request;
    const QByteArray expected =
        writeTemplate(f.server, QStringLiteral("arriving.docx"), noise(200 * 1024), &request);
    QVERIFY(!expected.isEmpty());
    f.server->datagramQueue()->paced = true;
    f.server->setLogEnabled(true);
    DtlsTestClient client;
    ClientSession::Answer answer;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    QVERIFY(client.login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
    // Some 200 parts 4 ms apart: the answer takes several of the client's time-outs.
    f.server->lanClientById(client.clientId)->sendInterval = 4;
    client.retransmitMs = 100;
    client.maxRetransmits = 3;
    client.losePart = [](const ClientSession::Part &part) { return part.header.code == 110; };
    const int from = client.answers.size();
    const quint8 pn = client.sendRequest(20, request);
    QVERIFY(client.waitAnswer(20, pn, answer, 30000, from));
    QCOMPARE(answer.payload, expected);
    QVERIFY(answer.partCount > 100);
    DtlsTestClient::waitFor([] { return false; }, 150);
    QCOMPARE(client.count(20), 1);
    QCOMPARE(f.textLog().count("processRequest 20 c#"), 1);
    QCOMPARE(f.textLog().count("repeat of request"), 0);
}

void tst_dtlssession::roomForALargeAnswerLeavesTheAnswerOfAWrite()
{
    // Room made for a large answer gives up the kept answer of a read, which its repeat then gets
    // by being handled again, but not that of an insert: its repeat gets it again and the row is
    // stored once.
    QVERIFY(f.load(QStringLiteral("Room%1").arg(++count), RecordWritesFixture::structureJson(),
                   RecordWritesFixture::databaseStatements()));
    QVERIFY(f.serve());
    f.server->setLogEnabled(true);
    f.server->keptGraceMs = 0;
    QByteArray small;
    QByteArray large;
    QVERIFY(
        !writeTemplate(f.server, QStringLiteral("small.docx"), noise(20 * 1024), &small).isEmpty());
    const QByteArray largeAnswer =
        writeTemplate(f.server, QStringLiteral("large.docx"), noise(300 * 1024), &large);
    QVERIFY(!largeAnswer.isEmpty());
    DtlsTestClient writer;
    DtlsTestClient reader;
    DtlsTestClient other;
    ClientSession::Answer answer;
    for (DtlsTestClient *c : {&writer, &reader, &other}) {
        QVERIFY(c->connectAndWait(f.server->datagramPort()));
        QVERIFY(c->login(ClientSession::loginRequest("admin", "a", "6.0.6"), answer));
        c->maxRetransmits = 0;
    }
    const packetUdp insert(9, 0, ++writer.packetNumber, writer.clientId,
                           "5||;t5||;1||,Bolts||;||;No 1");
    writer.sendPacket(insert);
    QVERIFY(writer.waitAnswer(9, insert.clientPN, answer));
    const packetUdp read(20, 0, ++reader.packetNumber, reader.clientId, small);
    reader.sendPacket(read);
    QVERIFY(reader.waitAnswer(20, read.clientPN, answer));

    // The budget holds the large answer, but not beside the read's kept answer (20 KiB).
    f.server->datagramQueue()->totalLimit = largeAnswer.size() + 10 * 1024;
    const quint8 pn = other.sendRequest(20, large);
    QVERIFY(other.waitAnswer(20, pn, answer, 30000));
    QVERIFY(f.server->lanClientById(reader.clientId)->lastAnswer.isEmpty());
    QVERIFY(!f.server->lanClientById(writer.clientId)->lastAnswer.isEmpty());

    writer.sendPacket(insert);
    reader.sendPacket(read);
    QVERIFY(DtlsTestClient::waitFor([&] { return writer.count(9) == 2 && reader.count(20) == 2; }));
    DtlsTestClient::waitFor([] { return false; }, 150);
    QCOMPARE(writer.count(9), 2);
    QCOMPARE(reader.count(20), 2);
    QSqlQuery q(f.server->database());
    QVERIFY(q.exec("SELECT COUNT(*) FROM t5 WHERE f1 = 'Bolts'") && q.next());
    QCOMPARE(q.value(0).toInt(), 1);
    const QByteArray log = f.textLog();
    QCOMPARE(log.count(QStringLiteral("processRequest 9 c# %1").arg(writer.clientId).toUtf8()), 1);
    QCOMPARE(log.count(QStringLiteral("processRequest 20 c# %1").arg(reader.clientId).toUtf8()), 2);
}

void tst_dtlssession::checkLoginsInFull()
{
    QSqlQuery q(f.server->database());
    QVERIFY(
        q.exec(QStringLiteral("CREATE TABLE t0_1 (f0 INTEGER PRIMARY KEY, f1 TEXT, f2 INTEGER)")));
    QVERIFY(q.exec(QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('1', 1)")));
    f.server->setUsersOid(1);
}

// Every way the listener ends a session that its peer may still use: the client gets the close
// alert (after the notice that ends a session when it had logged in) instead of sending on into
// a session the server forgot, and connects again at once from the same port.
void tst_dtlssession::sessionsTheListenerEndsAreTold_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<bool>("notice");
    QTest::newRow("flood before login") << "flood" << false << false;
    QTest::newRow("flood after login") << "flood" << true << true;
    QTest::newRow("gives way to a newer session of its address") << "address" << false << false;
    QTest::newRow("gives way in a full table") << "table" << false << false;
    QTest::newRow("no login within the limit") << "login limit" << false << false;
    QTest::newRow("silent past the idle limit, logged in") << "idle" << true << true;
    QTest::newRow("ended by the project server, logged in") << "server" << true << true;
}

void tst_dtlssession::sessionsTheListenerEndsAreTold()
{
    QFETCH(QString, cause);
    QFETCH(bool, loggedIn);
    QFETCH(bool, notice);
    DtlsServer *listener = f.server->datagramListener();
    const quint16 port = f.server->datagramPort();
    f.server->datagramQueue()->paced = true;
    // The clock stands still unless a row moves it: a flooder's credit does not refill.
    Clock::setNow(QDateTime::currentDateTime());
    listener->inputBurst = 40;
    listener->floodDiscards = 60;
    DtlsTestClient client;
    if (loggedIn)
        QVERIFY(client.connectAndLogIn(port, "ann", "", "TOLD"));
    else
        QVERIFY(client.connectAndWait(port));
    client.maxRetransmits = 0;
    client.autoAcknowledge = false;
    bool closed = false;
    connect(&client, &ClientSession::closedByServer, this, [&] { closed = true; });
    const quint16 localPort = client.localPort();
    const int from = client.answers.size();

    HalfOpenHandshakes newer;
    if (cause == QLatin1String("flood")) {
        const QByteArray datagram =
            loggedIn ? packetUdp(112, 0, 0, client.clientId, "ping").toDatagrams(1, 100).first()
                     : packetUdp(5, 0, 1, 0, "1||;x").toDatagrams(1, 100).first();
        for (int i = 0; i < 4 * (listener->inputBurst + listener->floodDiscards) && !closed; ++i) {
            client.sendDatagram(datagram);
            if (i % 20 == 0)
                QCoreApplication::processEvents();
        }
    } else if (cause == QLatin1String("address")) {
        listener->loginGraceMs = 0;
        listener->maxWithoutLoginPerAddress = 1;
        QVERIFY(newer.start(QHostAddress::LocalHost, port, 1, true));
    } else if (cause == QLatin1String("table")) {
        listener->maxPeers = listener->peerCount();
        QVERIFY(newer.start(QHostAddress(QStringLiteral("127.0.0.2")), port, 1, true));
    } else if (cause == QLatin1String("login limit")) {
        Clock::advance(listener->loginLimitMs + 1000);
        listener->expireSessions();
    } else if (cause == QLatin1String("idle")) {
        Clock::advance(listener->idleLimitMs + 1000);
        listener->expireSessions();
    } else {
        f.server->cleanLANClient(client.clientId, false, true);
    }
    QVERIFY2(DtlsTestClient::waitFor([&] { return closed; }, 3000),
             qPrintable(QStringLiteral("peers %1").arg(listener->peerCount())));
    QCOMPARE(client.state(), ClientSession::State::Closed);
    int notices = 0;
    for (int i = from; i < client.answers.size(); ++i)
        notices +=
            client.answers.at(i).code == 3 && client.answers.at(i).payload.startsWith("16||;");
    QCOMPARE(notices, notice ? 1 : 0);
    QCOMPARE(f.server->lanClientCount(), 0);
    QCOMPARE(listener->flooded(), cause == QLatin1String("flood") ? 1 : 0);

    // The client connects again at once, from the same port, and is served.
    listener->maxPeers = 1024;
    listener->maxWithoutLoginPerAddress = 4;
    client.localPortWanted = localPort;
    client.maxRetransmits = 3;
    QVERIFY(client.connectAndLogIn(port, "ann", "", "AGAIN"));
    QCOMPARE(client.localPort(), localPort);
    ClientSession::Answer answer;
    QVERIFY(client.ask(6, "1||;x||;0||;3||:3", 6, answer));
    Clock::reset();
}

// A client that keeps the protocol's pace (its send interval after each datagram) sends a
// 10 MB request beside a bystander: no datagram of it is lost to the input credit, its session
// is kept, the request arrives whole and is answered, and the bystander is served meanwhile.
void tst_dtlssession::pacedLargeRequestBesideBystander()
{
    DtlsServer *listener = f.server->datagramListener();
    const quint16 port = f.server->datagramPort();
    f.server->datagramQueue()->paced = true;
    DtlsTestClient bystander;
    QVERIFY(bystander.connectAndLogIn(port, "ann", "", "BYSTANDER"));
    DtlsTestClient sender;
    QVERIFY(sender.connectAndLogIn(port, "bob", "", "SENDER"));
    QCOMPARE(sender.sendInterval, 1);

    const QByteArray payload = QByteArray("1||;x||;0||;8||:1") + '\0' + noise(10 * 1024 * 1024);
    const int from = sender.answers.size();
    const quint8 pn = sender.sendRequest(6, payload);
    const int parts = sender.queuedDatagrams() + 1;
    QVERIFY2(parts > 10000, qPrintable(QString::number(parts)));

    // The bystander's requests are answered while the request still arrives (its latency
    // meanwhile is a figure of bench_upload); the waits are bounds only against a hang.
    int asked = 0;
    int answered = 0;
    int answeredDuring = 0;
    ClientSession::Answer answer;
    QElapsedTimer running;
    running.start();
    while (!sender.waitAnswer(6, pn, answer, 200, from) && running.elapsed() < 120000) {
        if (bystander.ask(6, "1||;x||;0||;" + QByteArray::number(++asked) + "||:2", 6, answer,
                          60000)) {
            ++answered;
            ClientSession::Answer whole;
            if (!sender.waitAnswer(6, pn, whole, 0, from))
                ++answeredDuring;
        }
    }
    QVERIFY2(sender.waitAnswer(6, pn, answer, 0, from),
             qPrintable(QStringLiteral("%1 of %2 parts still waiting to leave, %3 discarded, %4 "
                                       "flooded, %5 resend requests, state %6, %7 ms")
                            .arg(sender.queuedDatagrams())
                            .arg(parts)
                            .arg(listener->discarded())
                            .arg(listener->flooded())
                            .arg(sender.count(99))
                            .arg(int(sender.state()))
                            .arg(running.elapsed())));
    QVERIFY(f.server->recordLocks().contains(QStringLiteral("8:1")));
    QCOMPARE(listener->discarded(), qint64(0));
    QCOMPARE(listener->flooded(), 0);
    QCOMPARE(listener->peerCount(), 2);
    QCOMPARE(f.server->lanClientCount(), 2);
    QVERIFY(asked > 0);
    QCOMPARE(answered, asked);
    QVERIFY2(
        answeredDuring > 0,
        qPrintable(
            QStringLiteral("%1 of %2 answered during the upload").arg(answeredDuring).arg(asked)));
    qInfo("%d parts in %lld ms, %d resend requests of the server, %d bystander requests", parts,
          running.elapsed(), sender.count(99), asked);
    // The session goes on.
    QVERIFY(sender.ask(6, "1||;x||;0||;9||:1", 6, answer));
}

QByteArray tst_dtlssession::countedPing(const DtlsTestClient &client, int &received)
{
    const QByteArray ping =
        packetUdp(112, 0, 0, client.clientId, "ping").toDatagrams(1, 100).first();
    // The test's pings only: the client's own datagrams (an acknowledgement leaving late) aside.
    connect(f.server->datagramListener(), &DtlsServer::DatagramReceived, this,
            [ping, &received](const QByteArray &data, const QString &, ushort) {
                received += data == ping;
            });
    return ping;
}

// The listener's thread is away (a long piece of work, a busy machine) while a logged-in peer
// sends: the datagrams wait in the socket and are read together once it is back. A client that
// kept its pace (one a millisecond on the injected clock) loses none of them, however long the
// thread was away; a peer that sent far faster is still ended as a flood.
void tst_dtlssession::backlogOfABusyThread_data()
{
    QTest::addColumn<int>("datagrams");
    QTest::addColumn<int>("everyMs"); // the peer's pace: one datagram every so many ms, 0: faster
    QTest::addColumn<bool>("flood");
    QTest::newRow("paced, the thread away 1.5 s") << 1500 << 1 << false;
    QTest::newRow("paced, the thread away 3.5 s") << 3500 << 1 << false;
    QTest::newRow("35 a millisecond, the thread away 0.1 s") << 3500 << 0 << true;
}

void tst_dtlssession::backlogOfABusyThread()
{
    QFETCH(int, datagrams);
    QFETCH(int, everyMs);
    QFETCH(bool, flood);
    DtlsServer *listener = f.server->datagramListener();
    // The socket must hold the whole backlog (small datagrams, some 1 KiB each in the system).
    if (listener->grantedReceiveBuffer() >= 0 && listener->grantedReceiveBuffer() < 8 << 20)
        QSKIP("the system grants too small a receive buffer for the backlog");
    DtlsTestClient client;
    QVERIFY(client.connectAndLogIn(f.server->datagramPort(), "ann", "", "BUSY"));
    int received = 0;
    const QByteArray ping = countedPing(client, received);
    Clock::setNow(QDateTime::currentDateTime());
    // The listener finds its socket empty at this time.
    DtlsTestClient::waitFor([] { return false; }, 50);
    // Nothing is read meanwhile: this thread does not return to its event loop.
    for (int i = 0; i < datagrams; ++i) {
        client.sendDatagram(ping);
        if (everyMs > 0)
            Clock::advance(everyMs);
        else if (i % 35 == 34)
            Clock::advance(1);
    }
    QVERIFY2(DtlsTestClient::waitFor([&] { return received + listener->discarded() >= datagrams; },
                                     10000),
             qPrintable(QStringLiteral("%1 read, %2 discarded of %3")
                            .arg(received)
                            .arg(listener->discarded())
                            .arg(datagrams)));
    if (flood) {
        QCOMPARE(listener->flooded(), 1);
        QCOMPARE(f.server->lanClientCount(), 0);
    } else {
        QCOMPARE(received, datagrams);
        QCOMPARE(listener->discarded(), qint64(0));
        QCOMPARE(listener->flooded(), 0);
        QCOMPARE(f.server->lanClientCount(), 1);
    }
    Clock::reset();
}

// A logged-in peer stays quiet for 2 s while others keep the socket from ever emptying (a
// stream of stray datagrams, read a batch per turn, the thread never away): it gathers no more
// than its burst of credit, so that a burst of it beyond that is discarded, as the socket's
// load would not have let it send more. (Counted from the socket's last empty moment, its
// credit would have grown to 5 000.)
void tst_dtlssession::idlePeerGathersNoCreditFromOthersLoad()
{
    DtlsServer *listener = f.server->datagramListener();
    if (listener->grantedReceiveBuffer() >= 0 && listener->grantedReceiveBuffer() < 8 << 20)
        QSKIP("the system grants too small a receive buffer for the burst");
    DtlsTestClient client;
    QVERIFY(client.connectAndLogIn(f.server->datagramPort(), "ann", "", "QUIET"));
    int received = 0;
    const QByteArray ping = countedPing(client, received);
    Clock::setNow(QDateTime::currentDateTime());
    QUdpSocket stray;
    const QByteArray junk(40, 'x');
    const QHostAddress loopback(QStringLiteral("127.0.0.1"));
    // 40 turns 50 ms apart, each finding more strays than one turn reads: a backlog of about
    // 2 000 is kept up, so the socket never empties, and the system's buffer never overflows
    // however slowly a turn reads (none of the burst below is dropped before it is read).
    qint64 strays = 0;
    for (int turn = 0; turn < 40; ++turn) {
        for (; strays - listener->discarded() < 2000; ++strays)
            stray.writeDatagram(junk, loopback, f.server->datagramPort());
        Clock::advance(50);
        QCoreApplication::processEvents();
    }
    const int burst = 3000;
    for (int i = 0; i < burst; ++i)
        client.sendDatagram(ping);
    // Read until the socket is empty: nothing more is read or discarded for a while.
    for (qint64 seen = -1; seen != received + listener->discarded();) {
        seen = received + listener->discarded();
        DtlsTestClient::waitFor([] { return false; }, 300);
    }
    QVERIFY2(received <= listener->inputBurst + 200, qPrintable(QString::number(received)));
    QVERIFY2(received >= listener->inputBurst - 50, qPrintable(QString::number(received)));
    QCOMPARE(listener->flooded(), 0);
    Clock::reset();
}

// Clients of one address (a terminal server, a NAT) log in while the login throttle holds the
// address's logins: each session is logging in, so none gives way to newer sessions of the
// address or in a full table, and each logs in once the throttle lets it (its login held, not
// repeated). The newer sessions that send no login still give way among themselves.
void tst_dtlssession::loginsHeldByTheThrottleDoNotGiveWay_data()
{
    QTest::addColumn<bool>("fullTable");
    QTest::newRow("the bound of one address") << false;
    QTest::newRow("a full table") << true;
}

void tst_dtlssession::loginsHeldByTheThrottleDoNotGiveWay()
{
    QFETCH(bool, fullTable);
    checkLoginsInFull();
    DtlsServer *listener = f.server->datagramListener();
    const quint16 port = f.server->datagramPort();
    Clock::setNow(QDateTime::currentDateTime());
    listener->loginGraceMs = 0; // a session without login counts as soon as it is encrypted

    // Five wrong passwords from 127.0.0.1: the address's next logins are held.
    {
        DtlsTestClient guesser;
        QVERIFY(guesser.connectAndWait(port));
        for (int i = 0; i < 5; ++i) {
            ClientSession::Answer refused;
            QVERIFY(guesser.login(ClientSession::loginRequest("ann", "nope", "6.0.6"), refused));
            QCOMPARE(refused.code, qint8(-100));
        }
        guesser.close();
    }
    QCOMPARE(f.server->loginAttempts().failures(QStringLiteral("127.0.0.1")), 5);

    std::vector<std::unique_ptr<DtlsTestClient>> clients;
    int closed = 0;
    QList<quint8> logins;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<DtlsTestClient>());
        DtlsTestClient &client = *clients.back();
        client.maxRetransmits = 0; // the held login itself is answered
        connect(&client, &ClientSession::closedByServer, this, [&] { ++closed; });
        QVERIFY(client.connectAndWait(port));
        logins << client.sendLogin(ClientSession::loginRequest(
            "ann", "secret", "6.0.6", QStringLiteral("TERMINAL%1").arg(i)));
    }
    QVERIFY(DtlsTestClient::waitFor([&] { return f.server->loginAttempts().heldCount() == 5; }));

    // Newer sessions come while the logins wait.
    const QHostAddress newerFrom(fullTable ? QStringLiteral("127.0.0.2")
                                           : QStringLiteral("127.0.0.1"));
    if (fullTable) {
        listener->maxWithoutLoginPerAddress = 64;
        listener->maxPeers = listener->peerCount() + 2;
    }
    HalfOpenHandshakes newer;
    for (int i = 0; i < 8; ++i) {
        QVERIFY(newer.start(newerFrom, port, 1, true));
        QVERIFY(DtlsTestClient::waitFor([&] { return newer.encrypted() == i + 1; }));
    }
    QVERIFY2(listener->givenWay() >= 4, qPrintable(QString::number(listener->givenWay())));
    QCOMPARE(closed, 0);
    QCOMPARE(f.server->loginAttempts().heldCount(), 5);

    // The throttle lets the address in: every held login is answered and accepted.
    Clock::advance(LoginThrottle::firstDelayMs);
    QVERIFY(QMetaObject::invokeMethod(f.server, "releaseHeldLogins", Qt::DirectConnection));
    for (int i = 0; i < 5; ++i) {
        ClientSession::Answer accepted;
        QVERIFY2(clients.at(i)->waitAnswer(2, logins.at(i), accepted),
                 qPrintable(QStringLiteral("client %1").arg(i)));
        QCOMPARE(clients.at(i)->state(), ClientSession::State::Encrypted);
    }
    QCOMPARE(f.server->lanClientCount(), 5);
    QCOMPARE(closed, 0);
    ClientSession::Answer answer;
    QVERIFY(clients.front()->ask(6, "1||;x||;0||;7||:7", 6, answer));
    Clock::reset();
}

void tst_dtlssession::templateBeyondRoomThenASmallRequest_data()
{
    QTest::addColumn<int>("budgetSlack"); // the budget less the template's answer
    QTest::addColumn<int>("partSize");
    QTest::addColumn<bool>("refused");
    // Refused at once with its monitor line: it could never be held.
    QTest::newRow("larger than the budget: refused") << -1 << 0 << true;
    // Another client's young kept answer leaves no room for it, so it is built once nothing
    // asked before it still waits, although its client's next answer is ready behind it.
    QTest::newRow("fits only alone: built") << 16 * 1024 << 0 << false;
    // Built, then found to need more datagrams than a part count can say: not sent, not kept.
    QTest::newRow("more parts than a part count can say: refused") << 1024 * 1024 << 1 << true;
}

void tst_dtlssession::templateBeyondRoomThenASmallRequest()
{
    // A client asks a template that does not fit the project's budget now, or can never be
    // sent, then a small request. Neither waits for ever: the template is answered or refused
    // (with a monitor line), the small request is answered after it, and the session goes on.
    QFETCH(int, budgetSlack);
    QFETCH(int, partSize);
    QFETCH(bool, refused);
    const bool fitsOnlyAlone = !refused;
    QByteArray request;
    const QByteArray expected =
        writeTemplate(f.server, QStringLiteral("large.docx"), noise(400 * 1024), &request);
    QVERIFY(!expected.isEmpty());
    SendQueue *queue = f.server->datagramQueue();
    queue->paced = true;
    queue->totalLimit = expected.size() + budgetSlack;
    queue->shareFloor = queue->totalLimit;
    f.server->keptGraceMs = 600000; // the other client's kept answer never gives way
    QStringList events;
    connect(
        f.server, &DBManager::AddMonitorRecord, this,
        [&events](const QString &, const monitorRecord &record) { events.append(record.event); });
    QSignalSpy exits(f.server, &DBManager::ClientExit);
    CompressionGate compressions(256 * 1024);
    QSemaphore &gate = compressions.gate;

    DtlsTestClient heavy;
    DtlsTestClient other;
    ClientSession::Answer answer;
    for (DtlsTestClient *c : {&heavy, &other}) {
        QVERIFY(c->connectAndWait(f.server->datagramPort()));
        QVERIFY(c->login(ClientSession::loginRequest("ann", "", "6.0.6"), answer));
        c->maxRetransmits = 0;
        f.server->lanClientById(c->clientId)->sendInterval = 1;
    }
    const int partSizeBefore = packetUdp::partSize();
    struct RestorePartSize
    {
        int size;
        ~RestorePartSize() { packetUdp::setPartSize(size); }
    } restore{partSizeBefore};
    if (partSize > 0)
        packetUdp::setPartSize(partSize);
    if (fitsOnlyAlone) {
        // The other client's template is being built (held in the worker by the test) when
        // the heavy client asks its own: that one waits, and so does its next answer.
        other.sendRequest(20, request);
        QVERIFY(DtlsTestClient::waitFor([&] { return compressions.large == 1; }));
    }
    const int from = heavy.answers.size();
    const quint8 templatePn = heavy.sendRequest(20, request);
    QVERIFY(heavy.waitAnswer(110, templatePn, answer, 5000, from));
    const quint8 lockPn = heavy.sendRequest(6, "1||;x||;0||;5||:1");
    QVERIFY(heavy.waitAnswer(110, lockPn, answer, 5000, from));
    gate.release(8);

    QVERIFY(heavy.waitAnswer(6, lockPn, answer, 30000, from));
    const int templateAt = answerAt(heavy, 20, -1, from);
    const int lockAt = answerAt(heavy, 6, lockPn, from);
    if (refused) {
        QCOMPARE(templateAt, -1);
        QCOMPARE(events.filter(QStringLiteral("An answer of code 20 to client")).size(), 1);
        if (budgetSlack < 0)
            QCOMPARE(int(compressions.large), 0); // never read
    } else {
        QVERIFY(templateAt >= 0 && templateAt < lockAt);
        QCOMPARE(heavy.answers.at(templateAt).payload, expected);
        QVERIFY(other.waitAnswer(20, -1, answer, 30000));
        QCOMPARE(answer.payload, expected);
        QVERIFY(events.filter(QStringLiteral("is not sent")).isEmpty());
    }
    QCOMPARE(exits.count(), 0);
    QCOMPARE(heavy.count(3), 0); // no notice that ends a session
    QVERIFY(f.server->lanClientById(heavy.clientId));
    QCOMPARE(f.server->answerBuilder()->parkedCount(), 0);
}

QTEST_GUILESS_MAIN(tst_dtlssession)
#include "tst_dtlssession.moc"
