// LAN clients over TCP, end to end on loopback with the stand-in client's TCP session as the
// peer: the login and its refusals, acknowledgement and answers, the reading of frames however
// they arrive, the session ends of the TCP reader, the length limits and the login time limit.

#include "core/clock.h"
#include "core/constants.h"
#include "requests/dispatch.h"
#include "requests/requesthost.h"
#include "server/loginthrottle.h"
#include "server/tcpclient.h"
#include "server/tcpserver.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/compressiongate.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/insertburst.h"
#include "tests/support/loadedserver.h"
#include "tests/support/lowdelay.h"
#include "tests/support/noise.h"
#include "tests/support/rawstreamclient.h"
#include "tests/support/standinprogram.h"
#include "tools/zidoclient/tcpsession.h"

#include <QtTest>

#include <QPointer>
#include <QSemaphore>
#include <QThread>

#include <atomic>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QtEndian>

#include <memory>
#include <vector>

namespace {

using Answer = ClientSession::Answer;

bool waitFor(const std::function<bool()> &condition, int ms = 5000)
{
    return DtlsTestClient::waitFor(condition, ms);
}

// Lets the server and the peers exchange what is under way, without waiting for anything.
void settle(int ms = 30)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

QByteArray lengthPrefix(qint32 length)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(length, bytes.data());
    return bytes;
}

// A TCP client as the stand-in program runs it, keeping what it received.
class Peer : public TcpSession
{
public:
    Peer()
    {
        connect(this, &TcpSession::answerReceived, this,
                [this](const Answer &a) { answers.append(a); });
        connect(this, &TcpSession::closed, this, [this] { closedByServer = true; });
    }

    bool open(quint16 port)
    {
        connectToServer(QHostAddress::LocalHost, port);
        return waitFor([this] { return isConnected(); });
    }

    // The first answer from index `from` on that is not an acknowledgement.
    bool nextAnswer(int from, Answer &answer, int ms = 5000)
    {
        return waitFor(
            [&] {
                for (int i = from; i < answers.size(); ++i)
                    if (answers.at(i).code != Enums::RC_Ack) {
                        answer = answers.at(i);
                        return true;
                    }
                return false;
            },
            ms);
    }

    // The login's answer code (0: none).
    int login(const QString &login, const QString &password,
              const QString &version = QStringLiteral("6.0.6"), bool authEmpty = false)
    {
        const int from = answers.size();
        sendLogin(ClientSession::loginRequest(login, password, version, QStringLiteral("box"), 2,
                                              authEmpty));
        Answer answer;
        return nextAnswer(from, answer) ? answer.code : 0;
    }

    int count(qint8 code, int from = 0) const
    {
        int n = 0;
        for (int i = from; i < answers.size(); ++i)
            n += answers.at(i).code == code;
        return n;
    }

    QList<Answer> answers;
    bool closedByServer = false;
};

// Answers code 20 with its payload, so that the request code a frame reaches shows.
void echoTwenty(RequestHost *host, unsigned char clientId, bool isInet, unsigned char clientPN,
                const QByteArray &payload)
{
    host->answer(clientId, isInet, clientPN, 20,
                 QStringLiteral("20:") + QString::fromUtf8(payload));
}

// Code 20 as the tests ask it: "S<n>" a small answer, "L<n>" a large one made in memory, "F<n>"
// the file at largeFilePath read behind the header, "B<n>" an answer of blockBytes; each
// answer begins with "<n>:".
QString largeFilePath;
constexpr int largeBytes = 300 * 1024;
// "G<n>": the file at bigFilePath (bigFileBytes, as a test writes it); "N<kib>": an answer of
// that many KiB.
QString bigFilePath;
int bigFileBytes = 0;
constexpr int blockBytes = 200 * 1024;
void answerBySize(RequestHost *host, unsigned char clientId, bool isInet, unsigned char clientPN,
                  const QByteArray &payload)
{
    const QByteArray head = payload.mid(1) + ':';
    switch (payload.at(0)) {
    case 'S':
        host->answerBytes(clientId, isInet, clientPN, 20, head + "small");
        break;
    case 'L':
        host->answerBytes(clientId, isInet, clientPN, 20,
                          head + incompressibleBytes(largeBytes, 7));
        break;
    case 'F':
        host->answerFile(clientId, isInet, clientPN, 20, head, largeFilePath, largeBytes);
        break;
    case 'G':
        host->answerFile(clientId, isInet, clientPN, 20, head, bigFilePath, bigFileBytes);
        break;
    case 'N':
        host->answerBytes(clientId, isInet, clientPN, 20,
                          head + incompressibleBytes(payload.mid(1).toInt() * 1024,
                                                     quint32(payload.mid(1).toInt())));
        break;
    default:
        host->answerBytes(
            clientId, isInet, clientPN, 20,
            head + incompressibleBytes(blockBytes, quint32(payload.mid(1).toUInt() + 1)));
    }
}

QByteArray expectedAnswer(const QByteArray &request)
{
    const QByteArray head = request.mid(1) + ':';
    switch (request.at(0)) {
    case 'S':
        return head + "small";
    case 'L':
        return head + incompressibleBytes(largeBytes, 7);
    case 'F':
        return head + incompressibleBytes(largeBytes, 11);
    case 'G':
        return head + incompressibleBytes(bigFileBytes, 13);
    case 'N':
        return head +
               incompressibleBytes(request.mid(1).toInt() * 1024, quint32(request.mid(1).toInt()));
    default:
        return head + incompressibleBytes(blockBytes, quint32(request.mid(1).toUInt() + 1));
    }
}

} // namespace

class tst_lantcp : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void loginAnswers_data();
    void loginAnswers();
    void failedLoginsThrottled();
    void requestAcknowledgedThenAnswered_data();
    void requestAcknowledgedThenAnswered();
    void framesHoweverTheyArrive_data();
    void framesHoweverTheyArrive();
    void frameSplitAtEveryByte();
    void everyFrameBeforeTheEndServed_data();
    void everyFrameBeforeTheEndServed();
    void loginAgainEndsTheSession_data();
    void loginAgainEndsTheSession();
    void newLoginOverTheSessionAnswered_data();
    void newLoginOverTheSessionAnswered();
    void goodbyeAndDropEndTheSession_data();
    void goodbyeAndDropEndTheSession();
    void foreignClientIdDropped();
    void closingBeforeLoginLeavesNothing();
    void refusedLengthClosesOnlyThatConnection_data();
    void refusedLengthClosesOnlyThatConnection();
    void neverLoggedInConnectionsReapedWhileServing();
    void standInProgramOverTcp();
    void standInProgramEndsWhenTheServerStops();
    void largeAnswerMadeBesideDatagramPings_data();
    void largeAnswerMadeBesideDatagramPings();
    void answersInOrderAcrossSmallAndLarge_data();
    void answersInOrderAcrossSmallAndLarge();
    void clientThatDoesNotReadHoldsOnlyItsBound_data();
    void clientThatDoesNotReadHoldsOnlyItsBound();
    void tcpAnswersHeldWithinTheBudget_data();
    void tcpAnswersHeldWithinTheBudget();
    void steadyReaderGetsEveryByte_data();
    void steadyReaderGetsEveryByte();
    void burstBesideDatagramPings();
    void everyConnectionSendsWithoutDelay();

private:
    // The session rows of the log table, oldest first.
    QList<int> sessionActions();
    int clientLists() const;
    quint16 port() const { return f.server->tcpPort(); }
    // A project served on loopback for real clients of both transports (every client may log
    // in); false when a step fails.
    bool serveBothTransports();
    // The server's end of the connection of the client with the id; null when none.
    TcpClient *connectionOf(quint8 id) const;
    // What the TCP clients' answers hold in the server: in the builder and unsent on their
    // connections.
    qint64 tcpAnswerBytes() const;
    // Writes the file of "G" requests.
    bool writeBigFile(int bytes);

    LoadedServer f;
    int projectCount = 0;
};

