// The encrypting VFS over the raw SQLite interface: encrypted files round-trip, hold no
// plain text, refuse wrong keys, and unkeyed files pass unchanged.

#include "codectestutil.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace codectest;

namespace {
// SQLite 3.40 words SQLITE_NOTADB "file is not a database" (older engines: "file is
// encrypted or is not a database"); callers go by the code.
const QString kNotADatabase = QString::fromUtf8(sqlite3_errstr(SQLITE_NOTADB));
} // namespace

// QtTest calls init() before every test function and every data row, so each of them starts in an
// empty directory of its own. That is why the tests can all use names such as a.db without seeing
// each other's files.
class tst_CodecVfs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void pageSizes_data();
    void pageSizes();
    void wrongOrNoKey_data();
    void wrongOrNoKey();
    void longPasswordUsesFirst32Bytes();
    void keyInterfaces_data();
    void keyInterfaces();
    void keyMisuse();
    void rollbackKeepsFileReadable();
    void unkeyedFilePassesUnchanged();
    void walRefusedWhileEncrypted();
    void attachedDatabases();
    void pageSizeChangeRefusedWhileEncrypted_data();
    void damagedFilesFailCleanly_data();
    void damagedFilesFailCleanly();
    void pageSizeChangeRefusedWhileEncrypted();

private:
    // Valid only once init() has run, since m_dir is null before that.
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Replaced by init(); dropping the previous object also removes its directory with the
    // databases and journals in it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_CodecVfs::initTestCase()
{
    QVERIFY(codecRegisterVfs());
    QVERIFY(codecRegisterVfs()); // idempotent
    // A null name asks for the default VFS. The tests that open a file without naming a VFS depend
    // on the codec being that default.
    QCOMPARE(QByteArray(sqlite3_vfs_find(nullptr)->zName), QByteArray("zido-codec"));
}

void tst_CodecVfs::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void tst_CodecVfs::pageSizes_data()
{
    QTest::addColumn<int>("pageSize");
    QTest::newRow("page size 512") << 512;
    QTest::newRow("page size 4096") << 4096;
    // The header field for the page size is two bytes wide and cannot hold 65536, so the file
    // format stores the value 1 in its place.
    QTest::newRow("page size 65536 stored as 1") << 65536;
}

void tst_CodecVfs::pageSizes()
{
    QFETCH(int, pageSize);
    // The page size must be set before the first table is written, as it is fixed from then on.
    // PERSIST leaves the journal file in place after a commit, so its page images can be examined
    // below.
    const QByteArray setup =
        "PRAGMA page_size=" + QByteArray::number(pageSize) + "; PRAGMA journal_mode=PERSIST";
    const QString keyed = path("keyed.db"), plain = path("plain.db");
    // Both files get the same statements and differ only in the key. The plain one is the
    // reference that shows what would be visible without encryption.
    for (const QString &file : {keyed, plain}) {
        Db db(file, file == keyed ? "secret" : QByteArray());
        QCOMPARE(db.keyResult, SQLITE_OK);
        QCOMPARE(db.exec(setup), SQLITE_OK);
        QVERIFY(fillRows(db, 3000));
        // A second transaction leaves page images of the marker rows in the kept journal.
        QCOMPARE(db.exec("UPDATE t SET v = v || '+' WHERE id % 3 = 0"), SQLITE_OK);
    }
    {
        Db db(keyed, "secret");
        // The UPDATE only appended a character, so the prefix match still has to find all 3000
        // rows, changed or not.
        QCOMPARE(db.value("SELECT count(*) FROM t WHERE v LIKE '" + marker() + "%'").toInt(), 3000);
        QCOMPARE(db.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
        QCOMPARE(db.value("PRAGMA page_size").toInt(), pageSize);
    }
    const QByteArray stored = fileBytes(keyed), reference = fileBytes(plain);
    QVERIFY(stored.size() >= pageSize);
    // Bytes 16 to 23 hold the page size, the format versions, the reserved space and the payload
    // fractions. They stay readable in an encrypted file and must equal those of the plain one.
    QCOMPARE(stored.mid(16, 8), reference.mid(16, 8));
    if (pageSize == 65536)
        QCOMPARE(stored.mid(16, 2), QByteArray("\x00\x01", 2));
    QVERIFY(!stored.startsWith("SQLite format 3"));
    QVERIFY(reference.contains(marker())); // the reference shows the check would see it
    QVERIFY(!stored.contains(marker()));
    // The schema text lies in the table that starts on page 1, so this covers the first page,
    // which is the one with a partly readable header.
    QVERIFY(!stored.contains("CREATE TABLE"));
    const QByteArray journal = fileBytes(keyed + "-journal");
    // The journal must be longer than one page; an emptied journal would pass the search for the
    // marker without proving anything.
    QVERIFY(journal.size() > pageSize);
    QVERIFY(fileBytes(plain + "-journal").contains(marker()));
    QVERIFY(!journal.contains(marker()));
}

void tst_CodecVfs::wrongOrNoKey_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("no key") << QByteArray();
    // This key differs from the right one only in the case of a letter, the next one only in its
    // length.
    QTest::newRow("wrong key") << QByteArray("Secret");
    QTest::newRow("key of the first 5 bytes") << QByteArray("secre");
}

