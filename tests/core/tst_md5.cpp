/*
 * Checks the MD5 class against known digests and against Qt's own QCryptographicHash. The order of
 * use is update as often as needed, then finalize once, then hex_digest or raw_digest; an MD5
 * built from a file or a stream has done the first two by itself. Calls out of that order are
 * reported on the standard error stream, which CerrCapture redirects so that the exact messages
 * can be compared.
 */
#include "core/md5.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

// Captures what the digest writes to the standard error stream.
class CerrCapture
{
public:
    CerrCapture()
        : old(std::cerr.rdbuf(buffer.rdbuf()))
    {}
    // Puts the old buffer back even when a failed QCOMPARE leaves the block early. Otherwise
    // std::cerr would go on writing to a buffer that no longer exists.
    ~CerrCapture() { std::cerr.rdbuf(old); }
    std::string text() const { return buffer.str(); }

private:
    // Has to stay declared before old: members are initialized in this order, and the initializer
    // of old already uses this buffer.
    std::ostringstream buffer;
    std::streambuf *old;
};

// Hashes the data with a single update, as the plain case that the tests with pieces are measured
// against.
static QByteArray digestOf(const QByteArray &data)
{
    MD5 md5;
    md5.update(reinterpret_cast<const unsigned char *>(data.constData()), unsigned(data.size()));
    md5.finalize();
    return md5.hex_digest();
}

class tst_md5 : public QObject
{
    Q_OBJECT
private slots:
    void rfc1321Suite_data();
    void rfc1321Suite();
    void piecesAgree_data();
    void piecesAgree();
    void rawDigest();
    void fileAndStreams();
    void misuseMessages();
    void copyKeepsState();
};

void tst_md5::rfc1321Suite_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("hex");
    QTest::newRow("empty") << QByteArray("") << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
    QTest::newRow("a") << QByteArray("a") << QByteArray("0cc175b9c0f1b6a831c399e269772661");
    QTest::newRow("abc") << QByteArray("abc") << QByteArray("900150983cd24fb0d6963f7d28e17f72");
    QTest::newRow("message digest")
        << QByteArray("message digest") << QByteArray("f96b697d7cb7938d525a2f31aaf161d0");
    QTest::newRow("alphabet") << QByteArray("abcdefghijklmnopqrstuvwxyz")
                              << QByteArray("c3fcd3d76192e4007dfb496cca67e13b");
    QTest::newRow("alphanumeric")
        << QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")
        << QByteArray("d174ab98d277d9f5a5611c2c9f419d9f");
    // These 80 bytes are more than one 64-byte block, unlike the inputs above.
    QTest::newRow("digits x8") << QByteArray("1234567890").repeated(8)
                               << QByteArray("57edf4a22be3c955ac49da2e2107b67a");
}

void tst_md5::rfc1321Suite()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, hex);
    QCOMPARE(digestOf(input), hex);
}

void tst_md5::piecesAgree_data()
{
    QTest::addColumn<int>("length");
    // MD5 works in blocks of 64 bytes and appends one marker byte and an 8-byte length. With 55
    // bytes that just fills a block, 55 + 1 + 8 = 64, while 56 bytes need a second one. The other
    // lengths sit around the same borders one block later.
    for (int n : {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000})
        QTest::newRow(qPrintable(QString::number(n) + " bytes")) << n;
}

void tst_md5::piecesAgree()
{
    QFETCH(int, length);
    QByteArray data(length, '\0');
    // The bytes run 3, 10, 17 and so on, so a byte that is lost or put in the wrong place changes
    // the digest.
    for (int i = 0; i < length; ++i)
        data[i] = char(i * 7 + 3);
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();

    QCOMPARE(digestOf(data), expected);

    MD5 byByte;
    for (int i = 0; i < length; ++i)
        byByte.update(bytes + i, 1);
    byByte.finalize();
    QCOMPARE(byByte.hex_digest(), expected);

    // A split at or past the end is left out, as the second length would be zero or, made
    // unsigned, huge. For 56 bytes the splits 1, 7 and 55 are run.
    for (int split : {1, 7, 55, 56, 63, 64, 65}) {
        if (split >= length)
            continue;
        MD5 twoPieces;
        twoPieces.update(bytes, unsigned(split));
        // An update with length 0 between the pieces must leave the state as it was.
        twoPieces.update(bytes + split, 0);
        twoPieces.update(bytes + split, unsigned(length - split));
        twoPieces.finalize();
        QCOMPARE(twoPieces.hex_digest(), expected);
    }
}