void tst_lantcp::initTestCase()
{
    QVERIFY(f.prepare());
}

void tst_lantcp::init()
{
    // Users ann/secret (rights to forms 1 and 7), bob/pw (no rights) and an empty-credential
    // user with rights; the listeners open on ports the system chooses.
    QStringList statements = ProjectFixture::defaultStatements();
    statements << QStringLiteral("INSERT INTO t1 (f1, f2, f3, f4) VALUES ('bob', 'pw', 'Bob', '1')")
               << QStringLiteral("INSERT INTO t1 (f1, f2, f3, f4) VALUES (NULL, '', 'Guest', '1')")
               << QStringLiteral("CREATE TABLE t0_1 (f0 INTEGER PRIMARY KEY, f1 TEXT, f2 INTEGER)")
               << QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('1', 1)")
               << QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('7', 1)")
               << QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('1', 3)");
    dbOwn project = LoadedServer::projectNamed(QStringLiteral("Tcp%1").arg(++projectCount));
    QVERIFY(f.load(project, LoadedServer::defaultStructure(), statements));
    f.server->setAcceptedVersions({QStringLiteral("6.0.5"), QStringLiteral("6.0.6")});
    f.server->work();
    QVERIFY(f.server->tcpListener() && port() != 0);
}

void tst_lantcp::cleanup()
{
    Clock::reset();
    SingleShot::setHandler(20, nullptr);
    f.stop();
}

QList<int> tst_lantcp::sessionActions()
{
    QList<int> actions;
    QSqlQuery q(f.server->dataLogDatabase());
    if (!q.exec(QStringLiteral("SELECT action FROM log ORDER BY rowid")))
        return actions;
    while (q.next())
        actions.append(q.value(0).toInt());
    return actions;
}

bool tst_lantcp::serveBothTransports()
{
    if (!f.load(LoadedServer::projectNamed(QStringLiteral("Tcp%1").arg(++projectCount))))
        return false;
    f.server->setAcceptedVersions({QStringLiteral("6.0.6")});
    if (!f.serve() || !f.server->tcpListener() || port() == 0)
        return false;
    largeFilePath = f.projectsRoot() + QStringLiteral("/large.bin");
    QFile file(largeFilePath);
    const QByteArray bytes = incompressibleBytes(largeBytes, 11);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    return SingleShot::setHandler(20, answerBySize);
}

TcpClient *tst_lantcp::connectionOf(quint8 id) const
{
    for (TcpClient *connection : f.server->tcpListener()->connections())
        if (connection->id == id)
            return connection;
    return nullptr;
}

qint64 tst_lantcp::tcpAnswerBytes() const
{
    qint64 bytes = f.server->answerBuilder()->inFlightBytes();
    for (TcpClient *connection : f.server->tcpListener()->connections())
        bytes += connection->heldBytes();
    return bytes;
}

bool tst_lantcp::writeBigFile(int bytes)
{
    bigFilePath = f.projectsRoot() + QStringLiteral("/big.bin");
    bigFileBytes = bytes;
    QFile file(bigFilePath);
    const QByteArray content = incompressibleBytes(bytes, 13);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

int tst_lantcp::clientLists() const
{
    int n = 0;
    for (const SentDatagram &d : f.sent)
        n += d.path == DBManager::DatagramPath::Relay && d.code == Enums::RC_ClientList;
    return n;
}

void tst_lantcp::loginAnswers_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("authEmpty");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("accepted") << "ann"
                              << "secret"
                              << "6.0.6" << false << 2 << QByteArray();
    QTest::newRow("empty credentials with AuthEmpty accepted")
        << ""
        << ""
        << "6.0.6" << true << 2 << QByteArray();
    QTest::newRow("wrong password: -100 without payload")
        << "ann"
        << "nope"
        << "6.0.6" << false << -100 << QByteArray();
    QTest::newRow("empty credentials without AuthEmpty: -100")
        << ""
        << ""
        << "6.0.6" << false << -100 << QByteArray();
    QTest::newRow("no allowed forms: -101 without payload")
        << "bob"
        << "pw"
        << "6.0.6" << false << -101 << QByteArray();
    QTest::newRow("version not accepted: -103 with the versions")
        << "ann"
        << "secret"
        << "6.0.4" << false << -103 << QByteArray("6.0.5,6.0.6");
}

void tst_lantcp::loginAnswers()
{
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(QString, version);
    QFETCH(bool, authEmpty);
    QFETCH(int, code);
    QFETCH(QByteArray, payload);

    QSignalSpy enter(f.server, &DBManager::ClientEnter);
    Peer peer;
    QVERIFY(peer.open(port()));
    QCOMPARE(peer.login(login, password, version, authEmpty), code);
    const Answer answer = peer.answers.last();
    // Answers over TCP carry client id 0 and packet number 0.
    QCOMPARE(answer.clientId, quint8(0));
    QCOMPARE(answer.clientPN, quint8(0));

    if (code == Enums::RC_Login) {
        const QJsonObject accept = QJsonDocument::fromJson(answer.payload).object();
        QCOMPARE(accept.value("CID").toString(), QStringLiteral("2"));
        QCOMPARE(accept.value("V").toString(), QStringLiteral("6.0"));
        QCOMPARE(f.server->tcpClientCount(), 1);
        QCOMPARE(enter.count(), 1);
        QCOMPARE(sessionActions(), QList<int>{2});
        QCOMPARE(clientLists(), 1);
        QCOMPARE(QJsonDocument::fromJson(f.sentOn(DBManager::DatagramPath::Relay).last().payload)
                     .object()
                     .value("CL")
                     .toString(),
                 QStringLiteral("1"));
        return;
    }
    QCOMPARE(answer.payload, payload);
    QCOMPARE(answer.subcode, qint8(0));
    QCOMPARE(f.server->tcpClientCount(), 0);
    QVERIFY(sessionActions().isEmpty());
    QCOMPARE(enter.count(), 0);
    // A refused connection stays open and may log in again.
    settle();
    QVERIFY(peer.isConnected());
    QCOMPARE(peer.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);
    QCOMPARE(f.server->tcpClientCount(), 1);
}

void tst_lantcp::failedLoginsThrottled()
{
    Clock::setNow(QDateTime::currentDateTime());
    Peer guesser;
    QVERIFY(guesser.open(port()));
    for (int i = 0; i < 5; ++i)
        QCOMPARE(guesser.login(QStringLiteral("ann"), QStringLiteral("guess%1").arg(i)), -100);
    // From then on attempts from the address wait, on whatever connection they come; the right
    // password gains nothing until its time.
    const int from = guesser.answers.size();
    auto attempt = [](Peer &peer, const QString &password) {
        peer.sendLogin(
            ClientSession::loginRequest(QStringLiteral("ann"), password, QStringLiteral("6.0.6")));
    };
    attempt(guesser, QStringLiteral("guess5"));
    Peer second;
    QVERIFY(second.open(port()));
    attempt(second, QStringLiteral("secret"));
    Peer third;
    QVERIFY(third.open(port()));
    attempt(third, QStringLiteral("secret"));
    settle(100);
    QVERIFY(QMetaObject::invokeMethod(f.server, "releaseHeldLogins", Qt::DirectConnection));
    settle(50);
    QCOMPARE(guesser.answers.size(), from);
    QVERIFY(second.answers.isEmpty() && third.answers.isEmpty());
    QCOMPARE(f.server->tcpClientCount(), 0);

    // Their time come, they are checked in turn: the failure makes the others wait again.
    Clock::advance(LoginThrottle::delayFor(5));
    QVERIFY(QMetaObject::invokeMethod(f.server, "releaseHeldLogins", Qt::DirectConnection));
    QVERIFY(waitFor([&] { return guesser.answers.size() > from; }));
    settle(100);
    QCOMPARE(guesser.answers.last().code, qint8(-100));
    QVERIFY(second.answers.isEmpty() && third.answers.isEmpty());
    // After the longer wait the right password is accepted, which clears the count.
    Clock::advance(LoginThrottle::delayFor(6) - 1);
    QVERIFY(QMetaObject::invokeMethod(f.server, "releaseHeldLogins", Qt::DirectConnection));
    settle(50);
    QVERIFY(second.answers.isEmpty());
    Clock::advance(1);
    QVERIFY(QMetaObject::invokeMethod(f.server, "releaseHeldLogins", Qt::DirectConnection));
    QVERIFY(waitFor([&] { return second.answers.size() == 1 && third.answers.size() == 1; }));
    QCOMPARE(second.answers.last().code, qint8(2));
    QCOMPARE(third.answers.last().code, qint8(2));
    QCOMPARE(f.server->tcpClientCount(), 2);
}

