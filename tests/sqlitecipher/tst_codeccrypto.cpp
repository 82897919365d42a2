// Known-answer tests of the page codec's key derivation and page transform. The constants
// come from codec_vectors.py in this folder (hashlib and the openssl command line).

#include "sqlitecipher/codec.h"
#include "sqlitecipher/codecpage.h"

#include <QCryptographicHash>
#include <QtTest>

#include <openssl/evp.h>
#include <sqlite3.h>

using namespace codec;

namespace {

// Key and Iv are separate types, hence two overloads. toHex gives lower-case digits, as the
// expected constants are written.
QByteArray hex(const Key &k)
{
    return QByteArray(reinterpret_cast<const char *>(k.data()), int(k.size())).toHex();
}
QByteArray hex(const Iv &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), int(v.size())).toHex();
}

const char kKeySecret[] = "cad89207480de2c092680c5d6d53d6e3a13d359b69923c95fb58c65e3320c0bf";
const char kKeyEmpty[] = "e36e1031fbe92304fa62a6e8b5abf35753631818b5eb3c25a035427ec4d52f68";
const char kKeyLong[] = "9ed26fe594d8db101c9c94d936d782ce788d3a219fae2282a620e6ff1f628432";
const char kLongPassword[] = "0123456789abcdefghijklmnopqrstuvwxyzABCD"; // 40 bytes

// The whole stored page of 512 bytes, so a mismatch shows where the transform went off.
const char kPageOneCipher[] =
    "ebab9ac8d6519faaf45c72dcc85bef340200010100402020c577f519f25ec1136f4ce99ce2e62163cfccc428"
    "6267f133e356e2220169b036ffd22acf89b114e6b211185c62306406016c9b99a37121975273dac312f3734d"
    "2f00cf7c7f8aaf64ad4bdabb74d8dfa242f0b7c002ef054e2c80ef331d4b096e9f2136c69032d031d955e865"
    "28fd7ea1504e4e697fd2ec98b2ee518cd2b91ee43e2113e569810fd7db87ab7df05269236f2ae25a64cdf4a0"
    "f711b1679658e9a891bfb91fda13ccdae176affafc0c6087bb9dc8ba00d2975a784a5c7d056412f0f29e1b23"
    "e703d404d194d7d32cc71792221f480bacc9eb6003603bb68e83ffc01f134b55bfe8fb448027f09be5a4649e"
    "1f849167f422aadcd2475718af884f29c4a73eba8b18c5b8354a777947c0a7a89ef966eec0c29c2e7a328439"
    "a7508fda0454be2b8be863602934e32b8e3b9ca779beb892c8acb009e7b98d4267d88e4e0ed92441b364be04"
    "6495e26a982dd3bbffa449db2d962171ef8867fca3420cf2c91d67c0e6cfa0a62c5658fc13375d76512b9392"
    "93e793a1365bef7d5d379640bb0221e9aaeefc06973a7108cb7f4c50ec4a466afef5db6b8c21a3ebd89ecbbe"
    "c8ce535bfcb6b5244254f88e15a304fb2622f970f8ccc063b09d186bec6c4ad82d430d1dc8f14bca43e04adf"
    "f2c8672ae27474b9899fd0f675b24fd483ce9da8a279d526df2dee2e";
// For the 4096-byte page a digest of the ciphertext stands in for the full text.
const char kPageTwoCipherSha256[] =
    "1bcfd6c3ca978ff3a982bcaf7a8975e62c7d948494e8fc6bec632d06b69d51e0";

// Page 1 of the vectors: the header of a database with the given page size, then
// (7 i + 3) mod 256.
QByteArray plainPageOne(int size)
{
    QByteArray page(size, '\0');
    // 16 bytes take in the terminating NUL, which belongs to the header text of an SQLite file.
    memcpy(page.data(), "SQLite format 3", 16);
    // The first two bytes are the page size, high byte first, and the last three are the 64, 32,
    // 32 of a valid header. Size 512 gives 2, 0 and 4096 gives 16, 0. For 65536 the first shift
    // yields 256, which is cut to 0, and the second yields 1: the stored value 1 by which SQLite
    // means 65536.
    const unsigned char fields[8] = {
        std::uint8_t(size >> 8), std::uint8_t(size >> 16), 1, 1, 0, 64, 32, 32};
    memcpy(page.data() + 16, fields, 8);
    // Starts behind the header fields; byte 24 becomes 24 * 7 + 3 = 171.
    for (int i = 24; i < size; ++i)
        page[i] = char((i * 7 + 3) & 0xFF);
    return page;
}