void tst_md5::rawDigest()
{
    MD5 md5;
    md5.update(reinterpret_cast<const unsigned char *>("abc"), 3);
    md5.finalize();
    const QByteArray raw = md5.raw_digest();
    // The raw digest is the 16 bytes themselves; the hex form writes two characters for each,
    // which makes 32.
    QCOMPARE(raw.size(), 16);
    QCOMPARE(raw.toHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
    QCOMPARE(md5.hex_digest().size(), 32);

    // As the SMTP client uses it: a digest fed with another digest.
    MD5 outer;
    outer.update(reinterpret_cast<const unsigned char *>(raw.constData()), 16);
    outer.finalize();
    QCOMPARE(outer.hex_digest(), QCryptographicHash::hash(raw, QCryptographicHash::Md5).toHex());
}

void tst_md5::fileAndStreams()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // 200 times 16 bytes and the 4 of "tail" make 3204, which is 50 full blocks and 4 bytes, so
    // the last read ends inside a block.
    const QByteArray content = QByteArray("0123456789abcdef").repeated(200) + "tail";
    const QByteArray expected = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
    const QString path = dir.filePath("data.bin");
    {
        // The block ends the life of the QFile, which writes out and closes the file before it is
        // opened again below.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    FILE *file = std::fopen(QFile::encodeName(path).constData(), "rb");
    QVERIFY(file);
    // Because the constructor closes the file, the test must not call fclose itself.
    MD5 fromFile(file); // closes the file
    QCOMPARE(fromFile.hex_digest(), expected);

    std::istringstream stream(content.toStdString());
    MD5 fromStream(stream);
    QCOMPARE(fromStream.hex_digest(), expected);

    std::ifstream fileStream(QFile::encodeName(path).constData(), std::ios::binary);
    QVERIFY(fileStream.is_open());
    MD5 fromFileStream(fileStream);
    QCOMPARE(fromFileStream.hex_digest(), expected);

    // A stream without data is no error: it gives the digest of zero bytes, the same as the
    // "empty" row.
    std::istringstream empty;
    MD5 fromEmpty(empty);
    QCOMPARE(fromEmpty.hex_digest(), QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
}

void tst_md5::misuseMessages()
{
    MD5 md5;
    {
        CerrCapture cap;
        // Before finalize both getters give an empty array and write a message, and the object
        // stays usable, as the update below shows.
        QCOMPARE(md5.hex_digest(), QByteArray());
        QCOMPARE(md5.raw_digest(), QByteArray());
        QCOMPARE(cap.text(),
                 std::string("MD5::hex_digest:  Can't get digest if you haven't finalized the "
                             "digest!\n"
                             "MD5::raw_digest:  Can't get digest if you haven't finalized the "
                             "digest!\n"));
    }
    md5.update(reinterpret_cast<const unsigned char *>("abc"), 3);
    md5.finalize();
    {
        CerrCapture cap;
        // A second finalize and a late update are refused with a message. The digest compared at
        // the end is still that of "abc", so neither call touched it.
        md5.finalize();
        md5.update(reinterpret_cast<const unsigned char *>("more"), 4);
        QCOMPARE(cap.text(), std::string("MD5::finalize:  Already finalized this digest!\n"
                                         "MD5::update:  Can't update a finalized digest!\n"));
    }
    QCOMPARE(md5.hex_digest(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
}

void tst_md5::copyKeepsState()
{
    MD5 a;
    a.update(reinterpret_cast<const unsigned char *>("ab"), 2);
    // The copy is made in the middle of a block, with "ab" waiting. Both objects then get their
    // own "c", so they agree only if the copy took the waiting bytes and shares nothing with the
    // first.
    MD5 b(a);
    a.update(reinterpret_cast<const unsigned char *>("c"), 1);
    b.update(reinterpret_cast<const unsigned char *>("c"), 1);
    a.finalize();
    b.finalize();
    QCOMPARE(b.hex_digest(), a.hex_digest());
    MD5 c;
    // Assigning from a finalized object carries over the finished state too, so the digest can be
    // read without another finalize.
    c = a;
    QVERIFY(c.isFinalized());
    QCOMPARE(c.hex_digest(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
}

QTEST_GUILESS_MAIN(tst_md5)
#include "tst_md5.moc"
