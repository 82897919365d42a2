// Project server: where requests go and on which path their answers leave.

#include "core/logger.h"
#include "requests/dispatch.h"
#include "server/framereader.h"
#include "server/packettcp.h"
#include "server/packetudp.h"
#include "server/tcpclient.h"
#include "server/tcpserver.h"
#include "server/virtclient.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/loadedserver.h"
#include "tests/support/noise.h"

#include <QtTest>

#include <algorithm>

#include <QBuffer>
#include <QTcpSocket>

namespace {

using Datagram = SentDatagram;

// A loopback TCP connection whose server end is a TcpClient, as the LAN listener makes them.
struct TcpPair
{
    TcpServer listener;
    QTcpSocket peer;
    // Null until open() has accepted the connection; the newClient signal fills it.
    TcpClient *client = nullptr;

    // Port 0 lets the system pick a free port, which serverPort() then tells. No event loop is
    // needed: the two waits do the connecting and accepting, and newClient must have set client by
    // the time the second one returns, which the last line checks.
    bool open()
    {
        QObject::connect(&listener, &TcpServer::newClient, [this](TcpClient *c) { client = c; });
        if (!listener.listenOnPort(0))
            return false;
        peer.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        if (!peer.waitForConnected(5000) || !listener.waitForNewConnection(5000))
            return false;
        return client != nullptr;
    }

    // Every whole frame that has reached the peer since the last call, appended.
    void readFrames(QList<packetTcp> &frames)
    {
        QByteArray body;
        while (FrameReader::readFrame(peer, pendingLength, body) == FrameReader::Status::Frame) {
            QDataStream in(body);
            packetTcp frame;
            in >> frame;
            frames.append(frame);
        }
    }
    // Length of a frame whose body has not fully arrived, kept from one readFrames() call to the
    // next. If it were a local there, the next call would take body bytes for a new length.
    qint32 pendingLength = 0;

    // The next frame that reaches the peer, or none within the wait.
    bool readFrame(packetTcp &packet, int waitMs = 3000)
    {
        // Starts afresh with each call but lasts over the polls below, so a frame may arrive in
        // several pieces within one call.
        qint32 pending = 0;
        QByteArray body;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < waitMs) {
            if (FrameReader::readFrame(peer, pending, body) == FrameReader::Status::Frame) {
                QDataStream in(body);
                in.setVersion(QDataStream::Qt_5_2);
                in >> packet;
                // A frame without the valid magic counts as no frame at all.
                return packet.hasValidMagic();
            }
            // Waits in short steps because a wake-up may bring just a part of a frame; the timer
            // bounds the whole, not the single step.
            peer.waitForReadyRead(50);
        }
        return false;
    }
};

// Code 20 as the test asks it: an answer of 200 KiB that does not compress, "<payload>:" first;
// counted per client.
QHash<quint8, int> answered;
// A second call with the same payload must give the same bytes, since
// slowRelayConnectionHoldsOnlyTheAskingClient() compares received answers with a fresh call. The
// number passed for the noise depends on the payload's length alone, so "A1" and "A2" share their
// noise and differ in the prefix.
QByteArray blockAnswer(const QByteArray &payload)
{
    return payload + ':' + incompressibleBytes(200 * 1024, 2463534242u + quint32(payload.size()));
}
// The size of the last "W" request (a large write, as an attached file is stored) per client.
QHash<quint8, int> storedBytes;
// Handler for code 20, installed by relayThatReadsNothing(). As a plain function it has no test
// object to write to, so it counts in the two hashes above. A payload starting with 'W' gets a
// short answer with its size, for example "W:921600" for 900 KiB; any other payload gets the 200
// KiB block.
void answerBlock(RequestHost *host, unsigned char clientId, bool isInet, unsigned char clientPN,
                 const QByteArray &payload)
{
    ++answered[clientId];
    if (payload.startsWith('W')) {
        storedBytes[clientId] = payload.size();
        host->answerBytes(clientId, isInet, clientPN, 20,
                          "W:" + QByteArray::number(payload.size()));
        return;
    }
    host->answerBytes(clientId, isInet, clientPN, 20, blockAnswer(payload));
}

} // namespace

// One LoadedServer serves the whole class, while init() creates a new DBManager for project
// "Route" before each test or row. An answer can show in two places: a datagram in f.sent, a TCP
// frame at the peer of a TcpPair. The path tests therefore check one place for the answer and
// often the other for silence.
class tst_dbmanagerrouting : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void routes_data();
    void routes();
    void batchAnswers_data();
    void batchAnswers();
    void batchRecordsSubscription();
    void unknownCodeGetsNoAnswer();
    void lanTcpClientAnsweredInEitherMode_data();
    void lanTcpClientAnsweredInEitherMode();
    void lanDatagramClientAnsweredInEitherMode_data();
    void lanDatagramClientAnsweredInEitherMode();
    void lastAnswerKeptExceptPingAndNotification();
    void internetClientOverDtls();
    void internetClientOverTcp();
    void slowRelayConnectionHoldsOnlyTheAskingClient();
    void relayClientRefusedOverTcpIsTold();
    void largeRequestWhileAnswersWaitIsHeld_data();
    void largeRequestWhileAnswersWaitIsHeld();
    void unknownClientGetsNothing();
    void stoppedServerServesNothing();
    void slotsInvokedByNameAcrossThreads();
    void partSizeSettingFeedsDatagrams();
    void frameLengths_data();
    void frameLengths();
    void framesSplitAndJoined();

