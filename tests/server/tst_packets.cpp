/*
 * Checks the bytes that the TCP and UDP packet writers put on the wire, the readers that take them
 * back, and the compressor behind them. A payload travels as a 4-byte big-endian uncompressed
 * length and a zlib stream, an empty one as the length alone. packetTcp sends this form whole
 * behind a 16-byte head, while packetUdp cuts it into parts with a 20-byte header each. The tests
 * therefore strip the framing by offset and hand the rest to qUncompress. Their payloads are
 * mostly short literals, generated list pages and noise.
 */
#include "core/types.h"
#include "server/packetcodec.h"
#include "server/packettcp.h"
#include "server/packetudp.h"
#include "tests/support/noise.h"

#include <QtTest>

#include <numeric>

// The wire formats are checked against bytes written out by hand, not against the writers.
class tst_packets : public QObject
{
    Q_OBJECT
private slots:
    void emptyPayloadTcpFrame();
    // Qt Test runs the private slots in the order they are declared. A slot whose name ends in
    // _data is not a test itself: it is called before its namesake to fill the table, and the
    // namesake then runs once per row.
    void tcpFrameRoundTrip_data();
    void tcpFrameRoundTrip();
    void tcpReaderToleratesBadPayload();
    void emptyPayloadDatagram();
    void datagramPartCounts_data();
    void datagramPartCounts();
    void datagramPartSelection();
    void changedPayloadIsCompressedAgain();
    void datagramHeaderReader();
    void negativeCodesAsSignedBytes_data();
    void negativeCodesAsSignedBytes();
    void partSizeZeroMeansDefault();
    void oversizedDeclaredPayloadIsRefused();
    void answersReadByQUncompress_data();
    void smallAnswersCompressAsWell_data();
    void smallAnswersCompressAsWell();
    void largeIncompressibleAnswersStored_data();
    void largeIncompressibleAnswersStored();
    void answersReadByQUncompress();
    void compressorStateIsPerThread();
    void frameFromCompressedBytes_data();
    void frameFromCompressedBytes();
};

void tst_packets::emptyPayloadTcpFrame()
{
    packetTcp p(qint8(110), qint8(0), quint8(7), quint8(3), QByteArray());
    const QByteArray frame = p.toFrame();
    // The leading length does not count itself: 3 bytes of magic, 5 single-byte fields, 4 bytes of
    // compressed length and 4 bytes of payload make 16, so the whole frame is 20 bytes.
    const QByteArray expected = QByteArray::fromHex("00000010"   // 16 bytes follow
                                                    "4b564c"     // KVL
                                                    "07"         // clientPN
                                                    "6e"         // code 110
                                                    "00"         // subcode
                                                    "00"         // flag
                                                    "03"         // clientId
                                                    "00000004"   // compressed length
                                                    "00000000"); // qCompress of nothing
    QCOMPARE(frame.size(), 20);
    QCOMPARE(frame.toHex(), expected.toHex());
}

void tst_packets::tcpFrameRoundTrip_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("text") << QByteArray("{\"Login\":\"x\"}");
    QTest::newRow("one byte") << QByteArray("a");
    QTest::newRow("large") << QByteArray(200000, 'z');
    // Zero bytes at the start and in the middle show up code that would treat the payload as a C
    // string.
    QTest::newRow("binary") << QByteArray::fromHex("00ff00ff10203040");
}

void tst_packets::tcpFrameRoundTrip()
{
    QFETCH(QByteArray, payload);
    // 200 and 254 do not fit a signed byte; read back as signed they would come out as -56 and -2,
    // so the comparisons below also check that both fields are unsigned.
    packetTcp p(qint8(4), qint8(9), quint8(200), quint8(254), payload);
    const QByteArray frame = p.toFrame();

    QDataStream in(frame);
    in.setVersion(QDataStream::Qt_5_2);
    // The reader of packetTcp starts at the magic, so the frame length has to be taken off the
    // stream first. Without this, its four bytes would be read as the start of the magic.
    qint32 length = 0;
    in >> length;
    QCOMPARE(length, frame.size() - 4);
    packetTcp q;
    in >> q;
    QVERIFY(q.hasValidMagic());
    QCOMPARE(int(q.code), 4);
    QCOMPARE(int(q.subcode), 9);
    QCOMPARE(int(q.clientPN), 200);
    QCOMPARE(int(q.clientId), 254);
    QCOMPARE(q.payload, payload);
    // The compressed payload is the qCompress form: qUncompress reads it back.
    QCOMPARE(qUncompress(frame.mid(16)), payload);
}

