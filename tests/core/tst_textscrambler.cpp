/*
 * Checks TextScrambler with fixed vectors, round trips, and damaged or forged input. Scrambled
 * data starts with a version byte and a flags byte; the body after them holds one random byte, an
 * optional checksum or hash, and the payload, which may be compressed. Failure is reported as an
 * empty result, which looks the same as an empty clear text, so the tests also read lastError on
 * the same thread right after the call. The forged cases are built by scrambling valid data and
 * then changing bytes of the result.
 */
#include "core/fixedkeys.h"
#include "core/textscrambler.h"

#include <QtTest>

#include <thread>

// Scrambled strings made outside this code (by an independent script) with the program's key;
// they pin the key, the chaining, the checksum and the compressed form.
static const char *const pinnedShort = "03023d7483288954c9439cbe9833b865f872a98baff4fbc5eb";
static const char *const pinnedLong = "0303c691f48fb1bffad863da023343530bf21b33afd447e810fb";

class tst_textscrambler : public QObject
{
    Q_OBJECT
private slots:
    void pinnedVectors();
    void roundTrip_data();
    void roundTrip();
    void textForms();
    void twoScramblesDiffer();
    void flags();
    void anyChangedByteFails_data();
    void anyChangedByteFails();
    void wrongKeyFails();
    void noKey();
    void wrongVersion();
    void shortInputKeepsLastError();
    void hashProtection();
    void forgedSizeHeaderIsRefused();
    void zipBombIsRefused();
    void lastErrorIsPerThread();
};

// Returns a new object on each call, so the compression, protection and size settings one test
// changes don't reach another.
static TextScrambler programScrambler()
{
    return TextScrambler(FixedKeys::scramblerKey);
}

void tst_textscrambler::pinnedVectors()
{
    const TextScrambler s = programScrambler();
    QCOMPARE(QString::fromUtf8(s.unscrambleBytes(QByteArray::fromHex(pinnedShort))),
             QStringLiteral("Проверка 123"));
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorNoError);
    // The clear text is 600 bytes, far longer than its scrambled form, so this vector can only be
    // read by decompressing.
    QCOMPARE(s.unscrambleBytes(QByteArray::fromHex(pinnedLong)), QByteArray("abc").repeated(200));
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorNoError);
}

void tst_textscrambler::roundTrip_data()
{
    QTest::addColumn<QByteArray>("clear");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray("x");
    QTest::newRow("zero byte") << QByteArray(1, '\0');
    QTest::newRow("short text") << QString("Пароль: секрет").toUtf8();
    QByteArray random(100 * 1024, '\0');
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    QRandomGenerator gen(42);
    for (char &c : random)
        c = char(gen.generate());
    QTest::newRow("100 kB random") << random;
    QTest::newRow("100 kB repetitive") << QByteArray("0123456789").repeated(10 * 1024);
}

void tst_textscrambler::roundTrip()
{
    QFETCH(QByteArray, clear);
    const TextScrambler s = programScrambler();
    const QByteArray scrambled = s.scrambleBytes(clear);
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorNoError);
    // Even an empty text takes 5 bytes: two header bytes, the random byte and a two-byte checksum.
    QVERIFY(scrambled.size() >= 5);
    // Short texts are left out: an empty array is contained in any array, and a single byte may
    // turn up in the scrambled data by chance.
    if (clear.size() > 16)
        QVERIFY(!scrambled.contains(clear.left(16)));
    QCOMPARE(s.unscrambleBytes(scrambled), clear);
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorNoError);
}

void tst_textscrambler::textForms()
{
    const TextScrambler s = programScrambler();
    const QString text = QStringLiteral("Текст и text");
    const QString b64 = s.scrambleText(text);
    // Base64 turns 12 bits into two characters. The version byte 3 and the zero upper half of the
    // flags byte give the values 0 and 48, which are "A" and "w", whether or not the text is
    // compressed.
    QVERIFY(b64.startsWith(QStringLiteral("Aw")));
    QCOMPARE(s.unscrambleText(b64), text);
    // Text is scrambled as UTF-8, so the text and byte calls can be mixed on either side.
    QCOMPARE(s.unscrambleTextToBytes(b64), text.toUtf8());
    QCOMPARE(s.unscrambleBytesToText(s.scrambleTextToBytes(text)), text);
    const QString b64bytes = s.scrambleBytesToText(QByteArray("abc").repeated(100));
    QVERIFY(b64bytes.startsWith(QStringLiteral("Aw")));
    QCOMPARE(s.unscrambleTextToBytes(b64bytes), QByteArray("abc").repeated(100));
    // Not base64 at all: decodes to bytes that fail, never to a text.
    QCOMPARE(s.unscrambleText(QStringLiteral("not scrambled!")), QString());
}

