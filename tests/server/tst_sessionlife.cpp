// A session's life on its own: the activity rule (what keeps a session, what ends it as idle or
// silent), what counts as an answer and as work, the session's answer on a stream, and the states
// of its end.

#include "server/sessionlife.h"

#include <QtTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

class tst_sessionlife : public QObject
{
    Q_OBJECT
private slots:
    void activityRule_data();
    void activityRule();
    void servedTickCountsLikeAPacket();
    void uploads_data();
    void uploads();
    void stoppedUpload_data();
    void stoppedUpload();
    void relayStreamMark();
    void onlyAnswersServe_data();
    void onlyAnswersServe();
    void whatIsWork_data();
    void whatIsWork();
    void streamServesWhileItsPeerTakes_data();
    void streamServesWhileItsPeerTakes();
    void markPastWhatWasSentFailsTheCheck();
    void endStates();
};

void tst_sessionlife::activityRule_data()
{
    // Ages in seconds before now; -1: never. Limits: inactivity 60 s, heartbeat 25 s (0: none).
    QTest::addColumn<int>("heardAgo");
    QTest::addColumn<int>("askedAgo");
    QTest::addColumn<bool>("onItsWay");
    QTest::addColumn<int>("heartbeatLimit");
    QTest::addColumn<int>("verdict");
    const int keep = int(SessionLife::Verdict::Keep);
    const int idle = int(SessionLife::Verdict::Idle);
    const int silent = int(SessionLife::Verdict::Silent);
    QTest::newRow("asked a moment ago") << 1 << 1 << false << 25 << keep;
    QTest::newRow("pings, asks nothing for the limit") << 5 << 61 << false << 25 << idle;
    QTest::newRow("asked, then silent past the heartbeat") << 26 << 26 << false << 25 << silent;
    QTest::newRow("silent past the heartbeat, an answer on its way")
        << 26 << 26 << true << 25 << keep;
    QTest::newRow("asks nothing past the limit, an answer on its way")
        << 61 << 61 << true << 25 << keep;
    QTest::newRow("no heartbeat rule, silent 59 s") << 59 << 59 << false << 0 << keep;
    QTest::newRow("no heartbeat rule, idle 61 s") << 61 << 61 << false << 0 << idle;
}

void tst_sessionlife::activityRule()
{
    QFETCH(int, heardAgo);
    QFETCH(int, askedAgo);
    QFETCH(bool, onItsWay);
    QFETCH(int, heartbeatLimit);
    QFETCH(int, verdict);
    const QDateTime now(QDate(2026, 3, 2), QTime(9, 0));
    SessionLife life;
    QCOMPARE(int(life.verdict(now, now.addSecs(-heardAgo), now.addSecs(-askedAgo), onItsWay, 60,
                              heartbeatLimit)),
             verdict);
}

void tst_sessionlife::servedTickCountsLikeAPacket()
{
    // A tick that found an answer on its way counts until the limit has passed after it.
    const QDateTime start(QDate(2026, 3, 2), QTime(9, 0));
    SessionLife life;
    QCOMPARE(life.verdict(start, start, start, true, 60, 25), SessionLife::Verdict::Keep);
    QCOMPARE(life.verdict(start.addSecs(100), start, start, true, 60, 25),
             SessionLife::Verdict::Keep);
    QCOMPARE(life.verdict(start.addSecs(120), start, start, false, 60, 25),
             SessionLife::Verdict::Keep);
    QCOMPARE(life.verdict(start.addSecs(126), start, start, false, 60, 25),
             SessionLife::Verdict::Silent);
    QCOMPARE(life.heartbeatAge(), 26);
    QCOMPARE(life.verdict(start.addSecs(161), start, start, false, 60, 0),
             SessionLife::Verdict::Idle);
}

