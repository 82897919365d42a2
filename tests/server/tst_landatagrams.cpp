// LAN datagram clients of a project server, below the DTLS layer: the login and its answers,
// client ids, the reader's header and packet-number rules, reassembly with resend requests, the
// adaptive send interval and the ping. Datagrams go in through the listener's slot and leave
// through the server's datagram tap.

#include "core/clock.h"
#include "core/translator.h"
#include "server/packetcodec.h"
#include "tests/support/loadedserver.h"

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSqlQuery>

namespace {

using Sent = SentDatagram;

const QString peer = QStringLiteral("127.0.0.1");

QByteArray loginJson(const QString &login, const QString &password, const QString &version,
                     const QString &authEmpty = QStringLiteral("0"),
                     const QString &os = QStringLiteral("2"),
                     const QString &comp = QStringLiteral("box"))
{
    return QJsonDocument(QJsonObject{{QStringLiteral("Login"), login},
                                     {QStringLiteral("Password"), password},
                                     {QStringLiteral("Comp"), comp},
                                     {QStringLiteral("AuthEmpty"), authEmpty},
                                     {QStringLiteral("V"), version},
                                     {QStringLiteral("OS"), os}})
        .toJson(QJsonDocument::Compact);
}

// The datagrams of one message, cut into parts of `size` bytes.
QList<QByteArray> datagramsOf(qint8 code, quint8 pn, quint8 id, const QByteArray &payload,
                              int size = 1000, int ping = 40)
{
    return packetUdp(code, 0, pn, id, payload).toDatagrams(16, ping, {}, size);
}

// A message cut into exactly `count` parts.
QList<QByteArray> partsOf(qint8 code, quint8 pn, quint8 id, const QByteArray &payload, int count,
                          int ping = 40)
{
    const int compressed = PacketCodec::compress(payload).size();
    return datagramsOf(code, pn, id, payload, (compressed + count - 1) / count, ping);
}

QByteArray noise(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

} // namespace

class tst_landatagrams : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void loginAccepted();
    void loginRefused_data();
    void loginRefused();
    void loginFieldsOfTheOsAndComputer();
    void loginThatIsNotJsonIsIgnored();
    void promoPageOnlyWhenAsked();
    void clientIdsReusedAndExhausted();
    void loginAgainEndsTheSession();

    void requestAcknowledgedAndHandled();
    void packetNumberRules();
    void threePartsOutOfOrderHandledOnce();
    void withheldPartAskedForAgainAfterWaitsThatDouble();
    void newMessageRestartsReassembly();
    void multiPartFromUnknownOrIdZeroDropped();
    void resendDoublesInterval();
    void twentyRequestsHalveInterval();
    void pingEchoed();
    void otherAddressOrPortDropped();
    void malformedDatagramsDropped();

private:
    void feed(const QByteArray &datagram, quint16 port = 5000, const QString &address = peer);
    void feedAll(const QList<QByteArray> &datagrams, quint16 port = 5000);
    // Logs in a client from the port; its id.
    quint8 loginFrom(quint16 port, const QString &login = QStringLiteral("ann"),
                     const QString &password = QStringLiteral("secret"));
    QString projectsRoot() const { return f.projectsRoot(); }

    LoadedServer f;
    int projectCount = 0;
};

void tst_landatagrams::initTestCase()
{
    QVERIFY(f.prepare());
}

void tst_landatagrams::init()
{
    // A fresh project per test: users ann/secret (rights to form 1), bob/pw (no rights) and an
    // empty-credential user.
    QStringList statements = ProjectFixture::defaultStatements();
    statements << QStringLiteral("INSERT INTO t1 (f1, f2, f3, f4) VALUES ('bob', 'pw', 'Bob', '1')")
               << QStringLiteral("INSERT INTO t1 (f1, f2, f3, f4) VALUES (NULL, '', 'Guest', '1')")
               << QStringLiteral("CREATE TABLE t0_1 (f0 INTEGER PRIMARY KEY, f1 TEXT, f2 INTEGER)")
               << QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('1', 1)")
               << QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('7', 1)")
               << QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('1', 3)");
    dbOwn project = LoadedServer::projectNamed(QStringLiteral("Lan%1").arg(++projectCount));
    project.chat = false;
    QVERIFY(f.load(project, LoadedServer::defaultStructure(), statements));
    f.server->setAcceptedVersions({});
}

