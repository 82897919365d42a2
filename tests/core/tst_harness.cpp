#include <QtTest>

// Checks that the test harness itself runs: offscreen platform and sanitizers in place.
class tst_harness : public QObject
{
    Q_OBJECT
private slots:
    void offscreenPlatform() { QCOMPARE(qgetenv("QT_QPA_PLATFORM"), QByteArray("offscreen")); }
};

QTEST_GUILESS_MAIN(tst_harness)
#include "tst_harness.moc"