private:
    // TCP relay mode on a relay connection that reads nothing for now, with internet client 41
    // (and `more` others from 42 on) answered by answerBlock; false when a step fails.
    bool relayThatReadsNothing(TcpPair &relay, int more = 0);
    // Client 41 asks blocks "A1" to "A<n>".
    void askBlocks(TcpPair &relay, int n);
    LoadedServer f;
    DBManager *server = nullptr;
};

void tst_dbmanagerrouting::initTestCase()
{
    QVERIFY(f.prepare());
}

// The tests count f.sent from zero without clearing it, so it has to be empty once the new server
// is there.
void tst_dbmanagerrouting::init()
{
    dbOwn project;
    project.name = QStringLiteral("Route");
    server = f.create(project);
}

void tst_dbmanagerrouting::cleanup()
{
    f.stop();
    server = nullptr;
}

// The route goes through the table as an int, so the enum need not be known to Qt's meta type
// system as a column type.
void tst_dbmanagerrouting::routes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("route");
    for (int code : {4, 5, 6, 9, 10, 11, 24, 25, 27, 28, 40, 41, 42})
        QTest::addRow("batch %d", code) << code << int(DBManager::Route::Batch);
    QTest::newRow("thumbnail") << 12 << int(DBManager::Route::Thumbnail);
    QTest::newRow("resource file") << 44 << int(DBManager::Route::ResourceFile);
    QTest::newRow("unlock") << 22 << int(DBManager::Route::Unlock);
    QTest::newRow("e-mail now") << 45 << int(DBManager::Route::EmailNow);
    QTest::newRow("attached files") << 46 << int(DBManager::Route::AttachedFiles);
    // These codes have no route of their own and end up as single shots, the negative one
    // included. Whether a single shot is answered depends on its handler;
    // unknownCodeGetsNoAnswer() shows what happens without one.
    for (int code : {7, 8, 13, 16, 43, 47, -112})
        QTest::addRow("single shot %d", code) << code << int(DBManager::Route::SingleShot);
}

void tst_dbmanagerrouting::routes()
{
    QFETCH(int, code);
    QFETCH(int, route);
    QCOMPARE(int(DBManager::routeFor(qint8(code))), route);
}

// In a payload "|||" separates commands and "||;" separates the fields of one command, the first
// field being the object id. So "3||;a|||4||;b" holds two commands of two fields each, for objects
// 3 and 4.
void tst_dbmanagerrouting::batchAnswers_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("payload");
    // The answers in order; an empty list means no answer at all.
    QTest::addColumn<QStringList>("answers");

    QTest::newRow("empty batch") << 4 << QByteArray("|||") << QStringList{""};
    // Two empty results joined by the separator: a batch is answered once as a whole, not once per
    // command.
    QTest::newRow("two record-text commands")
        << 42 << QByteArray("3||;a|||4||;b") << QStringList{"|||"};
    // The length is given because the literal alone would end at its zero byte: 13 characters, the
    // zero, then the 4 of "|||x" make 18. The answer equals that of the row above, so the part
    // after the zero is not run.
    QTest::newRow("zero byte ends the batch")
        << 42 << QByteArray("3||;a|||4||;b\0|||x", 18) << QStringList{"|||"};
    // The first command is complete, the second lacks a field. The single expected answer is the
    // error, so the result of the first command is not sent.
    QTest::newRow("list command with too few fields")
        << 4 << QByteArray("1||;L||;0|||2||;SL||;0") << QStringList{"Wrong request format"};
    QTest::newRow("one field") << 5 << QByteArray("1") << QStringList{"Wrong request format"};
    QTest::newRow("object id not a number")
        << 42 << QByteArray("3||;a|||abc||;b") << QStringList{"Object not found"};
    // Five fields are one short: the next row has six, gets past this check and fails on its last
    // field, the record id, this time without any answer.
    QTest::newRow("edit: too few fields")
        << 10 << QByteArray("1||;a||;b||;c||;d") << QStringList{"Wrong request format"};
    QTest::newRow("edit: record id not a number")
        << 10 << QByteArray("1||;a||;b||;c||;d||;x") << QStringList();
    // Two answers are expected: the error that the edit sends by itself, then the empty answer
    // that closes the batch.
    QTest::newRow("edit of an object the model lacks")
        << 10 << QByteArray("1||;a||;b||;c||;d||;5") << QStringList{"Object not found", ""};
    // Three fields are too few; with four, as in the next row, the id is looked at, and one that
    // is no number ends the request in silence.
    QTest::newRow("delete one: too few")
        << 24 << QByteArray("1||;a||;3") << QStringList{"Wrong request format"};
    QTest::newRow("delete one: id not a number")
        << 24 << QByteArray("1||;a||;x||;b") << QStringList();
    QTest::newRow("record: too few")
        << 41 << QByteArray("1||;D||;3") << QStringList{"Wrong request format"};
    QTest::newRow("field read: subtype not a number")
        << 6 << QByteArray("1||;a||;x||;b") << QStringList();
    QTest::newRow("results list: nine fields")
        << 27 << QByteArray("1||;2||;3||;4||;5||;6||;7||;8||;9")
        << QStringList{"Wrong request format"};
    // Ten fields reach the handler, which answers that this server has no database open.
    QTest::newRow("results list: ten fields")
        << 27 << QByteArray("1||;2||;3||;4||;5||;6||;7||;8||;9||;10")
        << QStringList{"Error accessing database", ""};
    // Splitting at "||;" gives "3" and three empty fields. It is still one command, so one empty
    // result comes back.
    QTest::newRow("record text, empty fields kept")
        << 42 << QByteArray("3||;||;||;") << QStringList{""};
}