void tst_landatagrams::cleanup()
{
    Clock::reset();
    f.stop();
}

void tst_landatagrams::feed(const QByteArray &datagram, quint16 port, const QString &address)
{
    QVERIFY(QMetaObject::invokeMethod(f.server, "lanDatagramReceived", Qt::DirectConnection,
                                      Q_ARG(QByteArray, datagram), Q_ARG(QString, address),
                                      Q_ARG(ushort, port)));
}

void tst_landatagrams::feedAll(const QList<QByteArray> &datagrams, quint16 port)
{
    for (const QByteArray &d : datagrams)
        feed(d, port);
}

quint8 tst_landatagrams::loginFrom(quint16 port, const QString &login, const QString &password)
{
    const int before = f.sent.size();
    feedAll(datagramsOf(2, 1, 0, loginJson(login, password, QStringLiteral("6.0.6"))), port);
    for (int i = before; i < f.sent.size(); ++i)
        if (f.sent.at(i).code == 2)
            return f.sent.at(i).clientId;
    return 0;
}

void tst_landatagrams::loginAccepted()
{
    QSignalSpy enter(f.server, &DBManager::ClientEnter);
    f.server->setAcceptedVersions(QStringList{QStringLiteral("6.0.5"), QStringLiteral("6.0.6")});
    feedAll(datagramsOf(
        2, 7, 0,
        loginJson(QStringLiteral("ann"), QStringLiteral("secret"), QStringLiteral("6.0.6"))));
    // The acknowledgement with the new id, the accept answer, then the client list for the relay.
    QCOMPARE(f.sent.size(), 3);
    QCOMPARE(f.sent.at(2).path, DBManager::DatagramPath::Relay);
    QCOMPARE(f.sent.at(2).code, qint8(108));
    QCOMPARE(QJsonDocument::fromJson(f.sent.at(2).payload).object().value("CL").toString(),
             QStringLiteral("1"));
    QCOMPARE(f.sent.at(0).code, qint8(110));
    QCOMPARE(f.sent.at(0).subcode, qint8(110));
    QCOMPARE(f.sent.at(0).clientPN, quint8(7));
    QCOMPARE(f.sent.at(0).clientId, quint8(2));
    QCOMPARE(f.sent.at(0).payload, QByteArray("110"));
    QCOMPARE(f.sent.at(1).code, qint8(2));
    QCOMPARE(f.sent.at(1).clientPN, quint8(7));
    QCOMPARE(f.sent.at(1).interval, quint8(16));
    QCOMPARE(enter.count(), 1);

    const QJsonObject accept = QJsonDocument::fromJson(f.sent.at(1).payload).object();
    QCOMPARE(accept.value("CID").toString(), QStringLiteral("2"));
    QCOMPARE(accept.value("AllowedForms").toString(), QStringLiteral("1,7"));
    QCOMPARE(accept.value("V").toString(), QStringLiteral("6.0"));
    QCOMPARE(accept.value("Chat").toString(), QStringLiteral("0"));
    QCOMPARE(accept.value("PageSize").toString(), QStringLiteral("500"));
    QCOMPARE(
        QString::fromUtf8(QByteArray::fromBase64(accept.value("Struct").toString().toLatin1())),
        f.server->loadedStructureText());
    QVERIFY(accept.contains("Templates") && accept.contains("Resources"));
    QVERIFY(!accept.contains("P"));
    for (const auto &value : accept)
        QVERIFY(value.isString());
    // The user data: the captions of the users object's fields with the user's values.
    const QString userData = accept.value("UserData").toString();
    QVERIFY2(userData.contains(QStringLiteral("Name||,Ann")), qPrintable(userData));
    const QJsonObject storage =
        QJsonDocument::fromJson(
            qUncompress(QByteArray::fromBase64(accept.value("Storage").toString().toLatin1())))
            .object();
    QVERIFY(storage.contains("n") && storage.contains("t") && !storage.contains("p"));

    // The session record and its row in the log table.
    VirtClient *client = f.server->lanClientById(2);
    QVERIFY(client);
    QCOMPARE(client->login, QStringLiteral("ann"));
    QVERIFY(client->password.isEmpty());
    QCOMPARE(client->lastAnswer.code, qint8(2));
    QSqlQuery q(f.server->dataLogDatabase());
    QVERIFY(q.exec(QStringLiteral("SELECT action, user, address, device FROM log")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 2);
    QCOMPARE(q.value(1).toString(), QStringLiteral("ann"));
    QCOMPARE(q.value(2).toString(), QStringLiteral("127.0.0.1:5000"));
    QVERIFY(q.value(3).toString().endsWith(QStringLiteral(" box")));
}

void tst_landatagrams::loginRefused_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("code");
    QTest::addColumn<quint8>("clientId");
    QTest::addColumn<QByteArray>("payload");
    const QString v = QStringLiteral("6.0.6");
    QTest::newRow("old version") << loginJson("ann", "secret", "6.0.4") << -103 << quint8(0)
                                 << QByteArray("6.0.5,6.0.6");
    QTest::newRow("wrong password")
        << loginJson("ann", "nope", v) << -100 << quint8(2) << QByteArray("-100");
    QTest::newRow("unknown user") << loginJson("zed", "x", v) << -100 << quint8(2)
                                  << QByteArray("-100");
    QTest::newRow("empty credentials")
        << loginJson("", "", v) << -100 << quint8(2) << QByteArray("-100");
    QTest::newRow("AuthEmpty as a JSON number")
        << QJsonDocument(QJsonObject{{"Login", ""}, {"Password", ""}, {"AuthEmpty", 1}, {"V", v}})
               .toJson()
        << -100 << quint8(2) << QByteArray("-100");
    QTest::newRow("no rights") << loginJson("bob", "pw", v) << -101 << quint8(2)
                               << QByteArray("-101");
    QTest::newRow("SQL in the login stays a value")
        << loginJson("' OR 1=1 --", "x", v) << -100 << quint8(2) << QByteArray("-100");
}

