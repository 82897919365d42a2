/*
 * Runs the autostart functions against a temporary config folder and checks the desktop entry they
 * write. The folder is set through XDG_CONFIG_HOME before the first test, so the user's own
 * entries stay untouched. Quoting and refused names are driven by tables: QtTest calls the _data
 * slot first, then the test once for each row.
 */
#include "platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The temporary folder is a member, so it lasts through all the tests and is removed with the test
// object.
class tst_Autostart : public QObject
{
    Q_OBJECT
    QTemporaryDir config;

    // A file that cannot be opened gives a null string, on which the content checks fail. QtTest
    // does not run this as a test, as it is not a slot.
    static QString readEntry(const QString &name)
    {
        QFile f(Autostart::entryPath(name));
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(f.readAll());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(config.isValid());
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    }

    void entryLivesInTheConfigFolder()
    {
        QCOMPARE(Autostart::entryPath(QStringLiteral("ZeroRevudaz_startup")),
                 config.path() + QStringLiteral("/autostart/ZeroRevudaz_startup.desktop"));
    }

    void setAndRemoveLeaveOtherEntriesAlone()
    {
        const QString name = QStringLiteral("ZeroRevudaz_startup");
        // QFile does not create folders, so this one must exist before the foreign entry is
        // written.
        QDir().mkpath(config.path() + QStringLiteral("/autostart"));
        QFile other(config.path() + QStringLiteral("/autostart/other.desktop"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("[Desktop Entry]\nExec=other\n");
        other.close();

        QVERIFY(!Autostart::contains(name));
        QVERIFY(Autostart::set(name, QStringLiteral("\"/opt/zido/ZidoManager\"")));
        QVERIFY(Autostart::contains(name));
        const QString text = readEntry(name);
        QVERIFY(text.startsWith(QLatin1String("[Desktop Entry]\n")));
        // The line breaks on both sides make the match cover a whole line, so a longer value would
        // not pass.
        QVERIFY(text.contains(QLatin1String("\nType=Application\n")));
        QVERIFY(text.contains(QLatin1String("\nExec=\"/opt/zido/ZidoManager\"\n")));

        QVERIFY(Autostart::remove(name));
        QVERIFY(!Autostart::contains(name));
        QVERIFY(Autostart::remove(name)); // already gone
        QVERIFY(other.exists());
    }

    void execLineQuoting_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain path") << "\"/a/b/ZidoManager\""
                                    << "\"/a/b/ZidoManager\"";
        QTest::newRow("blank in path") << "\"/my apps/Zido\""
                                       << "\"/my apps/Zido\"";
        // A percent sign starts a field code in an Exec line, so a literal one is doubled.
        QTest::newRow("percent") << "\"/a%b/Zido\""
                                 << "\"/a%%b/Zido\"";
        // The expected text holds two backslashes before each sign: one escapes it inside the
        // quotes, and the string escaping of desktop files doubles that one.
        QTest::newRow("dollar and backtick") << "\"/a$b`c/Zido\""
                                             << "\"/a\\\\$b\\\\`c/Zido\"";
        // A kept line break would end the Exec line and turn the rest into a key of its own;
        // dropped, the rest stays inside the quoted path.
        QTest::newRow("line break dropped") << "\"/a\nExec=evil\""
                                            << "\"/aExec=evil\"";
    }

    void execLineQuoting()
    {
        QFETCH(QString, command);
        QFETCH(QString, exec);
        QCOMPARE(Autostart::execLine(command), exec);
    }

    void unsafeNamesRefused_data()
    {
        QTest::addColumn<QString>("name");
        // The name becomes part of the entry's file path, so a separator in it could lead out of
        // the autostart folder.
        QTest::newRow("separator") << "../evil";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("empty") << "";
    }

    void unsafeNamesRefused()
    {
        QFETCH(QString, name);
        QVERIFY(!Autostart::set(name, QStringLiteral("\"/x\"")));
        QVERIFY(!Autostart::contains(name));
    }
};

QTEST_GUILESS_MAIN(tst_Autostart)
#include "tst_autostart.moc"