void tst_lantcp::requestAcknowledgedThenAnswered_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("subcode");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("answerCode");
    QTest::addColumn<QByteArray>("answerPayload");

    QTest::newRow("an empty batch") << 4 << 0 << QByteArray("|||") << 4 << QByteArray();
    QTest::newRow("code 107 reaches the request of its subcode")
        << 107 << 20 << QByteArray("abc") << 20 << QByteArray("20:abc");
}

void tst_lantcp::requestAcknowledgedThenAnswered()
{
    QFETCH(int, code);
    QFETCH(int, subcode);
    QFETCH(QByteArray, payload);
    QFETCH(int, answerCode);
    QFETCH(QByteArray, answerPayload);
    SingleShot::setHandler(20, &echoTwenty);

    Peer peer;
    QVERIFY(peer.open(port()));
    QCOMPARE(peer.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);
    QCOMPARE(peer.clientId, quint8(2));
    const int from = peer.answers.size();
    const quint8 pn = peer.sendRequest(qint8(code), payload, qint8(subcode));
    QVERIFY(waitFor([&] { return peer.answers.size() >= from + 2; }));
    // First the acknowledgement: code 110, packet number 0, the fixed text.
    const Answer ack = peer.answers.at(from);
    QCOMPARE(int(ack.code), 110);
    QCOMPARE(ack.clientPN, quint8(0));
    QCOMPARE(ack.clientId, quint8(0));
    QCOMPARE(QString::fromUtf8(ack.payload), Str::loremIpsum());
    QCOMPARE(ack.payload.size(), 232);
    const Answer answer = peer.answers.at(from + 1);
    QCOMPARE(int(answer.code), answerCode);
    QCOMPARE(answer.clientPN, pn);
    QCOMPARE(answer.clientId, quint8(0));
    QCOMPARE(answer.payload, answerPayload);
}

void tst_lantcp::framesHoweverTheyArrive_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    // Packet numbers of the requests that are answered, in order.
    QTest::addColumn<QList<int>>("answered");

    auto frame = [](quint8 pn) { return TcpSession::frameOf(4, 0, pn, 2, "|||"); };
    const QByteArray one = frame(11);
    QTest::newRow("three frames in one write")
        << QList<QByteArray>{frame(11) + frame(12) + frame(13)} << QList<int>{11, 12, 13};
    QTest::newRow("a body in three pieces")
        << QList<QByteArray>{one.left(2), one.mid(2, 9), one.mid(11)} << QList<int>{11};
    QTest::newRow("three bytes, then the rest")
        << QList<QByteArray>{one.left(3), one.mid(3)} << QList<int>{11};
    QTest::newRow("length 0 is dropped, the next frame read")
        << QList<QByteArray>{lengthPrefix(0) + frame(12)} << QList<int>{12};
    QByteArray extra = one.mid(4) + "xy";
    QTest::newRow("a body with bytes after the packet is dropped")
        << QList<QByteArray>{lengthPrefix(extra.size()) + extra + frame(13)} << QList<int>{13};
    QByteArray foreign = one;
    foreign[4] = 'Z';
    QTest::newRow("a wrong magic is dropped")
        << QList<QByteArray>{foreign, frame(14)} << QList<int>{14};
    QTest::newRow("a frame and half of the next, then the rest")
        << QList<QByteArray>{frame(11) + frame(12).left(7), frame(12).mid(7)} << QList<int>{11, 12};
    // More than one read serves: the rest is read without further bytes arriving.
    QByteArray many;
    QList<int> numbers;
    for (int pn = 1; pn <= 200; ++pn) {
        many += frame(quint8(pn));
        numbers.append(pn);
    }
    QTest::newRow("two hundred frames in one write") << QList<QByteArray>{many} << numbers;
}

void tst_lantcp::framesHoweverTheyArrive()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QList<int>, answered);
    Peer peer;
    QVERIFY(peer.open(port()));
    QCOMPARE(peer.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);
    const int from = peer.answers.size();
    for (const QByteArray &bytes : writes) {
        peer.sendBytes(bytes);
        settle();
    }
    QVERIFY(waitFor([&] { return peer.count(4, from) >= answered.size(); }));
    settle(100);
    QList<int> numbers;
    for (int i = from; i < peer.answers.size(); ++i)
        if (peer.answers.at(i).code == 4)
            numbers.append(peer.answers.at(i).clientPN);
    QCOMPARE(numbers, answered);
    QCOMPARE(peer.count(110, from), answered.size());
    QVERIFY(peer.isConnected());
}

void tst_lantcp::frameSplitAtEveryByte()
{
    Peer peer;
    QVERIFY(peer.open(port()));
    QCOMPARE(peer.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);
    const QByteArray frame = TcpSession::frameOf(4, 0, 5, 2, "|||");
    for (int cut = 1; cut < frame.size(); ++cut) {
        const int from = peer.answers.size();
        peer.sendBytes(frame.left(cut));
        settle(5);
        QCOMPARE(peer.count(4, from), 0);
        peer.sendBytes(frame.mid(cut));
        QVERIFY2(waitFor([&] { return peer.count(4, from) == 1; }),
                 qPrintable(QStringLiteral("cut at %1").arg(cut)));
    }
    settle(50);
    QCOMPARE(peer.count(4), frame.size() - 1);
}

namespace {

// How a client ends the burst of its requests.
enum class BurstEnd { CloseAtOnce, HalfClose, WaitForAnswers };

void addBurstRows()
{
    QTest::addColumn<int>("frames");
    QTest::addColumn<BurstEnd>("end");
    const QList<QPair<const char *, BurstEnd>> ends{
        {"close at once", BurstEnd::CloseAtOnce},
        {"half-close", BurstEnd::HalfClose},
        {"wait for every answer", BurstEnd::WaitForAnswers}};
    for (int frames : {1, 64, 65, 1000})
        for (const auto &end : ends)
            QTest::newRow(qPrintable(QStringLiteral("%1 frames, %2").arg(frames).arg(end.first)))
                << frames << end.second;
}

} // namespace

Q_DECLARE_METATYPE(BurstEnd)

// A burst of writes, then the client's end: every frame that arrived before the end is served
// in order (its row stored), answered unless the client closed, and the connection ends once the
// last answer has gone.
void tst_lantcp::everyFrameBeforeTheEndServed_data()
{
    addBurstRows();
}