void tst_packets::tcpReaderToleratesBadPayload()
{
    // Magic "XYZ" and a payload that is not zlib: read, payload empty, magic reported as bad.
    const QByteArray body = QByteArray::fromHex("58595a"
                                                "01"
                                                "05"
                                                "00"
                                                "00"
                                                "02"
                                                "00000008"
                                                "00000010deadbeef");
    // The body has no leading frame length because the reader begins at the magic. The payload
    // field itself is well formed, 8 bytes announced and 8 present; only its content, a declared
    // size of 16 followed by deadbeef, cannot be inflated.
    QDataStream in(body);
    packetTcp q;
    in >> q;
    // The header fields are still filled in when the payload is bad, so a caller has to ask
    // hasValidMagic() itself; reading does not stop at a wrong magic.
    QVERIFY(!q.hasValidMagic());
    QCOMPARE(int(q.code), 5);
    QVERIFY(q.payload.isEmpty());
}

void tst_packets::emptyPayloadDatagram()
{
    packetUdp p(qint8(2), qint8(0), quint8(1), quint8(9), QByteArray());
    // The arguments are the send interval, the ping time, the part numbers wanted and the part
    // size. An empty list of part numbers means all parts.
    const QList<QByteArray> parts = p.toDatagrams(5, 30, {}, 1000);
    QCOMPARE(parts.size(), 1);
    const QByteArray expected = QByteArray::fromHex("4b564c"   // KVL
                                                    "01"       // clientPN
                                                    "02"       // code
                                                    "00"       // subcode
                                                    "00"       // flag
                                                    "09"       // clientId
                                                    "0001"     // count
                                                    "05"       // send interval
                                                    "1e"       // ping time 30
                                                    "0000"     // part number
                                                    "0004"     // len
                                                    "00000004" // len again
                                                    "00000000");
    // Even an empty payload produces one datagram: the 20-byte header and the 4 zero bytes of its
    // length.
    QCOMPARE(parts.first().size(), 24);
    QCOMPARE(parts.first().toHex(), expected.toHex());
}

void tst_packets::datagramPartCounts_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("partSize");
    QTest::addColumn<QList<int>>("lengths");
    // The empty payload compresses to 4 bytes; one byte "a" compresses to 13 bytes.
    const int oneByte = PacketCodec::compress(QByteArray("a")).size();
    // 13 is 4 bytes of length, 2 of zlib header, 3 of deflate data and 4 of checksum. The part
    // lengths in the rows below are worked out from this number, so it is checked first.
    QCOMPARE(oneByte, 13);
    // 4 bytes in parts of 2 give exactly two parts; a count computed as size / partSize + 1 would
    // announce a third, empty one.
    QTest::newRow("exactly 2s: two full parts") << QByteArray() << 2 << QList<int>{2, 2};
    QTest::newRow("2s+1: three parts, last of one byte")
        << QByteArray("a") << 6 << QList<int>{6, 6, 1};
    QTest::newRow("fits one part") << QByteArray("a") << 1000 << QList<int>{13};
}

