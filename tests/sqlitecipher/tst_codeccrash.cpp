// Crash safety of encrypted databases. A child process (this executable, run with
// "--child") works on a keyed database through the codec over a spy VFS; the spy stops the
// child at a chosen write or around the journal's deletion (the commit point), the child
// says so on its standard output, and the test kills it with SIGKILL. Reopened, the file
// must hold exactly the old or the new state and pass the integrity check.
// The same spy, failing a write instead, checks a re-keying that fails inside the process.

#include "codectestutil.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstring>
#include <unistd.h>

using namespace codectest;

namespace {

// ---- spy VFS, below the codec ------------------------------------------------------

enum class SpyMode {
    // The numeric values travel to the child as a decimal argument and are cast back there. Both
    // processes run the same executable, so the order of the enumerators may change freely.
    Off,
    StopAtWrite,
    FailAtWrite,
    StopBeforeJournalDelete,
    StopAfterJournalDelete
};

// Read by the spy's callbacks and set by arm(). It goes back to Off when the work ends, or inside
// spyWrite once the failure has been delivered.
std::atomic<SpyMode> g_mode{SpyMode::Off};
// Writes to the main database still to come, the one acted on included: 1 means the very next
// write. The two journal modes don't look at it, so their rows pass 0.
std::atomic<int> g_countdown{0};
sqlite3_vfs *g_spyBase = nullptr;
// SQLite keeps the pointer given to sqlite3_vfs_register, so this object needs static storage.
sqlite3_vfs g_spy;

// Reports the stop and then blocks inside the VFS call. No destructor runs and SQLite gets no
// return value to react to, so the files stay as they are at this instant, with the locks still
// held until the process dies.
[[noreturn]] void stopHere()
{
    // The raw write bypasses stdio buffering; text left in a buffer would be lost with SIGKILL and
    // the parent would wait in vain. The terminating NUL is left out, so 8 bytes go out, ending in
    // the newline the parent looks for.
    const char line[] = "stopped\n";
    if (::write(1, line, sizeof line - 1) < 0)
        _exit(3);
    // pause() returns after a signal handler has run, hence the loop.
    for (;;)
        ::pause(); // until SIGKILL
}

// SQLite hands the callbacks a sqlite3_file pointer that is cast to this type, so base must stay
// the first member. The real VFS's file object lies directly behind this struct in the same
// allocation.
struct SpyFile
{
    sqlite3_file base;
    sqlite3_file *real;
    bool mainDb;
    bool transient;
};

// What reached transient files (temporary databases, statement journals, sort spills).
std::atomic<long long> g_transientBytes{0};
// Set once a write to a transient file contains the marker text in readable form; it stays set
// until a test clears it.
std::atomic<bool> g_transientMarker{false};

// Valid only for files opened through spyOpen, which lays out the memory this cast relies on.
sqlite3_file *realOf(sqlite3_file *f)
{
    return reinterpret_cast<SpyFile *>(f)->real;
}

// Nothing is freed here: the inner file object is part of the memory SQLite allocated for the
// outer one.
int spyClose(sqlite3_file *f)
{
    return realOf(f)->pMethods->xClose(realOf(f));
}
int spyRead(sqlite3_file *f, void *b, int n, sqlite3_int64 o)
{
    return realOf(f)->pMethods->xRead(realOf(f), b, n, o);
}
// Transient files are only watched; the main database is the one whose writes are counted. The
// rollback journal falls in neither group, so journal writes don't use up the countdown.
int spyWrite(sqlite3_file *f, const void *b, int n, sqlite3_int64 o)
{
    const SpyMode mode = g_mode.load();
    if (reinterpret_cast<SpyFile *>(f)->transient) {
        g_transientBytes += n;
        // fromRawData wraps the buffer without copying it, which is enough for a search that ends
        // before this call returns.
        if (QByteArray::fromRawData(static_cast<const char *>(b), n).contains(marker()))
            g_transientMarker = true;
    }
    // The tests short-circuit, so the countdown drops only for main database writes in one of the
    // two write modes. With a count of 300, 299 writes pass through and the 300th is caught before
    // any of its bytes reach the file.
    if (reinterpret_cast<SpyFile *>(f)->mainDb &&
        (mode == SpyMode::StopAtWrite || mode == SpyMode::FailAtWrite) && --g_countdown == 0) {
        if (mode == SpyMode::StopAtWrite)
            stopHere();
        // Disarmed before the error is returned, because the rollback that follows has to write
        // old pages back to this same file.
        g_mode = SpyMode::Off;
        return SQLITE_IOERR_WRITE;
    }
    return realOf(f)->pMethods->xWrite(realOf(f), b, n, o);
}
int spyTruncate(sqlite3_file *f, sqlite3_int64 s)
{
    return realOf(f)->pMethods->xTruncate(realOf(f), s);
}
int spySync(sqlite3_file *f, int flags)
{
    return realOf(f)->pMethods->xSync(realOf(f), flags);
}
int spyFileSize(sqlite3_file *f, sqlite3_int64 *s)
{
    return realOf(f)->pMethods->xFileSize(realOf(f), s);
}
int spyLock(sqlite3_file *f, int l)
{
    return realOf(f)->pMethods->xLock(realOf(f), l);
}
int spyUnlock(sqlite3_file *f, int l)
{
    return realOf(f)->pMethods->xUnlock(realOf(f), l);
}
int spyCheckReserved(sqlite3_file *f, int *o)
{
    return realOf(f)->pMethods->xCheckReservedLock(realOf(f), o);
}
int spyFileControl(sqlite3_file *f, int op, void *a)
{
    return realOf(f)->pMethods->xFileControl(realOf(f), op, a);
}
int spySectorSize(sqlite3_file *f)
{
    return realOf(f)->pMethods->xSectorSize(realOf(f));
}
int spyDevice(sqlite3_file *f)
{
    return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
int spyShmMap(sqlite3_file *f, int r, int s, int e, void volatile **p)
{
    return realOf(f)->pMethods->xShmMap(realOf(f), r, s, e, p);
}
int spyShmLock(sqlite3_file *f, int o, int n, int fl)
{
    return realOf(f)->pMethods->xShmLock(realOf(f), o, n, fl);
}
void spyShmBarrier(sqlite3_file *f)
{
    realOf(f)->pMethods->xShmBarrier(realOf(f));
}
int spyShmUnmap(sqlite3_file *f, int d)
{
    return realOf(f)->pMethods->xShmUnmap(realOf(f), d);
}

// Version 2 of the method table includes the shared-memory calls that WAL needs, but not xFetch
// and xUnfetch. SQLite therefore doesn't call the two null entries and uses no memory-mapped reads
// that would bypass the spy.
const sqlite3_io_methods kSpyMethods = {
    2,           spyClose,  spyRead,    spyWrite,         spyTruncate,    spySync,
    spyFileSize, spyLock,   spyUnlock,  spyCheckReserved, spyFileControl, spySectorSize,
    spyDevice,   spyShmMap, spyShmLock, spyShmBarrier,    spyShmUnmap,    nullptr,
    nullptr};

// Sorts the file by the type flag SQLite passes, then opens the real file in the space behind the
// SpyFile. That space exists because registerSpy enlarges szOsFile accordingly.
int spyOpen(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *out)
{
    auto *f = reinterpret_cast<SpyFile *>(file);
    f->real = reinterpret_cast<sqlite3_file *>(f + 1);
    f->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    f->transient = (flags & (SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB |
                             SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL)) != 0;
    const int rc = g_spyBase->xOpen(g_spyBase, name, f->real, flags, out);
    // SQLite calls xClose on any file whose pMethods is set, even after a failed open, so a
    // failure must leave it null.
    file->pMethods = rc == SQLITE_OK ? &kSpyMethods : nullptr;
    return rc;
}

// With a rollback journal in delete mode, removing the journal commits the transaction. A stop
// before the removal leaves a hot journal that undoes the work; a stop after it leaves the new
// state in force.
int spyDelete(sqlite3_vfs *, const char *name, int syncDir)
{
    const bool journal = QByteArray(name).endsWith("-journal");
    if (journal && g_mode == SpyMode::StopBeforeJournalDelete)
        stopHere();
    const int rc = g_spyBase->xDelete(g_spyBase, name, syncDir);
    if (journal && g_mode == SpyMode::StopAfterJournalDelete)
        stopHere();
    return rc;
}

// Starts from a copy of the default VFS, so every method not replaced here behaves as in the
// original. Opening and deleting are the two operations the tests need to intercept.
void registerSpy()
{
    g_spyBase = sqlite3_vfs_find(nullptr);
    g_spy = *g_spyBase;
    g_spy.zName = "codec-test-spy";
    // SQLite allocates this many bytes per open file: the spy's own struct plus what the real VFS
    // asks for.
    g_spy.szOsFile = int(sizeof(SpyFile)) + g_spyBase->szOsFile;
    g_spy.xOpen = spyOpen;
    g_spy.xDelete = spyDelete;
    g_spy.pNext = nullptr;
    // The 1 makes the spy the default VFS, which is how codecRegisterVfs comes to find it.
    sqlite3_vfs_register(&g_spy, 1);
}

// The count is stored first, so a write that sees the new mode also finds its countdown ready.
void arm(SpyMode mode, int count)
{
    g_countdown = count;
    g_mode = mode;
}

// ---- the work -----------------------------------------------------------------------

constexpr int kOldRows = 3000;
constexpr int kNewRows = 20000;

// Runs one workload on the database at path (key "old"), the spy armed at its start.
int runWork(const QByteArray &scenario, const QString &path, SpyMode mode, int count)
{
    Db db(path, "old");
    if (db.exec("PRAGMA cache_size=20") != SQLITE_OK) // pages spill before the commit
        return 2;
    // Armed only after the database is open and configured, so the count starts with the first
    // write of the workload itself.
    arm(mode, count);
    // Stays in place for an unknown scenario, which the child then reports as exit code 1.
    int rc = SQLITE_ERROR;
    if (scenario == "transaction")
        rc = fillRows(db, kNewRows, kOldRows + 1) ? SQLITE_OK : db.errorCode();
    else if (scenario == "rekey")
        rc = sqlite3_rekey(db.db, "new", 3);
    g_mode = SpyMode::Off;
    return rc;
}

// Reads the arguments in the order killedChild passes them: scenario, path, mode, count. main has
// already checked that there are exactly six, the program name included.
int childMain(char **argv)
{
    const QByteArray scenario = argv[2];
    const QString path = QString::fromLocal8Bit(argv[3]);
    const auto mode = SpyMode(atoi(argv[4]));
    const int count = atoi(argv[5]);
    const int rc = runWork(scenario, path, mode, count);
    // Reached only if the spy never stopped the process. The parent then reads this line in place
    // of "stopped" and fails at once, without waiting for its timeout.
    const char line[] = "finished\n";
    if (::write(1, line, sizeof line - 1) < 0)
        return 3;
    return rc == SQLITE_OK ? 0 : 1;
}

} // namespace

// Lets the enum serve as a QTest data column. The macro has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(SpyMode)

class tst_CodecCrash : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void killedChild_data();
    void killedChild();
    void failedWriteDuringRekey_data();
    void failedWriteDuringRekey();
    void transientFilesHoldNoPlainText_data();
    void transientFilesHoldNoPlainText();

private:
    QString dbPath() const { return m_dir->filePath("crash.db"); }
    void makeOldState();
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Runs before every data row. Replacing the pointer deletes the previous directory, so no database
// or journal carries over.
void tst_CodecCrash::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void tst_CodecCrash::makeOldState()
{
    Db db(dbPath(), "old");
    QVERIFY(fillRows(db, kOldRows));
}

void tst_CodecCrash::killedChild_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<SpyMode>("mode");
    QTest::addColumn<int>("count");
    // The outcome expected on reopening: true where the journal was already gone when the child
    // died.
    QTest::addColumn<bool>("committed");
    QTest::addColumn<QByteArray>("firstOpener"); // a wrong key, or none, opens first
    QTest::newRow("transaction: spill, first write")
        << QByteArray("transaction") << SpyMode::StopAtWrite << 1 << false << QByteArray("wrong");
    QTest::newRow("transaction: 300th write")
        << QByteArray("transaction") << SpyMode::StopAtWrite << 300 << false << QByteArray();
    QTest::newRow("transaction: before the journal goes")
        << QByteArray("transaction") << SpyMode::StopBeforeJournalDelete << 0 << false
        << QByteArray("wrong");
    QTest::newRow("transaction: after the journal went")
        << QByteArray("transaction") << SpyMode::StopAfterJournalDelete << 0 << true
        << QByteArray("wrong");
    // The rekey rows stopped before the commit let the new key open first: although some pages may
    // already be written with it, it must be refused.
    QTest::newRow("rekey: first write")
        << QByteArray("rekey") << SpyMode::StopAtWrite << 1 << false << QByteArray("new");
    QTest::newRow("rekey: 20th write")
        << QByteArray("rekey") << SpyMode::StopAtWrite << 20 << false << QByteArray();
    QTest::newRow("rekey: before the journal goes")
        << QByteArray("rekey") << SpyMode::StopBeforeJournalDelete << 0 << false
        << QByteArray("new");
    QTest::newRow("rekey: after the journal went")
        << QByteArray("rekey") << SpyMode::StopAfterJournalDelete << 0 << true
        << QByteArray("wrong");
}

