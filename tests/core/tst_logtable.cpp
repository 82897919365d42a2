/*
 * Runs Logger on a real SQLite file in a temporary folder: it creates and upgrades the log table,
 * writes rows and reads them back. init gives each test a new folder, points Paths at it and
 * resets Clock, so no rows, log files or fixed times pass from one test to the next. logSession
 * and logData write a row stamped with the time from Clock, loadLog returns the rows of a span of
 * days as one text, and split cuts that text into rows and columns for comparison. Days are Julian
 * day numbers.
 */
#include "core/clock.h"
#include "core/constants.h"
#include "core/logger.h"
#include "core/paths.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

// The log table through Qt's own SQLite driver: the SQL is the same as through "KSQLITE",
// which links above this library and has its own run of these checks.
class tst_LogTable : public QObject
{
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;

    QString dbPath() const { return dir->path() + QStringLiteral("/Zodi6_0.log"); }

    // Gives the column names in the order the table holds them, which is not the order of the
    // columns in the text from loadLog.
    static QStringList columnsOf(QSqlDatabase db)
    {
        QStringList names;
        const QSqlRecord rec = db.record(QStringLiteral("log"));
        for (int i = 0; i < rec.count(); ++i)
            names << rec.fieldName(i);
        return names;
    }

    static QList<QStringList> split(const QString &text)
    {
        QList<QStringList> rows;
        // Splitting an empty text would give one row with one empty column, and a range without
        // rows would then count as one row.
        if (text.isEmpty())
            return rows;
        for (const QString &row : text.split(Str::sepRow()))
            rows << row.split(Str::sepColumn());
        return rows;
    }

private slots:
    // The driver name is set for the whole class, before the first test creates a Logger.
    void initTestCase() { Logger::setDriverName(QStringLiteral("QSQLITE")); }

    void init()
    {
        // The assignment destroys the folder of the previous test, and QTemporaryDir removes its
        // files with it. The tests therefore close their log before they end.
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        // Logger's text files land here too: unopenableFileIsLogged finds Shop.log in this folder.
        Paths::setProgramDir(dir->path());
        Clock::reset();
    }

    void cleanup()
    {
        Paths::setProgramDir(QString());
        Clock::reset();
    }

