/*
 * Checks how a project's properties are read from Zodi6_0.ini in its folder: the defaults, the
 * limits put on numbers and the forms a stored password may have. Every test or row starts with an
 * empty folder named Shop, puts a file there or leaves it out, and reads the result back through
 * ProjectSettings. XDG_CONFIG_HOME is pointed at a temporary folder before the first test, which
 * keeps the run away from the user's own configuration.
 */
#include "core/projectsettings.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// Passwords are compared with QVERIFY so that a failure prints none.
class tst_ProjectSettings : public QObject
{
    Q_OBJECT
    QTemporaryDir config;
    // init() assigns a new folder here, and that removes the previous one together with its
    // settings file.
    std::unique_ptr<QTemporaryDir> root;
    QString project;

    // Writes the lines as they are, so that a test can give values QSettings itself would not
    // write. A QVERIFY that fails in here returns from this helper alone; the test is marked as
    // failed but goes on.
    void writeProperties(const QByteArray &lines)
    {
        QFile f(project + QStringLiteral("/Zodi6_0.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[Properties]\n" + lines);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(config.isValid());
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    }

    void init()
    {
        root = std::make_unique<QTemporaryDir>();
        // With no settings file the project's name comes from this last part of the path.
        project = root->path() + QStringLiteral("/Shop");
        QVERIFY(QDir().mkpath(project));
    }

    void missingFileGivesDefaults()
    {
        const dbOwn p = ProjectSettings::read(project);
        QCOMPARE(p.name, QStringLiteral("Shop"));
        QCOMPARE(p.pageSize, 500);
        QCOMPARE(p.type, 0);
        QCOMPARE(int(p.inactivity), 60);
        // An absent UsersObj gives -1, while one that is present but not a valid int gives 0, as
        // the rows of keys() show.
        QCOMPARE(p.usersObjId, -1);
        QVERIFY(!p.chat); // read from the file: absent "Chat" is false
        QVERIFY(p.password.isEmpty());
        QCOMPARE(p.port, 0);
        QCOMPARE(p.lastRelayIndex, 0);
    }

    void keys_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("expected");
        // Inactivity is held between 1 and 720: 0 is raised to 1 here and 1000 lowered to 720 in
        // the next row.
        QTest::newRow("Inactivity 0 gives 1") << QByteArray("Inactivity=0") << "inactivity"
                                              << "1";
        QTest::newRow("Inactivity 1000 gives 720") << QByteArray("Inactivity=1000") << "inactivity"
                                                   << "720";
        QTest::newRow("Inactivity 30 kept") << QByteArray("Inactivity=30") << "inactivity"
                                            << "30";
        // Letters read as 0 and are then raised to 1. The default of 60 is for an absent key.
        QTest::newRow("Inactivity letters give 1") << QByteArray("Inactivity=x") << "inactivity"
                                                   << "1";
        QTest::newRow("Chat true") << QByteArray("Chat=true") << "chat"
                                   << "1";
        QTest::newRow("PageSize") << QByteArray("PageSize=200") << "pageSize"
                                  << "200";
        QTest::newRow("Type") << QByteArray("Type=3") << "type"
                              << "3";
        QTest::newRow("UsersObj") << QByteArray("UsersObj=12") << "usersObjId"
                                  << "12";
        QTest::newRow("UsersObj none") << QByteArray("UsersObj=-1") << "usersObjId"
                                       << "-1";
        // A number past int's range is no id, never one wrapped into range (-1 would take the
        // project as having no users object, so every login in).
        QTest::newRow("UsersObj 2^32 - 1") << QByteArray("UsersObj=4294967295") << "usersObjId"
                                           << "0";
        // Cut to 32 bits, 4294967297 would become 1, which looks like a real id, and the next
        // row's -4294967297 would become -1. Both have to give 0.
        QTest::newRow("UsersObj 2^32 + 1") << QByteArray("UsersObj=4294967297") << "usersObjId"
                                           << "0";
        QTest::newRow("UsersObj -(2^32 + 1)") << QByteArray("UsersObj=-4294967297") << "usersObjId"
                                              << "0";
        QTest::newRow("UsersObj letters") << QByteArray("UsersObj=Users") << "usersObjId"
                                          << "0";
        QTest::newRow("UsersObjName") << QByteArray("UsersObjName=Staff") << "usersObjName"
                                      << "Staff";
        QTest::newRow("Login") << QByteArray("Login=admin") << "login"
                               << "admin";
        QTest::newRow("SN") << QByteArray("SN=Yandex") << "storageName"
                            << "Yandex";
        QTest::newRow("PortM") << QByteArray("PortM=5050") << "port"
                               << "5050";
        QTest::newRow("LMI") << QByteArray("LMI=2") << "lastRelayIndex"
                             << "2";
    }

    void keys()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QString, member);
        QFETCH(QString, expected);
        writeProperties(lines + "\n");
        const dbOwn p = ProjectSettings::read(project);
        // Turning each member into text lets one table cover numbers, the bool (true gives 1) and
        // strings. A member name missing from the map yields an empty string, which matches no
        // expected value.
        const QMap<QString, QString> got{
            {"inactivity", QString::number(p.inactivity)},
            {"chat", QString::number(p.chat)},
            {"pageSize", QString::number(p.pageSize)},
            {"type", QString::number(p.type)},
            {"usersObjId", QString::number(p.usersObjId)},
            {"usersObjName", p.usersObjName},
            {"login", p.login},
            {"storageName", p.storageName},
            {"port", QString::number(p.port)},
            {"lastRelayIndex", QString::number(p.lastRelayIndex)},
        };
        QCOMPARE(got.value(member), expected);
    }

    void passwordWrittenProtectedOnly()
    {
        ProjectSettings::writePassword(project, QStringLiteral("Project-Secret-3"));
        QFile f(project + QStringLiteral("/Zodi6_0.ini"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        QVERIFY(!text.contains("Project-Secret-3"));
        // QSettings writes a byte array as @ByteArray(...), so this finds the dp1: mark at the
        // very start of the stored value.
        QVERIFY(text.contains("@ByteArray(dp1:"));
        QVERIFY(ProjectSettings::read(project).password == QLatin1String("Project-Secret-3"));
    }

    void legacyCompressedPasswordStillReads()
    {
        {
            // The inner block ends the life of this object, whose destructor writes the file,
            // before read() opens it.
            QSettings s(project + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat);
            // The older form is the UTF-8 text compressed with qCompress(), without the dp1: mark.
            s.setValue(QStringLiteral("Properties/Dw"),
                       qCompress(QStringLiteral("старый").toUtf8()));
        }
        QVERIFY(ProjectSettings::read(project).password == QStringLiteral("старый"));
    }

    void emptyAndCorruptPasswords()
    {
        QVERIFY(ProjectSettings::readPassword(QByteArray()).isEmpty());
        QVERIFY(ProjectSettings::readPassword(QByteArray("not compressed at all")).isEmpty());
        // qUncompress() takes the first four bytes as the expected length, here close to 2 GiB,
        // with almost no data behind them. The result has to be an empty password.
        QVERIFY(ProjectSettings::readPassword(QByteArray::fromHex("7fffffff789c")).isEmpty());
        QVERIFY(ProjectSettings::storedPassword(QString()).isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_ProjectSettings)
#include "tst_projectsettings.moc"
