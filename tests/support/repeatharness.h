#pragma once

// The repeat rows of every datagram path of a project server, as one table and one driver: a
// LAN client of the DTLS listener (tst_dtlssession) and an internet client through the stand-in
// relay over either of its transports (tst_internetclients). A client that missed an
// acknowledgement or an answer sends its request again; a client that lost its session logs in
// anew. Each test gives its transport's Peer (how its client sends, pings and logs in, what it
// received) and the server; the driver runs the row's steps and counts what came, waiting for
// each until the client has been quiet for quietMs (or a deadline), so that a late second answer
// is seen. Header-only: only tests that link zido_clientsession include it.

#include "core/clock.h"
#include "server/dbmanager.h"
#include "tests/support/dtlstestclient.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QSqlQuery>

#include <functional>

namespace RepeatHarness {

enum class Transport { Lan, DtlsRelay, TcpRelay };

// What the client does in a row.
enum Step {
    Ask,           // sends the row's request under the next packet number, waits for its answer
    AskUnanswered, // sends it without waiting
    Repeat,        // sends the very same request again, under the same packet number
    RepeatTwice,   // twice, at once
    Ping,          // a ping, whose packet number 0 sets the server's last number back
    WindowPasses,  // the resend window runs out: kept answers are released where they may be
    OtherPayload,  // another request of the same code under the same packet number
    ReleaseWorker, // lets the worker finish the large answer it holds
    WindowMessage, // the server sends the client a window message (code 3) meanwhile
    Newer,         // another request of the row's code under the next number, answered
    Older,         // the row's request again under its own number, after Newer
    LoginRepeat,   // the login that opened the session again, as it was sent (its answer lost)
    NewLogin,      // the client lost its session and logs in anew under its next packet number
    NewClient,     // a new client under the session's id (as a relay gives an id again, or a
                   // client started anew at the session's peer) logs in as the first one did:
                   // the same packet number and payload, after the session's requests
    LateLogin,     // the login that opened the session arrives once more as it was sent
                   // (without an id), after other requests: a new client's; then once more
                   // with the id it was given, the repeat of its accepted login
    Acknowledged,  // for a minute of the clock the client only acknowledges the answer
    Later,         // a third request of the row's code under the number after Newer's, answered
};

// Another payload of the insert rows: a row of its own.
inline QByteArray otherInsert()
{
    return "5||;t5||;1||,Nuts||;||;No 2";
}

// A third one.
inline QByteArray thirdInsert()
{
    return "5||;t5||;1||,Screws||;||;No 3";
}

// The client of a row, on its transport.
class Peer
{
public:
    virtual ~Peer() = default;
    // One request as the client sends it (again, for a repeat: once what it sent has left).
    virtual void send(quint8 pn, qint8 code, const QByteArray &payload) = 0;
    virtual void ping() = 0;
    // The acknowledgement of the answer under the packet number (code 110), as the client sends
    // it.
    virtual void acknowledge(quint8 pn) = 0;
    // Whether the server acknowledges an acknowledgement (acks() counts it): the relay's
    // packets are, each as it came.
    virtual bool acknowledgementsAcknowledged() const = 0;
    // The login under the packet number with the payload, without an id, as a client that has
    // none yet sends it.
    virtual void sendLogin(quint8 pn, const QByteArray &payload) = 0;
    // A packet without an id, as sent before the client had one; the client keeps its id.
    virtual void sendWithoutId(quint8 pn, qint8 code, const QByteArray &payload) = 0;
    // The id the client has now.
    virtual quint8 clientId() const = 0;
    // Every answer the client received, in order.
    virtual const QList<ClientSession::Answer> &answers() const = 0;
    // The server's acknowledgements of the client's requests under the packet number, as the
    // transport tells them (over the relay's TCP connection: every frame of the client's).
    virtual int acks(quint8 pn) const = 0;
    // What has reached the client or its relay so far: it grows while the server sends.
    virtual int traffic() const = 0;
};

// The server side of a row.
struct Server
{
    DBManager *server = nullptr;
    bool isInet = false;
    // The worker's large answer held (AskUnanswered of a held row), and its gate.
    std::function<bool()> largeHeld;
    QSemaphore *gate = nullptr;
    // Sessions the project has now (of the row's transport).
    std::function<int()> sessions;
    // The project's text log.
    std::function<QByteArray()> textLog;
    // When the project last heard from the client (its session's last packet).
    std::function<QDateTime()> lastHeard;
};

inline int rowCount(const QSqlDatabase &db)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("SELECT COUNT(*) FROM t5")) && q.next() ? q.value(0).toInt() : -1;
}