void tst_landatagrams::loginRefused()
{
    QFETCH(QByteArray, request);
    QFETCH(int, code);
    QFETCH(quint8, clientId);
    QFETCH(QByteArray, payload);
    f.server->setAcceptedVersions(QStringList{QStringLiteral("6.0.5"), QStringLiteral("6.0.6")});
    feedAll(datagramsOf(2, 4, 0, request));
    QCOMPARE(f.sent.size(), 1);
    QCOMPARE(int(f.sent.at(0).code), code);
    QCOMPARE(int(f.sent.at(0).subcode), code);
    QCOMPARE(f.sent.at(0).clientPN, quint8(4));
    QCOMPARE(f.sent.at(0).clientId, clientId);
    QCOMPARE(f.sent.at(0).payload, payload);
    QCOMPARE(f.sent.at(0).interval, quint8(1));
    // The attempt leaves no record behind: the client is as unknown as before.
    QVERIFY(f.server->lanClientCount() == 0);
}

void tst_landatagrams::loginFieldsOfTheOsAndComputer()
{
    DBManager::LoginFields fields;
    QVERIFY(DBManager::parseLogin(loginJson("", "", "6", "0", "1", "DOMAIN\\jane"), fields));
    QCOMPARE(fields.computer, QStringLiteral("DOMAIN"));
    QCOMPARE(fields.osUser, QStringLiteral("jane"));
    QVERIFY(DBManager::parseLogin(loginJson("", "", "6", "0", "2", "DOMAIN\\jane"), fields));
    QCOMPARE(fields.computer, QStringLiteral("DOMAIN\\jane"));
    QVERIFY(fields.osUser.isEmpty());
    QVERIFY(DBManager::parseLogin(loginJson("", "", "6", "0", "4", "mac"), fields));
    QVERIFY(fields.computer.isEmpty() && fields.osUser.isEmpty());

    // Empty credentials with AuthEmpty "1" log in the user whose fields are NULL or empty.
    feedAll(datagramsOf(2, 1, 0, loginJson("", "", "6", "1", "1", "DOMAIN\\jane")));
    VirtClient *client = f.server->lanClientById(2);
    QVERIFY(client);
    QCOMPARE(client->accountName(), QStringLiteral("DOMAIN\\jane"));
    QCOMPARE(client->displayName(), QStringLiteral("(jane)"));

    // Without a users object anybody gets the structure's objects, with the login emptied.
    f.server->setUsersOid(-1);
    const quint8 id = loginFrom(5001, QStringLiteral("who"), QString());
    QCOMPARE(id, quint8(3));
    QVERIFY(f.server->lanClientById(3)->login.isEmpty());
    const QJsonObject accept =
        QJsonDocument::fromJson(f.sentOn(DBManager::DatagramPath::Lan).last().payload).object();
    QCOMPARE(accept.value("AllowedForms").toString(), QStringLiteral("1,2"));
    QVERIFY(accept.value("UserData").toString().isEmpty());
}

