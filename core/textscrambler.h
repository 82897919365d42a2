#pragma once

// Scrambles texts and byte strings under a 64-bit key, and back. It hides texts from casual
// reading; it is NOT a cipher and protects no secret.
//
// Scrambled form: version byte 3, a flags byte (1 compressed, 2 checksum, 4 SHA-1), then the
// body chained with the key: one random byte, the integrity value (2-byte big-endian CRC-16
// X.25, or 20-byte SHA-1, or nothing), then the payload (clear, or qCompress form).
//
// After construction the key and the modes are only read, so one instance can be shared by
// threads. The last error is kept per calling thread.

#include <QByteArray>
#include <QString>

class TextScrambler
{
public:
    enum CompressionMode { CompressionAuto = 0, CompressionAlways = 1, CompressionNever = 2 };
    enum IntegrityProtectionMode { ProtectionNone = 0, ProtectionChecksum = 1, ProtectionHash = 2 };
    enum Error {
        ErrorNoError = 0,
        ErrorNoKeySet = 1,
        ErrorUnknownVersion = 2,
        ErrorIntegrityFailed = 3
    };

    // Unscrambled payloads above this size are refused (a forged size header or a zip bomb
    // must not make the process allocate without bound).
    static constexpr qint64 defaultMaxPayloadSize = 64 * 1024 * 1024;

    TextScrambler();
    explicit TextScrambler(quint64 key);

    void setKey(quint64 key);
    quint64 getKey() const { return key; }

    void setCompressionMode(CompressionMode mode) { compressionMode = mode; }
    CompressionMode getCompressionMode() const { return compressionMode; }
    void setProtectionMode(IntegrityProtectionMode mode) { protectionMode = mode; }
    IntegrityProtectionMode getProtectionMode() const { return protectionMode; }
    void setMaxPayloadSize(qint64 size) { maxPayloadSize = size; }

    // Error of the last scramble/unscramble call made by the calling thread.
    static Error lastError();

    QByteArray scrambleBytes(const QByteArray &bytes) const;
    QByteArray scrambleTextToBytes(const QString &text) const;
    QString scrambleText(const QString &text) const;
    QString scrambleBytesToText(const QByteArray &bytes) const;

    // Empty on failure; lastError() tells why. A compressed payload that is corrupt or would
    // exceed the payload cap counts as an integrity failure.
    QByteArray unscrambleBytes(const QByteArray &scrambled) const;
    QByteArray unscrambleTextToBytes(const QString &base64) const;
    QString unscrambleText(const QString &base64) const;
    QString unscrambleBytesToText(const QByteArray &scrambled) const;

private:
    void splitKey();

    quint64 key = 0;
    QByteArray keyBytes; // 8 bytes, least significant first; empty while no key is set
    CompressionMode compressionMode = CompressionAuto;
    IntegrityProtectionMode protectionMode = ProtectionChecksum;
    qint64 maxPayloadSize = defaultMaxPayloadSize;
};
