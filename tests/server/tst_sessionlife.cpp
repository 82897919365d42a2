// A session's life on its own: the activity rule (what keeps a session, what ends it as idle or
// silent) and the states of its end.

#include "server/sessionlife.h"

#include <QtTest>

class tst_sessionlife : public QObject
{
    Q_OBJECT
private slots:
    void activityRule_data();
    void activityRule();
    void servedTickCountsLikeAPacket();
    void relayStreamMark();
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

void tst_sessionlife::relayStreamMark()
{
    // Served while the shared stream's peer has taken less than the session's last frame.
    SessionLife life;
    QVERIFY(!life.onStream(0));
    life.markStream(5000);
    QVERIFY(life.onStream(4999));
    QVERIFY(!life.onStream(5000));
    life.markStream(3000); // never back
    QVERIFY(life.onStream(4000));
    life.forgetStream();
    QVERIFY(!life.onStream(0));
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
