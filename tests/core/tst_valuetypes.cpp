/*
 * Checks plain value structs and their registration with Qt's meta-type system: default field
 * values, independent copies, lookup by type name, and delivery of a record from one thread to
 * another. The test slots keep no members and build their own objects. What they share is the
 * process-wide meta-type registry, so the tests that depend on it call registerSharedMetaTypes()
 * themselves and can be run alone.
 */
#include "core/types.h"

#include <QThread>
#include <QtTest>

#include <thread>

class tst_valuetypes : public QObject
{
    Q_OBJECT
private slots:
    void defaults();
    void copies();
    void metaTypesByName_data();
    void metaTypesByName();
    void monitorRecordKeepsTime();
    void queuedAcrossThreads();
};

void tst_valuetypes::defaults()
{
    const dbOwn p;
    QCOMPARE(p.number, quint8(0));
    QCOMPARE(p.name, QString());
    QCOMPARE(p.pageSize, 500);
    QCOMPARE(p.type, 0);
    QCOMPARE(p.inactivity, quint16(60));
    QCOMPARE(p.storageName, QString());
    QCOMPARE(p.usersObjId, -1);
    QCOMPARE(p.usersObjName, QString());
    QCOMPARE(p.login, QString());
    QCOMPARE(p.password, QString());
    QCOMPARE(p.chat, true);
    QCOMPARE(p.lastRelayIndex, 0);
    QCOMPARE(p.port, 0);

    const fileStorage s;
    QVERIFY(s.name.isEmpty() && s.login.isEmpty() && s.password.isEmpty() && s.dir.isEmpty() &&
            s.ftpHost.isEmpty());
    QCOMPARE(s.type, 0);
    QCOMPARE(s.ftpPort, quint16(0));

    const emailAccount e;
    QVERIFY(e.email.isEmpty() && e.sender.isEmpty() && e.smtp.isEmpty() && e.password.isEmpty());
    QCOMPARE(e.enc, 0);
    QCOMPARE(e.port, quint16(0));
}

void tst_valuetypes::copies()
{
    dbOwn p;
    p.name = QStringLiteral("Склад");
    p.inactivity = 720;
    p.chat = false;
    p.port = 5555;
    dbOwn q = p;
    // QString copies share one buffer until one is written. The append detaches q, giving it
    // "Склад2" while p must still read "Склад".
    q.name += QStringLiteral("2");
    QCOMPARE(p.name, QStringLiteral("Склад"));
    QCOMPARE(q.inactivity, quint16(720));
    QCOMPARE(q.chat, false);
    QCOMPARE(q.port, 5555);

    emailAccount e;
    e.email = QStringLiteral("a@example.org");
    e.enc = 2;
    e.port = 587;
    emailAccount f;
    // f already exists, so this goes through copy assignment, whereas q above was
    // copy-constructed.
    f = e;
    QCOMPARE(f.email, e.email);
    QCOMPARE(f.enc, 2);
    QCOMPARE(f.port, quint16(587));
}

void tst_valuetypes::metaTypesByName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("emailAccount") << QByteArray("emailAccount");
    QTest::newRow("monitorRecord") << QByteArray("monitorRecord");
    QTest::newRow("Enums::ThreadState") << QByteArray("Enums::ThreadState");
    QTest::newRow("Enums::RCode") << QByteArray("Enums::RCode");
}

void tst_valuetypes::metaTypesByName()
{
    QFETCH(QByteArray, name);
    registerSharedMetaTypes();
    registerSharedMetaTypes(); // idempotent
    const int id = QMetaType::type(name.constData());
    QVERIFY2(id != QMetaType::UnknownType, name.constData());
    // Mapping the id back to a name catches a type registered only under an alias: the lookup
    // would succeed, but typeName() would return another string.
    QCOMPARE(QByteArray(QMetaType::typeName(id)), name);
    QVERIFY(QMetaType::isRegistered(id));
}

void tst_valuetypes::monitorRecordKeepsTime()
{
    const QDateTime before = QDateTime::currentDateTime();
    const monitorRecord r(QStringLiteral("Project started"), QStringLiteral("detail"));
    const QDateTime after = QDateTime::currentDateTime();
    QCOMPARE(r.event, QStringLiteral("Project started"));
    QCOMPARE(r.info, QStringLiteral("detail"));
    // Both bounds are inclusive because all three clock readings may fall in the same millisecond.
    QVERIFY(r.time >= before && r.time <= after);
    QCOMPARE(r.time.timeSpec(), Qt::LocalTime);

    // Lets the clock move on, so a copy that took the current time instead of r.time would differ
    // by about 20 ms.
    QThread::msleep(20);
    monitorRecord copied;
    std::thread([&] { copied = monitorRecord(r); }).join();
    QCOMPARE(copied.time, r.time);
    QCOMPARE(copied.event, r.event);
    QCOMPARE(copied.info, r.info);
}

// A queued call carries the registered types from another thread by value.
class Receiver : public QObject
{
    Q_OBJECT
public:
    monitorRecord record;
    Enums::RCode code = Enums::RC_Login;
    int calls = 0;
public slots:
    // The parameter types must match the Q_ARG names used in invokeMethod, since the slot is
    // looked up by its signature at run time.
    void take(const monitorRecord &r, Enums::RCode c)
    {
        record = r;
        code = c;
        ++calls;
    }
};

void tst_valuetypes::queuedAcrossThreads()
{
    registerSharedMetaTypes();
    Receiver receiver;
    const monitorRecord r(QStringLiteral("event"), QStringLiteral("info"));
    std::thread([&] {
        // A queued call stores copies of its arguments in an event, which needs both types known
        // to the meta-type system. The posting thread needs no event loop; the receiver's thread
        // delivers the call.
        QMetaObject::invokeMethod(&receiver, "take", Qt::QueuedConnection, Q_ARG(monitorRecord, r),
                                  Q_ARG(Enums::RCode, Enums::RC_Ack));
    }).join();
    // After join() the call is only posted. QTRY_COMPARE runs the event loop until calls reaches 1
    // or the wait times out.
    QTRY_COMPARE(receiver.calls, 1);
    QCOMPARE(receiver.record.time, r.time);
    QCOMPARE(receiver.code, Enums::RC_Ack);
}

QTEST_GUILESS_MAIN(tst_valuetypes)
#include "tst_valuetypes.moc"