void tst_lantcp::everyFrameBeforeTheEndServed()
{
    QFETCH(int, frames);
    QFETCH(BurstEnd, end);
    QVERIFY(f.load(LoadedServer::projectNamed(QStringLiteral("Tcp%1").arg(++projectCount)),
                   RecordWritesFixture::structureJson(),
                   RecordWritesFixture::databaseStatements()));
    f.server->setAcceptedVersions({QStringLiteral("6.0.6")});
    // Every client may log in, and write.
    f.server->setUsersOid(-1);
    f.server->work();
    QVERIFY(f.server->tcpListener() && port() != 0);

    RawStreamClient client;
    QVERIFY(client.connectTo(port()));
    const quint8 id = client.login(
        ClientSession::loginRequest(QStringLiteral("admin"), QStringLiteral("a"),
                                    QStringLiteral("6.0.6"), QStringLiteral("PC-RAW")));
    QVERIFY(id >= 2);
    QVERIFY(client.sendAll(InsertBurst::frames(frames, id)));
    if (end == BurstEnd::CloseAtOnce)
        client.closeNow();
    else if (end == BurstEnd::HalfClose)
        client.shutdownWrite();

    if (end == BurstEnd::WaitForAnswers)
        QVERIFY(client.readUntil([&] { return client.count(9) == frames; }, 60000));
    if (end == BurstEnd::HalfClose) {
        // The server closes once the last answer has gone.
        QVERIFY(client.readUntil([] { return false; }, 60000) || client.serverClosed);
        QVERIFY(client.serverClosed);
        QVERIFY(!client.failed);
    }
    QVERIFY2(waitFor(InsertBurst::storedAtLeast(f.server->database(), frames), 60000),
             qPrintable(QString::number(InsertBurst::stored(f.server->database()).size())));
    settle(50);
    QCOMPARE(InsertBurst::stored(f.server->database()), InsertBurst::names(frames));
    if (end != BurstEnd::CloseAtOnce) {
        QCOMPARE(client.count(9), frames);
        QCOMPARE(client.count(Enums::RC_Ack), frames);
        // In order: each answer carries the packet number of its request.
        for (int i = 0, k = 0; i < client.answers.size(); ++i)
            if (client.answers.at(i).code == 9)
                QCOMPARE(client.answers.at(i).clientPN, InsertBurst::packetNumber(k++));
    }
    if (end != BurstEnd::WaitForAnswers) {
        // The session ended with the connection; what could not be delivered is said once.
        QVERIFY(waitFor([&] { return f.server->tcpListener()->connectionCount() == 0; }));
        QVERIFY(waitFor([&] { return f.server->snapshot().clients == 0; }));
        QVERIFY(f.textLog().count("TCP answers to") <= 1);
    }
}

void tst_lantcp::loginAgainEndsTheSession_data()
{
    QTest::addColumn<bool>("withItsId");
    QTest::newRow("login carrying the client's id") << true;
    QTest::newRow("login carrying id 0") << false;
}

void tst_lantcp::loginAgainEndsTheSession()
{
    QFETCH(bool, withItsId);
    Peer peer;
    QVERIFY(peer.open(port()));
    QCOMPARE(peer.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);
    QVERIFY(f.server->lockRecord(2, false, QStringLiteral("1||:1")).isEmpty());
    f.server->subscribe(2, false, 3);
    const int lists = clientLists();
    QSignalSpy exits(f.server, &DBManager::ClientExit);
    const int from = peer.answers.size();

    peer.sendFrame(
        Enums::RC_Login, 0, 0, withItsId ? 2 : 0,
        QJsonDocument(ClientSession::loginRequest(QStringLiteral("ann"), QStringLiteral("secret"),
                                                  QStringLiteral("6.0.6")))
            .toJson(QJsonDocument::Compact));
    // The session ends as removed by the server, told, with its locks and subscriptions; the
    // login is answered on the same connection, which carries the new session (one client list,
    // with it).
    QVERIFY(waitFor([&] { return peer.count(Enums::RC_Login, from) == 1; }));
    QCOMPARE(peer.count(3, from), 1);
    QVERIFY(peer.answers.at(from).payload.contains("replaced by a new login"));
    QCOMPARE(peer.answers.at(from + 1).code, qint8(Enums::RC_Login));
    settle(100);
    QVERIFY(!peer.closedByServer);
    QCOMPARE(f.server->tcpClientCount(), 1);
    QCOMPARE(sessionActions(), (QList<int>{2, 1003, 2}));
    QCOMPARE(exits.count(), 1);
    QCOMPARE(clientLists(), lists + 1);
    QVERIFY(f.server->recordLocks().isEmpty());
    QVERIFY(f.server->subscriptions().isEmpty());
    QCOMPARE(peer.count(Enums::RC_Login), 2);
}

void tst_lantcp::newLoginOverTheSessionAnswered_data()
{
    QTest::addColumn<QString>("version");
    // Whether the login comes on a connection of its own, naming the session's id.
    QTest::addColumn<bool>("otherConnection");
    // What answers it (2: accepted) and the sessions then.
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("sessions");
    // Whether the first session is told that it was replaced.
    QTest::addColumn<bool>("told");
    QTest::addColumn<QList<int>>("actions");
    QTest::addColumn<int>("rows");
    QTest::newRow("a new client on the connection, as the old one: both rows stored")
        << "6.0.6" << false << 2 << 1 << true << QList<int>{2, 1003, 2} << 2;
    QTest::newRow("a refused login on the connection ends the session and is answered")
        << "5.0.0" << false << -103 << 0 << true << QList<int>{2, 1003} << 1;
    // The ids are the server's: a login from another connection is that connection's own.
    QTest::newRow("a login naming the id from another connection is answered on its own")
        << "6.0.6" << true << 2 << 2 << false << QList<int>{2, 2} << 2;
}

void tst_lantcp::newLoginOverTheSessionAnswered()
{
    // A login under the id of a running session is never left without an answer: over the
    // session's connection it ends the session through the one end path (told) and is answered
    // there; from another connection it is that one's; the new client's first insert, under
    // the number and with the text of the old one's, is stored and answered anew.
    QFETCH(QString, version);
    QFETCH(bool, otherConnection);
    QFETCH(int, answer);
    QFETCH(int, sessions);
    QFETCH(bool, told);
    QFETCH(QList<int>, actions);
    QFETCH(int, rows);
    QVERIFY(f.load(QStringLiteral("TcpLogin%1").arg(++projectCount),
                   RecordWritesFixture::structureJson(),
                   RecordWritesFixture::databaseStatements()));
    f.server->setAcceptedVersions({QStringLiteral("6.0.6")});
    // Every client may log in (under its computer name).
    f.server->setUsersOid(-1);
    f.server->work();
    QVERIFY(f.server->tcpListener() && port() != 0);
    const QJsonObject login = ClientSession::loginRequest("admin", "a", "6.0.6");
    const QByteArray insert = "5||;t5||;1||,Bolts||;||;No 1";
    auto storedRows = [this] {
        QSqlQuery q(f.server->database());
        return q.exec(QStringLiteral("SELECT COUNT(*) FROM t5")) && q.next() ? q.value(0).toInt()
                                                                             : -1;
    };
    const int rowsBefore = storedRows();

    Peer first;
    QVERIFY(first.open(port()));
    QCOMPARE(first.login(QStringLiteral("admin"), QStringLiteral("a")), 2);
    const quint8 id = first.clientId;
    QCOMPARE(first.sendRequest(9, insert), quint8(1));
    QVERIFY(waitFor([&] { return first.count(9) == 1; }));

    Peer second;
    Peer &next = otherConnection ? second : first;
    if (otherConnection)
        QVERIFY(second.open(port()));
    const int from = next.answers.size();
    const int fromFirst = first.answers.size();
    QJsonObject again = login;
    again.insert(QStringLiteral("V"), version);
    next.sendFrame(Enums::RC_Login, 0, 0, id, QJsonDocument(again).toJson(QJsonDocument::Compact));
    QVERIFY2(waitFor([&] {
                 for (int i = from; i < next.answers.size(); ++i)
                     if (next.answers.at(i).code == qint8(answer))
                         return true;
                 return false;
             }),
             "the login is answered");
    settle(100);
    QCOMPARE(f.server->tcpClientCount(), sessions);
    int notices = 0;
    for (int i = fromFirst; i < first.answers.size(); ++i)
        notices += first.answers.at(i).code == 3 &&
                   first.answers.at(i).payload.contains("replaced by a new login");
    QCOMPARE(notices, told ? 1 : 0);
    QVERIFY(!first.closedByServer && !next.closedByServer);
    if (answer == 2) {
        // Its first insert, as the old client's: packet number 1, the same text.
        next.packetNumber = 0;
        QCOMPARE(next.sendRequest(9, insert), quint8(1));
        QVERIFY(waitFor([&] { return next.count(9, from) == 1; }));
    }
    QCOMPARE(storedRows() - rowsBefore, rows);
    // The session rows of the log, beside its data events.
    QList<int> ends;
    for (int action : sessionActions())
        if (action == 2 || action == 1000 || action == 1003)
            ends.append(action);
    QCOMPARE(ends, actions);
}