void tst_landatagrams::loginThatIsNotJsonIsIgnored()
{
    for (const QByteArray &payload :
         {QByteArray("not json"), QByteArray("[1,2]"), QByteArray("{}"), QByteArray()}) {
        feedAll(datagramsOf(2, 1, 0, payload));
        QVERIFY(f.sent.isEmpty());
        QVERIFY(f.server->lanClientCount() == 0);
    }
}

void tst_landatagrams::promoPageOnlyWhenAsked()
{
    QFile promo(f.server->projectDir(f.server->projectName(), false)
                    .filePath(QStringLiteral("promo.html")));
    QVERIFY(promo.open(QIODevice::WriteOnly));
    promo.write("<b>hello</b>");
    promo.close();
    loginFrom(5000);
    QVERIFY(!QJsonDocument::fromJson(f.sentOn(DBManager::DatagramPath::Lan).last().payload)
                 .object()
                 .contains("P"));
    f.server->setPromoWanted(true);
    loginFrom(5001);
    const QString p = QJsonDocument::fromJson(f.sentOn(DBManager::DatagramPath::Lan).last().payload)
                          .object()
                          .value("P")
                          .toString();
    QCOMPARE(qUncompress(QByteArray::fromBase64(p.toLatin1())), QByteArray("<b>hello</b>"));
    QVERIFY(promo.remove());
    loginFrom(5002);
    const QJsonObject accept =
        QJsonDocument::fromJson(f.sentOn(DBManager::DatagramPath::Lan).last().payload).object();
    QVERIFY(accept.contains("P") && accept.value("P").toString().isEmpty());
}