// Reads the part header field by field instead of through packetUdp, then joins the parts in list
// order. The rows fix the part count, and the joined bytes must still inflate to the payload.
void tst_packets::datagramPartCounts()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, partSize);
    QFETCH(QList<int>, lengths);
    packetUdp p(qint8(4), quint8(3), payload);
    const QList<QByteArray> parts = p.toDatagrams(0, 0, {}, partSize);
    QCOMPARE(parts.size(), lengths.size());
    QByteArray joined;
    for (int n = 0; n < parts.size(); ++n) {
        const QByteArray &d = parts.at(n);
        QCOMPARE(d.size(), packetUdp::headerSize + lengths.at(n));
        // Skips the 3 bytes of magic and the 5 single-byte fields, so the stream starts at the
        // part count.
        QDataStream in(d.mid(8));
        quint16 count = 0, number = 0, len = 0;
        qint8 interval = 0, ping = 0;
        // The length is sent twice, first in 16 bits and then in 32, and both must hold the length
        // of this part, not of the whole message.
        quint32 len2 = 0;
        in >> count >> interval >> ping >> number >> len >> len2;
        QCOMPARE(int(count), lengths.size());
        QCOMPARE(int(number), n);
        QCOMPARE(int(len), lengths.at(n));
        QCOMPARE(int(len2), lengths.at(n));
        joined += d.mid(packetUdp::headerSize);
    }
    QCOMPARE(joined.size(), std::accumulate(lengths.cbegin(), lengths.cend(), 0));
    QCOMPARE(qUncompress(joined), payload);
}

void tst_packets::datagramPartSelection()
{
    // A message of three parts; asking for parts 1 and 7 gives part 1 only.
    packetUdp p(qint8(4), quint8(3), QByteArray("a"));
    // 13 compressed bytes in parts of 6 make parts 0, 1 and 2. Part 7 does not exist and is passed
    // over without an error or an empty datagram.
    const QList<QByteArray> parts = p.toDatagrams(0, 0, {1, 7}, 6);
    QCOMPARE(parts.size(), 1);
    // Bytes 12 and 13 of a datagram hold the part number: 8 bytes of common header, 2 of count,
    // then one each for interval and ping time. A selected part keeps its number in the full
    // message.
    QCOMPARE(parts.first().mid(12, 2).toHex(), QByteArray("0001"));
}

void tst_packets::changedPayloadIsCompressedAgain()
{
    // The compressed payload is made once per message and reused by resends of some parts; a
    // payload changed in place, replaced, or copied into another packet must never send stale
    // bytes.
    packetUdp p(qint8(4), quint8(3), QByteArray(3000, 'a'));
    const QList<QByteArray> all = p.toDatagrams(0, 0, {}, 6);
    // Asking for one part must give the same datagram, header included, as the full send did;
    // otherwise a resent part would not fit those the receiver already holds.
    QCOMPARE(p.toDatagrams(0, 0, {2}, 6), QList<QByteArray>{all.at(2)});

    // The payload is still 3000 bytes after this write, so a check of its size alone would not
    // notice that the compressed bytes are out of date.
    p.payload[0] = 'b';
    QByteArray joined;
    for (const QByteArray &d : p.toDatagrams(0, 0, {}, 1000))
        joined += d.mid(packetUdp::headerSize);
    QCOMPARE(qUncompress(joined), p.payload);

    p.payload = QByteArray("other");
    joined.clear();
    for (const QByteArray &d : p.toDatagrams(0, 0, {}, 1000))
        joined += d.mid(packetUdp::headerSize);
    QCOMPARE(qUncompress(joined), QByteArray("other"));

    // The copy is taken after p has been compressed, so it may start out with p's compressed
    // bytes; the append must make them invalid for the copy.
    packetUdp copy(p);
    copy.payload.append('!');
    joined.clear();
    for (const QByteArray &d : copy.toDatagrams(0, 0, {}, 1000))
        joined += d.mid(packetUdp::headerSize);
    QCOMPARE(qUncompress(joined), QByteArray("other!"));
}

void tst_packets::datagramHeaderReader()
{
    // Only the 8 common bytes and the part count are given, which is enough for the fields
    // compared below. 9c is 156 unsigned and 156 - 256 = -100 as a signed byte.
    const QByteArray d = QByteArray::fromHex("4b564c"
                                             "2a"
                                             "9c"
                                             "05"
                                             "00"
                                             "11"
                                             "0001");
    QDataStream in(d);
    packetUdp q;
    in >> q;
    QVERIFY(q.hasValidMagic());
    QCOMPARE(int(q.clientPN), 42);
    QCOMPARE(int(q.code), -100);
    QCOMPARE(int(q.subcode), 5);
    QCOMPARE(int(q.clientId), 17);
}

