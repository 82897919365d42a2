// The served mark beside a database that a connection of this process holds in exclusive
// locking mode: however the mark is taken (free, refused, taken again), its descriptor stays
// open, so the connection's lock stays and another program still cannot write the database.

#include "platform/servedprojectlock.h"
#include "tests/support/outsidewriter.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <cstdio>
#include <memory>

// Puts a ServedProjectLock and a live SQLite connection on the same database file in a temporary
// folder and compares what the lock reports with what SQLite and a separate program can do. Each
// test takes its rows from the function of the same name ending in _data. The first test opens the
// connection before taking the mark, the second takes the mark first, since there the file at the
// path may change afterwards. In both, the connection is closed before the mark is released.
Q_DECLARE_METATYPE(ServedProjectLock::Result)
Q_DECLARE_METATYPE(ServedProjectLock::SqliteHolder)

class tst_ServedProjectLock : public QObject
{
    Q_OBJECT

private slots:
    void markKeepsTheDatabaseLocked_data()
    {
        QTest::addColumn<QString>("other"); // "", "exclusive" (a restore holds it)
        QTest::addColumn<int>("takes");
        // The expected result applies to every take in the row, so a repeated call has to answer
        // as the first did.
        QTest::addColumn<ServedProjectLock::Result>("result");
        QTest::newRow("free") << QString() << 1 << ServedProjectLock::Result::Held;
        QTest::newRow("taken twice") << QString() << 2 << ServedProjectLock::Result::Held;
        QTest::newRow("refused while a restore holds it")
            << QStringLiteral("exclusive") << 1 << ServedProjectLock::Result::Busy;
        QTest::newRow("refused twice")
            << QStringLiteral("exclusive") << 2 << ServedProjectLock::Result::Busy;
    }

    // POSIX record locks belong to the process, and closing any descriptor of a file drops all of
    // them on that file. A take that closed its descriptor, even after a refusal, would silently
    // unlock the connection, which the outside write would reveal.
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
        // In exclusive locking mode COMMIT keeps the file lock, so the empty transaction leaves
        // the connection holding the database for the rest of the test.
        QCOMPARE(sqlite3_exec(handle,
                              "CREATE TABLE t (a); PRAGMA locking_mode = EXCLUSIVE; "
                              "BEGIN EXCLUSIVE; COMMIT;",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        // The restore's exclusive hold conflicts with the mark although both objects live in this
        // process. With "refused twice", both takes below therefore return Busy and held() stays
        // false.
        if (other == QLatin1String("exclusive"))
            QCOMPARE(restore.take(path, true), ServedProjectLock::Result::Held);

        for (int i = 0; i < takes; ++i)
            QCOMPARE(mark.take(path, false), result);
        QCOMPARE(mark.held(), result == ServedProjectLock::Result::Held);
        const OutsideWrite write = OutsideWrite::to(path);
        QVERIFY2(
            write.refusedAsLocked(),
            qPrintable(QStringLiteral("exit %1: %2").arg(write.exitCode).arg(write.errorText)));
        // The connection itself can still write, so the refusal above came from its lock and not
        // from a damaged or unwritable database.
        QCOMPARE(sqlite3_exec(handle, "INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
                 SQLITE_OK);
    }

    // Which file the mark is on, asked of its descriptor: the path's file now, and the file
    // this process's SQLite connection holds exclusively. A database renamed into the path
    // after the mark was taken is another file; a lock of another program is not this one's.
    void markNamesItsOwnFile_data()
    {
        QTest::addColumn<QString>("connection"); // "marked", "renamed in", "other program"
        QTest::addColumn<bool>("atPath");
        QTest::addColumn<ServedProjectLock::SqliteHolder>("holder");
        using Holder = ServedProjectLock::SqliteHolder;
        QTest::newRow("the connection holds the marked file") << "marked" << true << Holder::Here;
        QTest::newRow("another file renamed in before the open")
            << "renamed in" << false << Holder::None;
        QTest::newRow("another program holds the marked file")
            << "other program" << true << Holder::Elsewhere;
    }

    void markNamesItsOwnFile()
    {
        QFETCH(QString, connection);
        QFETCH(bool, atPath);
        QFETCH(ServedProjectLock::SqliteHolder, holder);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("Zodi6_0.kdb"));
        const QString other = dir.filePath(QStringLiteral("staged.kdb"));
        // Both files become real databases, and their connections are closed before the mark is
        // taken, so no SQLite lock is left when the holder is first asked.
        for (const QString &file : {path, other}) {
            sqlite3 *handle = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(file).constData(), &handle), SQLITE_OK);
            QCOMPARE(sqlite3_exec(handle, "CREATE TABLE t (a);", nullptr, nullptr, nullptr),
                     SQLITE_OK);
            sqlite3_close(handle);
        }

        ServedProjectLock mark;
        QProcess outside;
        QCOMPARE(mark.take(path, false), ServedProjectLock::Result::Held);
        QVERIFY(mark.isFileAt(path));
        QCOMPARE(mark.sqliteHolder(), ServedProjectLock::SqliteHolder::None);
        // The rename replaces the name only: the mark's descriptor still refers to the earlier
        // file, while the connection opened below locks the new one. Hence isFileAt gives false
        // and the holder is None.
        if (connection == QLatin1String("renamed in"))
            QVERIFY(::rename(QFile::encodeName(other).constData(),
                             QFile::encodeName(path).constData()) == 0);
        if (connection == QLatin1String("other program")) {
            const QString program = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
            if (program.isEmpty())
                QSKIP("the sqlite3 program is not installed");
            outside.start(program, {QStringLiteral("-batch"), path});
            QVERIFY(outside.waitForStarted(10000));
            // The SELECT comes after the locking statements, so its output shows that the shell
            // has already worked through them.
            outside.write("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;\n"
                          "SELECT 'locked';\n");
            QByteArray said;
            // Output may arrive in pieces, so it is collected until the word appears or a wait of
            // ten seconds brings nothing.
            while (!said.contains("locked") && outside.waitForReadyRead(10000))
                said += outside.readAll();
            QVERIFY2(said.contains("locked"), said.constData());
        }
        sqlite3 *handle = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &handle);
        const std::unique_ptr<sqlite3, int (*)(sqlite3 *)> held(handle, sqlite3_close);
        // In the "other program" row the connection is opened but runs no statement, so it takes
        // no lock and the shell stays the only holder.
        if (connection != QLatin1String("other program"))
            QCOMPARE(sqlite3_exec(handle,
                                  "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;",
                                  nullptr, nullptr, nullptr),
                     SQLITE_OK);
        QCOMPARE(mark.isFileAt(path), atPath);
        QCOMPARE(mark.sqliteHolder(), holder);
        // The shell must live until the holder has been checked, because its lock ends with it.
        // Closing its input lets it finish at end of file.
        if (outside.state() != QProcess::NotRunning) {
            outside.closeWriteChannel();
            QVERIFY(outside.waitForFinished(10000));
        }
    }
};

QTEST_GUILESS_MAIN(tst_ServedProjectLock)
#include "tst_servedprojectlock.moc"
