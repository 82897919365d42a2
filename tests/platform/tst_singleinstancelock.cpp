#include "platform/singleinstancelock.h"

#include <QCoreApplication>
#include <QDir>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <thread>

// With ZIDO_LOCK_CHILD=<key> the test binary claims the key, reports its state on standard
// output and waits to be killed: the owner that crashes. With ZIDO_LOCK_CHILD_ENDS set as well it
// ends in order at once, as a program that starts and stops.
static int runChild(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    SingleInstanceLock lock(qEnvironmentVariable("ZIDO_LOCK_CHILD"));
    const SingleInstanceLock::State s = lock.claim();
    if (s == SingleInstanceLock::Owner)
        lock.write("1");
    std::printf("%d\n", int(s));
    std::fflush(stdout);
    if (qEnvironmentVariableIsSet("ZIDO_LOCK_CHILD_ENDS"))
        return 0;
    for (int i = 0; i < 300; ++i)
        QThread::msleep(100);
    return 0;
}

class tst_SingleInstanceLock : public QObject
{
    Q_OBJECT

    static QString freshKey()
    {
        return QStringLiteral("ZidoTest_") + QUuid::createUuid().toString(QUuid::Id128);
    }

    // Runs this binary as an owner of the key with the temporary folder `temp`; `ends`: it
    // ends in order, else it is killed with SIGKILL once it owns the key. The state it reports.
    static int runOwner(const QString &key, const QString &temp, bool ends)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ZIDO_LOCK_CHILD"), key);
        env.insert(QStringLiteral("TMPDIR"), temp);
        if (ends)
            env.insert(QStringLiteral("ZIDO_LOCK_CHILD_ENDS"), QStringLiteral("1"));
        // A killed child's leak report would only be noise.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        if (!child.waitForStarted() || !child.waitForReadyRead(20000))
            return -1;
        const int state = child.readLine().trimmed().toInt();
        if (!ends)
            child.kill(); // SIGKILL
        if (!child.waitForFinished(20000))
            return -1;
        if (ends && (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0))
            return -1;
        return state;
    }