void tst_packets::negativeCodesAsSignedBytes_data()
{
    // The expected byte is 256 plus the code: -100 gives 156, which is 9c, and -116 gives 140,
    // which is 8c.
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("byte");
    QTest::newRow("-100") << -100 << QByteArray("9c");
    QTest::newRow("-106") << -106 << QByteArray("96");
    QTest::newRow("-112") << -112 << QByteArray("90");
    QTest::newRow("-116") << -116 << QByteArray("8c");
}

void tst_packets::negativeCodesAsSignedBytes()
{
    QFETCH(int, code);
    QFETCH(QByteArray, byte);
    packetTcp p(qint8(code), quint8(1), QByteArray());
    // The code is at offset 8 in a TCP frame, after the 4-byte length, the magic and clientPN. A
    // datagram has no leading length, so there it is at offset 4.
    QCOMPARE(p.toFrame().mid(8, 1).toHex(), byte);
    packetUdp u(qint8(code), quint8(1), QByteArray());
    QCOMPARE(u.toDatagrams(0, 0, {}, 1000).first().mid(4, 1).toHex(), byte);
}

void tst_packets::partSizeZeroMeansDefault()
{
    // A part size of 0 would divide by zero; it means the default of 1000.
    packetUdp p(qint8(4), quint8(1), QByteArray(5000, 'q'));
    const auto zero = p.toDatagrams(0, 0, {}, 0);
    const auto deflt = p.toDatagrams(0, 0, {}, 1000);
    QCOMPARE(zero, deflt);
    // setPartSize is static and treats 0 like toDatagrams does: the stored value becomes 1000
    // rather than 0.
    packetUdp::setPartSize(0);
    QCOMPARE(packetUdp::partSize(), 1000);
    packetUdp::setPartSize(500);
    QCOMPARE(packetUdp::partSize(), 500);
    // The part size belongs to the class, not to a packet, so it would stay at 500 for the tests
    // that run after this one.
    packetUdp::setPartSize(1000);
}

void tst_packets::oversizedDeclaredPayloadIsRefused()
{
    // A compressed payload that declares 2 GiB must not be inflated (nor allocated).
    QByteArray forged = qCompress(QByteArray(100, 'x'), 9);
    // The first four bytes are the big-endian uncompressed size, here 0x7fffffff. The zlib stream
    // behind them is left intact and would inflate to 100 bytes, so an empty payload can only come
    // from the declared size being refused.
    forged[0] = char(0x7f);
    forged[1] = char(0xff);
    forged[2] = char(0xff);
    forged[3] = char(0xff);
    QByteArray body = QByteArray::fromHex("4b564c"
                                          "01"
                                          "04"
                                          "00"
                                          "00"
                                          "02");
    QDataStream out(&body, QIODevice::Append);
    // QDataStream writes a QByteArray as a 32-bit length and then its bytes, which is exactly the
    // payload field of the frame. Append mode keeps the 8 header bytes already in the body.
    out << forged;
    QDataStream in(body);
    packetTcp q;
    in >> q;
    QVERIFY(q.payload.isEmpty());
}