void tst_sessionlife::uploads_data()
{
    // Messages sent one after the other from the login on, one part of 1000 bytes every
    // `everyMs`; each is `sent` of its `count` parts (all of them: it completes, a request). A
    // tick every second, inactivity limit 60 s. The slowest pace kept is 2000 bytes a second, two
    // parts a second.
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("everyMs");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("messages");  // 0: without end
    QTest::addColumn<int>("heartbeat"); // the heartbeat limit, s (0: none, as the relay's)
    QTest::addColumn<int>("endsAt");    // the second of the tick that ends it (-1: kept)
    QTest::addColumn<int>("verdict");   // the verdict that ends it
    QTest::addColumn<int>("runSeconds");
    // What the client sends besides: "" nothing; "requests" a request after each part (older
    // than its message, which goes on); "given up" a request that gives the message up before the
    // first part of the next.
    QTest::addColumn<QString>("between");
    const int silent = int(SessionLife::Verdict::Silent);
    const int idle = int(SessionLife::Verdict::Idle);
    const int trickle = int(SessionLife::Verdict::Trickle);
    const int overlong = int(SessionLife::Verdict::Overlong);
    // 16384 parts at 16 ms come in 262.128 s; then the rules as after any request (the client
    // sends nothing more: silent 26 s after it, idle 61 s after it).
    QTest::newRow("LAN, 16384 parts at 16 ms")
        << 16384 << 16 << 16384 << 1 << 25 << 289 << silent << 400 << QString();
    QTest::newRow("relay, 16384 parts at 16 ms")
        << 16384 << 16 << 16384 << 1 << 0 << 324 << idle << 400 << QString();
    // At the slowest pace, 500 ms a part: 8191.5 s, within the allowance of its size (8222 s).
    QTest::newRow("LAN, 16384 parts at the slowest pace")
        << 16384 << 500 << 16384 << 1 << 25 << 8218 << silent << 8300 << QString();
    QTest::newRow("relay, 16384 parts at the slowest pace")
        << 16384 << 500 << 16384 << 1 << 0 << 8253 << idle << 8300 << QString();
    // The last part at 131.056 s: silent 26 s after it, idle 61 s after it.
    QTest::newRow("LAN, stops halfway")
        << 16384 << 16 << 8192 << 1 << 25 << 158 << silent << 400 << QString();
    QTest::newRow("relay, stops halfway")
        << 16384 << 16 << 8192 << 1 << 0 << 193 << idle << 400 << QString();
    // Never completing: the allowance of 16384 parts (8222 s), then ended while its parts come.
    QTest::newRow("relay, messages never completed, 16 ms")
        << 16384 << 16 << 16383 << 0 << 0 << 8223 << overlong << 8300 << QString();
    QTest::newRow("LAN, messages never completed, 16 ms")
        << 16384 << 16 << 16383 << 0 << 25 << 8223 << overlong << 8300 << QString();
    // Half the slowest pace: behind it by more than its margin (30 s) from 62 s on.
    QTest::newRow("LAN, a trickle: a part a second")
        << 16384 << 1000 << 16383 << 1 << 25 << 62 << trickle << 300 << QString();
    QTest::newRow("relay, a trickle: a part a second")
        << 16384 << 1000 << 16384 << 1 << 0 << 62 << trickle << 300 << QString();
    // Parts within the silence limit, far too few: behind from 32 s on.
    QTest::newRow("LAN, a trickle: a part every 20 s")
        << 16384 << 20000 << 16384 << 1 << 25 << 32 << trickle << 300 << QString();
    // Each abandoned by the next: a chain, bounded by the allowance of 2 parts (31 s).
    QTest::newRow("LAN, two-part messages of one part each")
        << 2 << 1000 << 1 << 0 << 25 << 32 << overlong << 300 << QString();
    QTest::newRow("LAN, two-part messages completed")
        << 2 << 1000 << 2 << 0 << 25 << -1 << 0 << 300 << QString();
    // Numbered ahead of the client's requests, a part and a request every 20 s: the message's
    // own pieces decide, however much the session asks meanwhile. Behind from 32 s on.
    QTest::newRow("LAN, a part every 20 s, a request after each")
        << 15650 << 20000 << 15650 << 1 << 25 << 32 << trickle << 300 << "requests";
    QTest::newRow("relay, a part every 20 s, a request after each")
        << 15650 << 20000 << 15650 << 1 << 0 << 32 << trickle << 300 << "requests";
    // Each message given up by a request and the next begun: one chain, as if they replaced one
    // another, since none kept up with the pace.
    QTest::newRow("LAN, given up after one part each, a part every 20 s")
        << 15650 << 20000 << 1 << 0 << 25 << 32 << trickle << 300 << "given up";
    QTest::newRow("relay, given up after one part each, a part every 20 s")
        << 15650 << 20000 << 1 << 0 << 0 << 32 << trickle << 300 << "given up";
    // Given up each at the slowest pace: each chain paid for, the next its own.
    QTest::newRow("LAN, given up after 5 of 10 parts each, at the slowest pace")
        << 10 << 500 << 5 << 0 << 25 << -1 << 0 << 300 << "given up";
}