void tst_lantcp::goodbyeAndDropEndTheSession_data()
{
    QTest::addColumn<bool>("goodbye");
    QTest::newRow("goodbye (code 105)") << true;
    QTest::newRow("the client drops its connection") << false;
}

void tst_lantcp::goodbyeAndDropEndTheSession()
{
    QFETCH(bool, goodbye);
    Peer stays;
    QVERIFY(stays.open(port()));
    QCOMPARE(stays.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);
    Peer leaves;
    QVERIFY(leaves.open(port()));
    QCOMPARE(leaves.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);
    QCOMPARE(leaves.clientId, quint8(3));
    QVERIFY(f.server->lockRecord(3, false, QStringLiteral("1||:1")).isEmpty());
    f.server->subscribe(3, false, 3);
    const int lists = clientLists();
    QSignalSpy exits(f.server, &DBManager::ClientExit);

    if (goodbye)
        leaves.sendGoodbye();
    else
        leaves.close();
    QVERIFY(waitFor([&] { return f.server->tcpClientCount() == 1; }));
    // Ended by the client: action 1000, ClientExit and one client list naming one LAN client.
    QCOMPARE(sessionActions(), (QList<int>{2, 2, 1000}));
    QCOMPARE(exits.count(), 1);
    QCOMPARE(clientLists(), lists + 1);
    QCOMPARE(QJsonDocument::fromJson(f.sentOn(DBManager::DatagramPath::Relay).last().payload)
                 .object()
                 .value("CL")
                 .toString(),
             QStringLiteral("1"));
    // Its lock and subscription are gone: another client locks the record at once.
    QVERIFY(f.server->subscriptions().isEmpty());
    QVERIFY(f.server->lockRecord(2, false, QStringLiteral("1||:1")).isEmpty());
    if (goodbye)
        QVERIFY(waitFor([&] { return leaves.closedByServer; }));
    // Its id is free for the next login.
    Peer next;
    QVERIFY(next.open(port()));
    QCOMPARE(next.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);
    QCOMPARE(next.clientId, quint8(3));
}

void tst_lantcp::foreignClientIdDropped()
{
    Peer a;
    Peer b;
    QVERIFY(a.open(port()) && b.open(port()));
    QCOMPARE(a.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);
    QCOMPARE(b.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);
    const int fromA = a.answers.size();
    const int fromB = b.answers.size();
    // a sends a request under b's id: nobody is answered, and b's session is untouched.
    a.sendFrame(4, 0, 9, b.clientId, "|||");
    // And under an id that names nobody: ignored too.
    a.sendFrame(4, 0, 10, 77, "|||");
    settle(200);
    QCOMPARE(a.answers.size(), fromA);
    QCOMPARE(b.answers.size(), fromB);
    QVERIFY(a.isConnected() && b.isConnected());
    QCOMPARE(f.server->tcpClientCount(), 2);
    // Each is still served under its own id.
    a.sendRequest(4, "|||");
    QVERIFY(waitFor([&] { return a.count(4, fromA) == 1; }));
    QCOMPARE(b.count(4, fromB), 0);
}

void tst_lantcp::closingBeforeLoginLeavesNothing()
{
    QSignalSpy exits(f.server, &DBManager::ClientExit);
    Peer peer;
    QVERIFY(peer.open(port()));
    QVERIFY(waitFor([&] { return f.server->tcpListener()->connectionCount() == 1; }));
    // Most of a login-sized frame is buffered, then the client goes away.
    peer.sendBytes(lengthPrefix(900 * 1024) + QByteArray(800 * 1024, 'x'));
    settle(100);
    peer.close();
    // The connection, and its buffer with it, is deleted; no session row, no ClientExit.
    QVERIFY(waitFor([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return f.server->tcpListener()->findChildren<QTcpSocket *>().isEmpty();
    }));
    QVERIFY(sessionActions().isEmpty());
    QCOMPARE(exits.count(), 0);
    QCOMPARE(f.server->tcpClientCount(), 0);
}

void tst_lantcp::refusedLengthClosesOnlyThatConnection_data()
{
    QTest::addColumn<qint32>("length");
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<bool>("closed");

    QTest::newRow("negative length before login") << qint32(-1) << false << true;
    QTest::newRow("negative length after login") << qint32(-5) << true << true;
    QTest::newRow("above 64 MiB after login") << qint32(64 * 1024 * 1024 + 1) << true << true;
    QTest::newRow("above 1 MiB before login") << qint32(1024 * 1024 + 1) << false << true;
    QTest::newRow("1 MiB before login is awaited") << qint32(1024 * 1024) << false << false;
    QTest::newRow("above 1 MiB after login is awaited") << qint32(1024 * 1024 + 1) << true << false;
}

void tst_lantcp::refusedLengthClosesOnlyThatConnection()
{
    QFETCH(qint32, length);
    QFETCH(bool, loggedIn);
    QFETCH(bool, closed);
    Peer bystander;
    QVERIFY(bystander.open(port()));
    QCOMPARE(bystander.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);
    Peer sender;
    QVERIFY(sender.open(port()));
    if (loggedIn)
        QCOMPARE(sender.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);

    sender.sendBytes(lengthPrefix(length) + QByteArray(16, 'x'));
    if (closed) {
        QVERIFY(waitFor([&] { return sender.closedByServer; }));
        QCOMPARE(f.server->tcpClientCount(), 1);
        if (loggedIn)
            QCOMPARE(sessionActions(), (QList<int>{2, 2, 1003}));
    } else {
        settle(200);
        QVERIFY(sender.isConnected());
        QCOMPARE(f.server->tcpClientCount(), loggedIn ? 2 : 1);
    }
    const int from = bystander.answers.size();
    bystander.sendRequest(4, "|||");
    QVERIFY(waitFor([&] { return bystander.count(4, from) == 1; }));
}