void tst_CodecVfs::wrongOrNoKey()
{
    QFETCH(QByteArray, key);
    {
        Db db(path("a.db"), "secret");
        QVERIFY(fillRows(db, 10));
    }
    // Read after the block has closed the connection, so the bytes are the finished state of the
    // file.
    const QByteArray before = fileBytes(path("a.db"));
    {
        Db db(path("a.db"), key);
        // SQLite reads the file at the first statement, not on opening, so a wrong key shows up
        // here.
        QCOMPARE(db.exec("SELECT count(*) FROM t"), SQLITE_NOTADB);
        QCOMPARE(db.error(), kNotADatabase);
        QCOMPARE(db.exec("CREATE TABLE x(a)"), SQLITE_NOTADB);
    }
    // Neither the failed read nor the failed CREATE TABLE may have changed a byte.
    QCOMPARE(fileBytes(path("a.db")), before);
    Db db(path("a.db"), "secret");
    QCOMPARE(db.value("SELECT count(*) FROM t").toInt(), 10);
}

void tst_CodecVfs::longPasswordUsesFirst32Bytes()
{
    const QByteArray password = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    QCOMPARE(password.size(), 40);
    {
        Db db(path("a.db"), password);
        QVERIFY(fillRows(db, 5));
    }
    // The bounds are tested from both sides: 32 of the 40 bytes open the file, 31 do not. Bytes 33
    // to 40 therefore have no effect, while byte 32 still counts.
    Db db(path("a.db"), password.left(32));
    QCOMPARE(db.value("SELECT count(*) FROM t").toInt(), 5);
    Db other(path("a.db"), password.left(31));
    QCOMPARE(other.exec("SELECT count(*) FROM t"), SQLITE_NOTADB);
}

void tst_CodecVfs::keyInterfaces_data()
{
    // How the file is created, how it is opened again; all name the key "k1".
    QTest::addColumn<QByteArray>("createWith");
    // Both columns hold either "api" for a call of sqlite3_key_v2, "uri" for a key in the file
    // name, or the SQL statement to run. In hex "k1" is 6b 31, and the digits may be in either
    // case.
    QTest::addColumn<QByteArray>("openWith");
    QTest::newRow("sqlite3_key, PRAGMA key") << QByteArray("api") << QByteArray("PRAGMA key='k1'");
    QTest::newRow("PRAGMA key, PRAGMA hexkey")
        << QByteArray("PRAGMA key='k1'") << QByteArray("PRAGMA hexkey='6b31'");
    QTest::newRow("PRAGMA main.hexkey, URI hexkey")
        << QByteArray("PRAGMA main.hexkey='6B31'") << QByteArray("uri");
    QTest::newRow("URI hexkey, sqlite3_key_v2") << QByteArray("uri") << QByteArray("api");
}