// The client is on LAN TCP, so the answers are read as frames in the order they were sent, and
// each must repeat the code and the packet number 201 of the request.
void tst_dbmanagerrouting::batchAnswers()
{
    QFETCH(int, code);
    QFETCH(QByteArray, payload);
    QFETCH(QStringList, answers);

    TcpPair pair;
    QVERIFY(pair.open());
    pair.client->id = 7;
    server->addTcpClient(7, pair.client);
    server->processRequest(7, false, qint8(code), 201, payload);
    for (const QString &expected : answers) {
        packetTcp answer;
        QVERIFY(pair.readFrame(answer));
        QCOMPARE(int(answer.code), code);
        QCOMPARE(int(answer.clientPN), 201);
        QCOMPARE(QString::fromUtf8(answer.payload), expected);
    }
    // 200 ms of silence show that no further answer follows. For the rows with an empty list this
    // is the whole test.
    packetTcp extra;
    QVERIFY(!pair.readFrame(extra, 200));
    // The client leaves the server's table before the pair closes its connection.
    server->takeTcpClient(7);
}

// A subscription is the object a client is viewing, kept under the pair of client id and internet
// flag. The first batch lists object 3 and then reads from object 6, and 3 is what gets recorded.
// The default of -1 tells a missing entry from object 0.
void tst_dbmanagerrouting::batchRecordsSubscription()
{
    server->addLanClient(4, new VirtClient(4, QStringLiteral("127.0.0.1"), 5000, server));
    server->processRequest(4, false, 4, 1, "3||;L||;0|||6||;D||;12||;x");
    QCOMPARE(server->subscriptions().value(qMakePair(quint8(4), false), -1), 3);
    // A later list replaces the viewed object; code 5 lists record no subscription.
    server->processRequest(4, false, 4, 2, "8||;L||;0");
    server->processRequest(4, false, 5, 3, "9||;L||;0");
    QCOMPARE(server->subscriptions().value(qMakePair(quint8(4), false), -1), 8);
    QCOMPARE(server->subscriptions().size(), 1);
    // Three requests, three answers: the two commands of the first batch share one.
    QCOMPARE(f.sent.size(), 3);
}