void tst_lantcp::neverLoggedInConnectionsReapedWhileServing()
{
    Clock::setNow(QDateTime::currentDateTime());
    TcpServer *listener = f.server->tcpListener();
    QCOMPARE(listener->loginLimitMs, f.server->loginLimit());
    Peer member;
    QVERIFY(member.open(port()));
    QCOMPARE(member.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);

    std::vector<std::unique_ptr<QTcpSocket>> idle;
    int served = 0;
    auto serve = [&] {
        const int from = member.answers.size();
        member.sendRequest(4, "|||");
        if (waitFor([&] { return member.count(4, from) == 1; }))
            ++served;
    };
    // As many as may wait for their login at once.
    const int count = TcpServer::waitingLimit;
    int partial = 0;
    for (int i = 0; i < count; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, port());
        // Some of them send part of a login, which they never finish.
        if (i % 3 == 0) {
            idle.back()->write(lengthPrefix(200) + QByteArray(50, 'x'));
            ++partial;
        }
        if (i % 50 == 0)
            serve();
    }
    QVERIFY(waitFor([&] { return listener->waitingCount() == count; }, 20000));
    // Every part of a login sent has reached the server (each holds room for its whole frame)
    // before the clock moves: one that came after would be a later last byte.
    QVERIFY(waitFor(
        [&] {
            return f.server->uploadBudget().strangerHeld() >= qint64(partial) * 200 &&
                   std::all_of(idle.begin(), idle.end(),
                               [](const auto &s) { return s->bytesToWrite() == 0; });
        },
        20000));
    serve();

    // Those whose login stopped are closed once their bytes have stopped for the stall limit.
    Clock::advance(TcpServer::stallLimitMs);
    QCOMPARE(listener->expireConnections(), 0);
    Clock::advance(1);
    QCOMPARE(listener->expireConnections(), partial);
    QCOMPARE(listener->waitingCount(), count - partial);
    serve();
    // Just within the limit nothing more is closed.
    Clock::advance(f.server->loginLimit() - 1000 - TcpServer::stallLimitMs - 1);
    QCOMPARE(listener->expireConnections(), 0);
    serve();
    // Beyond it every connection that has not logged in is, and the member stays.
    Clock::advance(2000);
    QCOMPARE(listener->expireConnections(), count - partial);
    QVERIFY(waitFor(
        [&] {
            return std::all_of(idle.begin(), idle.end(), [](const auto &s) {
                return s->state() == QAbstractSocket::UnconnectedState;
            });
        },
        20000));
    serve();
    QCOMPARE(served, 10);
    QCOMPARE(listener->waitingCount(), 0);
    QCOMPARE(listener->connectionCount(), 1);
    QCOMPARE(f.server->tcpClientCount(), 1);
    QVERIFY(member.isConnected());
    QCOMPARE(sessionActions(), QList<int>{2});
    // Their sockets and buffers are released.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(listener->findChildren<QTcpSocket *>().size(), 1);
}

void tst_lantcp::standInProgramOverTcp()
{
    const QString program =
        QDir(qEnvironmentVariable("ZIDO_BINARY_DIR")).filePath(QStringLiteral("bin/Zodi6_0.exe"));
    if (!QFileInfo(program).isExecutable())
        QSKIP("the stand-in client program is not built");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZIDO_TEST_PASSWORD"), QStringLiteral("secret"));
    child.setProcessEnvironment(env);
    child.start(program, {QStringLiteral("--tcp"), QStringLiteral("--port"),
                          QString::number(port()), QStringLiteral("--login"), QStringLiteral("ann"),
                          QStringLiteral("--password-env"), QStringLiteral("ZIDO_TEST_PASSWORD"),
                          QStringLiteral("--request"), QStringLiteral("4:|||")});
    QVERIFY(waitFor([&] { return child.state() == QProcess::NotRunning; }, 20000));
    const QByteArray output = child.readAllStandardOutput();
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(output.contains("login accepted") && output.contains("CID: 2"), output.constData());
    QVERIFY(output.contains("answer code 4"));
    // Its goodbye ended the session.
    QVERIFY(waitFor([&] { return f.server->tcpClientCount() == 0; }));
    QCOMPARE(sessionActions(), (QList<int>{2, 1000}));

    env.insert(QStringLiteral("ZIDO_TEST_PASSWORD"), QStringLiteral("nope"));
    child.setProcessEnvironment(env);
    child.start(program, {QStringLiteral("--tcp"), QStringLiteral("--port"),
                          QString::number(port()), QStringLiteral("--login"), QStringLiteral("ann"),
                          QStringLiteral("--password-env"), QStringLiteral("ZIDO_TEST_PASSWORD")});
    QVERIFY(waitFor([&] { return child.state() == QProcess::NotRunning; }, 20000));
    QCOMPARE(child.exitCode(), 1);
    QVERIFY(child.readAllStandardOutput().contains("login refused (-100)"));
}

// A client that stays logged in over TCP says once that the manager closed its session when the
// server stops, and ends.
void tst_lantcp::standInProgramEndsWhenTheServerStops()
{
    if (StandInProgram::path().isEmpty())
        QSKIP("the stand-in client program is not built");
    QProcess child;
    StandInProgram::start(
        child, QStringLiteral("secret"),
        {QStringLiteral("--tcp"), QStringLiteral("--port"), QString::number(port()),
         QStringLiteral("--login"), QStringLiteral("ann"), QStringLiteral("--password-env"),
         QStringLiteral("ZIDO_TEST_PASSWORD"), QStringLiteral("--stay"), QStringLiteral("60")});
    QByteArray output;
    QVERIFY2(StandInProgram::readUntil(child, output, "staying logged in"), output.constData());
    f.stop();
    QVERIFY(StandInProgram::finish(child, output));
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(output.endsWith("the manager closed the session\n"), output.constData());
    QCOMPARE(output.count("the manager closed the session"), 1);
}

void tst_lantcp::largeAnswerMadeBesideDatagramPings_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("a template file") << QByteArray("F1");
    QTest::newRow("a large answer made in memory") << QByteArray("L1");
}

void tst_lantcp::largeAnswerMadeBesideDatagramPings()
{
    // A TCP client's large answer is compressed in the answer builder's worker: while the worker
    // holds it, the project's thread answers a datagram client's pings and the TCP client's
    // next request waits behind its large answer; once released the frame arrives whole,
    // written from the compressed bytes, then the next one.
    QFETCH(QByteArray, request);
    QVERIFY(serveBothTransports());
    CompressionGate compressions(CompressionGate::largeBytes);
    Peer tcp;
    QVERIFY(tcp.open(port()));
    QCOMPARE(tcp.login(QStringLiteral("ann"), QString()), int(Enums::RC_Login));
    DtlsTestClient pinger;
    ClientSession::Answer answer;
    QVERIFY(pinger.connectAndWait(f.server->datagramPort()));
    QVERIFY(pinger.login(ClientSession::loginRequest("bob", "", "6.0.6"), answer));

    const quint8 largePn = tcp.sendRequest(20, request);
    QVERIFY(waitFor([&] { return compressions.large == 1; }));
    QCOMPARE(int(compressions.onOwnThread), 0);
    const quint8 nextPn = tcp.sendRequest(20, "S2");
    for (int i = 0; i < 3; ++i) {
        const int from = pinger.answers.size();
        pinger.sendPing("ping" + QByteArray::number(i));
        QVERIFY(pinger.waitAnswer(112, 0, answer, 5000, from));
    }
    settle(50);
    QCOMPARE(tcp.count(20), 0);
    QVERIFY(f.server->answerBuilder()->isWaiting({tcp.clientId, false}));

    compressions.gate.release();
    QVERIFY(waitFor([&] { return tcp.count(20) == 2; }, 20000));
    QList<Answer> twenty;
    for (const Answer &a : qAsConst(tcp.answers))
        if (a.code == 20)
            twenty << a;
    QCOMPARE(twenty.at(0).clientPN, largePn);
    QVERIFY(twenty.at(0).payload == expectedAnswer(request));
    QCOMPARE(twenty.at(1).clientPN, nextPn);
    QCOMPARE(twenty.at(1).payload, expectedAnswer("S2"));
    QCOMPARE(int(compressions.onOwnThread), 0);
    QVERIFY(!f.textLog().contains("*** !FLUSH"));
}

void tst_lantcp::answersInOrderAcrossSmallAndLarge_data()
{
    QTest::addColumn<QString>("requests");
    QTest::newRow("small, large, small") << "S L S";
    QTest::newRow("file, small, large, file, small") << "F S L F S";
    QTest::newRow("large, large, small, small") << "L L S S";
}