void tst_textscrambler::twoScramblesDiffer()
{
    const TextScrambler s = programScrambler();
    const QByteArray clear("the same text");
    // The random first byte changes the whole chained body; 256 values, so a few tries make a
    // collision of all of them practically impossible.
    QSet<QByteArray> seen;
    for (int i = 0; i < 8; ++i) {
        const QByteArray scrambled = s.scrambleBytes(clear);
        QCOMPARE(s.unscrambleBytes(scrambled), clear);
        seen.insert(scrambled);
    }
    // Asking for eight different results would fail now and then: with 256 possible first bytes,
    // eight draws hold a repeat in about one run out of ten.
    QVERIFY(seen.size() > 1);
}

// Pins the flags byte at index 1: the value 1 marks compression, 2 the checksum and 4 the hash, so
// 3 means compressed with a checksum. Index 0 holds the version.
void tst_textscrambler::flags()
{
    const TextScrambler s = programScrambler();
    const QByteArray shortOne = s.scrambleBytes("short");
    QCOMPARE(shortOne.at(0), char(3));
    QCOMPARE(shortOne.at(1), char(2));
    // Two header bytes, the random byte, two checksum bytes and the five letters make 10.
    QCOMPARE(shortOne.size(), 2 + 1 + 2 + 5);
    const QByteArray longOne = s.scrambleBytes(QByteArray("repeat ").repeated(100));
    QCOMPARE(longOne.at(0), char(3));
    QCOMPARE(longOne.at(1), char(3));
    // 700 clear bytes shrink below 100, so the default mode picked compression here, while it left
    // "short" as it was.
    QVERIFY(longOne.size() < 100);
    // Empty input: never compressed (the compressed form is not shorter).
    QCOMPARE(s.scrambleBytes(QByteArray()).at(1), char(2));

    TextScrambler always = programScrambler();
    // Forces the compressed form even where it is longer than the text, as it is for one letter.
    always.setCompressionMode(TextScrambler::CompressionAlways);
    const QByteArray forced = always.scrambleBytes("x");
    QCOMPARE(forced.at(1), char(3));
    QCOMPARE(always.unscrambleBytes(forced), QByteArray("x"));

    TextScrambler never = programScrambler();
    never.setCompressionMode(TextScrambler::CompressionNever);
    never.setProtectionMode(TextScrambler::ProtectionNone);
    const QByteArray plain = never.scrambleBytes(QByteArray("repeat ").repeated(10));
    QCOMPARE(plain.at(1), char(0));
    // With neither checksum nor compression only the header and the random byte are added: 2 + 1 +
    // 70 = 73. A change to such data can't be noticed through a checksum.
    QCOMPARE(plain.size(), 2 + 1 + 70);
    QCOMPARE(never.unscrambleBytes(plain), QByteArray("repeat ").repeated(10));
}

void tst_textscrambler::anyChangedByteFails_data()
{
    QTest::addColumn<QByteArray>("clear");
    QTest::addColumn<int>("delta");
    QTest::newRow("short, low bit") << QByteArray("Secret text") << 0x01;
    QTest::newRow("short, high bit") << QByteArray("Secret text") << 0x80;
    QTest::newRow("short, all bits") << QByteArray("Secret text") << 0xff;
    QTest::newRow("compressed, low bit") << QByteArray("abcabc").repeated(50) << 0x01;
    QTest::newRow("compressed, all bits") << QByteArray("abcabc").repeated(50) << 0xff;
}

void tst_textscrambler::anyChangedByteFails()
{
    QFETCH(QByteArray, clear);
    QFETCH(int, delta);
    const TextScrambler s = programScrambler();
    const QByteArray scrambled = s.scrambleBytes(clear);
    // Starts after the version and flags bytes, since a changed version is reported as
    // ErrorUnknownVersion instead. The range takes in the random byte, the checksum and the
    // payload.
    for (int i = 2; i < scrambled.size(); ++i) {
        QByteArray changed = scrambled;
        // XOR with a nonzero delta changes the byte whatever its value, for example 0x41 ^ 0xff =
        // 0xbe.
        changed[i] = char(changed.at(i) ^ delta);
        QVERIFY2(s.unscrambleBytes(changed).isEmpty(), qPrintable(QString::number(i)));
        QVERIFY2(TextScrambler::lastError() == TextScrambler::ErrorIntegrityFailed,
                 qPrintable(QString::number(i)));
    }
}