void tst_CodecVfs::keyInterfaces()
{
    QFETCH(QByteArray, createWith);
    QFETCH(QByteArray, openWith);
    // Opens a.db and gives it the key in the manner named by how. With "uri" the key is already
    // part of the file name, so keyResult keeps the value it had after the constructor.
    auto open = [this](const QByteArray &how) {
        const QString file = path("a.db");
        auto db = std::make_unique<Db>(how == "uri" ? "file:" + file + "?hexkey=6b31" : file);
        if (how == "api")
            db->keyResult = sqlite3_key_v2(db->db, "main", "k1", 2);
        else if (how != "uri")
            db->keyResult = db->exec(how);
        return db;
    };
    {
        auto db = open(createWith);
        QCOMPARE(db->keyResult, SQLITE_OK);
        QVERIFY(fillRows(*db, 7));
    }
    QVERIFY(!fileBytes(path("a.db")).contains(marker()));
    Db unkeyed(path("a.db"));
    // Without this check an interface that silently ignored the key would pass, because a plain
    // file can be written and read again just as well.
    QCOMPARE(unkeyed.exec("SELECT 1 FROM t"), SQLITE_NOTADB);
    auto db = open(openWith);
    QCOMPARE(db->keyResult, SQLITE_OK);
    QCOMPARE(db->value("SELECT count(*) FROM t").toInt(), 7);
}

void tst_CodecVfs::keyMisuse()
{
    sqlite3 *memory = nullptr;
    QCOMPARE(sqlite3_open(":memory:", &memory), SQLITE_OK);
    QCOMPARE(sqlite3_key(memory, "k", 1), SQLITE_ERROR); // no file to encrypt
    // Passing no key is accepted even where there is no file to encrypt, unlike the real key in
    // the call before.
    QCOMPARE(sqlite3_key(memory, nullptr, 0), SQLITE_OK);
    sqlite3_close(memory);

    Db db(path("a.db"), "k");
    QVERIFY(fillRows(db, 3));
    QCOMPARE(sqlite3_key(db.db, "k", 0), SQLITE_OK); // no key: nothing changes
    QCOMPARE(sqlite3_key(db.db, "k", -3), SQLITE_OK);
    QCOMPARE(db.exec("BEGIN; INSERT INTO t VALUES (100, 'x')"), SQLITE_OK);
    // The key cannot change while a transaction is open, as its pages would end up under two keys.
    // The refusal leaves the transaction usable, so the COMMIT that follows still succeeds.
    QCOMPARE(sqlite3_key(db.db, "other", 5), SQLITE_MISUSE);
    QCOMPARE(db.exec("COMMIT"), SQLITE_OK);
    QCOMPARE(sqlite3_key_v2(db.db, "nosuch", "k", 1), SQLITE_ERROR);
    // Three rows from fillRows and the one inserted in the transaction, all read with the first
    // key.
    QCOMPARE(db.value("SELECT count(*) FROM t").toInt(), 4);
    sqlite3_activate_see("anything"); // kept for the interface; does nothing
}