namespace {

// The same size and seed give the same bytes on each run, so a failing row can be repeated. The
// array may start uninitialized because the loop writes all n bytes.
QByteArray noiseBytes(int n, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray bytes(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        bytes[i] = char(gen.bounded(256));
    return bytes;
}

// Rows of a list page: the answer that dominates the traffic.
QByteArray listPage(int rows)
{
    QStringList out;
    // Row 1, for example, becomes 50001||,ORD-00007||,2459001||,2||,1.50||,2.00. A row is at least
    // 45 characters long, and rows are joined with ||: without one at the end.
    for (int r = 0; r < rows; ++r)
        out << QStringLiteral("%1||,ORD-%2||,2459%3||,%4||,%5.50||,%6.00")
                   .arg(r + 50000)
                   .arg(r * 7 % 99999, 5, 10, QLatin1Char('0'))
                   .arg(r % 1000, 3, 10, QLatin1Char('0'))
                   .arg(r % 13 + 1)
                   .arg(r % 97)
                   .arg((r % 13 + 1) * (r % 97));
    return out.join(QStringLiteral("||:")).toUtf8();
}

// Rebuilds the compressed payload from all the parts. Plain appending is enough because
// toDatagrams returns the parts in the order of their numbers.
QByteArray joinedParts(const packetUdp &p)
{
    QByteArray joined;
    for (const QByteArray &d : p.toDatagrams(0, 0, {}, 1000))
        joined += d.mid(packetUdp::headerSize);
    return joined;
}

} // namespace

void tst_packets::answersReadByQUncompress_data()
{
    // The values streamed into a row must have exactly the column's type, hence the qint8 casts on
    // the codes; a plain int would be rejected by Qt Test when the row is added.
    QTest::addColumn<qint8>("code");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("empty answer") << qint8(110) << QByteArray();
    QTest::newRow("error word") << qint8(-4) << QByteArray("errorAccessingDatabase");
    QTest::newRow("list page of 500 rows") << qint8(4) << listPage(500);
    QTest::newRow("record read, Cyrillic text")
        << qint8(5) << QStringLiteral("1||,Заказ №7||,Москва||,12.5").toUtf8();
    QTest::newRow("file part, incompressible") << qint8(30) << noiseBytes(70000, 7);
    QTest::newRow("long run of one byte") << qint8(4) << QByteArray(3 * 1024 * 1024, 'z');
    QTest::newRow("template, incompressible, 3 MiB")
        << qint8(20) << noiseBytes(3 * 1024 * 1024, 11);
    QTest::newRow("JSON login answer")
        << qint8(1) << QByteArray("{\"Accept\":\"1\",\"Storage\":\"\",\"User\":\"admin\"}");
    // left() returns the whole array when it is shorter than asked, so the page must be longer
    // than the limit for these boundary rows to mean anything. 200 rows come to more than 9,500
    // bytes.
    QTest::newRow("list page as large as the small state takes")
        << qint8(4) << listPage(200).left(PacketCodec::smallPayloadBytes);
    QTest::newRow("list page one byte larger")
        << qint8(4) << listPage(200).left(PacketCodec::smallPayloadBytes + 1);
    QTest::newRow("list page as large as the tiny state takes")
        << qint8(4) << listPage(200).left(PacketCodec::tinyPayloadBytes);
    QTest::newRow("list page one byte larger than that")
        << qint8(4) << listPage(200).left(PacketCodec::tinyPayloadBytes + 1);
    QTest::newRow("noise as large as the tiny state takes")
        << qint8(4) << noiseBytes(PacketCodec::tinyPayloadBytes, 9);
}

void tst_packets::answersReadByQUncompress()
{
    // Every answer leaves the server through one of the two writers; a client reads both with
    // qUncompress (4-byte big-endian length, then a zlib stream). The same payload twice in a
    // row checks that the kept compressor state is reset between messages.
    QFETCH(qint8, code);
    QFETCH(QByteArray, payload);
    for (int round = 0; round < 2; ++round) {
        // Both packets are built anew in each round, so compressed bytes kept inside a packet
        // cannot carry over; what lasts from one round to the next is the compressor's own state.
        const QByteArray frame = packetTcp(code, qint8(0), quint8(7), quint8(3), payload).toFrame();
        QCOMPARE(qUncompress(frame.mid(16)), payload);
        const QByteArray joined = joinedParts(packetUdp(code, quint8(3), payload));
        // The prefix is compared as hex text: the 22 bytes of "errorAccessingDatabase" must give
        // 00000016, and an empty payload 00000000.
        QCOMPARE(joined.left(4).toHex(),
                 QByteArray::number(payload.size(), 16).rightJustified(8, '0'));
        QCOMPARE(qUncompress(joined), payload);
        // The two writers must agree byte for byte, not just inflate to the same payload.
        QCOMPARE(joined, frame.mid(16));
    }
}

void tst_packets::smallAnswersCompressAsWell_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("acknowledgement") << QByteArray("110");
    QTest::newRow("error word") << QByteArray("errorAccessingDatabase");
    QTest::newRow("list page of 20 rows") << listPage(20);
    QTest::newRow("list page of 2 KiB") << listPage(200).left(PacketCodec::smallPayloadBytes);
    QTest::newRow("noise of 2 KiB") << noiseBytes(PacketCodec::smallPayloadBytes, 3);
    QTest::newRow("a ping's time") << QByteArray("1765932123456");
    QTest::newRow("record read") << QByteArray("D||;order17||,Acme");
    QTest::newRow("list page of 256 bytes") << listPage(20).left(PacketCodec::tinyPayloadBytes);
    QTest::newRow("noise of 256 bytes") << noiseBytes(PacketCodec::tinyPayloadBytes, 5);
}

