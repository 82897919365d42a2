#include "platform/localtimezone.h"

#include <QDateTime>
#include <QFileInfo>
#include <QtTest>

#include <cstdlib>

// Naming the zone file in TZ keeps every local time as it was, and a TZ already set is left as
// it stands.
class tst_localtimezone : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void zoneFileNamedWhenUnset();
    void setZoneKept();
};

void tst_localtimezone::cleanup()
{
    qunsetenv("TZ");
}

void tst_localtimezone::zoneFileNamedWhenUnset()
{
    qunsetenv("TZ");
    if (!QFileInfo::exists(QStringLiteral("/etc/localtime")))
        QSKIP("the system has no zone file");
    // A winter and a summer instant, so that a zone with daylight saving shows both offsets.
    const QList<qint64> instants{1704067200000LL, 1719792000000LL};
    QList<int> before;
    for (qint64 ms : instants)
        before << QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc();
    QVERIFY(LocalTimeZone::readZoneOnce());
    QCOMPARE(qgetenv("TZ"), QByteArray(":/etc/localtime"));
    for (int i = 0; i < instants.size(); ++i)
        QCOMPARE(QDateTime::fromMSecsSinceEpoch(instants.at(i)).offsetFromUtc(), before.at(i));
    // Once is enough: a second call finds TZ set.
    QVERIFY(!LocalTimeZone::readZoneOnce());
}

void tst_localtimezone::setZoneKept()
{
    qputenv("TZ", "UTC");
    QVERIFY(!LocalTimeZone::readZoneOnce());
    QCOMPARE(qgetenv("TZ"), QByteArray("UTC"));
}

QTEST_GUILESS_MAIN(tst_localtimezone)
#include "tst_localtimezone.moc"