    void connectionNameIsABracedUuid()
    {
        Logger a, b;
        QVERIFY(QRegularExpression(QStringLiteral("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                                  "[0-9a-f]{4}-[0-9a-f]{12}\\}$"))
                    .match(a.connectionName())
                    .hasMatch());
        QVERIFY(a.connectionName() != b.connectionName());
        // Before open there is no connection: createTable reports failure and loadLog gives an
        // empty text. LogData is still emitted once, so a receiver waiting for the answer gets
        // one.
        QVERIFY(!a.database().isValid());
        QVERIFY(!a.createTable());
        QSignalSpy spy(&a, &Logger::LogData);
        QCOMPARE(a.loadLog(0, 9999999), QString());
        QCOMPARE(spy.count(), 1);
        // Returns nothing to compare; the test is that the call without a connection does no harm.
        a.logSession(QStringLiteral("d"), QStringLiteral("u"), QStringLiteral("a"), 2); // dropped
    }

    void createsTheTable()
    {
        Logger log;
        QVERIFY(log.open(QStringLiteral("Shop"), dbPath()));
        QCOMPARE(columnsOf(log.database()),
                 (QStringList{"f0", "date1", "time1", "action", "obj", "recKey", "device", "user",
                              "address", "doc", "timeout"}));
        // Opening again is harmless.
        QVERIFY(log.open(QStringLiteral("Shop"), dbPath()));
        QVERIFY(log.createTable());
        log.close();
        // close also takes the connection out of Qt's list, while closeConnection, used in
        // reopensOnDemand, leaves it registered.
        QVERIFY(!QSqlDatabase::contains(log.connectionName()));
    }

    void migratesTheOldSchemaKeepingRows()
    {
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
            db.setDatabaseName(dbPath());
            QVERIFY(db.open());
            QSqlQuery q(db);
            // The old table has the first three of the eleven columns, so opening it has to add
            // the other eight.
            QVERIFY(q.exec(QStringLiteral(
                "CREATE TABLE log (f0 INTEGER NOT NULL PRIMARY KEY, date1 INTEGER default 0, "
                "time1 TEXT)")));
            // f0 is not given: SQLite numbers an INTEGER PRIMARY KEY itself, so the two rows get 1
            // and 2.
            QVERIFY(q.exec(QStringLiteral("INSERT INTO log (date1, time1) VALUES (2461000, "
                                          "'10:00')")));
            QVERIFY(q.exec(QStringLiteral("INSERT INTO log (date1, time1) VALUES (2461001, "
                                          "'11:00')")));
            db.close();
        }
        // Qt wants no QSqlDatabase or QSqlQuery of a connection alive when it is removed, which is
        // why both live in the block above.
        QSqlDatabase::removeDatabase(QStringLiteral("old"));

        Logger log;
        QVERIFY(log.open(QStringLiteral("Shop"), dbPath()));
        QCOMPARE(columnsOf(log.database()).size(), 11);
        // Both end days belong to the range, so the rows of 2461000 and 2461001 come back, the
        // newer one first.
        const QList<QStringList> rows = split(log.loadLog(2461000, 2461001));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].mid(0, 3), (QStringList{"2", "2461001", "11:00"}));
        QCOMPARE(rows[1].mid(0, 3), (QStringList{"1", "2461000", "10:00"}));
        // The new columns' defaults apply to the old rows.
        QCOMPARE(rows[0].at(10), QStringLiteral("0"));
        log.close();
    }

    void sessionAndDataRows()
    {
        Logger log;
        QVERIFY(log.open(QStringLiteral("Shop"), dbPath()));
        // A fixed time makes the stored date and time predictable. The seconds are dropped, not
        // rounded: 08:30:15 is loaded as 08:30, and 23:59:59 below as 23:59.
        Clock::setNow(QDateTime(QDate(2026, 5, 1), QTime(8, 30, 15)));
        log.logSession(QStringLiteral("phone"), QStringLiteral("O'Brien \"x\""),
                       QStringLiteral("10.0.0.7"), 2);
        Clock::setNow(QDateTime(QDate(2026, 5, 2), QTime(23, 59, 59)));
        // Quotes and SQL inside a value have to come back as plain text, with the table still
        // there to read.
        log.logData(QStringLiteral("pc"), QStringLiteral("'); DROP TABLE log; --"),
                    QStringLiteral("::1"), 10, QStringLiteral("t5"), QStringLiteral("42"),
                    QStringLiteral("invoice"), 7);

        const qint64 d1 = QDate(2026, 5, 1).toJulianDay();
        const qint64 d2 = QDate(2026, 5, 2).toJulianDay();
        QSignalSpy spy(&log, &Logger::LogData);
        const QString text = log.loadLog(d1, d2);
        QCOMPARE(spy.count(), 1);
        // The text goes out two ways, as the return value and in the signal, and both must be the
        // same.
        QCOMPARE(spy.first().first().toString(), text);
        const QList<QStringList> rows = split(text);
        QCOMPARE(rows.size(), 2);
        // f0, date1, time1, action, device, user, obj, recKey, doc, address, timeout
        QCOMPARE(rows[0],
                 (QStringList{"2", QString::number(d2), "23:59", "10", "pc",
                              "'); DROP TABLE log; --", "t5", "42", "invoice", "::1", "7"}));
        // A session has no object, key or document, so those columns are empty and the timeout is
        // 0.
        QCOMPARE(rows[1], (QStringList{"1", QString::number(d1), "08:30", "2", "phone",
                                       "O'Brien \"x\"", "", "", "", "10.0.0.7", "0"}));
        log.close();
    }

    // from and to are days counted from the base date in dateRange, and ids are the expected f0
    // values in the order they are loaded.
    void dateRange_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("all, newest first") << 0 << 2 << QStringList{"3", "2", "1"};
        QTest::newRow("both bounds included") << 1 << 1 << QStringList{"2"};
        QTest::newRow("end before start") << 2 << 0 << QStringList{};
        QTest::newRow("outside") << 5 << 9 << QStringList{};
    }

    void dateRange()
    {
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QStringList, ids);
        Logger log;
        QVERIFY(log.open(QStringLiteral("Shop"), dbPath()));
        const QDate base(2026, 6, 10);
        // The rows fall on 10, 11 and 12 June and get the ids 1, 2 and 3. With from 1 and to 1 the
        // range is 11 June alone, which leaves id 2.
        for (int i = 0; i < 3; ++i) {
            Clock::setNow(QDateTime(base.addDays(i), QTime(12, 0)));
            log.logSession(QStringLiteral("d"), QStringLiteral("u"), QStringLiteral("a"), 2);
        }
        QStringList got;
        for (const QStringList &row :
             split(log.loadLog(base.toJulianDay() + from, base.toJulianDay() + to)))
            got << row.first();
        QCOMPARE(got, ids);
        log.close();
    }

    // Client texts that hold the separators cannot shift the columns or rows.
    void separatorsInsideValues()
    {
        Logger log;
        QVERIFY(log.open(QStringLiteral("Shop"), dbPath()));
        // The values are made of bars, commas and colons that could be read as the end of a column
        // or a row. Loading puts a space between two neighbouring bars, so "dev||,ice" becomes
        // "dev| |,ice".
        log.logData(QStringLiteral("dev||,ice"), QStringLiteral("us||:er|"), QStringLiteral("|||,"),
                    9, QStringLiteral("||"), QStringLiteral("k|"), QStringLiteral("|doc"), 0);
        log.logSession(QStringLiteral("plain"), QStringLiteral("u"), QStringLiteral("a"), 1000);
        const QList<QStringList> rows = split(log.loadLog(0, 99999999));
        QCOMPARE(rows.size(), 2);
        // Eleven columns in both rows show that no value was cut in two or joined to the next.
        QCOMPARE(rows[0].size(), 11);
        QCOMPARE(rows[1].size(), 11);
        QCOMPARE(rows[0].at(4), QStringLiteral("plain"));
        QCOMPARE(rows[1].at(4), QStringLiteral("dev| |,ice"));
        QCOMPARE(rows[1].at(5), QStringLiteral("us| |:er|"));
        // Stored exactly; only the loaded text is changed.
        QSqlQuery q(log.database());
        QVERIFY(q.exec(QStringLiteral("SELECT device FROM log WHERE f0 = 1")) && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("dev||,ice"));
        // Ends the SELECT, which is still active after one next(), before the connection is
        // closed.
        q.finish();
        log.close();
    }

    void unopenableFileIsLogged()
    {
        Logger log;
        // SQLite can create a missing file but not a missing folder, so this open has to fail.
        const QString path = dir->path() + QStringLiteral("/missing/folder/Zodi6_0.log");
        QVERIFY(!log.open(QStringLiteral("Shop"), path));
        // The message goes to a text file named after the first argument of open. Its start is not
        // compared, as endsWith looks at the message and the line end alone.
        QFile f(dir->path() + QStringLiteral("/Shop.log"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().endsWith(("  Cannot open file " + path + "\r\n").toUtf8()));
    }

    void reopensOnDemand()
    {
        Logger log;
        QVERIFY(log.open(QStringLiteral("Shop"), dbPath()));
        log.closeConnection();
        QVERIFY(QSqlDatabase::contains(log.connectionName()));
        // No open comes between closeConnection and this call, so logSession has to open the file
        // again itself. The single row loaded next proves that nothing was lost.
        log.logSession(QStringLiteral("d"), QStringLiteral("u"), QStringLiteral("a"), 2);
        QCOMPARE(split(log.loadLog(0, 99999999)).size(), 1);
        // The window reaches it by name through the project server's thread.
        QString byName;
        // A call by name is resolved at run time: renaming loadLog or changing its argument types
        // would still compile and fail here. The direct connection runs it at once in this thread,
        // so the result is ready on return.
        QVERIFY(QMetaObject::invokeMethod(&log, "loadLog", Qt::DirectConnection,
                                          Q_RETURN_ARG(QString, byName), Q_ARG(qint64, 0),
                                          Q_ARG(qint64, 99999999)));
        QCOMPARE(split(byName).size(), 1);
        log.close();
    }
};

QTEST_GUILESS_MAIN(tst_LogTable)
#include "tst_logtable.moc"
