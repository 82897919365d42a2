// The program folder a user runs, laid out by the install rules (make install, cmake --install):
// the manager started there serves the demo project to the client program beside it; a second
// install keeps the user's projects, backups and settings; a folder in a build tree is refused;
// and make clean (scripts/clean.sh) leaves a build tree alone while it holds a user's data.

#include "tests/support/dtlstestclient.h"
#include "tests/support/toolrun.h"

#include <QtTest>

using ToolRun::fileBytes;
using ToolRun::run;
using ToolRun::writeBytes;

#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>

class tst_programfolder : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void installedManagerServesTheDemo();
    void secondInstallKeepsTheUsersData();
    void buildTreeRefused();
    void cleanLeavesTheDataAlone_data();
    void cleanLeavesTheDataAlone();

private:
    int install(const QString &prefix, QByteArray *output)
    {
        return run(cmake,
                   {QStringLiteral("--install"), binaryDir, QStringLiteral("--prefix"), prefix},
                   output);
    }
    QString program() const { return work.filePath(QStringLiteral("ZidoManager")); }

    QTemporaryDir work;
    QString cmake;
    QString binaryDir;
};

void tst_programfolder::initTestCase()
{
    QVERIFY(work.isValid());
    binaryDir = qEnvironmentVariable("ZIDO_BINARY_DIR");
    cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
    if (cmake.isEmpty())
        QSKIP("no cmake program");
    for (const char *name :
         {"ZidoManager", "Zodi6_0.exe", "zidorelay", "make_demo_project", "zido-archive"})
        if (!QFileInfo(QDir(binaryDir).filePath(QStringLiteral("bin/") + QLatin1String(name)))
                 .isExecutable())
            QSKIP(qPrintable(QStringLiteral("%1 is not built").arg(QLatin1String(name))));
    QByteArray output;
    QCOMPARE(install(program(), &output), 0);
    QVERIFY2(output.contains("Made: "), output.constData());
}

// The installed folder holds what the manager needs and serves the demo, found by the client
// program beside it from the folder's own logs.
void tst_programfolder::installedManagerServesTheDemo()
{
    const QDir dir(program());
    for (const char *name : {"ZidoManager", "Zodi6_0.exe", "zidorelay", "make_demo_project",
                             "zido-archive", "Project/Demo/Zodi6_0.kdb", "Project/Demo/Zodi6_0.rst",
                             "Project/Demo/Zodi6_0.ini", "Zodi6_0.ini"})
        QVERIFY2(QFileInfo::exists(dir.filePath(QLatin1String(name))), name);
    QVERIFY(QSettings(dir.filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat)
                .contains(QStringLiteral("EA")));
    // The users' passwords lie in the projects' databases: the folder is its owner's alone.
    QCOMPARE(QFileInfo(program()).permissions() &
                 (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                  QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther),
             QFileDevice::Permissions());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("ZIDO_PROGRAM_DIR"));
    env.insert(QStringLiteral("TMPDIR"), work.filePath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), work.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), work.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    for (const char *folder : {"tmp", "config", "runtime"})
        QVERIFY(QDir().mkpath(work.filePath(QLatin1String(folder))));
    QFile::setPermissions(work.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcess manager;
    manager.setProcessChannelMode(QProcess::MergedChannels);
    manager.setProcessEnvironment(env);
    manager.start(dir.filePath(QStringLiteral("ZidoManager")), QStringList());
    QVERIFY(manager.waitForStarted(20000));
    const QString log = dir.filePath(QStringLiteral("Demo.log"));
    const bool served = DtlsTestClient::waitFor(
        [&] {
            return fileBytes(log).contains("LAN ports: datagram") ||
                   manager.state() == QProcess::NotRunning;
        },
        120000);
    QVERIFY2(served && manager.state() == QProcess::Running,
             (fileBytes(log) + manager.readAll()).constData());

    QByteArray output;
    env.insert(QStringLiteral("ZIDO_TEST_PASSWORD"), QStringLiteral("clerk-demo-2"));
    const int status =
        run(dir.filePath(QStringLiteral("Zodi6_0.exe")),
            {QStringLiteral("--project"), QStringLiteral("Demo"), QStringLiteral("--login"),
             QStringLiteral("clerk"), QStringLiteral("--password-env"),
             QStringLiteral("ZIDO_TEST_PASSWORD"), QStringLiteral("--request"),
             QStringLiteral("4:3||;L||;t3||;3||.0||:3||.1||;||;3||,0||;")},
            &output, env);
    ::kill(pid_t(manager.processId()), SIGTERM);
    QVERIFY(manager.waitForFinished(60000));
    QCOMPARE(status, 0);
    QVERIFY2(output.contains("login accepted"), output.constData());
    QVERIFY2(output.contains("120 records") && output.contains("Bolt Pro-1"), output.constData());
}

