// The throttle of failed logins: the count and the delays per address with an injected clock,
// the held attempts and their log lines, the bound of the table, and the LAN datagram login
// that goes through it.

#include "core/clock.h"
#include "server/loginthrottle.h"
#include "tests/support/loadedserver.h"

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>

namespace {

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

QStringList times(int n, const QStringList &steps)
{
    QStringList all;
    for (int i = 0; i < n; ++i)
        all += steps;
    return all;
}

// Five failures of address A, each checked at once.
QStringList fiveFailures()
{
    return times(5, {"wait A 0", "fail A"});
}

int throttleLines(const QSignalSpy &spy)
{
    int lines = 0;
    for (const QList<QVariant> &args : spy)
        if (args.at(1).value<monitorRecord>().event.startsWith(
                QStringLiteral("Repeated failed logins")))
            ++lines;
    return lines;
}

} // namespace

class tst_loginthrottle : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void attemptSequences_data();
    void attemptSequences();
    void heldAttemptsAndLogLines();
    void tableStaysBounded();
    void loginThroughTheServer();

private:
    LoadedServer f;
    int projectCount = 0;
};

void tst_loginthrottle::initTestCase()
{
    QVERIFY(f.prepare());
}

void tst_loginthrottle::init()
{
    Clock::setNow(QDateTime(QDate(2026, 3, 2), QTime(10, 0)));
}

void tst_loginthrottle::cleanup()
{
    f.stop();
    Clock::reset();
}

void tst_loginthrottle::attemptSequences_data()
{
    // Steps: "fail X" (a refused login of address X), "ok X" (an accepted one), "advance ms",
    // "wait X ms" (how long an attempt of X must wait now).
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("five failures answered at once") << fiveFailures();
    QTest::newRow("the sixth waits")
        << fiveFailures() +
               QStringList{"wait A 1000", "advance 400", "wait A 600", "advance 600", "wait A 0"};
    QTest::newRow("the delay grows to its cap")
        << fiveFailures() + QStringList{"advance 1000", "fail A",      "wait A 2000",
                                        "advance 2000", "fail A",      "wait A 4000",
                                        "fail A",       "wait A 8000", "fail A",
                                        "wait A 16000", "fail A",      "wait A 30000",
                                        "fail A",       "wait A 30000"};
    QTest::newRow("a success clears the count")
        << fiveFailures() + QStringList{"ok A", "wait A 0"} + times(4, {"fail A", "wait A 0"}) +
               QStringList{"fail A", "wait A 1000"};
    QTest::newRow("another address is not affected")
        << fiveFailures() + QStringList{"wait B 0", "fail B", "wait B 0", "wait A 1000"};
    QTest::newRow("a minute later the count starts anew")
        << fiveFailures() + QStringList{"advance 60000", "wait A 0"} +
               times(4, {"fail A", "wait A 0"});
    QTest::newRow("failures less than a minute apart add up")
        << times(4, {"fail A", "advance 50000"}) + QStringList{"fail A", "wait A 1000"};
    QTest::newRow("a failure a minute after the last starts anew")
        << times(4, {"fail A"}) + QStringList{"advance 60000", "fail A", "wait A 0"};
}

void tst_loginthrottle::attemptSequences()
{
    QFETCH(QStringList, steps);
    LoginThrottle throttle;
    for (int i = 0; i < steps.size(); ++i) {
        const QStringList step = steps.at(i).split(QLatin1Char(' '));
        const QString where = QStringLiteral("step %1: %2").arg(i).arg(steps.at(i));
        if (step.at(0) == QLatin1String("fail")) {
            throttle.failed(step.at(1));
        } else if (step.at(0) == QLatin1String("ok")) {
            throttle.succeeded(step.at(1));
        } else if (step.at(0) == QLatin1String("advance")) {
            Clock::advance(step.at(1).toLongLong());
        } else {
            QVERIFY2(step.at(0) == QLatin1String("wait"), qPrintable(where));
            QVERIFY2(
                throttle.waitFor(step.at(1)) == step.at(2).toLongLong(),
                qPrintable(where + QStringLiteral(" got %1").arg(throttle.waitFor(step.at(1)))));
        }
    }
}

