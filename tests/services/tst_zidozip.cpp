// Compressed text files: the committed structure file read back whole, round trips, and
// truncated, corrupt or oversized files that give an empty text and a warning.

#include "services/zidozip.h"
#include "tests/support/formfixture.h"

#include "model/omobject.h"

#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace {

// Builds the prefix that qCompress() puts before the zlib stream, the unpacked size in four
// big-endian bytes: 100 gives 00 00 00 64. Joined with mid(4) of a real result it makes a file
// whose claimed size differs from its content.
QByteArray bigEndianSize(quint32 size)
{
    QByteArray header(4, '\0');
    qToBigEndian(size, header.data());
    return header;
}

} // namespace

// Every row works in a fresh temporary folder made by init(). The tests use the compressed file
// from both sides: they compare its raw bytes with qCompress() and feed damaged bytes to the
// reader.
class tst_zidozip : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void structureFileReadsBack();
    void roundTrip_data();
    void roundTrip();
    void badFilesGiveEmptyText_data();
    void badFilesGiveEmptyText();
    void writeFailsOnAFolder();

private:
    std::unique_ptr<QTemporaryDir> dir;
    QString write(const QByteArray &bytes);
};

void tst_zidozip::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

QString tst_zidozip::write(const QByteArray &bytes)
{
    // Returns an empty path when the file cannot be opened. The QFile closes as it goes out of
    // scope, so the bytes are on disk before the caller reads the path.
    const QString path = dir->filePath(QStringLiteral("Zodi6_0.rst"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(bytes);
    return path;
}

void tst_zidozip::structureFileReadsBack()
{
    // The committed file was made by tools/make_structure from the readable fixture.
    const QString text = zidoZip::readCompressedText(FormFixture::path("Zodi6_0.rst"));
    QVERIFY(!text.isEmpty());
    const QJsonObject root = QJsonDocument::fromJson(text.toUtf8()).object();
    QCOMPARE(root, FormFixture::structure());

    QCOMPARE(root.value("ver").toString(), QStringLiteral("6.0"));
    QCOMPARE(root.value("OO").toObject().value("seq").toString(), QStringLiteral("1,2,3"));
    QStringList objects;
    QList<int> fieldCounts;
    for (const QJsonValue &value : root.value("OO").toObject().value("OL").toArray()) {
        omObject object(-1, QString(), -1);
        object.fromJson(value.toObject());
        objects << QStringLiteral("%1 %2").arg(object.id).arg(object.fullName());
        fieldCounts << object.fields.size();
    }
    QCOMPARE(objects, (QStringList{"1 Clients", "2 Payments", "3 Users"}));
    QCOMPARE(fieldCounts, (QList<int>{8, 5, 3}));

    QList<int> types;
    for (const QJsonValue &value : root.value("VF").toArray()) {
        // The loaded form belongs to the caller, and entries for which loadForm() gives null are
        // skipped. The list of types after the loop keeps this honest: a form that stopped loading
        // would be missing from the nine expected.
        std::unique_ptr<omForm> form(FormFixture::loadForm(value.toObject()));
        if (!form)
            continue;
        types << form->t;
        QCOMPARE(form->toJson(), value.toObject());
    }
    QCOMPARE(types, (QList<int>{1, 1, 2, 2, 2, 3, 4, 5, 6}));
}

void tst_zidozip::roundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ascii") << "{\"ver\": \"6.0\"}"
                           << "{\"ver\": \"6.0\"}";
    QTest::newRow("cyrillic") << QString::fromUtf8("Склад") << QString::fromUtf8("Склад");
    // The file holds all 7 bytes, as the raw comparison in roundTrip() shows, but the reader stops
    // at the NUL and returns "abc".
    QTest::newRow("up to the first NUL") << QString("abc") + QChar(0) + "def"
                                         << "abc";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("large") << QString(300000, QLatin1Char('x'))
                           << QString(300000, QLatin1Char('x'));
}

void tst_zidozip::roundTrip()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const QString path = dir->filePath(QStringLiteral("t.rst"));
    QVERIFY(zidoZip::writeCompressedText(path, text));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Pins the file format: the plain qCompress() result at level 9 with nothing added around it.
    // The empty text is checked only up to here, because the reader also returns an empty text for
    // a bad file.
    QCOMPARE(file.readAll(), qCompress(text.toUtf8(), 9));
    if (!text.isEmpty())
        QCOMPARE(zidoZip::readCompressedText(path), expected);
}

void tst_zidozip::badFilesGiveEmptyText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("maxSize");
    QTest::addColumn<QString>("message");
    const QByteArray good = qCompress(QByteArray(4000, 'a') + "tail", 9);
    const QString broken = QStringLiteral("truncated, corrupt");
    QTest::newRow("empty file") << QByteArray() << zidoZip::maxTextSize << broken;
    // The first four characters are taken as the size prefix, here 0x7b227665, a claim of about
    // two thousand million bytes.
    QTest::newRow("plain text") << QByteArray("{\"ver\": \"6.0\"}") << zidoZip::maxTextSize
                                << broken;
    QTest::newRow("header only") << good.left(4) << zidoZip::maxTextSize << broken;
    QTest::newRow("truncated stream")
        << good.left(good.size() / 2) << zidoZip::maxTextSize << broken;
    QByteArray corrupt = good;
    // Starting at 6 spares the size prefix of 4 bytes and the zlib header of 2, so the damage lies
    // in the compressed data. XOR with a non-zero value changes every byte it touches.
    for (int i = 6; i < corrupt.size(); i += 3)
        corrupt[i] = char(corrupt[i] ^ 0x5a);
    QTest::newRow("corrupt stream") << corrupt << zidoZip::maxTextSize << broken;
    // A header that claims 2 GiB is refused before anything is allocated.
    QTest::newRow("header claims 2 GiB")
        << bigEndianSize(0x7fffffff) + good.mid(4) << zidoZip::maxTextSize << broken;
    QTest::newRow("header claims 4 GiB")
        << bigEndianSize(0xffffffff) + good.mid(4) << zidoZip::maxTextSize << broken;
    // A stream that inflates beyond the cap while its header claims little.
    const QByteArray bomb = qCompress(QByteArray(1 << 20, '\0'), 9);
    // The header claims 100 bytes, which is within the cap of 65536, but the stream unpacks to
    // 1048576. Checking the header alone would let it through, so the cap must also hold while
    // inflating.
    QTest::newRow("inflates beyond the cap")
        << bigEndianSize(100) + bomb.mid(4) << qint64(64 * 1024) << broken;
    // 4096 bytes on disk are too many for a text of at most 100, so the file size alone decides,
    // with a message of its own.
    QTest::newRow("file larger than any text within the cap")
        << QByteArray(4096, 'x') << qint64(100) << QStringLiteral("too large");
}

void tst_zidozip::badFilesGiveEmptyText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, maxSize);
    QFETCH(QString, message);
    const QString path = write(bytes);
    // Must be set before the call. It also demands the warning: Qt Test fails the row when an
    // announced message does not appear.
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(QStringLiteral("^Compressed text file .*%1").arg(message)));
    QVERIFY(zidoZip::readCompressedText(path, maxSize).isEmpty());
}

void tst_zidozip::writeFailsOnAFolder()
{
    // A folder cannot be opened for writing, so the writer returns false. Reading a missing file
    // gives an empty text and a different warning from that for damaged content.
    QVERIFY(!zidoZip::writeCompressedText(dir->path(), QStringLiteral("x")));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^Compressed text file .*cannot be opened"));
    QVERIFY(zidoZip::readCompressedText(dir->filePath("missing.rst")).isEmpty());
}

QTEST_GUILESS_MAIN(tst_zidozip)
#include "tst_zidozip.moc"
