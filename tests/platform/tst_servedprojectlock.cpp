// The served mark beside a database that a connection of this process holds in exclusive
// locking mode: however the mark is taken (free, refused, taken again), its descriptor stays
// open, so the connection's lock stays and another program still cannot write the database.

#include "platform/servedprojectlock.h"
#include "tests/support/outsidewriter.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <memory>

Q_DECLARE_METATYPE(ServedProjectLock::Result)

class tst_ServedProjectLock : public QObject
{
    Q_OBJECT

private slots:
    void markKeepsTheDatabaseLocked_data()
    {
        QTest::addColumn<QString>("other"); // "", "exclusive" (a restore holds it)
        QTest::addColumn<int>("takes");
        QTest::addColumn<ServedProjectLock::Result>("result");
        QTest::newRow("free") << QString() << 1 << ServedProjectLock::Result::Held;
        QTest::newRow("taken twice") << QString() << 2 << ServedProjectLock::Result::Held;
        QTest::newRow("refused while a restore holds it")
            << QStringLiteral("exclusive") << 1 << ServedProjectLock::Result::Busy;
        QTest::newRow("refused twice")
            << QStringLiteral("exclusive") << 2 << ServedProjectLock::Result::Busy;
    }

    void markKeepsTheDatabaseLocked()
    {
        QFETCH(QString, other);
        QFETCH(int, takes);
        QFETCH(ServedProjectLock::Result, result);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("Zodi6_0.kdb"));

        // Declared before the connection, so released after it is closed.
        ServedProjectLock restore;
        ServedProjectLock mark;
        sqlite3 *handle = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &handle);
        const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> connection(handle, sqlite3_close);
        QCOMPARE(sqlite3_exec(handle,
                              "CREATE TABLE t (a); PRAGMA locking_mode = EXCLUSIVE; "
                              "BEGIN EXCLUSIVE; COMMIT;",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        if (other == QLatin1String("exclusive"))
            QCOMPARE(restore.take(path, true), ServedProjectLock::Result::Held);

        for (int i = 0; i < takes; ++i)
            QCOMPARE(mark.take(path, false), result);
        QCOMPARE(mark.held(), result == ServedProjectLock::Result::Held);
        const OutsideWrite write = OutsideWrite::to(path);
        QVERIFY2(
            write.refusedAsLocked(),
            qPrintable(QStringLiteral("exit %1: %2").arg(write.exitCode).arg(write.errorText)));
        QCOMPARE(sqlite3_exec(handle, "INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
                 SQLITE_OK);
    }
};

QTEST_GUILESS_MAIN(tst_ServedProjectLock)
#include "tst_servedprojectlock.moc"