void tst_loginthrottle::heldAttemptsAndLogLines()
{
    LoginThrottle throttle;
    for (int i = 0; i < 5; ++i)
        throttle.failed(QStringLiteral("10.0.0.1"));
    QCOMPARE(throttle.nextDueIn(), qint64(-1));

    // The first held attempt logs; the next ones within the minute do not, and each port keeps
    // only its latest attempt.
    int held = -1;
    QVERIFY(throttle.hold("10.0.0.1", 5000, packetUdp(2, 0, 1, 0, "first"), &held));
    QCOMPARE(held, 1);
    for (quint8 pn = 2; pn <= 50; ++pn)
        QVERIFY(!throttle.hold("10.0.0.1", 5001, packetUdp(2, 0, pn, 0, "later"), &held));
    QCOMPARE(throttle.heldCount(), 2);
    QVERIFY(throttle.holds("10.0.0.1", 5000));
    QVERIFY(throttle.holds("10.0.0.1", 5001));
    QVERIFY(!throttle.holds("10.0.0.1", 5002));
    QVERIFY(!throttle.holds("10.0.0.2", 5000));
    QCOMPARE(throttle.nextDueIn(), qint64(1000));
    Clock::advance(999);
    QVERIFY(throttle.takeDue().isEmpty());
    Clock::advance(1);
    // Both come back, in the order they were held.
    const QList<LoginThrottle::Held> due = throttle.takeDue();
    QCOMPARE(due.size(), 2);
    QCOMPARE(due.at(0).address, QStringLiteral("10.0.0.1"));
    QCOMPARE(due.at(0).port, quint16(5000));
    QCOMPARE(due.at(0).packet.payload, QByteArray("first"));
    QCOMPARE(due.at(1).address, QStringLiteral("10.0.0.1"));
    QCOMPARE(due.at(1).port, quint16(5001));
    QCOMPARE(due.at(1).packet.clientPN, quint8(50));
    QCOMPARE(due.at(1).packet.payload, QByteArray("later"));
    QCOMPARE(due.at(1).packet.code, qint8(2));
    QCOMPARE(throttle.heldCount(), 0);
    QVERIFY(!throttle.holds("10.0.0.1", 5001));
    QCOMPARE(throttle.nextDueIn(), qint64(-1));

    // A minute after the last line the next held attempt logs again, with the count since.
    throttle.failed(QStringLiteral("10.0.0.1"));
    Clock::advance(30000);
    QVERIFY(!throttle.hold("10.0.0.1", 5000, packetUdp(2, 0, 1, 0, "x"), &held));
    throttle.failed(QStringLiteral("10.0.0.1"));
    Clock::advance(30000);
    QVERIFY(throttle.hold("10.0.0.1", 5000, packetUdp(2, 0, 1, 0, "x"), &held));
    QCOMPARE(held, 51);
}

void tst_loginthrottle::tableStaysBounded()
{
    LoginThrottle throttle;
    const int n = LoginThrottle::maxAddresses + 1000;
    for (int i = 0; i < n; ++i) {
        const QString address = QStringLiteral("10.%1.%2.1").arg(i / 256).arg(i % 256);
        for (int k = 0; k < 5; ++k)
            throttle.failed(address);
        Clock::advance(1);
    }
    QCOMPARE(throttle.size(), LoginThrottle::maxAddresses);
    // The oldest addresses went first; the newest are still slowed down.
    QCOMPARE(throttle.failures(QStringLiteral("10.0.0.1")), 0);
    const int last = n - 1;
    const QString newest = QStringLiteral("10.%1.%2.1").arg(last / 256).arg(last % 256);
    QCOMPARE(throttle.failures(newest), 5);
    QVERIFY(throttle.waitFor(newest) > 0);

    // Entries a minute old make room before any recent one is dropped.
    Clock::advance(60000);
    throttle.failed(QStringLiteral("192.168.1.1"));
    QVERIFY(throttle.size() <= 1);

    // One address holds one attempt a port, at most maxHeldPerAddress: the oldest give way.
    const QString many = QStringLiteral("10.9.9.9");
    for (int k = 0; k < 5; ++k)
        throttle.failed(many);
    const int ports = LoginThrottle::maxHeldPerAddress + 10;
    for (int p = 0; p < ports; ++p)
        throttle.hold(many, quint16(6000 + p), packetUdp(2, 0, 1, 0, "x"), nullptr);
    QCOMPARE(throttle.heldCount(), LoginThrottle::maxHeldPerAddress);
    QVERIFY(!throttle.holds(many, 6009));
    QVERIFY(throttle.holds(many, 6010));
    QVERIFY(throttle.holds(many, quint16(6000 + ports - 1)));
}

