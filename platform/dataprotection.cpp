/*
 * Turns text into a prefixed, encrypted string and back with OpenSSL, using a key file in the
 * user's configuration folder. protect() may create that key, while decrypt(), which serves both
 * unprotect() and isProtected(), only reads it, so looking at a value never makes or replaces a
 * key. Both directions rely on the same byte order of nonce, cipher text and tag. The key is
 * loaded from disk when needed, under one mutex, and its stack copy is wiped after use.
 */
#include "platform/dataprotection.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

constexpr int keySize = 32;
constexpr int nonceSize = 12;
constexpr int tagSize = 16;

QMutex &keyMutex()
{
    static QMutex m;
    return m;
}

struct CipherCtx
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Loops because read() may deliver fewer bytes than asked for; a file that ends before size bytes
// counts as a failure.
bool readAll(int fd, unsigned char *buf, int size)
{
    int got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size_t(size - got));
        if (n <= 0)
            return false;
        got += int(n);
    }
    // The key file holds exactly the key.
    unsigned char extra;
    // Asking for one more byte proves the length: a 33-byte file fails here although its first 32
    // bytes were read.
    return ::read(fd, &extra, 1) == 0;
}

bool writeAll(int fd, const unsigned char *buf, int size)
{
    int put = 0;
    while (put < size) {
        const ssize_t n = ::write(fd, buf + put, size_t(size - put));
        if (n <= 0)
            return false;
        put += int(n);
    }
    // The key must be on disk before a value encrypted under it is handed out, since that value is
    // unreadable without it.
    return ::fsync(fd) == 0;
}

// Loads the user's key, making it when it does not exist. A key file of the wrong size is set
// aside (renamed with ".bad") and replaced, so passwords can still be stored.
bool loadKey(unsigned char key[keySize], bool create)
{
    QMutexLocker lock(&keyMutex());
    const QString path = DataProtection::keyFilePath();
    const QByteArray native = QFile::encodeName(path);
    // The second pass serves a lost race: when another process creates the file between the two
    // opens here, EEXIST leads back to reading that key.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            const bool ok = readAll(fd, key, keySize);
            ::close(fd);
            if (ok)
                return true;
            OPENSSL_cleanse(key, keySize);
            if (!create)
                return false;
            // QFile::rename() does not overwrite, so an earlier ".bad" file has to go first.
            QFile::remove(path + QStringLiteral(".bad"));
            if (!QFile::rename(path, path + QStringLiteral(".bad")))
                return false;
        } else if (!create) {
            return false;
        }
        QDir().mkpath(QFileInfo(path).absolutePath());
        // O_EXCL makes this fail on an existing file instead of overwriting a key that stored
        // values depend on.
        fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    S_IRUSR | S_IWUSR);
        if (fd < 0) {
            if (errno == EEXIST)
                continue; // made by another process meanwhile: read it
            return false;
        }
        bool ok = RAND_bytes(key, keySize) == 1 && writeAll(fd, key, keySize);
        ::close(fd);
        if (!ok) {
            OPENSSL_cleanse(key, keySize);
            // A partly written key left here would be rejected by the next load.
            QFile::remove(path);
        }
        return ok;
    }
    return false;
}

} // namespace

QString DataProtection::keyFilePath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/ZeroRevudaz/protection.key");
}

bool DataProtection::hasProtectedPrefix(const QString &stored)
{
    return stored.startsWith(prefix());
}

QString DataProtection::protect(const QString &plain)
{
    unsigned char key[keySize];
    if (!loadKey(key, true))
        return QString();
    const QByteArray data = plain.toUtf8();
    // An 8-byte password takes 12 + 8 + 16 = 36 bytes, which is 48 characters of base64 and 52
    // with the prefix.
    QByteArray out(nonceSize + data.size() + tagSize, Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(out.data());
    auto *body = nonce + nonceSize;
    // GCM must not see the same nonce twice under one key, so each call draws a new one; equal
    // passwords therefore give different texts.
    bool ok = RAND_bytes(nonce, nonceSize) == 1;
    CipherCtx c;
    int len = 0;
    ok = ok && c.ctx &&
         EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) == 1 &&
         EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key, nonce) == 1 &&
         EVP_EncryptUpdate(c.ctx, body, &len,
                           reinterpret_cast<const unsigned char *>(data.constData()),
                           data.size()) == 1 &&
         EVP_EncryptFinal_ex(c.ctx, body + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, tagSize, body + data.size()) == 1;
    OPENSSL_cleanse(key, keySize);
    // Empty means failure without ambiguity: even an empty password gives the prefix and 28
    // encoded bytes.
    if (!ok)
        return QString();
    return prefix() + QString::fromLatin1(out.toBase64());
}

bool DataProtection::decrypt(const QString &stored, QString *plain)
{
    if (!hasProtectedPrefix(stored))
        return false;
    // Invalid base64 yields an empty array here, which the size check below rejects.
    const QByteArray raw = QByteArray::fromBase64(stored.mid(prefix().size()).toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (raw.size() < nonceSize + tagSize)
        return false;
    unsigned char key[keySize];
    if (!loadKey(key, false))
        return false;
    const int bodySize = raw.size() - nonceSize - tagSize;
    const auto *nonce = reinterpret_cast<const unsigned char *>(raw.constData());
    const auto *body = nonce + nonceSize;
    QByteArray tag = raw.right(tagSize);
    QByteArray out(bodySize + 16, Qt::Uninitialized);
    auto *dst = reinterpret_cast<unsigned char *>(out.data());
    CipherCtx c;
    int len = 0, fin = 0;
    // The tag has to be set before the final step, which succeeds only when the cipher text
    // authenticates under this key.
    bool ok = c.ctx &&
              EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key, nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx, dst, &len, body, bodySize) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, dst + len, &fin) == 1;
    OPENSSL_cleanse(key, keySize);
    if (!ok) {
        // The update step has already written unauthenticated text into the buffer, so it is wiped
        // and never reaches the caller.
        OPENSSL_cleanse(out.data(), size_t(out.size()));
        return false;
    }
    *plain = QString::fromUtf8(out.constData(), len + fin);
    OPENSSL_cleanse(out.data(), size_t(out.size()));
    return true;
}

QString DataProtection::unprotect(const QString &stored)
{
    QString plain;
    if (decrypt(stored, &plain))
        return plain;
    return stored;
}

bool DataProtection::isProtected(const QString &stored)
{
    QString plain;
    return decrypt(stored, &plain);
}