// Kills the child at the chosen point, then checks the file in a fixed order: journal state first,
// then an opener with a key that doesn't fit, and only then the right key.
void tst_CodecCrash::killedChild()
{
    QFETCH(QByteArray, scenario);
    QFETCH(SpyMode, mode);
    QFETCH(int, count);
    QFETCH(bool, committed);
    QFETCH(QByteArray, firstOpener);
    makeOldState();

    QProcess child;
    child.start(
        QCoreApplication::applicationFilePath(),
        {"--child", scenario, dbPath(), QString::number(int(mode)), QString::number(count)});
    QVERIFY(child.waitForStarted());
    QByteArray said;
    // Output can arrive in pieces, so reading goes on until a full line is there. The loop also
    // ends when the child exits or is silent for 60 seconds, and the comparison below then fails.
    while (!said.contains('\n') && child.waitForReadyRead(60000))
        said += child.readAllStandardOutput();
    QCOMPARE(said, QByteArray("stopped\n"));
    child.kill(); // SIGKILL
    QVERIFY(child.waitForFinished());
    // A crash exit shows that the signal ended the child and that it didn't leave on its own.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    // The journal must have survived exactly when the work was not committed; otherwise the
    // rollback below would not be exercised.
    QCOMPARE(QFile::exists(dbPath() + "-journal"), !committed);

    // A connection with the wrong key (or none) meets the hot journal first: the rollback
    // must not depend on the key.
    {
        Db early(dbPath(), firstOpener);
        QCOMPARE(early.exec("SELECT count(*) FROM t"), SQLITE_NOTADB);
    }
    const bool newKey = committed && scenario == "rekey";
    // 3000 + 20000 = 23000 rows after a committed transaction, 3000 in every other case. A
    // re-keying never changes the rows.
    const int rows = committed && scenario == "transaction" ? kOldRows + kNewRows : kOldRows;
    Db db(dbPath(), newKey ? "new" : "old");
    QCOMPARE(db.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
    QCOMPARE(db.value("SELECT count(*) FROM t").toInt(), rows);
    // Ids run from 1 without gaps, so the highest one equals the count; a partly applied insert
    // would upset one of the two.
    QCOMPARE(db.value("SELECT max(id) FROM t").toInt(), rows);
    QVERIFY(!QFile::exists(dbPath() + "-journal"));
    Db other(dbPath(), newKey ? "old" : "new");
    QCOMPARE(other.exec("SELECT count(*) FROM t"), SQLITE_NOTADB);
    QVERIFY(!fileBytes(dbPath()).contains(marker()));
}

void tst_CodecCrash::failedWriteDuringRekey_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("first write fails") << 1;
    QTest::newRow("30th write fails") << 30;
}