void tst_loginthrottle::loginThroughTheServer()
{
    // Users ann/secret with rights to form 1.
    QStringList statements = ProjectFixture::defaultStatements();
    statements << QStringLiteral("CREATE TABLE t0_1 (f0 INTEGER PRIMARY KEY, f1 TEXT, f2 INTEGER)")
               << QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('1', 1)");
    QVERIFY(f.load(LoadedServer::projectNamed(QStringLiteral("Throttle%1").arg(++projectCount)),
                   LoadedServer::defaultStructure(), statements));
    f.server->setAcceptedVersions({});
    QSignalSpy monitor(f.server, &DBManager::AddMonitorRecord);

    quint8 pn = 0;
    auto login = [&](const QString &password, quint16 port) {
        const QList<QByteArray> datagrams =
            packetUdp(2, 0, ++pn, 0, loginJson(QStringLiteral("ann"), password))
                .toDatagrams(16, 40, {}, 1000);
        for (const QByteArray &d : datagrams)
            QVERIFY(QMetaObject::invokeMethod(
                f.server, "lanDatagramReceived", Qt::DirectConnection, Q_ARG(QByteArray, d),
                Q_ARG(QString, QStringLiteral("127.0.0.1")), Q_ARG(ushort, port)));
    };

    // Five wrong passwords are refused at once.
    for (int i = 0; i < 5; ++i) {
        login(QStringLiteral("guess%1").arg(i), 5000);
        QCOMPARE(f.sent.size(), i + 1);
        QCOMPARE(f.sent.last().code, qint8(-100));
    }
    // The sixth, and many more, are not answered now; one line tells of them.
    for (int i = 0; i < 20; ++i)
        login(QStringLiteral("more%1").arg(i), 5000);
    QCOMPARE(f.sent.size(), 5);
    QCOMPARE(throttleLines(monitor), 1);
    // Nor is the right password while the address waits.
    login(QStringLiteral("secret"), 5001);
    const quint8 rightPN = pn;
    QCOMPARE(f.sent.size(), 5);
    QCOMPARE(f.server->lanClientCount(), 0);

    // Its time come, the latest attempt of each port is checked, oldest first; the replaced ones
    // never are. The wrong one of port 5000 fails, so the right one waits the longer delay.
    Clock::advance(999);
    QVERIFY(QMetaObject::invokeMethod(f.server, "releaseHeldLogins", Qt::DirectConnection));
    QCOMPARE(f.sent.size(), 5);
    Clock::advance(1);
    QVERIFY(QMetaObject::invokeMethod(f.server, "releaseHeldLogins", Qt::DirectConnection));
    QCOMPARE(f.sent.size(), 6);
    QCOMPARE(f.sent.last().code, qint8(-100));
    QCOMPARE(f.server->lanClientCount(), 0);
    QCOMPARE(f.server->loginAttempts().heldCount(), 1);
    Clock::advance(1999);
    QVERIFY(QMetaObject::invokeMethod(f.server, "releaseHeldLogins", Qt::DirectConnection));
    QCOMPARE(f.server->lanClientCount(), 0);
    Clock::advance(1);
    QVERIFY(QMetaObject::invokeMethod(f.server, "releaseHeldLogins", Qt::DirectConnection));
    QCOMPARE(f.server->lanClientCount(), 1);
    QCOMPARE(f.sentOn(DBManager::DatagramPath::Lan).last().code, qint8(2));
    QCOMPARE(f.sentOn(DBManager::DatagramPath::Lan).last().clientPN, rightPN);
    QCOMPARE(f.server->lanClientById(2)->port, quint16(5001));
    QCOMPARE(throttleLines(monitor), 1);

    // The success cleared the count: a wrong password is refused at once again, and the right
    // one is accepted at once.
    f.sent.clear();
    login(QStringLiteral("typo"), 5002);
    QCOMPARE(f.sent.size(), 1);
    QCOMPARE(f.sent.last().code, qint8(-100));
    login(QStringLiteral("secret"), 5003);
    QCOMPARE(f.sentOn(DBManager::DatagramPath::Lan).last().code, qint8(2));
    QCOMPARE(f.server->lanClientCount(), 2);
    QCOMPARE(f.server->loginAttempts().size(), 0);
}

QTEST_GUILESS_MAIN(tst_loginthrottle)
#include "tst_loginthrottle.moc"