void tst_sessionlife::uploads()
{
    QFETCH(int, count);
    QFETCH(int, everyMs);
    QFETCH(int, sent);
    QFETCH(int, messages);
    QFETCH(int, heartbeat);
    QFETCH(int, endsAt);
    QFETCH(int, verdict);
    QFETCH(int, runSeconds);
    QFETCH(QString, between);
    const QDateTime login(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    SessionLife life;
    QDateTime heard = login;
    QDateTime asked = login;
    const qint64 total =
        messages > 0 ? qint64(messages) * sent : std::numeric_limits<qint64>::max();
    qint64 piece = 0;
    int endedAt = -1;
    SessionLife::Verdict ended = SessionLife::Verdict::Keep;
    for (int second = 1; second <= runSeconds && endedAt < 0; ++second) {
        for (; piece < total && piece * everyMs <= second * 1000LL; ++piece) {
            const QDateTime at = login.addMSecs(piece * everyMs);
            const int number = int(piece % sent);
            const bool whole = number == count - 1;
            if (between == QStringLiteral("given up") && number == 0 && piece > 0) {
                life.uploadGivenUp(at);
                heard = asked = at;
            }
            life.pieceTaken(at, number == 0, qint64(count) * 1000, 1000, whole);
            if (whole || between == QStringLiteral("requests"))
                heard = asked = at; // whole: handed on as a request
        }
        ended = life.verdict(login.addSecs(second), heard, asked, false, 60, heartbeat);
        if (ended != SessionLife::Verdict::Keep)
            endedAt = second;
    }
    QCOMPARE(endedAt, endsAt);
    if (endsAt >= 0)
        QCOMPARE(int(ended), verdict);
}

void tst_sessionlife::stoppedUpload_data()
{
    // A message of 100 parts (1000 bytes each) has 3 in at 0, 1 and 2 s; then, every second from
    // 3 s on, `then` until 40 s: nothing, a ping or a request (the session's last request moves,
    // nothing of the message comes), or the third part again (a piece of no news). It has
    // stopped once nothing new of it came for more than the silence limit (25 s): from 28 s.
    QTest::addColumn<QString>("then");
    QTest::addColumn<int>("stoppedAt"); // the first second it has stopped (-1: never)
    QTest::newRow("nothing") << "nothing" << 28;
    QTest::newRow("pings and requests") << "requests" << 28;
    QTest::newRow("its third part again") << "again" << 28;
    QTest::newRow("a new part every 20 s") << "new parts" << -1;
    QTest::newRow("given up at 10 s") << "given up" << -1;
    QTest::newRow("completed at 10 s") << "whole" << -1;
}

void tst_sessionlife::stoppedUpload()
{
    QFETCH(QString, then);
    QFETCH(int, stoppedAt);
    const QDateTime login(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC);
    SessionLife life;
    QDateTime asked = login;
    for (int n = 0; n < 3; ++n)
        life.pieceTaken(login.addSecs(n), n == 0, 100 * 1000, 1000, false);
    int first = -1;
    for (int second = 3; second <= 40; ++second) {
        const QDateTime now = login.addSecs(second);
        if (then == QStringLiteral("requests"))
            asked = now;
        else if (then == QStringLiteral("again"))
            life.pieceTaken(now, false, 100 * 1000, 0, false);
        else if (then == QStringLiteral("new parts") && second % 20 == 0)
            life.pieceTaken(now, false, 100 * 1000, 1000, false);
        else if (then == QStringLiteral("given up") && second == 10)
            life.uploadGivenUp(now);
        else if (then == QStringLiteral("whole") && second == 10)
            life.pieceTaken(now, false, 100 * 1000, 1000, true);
        if (first < 0 && life.uploadStopped(now))
            first = second;
    }
    QCOMPARE(first, stoppedAt);
    QCOMPARE(SessionLife::stoppedSince(login, login.addMSecs(SessionLife::uploadGapMs)), false);
    QCOMPARE(SessionLife::stoppedSince(login, login.addMSecs(SessionLife::uploadGapMs + 1)), true);
}

void tst_sessionlife::relayStreamMark()
{
    // On the stream while its peer has taken less than the end of the session's last answer,
    // or while an answer still waits in the socket's queue.
    SessionLife life;
    QVERIFY(!life.onStream(false, 0));
    QVERIFY(life.onStream(true, 0));
    life.markStream(5000, 5000);
    QVERIFY(life.onStream(false, 4999));
    QVERIFY(!life.onStream(false, 5000));
    life.markStream(3000, 6000); // never back
    QVERIFY(life.onStream(false, 4000));
    life.forgetStream();
    QVERIFY(!life.onStream(false, 0));
}

void tst_sessionlife::onlyAnswersServe_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("clientPN");
    QTest::addColumn<bool>("answer");
    QTest::newRow("a list page") << 4 << 17 << true;
    QTest::newRow("the login's accept") << 2 << 0 << true;
    QTest::newRow("an error answer") << -5 << 9 << true;
    QTest::newRow("a time-out's notice") << 3 << 12 << true;
    QTest::newRow("a change notice") << 23 << 0 << false;
    QTest::newRow("the window's message") << 3 << 0 << false;
    QTest::newRow("an acknowledgement") << 110 << 0 << false;
    QTest::newRow("a ping echo") << 112 << 0 << false;
    QTest::newRow("a resend request") << 99 << 4 << false;
}