void tst_textscrambler::wrongKeyFails()
{
    const QByteArray scrambled = programScrambler().scrambleBytes("Some text to hide");
    // The other key differs in a single bit. A wrong key isn't recognised as such: it yields a
    // wrong body, which then fails the checksum, hence the integrity error.
    const TextScrambler other(FixedKeys::scramblerKey ^ 0x0100);
    QCOMPARE(other.unscrambleBytes(scrambled), QByteArray());
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorIntegrityFailed);
}

void tst_textscrambler::noKey()
{
    const TextScrambler s;
    // getKey gives 0 for an object without a key and would give the same for the key 0, so it
    // can't be used to tell the two apart.
    QCOMPARE(s.getKey(), quint64(0));
    // The expected message must be announced before the call that prints it, and Qt Test fails the
    // test if it never comes.
    QTest::ignoreMessage(QtWarningMsg, "No key set.");
    QCOMPARE(s.scrambleBytes("x"), QByteArray());
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorNoKeySet);
    QTest::ignoreMessage(QtWarningMsg, "No key set.");
    QCOMPARE(s.unscrambleBytes(QByteArray::fromHex(pinnedShort)), QByteArray());
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorNoKeySet);

    // A zero key is a key: only "no key at all" is refused.
    const TextScrambler zero(0);
    QCOMPARE(zero.unscrambleBytes(zero.scrambleBytes("x")), QByteArray("x"));
}

void tst_textscrambler::wrongVersion()
{
    const TextScrambler s = programScrambler();
    QByteArray scrambled = s.scrambleBytes("text");
    // The rest of the data stays intact, so the version byte alone must lead to the refusal.
    scrambled[0] = char(2);
    QTest::ignoreMessage(QtWarningMsg, "Invalid version or not a cyphertext.");
    QCOMPARE(s.unscrambleBytes(scrambled), QByteArray());
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorUnknownVersion);
}

void tst_textscrambler::shortInputKeepsLastError()
{
    const TextScrambler s = programScrambler();
    QByteArray bad = s.scrambleBytes("text");
    // Plants a known error, so that the next calls can show whether they touch it.
    bad[4] = char(bad.at(4) ^ 1);
    s.unscrambleBytes(bad);
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorIntegrityFailed);
    // Input of fewer than three bytes returns an empty result and leaves lastError as it was.
    // After such input a caller reads the outcome of an earlier call, not of this one.
    QCOMPARE(s.unscrambleBytes(QByteArray("\x03\x02", 2)), QByteArray());
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorIntegrityFailed);
    QCOMPARE(s.unscrambleBytes(QByteArray()), QByteArray());
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorIntegrityFailed);
    // Three bytes with a checksum flag: too short for the checksum.
    s.unscrambleBytes(s.scrambleBytes("ok"));
    // The good round trip has cleared the error, so the integrity error checked below must come
    // from the three-byte input.
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorNoError);
    QCOMPARE(s.unscrambleBytes(QByteArray("\x03\x02\x00", 3)), QByteArray());
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorIntegrityFailed);
}

void tst_textscrambler::hashProtection()
{
    TextScrambler s = programScrambler();
    s.setProtectionMode(TextScrambler::ProtectionHash);
    const QByteArray shortOne = s.scrambleBytes("hash me");
    QCOMPARE(shortOne.at(1), char(4));
    // The hash takes 20 bytes where the checksum takes two: 2 + 1 + 20 + 7 = 30.
    QCOMPARE(shortOne.size(), 2 + 1 + 20 + 7);
    QCOMPARE(s.unscrambleBytes(shortOne), QByteArray("hash me"));
    const QByteArray longOne = s.scrambleBytes(QByteArray("z").repeated(500));
    // Hash and compression flags together: 4 + 1.
    QCOMPARE(longOne.at(1), char(5));
    QCOMPARE(s.unscrambleBytes(longOne), QByteArray("z").repeated(500));
    QByteArray changed = longOne;
    changed[changed.size() - 1] = char(changed.at(changed.size() - 1) ^ 0x10);
    QCOMPARE(s.unscrambleBytes(changed), QByteArray());
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorIntegrityFailed);
    // Too short for a hash.
    TextScrambler none = programScrambler();
    none.setProtectionMode(TextScrambler::ProtectionNone);
    none.setCompressionMode(TextScrambler::CompressionNever);
    QByteArray tiny = none.scrambleBytes("abc");
    // Six bytes in all, three of them text, now claim to hold a 20-byte hash. The length has to be
    // checked before the hash is read.
    tiny[1] = char(4);
    QCOMPARE(s.unscrambleBytes(tiny), QByteArray());
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorIntegrityFailed);
}

