/*
 * Checks the one-shot qUncompressBounded and the piecewise BoundedInflater on blocks in
 * qCompress's form: a four-byte big-endian size field, then a zlib stream. Good blocks come from
 * qCompress, and withHeader then forges the size field to make it disagree with the stream. The
 * two differ in strictness: qUncompressBounded accepts a wrong size field as long as field and
 * content stay within the cap, while the inflater refuses a mismatch and names the fault. QtTest
 * runs each test slot once per row of the _data slot of the same name.
 */
#include "core/boundedzip.h"

#include <QtTest>

class tst_boundedzip : public QObject
{
    Q_OBJECT
private slots:
    void matchesQCompress_data();
    void matchesQCompress();
    void refused_data();
    void refused();
    void lyingHeader();
    void capIsExact();
    void tinyCaps();
    void nullOk();
    void inflaterInPieces_data();
    void inflaterInPieces();
};

// Overwrites only the size field; the stream behind it stays as it was. A declared size of 100
// becomes the bytes 00 00 00 64. The input must already hold those four bytes. Writing to the copy
// detaches it, so the caller's array keeps its own header.
static QByteArray withHeader(const QByteArray &compressed, quint32 declared)
{
    QByteArray out = compressed;
    out[0] = char(declared >> 24);
    out[1] = char(declared >> 16);
    out[2] = char(declared >> 8);
    out[3] = char(declared);
    return out;
}

void tst_boundedzip::matchesQCompress_data()
{
    QTest::addColumn<QByteArray>("clear");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray("a");
    QTest::newRow("text") << QByteArray("The quick brown fox jumps over the lazy dog");
    QByteArray random(300 * 1024, '\0');
    // The fixed seed gives the same bytes on every run. Random bytes hardly compress, the opposite
    // of the row of zeros.
    QRandomGenerator gen(7);
    for (char &c : random)
        c = char(gen.generate());
    QTest::newRow("300 kB random") << random;
    QTest::newRow("3 MiB zeros") << QByteArray(3 * 1024 * 1024, '\0');
}

void tst_boundedzip::matchesQCompress()
{
    QFETCH(QByteArray, clear);
    // The level changes only how hard zlib searches (-1 is its default), so the reader must cope
    // with each without being told.
    for (int level : {-1, 1, 9}) {
        bool ok = false;
        const QByteArray out = qUncompressBounded(qCompress(clear, level), 16 * 1024 * 1024, &ok);
        QVERIFY(ok);
        QCOMPARE(out, clear);
    }
}

void tst_boundedzip::refused_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<qint64>("maxSize");
    const QByteArray good = qCompress(QByteArray("hello hello hello"), 9);
    QTest::newRow("empty input") << QByteArray() << qint64(1000);
    // The length is passed because the literal starts with a NUL, at which the constructor would
    // otherwise stop.
    QTest::newRow("three bytes") << QByteArray("\0\0\0", 3) << qint64(1000);
    QTest::newRow("declared above cap") << good << qint64(10);
    // The field has to be read as unsigned: as a signed 32-bit number 0xffffffff is -1, which
    // would pass a comparison with the cap.
    QTest::newRow("declared 4 GiB") << withHeader(good, 0xffffffffu) << qint64(64 << 20);
    // The last four bytes of a zlib stream are its checksum, so this cut leaves the compressed
    // data whole and still has to be refused.
    QTest::newRow("truncated stream") << good.left(good.size() - 3) << qint64(1000);
    QTest::newRow("header only, non-zero size") << good.left(4) << qint64(1000);
    QTest::newRow("garbage stream") << QByteArray("\0\0\0\x05garbage", 11) << qint64(1000);
    QTest::newRow("negative cap") << good << qint64(-1);
}

void tst_boundedzip::refused()
{
    QFETCH(QByteArray, data);
    QFETCH(qint64, maxSize);
    // Starts as true, so a call that leaves the flag unwritten fails the test.
    bool ok = true;
    QCOMPARE(qUncompressBounded(data, maxSize, &ok), QByteArray());
    QVERIFY(!ok);
}

void tst_boundedzip::lyingHeader()
{
    // 32 MiB of zeros behind a header that claims 100 bytes: stops at the cap.
    const QByteArray bomb = withHeader(qCompress(QByteArray(32 * 1024 * 1024, '\0'), 9), 100);
    bool ok = true;
    QCOMPARE(qUncompressBounded(bomb, 1024 * 1024, &ok), QByteArray());
    QVERIFY(!ok);
    // A header that understates, within the cap, still gives the whole data.
    const QByteArray small = withHeader(qCompress(QByteArray(5000, 'x'), 9), 10);
    // The flag is false from the call before, so the check below also proves that success sets it
    // again.
    QCOMPARE(qUncompressBounded(small, 1024 * 1024, &ok), QByteArray(5000, 'x'));
    QVERIFY(ok);
    // A header that overstates gives what the stream holds.
    const QByteArray big = withHeader(qCompress(QByteArray(50, 'y'), 9), 900000);
    QCOMPARE(qUncompressBounded(big, 1024 * 1024, &ok), QByteArray(50, 'y'));
    QVERIFY(ok);
}

