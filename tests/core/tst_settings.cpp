/*
 * Checks the manager's settings on their way from the text of Zodi6_0.ini to the members of
 * Settings and back. Every test or row gets a new program folder through Paths::setProgramDir(),
 * so the file is missing until a test writes raw text with writeIni() or one value with
 * Settings::setValue(). The test then calls load() or a loader for one group of values, and
 * compares the members or what is left in the file. The style sheet builder and the autostart
 * entry outlive a Settings object, so they are cleared between tests.
 */
#include "core/boundedzip.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/usefulfunctions.h"
#include "platform/autostart.h"
#include "platform/dataprotection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// Passwords are compared with QVERIFY, never QCOMPARE, so that a failure prints no password.
class tst_Settings : public QObject
{
    Q_OBJECT
    QTemporaryDir config;
    // Replaced by init(), which also removes the previous folder and the settings file in it.
    std::unique_ptr<QTemporaryDir> program;

    // Follows the current folder, so the result is good for the running test alone.
    QString iniPath() const { return program->path() + QStringLiteral("/Zodi6_0.ini"); }

    // Replaces the whole file with the bytes given. Going round QSettings leaves quoting, odd
    // numbers and bare commas exactly as a user might type them.
    void writeIni(const QByteArray &text)
    {
        QFile f(iniPath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    // Gives an empty array for a missing file as well as for an empty one; a test that has to tell
    // them apart asks QFile::exists() too.
    QByteArray iniBytes() const
    {
        QFile f(iniPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Lets one table of rows cover members of different types. qint64 holds every expected value,
    // and a misspelt name returns -999, which no row expects, so it fails instead of passing by
    // chance.
    static qint64 memberOf(const Settings &s, const QString &name)
    {
        if (name == QLatin1String("fontSize"))
            return s.fontSize;
        if (name == QLatin1String("wait"))
            return s.wait;
        if (name == QLatin1String("priority"))
            return s.priority;
        if (name == QLatin1String("delay"))
            return s.delay;
        if (name == QLatin1String("log"))
            return s.log;
        if (name == QLatin1String("tcp"))
            return s.tcp;
        if (name == QLatin1String("restart"))
            return s.restart;
        if (name == QLatin1String("ups"))
            return s.ups;
        if (name == QLatin1String("udp"))
            return s.udp;
        if (name == QLatin1String("loginLimit"))
            return s.loginLimit;
        if (name == QLatin1String("pageCacheMiB"))
            return s.pageCacheMiB;
        if (name == QLatin1String("relayTcpPort"))
            return s.relayTcpPort;
        if (name == QLatin1String("density"))
            return s.density;
        if (name == QLatin1String("toolButtonStyle"))
            return s.toolButtonStyle;
        if (name == QLatin1String("proxyType"))
            return s.proxyType;
        if (name == QLatin1String("proxyPort"))
            return s.proxyPort;
        return -999;
    }

    // Static, because the builder is called without an object and has nowhere else to leave what
    // it was given.
    static QString capturedArgs;
    // Stands in for the real style sheet builder: it joins its seven arguments with bars, so that
    // one comparison checks both their values and their order, and returns a fixed text that shows
    // it was called.
    static QString recordingBuilder(const QString &family, int size, const QString &color, int h,
                                    int d, const QString &m1, const QString &m2)
    {
        capturedArgs =
            QStringList{
                family, QString::number(size), color, QString::number(h), QString::number(d), m1,
                m2}
                .join(QLatin1Char('|'));
        return QStringLiteral("sheet");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(config.isValid());
        // Set before the first test, so that whatever is kept under XDG_CONFIG_HOME goes to a
        // temporary folder and not to the user's own.
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    }

    void init()
    {
        program = std::make_unique<QTemporaryDir>();
        QVERIFY(program->isValid());
        Paths::setProgramDir(program->path());
        // An autostart test that failed half way would leave its entry behind, and the tests that
        // expect autostart to be off would then fail as well.
        Autostart::remove(Settings::autostartName());
    }

    // Runs after failed tests too, so neither the folder override nor the recording builder
    // reaches the next test.
    void cleanup()
    {
        Paths::setProgramDir(QString());
        Settings::setStyleSheetBuilder(nullptr);
    }

    void firstStartCreatesFileWithLanguageOnly()
    {
        QVERIFY(!QFile::exists(iniPath()));
        Settings s;
        s.load();
        QVERIFY(QFile::exists(iniPath()));
        QSettings ini(iniPath(), QSettings::IniFormat);
        // load() adds the language and nothing else. The other defaults checked below live in
        // memory and do not get into the file.
        QCOMPARE(ini.allKeys(), QStringList{QStringLiteral("Lg")});
        QCOMPARE(ini.value(QStringLiteral("Lg")).toString(), QStringLiteral("ru"));
        QCOMPARE(s.language, QStringLiteral("ru"));
        QCOMPARE(s.fontFamily, QStringLiteral("Segoe UI Semilight"));
        QCOMPARE(s.color, QStringLiteral("#b0c4de"));
        QCOMPARE(s.lastPath, QDir::rootPath());
        QVERIFY(s.versions.isEmpty());
        QVERIFY(s.preventSleep);
        QVERIFY(!s.autostart);
        // The height depends on the fonts of the machine, so only its sign is checked. The icon is
        // a square 6 larger: a height of 17 gives 23 by 23.
        QVERIFY(s.fontHeight > 0);
        QCOMPARE(s.iconSize, QSize(s.fontHeight + 6, s.fontHeight + 6));
    }

    // The language a program that writes a project's text log takes is the one the manager's
    // load gives, read without writing the file.
    void folderLanguageIsTheManagers_data()
    {
        QTest::addColumn<QByteArray>("ini"); // empty: no settings file
        QTest::addColumn<QString>("language");
        QTest::newRow("no settings file") << QByteArray() << "ru";
        QTest::newRow("no language") << QByteArray("log=1\n") << "ru";
        QTest::newRow("Russian") << QByteArray("Lg=ru\n") << "ru";
        QTest::newRow("English") << QByteArray("Lg=en\n") << "en";
        QTest::newRow("another language") << QByteArray("Lg=de\n") << "de";
        // QSettings treats the General group of an INI file as having no group, so this Lg is the
        // same key as in the rows above.
        QTest::newRow("in the general group") << QByteArray("[General]\nLg=en\n") << "en";
    }

    void folderLanguageIsTheManagers()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, language);
        if (!ini.isEmpty())
            writeIni(ini);
        // Asked before load(), which writes the file on a first start and would hide a write made
        // by folderLanguage().
        QCOMPARE(Settings::folderLanguage(), language);
        // Nothing written: no file made, the file as it was.
        QCOMPARE(QFile::exists(iniPath()), !ini.isEmpty());
        QCOMPARE(iniBytes(), ini);
        Settings s;
        s.load();
        QCOMPARE(s.language, language);
        // Asked again now that load() may have written the file; the answer must not change.
        QCOMPARE(Settings::folderLanguage(), language);
    }

    // The panes' sizes read back as the window wrote them, and as a hand writes them without
    // quotes (which the settings file reads as a list).
    void paneSizesReadBack_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::newRow("as the window writes them") << QByteArray("MSplitter=\"206,737\"\n");
        // QSettings gives this value as a list of two strings, and toString() on such a list is
        // empty. The expected text shows that the entries are joined again with a comma.
        QTest::newRow("without quotes") << QByteArray("MSplitter=206,737\n");
    }

    void paneSizesReadBack()
    {
        QFETCH(QByteArray, ini);
        writeIni(ini);
        Settings s;
        s.load();
        QCOMPARE(s.paneSizes, QStringLiteral("206,737"));
        // The copy constructor carries the pane sizes, unlike the storages and the icon size in
        // copyAndAssignment().
        QCOMPARE(Settings(s).paneSizes, QStringLiteral("206,737"));
        // A second load() into the same object has to replace the earlier value.
        Settings::setValue(QStringLiteral("MSplitter"), QStringLiteral("210,733"));
        s.load();
        QCOMPARE(s.paneSizes, QStringLiteral("210,733"));
    }

    void presentLanguageIsKept()
    {
        writeIni("Lg=en\n");
        Settings s;
        s.load();
        QCOMPARE(s.language, QStringLiteral("en"));
        QCOMPARE(Settings::value(QStringLiteral("Lg")), QStringLiteral("en"));
        // The second argument comes back when the key is not in the file.
        QCOMPARE(Settings::value(QStringLiteral("nope"), QStringLiteral("dflt")),
                 QStringLiteral("dflt"));
    }

    void clampsAndDefaults_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("member");
        QTest::addColumn<qint64>("expected");
        // An empty line means that the key is absent. That case gives the default, here 9, and is
        // kept apart from a value that cannot be read.
        QTest::newRow("FS absent") << QByteArray() << "fontSize" << qint64(9);
        QTest::newRow("FS 4 gives 6") << QByteArray("FS=4") << "fontSize" << qint64(6);
        QTest::newRow("FS 25 gives 24") << QByteArray("FS=25") << "fontSize" << qint64(24);
        // The number is cut to 8 bits before the limits of 6 and 24 are applied: 262 - 256 = 6,
        // which is within them. Limiting first would give 24.
        QTest::newRow("FS 262 is 6 in 8 bits") << QByteArray("FS=262") << "fontSize" << qint64(6);
        // Letters read as 0 and are raised to the lower limit of 6, not set to the default of 9.
        // The wait rows follow the same pattern, with limits of 1 and 30.
        QTest::newRow("FS letters give 6") << QByteArray("FS=abc") << "fontSize" << qint64(6);
        QTest::newRow("FS 12 kept") << QByteArray("FS=12") << "fontSize" << qint64(12);
        QTest::newRow("wait absent") << QByteArray() << "wait" << qint64(5);
        QTest::newRow("wait 0 gives 1") << QByteArray("wait=0") << "wait" << qint64(1);
        QTest::newRow("wait 31 gives 30") << QByteArray("wait=31") << "wait" << qint64(30);
        QTest::newRow("wait letters give 1") << QByteArray("wait=x") << "wait" << qint64(1);
        QTest::newRow("priority absent") << QByteArray() << "priority" << qint64(6);
        // Priority is not moved to the nearest limit. A value outside the range falls back to 6,
        // so 0 gives 6 and not 1.
        QTest::newRow("priority 0 gives 6") << QByteArray("priority=0") << "priority" << qint64(6);
        QTest::newRow("priority 7 gives 6") << QByteArray("priority=7") << "priority" << qint64(6);
        // Cut to 32 bits, 4294967299 would be 3, a valid priority. It has to count as out of
        // range.
        QTest::newRow("priority 2^32+3 gives 6")
            << QByteArray("priority=4294967299") << "priority" << qint64(6);
        QTest::newRow("priority 3 kept") << QByteArray("priority=3") << "priority" << qint64(3);
        QTest::newRow("delay absent") << QByteArray() << "delay" << qint64(0);
        QTest::newRow("delay 6000 gives 5000")
            << QByteArray("delay=6000") << "delay" << qint64(5000);
        // Cut to 16 bits first: 70000 - 65536 = 4464, which is below the limit of 5000 and stays.
        // The row above, 6000, fits in 16 bits and is lowered to 5000.
        QTest::newRow("delay 70000 in 16 bits")
            << QByteArray("delay=70000") << "delay" << qint64(4464);
        QTest::newRow("log 1") << QByteArray("log=1") << "log" << qint64(1);
        // The text 1 turns this flag on; another number such as 2 does not count as true.
        QTest::newRow("log 2 is false") << QByteArray("log=2") << "log" << qint64(0);
        QTest::newRow("tcp absent") << QByteArray() << "tcp" << qint64(0);
        // This flag is stored the other way round: 0 in the file turns it on, while an absent key
        // leaves it off.
        QTest::newRow("tcp 0 is true") << QByteArray("tcp=0") << "tcp" << qint64(1);
        QTest::newRow("restart 1") << QByteArray("restart=1") << "restart" << qint64(1);
        QTest::newRow("restart 2 is false") << QByteArray("restart=2") << "restart" << qint64(0);
        QTest::newRow("ups absent") << QByteArray() << "ups" << qint64(1000);
        // Letters give 0 and not the default of 1000. The zero is kept in the member and dealt
        // with by effectiveUdpPartSize() where the value is used.
        QTest::newRow("ups letters give 0") << QByteArray("ups=x") << "ups" << qint64(0);
        QTest::newRow("ups 1400") << QByteArray("ups=1400") << "ups" << qint64(1400);
        QTest::newRow("udp absent") << QByteArray() << "udp" << qint64(91);
        QTest::newRow("udp 70000 in 16 bits") << QByteArray("udp=70000") << "udp" << qint64(4464);
        QTest::newRow("udp letters give 0") << QByteArray("udp=x") << "udp" << qint64(0);
        QTest::newRow("loginLimit absent") << QByteArray() << "loginLimit" << qint64(60);
        // Here 0 and letters mean the default of 60, unlike wait, where they end at the lower
        // limit. The upper limit is 3600 seconds.
        QTest::newRow("loginLimit 0 is the default")
            << QByteArray("loginLimit=0") << "loginLimit" << qint64(60);
        QTest::newRow("loginLimit letters are the default")
            << QByteArray("loginLimit=x") << "loginLimit" << qint64(60);
        QTest::newRow("loginLimit 90") << QByteArray("loginLimit=90") << "loginLimit" << qint64(90);
        QTest::newRow("loginLimit at most an hour")
            << QByteArray("loginLimit=99999") << "loginLimit" << qint64(3600);
        QTest::newRow("pageCacheMiB absent") << QByteArray() << "pageCacheMiB" << qint64(64);
        // Zero and negative sizes fall back to 64. The upper limit is 65536 MiB, which is 64 GiB.
        QTest::newRow("pageCacheMiB 0 is the default")
            << QByteArray("pageCacheMiB=0") << "pageCacheMiB" << qint64(64);
        QTest::newRow("pageCacheMiB negative is the default")
            << QByteArray("pageCacheMiB=-5") << "pageCacheMiB" << qint64(64);
        QTest::newRow("pageCacheMiB 256")
            << QByteArray("pageCacheMiB=256") << "pageCacheMiB" << qint64(256);
        QTest::newRow("pageCacheMiB at most 64 GiB")
            << QByteArray("pageCacheMiB=9999999999") << "pageCacheMiB" << qint64(65536);
        QTest::newRow("relayTcpPort absent") << QByteArray() << "relayTcpPort" << qint64(99);
        QTest::newRow("relayTcpPort 0 is the default")
            << QByteArray("relayTcpPort=0") << "relayTcpPort" << qint64(99);
        QTest::newRow("relayTcpPort 12099")
            << QByteArray("relayTcpPort=12099") << "relayTcpPort" << qint64(12099);
        QTest::newRow("Density absent") << QByteArray() << "density" << qint64(3);
        // Cut to 8 bits: 260 - 256 = 4.
        QTest::newRow("Density 260 in 8 bits")
            << QByteArray("Density=260") << "density" << qint64(4);
        QTest::newRow("Density letters give 0")
            << QByteArray("Density=x") << "density" << qint64(0);
        QTest::newRow("IStyle absent") << QByteArray() << "toolButtonStyle" << qint64(2);
        QTest::newRow("IStyle 3") << QByteArray("IStyle=3") << "toolButtonStyle" << qint64(3);
        QTest::newRow("IStyle letters give 0")
            << QByteArray("IStyle=x") << "toolButtonStyle" << qint64(0);
        QTest::newRow("ProxyType absent") << QByteArray() << "proxyType" << qint64(2);
        QTest::newRow("ProxyType 1") << QByteArray("ProxyType=1") << "proxyType" << qint64(1);
        // Without ProxyType the other proxy keys are not looked at, so the port stays 0 although
        // the file names 8080.
        QTest::newRow("ProxyPort without ProxyType unread")
            << QByteArray("ProxyPort=8080") << "proxyPort" << qint64(0);
    }

