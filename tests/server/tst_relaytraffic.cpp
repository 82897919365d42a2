// The relay's datagrams for internet clients, below the DTLS layer: the internet login, the
// relay's acknowledgement, packet order (modulo 256), resend requests and the send interval,
// pings, the relay's client list, a login over a running session, reassembly and its deadline,
// and the headers that are dropped. Datagrams go in through relayDatagramReceived and leave
// through the server's datagram tap (relay path).

#include "core/clock.h"
#include "server/packetudp.h"
#include "tests/support/loadedserver.h"
#include "tests/support/noise.h"

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>

namespace {

using Sent = SentDatagram;

// Each datagram fed to the server comes from this one address and port. A session's record takes
// both from the login datagram, which the first test checks.
const QString relayAddress = QStringLiteral("127.0.0.9");
constexpr quint16 relayPort = 9100;

QByteArray loginJson(const QString &login, const QString &password)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("Login"), login},
                                     {QStringLiteral("Password"), password},
                                     {QStringLiteral("Comp"), QStringLiteral("box")},
                                     {QStringLiteral("AuthEmpty"), QStringLiteral("0")},
                                     {QStringLiteral("V"), QStringLiteral("6.0.6")},
                                     {QStringLiteral("OS"), QStringLiteral("2")}})
        .toJson(QJsonDocument::Compact);
}

// The datagrams of a relay message with a client's header.
QList<QByteArray> fromRelay(qint8 code, qint8 subcode, quint8 pn, quint8 id,
                            const QByteArray &payload, int partSize = 1000, int interval = 16,
                            int ping = 40)
{
    // The empty list stands where a choice of parts could go, so all parts come out. The part size
    // is given with the call, which lets a test cut one message small while the others keep the
    // default of 1000 bytes.
    return packetUdp(code, subcode, pn, id, payload).toDatagrams(interval, ping, {}, partSize);
}

// Bytes that do not compress away (a fixed sequence, so every run cuts the same parts).
QByteArray varied(int n)
{
    return incompressibleBytes(n);
}

} // namespace

// The tests share one server fixture, but init loads a fresh project before each test and each
// data row. Many tests write straight into the VirtClient record after logging in, to start from a
// known packet number, interval or kept answer instead of building that state with traffic.
class tst_relaytraffic : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void internetLoginAcceptedAndAnswered();
    void loginRefusedOrIgnored_data();
    void loginRefusedOrIgnored();
    void packetOrder_data();
    void packetOrder();
    void resendRequestDoublesTheInterval();
    void twentyRequestsHalveTheInterval();
    void pingUpdatesTheLastPacketOnly();
    void relayClientList_data();
    void relayClientList();
    void loginOverARunningSessionEndsIt();
    void multiPartMessage();
    void droppedHeaders_data();
    void droppedHeaders();
    void notificationLeavesTheAnswerARepeatGets();

private:
    // Hands the datagrams over one after another in the caller's thread. Tests read the sent
    // datagrams and the client record right after it, without running an event loop, so they rely
    // on the server finishing its work within the call.
    void feed(const QList<QByteArray> &datagrams);
    // Logs in internet client id; its record.
    VirtClient *login(quint8 id);
    // Builds a new list at each call from what the tap holds since the last f.sent.clear().
    // Without that clear before the step under test, the three datagrams of the login would be
    // counted too.
    QList<Sent> relaySent() const { return f.sentOn(DBManager::DatagramPath::Relay); }
    // Counts log rows with the given action, or gives -1 when the query fails. Callers compare the
    // count before and after a step, because the logins of the test may have written rows of their
    // own.
    int sessionRows(int action);

    LoadedServer f;
    // Grows with each init, so the projects are named Net1, Net2 and so on, and no test or data
    // row loads a project under a name already used in this run.
    int projectCount = 0;
};

void tst_relaytraffic::initTestCase()
{
    QVERIFY(f.prepare());
}

void tst_relaytraffic::init()
{
    QStringList statements = ProjectFixture::defaultStatements();
    // The order of these two statements matters: the row can only be inserted once the table
    // exists. Both run after the default statements.
    statements << QStringLiteral("CREATE TABLE t0_1 (f0 INTEGER PRIMARY KEY, f1 TEXT, f2 INTEGER)")
               << QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('1', 1)");
    dbOwn project = LoadedServer::projectNamed(QStringLiteral("Net%1").arg(++projectCount));
    project.chat = false;
    QVERIFY(f.load(project, LoadedServer::defaultStructure(), statements));
    // Must follow load, as it is set on the server just loaded. The logins here send version 6.0.6
    // and are accepted with this list empty.
    f.server->setAcceptedVersions({});
}

