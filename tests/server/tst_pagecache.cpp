// The page cache a project's connection is given at load: room for the whole database file,
// up to the "pageCacheMiB" limit, never less than SQLite's own default.

#include "server/pagecache.h"
#include "tests/support/loadedserver.h"

#include <QFileInfo>
#include <QSqlQuery>
#include <QtTest>

namespace {

qint64 pragma(const QSqlDatabase &db, const QString &name)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("PRAGMA ") + name) && q.next() ? q.value(0).toLongLong() : -1;
}

// The fixture's tables and one data table of about 3 MB, larger than SQLite's default cache.
QStringList withDataTable()
{
    // 3000 rows of 1000 random bytes make 3,000,000 bytes, above the default cache's 2000 * 1024 =
    // 2,048,000.
    return ProjectFixture::defaultStatements()
           << QStringLiteral("CREATE TABLE t3 (f0 INTEGER PRIMARY KEY, f1 BLOB)")
           << QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                             "WHERE x < 3000) INSERT INTO t3 (f1) SELECT randomblob(1000) FROM c");
}

} // namespace

class tst_PageCache : public QObject
{
    Q_OBJECT
    LoadedServer loaded;

private slots:
    void initTestCase() { QVERIFY(loaded.prepare()); }

    void sizedAtLoad_data()
    {
        QTest::addColumn<bool>("large");
        QTest::addColumn<quint32>("limitMiB");
        QTest::addColumn<QString>("expected"); // "file", "limit" or "default"
        QTest::newRow("a file larger than the default: all of it") << true << 64u << "file";
        // 1 MiB is also less than the default's 2000 KiB, so this row shows that the limit wins
        // over the default too.
        QTest::newRow("a file larger than the limit: the limit") << true << 1u << "limit";
        QTest::newRow("a small file: SQLite's default") << false << 64u << "default";
    }
    void sizedAtLoad()
    {
        QFETCH(bool, large);
        QFETCH(quint32, limitMiB);
        QFETCH(QString, expected);
        // Set before load(), because the cache is sized while the project loads.
        loaded.settings.pageCacheMiB = limitMiB;
        // A project of its own for each row.
        const QString name = QStringLiteral("Cache%1").arg(++projects);
        QVERIFY(large ? loaded.load(name, LoadedServer::defaultStructure(), withDataTable())
                      : loaded.load(name));
        // A failed check inside sizedAs() returns only from that helper, so stop() below still
        // runs and the next row can load.
        sizedAs(loaded.server->database(), large, limitMiB, expected);
        loaded.stop();
    }

private:
    int projects = 0;

    static void sizedAs(const QSqlDatabase &db, bool large, quint32 limitMiB,
                        const QString &expected)
    {
        const qint64 pageBytes = pragma(db, QStringLiteral("page_size"));
        QVERIFY(pageBytes >= 512);
        const qint64 fileBytes = QFileInfo(db.databaseName()).size();
        const qint64 filePages = (fileBytes + pageBytes - 1) / pageBytes;
        const qint64 defaultPages = (2000 * 1024 + pageBytes - 1) / pageBytes;
        // Checks the fixture itself: were the file on the wrong side of the default, the row would
        // not test its case.
        QCOMPARE(large, filePages > defaultPages);

        // The file and the default round up to whole pages, the limit rounds down so as not to be
        // exceeded: 1 MiB at 4096 bytes a page is 256.
        qint64 pages = 0;
        if (expected == QLatin1String("file"))
            pages = filePages;
        else if (expected == QLatin1String("limit"))
            pages = (qint64(limitMiB) << 20) / pageBytes;
        else
            pages = defaultPages;
        // SQLite reports a size set in KiB as a negative number, so this passes only when the
        // cache was set in pages. The setting belongs to the connection, hence the server's own
        // one is asked.
        QCOMPARE(pragma(db, QStringLiteral("cache_size")), pages);
    }

private slots:

    void pagesForEdges_data()
    {
        QTest::addColumn<qint64>("fileBytes");
        QTest::addColumn<qint64>("pageBytes");
        QTest::addColumn<qint64>("limitBytes");
        QTest::addColumn<qint64>("pages");
        QTest::newRow("a part page counts whole")
            << qint64(4096 * 600 + 1) << qint64(4096) << (qint64(64) << 20) << qint64(601);
        QTest::newRow("an empty file: the default")
            << qint64(0) << qint64(4096) << (qint64(64) << 20) << qint64(500);
        // 1000 / 65536 is 0 in whole pages, and SQLite's default would be 32 here; the result is
        // still one page.
        QTest::newRow("a limit below one page: one page")
            << qint64(1 << 30) << qint64(65536) << qint64(1000) << qint64(1);
        QTest::newRow("no page size: nothing")
            << qint64(4096) << qint64(0) << (qint64(64) << 20) << qint64(0);
    }
    void pagesForEdges()
    {
        QFETCH(qint64, fileBytes);
        QFETCH(qint64, pageBytes);
        QFETCH(qint64, limitBytes);
        QFETCH(qint64, pages);
        QCOMPARE(PageCache::pagesFor(fileBytes, pageBytes, limitBytes), pages);
    }
};

QTEST_GUILESS_MAIN(tst_PageCache)
#include "tst_pagecache.moc"