// data() detaches a shared array first, so changing a page through this pointer leaves the copy it
// was made from untouched. The pointer holds only until the array is resized or reassigned.
std::uint8_t *bytes(QByteArray &a)
{
    return reinterpret_cast<std::uint8_t *>(a.data());
}

} // namespace

class tst_CodecCrypto : public QObject
{
    Q_OBJECT

private slots:
    void deriveCodecKey_data();
    void deriveCodecKey();
    void pageKeyAndIv_data();
    void pageKeyAndIv();
    void pageOneKnownCiphertext();
    void otherPageKnownCiphertext();
    void pageOneRoundTrip_data();
    void pageOneRoundTrip();
    void pageOneWrongKeyKeepsGarbageHeader();
    void pageOneWithInvalidHeaderIsOneRun();
    void repeatedDecryptionsOfOnePage();
    void hexKeys_data();
    void hexKeys();
    void sqliteCrypt();
};

void tst_CodecCrypto::deriveCodecKey_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("secret") << QByteArray("secret") << 6 << QByteArray(kKeySecret);
    QTest::newRow("empty") << QByteArray() << 0 << QByteArray(kKeyEmpty);
    // The expected key is that of the empty password, although the pointer leads to real text.
    QTest::newRow("negative length counts as 0")
        << QByteArray("secret") << -5 << QByteArray(kKeyEmpty);
    // This row and the next expect the same key: bytes after the 32nd don't count.
    QTest::newRow("40 bytes") << QByteArray(kLongPassword) << 40 << QByteArray(kKeyLong);
    QTest::newRow("first 32 of the 40 bytes")
        << QByteArray(kLongPassword) << 32 << QByteArray(kKeyLong);
}

// The length goes in separately from the data, which is what lets the rows pass a negative or
// shortened one.
void tst_CodecCrypto::deriveCodecKey()
{
    QFETCH(QByteArray, password);
    QFETCH(int, length);
    QFETCH(QByteArray, expected);
    QCOMPARE(hex(codec::deriveCodecKey(password.constData(), length)), expected);
}

// The page key depends on the master key and the page number, the IV on the page number alone.
void tst_CodecCrypto::pageKeyAndIv_data()
{
    QTest::addColumn<quint32>("page");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("iv");
    QTest::newRow("page 1")
        << 1u << QByteArray("074924cf16745574f08901e96a149afa71bd6a7f1915a9b1c5b3ac7c5e214f6d")
        << QByteArray("20d7420f9c37a35dca6fe92a1c6999a9");
    QTest::newRow("page 2")
        << 2u << QByteArray("954aab4d2bd16b92d65edabed6c1b5223afb2017ed97a2d73159051c83a0332c")
        << QByteArray("b2547aac5270eef583e1d267a725d988");
    QTest::newRow("page 1000")
        << 1000u << QByteArray("14d2c92a2e846fc5b57e567fb2c8c1462be954f1b76a48264f36103a5abb2d84")
        << QByteArray("fca0bda904208d25dabb12dc671b89ab");
}

// All rows share the master key of one password, so the page number is the only input that varies.
void tst_CodecCrypto::pageKeyAndIv()
{
    QFETCH(quint32, page);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, iv);
    const Key master = codec::deriveCodecKey("secret", 6);
    QCOMPARE(hex(codec::pageKey(master, page)), key);
    QCOMPARE(hex(codec::pageIv(page)), iv);
}

// Encrypts in place and compares with the fixed vector, then decrypts the same buffer. The vector
// catches a change of format that a round trip alone would miss, since encryption and decryption
// could change together.
void tst_CodecCrypto::pageOneKnownCiphertext()
{
    PageCipher cipher(codec::deriveCodecKey("secret", 6));
    const QByteArray plain = plainPageOne(512);
    QByteArray page = plain;
    QVERIFY(cipher.encryptPage(1, bytes(page), 512));
    QCOMPARE(page.toHex(), QByteArray(kPageOneCipher));
    QCOMPARE(page.mid(16, 8), plain.mid(16, 8)); // stored in plain

    // Starts as false, so a true afterwards must come from the call.
    bool restored = false;
    QVERIFY(cipher.decryptPage(1, bytes(page), 512, &restored));
    QVERIFY(restored);
    QCOMPARE(page, plain);
}

// A page other than the first has no header to spare, so the pattern fills it from byte 0 and all
// of it is encrypted. The last argument of decryptPage is left out here, as only page 1 has header
// text to restore.
void tst_CodecCrypto::otherPageKnownCiphertext()
{
    PageCipher cipher(codec::deriveCodecKey("secret", 6));
    QByteArray plain(4096, '\0');
    for (int i = 0; i < plain.size(); ++i)
        plain[i] = char((i * 7 + 3) & 0xFF);
    QByteArray page = plain;
    QVERIFY(cipher.encryptPage(2, bytes(page), 4096));
    QCOMPARE(QCryptographicHash::hash(page, QCryptographicHash::Sha256).toHex(),
             QByteArray(kPageTwoCipherSha256));
    QVERIFY(cipher.decryptPage(2, bytes(page), 4096));
    QCOMPARE(page, plain);
}

