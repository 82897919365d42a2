/*
 * Checks that the running application owns its key and that a request left under that key restores
 * a minimized or maximized window. main() makes the key and the one application; the test object
 * only borrows both, so its tests share whatever is stored under the key. A SingleInstanceLock on
 * the same key plays the later instance: it claims, is told Other, writes its request, and
 * checkForMessage() is then called by hand to act on it.
 */
#include "ui/singleapplication.h"

#include <QUuid>
#include <QWidget>
#include <QtTest>

// The application object is the one under test, so main() builds it with a fresh key.
class tst_SingleApplication : public QObject
{
    Q_OBJECT
public:
    explicit tst_SingleApplication(SingleApplication *app, const QString &key)
        : app(app)
        , key(key)
    {}

private:
    SingleApplication *app;
    QString key;

private slots:
    void ownsTheFreshKey()
    {
        QVERIFY(!app->isRunning());
        QVERIFY(app->ownsSegment());
        QCOMPARE(app->sendMessage(QStringLiteral("message from other instance")),
                 Startup::HandOver::NotReached);
    }

    void requestBringsTheWindowToTheFrontOnce()
    {
        QWidget window;
        window.setObjectName(QStringLiteral("MainWindow"));
        QWidget other;
        other.setObjectName(QStringLiteral("mainwindow"));
        window.showMinimized();
        other.showMinimized();
        QVERIFY(window.isMinimized());

        SingleInstanceLock later(key);
        QCOMPARE(later.claim(), SingleInstanceLock::Other);
        QVERIFY(later.write(QByteArray("1message from other instance\0", 29)));
        // The 29 bytes written are the flag "1", 27 characters of text and a closing zero byte;
        // read() gives back the flag alone, and it turns to "0" once the request is handled.
        QCOMPARE(later.read(), QByteArray("1"));

        app->checkForMessage();
        QVERIFY(!window.isMinimized());
        QVERIFY(!window.isMaximized());
        QVERIFY(window.isVisible());
        QVERIFY(other.isMinimized()); // the name is compared exactly
        QCOMPARE(later.read(), QByteArray("0"));

        // A second poll without a new request changes nothing.
        window.showMinimized();
        app->checkForMessage();
        QVERIFY(window.isMinimized());
    }

    void maximisedWindowBecomesNormal()
    {
        QWidget window;
        window.setObjectName(QStringLiteral("MainWindow"));
        window.showMaximized();
        SingleInstanceLock later(key);
        QCOMPARE(later.claim(), SingleInstanceLock::Other);
        QVERIFY(later.write("1"));
        app->checkForMessage();
        QVERIFY(!window.isMaximized());
        QVERIFY(!window.isMinimized());
    }
};

int main(int argc, char *argv[])
{
    // A new UUID for each run keeps the test from meeting another process that holds the same key.
    const QString key = QStringLiteral("ZidoTest_") + QUuid::createUuid().toString(QUuid::Id128);
    SingleApplication app(argc, argv, key);
    tst_SingleApplication t(&app, key);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}
#include "tst_singleapplication.moc"