void tst_lantcp::answersInOrderAcrossSmallAndLarge()
{
    // One client's answers arrive in the order of its requests, whichever are made in the worker,
    // each acknowledged before its answer, each whole.
    QFETCH(QString, requests);
    QVERIFY(serveBothTransports());
    Peer tcp;
    QVERIFY(tcp.open(port()));
    QCOMPARE(tcp.login(QStringLiteral("ann"), QString()), int(Enums::RC_Login));
    const int from = tcp.answers.size();
    QList<QByteArray> asked;
    QList<quint8> numbers;
    int n = 0;
    for (const QString &kind : requests.split(' ')) {
        asked << kind.toLatin1() + QByteArray::number(++n);
        numbers << tcp.sendRequest(20, asked.last());
    }
    QVERIFY(waitFor([&] { return tcp.count(20, from) == asked.size(); }, 20000));
    int k = 0;
    int acks = 0;
    for (int i = from; i < tcp.answers.size(); ++i) {
        const Answer &a = tcp.answers.at(i);
        if (a.code == Enums::RC_Ack) {
            ++acks;
            continue;
        }
        QCOMPARE(int(a.code), 20);
        QCOMPARE(a.clientPN, numbers.at(k));
        QVERIFY(acks > k); // its acknowledgement came first
        QVERIFY2(a.payload == expectedAnswer(asked.at(k)), asked.at(k).constData());
        ++k;
    }
    QCOMPARE(k, asked.size());
    QVERIFY(!f.server->answerBuilder()->isWaiting({tcp.clientId, false}));
    QCOMPARE(f.server->answerBuilder()->inFlightBytes(), qint64(0));
}

void tst_lantcp::clientThatDoesNotReadHoldsOnlyItsBound_data()
{
    QTest::addColumn<QString>("then");
    QTest::newRow("reads later") << "reads";
    QTest::newRow("half-closes, reads later") << "half-closes";
    QTest::newRow("never reads: ended when it stalls") << "stalls";
}

void tst_lantcp::clientThatDoesNotReadHoldsOnlyItsBound()
{
    // A client that sends many requests and reads nothing: once its unsent answers pass the
    // bound its frames are left unread, so that the server holds no more than the bound and
    // one answer for it, serves the other clients meanwhile, and logs one line, not one per
    // answer. When it reads again every request is answered, in order, nothing lost; one
    // that takes nothing for the stall limit is ended with one line.
    QFETCH(QString, then);
    QVERIFY(serveBothTransports());
    RawStreamClient slow;
    slow.receiveBuffer = 64 * 1024;
    QVERIFY(slow.connectTo(port()));
    const quint8 id = slow.login(ClientSession::loginRequest(
        QStringLiteral("ann"), QString(), QStringLiteral("6.0.6"), QStringLiteral("PC-SLOW")));
    QVERIFY(id >= 2);
    // The server may end it: looked at only while it lives.
    const QPointer<TcpClient> connection = connectionOf(id);
    QVERIFY(connection);
    constexpr int requests = 120; // some 24 MiB of answers
    QByteArray frames;
    for (int i = 1; i <= requests; ++i)
        frames += TcpSession::frameOf(20, 0, quint8(i), id, "B" + QByteArray::number(i));
    QVERIFY(slow.sendAll(frames));
    QVERIFY(waitFor([&] { return !connection || connection->readingHeld(); }, 20000));
    settle(100);
    QVERIFY(connection);
    const qint64 oneAnswer = blockBytes + 64;
    QVERIFY2(connection->bytesToWrite() + f.server->answerBuilder()->waitingBytes({id, false}) <=
                 TcpClient::unsentLimit + oneAnswer,
             qPrintable(QString::number(connection->bytesToWrite())));
    // A datagram client is served meanwhile.
    DtlsTestClient other;
    ClientSession::Answer answer;
    QVERIFY(other.connectAndWait(f.server->datagramPort()));
    QVERIFY(other.login(ClientSession::loginRequest("bob", "", "6.0.6"), answer));
    other.sendPing("still served");
    QVERIFY(other.waitAnswer(112, 0, answer));
    QVERIFY(connection && connection->readingHeld());
    QCOMPARE(f.textLog().count("takes its answers slowly"), 1);
    QCOMPARE(f.textLog().count("*** !FLUSH"), 0);

    if (then == "stalls") {
        // The connection has taken nothing since its answers began to wait.
        connection->setStallLimit(300);
        QVERIFY(waitFor([&] { return f.server->tcpClientCount() == 0; }, 10000));
        QCOMPARE(f.textLog().count("took nothing of its answers"), 1);
        QCOMPARE(f.textLog().count("*** !FLUSH"), 0);
        return;
    }
    if (then == "half-closes")
        slow.shutdownWrite();
    QVERIFY(slow.readUntil([&] { return slow.count(20) == requests; }, 60000));
    for (int i = 0, k = 0; i < slow.answers.size(); ++i) {
        const Answer &a = slow.answers.at(i);
        if (a.code != 20)
            continue;
        ++k;
        QCOMPARE(int(a.clientPN), k);
        QVERIFY2(a.payload == expectedAnswer("B" + QByteArray::number(k)),
                 qPrintable(QString::number(k)));
    }
    QCOMPARE(slow.count(Enums::RC_Ack), requests);
    if (then == "half-closes") {
        // Every answer sent, the server closes.
        QVERIFY(slow.readUntil([] { return false; }, 10000) || slow.serverClosed);
        QVERIFY(waitFor([&] { return f.server->tcpClientCount() == 0; }));
    } else {
        QVERIFY(connection && !connection->readingHeld());
        QCOMPARE(f.server->tcpClientCount(), 1);
    }
    QCOMPARE(f.textLog().count("takes its answers slowly"), 1);
    QCOMPARE(f.textLog().count("*** !FLUSH"), 0);
    QCOMPARE(f.textLog().count("took nothing of its answers"), 0);
}

void tst_lantcp::tcpAnswersHeldWithinTheBudget_data()
{
    QTest::addColumn<int>("clients");
    QTest::addColumn<int>("fileKiB");
    QTest::addColumn<int>("readKiBps"); // 0: not before every file was asked for and waited
    // Each fits the budget alone, all of them together do not.
    QTest::newRow("eight clients that do not read yet") << 8 << 1536 << 0;
    QTest::newRow("ten slow readers") << 10 << 1024 << 1024;
}

void tst_lantcp::tcpAnswersHeldWithinTheBudget()
{
    // TCP clients that each ask a file at once, on connections the system holds little of (as a
    // slow network): what their answers hold in the server (in the builder and unsent on the
    // connections) stays within the project's budget, as datagram clients' queued answers do;
    // the files wait for room, in turn, and every client gets its file whole.
    QFETCH(int, clients);
    QFETCH(int, fileKiB);
    QFETCH(int, readKiBps);
    QVERIFY(serveBothTransports());
    QVERIFY(writeBigFile(fileKiB * 1024));
    constexpr qint64 budget = 4 * 1024 * 1024;
    f.server->datagramQueue()->totalLimit = budget;
    std::vector<std::unique_ptr<RawStreamClient>> readers;
    std::vector<quint8> ids;
    for (int i = 0; i < clients; ++i) {
        readers.push_back(std::make_unique<RawStreamClient>());
        RawStreamClient &reader = *readers.back();
        reader.receiveBuffer = 32 * 1024;
        reader.bytesPerSecond = qint64(readKiBps) * 1024;
        QVERIFY(reader.connectTo(port()));
        const quint8 id = reader.login(ClientSession::loginRequest(QStringLiteral("ann"), QString(),
                                                                   QStringLiteral("6.0.6"),
                                                                   QStringLiteral("PC-%1").arg(i)));
        QVERIFY(id >= 2);
        ids.push_back(id);
        TcpClient *connection = connectionOf(id);
        QVERIFY(connection);
        connection->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 32 * 1024);
    }
    for (int i = 0; i < clients; ++i)
        QVERIFY(readers[size_t(i)]->sendAll(
            TcpSession::frameOf(20, 0, 1, ids[size_t(i)], "G" + QByteArray::number(i + 1))));
    qint64 most = 0;
    auto whole = [&] {
        int n = 0;
        for (const auto &reader : readers)
            n += reader->count(20);
        return n;
    };
    auto watch = [&](bool read) {
        most = qMax(most, tcpAnswerBytes());
        if (read)
            for (const auto &reader : readers)
                reader->readNow();
        return whole() == clients;
    };
    if (readKiBps == 0) {
        // Nobody reads: the files that fit are let in, the others wait.
        waitFor([&] { return watch(false); }, 1500);
        QVERIFY2(most <= budget, qPrintable(QString::number(most)));
        QVERIFY(f.server->answerBuilder()->parkedCount() > 0);
        for (auto &reader : readers)
            reader->bytesPerSecond = 0;
    }
    QVERIFY(waitFor([&] { return watch(true); }, 60000));
    QVERIFY2(most <= budget, qPrintable(QString::number(most)));
    for (int i = 0; i < clients; ++i) {
        const QList<Answer> &answers = readers[size_t(i)]->answers;
        int k = 0;
        for (const Answer &a : answers)
            if (a.code == 20) {
                ++k;
                QVERIFY(a.payload == expectedAnswer("G" + QByteArray::number(i + 1)));
            }
        QCOMPARE(k, 1);
    }
    QCOMPARE(f.server->tcpClientCount(), clients);
    QCOMPARE(f.textLog().count("cannot be served"), 0);
}