void tst_packets::smallAnswersCompressAsWell()
{
    // Small and tiny payloads have a deflate state of their size: what it makes is no larger
    // (within a few bytes) than zlib's default state at the same level makes.
    QFETCH(QByteArray, payload);
    const QByteArray small = PacketCodec::compress(payload);
    QCOMPARE(qUncompress(small), payload);
    // Both sides carry the same 4-byte length in front, so the allowance of 4 bytes applies to the
    // zlib streams alone.
    QVERIFY2(small.size() <= qCompress(payload, PacketCodec::answerLevel).size() + 4,
             qPrintable(QStringLiteral("%1 bytes against %2")
                            .arg(small.size())
                            .arg(qCompress(payload, PacketCodec::answerLevel).size())));
}

void tst_packets::largeIncompressibleAnswersStored_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("stored");
    QTest::newRow("list pages, 1 MiB") << listPage(20000) << false;
    // One byte below the size from which payloads are sniffed, even pure noise goes through the
    // normal deflate path.
    QTest::newRow("noise just under the sniffing size")
        << noiseBytes(PacketCodec::sniffFrom - 1, 3) << false;
    QTest::newRow("noise, 1 MiB") << noiseBytes(1024 * 1024, 4) << true;
    // These two mixed rows fix that the beginning of the payload decides. Noise of sniffBytes
    // makes the whole answer stored although the text after it would shrink, and text in front
    // keeps it deflated although 1 MiB of noise follows.
    QTest::newRow("noise first, then text")
        << noiseBytes(PacketCodec::sniffBytes, 5) + listPage(20000) << true;
    QTest::newRow("text first, then noise") << listPage(5000) + noiseBytes(1024 * 1024, 6) << false;
}

void tst_packets::largeIncompressibleAnswersStored()
{
    // Deflate cannot shrink what an office template or a picture holds: from the sniffing size
    // on, such an answer goes out in stored blocks (about 5 bytes per 64 KiB more than the
    // payload) instead of being deflated for nothing. Readers inflate both the same way.
    QFETCH(QByteArray, payload);
    QFETCH(bool, stored);
    const QByteArray compressed = PacketCodec::compress(payload);
    QCOMPARE(qUncompress(compressed), payload);
    // Level 0 makes zlib copy the input into stored blocks, which gives the reference to compare
    // the automatic choice with.
    const QByteArray storedForm = PacketCodec::compress(payload, 0);
    QCOMPARE(qUncompress(storedForm), payload);
    // Upper bound for the stored form: 4 bytes of length, 6 of zlib header and checksum, and 5 per
    // block, counting blocks as small as 16 KiB. The + 1 covers the last, partly filled block. For
    // 1 MiB that allows 10 + 5 * 65 = 335 extra bytes.
    QVERIFY(storedForm.size() <= payload.size() + 4 + 6 + 5 * (payload.size() / 16384 + 1));
    // Stored means identical to the level 0 output, so a result that merely failed to shrink does
    // not count.
    QCOMPARE(compressed == storedForm, stored);
}

