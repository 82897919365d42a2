// What a project server tells of failures of its database's file system: which failures are the
// file system's, and one notice per episode.

#include "core/translator.h"
#include "server/storagefault.h"

#include <QtTest>

#include <cerrno>
#include <sqlite3.h>

// Checks how a failed database call is traced to an errno-style cause, with 0 meaning the file
// system is not to blame, and how a run of failures becomes one notice. The cause tests call
// static functions of StorageFault, one of them once per table row. The notice tests each build
// their own StorageFault and drive it through failed() and written(), so no state passes between
// them. The setup runs first because the notice tests compare English text.
class tst_storagefault : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void fileSystemCause_data();
    void fileSystemCause();
    void folderThatTakesWritesHasNoCause();
    void oneNoticePerEpisode();
    void anotherCauseIsToldAnew();
};

void tst_storagefault::initTestCase()
{
    // Static, so that the object outlives this method and still exists when the later tests
    // compare texts.
    static Translator translator(QStringLiteral("en"));
    translator.setupLanguages();
}

void tst_storagefault::fileSystemCause_data()
{
    QTest::addColumn<int>("sqliteCode");
    QTest::addColumn<int>("systemErrno");
    QTest::addColumn<int>("folderCause");
    QTest::addColumn<int>("cause");
    QTest::newRow("full") << SQLITE_FULL << ENOSPC << ENOSPC << ENOSPC;
    // With neither an errno nor a folder cause, the SQLite code alone decides.
    QTest::newRow("full, no errno") << SQLITE_FULL << 0 << 0 << ENOSPC;
    // A fitting errno is more exact than the code's default: EDQUOT stays and does not become
    // ENOSPC.
    QTest::newRow("full, quota") << SQLITE_FULL << EDQUOT << 0 << EDQUOT;
    QTest::newRow("write on a read-only file system")
        << SQLITE_IOERR_WRITE << EROFS << EROFS << EROFS;
    // ENOENT does not name the real cause here, so the folder's own cause is the answer; where
    // that is 0, as in the last SQLITE_CANTOPEN row, the result is 0 too.
    QTest::newRow("journal on a read-only file system, its retry's errno")
        << SQLITE_CANTOPEN << ENOENT << EROFS << EROFS;
    QTest::newRow("journal on a full disk") << SQLITE_CANTOPEN << ENOENT << ENOSPC << ENOSPC;
    QTest::newRow("journal not found, folder takes writes") << SQLITE_CANTOPEN << ENOENT << 0 << 0;
    QTest::newRow("read-only database") << SQLITE_READONLY << 0 << 0 << EROFS;
    QTest::newRow("read-only database file") << SQLITE_READONLY << EACCES << 0 << EACCES;
    // An extended code carries its primary code in the low byte: 520 & 0xff is 8, SQLITE_READONLY.
    QTest::newRow("read-only, cannot lock") << SQLITE_READONLY_CANTLOCK << EROFS << 0 << EROFS;
    QTest::newRow("I/O error") << SQLITE_IOERR_READ << EIO << 0 << EIO;
    QTest::newRow("I/O error, no errno") << SQLITE_IOERR << 0 << 0 << EIO;
    QTest::newRow("no such table") << SQLITE_ERROR << 0 << 0 << 0;
    // A successful call need not reset errno, so a stale ENOSPC must not turn a constraint error
    // into a storage failure.
    QTest::newRow("constraint, errno of an old call") << SQLITE_CONSTRAINT << ENOSPC << ENOSPC << 0;
    QTest::newRow("locked") << SQLITE_BUSY << 0 << 0 << 0;
}

void tst_storagefault::fileSystemCause()
{
    QFETCH(int, sqliteCode);
    QFETCH(int, systemErrno);
    QFETCH(int, folderCause);
    QFETCH(int, cause);
    QCOMPARE(StorageFault::fileSystemCause(sqliteCode, systemErrno, folderCause), cause);
}

void tst_storagefault::folderThatTakesWritesHasNoCause()
{
    QTemporaryDir dir;
    QCOMPARE(StorageFault::folderWriteCause(dir.path()), 0);
    // The check leaves nothing behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void tst_storagefault::oneNoticePerEpisode()
{
    StorageFault fault;
    fault.setProject("Shop", "/data/Project/Shop");
    // A success with no failure before it has nothing to end and gives no notice.
    QVERIFY(!fault.written());
    QCOMPARE(fault.state(), StorageFault::State::Clear);

    const auto start = fault.failed(ENOSPC, true);
    // A failed QVERIFY returns from the test, so the notice is not dereferenced below when there
    // is none.
    QVERIFY(start);
    QVERIFY(start->failure);
    QCOMPARE(start->event, QString("Writes to the database fail: No space left on device"));
    QCOMPARE(start->info, QDir::toNativeSeparators("/data/Project/Shop"));
    QVERIFY(start->line.startsWith("Project Shop: the database in "));
    QVERIFY(start->line.contains("cannot be written: No space left on device."));
    QVERIFY(start->line.contains("free space on the disk"));
    QCOMPARE(fault.state(), StorageFault::State::Failing);
    QCOMPARE(fault.cause(), ENOSPC);
    // The second argument is true for a write and false for a read; with the cause unchanged, a
    // failing read adds no notice to the episode that a write began.
    for (int i = 0; i < 100; ++i) {
        QVERIFY(!fault.failed(ENOSPC, true));
        QVERIFY(!fault.failed(ENOSPC, false));
    }
    // Cause 0 gives no notice, and it does not end the episode either: the written() below still
    // returns the closing one.
    QVERIFY(!fault.failed(0, true));

    const auto end = fault.written();
    QVERIFY(end);
    QVERIFY(!end->failure);
    QCOMPARE(end->event, QString("Writes to the database succeed again"));
    QVERIFY(end->line.contains("succeed again"));
    QCOMPARE(fault.state(), StorageFault::State::Clear);
    QVERIFY(!fault.written());
    // A new episode is told again.
    QVERIFY(fault.failed(ENOSPC, true));
}

void tst_storagefault::anotherCauseIsToldAnew()
{
    StorageFault fault;
    fault.setProject("Shop", "/data/Project/Shop");
    QVERIFY(fault.failed(ENOSPC, true));
    // No written() comes between the two failures: the change from ENOSPC to EROFS is enough for a
    // new notice.
    const auto readOnly = fault.failed(EROFS, true);
    QVERIFY(readOnly);
    QCOMPARE(readOnly->event, QString("Writes to the database fail: Read-only file system"));
    QVERIFY(readOnly->line.contains("stop the project"));
    QVERIFY(!fault.failed(EROFS, true));
    const auto read = fault.failed(EIO, false);
    QVERIFY(read);
    QCOMPARE(read->event, QString("Reads of the database fail: Input/output error"));
    QVERIFY(read->line.contains("cannot be read: Input/output error."));
    QVERIFY(read->line.contains("Reads and logins get an error answer too"));
    // One successful write ends the episode although its last failure was a read, so EROFS, told
    // once already, is told again below.
    QVERIFY(fault.written());
    // Reads that fail because the disk turned read-only are not said to be answered.
    const auto readOnlyRead = fault.failed(EROFS, false);
    QVERIFY(readOnlyRead);
    QCOMPARE(readOnlyRead->event, QString("Reads of the database fail: Read-only file system"));
    QVERIFY(!readOnlyRead->line.contains("Reads are still answered"));
}

QTEST_GUILESS_MAIN(tst_storagefault)
#include "tst_storagefault.moc"