// Text lines of n bytes, as a template's.
inline QByteArray textBytes(int n)
{
    QByteArray bytes;
    bytes.reserve(n);
    for (int line = 0; bytes.size() < n; ++line)
        bytes += "Order " + QByteArray::number(line) + ", due 2026-12-" +
                 QByteArray::number(line % 28 + 1) + "\n";
    bytes.truncate(n);
    return bytes;
}

// An attached file of n bytes of record 1 of object 5, and the request that gets it.
inline QByteArray attachedFileGet(DBManager *server, int n)
{
    const QString record = server->projectsFolder() + QLatin1Char('/') + server->projectName() +
                           QStringLiteral("/_files/5/1");
    QDir().mkpath(record);
    QFile file(record + QStringLiteral("/scan.pdf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(textBytes(n)) != n)
        return {};
    QJsonObject request;
    request.insert(QStringLiteral("code"), QStringLiteral("1"));
    request.insert(QStringLiteral("db"), server->projectName());
    request.insert(QStringLiteral("objId"), QStringLiteral("5"));
    request.insert(QStringLiteral("rid"), QStringLiteral("1"));
    request.insert(QStringLiteral("fn"), QStringLiteral("scan.pdf"));
    request.insert(QStringLiteral("th"), QStringLiteral("0"));
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

// The columns of the table.
inline void addColumns()
{
    // The row's Transport.
    QTest::addColumn<int>("transport");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("payload");
    // A template of this size instead (0: none), read by the request; with `hold` its answer is
    // built in the worker and held there until ReleaseWorker.
    QTest::addColumn<int>("templateBytes");
    QTest::addColumn<bool>("hold");
    // An attached file of this size instead (0: none), got by the request (code 46).
    QTest::addColumn<int>("fileBytes");
    QTest::addColumn<QList<int>>("steps");
    // Rows added to Orders, times the request was handled, its answers (the request's code and
    // packet number) and the server's acknowledgements of its packet number.
    QTest::addColumn<int>("rowsAdded");
    QTest::addColumn<int>("handled");
    QTest::addColumn<int>("answers");
    QTest::addColumn<int>("acks");
}

// The rows of a transport, each named with the prefix.
inline void addRows(Transport transport, const QString &prefix = QString())
{
    const bool tcp = transport == Transport::TcpRelay;
    const bool lan = transport == Transport::Lan;
    auto row = [&](const char *name) -> QTestData & {
        return QTest::newRow(qPrintable(prefix + QLatin1String(name))) << int(transport);
    };
    const QByteArray insert = "5||;t5||;1||,Bolts||;||;No 1";
    // A City of 3000 random letters: more than one part, compressed.
    QByteArray city;
    for (int i = 0; i < 3000; ++i)
        city += char('a' + QRandomGenerator::global()->bounded(26));
    const QByteArray longInsert = "5||;t5||;1||," + city + "||;||;No 1";
    const QByteArray none;
    using L = QList<int>;

    row("insert repeated after its answer")
        << 9 << insert << 0 << false << 0 << L{Ask, Repeat} << 1 << 1 << 2 << 2;
    row("insert sent three times before its answer")
        << 9 << insert << 0 << false << 0 << L{AskUnanswered, RepeatTwice} << 1 << 1 << 3 << 3;
    // Over the relay's TCP connection every frame is acknowledged, the ping's too.
    row("insert repeated after a ping")
        << 9 << insert << 0 << false << 0 << L{Ask, Ping, Repeat} << 1 << 1 << 2 << (tcp ? 3 : 2);
    row("insert's answer kept beyond the resend window")
        << 9 << insert << 0 << false << 0 << L{Ask, WindowPasses, Repeat} << 1 << 1 << 2 << 2;
    // In three parts over datagrams, which are not acknowledged.
    row("multi-part insert repeated")
        << 9 << longInsert << 0 << false << 0 << L{Ask, Repeat} << 1 << 1 << 2 << (tcp ? 2 : 0);
    row("edit repeated") << 10 << QByteArray("5||;t5||;1||,Nails||;6:2:2:0||;No 2||;1") << 0
                         << false << 0 << L{Ask, Repeat} << 0 << 1 << 2 << 2;
    row("deletion repeated") << 11 << QByteArray("5||;t5||;1||;||;No 1||;") << 0 << false << 0
                             << L{Ask, Repeat} << -1 << 1 << 2 << 2;
    row("read repeated after its kept answer was given up")
        << 20 << none << 10000 << false << 0 << L{Ask, WindowPasses, Repeat} << 0 << 2 << 2 << 2;
    row("file get repeated after its kept answer was given up")
        << 46 << none << 0 << false << 40 * 1024 << L{Ask, WindowPasses, Repeat} << 0 << 2 << 2
        << 2;
    row("insert repeated after a window message")
        << 9 << insert << 0 << false << 0 << L{Ask, WindowMessage, Repeat} << 1 << 1 << 2 << 2;
    row("same number, another payload")
        << 9 << insert << 0 << false << 0 << L{Ask, OtherPayload} << 2 << 2 << 2 << 2;
    // Over datagrams the older one is dropped unacknowledged; over the relay's TCP connection
    // acknowledged as every frame, and dropped.
    row("older request repeated after a newer one")
        << 9 << insert << 0 << false << 0 << L{Ask, Newer, Older} << 2 << 2 << 1 << (tcp ? 3 : 1);
    // A ping sets the client's last packet number back to 0; the late insert is still older
    // than the last handled request, and the session goes on answering.
    row("late repeat after a newer request and a ping")
        << 9 << insert << 0 << false << 0 << L{Ask, Newer, Ping, Older, Later} << 3 << 3 << 1
        << (tcp ? 5 : 1);
    // An acknowledgement under the request's number is a sign of life, and no request: the
    // insert's kept answer still serves its repeat. Over the relay each is acknowledged as
    // every packet the relay hands on (over DTLS to the relay, over TCP for the client).
    row("insert acknowledged for a minute, then repeated")
        << 9 << insert << 0 << false << 0 << L{Ask, Acknowledged, Repeat} << 1 << 1 << 2
        << (lan ? 2 : 8);
    // A client sends requests only once its login was answered: the opening login after other
    // requests is a new client's, answered at once and the old session told; its repeat before
    // any request of its own gets its kept answer, in its one session, which goes on.
    row("login under the opening number after other requests, then repeated")
        << 9 << insert << 0 << false << 0 << L{Ask, Newer, LateLogin, Later} << 3 << 3 << 1
        << (tcp ? 3 : 1);
    row("login repeated after its answer was lost")
        << 9 << insert << 0 << false << 0 << L{LoginRepeat, Ask} << 1 << 1 << 1 << 1;
    // Before any later request a ping leaves the login the last handled request.
    row("login repeated late, after a ping")
        << 9 << insert << 0 << false << 0 << L{Ping, LoginRepeat, LoginRepeat, Ask} << 1 << 1 << 1
        << (tcp ? 2 : 1);
    // The new session's request equals the old session's last: stored and answered anew.
    row("new login under a connected id, then the old session's last request")
        << 9 << insert << 0 << false << 0 << L{Ask, NewLogin, Ask} << 2 << 2 << 2 << 2;
    // The new client's login and first insert are the old client's, number for number and
    // byte for byte: both answered, both rows stored.
    row("new client under a connected id, its login and insert as the old one's")
        << 9 << insert << 0 << false << 0 << L{Ask, NewClient, Ask} << 2 << 2 << 2 << 2;
    // Only datagram clients get file answers built in the worker.
    if (!tcp)
        row("repeat while its large answer is built")
            << 20 << none << (lan ? 1024 * 1024 : 300 * 1024) << true << 0
            << L{AskUnanswered, Repeat, ReleaseWorker} << 0 << 1 << 1 << 2;
    // A client that acknowledges under its request's number and never pings is there while
    // its long answer is built, and gets it whole.
    if (!tcp)
        row("acknowledged for a minute while its large answer is built")
            << 20 << none << (lan ? 1024 * 1024 : 300 * 1024) << true << 0
            << L{AskUnanswered, Acknowledged, ReleaseWorker} << 0 << 1 << 1 << (lan ? 1 : 7);
}

// Waits until something reaches the client (at most firstMs), then until it has been quiet for
// quietMs, at most deadlineMs in all. Quiet is judged after the events that came meanwhile are
// handled, so that a busy machine that kept this thread away does not end the wait early.
inline void settle(const Peer &peer, int firstMs = 2000, int quietMs = 250, int deadlineMs = 5000)
{
    QElapsedTimer all;
    all.start();
    const int before = peer.traffic();
    DtlsTestClient::waitFor([&] { return peer.traffic() > before; }, firstMs);
    int seen = peer.traffic();
    QElapsedTimer quiet;
    quiet.start();
    while (all.elapsed() < deadlineMs) {
        const bool quietLongEnough = quiet.elapsed() >= quietMs;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (peer.traffic() != seen) {
            seen = peer.traffic();
            quiet.restart();
        } else if (quietLongEnough) {
            break;
        }
    }
}

// The answers of the code under the packet number from index `from` on.
inline int answersOf(const Peer &peer, qint8 code, quint8 pn, int from)
{
    int n = 0;
    const QList<ClientSession::Answer> &answers = peer.answers();
    for (int i = from; i < answers.size(); ++i)
        n += answers.at(i).code == code && answers.at(i).clientPN == pn;
    return n;
}

// Waits for an accept answer from index `from` on; its client id, 0 when none came.
inline quint8 awaitAccept(const Peer &peer, int from, int ms)
{
    quint8 id = 0;
    DtlsTestClient::waitFor(
        [&] {
            const QList<ClientSession::Answer> &answers = peer.answers();
            for (int i = from; i < answers.size(); ++i)
                if (answers.at(i).code == 2) {
                    id = ClientSession::acceptedClientId(answers.at(i).payload);
                    return true;
                }
            return false;
        },
        ms);
    return id;
}

// Whether the notice that ends a session for a new login (code 3, kind 16) reached the client
// from index `from` on, before its accept answer from there.
inline bool toldReplaced(const Peer &peer, int from)
{
    const QList<ClientSession::Answer> &answers = peer.answers();
    for (int i = from; i < answers.size(); ++i) {
        if (answers.at(i).code == 2)
            return false;
        if (answers.at(i).code == 3 && answers.at(i).payload.startsWith("16||;") &&
            answers.at(i).payload.contains("replaced by a new login"))
            return true;
    }
    return false;
}

// A login under the id of the running session that is no repeat of its accepted one: answered
// at once (the first try) with a new session's accept, the old session told first; one session.
inline void loginReplaces(Peer &peer, const Server &server, int from)
{
    const quint8 id = awaitAccept(peer, from, 5000);
    QVERIFY2(id != 0, "the login is answered at its first try");
    QVERIFY2(toldReplaced(peer, from), "the old session is told, ahead of the accept");
    QVERIFY(DtlsTestClient::waitFor([&] { return peer.clientId() == id; }));
    settle(peer);
    int accepts = 0;
    for (int i = from; i < peer.answers().size(); ++i)
        accepts += peer.answers().at(i).code == 2;
    QCOMPARE(accepts, 1);
    QCOMPARE(server.sessions(), 1);
}

// Runs the row of the current test's data on the peer, after its login (packet number
// `loginPN`, payload `login`), with the row's request payload as the test made it (for a
// template or a file); the client's next packet number is loginPN + 1. Fails the test (QVERIFY,
// QCOMPARE) where a step or a count fails.
inline void run(Peer &peer, const Server &server, quint8 loginPN, const QByteArray &login,
                const QByteArray &payload)
{
    QFETCH(int, code);
    QFETCH(bool, hold);
    QFETCH(QList<int>, steps);
    QFETCH(int, rowsAdded);
    QFETCH(int, handled);
    QFETCH(int, answers);
    QFETCH(int, acks);

    const int rowsBefore = rowCount(server.server->database());
    const int from = peer.answers().size();
    const QString handling = QStringLiteral("processRequest %1 c# ").arg(code);
    const int handledBefore = QString::fromUtf8(server.textLog()).count(handling);
    const quint8 pn = quint8(loginPN + 1);
    int acksBeforeAnswer = -1;
    ClientSession::Answer answer;
    auto answerCame = [&](quint8 number, int count) {
        return DtlsTestClient::waitFor(
            [&] { return answersOf(peer, qint8(code), number, from) >= count; });
    };
    for (int step : qAsConst(steps)) {
        switch (step) {
        case Ask:
        case AskUnanswered: {
            const int before = answersOf(peer, qint8(code), pn, from);
            peer.send(pn, qint8(code), payload);
            if (step == Ask)
                QVERIFY2(answerCame(pn, before + 1), "the request is answered");
            else if (hold)
                // Its acknowledgement has left: a repeat of one still waiting is taken in by it.
                QVERIFY(DtlsTestClient::waitFor(
                    [&] { return server.largeHeld() && peer.acks(pn) == 1; }));
            break;
        }
        case Repeat:
            peer.send(pn, qint8(code), payload);
            settle(peer);
            break;
        case RepeatTwice:
            peer.send(pn, qint8(code), payload);
            peer.send(pn, qint8(code), payload);
            settle(peer);
            break;
        case Ping:
            peer.ping();
            settle(peer);
            break;
        case WindowPasses:
            Clock::advance(1001);
            server.server->releaseStaleAnswers();
            break;
        case OtherPayload:
            peer.send(pn, qint8(code), otherInsert());
            QVERIFY(answerCame(pn, 2));
            break;
        case ReleaseWorker:
            // The client's own resend requests for parts of the large answer lost on the way
            // are acknowledged too: only those that came before it count.
            acksBeforeAnswer = peer.acks(pn);
            if (server.gate)
                server.gate->release();
            QVERIFY(DtlsTestClient::waitFor(
                [&] { return answersOf(peer, qint8(code), pn, from) >= 1; }, 30000));
            settle(peer);
            break;
        case WindowMessage: {
            const int before = peer.answers().size();
            server.server->send(peer.clientId(), server.isInet, 0, Enums::RCode(3),
                                QByteArrayLiteral("16||;The stock count starts at noon"));
            QVERIFY(DtlsTestClient::waitFor([&] {
                for (int i = before; i < peer.answers().size(); ++i)
                    if (peer.answers().at(i).code == 3)
                        return true;
                return false;
            }));
            break;
        }
        case Newer:
            peer.send(quint8(pn + 1), qint8(code), otherInsert());
            QVERIFY(answerCame(quint8(pn + 1), 1));
            break;
        case Older:
            peer.send(pn, qint8(code), payload);
            settle(peer);
            break;
        case LoginRepeat: {
            const quint8 id = peer.clientId();
            const int sessions = server.sessions();
            const int accepts = peer.answers().size();
            peer.sendLogin(loginPN, login);
            // The same accept answer, the same id, the same session.
            QCOMPARE(awaitAccept(peer, accepts, 5000), id);
            settle(peer);
            QCOMPARE(server.sessions(), sessions);
            QCOMPARE(peer.clientId(), id);
            break;
        }
        case NewLogin: {
            // The client lost its session and logs in anew under its next number.
            const int from = peer.answers().size();
            peer.sendLogin(quint8(pn + 1), login);
            loginReplaces(peer, server, from);
            if (QTest::currentTestFailed())
                return;
            break;
        }
        case NewClient: {
            const int from = peer.answers().size();
            peer.sendLogin(loginPN, login);
            loginReplaces(peer, server, from);
            if (QTest::currentTestFailed())
                return;
            break;
        }
        case LateLogin: {
            const int from = peer.answers().size();
            peer.sendWithoutId(loginPN, Enums::RC_Login, login);
            loginReplaces(peer, server, from);
            if (QTest::currentTestFailed())
                return;
            // Its repeat under the id it was given: its kept answer, the same session.
            const quint8 id = peer.clientId();
            const int again = peer.answers().size();
            peer.send(loginPN, Enums::RC_Login, login);
            QCOMPARE(awaitAccept(peer, again, 5000), id);
            settle(peer);
            QVERIFY(!toldReplaced(peer, again));
            QCOMPARE(server.sessions(), 1);
            QCOMPARE(peer.clientId(), id);
            break;
        }
        case Acknowledged: {
            // Every 10 s of the clock, six times, past the heartbeat limit: heard from each
            // time, and kept by the idle tick.
            const int sessions = server.sessions();
            for (int i = 0; i < 6; ++i) {
                Clock::advance(10000);
                const int acked = peer.acks(pn);
                peer.acknowledge(pn);
                QVERIFY2(
                    DtlsTestClient::waitFor([&] { return server.lastHeard() == Clock::now(); }),
                    "the acknowledgement is a sign of life");
                // Each one acknowledged before the next (one still waiting to leave would go
                // for both).
                if (peer.acknowledgementsAcknowledged())
                    QVERIFY(DtlsTestClient::waitFor([&] { return peer.acks(pn) > acked; }));
                QVERIFY(QMetaObject::invokeMethod(server.server, "cleanIdleClients",
                                                  Qt::DirectConnection));
                QCOMPARE(server.sessions(), sessions);
            }
            settle(peer, 250);
            break;
        }
        case Later:
            peer.send(quint8(pn + 2), qint8(code), thirdInsert());
            QVERIFY2(answerCame(quint8(pn + 2), 1), "the session goes on answering");
            break;
        }
    }
    QVERIFY(answerCame(pn, answers));
    settle(peer, 0);

    QCOMPARE(rowCount(server.server->database()) - rowsBefore, rowsAdded);
    QCOMPARE(QString::fromUtf8(server.textLog()).count(handling) - handledBefore, handled);
    QCOMPARE(answersOf(peer, qint8(code), pn, from), answers);
    QCOMPARE(acksBeforeAnswer >= 0 ? acksBeforeAnswer : peer.acks(pn), acks);
    if (code == 10) {
        QSqlQuery q(server.server->database());
        QVERIFY(q.exec("SELECT f1 FROM t5 WHERE f0 = 1") && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("Nails"));
    }
}

} // namespace RepeatHarness