void tst_relaytraffic::cleanup()
{
    // Some tests fix the clock at a chosen moment. Qt Test runs cleanup after a failed test as
    // well, so a fixed time never reaches the next test.
    Clock::reset();
    f.stop();
}

void tst_relaytraffic::feed(const QList<QByteArray> &datagrams)
{
    for (const QByteArray &d : datagrams)
        f.server->relayDatagramReceived(d, relayAddress, relayPort);
}

VirtClient *tst_relaytraffic::login(quint8 id)
{
    // The login takes packet number 1, so a following request has to be numbered from there, as
    // with 2 in the first test, or the test first sets lastPacketNumber itself. A lower number
    // would be dropped as old.
    feed(fromRelay(107, 2, 1, id, loginJson(QStringLiteral("ann"), QStringLiteral("secret"))));
    // Null when the server has no session under the id, so callers check the result before they
    // use it.
    return f.server->midClientById(id);
}

int tst_relaytraffic::sessionRows(int action)
{
    QSqlQuery q(f.server->dataLogDatabase());
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM log WHERE action = %1").arg(action)) ||
        !q.next())
        return -1;
    return q.value(0).toInt();
}

void tst_relaytraffic::internetLoginAcceptedAndAnswered()
{
    // The spy has to exist before the login, since it records only signals emitted after it was
    // made.
    QSignalSpy enter(f.server, &DBManager::ClientEnter);
    VirtClient *client = login(5);
    QVERIFY(client);
    QCOMPARE(client->address, relayAddress);
    QCOMPARE(client->port, relayPort);
    // The login itself counts as a request. Tests that count requests from zero must therefore
    // reset this field first.
    QCOMPARE(client->requestCount, quint8(1));
    QCOMPARE(enter.count(), 1);
    // The relay's acknowledgement (id 0), the wrapped accept answer, the client list.
    const QList<Sent> sent = relaySent();
    QCOMPARE(sent.size(), 3);
    QCOMPARE(sent.at(0).code, qint8(110));
    QCOMPARE(sent.at(0).clientId, quint8(0));
    QCOMPARE(sent.at(0).clientPN, quint8(1));
    QCOMPARE(sent.at(0).payload, QByteArray("110"));
    // An answer to an internet client travels inside code 106: its own code moves to the subcode,
    // and the client id tells whose it is. The acknowledgement before it carries id 0 instead and
    // only echoes the packet number.
    QCOMPARE(sent.at(1).code, qint8(106));
    QCOMPARE(sent.at(1).subcode, qint8(2));
    QCOMPARE(sent.at(1).clientId, quint8(5));
    QCOMPARE(QJsonDocument::fromJson(sent.at(1).payload).object().value("CID").toString(),
             QStringLiteral("5"));
    QCOMPARE(sent.at(2).code, qint8(108));
    QCOMPARE(QJsonDocument::fromJson(sent.at(2).payload).object().value("CI").toString(),
             QStringLiteral("5"));
    QCOMPARE(client->lastAnswer.subcode, qint8(2));

    // A request: acknowledged, then answered wrapped with its own code and number.
    f.sent.clear();
    feed(fromRelay(107, 4, 2, 5, "|||"));
    QVERIFY(relaySent().size() >= 2);
    QCOMPARE(relaySent().at(0).code, qint8(110));
    QCOMPARE(relaySent().at(1).code, qint8(106));
    QCOMPARE(relaySent().at(1).subcode, qint8(4));
    QCOMPARE(relaySent().at(1).clientPN, quint8(2));
    QCOMPARE(relaySent().at(1).clientId, quint8(5));
    QCOMPARE(relaySent().at(1).interval, quint8(16));
}

void tst_relaytraffic::loginRefusedOrIgnored_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("answer"); // 0: none
    QTest::newRow("wrong password: -100")
        << loginJson(QStringLiteral("ann"), QStringLiteral("nope")) << -100;
    QTest::newRow("not JSON: no answer") << QByteArray("{{") << 0;
    QTest::newRow("empty object: no answer") << QByteArray("{}") << 0;
}