void tst_boundedzip::capIsExact()
{
    const QByteArray data = qCompress(QByteArray(4096, 'q'), 9);
    bool ok = false;
    QCOMPARE(qUncompressBounded(data, 4096, &ok).size(), 4096);
    QVERIFY(ok);
    QCOMPARE(qUncompressBounded(data, 4095, &ok), QByteArray());
    QVERIFY(!ok);
    // Same limit when only the stream, not the header, is too long.
    QCOMPARE(qUncompressBounded(withHeader(data, 100), 4095, &ok), QByteArray());
    QVERIFY(!ok);
    QCOMPARE(qUncompressBounded(withHeader(data, 100), 4096, &ok).size(), 4096);
    QVERIFY(ok);
}

void tst_boundedzip::tinyCaps()
{
    // Caps below the initial buffer size hold exactly.
    bool ok = false;
    QCOMPARE(qUncompressBounded(qCompress(QByteArray(100, 'a')), 100, &ok), QByteArray(100, 'a'));
    QVERIFY(ok);
    // The declared 5 passes a check against the cap of 100; only counting the real output finds
    // the 101st byte.
    QCOMPARE(qUncompressBounded(withHeader(qCompress(QByteArray(101, 'a')), 5), 100, &ok),
             QByteArray());
    QVERIFY(!ok);
    // Empty content under a cap of 0 is a success, so only the flag tells it from a refusal.
    QCOMPARE(qUncompressBounded(qCompress(QByteArray()), 0, &ok), QByteArray());
    QVERIFY(ok);
    QCOMPARE(qUncompressBounded(withHeader(qCompress(QByteArray("x")), 0), 0, &ok), QByteArray());
    QVERIFY(!ok);
}

void tst_boundedzip::nullOk()
{
    QCOMPARE(qUncompressBounded(qCompress("abc"), 100), QByteArray("abc"));
    // One byte is too short for the size field: the failure path must also work without a flag to
    // write to.
    QCOMPARE(qUncompressBounded(QByteArray("x"), 100), QByteArray());
}

void tst_boundedzip::inflaterInPieces_data()
{
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<qint64>("maxSize");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("fault");
    using F = BoundedInflater::Fault;
    QByteArray text;
    // Repeatable digits without a fixture: 0, 919, 838 and so on, 57800 bytes in all.
    for (int i = 0; i < 20000; ++i)
        text += QByteArray::number(i * 7919 % 1000);
    const QByteArray good = qCompress(text, 9);
    QTest::newRow("whole") << good << qint64(1 << 30) << text << int(F::None);
    QTest::newRow("empty") << qCompress(QByteArray()) << qint64(0) << QByteArray() << int(F::None);
    QTest::newRow("size field over the cap")
        << good << qint64(text.size() - 1) << QByteArray() << int(F::TooLarge);
    // One byte of difference either way is a fault here, though qUncompressBounded accepts such
    // headers.
    QTest::newRow("size field one under the stream")
        << withHeader(good, quint32(text.size() - 1)) << qint64(1 << 30) << QByteArray()
        << int(F::Longer);
    QTest::newRow("size field one over the stream")
        << withHeader(good, quint32(text.size() + 1)) << qint64(1 << 30) << QByteArray()
        << int(F::Shorter);
    QTest::newRow("bytes after the stream")
        << good + "x" << qint64(1 << 30) << QByteArray() << int(F::Trailing);
    QTest::newRow("stream cut short")
        << good.left(good.size() - 10) << qint64(1 << 30) << QByteArray() << int(F::Shorter);
    QTest::newRow("size field cut short")
        << good.left(3) << qint64(1 << 30) << QByteArray() << int(F::CutShort);
    QByteArray corrupt = good;
    // Bytes 10 to 39 lie behind the size field (4 bytes) and the zlib header (2 bytes), so both
    // stay valid and the damage is met while inflating.
    for (int i = 10; i < 40; ++i)
        corrupt[i] = char(corrupt.at(i) ^ 0x5a);
    QTest::newRow("corrupt stream")
        << corrupt << qint64(1 << 30) << QByteArray() << int(F::Corrupt);
}

// Fed in pieces of any size, the inflater gives the content (never a byte beyond the size
// field) or names what is wrong.
void tst_boundedzip::inflaterInPieces()
{
    QFETCH(QByteArray, block);
    QFETCH(qint64, maxSize);
    QFETCH(QByteArray, expected);
    QFETCH(int, fault);
    // Single bytes split the size field over four calls; 1 << 20 exceeds every block here, so each
    // arrives whole.
    for (int piece : {1, 7, 4096, 1 << 20}) {
        BoundedInflater inflater(maxSize);
        QByteArray out;
        bool ok = true;
        for (int at = 0; ok; at += piece) {
            const int size = std::min(piece, block.size() - at);
            const bool last = at + size >= block.size();
            ok = inflater.feed(block.constData() + at, size, last, [&](const char *data, qint64 n) {
                out.append(data, int(n));
                return true;
            });
            if (last)
                break;
        }
        QCOMPARE(int(inflater.fault()), fault);
        QCOMPARE(ok, fault == int(BoundedInflater::Fault::None));
        QCOMPARE(inflater.done(), ok);
        // Content may have been handed out before a fault was found, so the output is compared
        // only on success.
        if (ok)
            QCOMPARE(out, expected);
        // Holds for refused blocks too: with 57799 declared for 57800 bytes, at most 57799 may
        // come out.
        if (inflater.declaredSize() >= 0)
            QVERIFY(out.size() <= inflater.declaredSize());
        QVERIFY(!inflater.faultText().isEmpty() || ok);
    }
}

QTEST_GUILESS_MAIN(tst_boundedzip)
#include "tst_boundedzip.moc"