void tst_landatagrams::clientIdsReusedAndExhausted()
{
    for (int i = 0; i < 253; ++i)
        QCOMPARE(int(loginFrom(quint16(6000 + i))), i + 2);
    // The 254th client gets 255.
    QCOMPARE(loginFrom(7000), quint8(255));
    QCOMPARE(f.server->nextClientId(), quint8(0));

    // No id left: the login is refused as the server being full, nothing is recorded.
    f.sent.clear();
    QSignalSpy monitor(f.server, &DBManager::AddMonitorRecord);
    QCOMPARE(loginFrom(7001), quint8(0));
    QCOMPARE(f.sent.size(), 1);
    QCOMPARE(f.sent.at(0).code, DBManager::serverFullCode);
    QCOMPARE(f.sent.at(0).code, qint8(-102));
    QCOMPARE(f.sent.at(0).payload, QByteArray("Server full: all 254 client ids are in use"));
    QCOMPARE(f.server->lanClientCount(), 254);
    QCOMPARE(monitor.count(), 1);
    QVERIFY(
        monitor.at(0).at(1).value<monitorRecord>().event.startsWith(QStringLiteral("Server full")));
    // The monitor line is in the window's language.
    {
        Translator russian(QStringLiteral("ru"));
        russian.setupLanguages();
        QCOMPARE(loginFrom(7002), quint8(0));
        QCOMPARE(monitor.count(), 2);
        const monitorRecord line = monitor.at(1).at(1).value<monitorRecord>();
        QCOMPARE(line.event, QStringLiteral("Сервер заполнен: вход с 127.0.0.1:7002 отклонен"));
        QCOMPARE(line.info, QStringLiteral("заняты все 254 номера клиентов"));
    }

    // Freed ids are handed out again, lowest first.
    f.server->cleanLANClient(40, false, true);
    f.server->cleanLANClient(9, false, true);
    QCOMPARE(loginFrom(7002), quint8(9));
    QCOMPARE(loginFrom(7003), quint8(40));
}

void tst_landatagrams::loginAgainEndsTheSession()
{
    // A login under the session's id that repeats no accepted login ends the session, told,
    // and is answered on its own: a new session at the same peer.
    const quint8 id = loginFrom(5000);
    QVERIFY(id);
    const quint64 mark = f.server->lanClientById(id)->handled.sessionMark();
    QSignalSpy exits(f.server, &DBManager::ClientExit);
    const int before = f.sent.size();
    feedAll(datagramsOf(2, 2, id, loginJson("ann", "secret", "6.0.6")));
    QCOMPARE(exits.count(), 1);
    QCOMPARE(f.server->lanClientCount(), 1);
    QList<qint8> codes;
    quint8 accepted = 0;
    for (int i = before; i < f.sent.size(); ++i) {
        const SentDatagram &d = f.sent.at(i);
        if (d.path != DBManager::DatagramPath::Lan || d.code == Enums::RC_Ack)
            continue;
        codes.append(d.code);
        if (d.code == Enums::RC_Login)
            accepted = d.clientId;
    }
    QCOMPARE(codes, (QList<qint8>{3, 2}));
    const VirtClient *session = f.server->lanClientById(accepted);
    QVERIFY(session);
    QVERIFY(session->handled.sessionMark() > mark);
}

void tst_landatagrams::requestAcknowledgedAndHandled()
{
    const quint8 id = loginFrom(5000);
    f.sent.clear();
    // Code 6 with a lock command: acknowledged with 110, then answered.
    feedAll(datagramsOf(6, 3, id, "1||;x||;0||;1||:1"));
    QCOMPARE(f.sent.size(), 2);
    QCOMPARE(f.sent.at(0).code, qint8(110));
    QCOMPARE(f.sent.at(0).subcode, qint8(0));
    QCOMPARE(f.sent.at(0).clientId, quint8(0));
    QCOMPARE(f.sent.at(0).clientPN, quint8(3));
    QCOMPARE(f.sent.at(0).payload, QByteArray("110"));
    QCOMPARE(f.sent.at(0).interval, quint8(1));
    QCOMPARE(f.sent.at(1).code, qint8(6));
    QCOMPARE(f.sent.at(1).clientPN, quint8(3));
    QCOMPARE(f.server->recordLocks().value(QStringLiteral("1:1")), qMakePair(id, false));

    // A single-part request from an id that names no session is acknowledged but not handled.
    f.sent.clear();
    feedAll(datagramsOf(6, 1, 99, "1||;x||;0||;1||:2"), 5009);
    QCOMPARE(f.sent.size(), 1);
    QCOMPARE(f.sent.at(0).code, qint8(110));
}