void tst_relaytraffic::loginRefusedOrIgnored()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, answer);
    feed(fromRelay(107, 2, 1, 6, payload));
    QCOMPARE(f.server->midClientCount(), 0);
    // Acknowledgements (110) go out for these messages as well, so only the wrapped answers are
    // collected and counted.
    QList<Sent> answers;
    for (const Sent &s : relaySent())
        if (s.code == 106)
            answers << s;
    QCOMPARE(answers.size(), answer == 0 ? 0 : 1);
    if (answer != 0) {
        QCOMPARE(int(answers.at(0).subcode), answer);
        QCOMPARE(answers.at(0).clientId, quint8(6));
        // A refusal leaves at interval 1, although the login's own header asked for 16.
        QCOMPARE(answers.at(0).interval, quint8(1));
    }
    // Requests of a client the server does not know are ignored (the relay is acknowledged).
    f.sent.clear();
    feed(fromRelay(107, 4, 2, 6, "|||"));
    for (const Sent &s : relaySent())
        QCOMPARE(s.code, qint8(110));
}

void tst_relaytraffic::packetOrder_data()
{
    // The order goes by the distance forward modulo 256. From 255 to 1 it is 2 steps, so 1 is
    // newer; from 255 to 250 it is 251 steps, so 250 is older. An equal number is handled again
    // because it may be a repeat whose kept answer is wanted.
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("pn");
    QTest::addColumn<bool>("handled");
    QTest::addColumn<bool>("answerKept");
    QTest::newRow("older dropped") << 5 << 107 << 4 << false << true;
    QTest::newRow("newer handled, kept answer forgotten") << 5 << 107 << 6 << true << false;
    QTest::newRow("1 after 255 is newer") << 255 << 107 << 1 << true << false;
    QTest::newRow("255 after 1 is older") << 1 << 107 << 255 << false << true;
    QTest::newRow("250 after 255 is older") << 255 << 107 << 250 << false << true;
    QTest::newRow("the same number again is handled") << 5 << 107 << 5 << true << true;
    QTest::newRow("the same number with 110 dropped") << 5 << 110 << 5 << false << true;
    QTest::newRow("a newer resend request keeps the answer") << 5 << 99 << 6 << true << true;
    // Number 0 is handled even after 5 and leaves the kept answer alone, but the record then holds
    // 0 as its last number.
    QTest::newRow("number 0 skips the order") << 5 << 107 << 0 << true << true;
}

void tst_relaytraffic::packetOrder()
{
    QFETCH(int, last);
    QFETCH(int, code);
    QFETCH(int, pn);
    QFETCH(bool, handled);
    QFETCH(bool, answerKept);
    VirtClient *client = login(5);
    QVERIFY(client);
    client->lastPacketNumber = quint8(last);
    // The payload is a marker: if it is still there after the datagram, the order rule did not
    // clear the kept answer.
    client->lastAnswer = packetUdp(106, 4, quint8(last), 5, "kept");
    // This signal serves as the sign that a packet was handled. It comes for handled packets, also
    // for those without an answer, and not for dropped ones.
    QSignalSpy params(f.server, &DBManager::ClientParamsChanged);
    f.sent.clear();
    // Request 7 is answered by nothing, so only the order rule touches the kept answer.
    feed(fromRelay(qint8(code), code == 99 ? 0 : 7, quint8(pn), 5, code == 99 ? "0" : "x"));
    QCOMPARE(!params.isEmpty(), handled);
    QCOMPARE(client->lastPacketNumber, quint8(handled ? pn : last));
    QCOMPARE(client->lastAnswer.payload == "kept", answerKept);
    // A packet dropped for its number is not even acknowledged to the relay.
    if (!handled)
        QVERIFY(relaySent().isEmpty());
    if (code == 99 && handled) {
        QCOMPARE(relaySent().last().payload, QByteArray("kept"));
        QCOMPARE(relaySent().last().parts, QList<quint16>{0});
    }
}