void tst_CodecVfs::rollbackKeepsFileReadable()
{
    Db db(path("a.db"), "k");
    QCOMPARE(db.exec("PRAGMA cache_size=5"), SQLITE_OK); // spill pages before the commit
    QVERIFY(fillRows(db, 2000));
    QCOMPARE(db.exec("BEGIN"), SQLITE_OK);
    // Each row grows by 200 hex digits, about 400000 bytes over 2000 rows. That is far more than
    // five pages of cache, so changed pages reach the file and ROLLBACK must restore them from the
    // encrypted journal.
    QCOMPARE(db.exec("UPDATE t SET v = upper(v) || hex(randomblob(100))"), SQLITE_OK);
    QCOMPARE(db.exec("DELETE FROM t WHERE id > 100"), SQLITE_OK);
    QCOMPARE(db.exec("ROLLBACK"), SQLITE_OK);
    QCOMPARE(db.value("SELECT count(*) FROM t WHERE v LIKE '" + marker() + "%'").toInt(), 2000);
    QCOMPARE(db.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
    // Closing drops the page cache, so the second connection has to read and decrypt the restored
    // pages from the file.
    db.close();
    Db again(path("a.db"), "k");
    QCOMPARE(again.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
    QCOMPARE(again.value("SELECT count(*) FROM t").toInt(), 2000);
}

void tst_CodecVfs::unkeyedFilePassesUnchanged()
{
    // The script must stay free of random values and times, because the two files it produces are
    // compared byte by byte.
    const QByteArray work =
        "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)"
        " INSERT INTO t SELECT i, printf('row %d %.*c', i, i % 50, 'x') FROM n;"
        "CREATE INDEX tv ON t(v); BEGIN; DELETE FROM t WHERE id % 7 = 0; ROLLBACK;"
        "UPDATE t SET v = v || 'y' WHERE id % 11 = 0; VACUUM;";
    {
        Db viaCodec(path("codec.db"));
        QCOMPARE(viaCodec.exec(work), SQLITE_OK);
        // Naming the "unix" VFS goes around the default one, so this file is written without the
        // codec. It also ties the test to platforms that have a VFS of that name.
        Db direct(path("direct.db"), QByteArray(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                  "unix");
        QCOMPARE(direct.exec(work), SQLITE_OK);
    }
    const QByteArray a = fileBytes(path("codec.db"));
    // More than fifty pages of 1024 bytes, so the comparison covers a file of some size.
    QVERIFY(a.size() > 50 * 1024);
    QVERIFY(a == fileBytes(path("direct.db")));
}

void tst_CodecVfs::walRefusedWhileEncrypted()
{
    Db db(path("a.db"), "k");
    QVERIFY(fillRows(db, 3));
    QCOMPARE(db.value("PRAGMA journal_mode=WAL").toString(), QStringLiteral("delete"));
    QVERIFY(fillRows(db, 3, 10));
    QVERIFY(!QFile::exists(path("a.db-wal")));
    // These are the write and read versions of the file format: 1 stands for a rollback journal, 2
    // for WAL. Both must still be 1.
    QCOMPARE(fileBytes(path("a.db")).mid(18, 2), QByteArray("\x01\x01", 2));

    // Unkeyed files keep WAL.
    Db plain(path("b.db"));
    QCOMPARE(plain.value("PRAGMA journal_mode=WAL").toString(), QStringLiteral("wal"));
    QVERIFY(fillRows(plain, 3));
    QCOMPARE(plain.value("SELECT count(*) FROM t").toInt(), 3);
}

void tst_CodecVfs::attachedDatabases()
{
    {
        Db aux(path("aux.db"), "auxkey");
        QVERIFY(fillRows(aux, 4));
        Db main(path("main.db"), "k");
        QVERIFY(fillRows(main, 2));
    }
    Db db(path("main.db"), "k");
    QCOMPARE(db.value("SELECT count(*) FROM t").toInt(), 2);
    const QByteArray auxPath = path("aux.db").toUtf8();

    // Without the engine's codec hook ATTACH ... KEY cannot reach the codec, and an attached
    // file does not inherit the main database's key: both open the file unkeyed.
    QCOMPARE(db.exec("ATTACH '" + auxPath + "' AS aux KEY 'auxkey'"), SQLITE_NOTADB);
    QCOMPARE(db.error(), kNotADatabase);
    // The alias can be used again because an ATTACH that fails does not leave its schema behind.
    QCOMPARE(db.exec("ATTACH '" + auxPath + "' AS aux"), SQLITE_NOTADB);

    // The key reaches an attached file through the URI parameter hexkey ("auxkey").
    QCOMPARE(db.exec("ATTACH 'file:" + auxPath + "?hexkey=6175786b6579' AS aux"), SQLITE_OK);
    QCOMPARE(db.value("SELECT count(*) FROM aux.t").toInt(), 4);
    QCOMPARE(db.value("PRAGMA aux.integrity_check").toString(), QStringLiteral("ok"));
    QVERIFY(fillRows(db, 5, 100)); // main.t
    // Adding 1000 keeps the copied ids apart from those already in aux.t. The copy reads pages
    // under one key and writes them under another.
    QCOMPARE(db.exec("INSERT INTO aux.t SELECT id + 1000, v FROM main.t"), SQLITE_OK);
    QCOMPARE(db.exec("DETACH aux"), SQLITE_OK);

    // An unkeyed file attaches as before.
    {
        Db plain(path("plain.db"));
        QVERIFY(fillRows(plain, 1));
    }
    QCOMPARE(db.exec("ATTACH '" + path("plain.db").toUtf8() + "' AS p"), SQLITE_OK);
    QCOMPARE(db.value("SELECT count(*) FROM p.t").toInt(), 1);

    Db aux(path("aux.db"), "auxkey");
    // Four rows of its own and seven copied from main.t (2 + 5). That they open with "auxkey"
    // shows that the attached file was written with its own key and not with that of main.
    QCOMPARE(aux.value("SELECT count(*) FROM t").toInt(), 4 + 7);
    QVERIFY(!fileBytes(path("aux.db")).contains(marker()));
}

void tst_CodecVfs::pageSizeChangeRefusedWhileEncrypted_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::newRow("4096 to 1024") << 4096 << 1024;
    QTest::newRow("1024 to 8192") << 1024 << 8192;
}

void tst_CodecVfs::pageSizeChangeRefusedWhileEncrypted()
{
    // VACUUM writes a new page size through pages of the old one, which page-numbered
    // encryption cannot follow: refused for encrypted files (as the engine's codec builds
    // refuse it), rolled back, file intact.
    QFETCH(int, from);
    QFETCH(int, to);
    const QByteArray change = "PRAGMA page_size=" + QByteArray::number(to) + "; VACUUM";
    Db db(path("a.db"), "k");
    // Has to come before fillRows creates the table, or the page size would already be fixed.
    QCOMPARE(db.exec("PRAGMA page_size=" + QByteArray::number(from)), SQLITE_OK);
    QVERIFY(fillRows(db, 2000));
    QCOMPARE(db.exec(change), SQLITE_READONLY);
    QCOMPARE(db.value("PRAGMA page_size").toInt(), from);
    QCOMPARE(db.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
    db.close();
    Db again(path("a.db"), "k");
    QCOMPARE(again.value("SELECT count(*) FROM t").toInt(), 2000);
    QCOMPARE(again.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));

    // The same change on a plain file goes through, which shows that the refusal above comes from
    // the encryption and not from the statements.
    Db plain(path("plain.db"));
    QCOMPARE(plain.exec("PRAGMA page_size=" + QByteArray::number(from)), SQLITE_OK);
    QVERIFY(fillRows(plain, 2000));
    QCOMPARE(plain.exec(change), SQLITE_OK);
    QCOMPARE(plain.value("PRAGMA page_size").toInt(), to);
}

void tst_CodecVfs::damagedFilesFailCleanly_data()
{
    QTest::addColumn<QByteArray>("damage");
    QTest::newRow("random bytes with a valid header field") << QByteArray("random");
    QTest::newRow("cut in the middle of a page") << QByteArray("cut");
    QTest::newRow("a byte of page 2 flipped") << QByteArray("flip");
    QTest::newRow("header page size field garbled") << QByteArray("header");
    QTest::newRow("shorter than a header") << QByteArray("tiny");
}

void tst_CodecVfs::damagedFilesFailCleanly()
{
    // Damaged encrypted files give an engine error (or a failed integrity check), never a
    // crash, a hang or a write.
    QFETCH(QByteArray, damage);
    const QString file = path("a.db");
    {
        Db db(file, "k");
        QVERIFY(fillRows(db, 500));
    }
    QByteArray bytes = fileBytes(file);
    if (damage == "random") {
        // The pattern depends only on the index, so every run damages the file in the same way;
        // the unsigned product may wrap.
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 2654435761u) >> 13);
        // A plausible plain part of the header: 0x1000 is a page size of 4096, then versions 1 and
        // 1, no reserved bytes and the fractions 64, 32 and 32. The failure must then come from
        // the content.
        const char header[8] = {0x10, 0x00, 0x01, 0x01, 0x00, 0x40, 0x20, 0x20};
        memcpy(bytes.data() + 16, header, 8);
    } else if (damage == "cut") {
        // With pages of 4096 bytes this leaves 2596 bytes of the last one.
        bytes.truncate(bytes.size() - 1500);
    } else if (damage == "flip") {
        // Pages count from 1, so offset 4096 is the start of page 2.
        bytes[4096 + 100] = char(bytes[4096 + 100] ^ 0x01);
    } else if (damage == "header") {
        // The field goes from 0x1000 to 0x0300.
        bytes[16] = 0x03; // page size 768: not a power of two
    } else {
        bytes.truncate(20);
    }
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(bytes);
    out.close();

    Db db(file, "k");
    const QVariant check = db.value("PRAGMA integrity_check");
    // max(v) makes the scan read the value of every row, which count(*) alone would not need.
    const int scan = db.exec("SELECT count(*), max(v) FROM t");
    if (damage != "flip") { // a flipped byte may fall into unused space
        QVERIFY(!check.isValid() || check.toString() != QStringLiteral("ok"));
        QVERIFY(scan != SQLITE_OK);
    }
    db.close();
    // Compared after the close, so a write made while closing would be noticed too.
    QCOMPARE(fileBytes(file), bytes);
}

// Runs the tests under a QCoreApplication, without a display. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_CodecVfs)
#include "tst_codecvfs.moc"