// A scrambled string whose checksum is right but whose compressed payload is forged: made by
// scrambling the payload uncompressed and then setting the "compressed" flag.
static QByteArray forgeCompressed(const QByteArray &payload)
{
    TextScrambler s = programScrambler();
    // Without compression the given bytes are scrambled just as they are, and the checksum is made
    // over them.
    s.setCompressionMode(TextScrambler::CompressionNever);
    QByteArray scrambled = s.scrambleBytes(payload);
    // Turns the flags from 2 into 3. The checksum doesn't cover this byte, so it still matches and
    // the payload goes on to be decompressed.
    scrambled[1] = char(scrambled.at(1) | 1);
    return scrambled;
}

void tst_textscrambler::forgedSizeHeaderIsRefused()
{
    // Declares 4 GiB - 1, holds a few bytes.
    QByteArray payload = qCompress(QByteArray("tiny"), 9);
    // qCompress puts the clear size into the first four bytes, highest byte first, ahead of the
    // zlib data. Only that size is overwritten; the zlib data could still be unpacked, so the
    // declared size alone must cause the refusal.
    payload[0] = payload[1] = payload[2] = payload[3] = char(0xff);
    const TextScrambler s = programScrambler();
    QCOMPARE(s.unscrambleBytes(forgeCompressed(payload)), QByteArray());
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorIntegrityFailed);

    // Garbage after a plausible header.
    QCOMPARE(s.unscrambleBytes(forgeCompressed(QByteArray("\x00\x00\x00\x10garbage!", 12))),
             QByteArray());
    // The header declared 16 bytes, a size nothing objects to, so here the zlib data itself fails.
    // The explicit length of 12 is needed because the literal starts with zero bytes.
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorIntegrityFailed);
}

void tst_textscrambler::zipBombIsRefused()
{
    // 8 MiB of zeros compress to a few kB; the header is forged to claim 1000 bytes.
    QByteArray payload = qCompress(QByteArray(8 * 1024 * 1024, '\0'), 9);
    // Makes sure that the input really is small compared with the 8 MiB it unpacks to.
    QVERIFY(payload.size() < 64 * 1024);
    // The four bytes become 00 00 03 e8, which is 1000.
    payload[0] = payload[1] = char(0);
    payload[2] = char(0x03);
    payload[3] = char(0xe8);
    TextScrambler s = programScrambler();
    // The declared 1000 bytes pass a cap of 1 MiB, so the cap must also hold for the bytes that
    // really come out of decompression.
    s.setMaxPayloadSize(1024 * 1024);
    QCOMPARE(s.unscrambleBytes(forgeCompressed(payload)), QByteArray());
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorIntegrityFailed);
    // Within the cap the same payload is read in full, whatever the header said.
    s.setMaxPayloadSize(16 * 1024 * 1024);
    QCOMPARE(s.unscrambleBytes(forgeCompressed(payload)).size(), 8 * 1024 * 1024);
}

void tst_textscrambler::lastErrorIsPerThread()
{
    const TextScrambler s = programScrambler();
    QByteArray bad = s.scrambleBytes("text");
    bad[3] = char(bad.at(3) ^ 1);
    const QByteArray good = s.scrambleBytes("text");

    // Leaves ErrorNoError on this thread before the other thread fails; the last check relies on
    // it.
    QCOMPARE(s.unscrambleBytes(good), QByteArray("text"));
    TextScrambler::Error inThread = TextScrambler::ErrorNoError;
    std::thread other([&] {
        s.unscrambleBytes(bad);
        // Has to be read inside the thread, since lastError answers for the thread that calls it.
        inThread = TextScrambler::lastError();
    });
    // The join makes the value written by the thread visible here and keeps the captured locals
    // alive until it is done.
    other.join();
    QCOMPARE(inThread, TextScrambler::ErrorIntegrityFailed);
    QCOMPARE(TextScrambler::lastError(), TextScrambler::ErrorNoError);
}

QTEST_GUILESS_MAIN(tst_textscrambler)
#include "tst_textscrambler.moc"