void tst_lantcp::steadyReaderGetsEveryByte_data()
{
    QTest::addColumn<int>("readKiBps");
    QTest::addColumn<QByteArray>("requests");
    QTest::addColumn<bool>("halfCloses");
    QTest::newRow("20 KiB/s") << 20 << QByteArray("N64") << false;
    QTest::newRow("20 KiB/s, half-closed") << 20 << QByteArray("N64") << true;
    QTest::newRow("600 KiB/s") << 600 << QByteArray("N512 N512 N512 N512") << false;
    QTest::newRow("600 KiB/s, half-closed") << 600 << QByteArray("N512 N512 N512 N512") << true;
}

void tst_lantcp::steadyReaderGetsEveryByte()
{
    // A client that reads steadily, however slowly, takes bytes the system holds of its answers
    // all the time, though the system's buffer may take nothing new from the server for longer
    // than the stall limit: it is never taken for one that reads nothing, and gets every byte,
    // also once it has half-closed (the same limit on inactivity, not a time to finish in).
    QFETCH(int, readKiBps);
    QFETCH(QByteArray, requests);
    QFETCH(bool, halfCloses);
    QVERIFY(serveBothTransports());
    RawStreamClient reader;
    reader.receiveBuffer = 16 * 1024;
    QVERIFY(reader.connectTo(port()));
    const quint8 id = reader.login(ClientSession::loginRequest(
        QStringLiteral("ann"), QString(), QStringLiteral("6.0.6"), QStringLiteral("PC-STEADY")));
    QVERIFY(id >= 2);
    const QPointer<TcpClient> connection = connectionOf(id);
    QVERIFY(connection);
    connection->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 32 * 1024);
    connection->setStallLimit(1500);
    reader.bytesPerSecond = qint64(readKiBps) * 1024;
    const QList<QByteArray> asked = requests.split(' ');
    QByteArray frames;
    for (int i = 0; i < asked.size(); ++i)
        frames += TcpSession::frameOf(20, 0, quint8(i + 1), id, asked.at(i));
    QVERIFY(reader.sendAll(frames));
    if (halfCloses)
        reader.shutdownWrite();
    QVERIFY(reader.readUntil([&] { return reader.count(20) == asked.size(); }, 60000));
    QCOMPARE(reader.count(20), asked.size());
    int k = 0;
    for (const Answer &a : qAsConst(reader.answers))
        if (a.code == 20) {
            QCOMPARE(int(a.clientPN), k + 1);
            QVERIFY(a.payload == expectedAnswer(asked.at(k)));
            ++k;
        }
    if (halfCloses)
        QVERIFY(waitFor([&] { return f.server->tcpClientCount() == 0; }));
    else
        QCOMPARE(f.server->tcpClientCount(), 1);
    QCOMPARE(f.textLog().count("took nothing of its answers"), 0);
    QCOMPARE(f.textLog().count("not delivered"), 0);
}

void tst_lantcp::burstBesideDatagramPings()
{
    // A TCP client sends thousands of requests at once and reads nothing: the project's thread
    // serves them a batch at a time, so that a datagram client's pings meanwhile are all echoed;
    // the burst holds no more than its bound, and once it reads it gets every answer in order.
    QVERIFY(serveBothTransports());
    RawStreamClient burst;
    burst.receiveBuffer = 64 * 1024;
    QVERIFY(burst.connectTo(port()));
    const quint8 id = burst.login(ClientSession::loginRequest(
        QStringLiteral("ann"), QString(), QStringLiteral("6.0.6"), QStringLiteral("PC-BURST")));
    QVERIFY(id >= 2);
    DtlsTestClient pinger;
    ClientSession::Answer answer;
    QVERIFY(pinger.connectAndWait(f.server->datagramPort()));
    QVERIFY(pinger.login(ClientSession::loginRequest("bob", "", "6.0.6"), answer));

    constexpr int requests = 5000;
    QByteArray frames;
    // Packet numbers 1 to 255 in turn.
    auto numberOf = [](int i) { return (i - 1) % 255 + 1; };
    for (int i = 1; i <= requests; ++i)
        frames += TcpSession::frameOf(20, 0, quint8(numberOf(i)), id, "S" + QByteArray::number(i));
    QVERIFY(burst.sendAll(frames));
    constexpr int pings = 20;
    int echoed = 0;
    for (int i = 0; i < pings; ++i) {
        const int from = pinger.answers.size();
        pinger.sendPing("ping" + QByteArray::number(i));
        echoed += pinger.waitAnswer(112, 0, answer, 5000, from);
        settle(10);
    }
    QCOMPARE(echoed, pings);
    const TcpClient *connection = connectionOf(id);
    QVERIFY(connection);
    QVERIFY(tcpAnswerBytes() <= TcpClient::unsentLimit + 64 * 1024);

    QVERIFY(burst.readUntil([&] { return burst.count(20) == requests; }, 120000));
    int k = 0;
    for (const Answer &a : qAsConst(burst.answers))
        if (a.code == 20) {
            ++k;
            QCOMPARE(int(a.clientPN), numberOf(k));
            QVERIFY(a.payload == expectedAnswer("S" + QByteArray::number(k)));
        }
    QCOMPARE(k, requests);
    QCOMPARE(f.textLog().count("*** !FLUSH"), 0);
}

// Every accepted connection sends with the low-delay option, before its login and after: the
// answer frame written after a request's acknowledgement frame does not wait for the client's
// (delayed) acknowledgement of the first.
void tst_lantcp::everyConnectionSendsWithoutDelay()
{
    Peer waiting;
    Peer logged;
    QVERIFY(waiting.open(port()));
    QVERIFY(logged.open(port()));
    QCOMPARE(logged.login(QStringLiteral("ann"), QStringLiteral("secret")), 2);
    QVERIFY(waitFor([&] { return f.server->tcpListener()->connectionCount() == 2; }));
    const QList<TcpClient *> connections = f.server->tcpListener()->connections();
    QCOMPARE(connections.size(), 2);
    for (TcpClient *connection : connections)
        QVERIFY2(sendsWithoutDelay(connection->socketDescriptor()),
                 qPrintable(QStringLiteral("client id %1").arg(connection->id)));
}

QTEST_GUILESS_MAIN(tst_lantcp)
#include "tst_lantcp.moc"