void tst_packets::compressorStateIsPerThread()
{
    // Project servers compress in their own threads at the same time: each thread's answers
    // must stay whole. Each thread compresses different pages, interleaved with the others.
    const QByteArray page = listPage(300);
    // Each thread writes only its own element. That works because QVector<bool> keeps a whole bool
    // per element, unlike the packed std::vector<bool>. No copy of this vector may exist while the
    // threads run, or operator[] would detach it under them.
    QVector<bool> good(4, false);
    QVector<QThread *> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads are running; good
        // and page are captured by reference and have to outlive them.
        threads << QThread::create([&, t] {
            bool ok = true;
            for (int i = 0; i < 40 && ok; ++i) {
                // The number at the end makes each payload unique, 2005 for thread 2 in round 5,
                // so bytes mixed in from another thread would show up in the comparison.
                const QByteArray payload = page + QByteArray::number(t * 1000 + i);
                ok = qUncompress(PacketCodec::compress(payload)) == payload;
                // A noise payload of 500 to 539 bytes follows each page of more than 14,000, so
                // the thread keeps switching between very different sizes.
                const QByteArray odd = noiseBytes(500 + i, quint32(t * 100 + i));
                ok = ok && qUncompress(PacketCodec::compress(odd)) == odd;
            }
            good[t] = ok;
        });
        threads.last()->start();
    }
    for (QThread *thread : threads) {
        // The threads only record a flag, and the main thread does the reporting. Waiting first
        // ensures that good[t] has been written before it is read, and that the QThread, which the
        // caller of create() owns, is finished when it is deleted.
        QVERIFY(thread->wait(30000));
        delete thread;
    }
    QCOMPARE(good, QVector<bool>(4, true));
}

void tst_packets::frameFromCompressedBytes_data()
{
    // The codes and ids are plain int columns so that rows can use bare literals; the test narrows
    // them to bytes when it builds the packets.
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("subcode");
    QTest::addColumn<int>("clientPN");
    QTest::addColumn<int>("clientId");
    QTest::addColumn<QByteArray>("payload");
    const QByteArray noise = incompressibleBytes(300 * 1024);
    QByteArray text;
    // The current size goes into each line, so the lines differ: the first says Customer 0 and the
    // second Customer 22. The text ends with a whole line, at or slightly above 300 KiB.
    while (text.size() < 300 * 1024)
        text += "Customer " + QByteArray::number(text.size()) + ", amount 17\n";
    QTest::newRow("empty payload") << 110 << 0 << 0 << 0 << QByteArray();
    QTest::newRow("small LAN answer") << 20 << 0 << 200 << 0 << QByteArray("20:hello");
    QTest::newRow("internet answer, negative code")
        << int(Enums::RC_ToClient) << -100 << 255 << 41 << QByteArray("no");
    QTest::newRow("large text") << 20 << 0 << 7 << 0 << text;
    QTest::newRow("large incompressible (stored blocks)") << 106 << 20 << 9 << 3 << noise;
}

void tst_packets::frameFromCompressedBytes()
{
    // A frame written from a packet's compressed bytes (compressed once, in a worker) is the
    // frame the TCP packet makes: the wire stays as it is.
    QFETCH(int, code);
    QFETCH(int, subcode);
    QFETCH(int, clientPN);
    QFETCH(int, clientId);
    QFETCH(QByteArray, payload);
    packetUdp packet(qint8(code), qint8(subcode), quint8(clientPN), quint8(clientId), payload);
    // The packet is compressed before its bytes are fetched, which is the order a worker thread
    // would follow before passing them on.
    packet.compress();
    const QByteArray compressed = packet.compressedBytes();
    // A UDP packet supplies the header fields for a TCP frame here. The head must already contain
    // the frame length and the compressed length, since only the compressed bytes are added after
    // it.
    const QByteArray frame = packetTcp::frameHead(packet, compressed) + compressed;
    QCOMPARE(frame,
             packetTcp(qint8(code), qint8(subcode), quint8(clientPN), quint8(clientId), payload)
                 .toFrame());
    // The head is the only copy made: the compressed bytes are the packet's own.
    QCOMPARE(compressed.constData(), packet.compressedBytes().constData());
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc file has to be
// included below because the class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_packets)
#include "tst_packets.moc"