// A resend request names the missing parts of the kept answer. Below 32 the interval doubles
// first, here 16 to 32, and the parts then leave at the new interval.
void tst_relaytraffic::resendRequestDoublesTheInterval()
{
    VirtClient *client = login(5);
    client->sendInterval = 16;
    client->lastPacketNumber = 3;
    client->lastAnswer = packetUdp(106, 4, 3, 5, QByteArray(4000, 'a'));
    QSignalSpy params(f.server, &DBManager::ClientParamsChanged);
    f.sent.clear();
    feed(fromRelay(99, 0, 4, 5, "1,3"));
    QCOMPARE(client->sendInterval, quint8(32));
    // The first signal belongs to the received packet and still carries 16; the second reports the
    // doubled interval.
    QCOMPARE(params.count(), 2);
    QCOMPARE(params.at(0).at(3).value<uchar>(), uchar(16));
    QCOMPARE(params.at(1).at(3).value<uchar>(), uchar(32));
    QCOMPARE(params.at(1).at(2).toBool(), true);
    QCOMPARE(params.at(1).at(4).value<uchar>(), uchar(100));
    const Sent resent = relaySent().last();
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    QCOMPARE(resent.parts, (QList<quint16>{1, 3}));
    QCOMPARE(resent.interval, quint8(32));
    QCOMPARE(resent.payload, client->lastAnswer.payload);
    // The login had left the count at 1, so the resend request has set it back: the run of
    // requests that leads to a shorter interval starts again.
    QCOMPARE(client->requestCount, quint8(0));
    // 32 is not doubled again; an empty list does nothing.
    feed(fromRelay(99, 0, 5, 5, "2"));
    QCOMPARE(client->sendInterval, quint8(32));
    client->sendInterval = 40;
    f.sent.clear();
    params.clear();
    // A lone comma splits into empty parts only, so no part is asked for. The packet is still
    // handled and acknowledged, but the interval stays at 40 and nothing is resent.
    feed(fromRelay(99, 0, 6, 5, ","));
    QCOMPARE(client->sendInterval, quint8(40));
    QCOMPARE(params.count(), 1);
    QCOMPARE(relaySent().size(), 1); // only the acknowledgement
}

void tst_relaytraffic::twentyRequestsHalveTheInterval()
{
    VirtClient *client = login(5);
    client->sendInterval = 16;
    // Without this the login's own request would count, the interval would halve at the 19th
    // request, and the count would end at 1 instead of 0.
    client->requestCount = 0;
    QSignalSpy params(f.server, &DBManager::ClientParamsChanged);
    // The first number repeats that of the login, which is allowed, so all twenty packets are
    // handled. Request 7 gets no answer.
    for (int pn = 1; pn <= 20; ++pn)
        feed(fromRelay(107, 7, quint8(pn), 5, "x"));
    QCOMPARE(client->sendInterval, quint8(8));
    QCOMPARE(client->requestCount, quint8(0));
    // One signal for each packet, all with 16: the twentieth is emitted before its request halves
    // the interval to 8.
    QCOMPARE(params.count(), 20);
    for (const auto &p : params)
        QCOMPARE(p.at(3).value<uchar>(), uchar(16));
}

void tst_relaytraffic::pingUpdatesTheLastPacketOnly()
{
    VirtClient *client = login(5);
    const QDateTime start = QDateTime::currentDateTime();
    Clock::setNow(start);
    // Both times start equal, so after the clock moves 3000 ms the ping shows which of them it
    // touches.
    client->lastPacket = client->lastRequest = start;
    Clock::advance(3000);
    f.sent.clear();
    feed(fromRelay(107, 112, 0, 5, "ping"));
    QCOMPARE(client->lastPacket, start.addMSecs(3000));
    QCOMPARE(client->lastRequest, start);
    for (const Sent &s : relaySent())
        QCOMPARE(s.code, qint8(110)); // acknowledged, never answered
}

void tst_relaytraffic::relayClientList_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QList<quint8>>("left");
    QTest::newRow("3,5 drops 4 only") << QByteArray("3,5") << QList<quint8>{3, 5};
    QTest::newRow("empty list drops all") << QByteArray() << QList<quint8>{};
    QTest::newRow("unknown ids change nothing") << QByteArray("3,4,5,9") << QList<quint8>{3, 4, 5};
    // Splitting this list gives empty text around the 4. Those parts must not count as ids, so
    // sessions 3 and 5 end and 4 stays.
    QTest::newRow("empty parts skipped") << QByteArray(",4,,") << QList<quint8>{4};
}