    void clampsAndDefaults()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, member);
        QFETCH(qint64, expected);
        // For an absent key this leaves a blank line, which QSettings ignores.
        writeIni("Lg=en\n" + line + "\n");
        Settings s;
        s.load();
        QCOMPARE(memberOf(s, member), expected);
    }

    void allowedVersions_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QStringList>("expected");
        // The quotes make this one string. Split at the commas it gives " 6.0 ", an empty entry
        // and "6.1"; blanks are trimmed and the empty entry is dropped.
        QTest::newRow("blanks and two commas")
            << QByteArray("ZidoVer=\" 6.0 ,,6.1\"") << QStringList{"6.0", "6.1"};
        // Without quotes QSettings does the splitting and hands over a list. Both forms have to
        // end in the same two versions.
        QTest::newRow("unquoted list")
            << QByteArray("ZidoVer= 6.0 ,,6.1") << QStringList{"6.0", "6.1"};
        QTest::newRow("single") << QByteArray("ZidoVer=6.2") << QStringList{"6.2"};
        QTest::newRow("only commas") << QByteArray("ZidoVer=\",,\"") << QStringList{};
    }

    void allowedVersions()
    {
        QFETCH(QByteArray, line);
        QFETCH(QStringList, expected);
        writeIni("Lg=en\n" + line + "\n");
        Settings s;
        s.load();
        QCOMPARE(s.versions, expected);
    }

    // The relay endpoints: loopback DTLS endpoints and no TCP endpoint unless set; at most three
    // entries are kept.
    void relayEndpoints_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QStringList>("dtls");
        QTest::addColumn<QStringList>("tcp");
        // An absent key gives two loopback addresses for DTLS but no address for TCP.
        QTest::newRow("absent: the stand-in relay's loopback endpoints")
            << QByteArray() << QStringList{"127.0.0.1", "127.0.0.2"} << QStringList{};
        // One row may hold several lines of the file; the line break inside the text separates the
        // two keys.
        QTest::newRow("set lists")
            << QByteArray("relayDtls=\" 10.1.2.3 ,,127.0.0.3\"\nrelayTcp=127.0.0.5")
            << QStringList{"10.1.2.3", "127.0.0.3"} << QStringList{"127.0.0.5"};
        // The fourth address is dropped and the first three keep their order.
        QTest::newRow("four entries keep three")
            << QByteArray("relayDtls=\"127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4\"")
            << QStringList{"127.0.0.1", "127.0.0.2", "127.0.0.3"} << QStringList{};
        QTest::newRow("empty DTLS list stays empty")
            << QByteArray("relayDtls=") << QStringList{} << QStringList{};
    }

    void relayEndpoints()
    {
        QFETCH(QByteArray, line);
        QFETCH(QStringList, dtls);
        QFETCH(QStringList, tcp);
        writeIni("Lg=en\n" + line + "\n");
        Settings s;
        s.load();
        QCOMPARE(s.relayDtls, dtls);
        QCOMPARE(s.relayTcp, tcp);
        // The endpoints belong to what the copy constructor takes over.
        const Settings copy(s);
        QCOMPARE(copy.relayDtls, dtls);
    }

    void saveOptionsWritesTrimmedVersions()
    {
        writeIni("Lg=en\n");
        Settings s;
        s.load();
        // The blanks are there to be trimmed. saveOptions() has to clean the member itself as well
        // as the text it writes, and both are checked below.
        s.versions = QStringList{QStringLiteral(" 6.0 "), QStringLiteral("6.1")};
        s.log = true;
        s.restart = false;
        s.priority = 4;
        s.wait = 12;
        s.saveOptions();
        QCOMPARE(s.versions, (QStringList{"6.0", "6.1"}));
        QSettings ini(iniPath(), QSettings::IniFormat);
        // The versions go into the file as one string joined with commas, and the flags as 1 and
        // 0, the forms that load() reads back.
        QCOMPARE(ini.value(QStringLiteral("ZidoVer")).toString(), QStringLiteral("6.0,6.1"));
        QCOMPARE(ini.value(QStringLiteral("log")).toString(), QStringLiteral("1"));
        QCOMPARE(ini.value(QStringLiteral("restart")).toString(), QStringLiteral("0"));
        QCOMPARE(ini.value(QStringLiteral("priority")).toString(), QStringLiteral("4"));
        QCOMPARE(ini.value(QStringLiteral("wait")).toString(), QStringLiteral("12"));
        // A fresh object holds nothing from the first one, so its values can only come from the
        // file.
        Settings back;
        back.load();
        QCOMPARE(back.versions, (QStringList{"6.0", "6.1"}));
        QVERIFY(back.log);
        QCOMPARE(int(back.wait), 12);
    }

    void autostartAddedAndRemoved()
    {
        writeIni("Lg=en\n");
        Settings s;
        s.load();
        QVERIFY(!s.autostart);
        s.autostart = true;
        // saveOptions() also brings the autostart entry in line with the flag: true adds the entry
        // here, false removes it further down.
        s.saveOptions();
        QVERIFY(Autostart::contains(QStringLiteral("ZeroRevudaz_startup")));
        QFile entry(Autostart::entryPath(QStringLiteral("ZeroRevudaz_startup")));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        // The program's path is expected in quotes, because a blank in it would otherwise split
        // the command in two.
        QVERIFY(QString::fromUtf8(entry.readAll())
                    .contains(QLatin1String("Exec=\"") + QCoreApplication::applicationFilePath() +
                              QLatin1String("\"")));
        QCOMPARE(Settings::autostartCommand(),
                 QLatin1Char('"') + QCoreApplication::applicationFilePath() + QLatin1Char('"'));
        // The flag has to be found again by an object that did not set it.
        Settings loaded;
        loaded.load();
        QVERIFY(loaded.autostart);
        loaded.autostart = false;
        loaded.saveOptions();
        QVERIFY(!Autostart::contains(QStringLiteral("ZeroRevudaz_startup")));
    }

    void storagesRoundTripProtected()
    {
        QList<fileStorage> list;
        fileStorage a;
        a.name = QStringLiteral("Yandex");
        a.type = 2;
        a.login = QStringLiteral("me@ya.ru");
        a.password = QStringLiteral("Storage-Secret-1");
        a.dir = QStringLiteral("/zido");
        a.ftpHost = QStringLiteral("ftp.example");
        a.ftpPort = 2121;
        list << a;
        fileStorage b;
        // The ampersand and the angle brackets have meaning in XML, so this name comes back whole
        // only if it is escaped when written. This storage also has no password.
        b.name = QStringLiteral("Drive & <co>");
        b.type = 3;
        list << b;
        Settings::setValue(QStringLiteral("SF"), Settings::encodeStorages(list));

        // Read with a plain QSettings, to look at the stored form before Settings decodes it.
        const QByteArray stored =
            QSettings(iniPath(), QSettings::IniFormat).value(QStringLiteral("SF")).toByteArray();
        const QByteArray xml = qUncompress(stored);
        QVERIFY(xml.startsWith("<r><st "));
        // The uncompressed text is searched, since compression alone would already hide the
        // password in the raw file. The file's own bytes are searched as well further down.
        QVERIFY(!xml.contains("Storage-Secret-1"));
        QVERIFY(xml.contains("p=\"dp1:"));
        QVERIFY(!iniBytes().contains("Storage-Secret-1"));

        Settings s;
        s.loadStorages();
        QCOMPARE(s.storages.size(), 2);
        QCOMPARE(s.storages[0].name, a.name);
        QCOMPARE(s.storages[0].type, 2);
        QCOMPARE(s.storages[0].login, a.login);
        QVERIFY(s.storages[0].password == a.password);
        QCOMPARE(s.storages[0].dir, a.dir);
        QCOMPARE(s.storages[0].ftpHost, a.ftpHost);
        QCOMPARE(int(s.storages[0].ftpPort), 2121);
        QCOMPARE(s.storages[1].name, b.name);
        QVERIFY(s.storages[1].password.isEmpty());
    }

    void storagesLegacyAndPartialElements()
    {
        // Four cases in one text: an element without fh and fp, a comment with loose text, an
        // element of another name that has the needed attributes, and one without d. The first and
        // third become storages, the others are passed over, so two are expected.
        const QByteArray xml =
            "<r><st n=\"old\" t=\"2\" l=\"u\" p=\"legacyPlainPw\" d=\"/d\"/>"
            "<!-- note -->text"
            "<other n=\"any name\" t=\"3\" l=\"\" p=\"\" d=\"\" fh=\"h\" fp=\"70000\"/>"
            "<st n=\"no dir\" t=\"2\" l=\"u\" p=\"x\"/></r>";
        Settings::setValue(QStringLiteral("SF"), qCompress(xml));
        Settings s;
        s.loadStorages();
        QCOMPARE(s.storages.size(), 2);
        QCOMPARE(s.storages[0].name, QStringLiteral("old"));
        QVERIFY(s.storages[0].password == QLatin1String("legacyPlainPw"));
        QVERIFY(s.storages[0].ftpHost.isEmpty());
        // Without fp the port is 0, and without fh the host is empty; neither makes the element
        // invalid.
        QCOMPARE(int(s.storages[0].ftpPort), 0);
        QCOMPARE(s.storages[1].name, QStringLiteral("any name"));
        // The port is cut to 16 bits: 70000 - 65536 = 4464.
        QCOMPARE(int(s.storages[1].ftpPort), 70000 % 65536);
        // The plain password was rewritten in the protected form.
        const QByteArray rewritten = qUncompress(
            QSettings(iniPath(), QSettings::IniFormat).value(QStringLiteral("SF")).toByteArray());
        QVERIFY(!rewritten.contains("legacyPlainPw"));
        // Reads the rewritten form, to show that the change of form kept both storages and the
        // password.
        Settings again;
        again.loadStorages();
        QCOMPARE(again.storages.size(), 2);
        QVERIFY(again.storages[0].password == QLatin1String("legacyPlainPw"));
    }

    void corruptCompoundValuesGiveEmptyLists_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("not compressed") << QByteArray("garbage bytes");
        // The first element is complete and the text breaks off after it. The list still has to be
        // empty, not hold the one storage read before the error.
        QTest::newRow("bad xml") << qCompress("<r><st n=\"a\" t=\"1\" l=\"\" p=\"\" d=\"\"/><r");
        // The first four bytes of qCompress() output give the uncompressed length. Here they are
        // replaced by a number close to 2 GiB, in front of the data for a text of four characters.
        QTest::newRow("lying length")
            << (QByteArray::fromHex("7fffffff") + qCompress("<r/>").mid(4));
        QTest::newRow("empty") << QByteArray();
    }

    void corruptCompoundValuesGiveEmptyLists()
    {
        QFETCH(QByteArray, value);
        // Both keys get the same bytes, so one row tests the XML loader and the JSON loader
        // together.
        Settings::setValue(QStringLiteral("SF"), value);
        Settings::setValue(QStringLiteral("EA"), value);
        Settings s;
        s.loadStorages();
        s.loadEmailAccounts();
        QVERIFY(s.storages.isEmpty());
        QVERIFY(s.emailAccounts.isEmpty());
    }

    void emailAccountsRoundTripProtected()
    {
        emailAccount a;
        a.email = QStringLiteral("bot@example.com");
        a.sender = QStringLiteral("Zido");
        a.smtp = QStringLiteral("smtp.example.com");
        a.enc = 1;
        a.password = QStringLiteral("Mail-Secret-2");
        a.port = 465;
        Settings::setValue(QStringLiteral("EA"), Settings::encodeEmailAccounts({a}));
        const QByteArray json = qUncompress(
            QSettings(iniPath(), QSettings::IniFormat).value(QStringLiteral("EA")).toByteArray());
        QVERIFY(json.startsWith("{\"EE\":[{"));
        // The JSON is written in compact form, and no value given above contains a blank, so one
        // found here would come from the layout.
        QVERIFY(!json.contains(' '));
        QVERIFY(!json.contains("Mail-Secret-2"));
        QVERIFY(!iniBytes().contains("Mail-Secret-2"));
        Settings s;
        s.loadEmailAccounts();
        QCOMPARE(s.emailAccounts.size(), 1);
        const emailAccount &b = s.emailAccounts.first();
        QCOMPARE(b.email, a.email);
        QCOMPARE(b.sender, a.sender);
        QCOMPARE(b.smtp, a.smtp);
        QCOMPARE(b.enc, 1);
        QVERIFY(b.password == a.password);
        QCOMPARE(int(b.port), 465);
    }

    void emailAccountsLegacyAndMissingMembers()
    {
        // The first account has an old plain password and lacks some members, the second has a
        // port that is a string, and the third has numbers far beyond any integer type.
        const QByteArray json = "{\"EE\":[{\"email\":\"a@b\",\"p\":\"legacyMailPw\",\"port\":587,"
                                "\"enc\":2},{\"port\":\"x\"},{\"port\":1e300,\"enc\":-1e300}]}";
        Settings::setValue(QStringLiteral("EA"), qCompress(json));
        Settings s;
        s.loadEmailAccounts();
        QCOMPARE(s.emailAccounts.size(), 3);
        QVERIFY(s.emailAccounts[0].password == QLatin1String("legacyMailPw"));
        // Converting a double that does not fit to an integer is undefined in C++, so numbers such
        // as 1e300 have to be caught before the conversion. They give 0.
        QCOMPARE(int(s.emailAccounts[2].port), 0);
        QCOMPARE(s.emailAccounts[2].enc, 0);
        QCOMPARE(int(s.emailAccounts[0].port), 587);
        QCOMPARE(s.emailAccounts[0].enc, 2);
        QVERIFY(s.emailAccounts[0].sender.isEmpty());
        QVERIFY(s.emailAccounts[1].email.isEmpty());
        // A port of the wrong JSON type counts as absent and gives 0; the account itself is kept.
        QCOMPARE(int(s.emailAccounts[1].port), 0);
        QCOMPARE(s.emailAccounts[1].enc, 0);
        // Loading has replaced the plain password in the file, as loadStorages() does for
        // storages.
        const QByteArray rewritten = qUncompress(
            QSettings(iniPath(), QSettings::IniFormat).value(QStringLiteral("EA")).toByteArray());
        QVERIFY(!rewritten.contains("legacyMailPw"));
    }

    void proxy()
    {
        Settings s;
        // No settings file exists yet, so there is no ProxyType and loadProxy() has to leave the
        // members as they are.
        s.proxyHost = QStringLiteral("kept");
        s.loadProxy();
        QCOMPARE(s.proxyHost, QStringLiteral("kept"));

        writeIni("ProxyType=3\nProxyHost=proxy.lan\nProxyPort=3128\nProxyLogin=bob\n"
                 "ProxyPwd=handWrittenPw\n");
        s.loadProxy();
        QCOMPARE(s.proxyType, 3);
        QCOMPARE(s.proxyHost, QStringLiteral("proxy.lan"));
        QCOMPARE(int(s.proxyPort), 3128);
        QCOMPARE(s.proxyLogin, QStringLiteral("bob"));
        QVERIFY(s.proxyPassword == QLatin1String("handWrittenPw"));
        // The hand-written password does not stay in the file in clear.
        QVERIFY(!iniBytes().contains("handWrittenPw"));
        // The value in the file now carries the dp1: mark, although loadProxy() was only asked to
        // read.
        QVERIFY(Settings::value(QStringLiteral("ProxyPwd")).startsWith(QLatin1String("dp1:")));
        // Reads the protected form back, where the first object had read the plain one.
        Settings again;
        again.loadProxy();
        QVERIFY(again.proxyPassword == QLatin1String("handWrittenPw"));
    }

    void mixedColour_data()
    {
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("mixed");
        // Each channel is averaged with white and rounded down. For #b0c4de: (176 + 255) / 2 = 215
        // or d7, (196 + 255) / 2 = 225 or e1, (222 + 255) / 2 = 238 or ee.
        QTest::newRow("default") << "#b0c4de"
                                 << "#d7e1ee";
        QTest::newRow("black") << "#000000"
                               << "#7f7f7f";
        QTest::newRow("not a colour mixes as black") << "nonsense"
                                                     << "#7f7f7f";
        // Eight digits put alpha first, so 80 is dropped and the colour is ff0000: red stays ff,
        // and the two zeros become 7f.
        QTest::newRow("alpha ignored") << "#80ff0000"
                                       << "#ff7f7f";
        QTest::newRow("named") << "white"
                               << "#ffffff";
    }

    void mixedColour()
    {
        QFETCH(QString, color);
        QFETCH(QString, mixed);
        QCOMPARE(Settings::mixedColorName(color), mixed);
    }

    void styleSheetPassesArgumentsInOrder()
    {
        Settings::setStyleSheetBuilder(&recordingBuilder);
        Settings s;
        s.fontFamily = QStringLiteral("DejaVu Sans");
        s.fontSize = 10;
        s.fontHeight = 17;
        s.density = 3;
        QCOMPARE(s.styleSheet(), QStringLiteral("sheet"));
        // The colour is the default, as load() was not called. The mixed colour fills the last two
        // places.
        QCOMPARE(capturedArgs, QStringLiteral("DejaVu Sans|10|#b0c4de|17|3|#d7e1ee|#d7e1ee"));
        Settings::setStyleSheetBuilder(nullptr);
        // Without a builder the style sheet is empty, and no call is made through the null
        // pointer.
        QVERIFY(s.styleSheet().isEmpty());
    }

    void copyAndAssignment()
    {
        Settings a;
        a.load();
        a.storages << fileStorage();
        a.emailAccounts << emailAccount();
        a.wait = 17;
        a.versions = QStringList{QStringLiteral("6.0")};
        // The copy takes plain values such as wait and versions. The storages, the email accounts
        // and the icon size start as in a new object; QSize(-1, -1) is a default QSize.
        Settings copy(a);
        QCOMPARE(int(copy.wait), 17);
        QCOMPARE(copy.versions, a.versions);
        QCOMPARE(copy.iconSize, QSize(-1, -1));
        QVERIFY(copy.storages.isEmpty());
        QVERIFY(copy.emailAccounts.isEmpty());

        Settings target;
        target.load();
        target.storages << fileStorage() << fileStorage();
        const QSize icon = target.iconSize;
        copy.wait = 9;
        // Assignment follows the same split: wait is taken over, while the target keeps its own
        // two storages and its icon size.
        target = copy;
        QCOMPARE(int(target.wait), 9);
        QCOMPARE(target.storages.size(), 2);
        QCOMPARE(target.iconSize, icon);
    }

    void displayValuesPushedToUtilities()
    {
        // Has to exist before load(), which passes the display values on to it.
        usefulFunctions uf;
        // Set before load() too, because the style sheet is built during that call.
        Settings::setStyleSheetBuilder(&recordingBuilder);
        writeIni("Lg=en\nDensity=4\nIStyle=3\nups=0\n");
        Settings s;
        s.load();
        QCOMPARE(uf.styleSheet, QStringLiteral("sheet"));
        QCOMPARE(uf.iconSize, s.iconSize);
        QCOMPARE(uf.toolButtonStyle, 3);
        QCOMPARE(int(uf.density), 4);
        // Twice the density, plus the font height, plus 2: with a font height of 17 this is 8 + 17
        // + 2 = 27.
        QCOMPARE(int(uf.rowHeight), 4 * 2 + s.fontHeight + 2);
        // "ups" 0 is kept as read but never reaches the datagram writer.
        QCOMPARE(int(s.ups), 0);
        QCOMPARE(int(uf.udpPartSize), 1000);
    }

    void unboundedValuesMadeSafeWhereUsed_data()
    {
        QTest::addColumn<int>("ups");
        QTest::addColumn<int>("partSize");
        // Zero stands for the default of 1000. Other sizes are held between 64 and 8192, so 1
        // becomes 64 and 65535, the largest a quint16 holds, becomes 8192.
        QTest::newRow("0 means the default") << 0 << 1000;
        QTest::newRow("1 raised") << 1 << 64;
        QTest::newRow("1000 kept") << 1000 << 1000;
        QTest::newRow("65535 capped") << 65535 << 8192;
    }

    void unboundedValuesMadeSafeWhereUsed()
    {
        QFETCH(int, ups);
        QFETCH(int, partSize);
        QCOMPARE(int(Settings::effectiveUdpPartSize(quint16(ups))), partSize);
        // The port has no limits of this kind: 0 is replaced by 91 and 1091 passes unchanged.
        QCOMPARE(int(Settings::effectiveUdpPort(0)), 91);
        QCOMPARE(int(Settings::effectiveUdpPort(1091)), 1091);
    }
};

QString tst_Settings::capturedArgs;

// Not the GUILESS form, because load() measures a font, and fonts need a GUI application object.
QTEST_MAIN(tst_Settings)
#include "tst_settings.moc"