void tst_sessionlife::onlyAnswersServe()
{
    QFETCH(int, code);
    QFETCH(int, clientPN);
    QFETCH(bool, answer);
    QCOMPARE(SessionLife::isAnswer(qint8(code), quint8(clientPN)), answer);
}

void tst_sessionlife::whatIsWork_data()
{
    // The client's own code, and how many of the parts a resend request lists the session's
    // kept answer has (what goes out again for it).
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("partsResent");
    QTest::addColumn<bool>("work");
    QTest::newRow("a list page") << 4 << 0 << true;
    QTest::newRow("a record lock") << 6 << 0 << true;
    QTest::newRow("a ping") << 112 << 0 << false;
    QTest::newRow("an acknowledgement") << 110 << 0 << false;
    QTest::newRow("a resend of kept parts") << 99 << 2 << true;
    QTest::newRow("a resend with nothing kept, or none of its parts") << 99 << 0 << false;
}

void tst_sessionlife::whatIsWork()
{
    QFETCH(int, code);
    QFETCH(int, partsResent);
    QFETCH(bool, work);
    QCOMPARE(SessionLife::isWork(qint8(code), partsResent), work);
}

void tst_sessionlife::streamServesWhileItsPeerTakes_data()
{
    // Ticks after an answer (bytes 100 to 1000 of the stream) was handed: what the peer has taken
    // at each; a negative count: the answer still waits in the socket's queue, the peer has
    // taken that many of the 100 bytes ahead of it. And whether each tick finds it served.
    QTest::addColumn<QList<int>>("taken");
    QTest::addColumn<QList<bool>>("serves");
    QTest::newRow("taken at once")
        << QList<int>{1000, 1000, 1000} << QList<bool>{false, false, false};
    QTest::newRow("taken slowly") << QList<int>{200, 500, 1000} << QList<bool>{true, true, false};
    QTest::newRow("the peer takes nothing")
        << QList<int>{200, 200, 200} << QList<bool>{true, false, false};
    QTest::newRow("queued, the peer takes nothing")
        << QList<int>{-100, -100, -100} << QList<bool>{true, false, false};
    QTest::newRow("queued, then taken slowly")
        << QList<int>{-50, -100, 600} << QList<bool>{true, true, true};
    QTest::newRow("pauses, then takes")
        << QList<int>{300, 300, 900} << QList<bool>{true, false, true};
}

void tst_sessionlife::streamServesWhileItsPeerTakes()
{
    QFETCH(QList<int>, taken);
    QFETCH(QList<bool>, serves);
    SessionLife life;
    life.answerHanded();
    bool marked = false;
    for (int i = 0; i < taken.size(); ++i) {
        const bool queued = taken.at(i) < 0;
        if (!queued && !marked) {
            life.markStream(1000, 1000);
            marked = true;
        }
        QCOMPARE(life.streamServes(queued, qAbs(taken.at(i)), queued ? 100 : 1000), serves.at(i));
    }
}

void tst_sessionlife::markPastWhatWasSentFailsTheCheck()
{
#ifdef QT_NO_DEBUG
    QSKIP("the check runs in debug builds");
#else
    // A mark past what the stream has sent is no position (the numbering of what was handed,
    // which a drop moves): the debug check stops the program.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Quiet: the test's own report is the parent's.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        SessionLife life;
        life.markStream(5000, 4000);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGABRT);
    // Within what was sent it holds.
    SessionLife life;
    life.markStream(4000, 4000);
    QVERIFY(life.onStream(false, 3999));
#endif
}

void tst_sessionlife::endStates()
{
    SessionLife life;
    QCOMPARE(life.state(), SessionLife::State::Open);
    life.finishing(0); // not before its end
    QCOMPARE(life.state(), SessionLife::State::Open);
    life.end(SessionLife::EndReason::Idle);
    QCOMPARE(life.state(), SessionLife::State::Ending);
    life.end(SessionLife::EndReason::Stop); // the first end holds
    QCOMPARE(life.reason(), SessionLife::EndReason::Idle);
    life.noticeLeft(); // only while finishing
    QVERIFY(!life.noticeHasLeft());
    life.finishing(1000, 4000);
    QCOMPARE(life.state(), SessionLife::State::Finishing);
    QVERIFY(!life.overdue(4999));
    QVERIFY(life.overdue(5000));
    life.noticeLeft();
    QVERIFY(life.noticeHasLeft());
    life.closed();
    QCOMPARE(life.state(), SessionLife::State::Closed);
    QVERIFY(!life.overdue(9999));
}

QTEST_GUILESS_MAIN(tst_sessionlife)
#include "tst_sessionlife.moc"
