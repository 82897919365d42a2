/*
 * Turns bytes into a keyed, chained form and back. Scrambling compresses first, then prepends the
 * integrity value, then a random byte, and chains the result with the key. Unscrambling undoes
 * these steps in reverse order, guided by the flags byte in the data and not by the modes of the
 * instance. The text variants only add UTF-8 or Base64 conversion around scrambleBytes and
 * unscrambleBytes. A key must be set before either is called, otherwise the result is empty.
 */
#include "core/textscrambler.h"

#include "core/boundedzip.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QtEndian>
#include <QtGlobal>

namespace {

thread_local TextScrambler::Error tlsLastError = TextScrambler::ErrorNoError;

void setError(TextScrambler::Error e)
{
    tlsLastError = e;
}

quint16 crc16(const QByteArray &data)
{
    return qChecksum(data.constData(), uint(data.size()), Qt::ChecksumIso3309);
}

} // namespace

TextScrambler::TextScrambler() = default;

TextScrambler::TextScrambler(quint64 k)
{
    setKey(k);
}

void TextScrambler::setKey(quint64 k)
{
    key = k;
    splitKey();
}

// Byte i is taken from bit 8 * i upward, so key 0x0102030405060708 gives 08 07 06 05 04 03 02 01.
// The filled array also marks the key as set: an explicit key of 0 works, while a
// default-constructed object is refused.
void TextScrambler::splitKey()
{
    keyBytes.resize(8);
    for (int i = 0; i < 8; ++i)
        keyBytes[i] = char((key >> (8 * i)) & 0xff);
}

TextScrambler::Error TextScrambler::lastError()
{
    return tlsLastError;
}

QByteArray TextScrambler::scrambleBytes(const QByteArray &bytes) const
{
    if (keyBytes.isEmpty()) {
        setError(ErrorNoKeySet);
        qWarning("No key set.");
        return QByteArray();
    }

    QByteArray body = bytes;
    char flags = 0;
    if (compressionMode == CompressionAlways) {
        body = qCompress(body, 9);
        flags |= 0x01;
    } else if (compressionMode == CompressionAuto) {
        const QByteArray compressed = qCompress(body, 9);
        // qCompress puts a 4-byte length before the zlib stream, so short input often grows. The
        // clear body is then kept and the flag stays unset, as it does for equal sizes.
        if (compressed.size() < body.size()) {
            body = compressed;
            flags |= 0x01;
        }
    }

    // The integrity value covers the body as stored, so a compressed payload is checked before it
    // is decompressed.
    if (protectionMode == ProtectionChecksum) {
        char sum[2];
        qToBigEndian(crc16(body), sum);
        body.prepend(sum, 2);
        flags |= 0x02;
    } else if (protectionMode == ProtectionHash) {
        body.prepend(QCryptographicHash::hash(body, QCryptographicHash::Sha1));
        flags |= 0x04;
    }

    // As the first link of the chain, this byte influences each later one, so equal inputs
    // normally give different outputs.
    body.prepend(char(QRandomGenerator::global()->generate() & 0xff));

    // Each byte is mixed with a key byte and the scrambled byte before it. With key 1 the key
    // bytes are 01 00 00 and so on: a random byte 5A becomes 5B, and a following 41 becomes 41 ^
    // 00 ^ 5B = 1A.
    char previous = 0;
    for (int i = 0; i < body.size(); ++i) {
        body[i] = char(body.at(i) ^ keyBytes.at(i % 8) ^ previous);
        previous = body.at(i);
    }

    QByteArray result;
    result.reserve(body.size() + 2);
    result.append(char(3));
    result.append(flags);
    result.append(body);
    setError(ErrorNoError);
    return result;
}

QByteArray TextScrambler::scrambleTextToBytes(const QString &text) const
{
    return scrambleBytes(text.toUtf8());
}

QString TextScrambler::scrambleText(const QString &text) const
{
    return QString::fromLatin1(scrambleBytes(text.toUtf8()).toBase64());
}

QString TextScrambler::scrambleBytesToText(const QByteArray &bytes) const
{
    return QString::fromLatin1(scrambleBytes(bytes).toBase64());
}

QByteArray TextScrambler::unscrambleBytes(const QByteArray &scrambled) const
{
    if (keyBytes.isEmpty()) {
        setError(ErrorNoKeySet);
        qWarning("No key set.");
        return QByteArray();
    }
    if (scrambled.size() < 3)
        return QByteArray();
    if (scrambled.at(0) != char(3)) {
        setError(ErrorUnknownVersion);
        qWarning("Invalid version or not a cyphertext.");
        return QByteArray();
    }

    const char flags = scrambled.at(1);
    QByteArray body = scrambled.mid(2);
    char previous = 0;
    for (int i = 0; i < body.size(); ++i) {
        // The chain runs over scrambled bytes, so the value is saved before it is overwritten.
        const char current = body.at(i);
        body[i] = char(current ^ keyBytes.at(i % 8) ^ previous);
        previous = current;
    }
    body.remove(0, 1); // the random byte

    if (flags & 0x02) {
        if (body.size() < 2) {
            setError(ErrorIntegrityFailed);
            return QByteArray();
        }
        const quint16 stored = qFromBigEndian<quint16>(body.constData());
        body.remove(0, 2);
        if (stored != crc16(body)) {
            setError(ErrorIntegrityFailed);
            return QByteArray();
        }
    } else if (flags & 0x04) {
        // A SHA-1 digest has 20 bytes. An empty payload leaves exactly 20 and passes this test.
        if (body.size() < 20) {
            setError(ErrorIntegrityFailed);
            return QByteArray();
        }
        const QByteArray stored = body.left(20);
        body.remove(0, 20);
        if (stored != QCryptographicHash::hash(body, QCryptographicHash::Sha1)) {
            setError(ErrorIntegrityFailed);
            return QByteArray();
        }
    }

    if (flags & 0x01) {
        // The input may come from outside: decompress with a cap instead of qUncompress.
        bool ok = false;
        body = qUncompressBounded(body, maxPayloadSize, &ok);
        if (!ok) {
            setError(ErrorIntegrityFailed);
            return QByteArray();
        }
    }

    setError(ErrorNoError);
    return body;
}

QByteArray TextScrambler::unscrambleTextToBytes(const QString &base64) const
{
    // fromBase64 skips characters outside its alphabet by default, so line breaks in the text do
    // no harm.
    return unscrambleBytes(QByteArray::fromBase64(base64.toUtf8()));
}

QString TextScrambler::unscrambleText(const QString &base64) const
{
    return QString::fromUtf8(unscrambleTextToBytes(base64));
}

QString TextScrambler::unscrambleBytesToText(const QByteArray &scrambled) const
{
    return QString::fromUtf8(unscrambleBytes(scrambled));
}
