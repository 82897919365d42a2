// The log table through the program's own driver, as the project servers use it.

#include "core/clock.h"
#include "core/constants.h"
#include "core/logger.h"
#include "sqlitecipher/sqlitecipherdriver.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

// The tests share one temporary directory but use separate log files in it, the second in a
// subdirectory, so neither depends on rows the other wrote.
class tst_KsqliteLog : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Must come before the first addDatabase with "KSQLITE", since Qt creates drivers only for
        // names it knows.
        SQLiteCipherDriver::registerDriver();
        QCOMPARE(Logger::driverName(), QStringLiteral("KSQLITE"));
        QVERIFY(QSqlDatabase::isDriverAvailable(QStringLiteral("KSQLITE")));
    }

    // Runs after each test, also one that failed halfway, so a time fixed by setNow does not reach
    // the next.
    void cleanup() { Clock::reset(); }

    void migrateInsertAndLoad()
    {
        const QString path = dir.path() + QStringLiteral("/Zodi6_0.log");
        {
            // The block ends the life of the database handle and its query before removeDatabase,
            // which Qt requires to be called with neither left.
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), QStringLiteral("old"));
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery q(db);
            // A table with only three columns: opening the log on it has to bring it to the 11
            // checked below without losing the row.
            QVERIFY(q.exec(QStringLiteral("CREATE TABLE log (f0 INTEGER NOT NULL PRIMARY KEY, "
                                          "date1 INTEGER default 0, time1 TEXT)")));
            // f0 is left out, so SQLite numbers this row 1, and the two logged below become 2 and
            // 3.
            QVERIFY(q.exec(QStringLiteral("INSERT INTO log (date1, time1) VALUES (10, '09:00')")));
            q.finish();
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("old"));

        Logger log;
        QVERIFY(log.open(QStringLiteral("Shop"), path));
        QCOMPARE(log.database().record(QStringLiteral("log")).count(), 11);
        const QDate day(2026, 7, 1);
        Clock::setNow(QDateTime(day, QTime(14, 5)));
        // The quotes and the Cyrillic letters here, and the apostrophe in the next call, must come
        // back unchanged.
        log.logSession(QStringLiteral("tab"), QStringLiteral("Анна \"Q\""),
                       QStringLiteral("1.2.3.4"), 2);
        log.logData(QStringLiteral("tab"), QStringLiteral("x'y"), QStringLiteral("1.2.3.4"), 11,
                    QStringLiteral("t3"), QStringLiteral("9"), QString(), 0);
        // A range of a single day: the old row, dated 10, falls outside it, which leaves two rows.
        const QString text = log.loadLog(day.toJulianDay(), day.toJulianDay());
        const QStringList rows = text.split(Str::sepRow());
        QCOMPARE(rows.size(), 2);
        // The data row, f0 3, was logged last and is expected first, so the newest row leads.
        QCOMPARE(rows[0].split(Str::sepColumn()),
                 (QStringList{"3", QString::number(day.toJulianDay()), "14:05", "11", "tab", "x'y",
                              "t3", "9", "", "1.2.3.4", "0"}));
        QCOMPARE(rows[1].split(Str::sepColumn()).at(5), QStringLiteral("Анна \"Q\""));
        // The old row is kept.
        QCOMPARE(log.loadLog(10, 10).split(Str::sepColumn()).mid(0, 3),
                 (QStringList{"1", "10", "09:00"}));
        log.close();
    }

    // Each row is committed without a sync of its own: write-ahead mode with NORMAL sync, set
    // again whenever the connection is reopened, and folded back into the file when it closes.
    void rowsAreCommittedWithoutTheirOwnSync()
    {
        const QString path = dir.path() + QStringLiteral("/wal/Zodi6_0.log");
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        Logger log;
        QVERIFY(log.open(QStringLiteral("Shop"), path));
        // The second round follows closeConnection and so checks a reopened connection. SQLite
        // keeps write-ahead mode in the file, but synchronous belongs to the connection and has to
        // be set anew.
        for (int round = 0; round < 2; ++round) {
            QSqlQuery q(log.database());
            QVERIFY(q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next());
            QCOMPARE(q.value(0).toString(), QStringLiteral("wal"));
            QVERIFY(q.exec(QStringLiteral("PRAGMA synchronous")) && q.next());
            // SQLite reports NORMAL as 1.
            QCOMPARE(q.value(0).toInt(), 1);
            q.finish();
            log.logData(QStringLiteral("tab"), QStringLiteral("u"), QStringLiteral("1.2.3.4"), 10,
                        QStringLiteral("t3"), QString::number(round), QString(), 0);
            log.closeConnection();
        }
        // Another connection sees every committed row.
        {
            QSqlDatabase other =
                QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), QStringLiteral("reader"));
            other.setDatabaseName(path);
            QVERIFY(other.open());
            QSqlQuery q(other);
            QVERIFY(q.exec(QStringLiteral("SELECT recKey FROM log ORDER BY f0")));
            QStringList keys;
            while (q.next())
                keys << q.value(0).toString();
            // The keys are the round numbers, so one row from each round arrived, in the order
            // written.
            QCOMPARE(keys, (QStringList{"0", "1"}));
            q.finish();
            other.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("reader"));
        log.close();
        // SQLite removes the -wal file when the last connection closes, so the reader has to be
        // closed before this check.
        QVERIFY(!QFile::exists(path + QStringLiteral("-wal")));
        QVERIFY(QFileInfo(path).size() > 0);
    }
};

QTEST_GUILESS_MAIN(tst_KsqliteLog)
#include "tst_ksqlitelog.moc"