void tst_CodecCrypto::pageOneRoundTrip_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("page size 512") << 512;
    QTest::newRow("page size 4096") << 4096;
    // The largest page size doesn't fit the two-byte field, so this row covers the special value
    // in the header.
    QTest::newRow("page size 65536 stored as 1") << 65536;
}

void tst_CodecCrypto::pageOneRoundTrip()
{
    QFETCH(int, size);
    PageCipher cipher(codec::deriveCodecKey("pw", 2));
    const QByteArray plain = plainPageOne(size);
    // Checks the test's own input first: the field must hold 0, 1 before the codec sees it.
    if (size == 65536)
        QCOMPARE(plain.mid(16, 2), QByteArray("\x00\x01", 2));
    QByteArray page = plain;
    QVERIFY(cipher.encryptPage(1, bytes(page), std::size_t(size)));
    QCOMPARE(page.mid(16, 8), plain.mid(16, 8));
    // Bytes 16 to 23 stay readable, but the text in front of them must not.
    QVERIFY(!page.startsWith("SQLite format 3"));
    bool restored = false;
    QVERIFY(cipher.decryptPage(1, bytes(page), std::size_t(size), &restored));
    QVERIFY(restored);
    QCOMPARE(page, plain);
}

// A wrong key is no error for the transform itself: decryptPage still succeeds, and the flag tells
// that the header text was not put back.
void tst_CodecCrypto::pageOneWrongKeyKeepsGarbageHeader()
{
    PageCipher right(codec::deriveCodecKey("right", 5));
    PageCipher wrong(codec::deriveCodecKey("wrong", 5));
    QByteArray page = plainPageOne(4096);
    QVERIFY(right.encryptPage(1, bytes(page), 4096));
    // Kept because the page is decrypted in place, and the last check needs the bytes as they were
    // stored.
    const QByteArray stored = page;
    // Starts as true, the opposite of the expected result, so the call has to write it.
    bool restored = true;
    QVERIFY(wrong.decryptPage(1, bytes(page), 4096, &restored));
    QVERIFY(!restored);
    QCOMPARE(page.left(16), stored.left(16)); // no header text: the engine rejects the file
}

void tst_CodecCrypto::pageOneWithInvalidHeaderIsOneRun()
{
    // Bytes 21..23 are not 64, 32, 32: the whole page is decrypted as one run.
    PageCipher cipher(codec::deriveCodecKey("pw", 2));
    QByteArray plain(1024, '\x5a');
    QByteArray page = plain;
    // cryptPageData treats the page as one run, without the special handling of the header; its
    // second argument selects encryption.
    QVERIFY(cipher.cryptPageData(1, true, bytes(page), 1024));
    // Byte 21 of a valid header is 64, so a 0 rules out that the ciphertext matches the header by
    // chance.
    page[21] = 0; // make sure the stored header check fails
    // Copied after the change, so both decryptions start from the same bytes. The result is not
    // compared with the original text: in CBC a changed byte 21 garbles its own block, bytes 16 to
    // 31, and alters byte 37 in the next one.
    QByteArray expected = page;
    QVERIFY(cipher.cryptPageData(1, false, bytes(expected), 1024));
    QVERIFY(cipher.decryptPage(1, bytes(page), 1024));
    QCOMPARE(page, expected);
}