void tst_dbmanagerrouting::unknownCodeGetsNoAnswer()
{
    server->addLanClient(4, new VirtClient(4, QStringLiteral("127.0.0.1"), 5000, server));
    // Logging has to be on before the requests, because the log is where such a request leaves the
    // trace that is checked below.
    server->setLogEnabled(true);
    for (int code : {7, 13, 47, -3})
        server->processRequest(4, false, qint8(code), 9, "anything");
    QVERIFY(f.sent.isEmpty());
    QFile log(Logger::logFilePath(QStringLiteral("Route")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY(text.contains(QStringLiteral("processRequest 7 c# 4")));
    QVERIFY(text.contains(QStringLiteral("Germ: UNKNOWN request type 7 4")));
    QVERIFY(text.contains(QStringLiteral("Germ: UNKNOWN request type -3 4")));
}

void tst_dbmanagerrouting::lanTcpClientAnsweredInEitherMode_data()
{
    QTest::addColumn<bool>("relayOverDtls");
    QTest::newRow("TCP mode") << false;
    QTest::newRow("DTLS mode") << true; // used to get no answers at all
}

// The relay mode concerns the connection to the relay. A LAN client on TCP must get its answer as
// a frame in both modes, and nothing may go out as a datagram.
void tst_dbmanagerrouting::lanTcpClientAnsweredInEitherMode()
{
    QFETCH(bool, relayOverDtls);
    TcpPair pair;
    QVERIFY(pair.open());
    server->setRelayOverDtls(relayOverDtls);
    server->addTcpClient(12, pair.client);
    server->send(12, false, 77, Enums::RCode(-106), QStringLiteral("Record is locked by ann"));
    packetTcp answer;
    QVERIFY(pair.readFrame(answer));
    QCOMPARE(int(answer.code), -106);
    QCOMPARE(int(answer.clientPN), 77);
    QCOMPARE(int(answer.subcode), 0);
    QCOMPARE(int(answer.clientId), 0); // a LAN TCP frame carries client id 0
    QCOMPARE(answer.payload, QByteArray("Record is locked by ann"));
    QVERIFY(f.sent.isEmpty());
    server->takeTcpClient(12);
}

void tst_dbmanagerrouting::lanDatagramClientAnsweredInEitherMode_data()
{
    QTest::addColumn<bool>("relayOverDtls");
    QTest::newRow("DTLS mode") << true;
    QTest::newRow("TCP mode") << false;
}

// The counterpart for a LAN client on datagrams: the answer must leave on the LAN path in both
// relay modes.
void tst_dbmanagerrouting::lanDatagramClientAnsweredInEitherMode()
{
    QFETCH(bool, relayOverDtls);
    server->setRelayOverDtls(relayOverDtls);
    // An IPv4 address in its IPv6-mapped form, as a socket open to both protocols reports IPv4
    // peers. The answer must go to the plain form, 10.0.0.8.
    server->addLanClient(5, new VirtClient(5, QStringLiteral("::ffff:10.0.0.8"), 6100, server));
    server->processRequest(5, false, 42, 33, "3||;a");
    QCOMPARE(f.sent.size(), 1);
    const Datagram &d = f.sent.first();
    QCOMPARE(d.path, DBManager::DatagramPath::Lan);
    QCOMPARE(int(d.code), 42);
    QCOMPARE(int(d.subcode), 0);
    QCOMPARE(int(d.clientPN), 33);
    QCOMPARE(int(d.clientId), 5); // a datagram carries the client's id
    QCOMPARE(d.address, QStringLiteral("10.0.0.8"));
    QCOMPARE(d.port, quint16(6100));
    QCOMPARE(d.payload, QByteArray(""));
}

// All three messages are sent, but lastAnswer still holds the first one afterwards: neither the
// notification with packet number 0 nor the ping may take its place.
void tst_dbmanagerrouting::lastAnswerKeptExceptPingAndNotification()
{
    auto *client = new VirtClient(6, QStringLiteral("127.0.0.1"), 5000, server);
    server->addLanClient(6, client);
    server->send(6, false, 10, Enums::RCode(5), QStringLiteral("answer"));
    QCOMPARE(client->lastAnswer.payload, QByteArray("answer"));
    QCOMPARE(int(client->lastAnswer.clientPN), 10);
    server->send(6, false, 0, Enums::RCode(23), QStringLiteral("{\"action\":\"9\"}"));
    server->send(6, false, 11, Enums::RC_Ping, QStringLiteral(""));
    QCOMPARE(client->lastAnswer.payload, QByteArray("answer"));
    QCOMPARE(f.sent.size(), 3);
}

// For an internet client the relay is the addressee: the code is RC_ToClient, the real code 4
// moves to the subcode, and the client id says whom the answer is for.
void tst_dbmanagerrouting::internetClientOverDtls()
{
    auto *client = new VirtClient(40, QStringLiteral("relay"), 91, server);
    server->addMidClient(40, client);
    // The same id as a LAN client does not confuse the paths.
    server->addLanClient(40, new VirtClient(40, QStringLiteral("127.0.0.1"), 5000, server));
    server->processRequest(40, true, 4, 120, "1||;L||;0");
    QCOMPARE(f.sent.size(), 1);
    const Datagram &d = f.sent.first();
    QCOMPARE(d.path, DBManager::DatagramPath::Relay);
    QCOMPARE(int(d.code), int(Enums::RC_ToClient));
    QCOMPARE(int(d.subcode), 4);
    QCOMPARE(int(d.clientPN), 120);
    QCOMPARE(int(d.clientId), 40);
    QCOMPARE(int(client->lastAnswer.code), int(Enums::RC_ToClient));
    // The internet flag is part of the key, so the LAN client with the same id 40 gets no
    // subscription from this request.
    QCOMPARE(server->subscriptions().value(qMakePair(quint8(40), true), -1), 1);
    QVERIFY(!server->subscriptions().contains(qMakePair(quint8(40), false)));
}

// The same wrapping as over DTLS, but in a TCP frame on the relay connection. A batch answer keeps
// its packet number here, in contrast to the login error further down.
void tst_dbmanagerrouting::internetClientOverTcp()
{
    TcpPair relay;
    QVERIFY(relay.open());
    server->setRelayOverDtls(false);
    server->setRelaySocket(relay.client);
    server->addMidClient(41, new VirtClient(41, QStringLiteral("relay"), 99, server));
    server->processRequest(41, true, 6, 250, "2||;a||;3||;b");
    packetTcp answer;
    QVERIFY(relay.readFrame(answer));
    QCOMPARE(int(answer.code), int(Enums::RC_ToClient));
    QCOMPARE(int(answer.subcode), 6);
    QCOMPARE(int(answer.clientPN), 250);
    QCOMPARE(int(answer.clientId), 41);
    QVERIFY(f.sent.isEmpty());

    // An error during login goes with packet number 0 over TCP.
    server->sendErrorToMidClient(41, -100, 250, "no");
    QVERIFY(relay.readFrame(answer));
    QCOMPARE(int(answer.subcode), -100);
    QCOMPARE(int(answer.clientPN), 0);
    // The pair is a local of this test, so the server has to let go of its socket before the pair
    // is destroyed.
    server->setRelaySocket(nullptr);
}

bool tst_dbmanagerrouting::relayThatReadsNothing(TcpPair &relay, int more)
{
    if (!relay.open())
        return false;
    // With a read buffer of one byte the peer stops taking data: the system's socket buffers fill
    // up, and what follows has to wait on the server's side. The tests later set the size to 0,
    // which means no limit, to let the stream run.
    relay.peer.setReadBufferSize(1);
    server->setRelayOverDtls(false);
    server->setRelaySocket(relay.client);
    // With more = 0 this adds client 41 alone, with more = 1 also client 42.
    for (int id = 41; id <= 41 + more; ++id)
        server->addMidClient(quint8(id),
                             new VirtClient(quint8(id), QStringLiteral("relay"), 99, server));
    // The hashes belong to the file and not to the test object, so counts of an earlier test would
    // still be in them.
    answered.clear();
    storedBytes.clear();
    // The handler is not tied to the server that init() makes. Each test that calls this puts
    // nullptr back at its end, so that code 20 has no test handler afterwards.
    return SingleShot::setHandler(20, answerBlock);
}

// The requests come in as frames from the relay: RC_FromClient outside, the real code 20 in the
// subcode. The packet number is the running number, which lets the tests check the order of the
// answers; it is a quint8, so n must not exceed 255.
void tst_dbmanagerrouting::askBlocks(TcpPair &relay, int n)
{
    for (int i = 1; i <= n; ++i)
        server->relayFrameReceived(
            PacketFields(Enums::RC_FromClient, 20, quint8(i), 41, "A" + QByteArray::number(i)),
            relay.client);
}

void tst_dbmanagerrouting::relayClientRefusedOverTcpIsTold()
{
    // In TCP relay mode a client that keeps asking while the relay takes nothing has its
    // requests held until they pass their bound; then its session ends, and the relay's
    // connection carries the notice that ends a session to it (the datagram path has no
    // association to carry it).
    TcpPair relay;
    QVERIFY(relayThatReadsNothing(relay));
    // A bound below what it sends, so that it is passed.
    const qint64 heldBound = server->relayStreamLanes()->maxHeldBytes;
    server->relayStreamLanes()->maxHeldBytes = 1024 * 1024;
    // Each request weighs a little over 64 KiB, so 16 held ones pass the bound of 1 MiB. The limit
    // of 200 rounds leaves room for the requests that are still served before holding begins, and
    // the loop ends early once the client is gone.
    const QByteArray padding(64 * 1024, 'p');
    for (int i = 1; i <= 200 && server->midClientById(41); ++i) {
        server->relayFrameReceived(PacketFields(Enums::RC_FromClient, 20, quint8(i), 41,
                                                "A" + QByteArray::number(i) + padding),
                                   relay.client);
        // Gives queued work of the server its turn between requests, so the loop can notice that
        // the session has ended.
        QCoreApplication::processEvents();
    }
    QVERIFY(DtlsTestClient::waitFor([&] { return !server->midClientById(41); }));

    // Only now does the relay read again. The notice may stand behind answers that are already on
    // the connection, so frames are collected until it turns up.
    relay.peer.setReadBufferSize(0);
    QList<packetTcp> frames;
    QVERIFY(DtlsTestClient::waitFor(
        [&] {
            relay.readFrames(frames);
            return std::any_of(frames.cbegin(), frames.cend(), [](const packetTcp &frame) {
                return frame.code == Enums::RC_ToClient && frame.subcode == 3 &&
                       frame.clientId == 41 && frame.payload.startsWith("16||;");
            });
        },
        30000));
    // The bound goes back to its saved value and the handler is removed before the server lets go
    // of the relay socket.
    server->relayStreamLanes()->maxHeldBytes = heldBound;
    SingleShot::setHandler(20, nullptr);
    server->setRelaySocket(nullptr);
    // The line names what happened: its requests would have waited past their bound.
    QFile log(Logger::logFilePath(QStringLiteral("Route")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QVERIFY2(text.contains("bytes of its requests would wait to be served"), text.right(600));
}

// The sizes lie on both sides of 1 MiB, which is 1048576 bytes: 900 KiB are 921600 and 1100 KiB
// are 1126400.
void tst_dbmanagerrouting::largeRequestWhileAnswersWaitIsHeld_data()
{
    QTest::addColumn<int>("requestBytes");
    QTest::newRow("900 KiB") << 900 * 1024;
    QTest::newRow("1.1 MiB") << 1100 * 1024;
    QTest::newRow("2 MiB") << 2 * 1024 * 1024;
}

void tst_dbmanagerrouting::largeRequestWhileAnswersWaitIsHeld()
{
    // In TCP relay mode a client whose answers wait past its bound (a large download the relay
    // takes slowly) sends a large request (an attached file stored meanwhile): it is held, in
    // its order, counted with what the relay's lanes hold, and served once the answers leave;
    // the session goes on.
    QFETCH(int, requestBytes);
    // Tests of this class write to the same log, since their project has the same name. The size
    // at the start is kept, so the check at the end reads just what this test has added.
    const qint64 logFrom = QFileInfo(Logger::logFilePath(QStringLiteral("Route"))).size();
    TcpPair relay;
    QVERIFY(relayThatReadsNothing(relay));
    constexpr int blocks = 30; // some 6 MiB of answers
    askBlocks(relay, blocks);
    // Some of the blocks must still be unserved, or the large request would not meet a client
    // whose answers are waiting.
    QVERIFY(answered.value(41) < blocks);
    const qint64 before = server->relayStreamLanes()->totalBytes();
    // The 'W' and requestBytes - 1 fillers make a payload of exactly requestBytes, the number
    // answerBlock() notes once the request is served. Its packet number, 31, follows directly on
    // the 30 blocks.
    server->relayFrameReceived(PacketFields(Enums::RC_FromClient, 20, quint8(blocks + 1), 41,
                                            "W" + QByteArray(requestBytes - 1, 'w')),
                               relay.client);
    // Zero means that the handler has not seen the request yet. The next two checks show that it
    // is held, not dropped: the client has held requests, and the total has grown by at least the
    // size of the request.
    QCOMPARE(storedBytes.value(41), 0);
    QVERIFY(server->relayStreamLanes()->holdsRequests(41));
    QVERIFY(server->relayStreamLanes()->totalBytes() >= before + requestBytes - 1);
    QCoreApplication::processEvents();
    QVERIFY(server->midClientById(41));

    relay.peer.setReadBufferSize(0);
    QList<packetTcp> frames;
    // Counts the code-20 answers alone, as other frames could come in between; those are removed
    // before the numbers are compared.
    auto twenty = [&] {
        return std::count_if(frames.cbegin(), frames.cend(),
                             [](const packetTcp &frame) { return frame.subcode == 20; });
    };
    QVERIFY(DtlsTestClient::waitFor(
        [&] {
            relay.readFrames(frames);
            return twenty() == blocks + 1;
        },
        30000));
    frames.erase(std::remove_if(frames.begin(), frames.end(),
                                [](const packetTcp &frame) { return frame.subcode != 20; }),
                 frames.end());
    QVERIFY(server->midClientById(41));
    QCOMPARE(storedBytes.value(41), requestBytes);
    // Frame 0 must carry packet number 1 and so on up to 31, so the large request was answered
    // after all the blocks asked before it.
    for (int i = 0; i < frames.size(); ++i)
        QCOMPARE(int(frames.at(i).clientPN), i + 1);
    QCOMPARE(frames.last().payload, "W:" + QByteArray::number(requestBytes));
    QFile log(Logger::logFilePath(QStringLiteral("Route")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.seek(logFrom));
    // The session must not have been refused on the way, not even with a line in the log.
    QVERIFY(!log.readAll().contains("cannot be served"));
    SingleShot::setHandler(20, nullptr);
    server->setRelaySocket(nullptr);
}

void tst_dbmanagerrouting::slowRelayConnectionHoldsOnlyTheAskingClient()
{
    // In TCP relay mode a client whose answers wait on a relay connection that takes them slowly
    // has its further requests held once they pass its bound, while another client of the same
    // connection is still served and its answer goes onto the connection in its turn, not
    // behind all of the first one's. Once the relay reads, every request has its answer, in
    // order, nothing lost.
    TcpPair relay;
    QVERIFY(relayThatReadsNothing(relay, 1));
    constexpr int requests = 80; // some 16 MiB of answers
    askBlocks(relay, requests);
    QVERIFY(answered.value(41) < requests);
    // The lower end of the range: the client must have been served at least as many blocks of 200
    // KiB as fit into the unsent limit, so its requests may not be held too early.
    QVERIFY(answered.value(41) >= int(TcpClient::unsentLimit / (200 * 1024)));
    // Client 42 asks while 41 is being held, and the count right after the call shows that it was
    // served at once.
    server->relayFrameReceived(PacketFields(Enums::RC_FromClient, 20, 1, 42, "B1"), relay.client);
    QCOMPARE(answered.value(42), 1);

    relay.peer.setReadBufferSize(0);
    QList<packetTcp> frames;
    QVERIFY(DtlsTestClient::waitFor(
        [&] {
            relay.readFrames(frames);
            int twenty = 0;
            for (const packetTcp &f2 : frames)
                twenty += f2.subcode == 20;
            // The 80 answers of client 41 and the one of client 42.
            return twenty == requests + 1;
        },
        30000));
    QCOMPARE(answered.value(41), requests);
    int k = 0;
    // Positions in the stream of client 42's answer and of client 41's last one; -1 means not
    // seen. The first must be smaller than the second, which proves that 42 did not have to wait
    // for all of 41's blocks.
    int bAt = -1;
    int lastA = -1;
    for (int i = 0; i < frames.size(); ++i) {
        const packetTcp &frame = frames.at(i);
        QCOMPARE(int(frame.code), int(Enums::RC_ToClient));
        if (frame.subcode != 20)
            continue;
        if (frame.clientId == 42) {
            bAt = i;
            QVERIFY(frame.payload == blockAnswer("B1"));
            continue;
        }
        // k is the packet number that must come next from client 41, so a lost, doubled or swapped
        // answer fails at that very frame.
        ++k;
        QCOMPARE(int(frame.clientId), 41);
        QCOMPARE(int(frame.clientPN), k);
        QVERIFY(frame.payload == blockAnswer("A" + QByteArray::number(k)));
        lastA = i;
    }
    QCOMPARE(k, requests);
    QVERIFY2(bAt >= 0 && bAt < lastA, "the second client's answer waited for all of the first's");
    SingleShot::setHandler(20, nullptr);
    server->setRelaySocket(nullptr);
}

// One connection plays both LAN client 2 and the relay, so a stray TCP answer on either path would
// reach the same peer. LAN id 3 is in no table, and id 2 is known on the LAN but not as an
// internet client, which is tried in both relay modes.
void tst_dbmanagerrouting::unknownClientGetsNothing()
{
    TcpPair pair;
    QVERIFY(pair.open());
    server->addTcpClient(2, pair.client);
    server->setRelaySocket(pair.client);
    server->processRequest(3, false, 4, 1, "1||;L||;0");
    server->processRequest(2, true, 4, 1, "1||;L||;0");
    server->setRelayOverDtls(false);
    server->processRequest(2, true, 4, 1, "1||;L||;0");
    packetTcp extra;
    QVERIFY(!pair.readFrame(extra, 200));
    QVERIFY(f.sent.isEmpty());
    server->takeTcpClient(2);
    server->setRelaySocket(nullptr);
}

// While stopped, the server neither answers nor records a subscription. The same request is
// answered once the flag is off again, which proves that the silence came from the stop and not
// from the request.
void tst_dbmanagerrouting::stoppedServerServesNothing()
{
    server->addLanClient(4, new VirtClient(4, QStringLiteral("127.0.0.1"), 5000, server));
    server->setStopped(true);
    server->processRequest(4, false, 4, 1, "1||;L||;0");
    QVERIFY(f.sent.isEmpty());
    QVERIFY(server->subscriptions().isEmpty());
    server->setStopped(false);
    server->processRequest(4, false, 4, 1, "1||;L||;0");
    QCOMPARE(f.sent.size(), 1);
}

void tst_dbmanagerrouting::slotsInvokedByNameAcrossThreads()
{
    server->addLanClient(5, new VirtClient(5, QStringLiteral("127.0.0.1"), 5000, server));
    server->addLanClient(6, new VirtClient(6, QStringLiteral("127.0.0.1"), 5001, server));
    QThread thread;
    // From here on the slots run in the other thread. The spies record in the thread that emits,
    // so their counts are read only after thread.wait() below.
    server->moveToThread(&thread);
    QSignalSpy exits(server, &DBManager::ClientExit);
    QSignalSpy finished(server, &DBManager::Finished);
    QSignalSpy logData(server, &DBManager::LogData);
    thread.start();

    // As the window does it: queued invocations by slot name, the stop as a blocking one.
    QVERIFY(QMetaObject::invokeMethod(server, "send", Q_ARG(uchar, 5), Q_ARG(bool, false),
                                      Q_ARG(uchar, 0), Q_ARG(Enums::RCode, Enums::RCode(3)),
                                      Q_ARG(QString, QStringLiteral("17||;Hello"))));
    // The types named in Q_ARG must match the slot's parameters, and a queued call also needs them
    // registered. Otherwise invokeMethod returns false and the QVERIFY around it fails.
    QVERIFY(QMetaObject::invokeMethod(server, "cleanLANClients",
                                      Q_ARG(QList<quint8>, QList<quint8>{6}), Q_ARG(bool, false)));
    QVERIFY(QMetaObject::invokeMethod(server, "getLog", Q_ARG(qint64, 0), Q_ARG(qint64, 1)));
    QVERIFY(QMetaObject::invokeMethod(server, "setStopped", Q_ARG(bool, true)));
    // Calls queued for one object run in the order they were posted, so when this blocking call
    // returns, the four before it are done as well.
    QVERIFY(QMetaObject::invokeMethod(server, "preparingToDie", Qt::BlockingQueuedConnection));
    // Back to the test's thread (only the owning thread may push it), so cleanup can delete it.
    QThread *testThread = QThread::currentThread();
    QMetaObject::invokeMethod(
        server, [this, testThread] { server->moveToThread(testThread); },
        Qt::BlockingQueuedConnection);
    // The blocking call above makes sure that the server has left the thread before its event loop
    // is told to end.
    thread.quit();
    QVERIFY(thread.wait(5000));

    QCOMPARE(f.sent.size(), 3);
    QCOMPARE(f.sent.at(0).path, DBManager::DatagramPath::Lan);
    QCOMPARE(int(f.sent.at(0).code), 3);
    QCOMPARE(f.sent.at(0).payload, QByteArray("17||;Hello"));
    // The stop tells client 5 (client 6 was told by the window), then says goodbye to the relay
    // in DTLS mode.
    QCOMPARE(f.sent.at(1).path, DBManager::DatagramPath::Lan);
    QCOMPARE(int(f.sent.at(1).clientId), 5);
    QCOMPARE(f.sent.at(1).payload, QByteArray("16||;The project has been stopped on the server"));
    QCOMPARE(f.sent.at(2).path, DBManager::DatagramPath::Relay);
    QCOMPARE(int(f.sent.at(2).code), int(Enums::RC_ManagerBye));
    QCOMPARE(f.sent.at(2).payload, QByteArray("{\"N\":\"Route\"}"));
    QCOMPARE(exits.count(), 2); // client 6 by the window, client 5 by the stop
    QCOMPARE(finished.count(), 1);
    QCOMPARE(logData.count(), 1); // the log table is not open: an empty answer
    QVERIFY(server->lanClientCount() == 0);
}

// The part size is one value for all of packetUdp, and the constructor of a DBManager sets it from
// its settings, so the one created last decides. A setting of 0 falls back to 1000.
void tst_dbmanagerrouting::partSizeSettingFeedsDatagrams()
{
    Settings zero;
    zero.ups = 0; // used to divide by zero
    DBManager a(dbOwn(), fileStorage(), 0, zero);
    QCOMPARE(packetUdp::partSize(), 1000);
    Settings small;
    small.ups = 100;
    DBManager b(dbOwn(), fileStorage(), 0, small);
    QCOMPARE(packetUdp::partSize(), 100);
    packetUdp p(5, 1, QByteArray(4000, 'q'));
    QVERIFY(!p.toDatagrams(16, 50).isEmpty());
    // Creating a server with default settings also puts the shared value back to 1000, so later
    // tests do not run with parts of 100.
    Settings defaults;
    DBManager c(dbOwn(), fileStorage(), 0, defaults);
    QCOMPARE(packetUdp::partSize(), 1000);
}

// The limit is 64 MiB, 67108864 bytes, and still belongs to the accepted lengths; one byte more is
// refused, as is any negative length tried here.
void tst_dbmanagerrouting::frameLengths_data()
{
    QTest::addColumn<qint32>("length");
    QTest::addColumn<int>("status");
    QTest::newRow("negative") << qint32(-1) << int(FrameReader::Status::Invalid);
    QTest::newRow("most negative") << qint32(INT_MIN) << int(FrameReader::Status::Invalid);
    QTest::newRow("64 MiB + 1") << qint32(64 * 1024 * 1024 + 1)
                                << int(FrameReader::Status::Invalid);
    QTest::newRow("largest int") << qint32(INT_MAX) << int(FrameReader::Status::Invalid);
    // An accepted length with just the three bytes of the test behind it: the reader asks for more
    // and does not report an error.
    QTest::newRow("64 MiB is waited for")
        << qint32(64 * 1024 * 1024) << int(FrameReader::Status::Incomplete);
    // A length of zero is a complete frame with an empty body, whatever bytes follow it.
    QTest::newRow("zero") << qint32(0) << int(FrameReader::Status::Frame);
}

void tst_dbmanagerrouting::frameLengths()
{
    QFETCH(qint32, length);
    QFETCH(int, status);
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out << length;
    // Three bytes after the prefix, far fewer than the large lengths announce, so those rows
    // cannot be complete.
    data.append("abc");
    QBuffer device(&data);
    QVERIFY(device.open(QIODevice::ReadOnly));
    qint32 pending = 0;
    QByteArray body;
    QCOMPARE(int(FrameReader::readFrame(device, pending, body)), status);
    // The two functions must agree: a length counts as acceptable whether its frame is complete or
    // still waited for.
    QCOMPARE(FrameReader::isAcceptableLength(length), status != int(FrameReader::Status::Invalid));
}

void tst_dbmanagerrouting::framesSplitAndJoined()
{
    // Two frames written at once, read in pieces: every complete frame is taken.
    const QByteArray first = packetTcp(4, 1, "one").toFrame();
    const QByteArray second = packetTcp(5, 2, "two").toFrame();
    const QByteArray all = first + second;
    QBuffer device;
    QVERIFY(device.open(QIODevice::ReadWrite));
    qint32 pending = 0;
    QByteArray body;
    QList<QByteArray> bodies;
    // Pieces of three bytes are shorter than the 4-byte length, so even the length arrives split:
    // the first piece brings three of its bytes, the second the last one and the start of the
    // body.
    for (int i = 0; i < all.size(); i += 3) {
        // A QBuffer has a single position for reading and writing. It is saved, the piece goes on
        // at the end, and the position is put back so that the reader continues where it stopped.
        const qint64 pos = device.pos();
        device.seek(device.size());
        device.write(all.mid(i, 3));
        device.seek(pos);
        FrameReader::Status s;
        // Reads on until no complete frame is left, because one piece can end the first frame and
        // begin the second. pending and body live outside the loop to carry the unfinished frame
        // over.
        while ((s = FrameReader::readFrame(device, pending, body)) == FrameReader::Status::Frame)
            bodies << body;
        // After each piece, the last one included, the reader must be waiting for more and must
        // not have taken body bytes for a bad length.
        QCOMPARE(int(s), int(FrameReader::Status::Incomplete));
    }
    QCOMPARE(bodies.size(), 2);
    // The reader hands out the body without the length, so the first 4 bytes of the written frame
    // are left out of the comparison.
    QCOMPARE(bodies.at(0), first.mid(4));
    QCOMPARE(bodies.at(1), second.mid(4));
}

QTEST_GUILESS_MAIN(tst_dbmanagerrouting)
#include "tst_dbmanagerrouting.moc"
