#pragma once

#include <QByteArray>
#include <QString>

// Per-user protection of passwords kept at rest (settings file, project settings).
//
// A random 32-byte key is kept in the user's configuration folder (mode 0600, made on first
// use). A protected value is the text "dp1:" followed by base64 of nonce (12 bytes), the
// AES-256-GCM cipher text and the tag (16 bytes). A value without the prefix, or one that fails
// authentication, is taken as a plain password written by an older version.
//
// Nothing here logs a password or the key.
class DataProtection
{
public:
    static QString protect(const QString &plain);
    // The plain password for a stored value: decrypted when it is protected and authenticates,
    // else the stored text itself.
    static QString unprotect(const QString &stored);
    // True when the value carries the protected prefix and decrypts under this user's key.
    static bool isProtected(const QString &stored);
    // True when the value carries the prefix (whether or not it decrypts).
    static bool hasProtectedPrefix(const QString &stored);

    // The key file: $XDG_CONFIG_HOME (or ~/.config)/ZeroRevudaz/protection.key.
    static QString keyFilePath();

    static QLatin1String prefix() { return QLatin1String("dp1:"); }

private:
    static bool decrypt(const QString &stored, QString *plain);
};
