// Re-keying through sqlite3_rekey(_v2) and the pragmas "rekey" and "hexrekey": the file then
// opens only with the new key (or none), and a re-keying that fails leaves file and key as
// they were.

#include "codectestutil.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace codectest;

class tst_CodecRekey : public QObject
{
    Q_OBJECT

private slots:
    // Registration is process-wide and happens once, before any test opens a database.
    void initTestCase();
    void init();
    void rekey_data();
    void rekey();
    void rekeyWithoutKeyOnPlainFileChangesNothing();
    void rekeyEmptyDatabase();
    void failedRekeyLeavesFileAndKey_data();
    void failedRekeyLeavesFileAndKey();
    void rekeyAttachedByName();
    void rekeyKeepsPagesAsTheyAre();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_CodecRekey::initTestCase()
{
    QVERIFY(codecRegisterVfs());
}

// Runs before every data row. Assigning the new directory deletes the old one, so the fixed file
// names can be used again.
void tst_CodecRekey::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void tst_CodecRekey::rekey_data()
{
    // Key the file is made with, how it is re-keyed, and the key in force afterwards.
    QTest::addColumn<QByteArray>("oldKey");
    QTest::addColumn<QByteArray>("how");
    QTest::addColumn<QByteArray>("newKey");
    QTest::newRow("old to new") << QByteArray("old") << QByteArray("api") << QByteArray("new");
    QTest::newRow("new to none") << QByteArray("new") << QByteArray("api") << QByteArray();
    QTest::newRow("none to new") << QByteArray() << QByteArray("api") << QByteArray("new");
    QTest::newRow("PRAGMA rekey old to new")
        << QByteArray("old") << QByteArray("pragma") << QByteArray("new");
    QTest::newRow("PRAGMA hexrekey none to new")
        << QByteArray() << QByteArray("hex") << QByteArray("new");
    QTest::newRow("PRAGMA rekey to empty decrypts")
        << QByteArray("old") << QByteArray("pragma") << QByteArray();
}

void tst_CodecRekey::rekey()
{
    QFETCH(QByteArray, oldKey);
    QFETCH(QByteArray, how);
    QFETCH(QByteArray, newKey);
    const QString file = path("a.db");
    {
        // Sits in its own block, so the connection is gone before the raw file is read below.
        Db db(file, oldKey);
        QCOMPARE(db.exec("PRAGMA cache_size=10"), SQLITE_OK); // the rewrite spills pages
        QVERIFY(fillRows(db, 4000));
        // For "hex" the key goes in as its hexadecimal digits, so "new" is sent as 6e6577. An
        // empty key reaches the API call as length 0.
        if (how == "api")
            QCOMPARE(sqlite3_rekey(db.db, newKey.constData(), newKey.size()), SQLITE_OK);
        else if (how == "hex")
            QCOMPARE(db.exec("PRAGMA hexrekey='" + newKey.toHex() + "'"), SQLITE_OK);
        else
            QCOMPARE(db.exec("PRAGMA rekey='" + newKey + "'"), SQLITE_OK);
        // The same connection goes on with the new key.
        QVERIFY(fillRows(db, 10, 5001));
        // Covers pages written by the re-keying together with those added afterwards, so two keys
        // mixed in one file would show.
        QCOMPARE(db.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
    }
    const QByteArray stored = fileBytes(file);
    // The 16 bytes include the NUL that ends the header text. They may be readable only if the
    // file was decrypted.
    QCOMPARE(stored.startsWith(QByteArray("SQLite format 3\0", 16)), newKey.isEmpty());
    QCOMPARE(stored.contains(marker()), newKey.isEmpty());
    // Tries no key, the old one and the new one. Exactly one of them equals newKey; the other two
    // must be refused, which also shows that the old key has stopped working.
    for (const QByteArray &key : {QByteArray(), QByteArray("old"), QByteArray("new")}) {
        Db db(file, key);
        const QVariant count = db.value("SELECT count(*) FROM t");
        if (key == newKey) {
            // 4000 rows before the re-keying and 10 after it.
            QCOMPARE(count.toInt(), 4010);
            QCOMPARE(db.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
        } else {
            // A failed query yields an invalid QVariant; the key is printed to tell which pass of
            // the loop failed.
            QVERIFY2(!count.isValid(), key.constData());
            QCOMPARE(db.errorCode(), SQLITE_NOTADB);
        }
    }
    QVERIFY(!QFile::exists(file + "-journal"));
}

// From no key to no key there is nothing to do, and the file must not be rewritten. The byte
// comparison would reveal even an empty write transaction, since SQLite raises the change counter
// in the header with each one.
void tst_CodecRekey::rekeyWithoutKeyOnPlainFileChangesNothing()
{
    Db db(path("a.db"));
    QVERIFY(fillRows(db, 100));
    const QByteArray before = fileBytes(path("a.db"));
    QCOMPARE(sqlite3_rekey(db.db, nullptr, 0), SQLITE_OK);
    QCOMPARE(sqlite3_rekey_v2(db.db, nullptr, "", 0), SQLITE_OK);
    QCOMPARE(fileBytes(path("a.db")), before);
}

// No page exists yet when the key is set, so there is nothing to convert. The key must still take
// effect for the pages created afterwards.
void tst_CodecRekey::rekeyEmptyDatabase()
{
    {
        Db db(path("a.db"));
        QCOMPARE(sqlite3_rekey(db.db, "k", 1), SQLITE_OK);
        QVERIFY(fillRows(db, 20));
    }
    QVERIFY(!fileBytes(path("a.db")).contains(marker()));
    Db plain(path("a.db"));
    QCOMPARE(plain.exec("SELECT * FROM t"), SQLITE_NOTADB);
    Db db(path("a.db"), "k");
    QCOMPARE(db.value("SELECT count(*) FROM t").toInt(), 20);
}

// Each cause sets up a different obstacle before the call; the key column adds a plain file for
// those where encryption would be started and not replaced.
void tst_CodecRekey::failedRekeyLeavesFileAndKey_data()
{
    QTest::addColumn<QByteArray>("oldKey");
    QTest::addColumn<QByteArray>("cause");
    QTest::newRow("busy: a reader holds the file") << QByteArray("old") << QByteArray("busy");
    QTest::newRow("busy, plain file") << QByteArray() << QByteArray("busy");
    QTest::newRow("inside a transaction") << QByteArray("old") << QByteArray("transaction");
    QTest::newRow("WAL journal of a plain file") << QByteArray() << QByteArray("wal");
    QTest::newRow("shared cache: the other connection reads")
        << QByteArray("old") << QByteArray("shared");
    QTest::newRow("exclusive locking mode") << QByteArray("old") << QByteArray("exclusive");
}

void tst_CodecRekey::failedRekeyLeavesFileAndKey()
{
    QFETCH(QByteArray, oldKey);
    QFETCH(QByteArray, cause);
    const QString file = path("a.db");
    // Both connections use these flags. For "shared" they work on one page cache inside the
    // process, so the conflict arises between table locks and not file locks.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                      (cause == "shared" ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE);
    Db db(file, oldKey, flags);
    if (cause == "wal")
        QCOMPARE(db.value("PRAGMA journal_mode=WAL").toString(), QStringLiteral("wal"));
    QVERIFY(fillRows(db, 3000));
    // Taken after the rows are committed and before an obstacle is set up, as the state the failed
    // call has to preserve.
    const QByteArray before = fileBytes(file);

    // Opened in every row, but it reads only for "busy" and "shared"; elsewhere it remains idle.
    Db reader(file, oldKey, flags);
    sqlite3_stmt *open = nullptr;
    if (cause == "exclusive")
        QCOMPARE(db.value("PRAGMA locking_mode=EXCLUSIVE").toString(), QStringLiteral("exclusive"));
    if (cause == "busy" || cause == "shared") {
        QCOMPARE(sqlite3_prepare_v2(reader.db, "SELECT id FROM t", -1, &open, nullptr), SQLITE_OK);
        QCOMPARE(sqlite3_step(open), SQLITE_ROW); // holds a read lock
    } else if (cause == "transaction") {
        // Row 9999 stays uncommitted. The ROLLBACK below removes it, so the count is back to 3000.
        QCOMPARE(db.exec("BEGIN; INSERT INTO t VALUES (9999, 'x')"), SQLITE_OK);
    }
    const int rc = sqlite3_rekey(db.db, "new", 3);
    QVERIFY(rc != SQLITE_OK);
    // These three causes must give SQLITE_BUSY itself; for the WAL and exclusive rows it is enough
    // that the call fails.
    if (cause == "busy" || cause == "shared" || cause == "transaction")
        QCOMPARE(rc, SQLITE_BUSY);
    if (cause == "transaction")
        QCOMPARE(db.exec("ROLLBACK"), SQLITE_OK);
    // Ends the read lock, which would otherwise block the writes that follow. In the rows without
    // an open statement the pointer is null and the call does nothing.
    sqlite3_finalize(open);
    if (cause == "exclusive")
        QCOMPARE(db.value("PRAGMA locking_mode=NORMAL").toString(), QStringLiteral("normal"));
    // In WAL mode commits go to a separate file and reach the main one at a checkpoint, so the
    // bytes of the main file alone say little there.
    if (cause != "wal")
        QCOMPARE(fileBytes(file), before);

    // The connection keeps its key and writes on with it.
    QCOMPARE(db.value("SELECT count(*) FROM t").toInt(), 3000);
    QVERIFY(fillRows(db, 5, 3001));
    // Both connections go first, so the next one starts from what is stored on disk and not from a
    // shared cache.
    db.close();
    reader.close();
    Db again(file, oldKey);
    // 3000 rows and the 5 written after the failure, all readable with the old key.
    QCOMPARE(again.value("SELECT count(*) FROM t").toInt(), 3005);
    QCOMPARE(again.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
    Db withNew(file, "new");
    QCOMPARE(withNew.exec("SELECT count(*) FROM t"), SQLITE_NOTADB);
}

// Re-keys one database of a connection by its schema name. The main database is checked as well,
// because a mixed-up name would change its key.
void tst_CodecRekey::rekeyAttachedByName()
{
    {
        Db aux(path("aux.db"), "a1");
        QVERIFY(fillRows(aux, 50));
    }
    {
        Db db(path("main.db"), "m");
        QVERIFY(fillRows(db, 5));
        // The key is passed in the URI as hexadecimal digits: 61 and 31 are the characters "a1"
        // the file was made with.
        QCOMPARE(db.exec("ATTACH 'file:" + path("aux.db").toUtf8() + "?hexkey=6131' AS aux"),
                 SQLITE_OK);
        QCOMPARE(sqlite3_rekey_v2(db.db, "aux", "a2", 2), SQLITE_OK);
        // Read through the same connection, so the attached database must have switched to the new
        // key in place.
        QCOMPARE(db.value("SELECT count(*) FROM aux.t").toInt(), 50);
        QCOMPARE(sqlite3_rekey_v2(db.db, "temp", "x", 1), SQLITE_ERROR); // not a file of its own
    }
    Db aux(path("aux.db"), "a2");
    QCOMPARE(aux.value("SELECT count(*) FROM t").toInt(), 50);
    Db main(path("main.db"), "m");
    QCOMPARE(main.value("SELECT count(*) FROM t").toInt(), 5);
}

void tst_CodecRekey::rekeyKeepsPagesAsTheyAre()
{
    // Rowids of a table without INTEGER PRIMARY KEY, free pages: a re-keying changes the
    // encryption of the pages, nothing in them. Decrypted again, the file is byte-identical.
    const QString file = path("a.db");
    {
        Db db(file);
        QCOMPARE(db.exec("CREATE TABLE x(a TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                         "SELECT i + 1 FROM n WHERE i < 3000) INSERT INTO x SELECT 'v' || i FROM n;"
                         "DELETE FROM x WHERE rowid % 3 = 0"),
                 SQLITE_OK);
    }
    // Read after the connection has closed, as the reference for the last comparison.
    const QByteArray plain = fileBytes(file);
    {
        Db db(file);
        QCOMPARE(sqlite3_rekey(db.db, "k1", 2), SQLITE_OK);
        // The second call replaces one key by another, so the test passes through all three
        // transitions: plain to key, key to key and key to plain.
        QCOMPARE(sqlite3_rekey(db.db, "k2", 2), SQLITE_OK);
        // Of the rowids 1 to 3000 every multiple of 3 was deleted, so 3000 is gone and 2999 is the
        // highest left.
        QCOMPARE(db.value("SELECT max(rowid) FROM x").toInt(), 2999); // a VACUUM gives 2000
        QVERIFY(fileBytes(file) != plain);
        QCOMPARE(sqlite3_rekey(db.db, nullptr, 0), SQLITE_OK);
    }
    // Compares the whole file, the header and the free pages included, not just what queries can
    // see.
    QCOMPARE(fileBytes(file), plain);
}

QTEST_GUILESS_MAIN(tst_CodecRekey)
#include "tst_codecrekey.moc"