void tst_relaytraffic::relayClientList()
{
    QFETCH(QByteArray, list);
    QFETCH(QList<quint8>, left);
    for (quint8 id : {3, 4, 5})
        QVERIFY(login(id));
    // Made after the three logins, since a login sends a client list of its own.
    QSignalSpy lists(f.server, &DBManager::clientListReady);
    const int exits = sessionRows(1000);
    // A list from the relay itself: code 108 with client id 0. Sessions whose ids it does not name
    // are ended, each with one log row of action 1000, so "3,5" adds one row and an empty list
    // three.
    feed(fromRelay(108, 0, 0, 0, list));
    QList<quint8> ids;
    for (quint8 id : {3, 4, 5})
        if (f.server->midClientById(id))
            ids << id;
    QCOMPARE(ids, left);
    QCOMPARE(sessionRows(1000) - exits, 3 - left.size());
    QCOMPARE(lists.count(), 0); // the relay is not told what it said
}

void tst_relaytraffic::loginOverARunningSessionEndsIt()
{
    VirtClient *old = login(5);
    QVERIFY(old);
    // Read before the second login, because that login ends the session the pointer belongs to;
    // the pointer is not used afterwards.
    const quint64 mark = old->handled.sessionMark();
    const int removed = sessionRows(1003);
    QSignalSpy lists(f.server, &DBManager::clientListReady);
    f.sent.clear();
    feed(fromRelay(107, 2, 9, 5, loginJson(QStringLiteral("ann"), QStringLiteral("secret"))));
    QCOMPARE(sessionRows(1003) - removed, 1);
    // The notice that ends the session it came over, then the login's own answer: a new
    // session under the id, and one client list, with it.
    QList<int> answers;
    for (const Sent &s : relaySent()) {
        if (s.code != 106)
            continue;
        answers << s.subcode;
        if (s.subcode == 3)
            QCOMPARE(s.payload, QByteArray("16||;The session has been replaced by a new login"));
    }
    // The order matters: the notice for the old session has to leave before the answer that opens
    // the new one under the same id.
    QCOMPARE(answers, (QList<int>{3, 2}));
    const VirtClient *session = f.server->midClientById(5);
    QVERIFY(session);
    QVERIFY(session->handled.sessionMark() > mark);
    QCOMPARE(lists.count(), 1);
}

void tst_relaytraffic::multiPartMessage()
{
    VirtClient *client = login(5);
    client->lastPacketNumber = 0;
    const QDateTime start = QDateTime::currentDateTime().toUTC();
    Clock::setNow(start.toLocalTime());
    // A batch padded after a zero byte, in three parts; ping 100, interval 16.
    const QByteArray payload = QByteArray("|||") + '\0' + varied(1500);
    // The part size is a third of the compressed size, rounded up so that no fourth part is left
    // over: 1531 bytes give (1531 + 2) / 3 = 511, and three parts of 511 hold them.
    const int compressed = qCompress(payload, 9).size();
    const QList<QByteArray> parts = fromRelay(107, 4, 8, 5, payload, (compressed + 2) / 3, 16, 100);
    QCOMPARE(parts.size(), 3);
    f.sent.clear();
    feed({parts.at(0)});
    // The two parts still to come at the interval, then four intervals and the ping time.
    QCOMPARE(client->reassembly.deadline(), start.addMSecs(2 * 16 + 4 * 16 + 100));
    QVERIFY(relaySent().isEmpty()); // not acknowledged
    feed({parts.at(2)});
    // After the deadline the sweep asks the relay for the missing part of client 5.
    Clock::advance(250);
    // The first part set the deadline 32 + 64 + 100 = 196 ms after the start, so 250 ms are past
    // it. The slot is called by name and directly, which runs the sweep at once without waiting
    // for a timer.
    QVERIFY(QMetaObject::invokeMethod(f.server, "reassemblyTimeout", Qt::DirectConnection));
    QCOMPARE(relaySent().size(), 1);
    QCOMPARE(relaySent().at(0).code, qint8(99));
    QCOMPARE(relaySent().at(0).clientId, quint8(5));
    // Part numbers start at 0, so this is the middle one of the three.
    QCOMPARE(relaySent().at(0).payload, QByteArray("1"));
    f.sent.clear();
    feed({parts.at(1)});
    QVERIFY(client->reassembly.idle());
    // The last missing part completes the message although it comes after the deadline. The answer
    // is the only datagram: a message in several parts gets no acknowledgement, before or after it
    // is complete.
    QCOMPARE(relaySent().size(), 1);
    QCOMPARE(relaySent().at(0).code, qint8(106));
    QCOMPARE(relaySent().at(0).subcode, qint8(4));
    QCOMPARE(relaySent().at(0).clientPN, quint8(8));
}