void tst_landatagrams::packetNumberRules()
{
    const quint8 id = loginFrom(5000);
    VirtClient *client = f.server->lanClientById(id);
    feedAll(datagramsOf(22, 5, id, "1||;1"));
    QCOMPARE(client->lastPacketNumber, quint8(5));
    client->lastAnswer.payload = "kept";

    // Older: dropped without an acknowledgement.
    f.sent.clear();
    feedAll(datagramsOf(22, 4, id, "1||;1"));
    QVERIFY(f.sent.isEmpty());
    // The same number with code 110: dropped; with another code: acknowledged (the same unlock
    // again is its repeat, which is not handled a second time).
    feedAll(datagramsOf(110, 5, id, "110"));
    QVERIFY(f.sent.isEmpty());
    feedAll(datagramsOf(22, 5, id, "1||;1"));
    QCOMPARE(f.sent.size(), 1);
    QCOMPARE(client->lastAnswer.payload, QByteArray("kept"));
    // A newer code 99 keeps the kept answer; any other newer request empties it.
    feedAll(datagramsOf(99, 6, id, ""));
    QCOMPARE(client->lastAnswer.payload, QByteArray("kept"));
    feedAll(datagramsOf(22, 7, id, "1||;1"));
    QVERIFY(client->lastAnswer.payload.isEmpty());
    // Packet number 0 skips the rule.
    f.sent.clear();
    feedAll(datagramsOf(22, 0, id, "1||;1"));
    QCOMPARE(f.sent.size(), 1);
}

void tst_landatagrams::threePartsOutOfOrderHandledOnce()
{
    const quint8 id = loginFrom(5000);
    f.server->lanClientById(id)->lastPacketNumber = 0;
    // A lock command padded with incompressible bytes after a zero byte fills three parts.
    const QByteArray payload = QByteArray("1||;x||;0||;4||:2") + '\0' + noise(40);
    const QList<QByteArray> parts = partsOf(6, 9, id, payload, 3);
    QCOMPARE(parts.size(), 3);
    f.sent.clear();
    feed(parts.at(0));
    feed(parts.at(2));
    QVERIFY(f.sent.isEmpty()); // multi-part messages are not acknowledged
    feed(parts.at(1));
    QCOMPARE(f.sent.size(), 1);
    QCOMPARE(f.sent.at(0).code, qint8(6));
    QCOMPARE(f.server->recordLocks().value(QStringLiteral("4:2")), qMakePair(id, false));
    QVERIFY(f.server->lanClientById(id)->reassembly.idle());
}

void tst_landatagrams::withheldPartAskedForAgainAfterWaitsThatDouble()
{
    const quint8 id = loginFrom(5000);
    f.server->work();
    Clock::setNow(QDateTime::currentDateTime());
    const QList<QByteArray> parts = partsOf(6, 9, id, noise(50), 3, 40);
    QCOMPARE(parts.size(), 3);
    f.sent.clear();
    feed(parts.at(0));
    feed(parts.at(2));
    QVERIFY(f.server->reassemblyPending());
    // Before the deadline nothing is asked for.
    QMetaObject::invokeMethod(f.server, "reassemblyTimeout", Qt::DirectConnection);
    QVERIFY(f.sent.isEmpty());
    Clock::advance(10000);
    // Asked for once the deadline has passed, then again only once twice the wait before has
    // passed (from 4 x 16 + 40 ms), not on every tick.
    qint64 wait = 4 * 16 + 40;
    for (int request = 1; request <= 3; ++request) {
        QMetaObject::invokeMethod(f.server, "reassemblyTimeout", Qt::DirectConnection);
        QCOMPARE(f.sent.size(), request);
        QCOMPARE(f.sent.last().code, qint8(99));
        QCOMPARE(f.sent.last().clientPN, quint8(99));
        QCOMPARE(f.sent.last().clientId, quint8(0));
        QCOMPARE(f.sent.last().payload, QByteArray("1"));
        QCOMPARE(f.sent.last().port, quint16(5000));
        wait *= 2;
        Clock::advance(wait);
        QMetaObject::invokeMethod(f.server, "reassemblyTimeout", Qt::DirectConnection);
        QCOMPARE(f.sent.size(), request);
        Clock::advance(1);
    }
    // The part arrives: the message is handled and nothing more is asked for.
    feed(parts.at(1));
    f.sent.clear();
    Clock::advance(10000);
    QMetaObject::invokeMethod(f.server, "reassemblyTimeout", Qt::DirectConnection);
    QVERIFY(f.sent.isEmpty());
}

