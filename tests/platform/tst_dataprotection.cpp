/*
 * Checks that protected passwords read back unchanged and that a value which does not authenticate
 * is returned as it stands. The tests share one key file under a temporary config folder; init
 * deletes it before each test and each data row, so each starts without a key and protect makes
 * one on demand. A stored value is the prefix dp1: followed by base64 text that can be read only
 * with the key it was made with.
 */
#include "platform/dataprotection.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

// Passwords are compared with QVERIFY so that a failure prints none.
class tst_DataProtection : public QObject
{
    Q_OBJECT
    QTemporaryDir config;

private slots:
    void initTestCase()
    {
        QVERIFY(config.isValid());
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    }

    void init() { QFile::remove(DataProtection::keyFilePath()); }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("plain");
        QTest::newRow("ascii") << QStringLiteral("s3cret-Pass");
        QTest::newRow("cyrillic and symbols") << QStringLiteral("пароль \"'<>&;|| 1");
        QTest::newRow("long") << QString(5000, QLatin1Char('x'));
        QTest::newRow("empty") << QString();
    }

    void roundTrip()
    {
        QFETCH(QString, plain);
        const QString stored = DataProtection::protect(plain);
        QVERIFY(stored.startsWith(QLatin1String("dp1:")));
        // Every string contains the empty string, so the check would fail on the empty row.
        if (!plain.isEmpty())
            QVERIFY(!stored.contains(plain));
        QVERIFY(DataProtection::isProtected(stored));
        QVERIFY(DataProtection::unprotect(stored) == plain);
    }

    void keyFileIsPrivateAndMadeOnce()
    {
        QVERIFY(!QFile::exists(DataProtection::keyFilePath()));
        const QString a = DataProtection::protect(QStringLiteral("one"));
        QFileInfo info(DataProtection::keyFilePath());
        QVERIFY(info.isFile());
        QCOMPARE(info.size(), qint64(32));
        // The mask keeps only the group and other bits, and none may be set; the owner's bits are
        // not compared.
        QCOMPARE(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther |
                                       QFile::WriteOther | QFile::ExeOther | QFile::ExeGroup),
                 QFile::Permissions());
        QFile f(DataProtection::keyFilePath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Read before the second protect call and compared after it, which shows that the call
        // reused the key instead of writing a new one.
        const QByteArray key = f.readAll();
        f.close();
        const QString b = DataProtection::protect(QStringLiteral("one"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == key); // never printed
        // A fresh nonce every time.
        QVERIFY(a != b);
        QVERIFY(DataProtection::unprotect(a) == DataProtection::unprotect(b));
    }

    // Values of older versions, and values that fail authentication, read as plain passwords.
    void legacyAndForeignValues_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("plain password") << QStringLiteral("oldPlain");
        QTest::newRow("prefix, not base64") << QStringLiteral("dp1:***");
        // Four base64 characters decode to just three bytes.
        QTest::newRow("prefix, too short") << QStringLiteral("dp1:AAAA");
        QTest::newRow("empty") << QString();
    }

    void legacyAndForeignValues()
    {
        QFETCH(QString, stored);
        // The two checks belong together: what isProtected denies, unprotect must hand back
        // unchanged.
        QVERIFY(!DataProtection::isProtected(stored));
        QVERIFY(DataProtection::unprotect(stored) == stored);
    }

    void tamperedValueFailsAuthentication()
    {
        const QString stored = DataProtection::protect(QStringLiteral("secret"));
        // Skips the four characters of the prefix, which are not part of the base64 text.
        QByteArray raw = QByteArray::fromBase64(stored.mid(4).toLatin1());
        // Flips a single bit. Length, prefix and encoding stay valid, so only authentication can
        // tell the value from a real one.
        raw[14] = char(raw[14] ^ 0x01);
        const QString tampered = QStringLiteral("dp1:") + QString::fromLatin1(raw.toBase64());
        QVERIFY(!DataProtection::isProtected(tampered));
        QVERIFY(DataProtection::unprotect(tampered) == tampered);
    }

    void otherUsersKeyCannotRead()
    {
        const QString stored = DataProtection::protect(QStringLiteral("secret"));
        QVERIFY(QFile::remove(DataProtection::keyFilePath()));
        // Called only for its side effect. The key file was just removed, so a different key is
        // made and the earlier value no longer authenticates.
        DataProtection::protect(QStringLiteral("x")); // makes a new key
        QVERIFY(!DataProtection::isProtected(stored));
    }

    void corruptKeyFileIsReplaced()
    {
        QFile f(DataProtection::keyFilePath());
        // init removes only the key file and no earlier test need have run, so the folder may not
        // exist yet.
        QDir().mkpath(QFileInfo(f).absolutePath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Five bytes where a key file has 32. protect must set this file aside under the .bad name
        // and still return a value that reads back.
        f.write("short");
        f.close();
        const QString stored = DataProtection::protect(QStringLiteral("secret"));
        QVERIFY(stored.startsWith(QLatin1String("dp1:")));
        QVERIFY(DataProtection::unprotect(stored) == QLatin1String("secret"));
        QCOMPARE(QFileInfo(DataProtection::keyFilePath()).size(), qint64(32));
        QVERIFY(QFile::exists(DataProtection::keyFilePath() + QStringLiteral(".bad")));
    }

    void readingNeverMakesAKey()
    {
        // Forty base64 characters decode to 30 bytes, well past the short row above. With no key
        // file the answer is false, and asking must not create one.
        QVERIFY(!DataProtection::isProtected(QStringLiteral("dp1:") + QString(40, 'A')));
        QVERIFY(!QFile::exists(DataProtection::keyFilePath()));
    }
};

QTEST_GUILESS_MAIN(tst_DataProtection)
#include "tst_dataprotection.moc"