void tst_relaytraffic::droppedHeaders_data()
{
    QTest::addColumn<QByteArray>("datagram");
    // A valid one-part message that the rows below spoil in one place each. Writing to a copy does
    // not change this one, as QByteArray separates its data at the first write.
    const QByteArray part = fromRelay(107, 4, 2, 5, "|||").first();
    QByteArray magic = part;
    magic[0] = 'X';
    QByteArray negative = part;
    negative[4] = char(-3); // the code
    // Part number 2 of a count of 2.
    QByteArray pastCount = fromRelay(107, 4, 2, 5, varied(3000), 100).first();
    // Count and part number are two bytes each, high byte first. With a count of 2 the valid part
    // numbers are 0 and 1, so 2 is one past the end.
    pastCount[8] = 0;
    pastCount[9] = 2; // the count
    pastCount[12] = 0;
    pastCount[13] = 2; // the part number
    QTest::newRow("foreign magic") << magic;
    QTest::newRow("negative code") << negative;
    QTest::newRow("shorter than a header") << part.left(10);
    QTest::newRow("truncated part") << part.left(part.size() - 2);
    QTest::newRow("multi-part from client id 0")
        << fromRelay(107, 4, 2, 0, varied(3000), 100).first();
    QTest::newRow("multi-part from an unknown client")
        << fromRelay(107, 4, 2, 9, varied(3000), 100).first();
    QTest::newRow("part number 2 of 2") << pastCount;
}

void tst_relaytraffic::droppedHeaders()
{
    QFETCH(QByteArray, datagram);
    VirtClient *client = login(5);
    // The datagrams carry number 2, which is newer than 1. If one is dropped it is therefore for
    // its header and not for its order.
    client->lastPacketNumber = 1;
    f.sent.clear();
    f.server->relayDatagramReceived(datagram, relayAddress, relayPort);
    QVERIFY(relaySent().isEmpty());
    QVERIFY(client->reassembly.idle());
    QCOMPARE(client->lastPacketNumber, quint8(1));
}

void tst_relaytraffic::notificationLeavesTheAnswerARepeatGets()
{
    // A change notification (code 23) for an internet client is not kept in place of the answer
    // of its last request: the repeat of an insert gets that answer again and stores nothing.
    VirtClient *client = login(5);
    QVERIFY(client);
    // Built once and fed twice, so the repeat has the same bytes and the same packet number 2.
    const QList<QByteArray> insert = fromRelay(107, 9, 2, 5, "2||;t2||;1||,Tools||;||;No 1");
    feed(insert);
    // A copy, so that the later comparisons do not depend on what happens to the record's own
    // answer.
    const packetUdp answer = client->lastAnswer;
    QCOMPARE(answer.subcode, qint8(9));
    QCOMPARE(answer.clientPN, quint8(2));
    QSqlQuery count(f.server->database());
    QVERIFY(count.exec("SELECT COUNT(*) FROM t2") && count.next());
    const int rows = count.value(0).toInt();

    f.server->sendToMidClient(106, 23, 0, 5, "{\"action\":\"9\"}", client->sendInterval);
    // The serial identifies the message and is shared by its copies, so equal serials show that
    // the notification did not take the kept answer's place.
    QCOMPARE(client->lastAnswer.serial(), answer.serial());
    f.sent.clear();
    feed(insert);
    const QList<Sent> sent = relaySent();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent.at(0).code, qint8(110));
    QCOMPARE(sent.at(0).clientPN, quint8(2));
    QCOMPARE(sent.at(1).code, qint8(106));
    QCOMPARE(sent.at(1).subcode, qint8(9));
    QCOMPARE(sent.at(1).clientPN, quint8(2));
    QCOMPARE(sent.at(1).payload, answer.payload);
    QVERIFY(count.exec("SELECT COUNT(*) FROM t2") && count.next());
    // The count was taken after the first insert, so an unchanged number shows that the repeat was
    // served from the kept answer and not carried out again.
    QCOMPARE(count.value(0).toInt(), rows);
}

QTEST_GUILESS_MAIN(tst_relaytraffic)
#include "tst_relaytraffic.moc"