void tst_landatagrams::newMessageRestartsReassembly()
{
    const quint8 id = loginFrom(5000);
    const QList<QByteArray> three = partsOf(6, 9, id, noise(50), 3);
    const QList<QByteArray> four = partsOf(6, 10, id, noise(70), 4);
    QCOMPARE(three.size(), 3);
    QCOMPARE(four.size(), 4);
    feed(three.at(0));
    feed(three.at(1));
    feed(four.at(3));
    const Reassembly &reassembly = f.server->lanClientById(id)->reassembly;
    QCOMPARE(reassembly.slotCount(), 4);
    QCOMPARE(reassembly.filledCount(), 1);
    QFile log(Logger::logFilePath(f.server->projectName()));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("***rdc 0 != 3"));
}

void tst_landatagrams::multiPartFromUnknownOrIdZeroDropped()
{
    loginFrom(5000);
    f.sent.clear();
    const QByteArray big = noise(50);
    // A login in several parts is not taken either, and can never be: its peer is told so once,
    // at its first part. A request of an id that names no session is dropped unanswered.
    feedAll(datagramsOf(2, 1, 0, big, 20), 5001);
    feedAll(datagramsOf(6, 1, 77, big, 20), 5002);
    QCOMPARE(f.sent.size(), 1);
    const SentDatagram &told = f.sent.first();
    QCOMPARE(told.code, qint8(3));
    QCOMPARE(told.clientPN, quint8(1));
    QCOMPARE(told.port, quint16(5001));
    QCOMPARE(told.payload,
             QByteArray("17||;Your request is longer than the server accepts and was not taken"));
    QCOMPARE(f.server->lanClientCount(), 1);
}

void tst_landatagrams::resendDoublesInterval()
{
    const quint8 id = loginFrom(5000);
    VirtClient *client = f.server->lanClientById(id);
    QSignalSpy params(f.server, &DBManager::ClientParamsChanged);
    QCOMPARE(client->sendInterval, quint8(16));
    f.sent.clear();
    feedAll(datagramsOf(99, 2, id, "0,3"));
    // The acknowledgement, then the kept accept answer again, only the listed parts.
    QCOMPARE(f.sent.size(), 2);
    QCOMPARE(f.sent.at(1).code, qint8(2));
    QCOMPARE(f.sent.at(1).interval, quint8(32));
    QCOMPARE(f.sent.at(1).parts, (QList<quint16>{0, 3}));
    QCOMPARE(client->sendInterval, quint8(32));
    QCOMPARE(params.count(), 1);
    // At 32 it stays.
    feedAll(datagramsOf(99, 3, id, "0"));
    QCOMPARE(client->sendInterval, quint8(32));
    QCOMPARE(params.count(), 1);
    // An empty list, or no kept answer: nothing.
    f.sent.clear();
    feedAll(datagramsOf(99, 4, id, ",,"));
    QCOMPARE(f.sent.size(), 1);
    client->lastAnswer.payload.clear();
    feedAll(datagramsOf(99, 5, id, "1"));
    QCOMPARE(f.sent.size(), 2);
}

void tst_landatagrams::twentyRequestsHalveInterval()
{
    const quint8 id = loginFrom(5000);
    VirtClient *client = f.server->lanClientById(id);
    for (int i = 0; i < 19; ++i)
        feedAll(datagramsOf(22, quint8(2 + i), id, "1||;1"));
    QCOMPARE(client->sendInterval, quint8(16));
    feedAll(datagramsOf(22, 21, id, "1||;1"));
    QCOMPARE(client->sendInterval, quint8(8));
    QCOMPARE(client->requestCount, quint8(0));
    // A resend request then doubles it back and tells the window.
    QSignalSpy params(f.server, &DBManager::ClientParamsChanged);
    client->lastAnswer.payload = "x";
    feedAll(datagramsOf(99, 22, id, "0"));
    QCOMPARE(client->sendInterval, quint8(16));
    QCOMPARE(params.count(), 1);
}