// A cipher keeps a keyed decryption context per page and reuses it: every later decryption of
// the page, of other lengths, and of pages sharing its context must still equal a one-off
// CBC decryption with the page's key and IV.
void tst_CodecCrypto::repeatedDecryptionsOfOnePage()
{
    const Key key = codec::deriveCodecKey("pw", 2);
    PageCipher cipher(key);
    // The reference calculation, with a new context per call. The array comes in by value, so
    // decrypting it in place doesn't touch the caller's data.
    const auto oneOff = [&key](std::uint32_t page, QByteArray data) {
        const Key k = codec::pageKey(key, page);
        const Iv iv = codec::pageIv(page);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        // Padding has to be off: pages are whole cipher blocks without padding, and with it on,
        // OpenSSL would hold back the last block for the final call.
        const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.data(), iv.data()) &&
                        EVP_CIPHER_CTX_set_padding(ctx, 0) &&
                        EVP_DecryptUpdate(ctx, bytes(data), &n, bytes(data), data.size());
        EVP_CIPHER_CTX_free(ctx);
        // Failure gives an empty array, which the loop below tells apart from data since no step
        // has length 0.
        return ok ? data : QByteArray();
    };
    // Page 1026 shares page 2's context slot; lengths as the engine's reads make them.
    const struct
    {
        // The order matters. Page 2 comes twice in a row, then page 1026 takes over the shared
        // slot, then page 2 returns. The later steps change the length under a reused context,
        // down to 32 bytes, which is two blocks. All lengths are multiples of the 16-byte block.
        std::uint32_t page;
        int length;
    } steps[] = {{2, 4096}, {2, 4096},  {1026, 4096}, {2, 4096},  {2, 512},
                 {2, 32},   {1026, 48}, {1026, 4096}, {3, 65536}, {3, 4096}};
    int round = 0;
    for (const auto &step : steps) {
        QByteArray data(step.length, '\0');
        // The round number enters the pattern, so steps with the same page and length still get
        // different data: byte 0 is 5 in round 0 and 106 in round 1. A result left over from an
        // earlier step can't pass.
        for (int i = 0; i < data.size(); ++i)
            data[i] = char((i * 13 + round * 101 + 5) & 0xFF);
        const QByteArray expected = oneOff(step.page, data);
        QVERIFY(!expected.isEmpty());
        QVERIFY(cipher.cryptPageData(step.page, false, bytes(data), std::size_t(data.size())));
        // Steps count from 0, so "step 2" is the first one with page 1026.
        QVERIFY2(data == expected, qPrintable(QStringLiteral("step %1").arg(round)));
        ++round;
    }
}

void tst_CodecCrypto::hexKeys_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");
    // The explicit length keeps the byte array independent of how the literal would be measured as
    // a C string.
    QTest::newRow("lower and upper case") << QByteArray("0aFf10") << QByteArray("\x0a\xff\x10", 3);
    // The valid digits after the bad ones are not picked up again: 61 and 62 give "ab" and the 63
    // is ignored.
    QTest::newRow("stops at a non-hex character") << QByteArray("6162zz63") << QByteArray("ab");
    // 61 gives "a"; the single 6 left over makes no byte.
    QTest::newRow("trailing half byte dropped") << QByteArray("616") << QByteArray("a");
    // 100 digits would make 50 bytes; the limit passed in hexKeys cuts them to 40.
    QTest::newRow("at most 40 bytes") << QByteArray(100, '1') << QByteArray(40, '\x11');
}

void tst_CodecCrypto::hexKeys()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(codec::hexToBytes(text.constData(), 40)), expected);
}

// The function's result is a salt of 16 bytes followed by a SHA-256 digest of 32 bytes. The checks
// cover its layout first, then its use for comparing a password with a stored value.
void tst_CodecCrypto::sqliteCrypt()
{
    QVERIFY(codecRegisterVfs());
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(":memory:", &db), SQLITE_OK);
    // Runs a query and returns its first column as bytes, or an empty array on failure. The blob
    // is copied before the statement is finalized, because SQLite's pointer dies with the
    // statement. Finalizing a null statement does nothing.
    auto hash = [db](const char *sql) {
        sqlite3_stmt *stmt = nullptr;
        QByteArray out;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            out = QByteArray(static_cast<const char *>(sqlite3_column_blob(stmt, 0)),
                             sqlite3_column_bytes(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    };
    const QByteArray h = hash("SELECT sqlite_crypt('password', NULL)");
    QCOMPARE(h.size(), 48);
    // The digest is taken over the salt followed by the password.
    QCOMPARE(h.mid(16),
             QCryptographicHash::hash(h.left(16) + "password", QCryptographicHash::Sha256));
    QVERIFY(hash("SELECT sqlite_crypt('password', NULL)").left(16) != h.left(16)); // random salt

    // Written as an SQL blob literal; as a text string it would not have the length of a stored
    // hash.
    const QByteArray stored = "x'" + h.toHex() + "'";
    // A stored value as second argument supplies its salt, so the right password reproduces the
    // value exactly. The next line shows that a change of case in the password already breaks the
    // match.
    QCOMPARE(hash("SELECT sqlite_crypt('password', " + stored + ")"), h);
    QVERIFY(hash("SELECT sqlite_crypt('Password', " + stored + ")") != h);
    // Not a 48-byte blob: a fresh salt.
    QVERIFY(hash("SELECT sqlite_crypt('password', x'00')").left(16) != h.left(16));
    sqlite3_close(db);
}

QTEST_GUILESS_MAIN(tst_CodecCrypto)
#include "tst_codeccrypto.moc"
