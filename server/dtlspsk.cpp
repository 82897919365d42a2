/*
 * Builds the pre-shared key and DTLS configuration for both ends; key() reads the setting anew on
 * each call, while listeners and associations keep the copy taken at construction.
 */
#include "server/dtlspsk.h"

#include "core/settings.h"

namespace DtlsPsk {

QByteArray identityHint()
{
    return QByteArrayLiteral("Zidobase");
}

QByteArray defaultKey()
{
    return QByteArrayLiteral("Zido60");
}

QByteArray keyFromHex(const QString &hex)
{
    const QString text = hex.trimmed();
    if (text.size() != 12)
        return QByteArray();
    // fromHex skips characters that are not hex digits: "1234-5678-9a" has the right length but
    // would give a five-byte key.
    for (const QChar c : text)
        if (!c.isDigit() && !(c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            return QByteArray();
    return QByteArray::fromHex(text.toLatin1());
}

QByteArray key()
{
    const QByteArray configured = keyFromHex(Settings::value(QStringLiteral("dtlsPsk")));
    return configured.isEmpty() ? defaultKey() : configured;
}

QList<QSslCipher> ciphers()
{
    QList<QSslCipher> result;
    const QList<QSslCipher> supported = QSslConfiguration::supportedCiphers();
    for (const QSslCipher &cipher : supported) {
        const QString name = cipher.name();
        // Only the start of the name is tested, since "PSK-" anywhere would also admit the DHE-PSK
        // suites.
        if (name.startsWith(QLatin1String("ECDHE-PSK-")) || name.startsWith(QLatin1String("PSK-")))
            result.append(cipher);
    }
    return result;
}

QSslConfiguration configuration()
{
    QSslConfiguration config = QSslConfiguration::defaultDtlsConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setProtocol(QSsl::DtlsV1_2OrLater);
    const QList<QSslCipher> suites = ciphers();
    // Without a PSK suite in the library, the default configuration's own list stays.
    if (!suites.isEmpty())
        config.setCiphers(suites);
    return config;
}

} // namespace DtlsPsk