void tst_CodecCrash::failedWriteDuringRekey()
{
    QFETCH(int, count);
    makeOldState();
    {
        Db db(dbPath(), "old");
        QCOMPARE(db.exec("PRAGMA cache_size=20"), SQLITE_OK);
        arm(SpyMode::FailAtWrite, count);
        const int rc = sqlite3_rekey(db.db, "new", 3);
        // Needed if the re-keying made fewer writes than the count: the spy would still be armed
        // and would hit a later write.
        g_mode = SpyMode::Off;
        // The spy returns the extended code SQLITE_IOERR_WRITE; its low byte is the primary code
        // SQLITE_IOERR, whichever form the call reports.
        QCOMPARE(rc & 0xFF, SQLITE_IOERR);
        // The same connection rolls the hot journal back and reads with the old key.
        QCOMPARE(db.value("SELECT count(*) FROM t").toInt(), kOldRows);
        QCOMPARE(db.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
        QVERIFY(fillRows(db, 10, kOldRows + 1));
    }
    Db db(dbPath(), "old");
    QCOMPARE(db.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
    QCOMPARE(db.value("SELECT count(*) FROM t").toInt(), kOldRows + 10);
    Db other(dbPath(), "new");
    QCOMPARE(other.exec("SELECT count(*) FROM t"), SQLITE_NOTADB);
}

void tst_CodecCrash::transientFilesHoldNoPlainText_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("work");
    QTest::newRow("VACUUM's temporary copy") << QByteArray("old") << QByteArray("VACUUM");
    // The index build sorts more data than the small cache holds. The updates touch every row
    // under a unique index inside a transaction, so SQLite needs a statement journal to undo one
    // of them alone.
    QTest::newRow("sort spill and statement journal")
        << QByteArray("old")
        << QByteArray("CREATE INDEX tw ON t(substr(v, 30)); BEGIN; "
                      "UPDATE t SET v = v || 'a'; UPDATE t SET v = v || 'b'; "
                      "COMMIT");
    // The control row: without a key the marker must show up, which proves that the spy would
    // notice plain text in the other rows.
    QTest::newRow("plain database (the spy sees plain text)")
        << QByteArray() << QByteArray("VACUUM");
}

void tst_CodecCrash::transientFilesHoldNoPlainText()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, work);
    Db db(dbPath(), key);
    // Small caches make the engine spill temporary data to files.
    QCOMPARE(db.exec("PRAGMA cache_size=20; PRAGMA temp.cache_size=20"), SQLITE_OK);
    QVERIFY(fillRows(db, 6000));
    QCOMPARE(db.exec("CREATE UNIQUE INDEX tv ON t(v)"), SQLITE_OK);
    // Cleared after the setup, so only the work under test is measured.
    g_transientBytes = 0;
    g_transientMarker = false;
    QCOMPARE(db.exec(work), SQLITE_OK);
    // Guards against an empty success: had nothing spilled, no marker could have been seen either.
    QVERIFY(g_transientBytes > 64 * 1024);
    QCOMPARE(bool(g_transientMarker), key.isEmpty());
    QCOMPARE(db.value("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
    QCOMPARE(db.value("SELECT count(*) FROM t").toInt(), 6000);
}

int main(int argc, char **argv)
{
    registerSpy(); // below the codec, which wraps the default VFS it finds
    if (!codecRegisterVfs())
        return 2;
    // The child branches off after both VFS registrations, so it runs on the same stack as the
    // parent, but before any QCoreApplication exists.
    if (argc == 6 && std::strcmp(argv[1], "--child") == 0)
        return childMain(argv);
    QCoreApplication app(argc, argv);
    tst_CodecCrash test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_codeccrash.moc"