// Installing again replaces the programs and nothing a user keeps.
void tst_programfolder::secondInstallKeepsTheUsersData()
{
    const QDir dir(program());
    const QString demoDb = dir.filePath(QStringLiteral("Project/Demo/Zodi6_0.kdb"));
    QVERIFY(writeBytes(dir.filePath(QStringLiteral("Project/Shop/Zodi6_0.kdb")), "shop data"));
    QVERIFY(writeBytes(dir.filePath(QStringLiteral("Backup/Shop_2025-03-05.zbase")), "backup"));
    {
        QSettings demo(dir.filePath(QStringLiteral("Project/Demo/Zodi6_0.ini")),
                       QSettings::IniFormat);
        demo.setValue(QStringLiteral("Properties/AutoArchive"), 1);
        QSettings settings(dir.filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("Lg"), QStringLiteral("en"));
        settings.setValue(QStringLiteral("EA"), QByteArray("the user's account"));
    }
    QVERIFY(writeBytes(demoDb, fileBytes(demoDb) + "the user's records"));
    QMap<QString, QByteArray> before;
    for (const char *name :
         {"Project/Demo/Zodi6_0.kdb", "Project/Demo/Zodi6_0.ini", "Project/Shop/Zodi6_0.kdb",
          "Backup/Shop_2025-03-05.zbase", "Zodi6_0.ini"})
        before.insert(QLatin1String(name), fileBytes(dir.filePath(QLatin1String(name))));

    QByteArray output;
    QCOMPARE(install(program(), &output), 0);
    QVERIFY2(output.contains("Kept: "), output.constData());
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QCOMPARE(fileBytes(dir.filePath(it.key())), it.value());
}

void tst_programfolder::buildTreeRefused()
{
    const QString inside = QDir(binaryDir).filePath(QStringLiteral("program-folder-test"));
    QByteArray output;
    QVERIFY(install(inside, &output) != 0);
    QVERIFY2(output.contains("which make clean deletes"), output.constData());
    QVERIFY(!QFileInfo::exists(inside));
}

void tst_programfolder::cleanLeavesTheDataAlone_data()
{
    QTest::addColumn<QStringList>("files"); // below the build root
    QTest::addColumn<bool>("force");
    QTest::addColumn<QStringList>("named"); // what the refusal names; empty: deleted
    const QStringList built{"release/bin/ZidoManager", "release/bin/Zodi6_0.ini",
                            "release/bin/Project/Demo/Zodi6_0.kdb", "asan/bin/Project/Demo/x",
                            "release/CMakeCache.txt"};
    QTest::newRow("what the build made") << built << false << QStringList();
    QTest::newRow("a project beside the demo")
        << built + QStringList{"release/bin/Project/Shop/Zodi6_0.kdb"} << false
        << QStringList{"release/bin/Project/Shop"};
    QTest::newRow("a backup") << built + QStringList{"asan/bin/Backup/Demo_2025-03-05.zbase"}
                              << false << QStringList{"asan/bin/Backup"};
    QTest::newRow("an empty backup folder")
        << built + QStringList{"release/bin/Backup/"} << false << QStringList();
    QTest::newRow("a project, forced")
        << built + QStringList{"release/bin/Project/Shop/Zodi6_0.kdb"} << true << QStringList();
}

void tst_programfolder::cleanLeavesTheDataAlone()
{
    QFETCH(QStringList, files);
    QFETCH(bool, force);
    QFETCH(QStringList, named);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("build"));
    for (const QString &file : qAsConst(files)) {
        if (file.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(QDir(root).filePath(file)));
        else
            QVERIFY(writeBytes(QDir(root).filePath(file), file.toUtf8()));
    }
    QStringList arguments{
        qEnvironmentVariable("ZIDO_SOURCE_DIR") + QStringLiteral("/scripts/clean.sh"), root};
    if (force)
        arguments << QStringLiteral("--force");
    QByteArray output;
    const int status = run(QStringLiteral("bash"), arguments, &output);
    if (named.isEmpty()) {
        QCOMPARE(status, 0);
        QVERIFY(!QFileInfo::exists(root));
        return;
    }
    QCOMPARE(status, 1);
    QVERIFY2(output.contains("nothing is deleted"), output.constData());
    for (const QString &entry : qAsConst(named))
        QVERIFY2(output.contains(QDir(root).filePath(entry).toUtf8()), output.constData());
    for (const QString &file : qAsConst(files))
        QVERIFY2(QFileInfo::exists(QDir(root).filePath(file)), qPrintable(file));
}

QTEST_MAIN(tst_programfolder)
#include "tst_programfolder.moc"