void tst_landatagrams::pingEchoed()
{
    const quint8 id = loginFrom(5000);
    VirtClient *client = f.server->lanClientById(id);
    const packetUdp kept = client->lastAnswer;
    QSignalSpy params(f.server, &DBManager::ClientParamsChanged);
    f.sent.clear();
    feedAll(datagramsOf(112, 0, id, "ping-payload", 1000, 77));
    // Not acknowledged; echoed with packet number 0 and interval 1; the kept answer stays.
    QCOMPARE(f.sent.size(), 1);
    QCOMPARE(f.sent.at(0).code, qint8(112));
    QCOMPARE(f.sent.at(0).clientPN, quint8(0));
    QCOMPARE(f.sent.at(0).payload, QByteArray("ping-payload"));
    QCOMPARE(f.sent.at(0).interval, quint8(1));
    QCOMPARE(client->lastAnswer.code, kept.code);
    QCOMPARE(client->pingTime, quint8(77));
    QCOMPARE(params.count(), 1);
}

void tst_landatagrams::otherAddressOrPortDropped()
{
    const quint8 id = loginFrom(5000);
    f.sent.clear();
    feed(datagramsOf(22, 0, id, "1||;1").first(), 5001);
    feed(datagramsOf(22, 0, id, "1||;1").first(), 5000, QStringLiteral("127.0.0.2"));
    feed(datagramsOf(105, 0, id, "").first(), 5001);
    QVERIFY(f.sent.isEmpty());
    QVERIFY(f.server->lanClientById(id));
    // The IPv4-mapped form of the same address is the same sender.
    feed(datagramsOf(22, 0, id, "1||;1").first(), 5000, QStringLiteral("::ffff:127.0.0.1"));
    QCOMPARE(f.sent.size(), 1);
}

void tst_landatagrams::malformedDatagramsDropped()
{
    const quint8 id = loginFrom(5000);
    f.sent.clear();
    const QByteArray good = datagramsOf(22, 0, id, "1||;1").first();

    auto patched = [&good](int offset, const QByteArray &bytes) {
        QByteArray d = good;
        d.replace(offset, bytes.size(), bytes);
        return d;
    };
    const QList<QByteArray> bad{
        QByteArray(),
        good.left(7),
        good.left(19),
        good.left(good.size() - 1),
        good + "x",
        patched(0, "KVX"),
        patched(4, QByteArray(1, char(0x9C))),         // negative code
        patched(8, QByteArray(2, '\0')),               // part count 0
        patched(12, QByteArray("\x00\x01", 2)),        // part 1 of 1
        patched(14, QByteArray("\x03\xE9", 2)),        // len 1001
        patched(16, QByteArray("\xFF\xFF\xFF\xFF", 4)) // byte array length
    };
    for (const QByteArray &d : bad)
        feed(d);
    QVERIFY(f.sent.isEmpty());

    // A few thousand random and truncated datagrams, some with a valid header.
    for (int i = 0; i < 3000; ++i) {
        QByteArray d = noise(QRandomGenerator::global()->bounded(1, 1100));
        if (i % 3 == 0 && d.size() >= 8)
            d.replace(0, 3, "KVL");
        if (i % 5 == 0)
            d = good.left(QRandomGenerator::global()->bounded(good.size()));
        feed(d, quint16(20000 + i % 100));
    }
    // Only acknowledgements of datagrams that happened to be well-formed may have left, and
    // the known client is still served.
    for (const Sent &s : qAsConst(f.sent))
        QCOMPARE(s.code, qint8(110));
    f.sent.clear();
    feed(good);
    QCOMPARE(f.sent.size(), 1);
    QVERIFY(f.server->lanClientById(id));
}

QTEST_GUILESS_MAIN(tst_landatagrams)
#include "tst_landatagrams.moc"