private slots:
    void ownerAndOther()
    {
        const QString key = freshKey();
        SingleInstanceLock first(key);
        QCOMPARE(first.claim(), SingleInstanceLock::Owner);
        QCOMPARE(first.size(), 1);
        QVERIFY(first.write("0"));

        SingleInstanceLock second(key);
        QCOMPARE(second.claim(), SingleInstanceLock::Other);
        QVERIFY(second.isAttached());
        // Cut to the one byte of the segment.
        QVERIFY(second.write(QByteArray("1message\0", 9)));
        QCOMPARE(first.read(), QByteArray("1"));
        QVERIFY(first.write("0"));
        QCOMPARE(second.read(), QByteArray("0"));
    }

    void releasedKeyCanBeClaimedAgain()
    {
        const QString key = freshKey();
        {
            SingleInstanceLock first(key);
            QCOMPARE(first.claim(), SingleInstanceLock::Owner);
        }
        SingleInstanceLock again(key);
        QCOMPARE(again.claim(), SingleInstanceLock::Owner);
    }

    // A System V segment survives SIGKILL of its owner; the lock file tells that no live
    // owner is left, so the next start owns the key again.
    void ownerKilledWithSigkill()
    {
        const QString key = freshKey();
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ZIDO_LOCK_CHILD"), key);
        // The child is killed on purpose: its leak report would only be noise.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(20000));
        QCOMPARE(child.readLine().trimmed(), QByteArray::number(int(SingleInstanceLock::Owner)));

        {
            SingleInstanceLock whileAlive(key);
            QCOMPARE(whileAlive.claim(), SingleInstanceLock::Other);
            QCOMPARE(whileAlive.read(), QByteArray("1"));
        }

        child.kill(); // SIGKILL
        QVERIFY(child.waitForFinished(20000));

        // The segment is still there ...
        QSharedMemory leftover(key);
        QVERIFY(leftover.attach());
        leftover.detach();
        // ... yet the key can be owned again, and the flag works.
        SingleInstanceLock next(key);
        QCOMPARE(next.claim(), SingleInstanceLock::Owner);
        QVERIFY(next.write("0"));
        SingleInstanceLock later(key);
        QCOMPARE(later.claim(), SingleInstanceLock::Other);
        QVERIFY(later.write("1"));
        QCOMPARE(next.read(), QByteArray("1"));
    }

    // What the temporary folder holds after owners killed with SIGKILL and owners that ended
    // in order: a killed owner leaves its lock file and Qt's key files, and the next owner that
    // starts and stops in order removes them all, however many owners were killed before it.
    void nothingOutlivesAnOrderlyOwner_data()
    {
        QTest::addColumn<QList<bool>>("owners"); // true: ends in order; false: killed
        QTest::newRow("one orderly owner") << QList<bool>{true};
        QTest::newRow("killed, then orderly") << QList<bool>{false, true};
        QTest::newRow("killed twice, then orderly") << QList<bool>{false, false, true};
        QTest::newRow("killed, orderly, killed, orderly") << QList<bool>{false, true, false, true};
    }
    void nothingOutlivesAnOrderlyOwner()
    {
        QFETCH(QList<bool>, owners);
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        const QString key = freshKey();
        const QDir folder(temp.path());
        const QDir::Filters all =
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
        for (int i = 0; i < owners.size(); ++i) {
            QCOMPARE(runOwner(key, temp.path(), owners.at(i)), int(SingleInstanceLock::Owner));
            const QStringList left = folder.entryList(all);
            if (owners.at(i)) {
                QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral(", "))));
            } else {
                // What a killed owner leaves: its lock file, the segment's and the semaphore's
                // key files.
                QVERIFY2(left.size() == 3, qPrintable(left.join(QStringLiteral(", "))));
                QVERIFY(left.filter(QStringLiteral(".lock")).size() == 1);
                QVERIFY(left.filter(QStringLiteral("qipc_sharedmemory_")).size() == 1);
                QVERIFY(left.filter(QStringLiteral("qipc_systemsem_")).size() == 1);
            }
        }
        // The key is free: one more owner here, and a later start sees it.
        qputenv("TMPDIR", temp.path().toLocal8Bit());
        {
            SingleInstanceLock owner(key);
            QCOMPARE(owner.claim(), SingleInstanceLock::Owner);
            SingleInstanceLock later(key);
            QCOMPARE(later.claim(), SingleInstanceLock::Other);
            QVERIFY(later.write("1"));
            QCOMPARE(owner.read(), QByteArray("1"));
        }
        qunsetenv("TMPDIR");
        const QStringList left = folder.entryList(all);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral(", "))));
    }

    // A later start's request: taken when the owner sets the byte back to idle within the
    // wait; left for the owner when it does not; unreachable without a segment.
    void requestTakenByThePollingOwner()
    {
        const QString key = freshKey();
        SingleInstanceLock owner(key);
        QCOMPARE(owner.claim(), SingleInstanceLock::Owner);
        QVERIFY(owner.write("0"));
        std::atomic<bool> polling{true};
        std::atomic<bool> took{false};
        // The owner's poll, in a thread of its own while the request waits.
        std::thread poll([&] {
            while (polling) {
                if (owner.read().startsWith('1')) {
                    took = true;
                    owner.write("0");
                }
                QThread::msleep(10);
            }
        });
        SingleInstanceLock later(key);
        QCOMPARE(later.claim(), SingleInstanceLock::Other);
        const SingleInstanceLock::Request answer = later.request("1message", '0', 10000);
        polling = false;
        poll.join();
        QCOMPARE(answer, SingleInstanceLock::Request::Taken);
        QVERIFY(took);
    }

    void requestNotTakenStaysForTheOwner()
    {
        const QString key = freshKey();
        SingleInstanceLock owner(key);
        QCOMPARE(owner.claim(), SingleInstanceLock::Owner);
        QVERIFY(owner.write("0"));
        SingleInstanceLock later(key);
        QCOMPARE(later.claim(), SingleInstanceLock::Other);
        // Nobody polls.
        QCOMPARE(later.request("1message", '0', 100), SingleInstanceLock::Request::NotTaken);
        QCOMPARE(owner.read(), QByteArray("1"));
    }

    void requestWithoutSegmentIsUnreachable()
    {
        const QString key = freshKey();
        // A live owner whose segment does not exist (yet): its lock file alone.
        SingleInstanceLock probe(key);
        QLockFile held(probe.lockFilePath());
        QVERIFY(held.tryLock(0));
        SingleInstanceLock later(key);
        QCOMPARE(later.claim(), SingleInstanceLock::Other);
        QVERIFY(!later.isAttached());
        QCOMPARE(later.request("1message", '0', 100), SingleInstanceLock::Request::Unreachable);
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("ZIDO_LOCK_CHILD"))
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    tst_SingleInstanceLock t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}
#include "tst_singleinstancelock.moc"
