// The program folder a user runs, laid out by the install rules (make install, cmake --install,
// scripts/programfolder.sh): the manager started there serves the demo project to the client
// program beside it; a second install keeps the user's projects, backups and settings; a folder
// in a build tree is refused, links resolved; an existing folder keeps its mode; make clean
// (scripts/clean.sh) leaves a build tree alone while a program folder there holds anything the
// build did not make or that changed since; scripts/run.sh keeps the user's relay settings,
// tells at once that a manager runs already, and ends with the manager's own status whatever
// ends first, leaving nothing of its own behind.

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

#include <QUdpSocket>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

class tst_programfolder : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void installedManagerServesTheDemo();
    void secondInstallKeepsTheUsersData();
    void secondRunSaysAManagerRuns();
    void runningManagerFoundByItsLock_data();
    void runningManagerFoundByItsLock();
    void buildTreeRefused_data();
    void buildTreeRefused();
    void existingFolderKeepsItsMode_data();
    void existingFolderKeepsItsMode();
    void cleanLeavesTheDataAlone_data();
    void cleanLeavesTheDataAlone();
    void buildKeepsAChangedDemo_data();
    void buildKeepsAChangedDemo();
    void runKeepsTheRelaySettings_data();
    void runKeepsTheRelaySettings();
    void runEndsWithTheManagersStatus_data();
    void runEndsWithTheManagersStatus();

private:
    int install(const QString &prefix, QByteArray *output)
    {
        return run(cmake,
                   {QStringLiteral("--install"), binaryDir, QStringLiteral("--prefix"), prefix},
                   output);
    }
    // The install's own steps, as CMake's install runs them, with the demo maker as the only
    // program (the others are large).
    int installSteps(const QString &prefix, QByteArray *output)
    {
        const QString source = qEnvironmentVariable("ZIDO_SOURCE_DIR");
        return run(QStringLiteral("bash"),
                   {script("programfolder.sh"), QStringLiteral("install"),
                    QStringLiteral("--prefix"), prefix, QStringLiteral("--fixtures"),
                    source + QStringLiteral("/tools/demo"), QStringLiteral("--build-tree"),
                    binaryDir, QStringLiteral("--build-tree"), source + QStringLiteral("/build"),
                    ToolRun::builtProgram(QStringLiteral("make_demo_project"))},
                   output);
    }
    QString program() const { return work.filePath(QStringLiteral("ZidoManager")); }
    static QString script(const char *name)
    {
        return qEnvironmentVariable("ZIDO_SOURCE_DIR") + QStringLiteral("/scripts/") +
               QLatin1String(name);
    }
    // What scripts/programfolder.sh USERS says is the user's in the folder.
    static QByteArray usersData(const QString &folder)
    {
        QByteArray output;
        if (run(QStringLiteral("bash"),
                {script("programfolder.sh"), QStringLiteral("users"), folder}, &output) != 0)
            return "<failed> " + output;
        return output;
    }
    // The environment of a manager of the installed folder: temporary, configuration and
    // runtime folders of its own (the single-instance lock lies in the temporary one).
    QProcessEnvironment managerEnvironment(const QString &base) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("ZIDO_PROGRAM_DIR"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("HOME"), base);
        env.insert(QStringLiteral("TMPDIR"), base + QStringLiteral("/tmp"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), base + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), base + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        for (const char *folder : {"tmp", "config", "runtime"})
            QDir().mkpath(base + QLatin1Char('/') + QLatin1String(folder));
        QFile::setPermissions(base + QStringLiteral("/runtime"), QFileDevice::ReadOwner |
                                                                     QFileDevice::WriteOwner |
                                                                     QFileDevice::ExeOwner);
        return env;
    }
    // Starts the installed manager and waits until it serves the demo.
    bool startManager(QProcess &manager, const QProcessEnvironment &env)
    {
        manager.setProcessChannelMode(QProcess::MergedChannels);
        manager.setProcessEnvironment(env);
        manager.start(QDir(program()).filePath(QStringLiteral("ZidoManager")), QStringList());
        if (!manager.waitForStarted(20000))
            return false;
        const QString log = QDir(program()).filePath(QStringLiteral("Demo.log"));
        const qint64 offset = QFileInfo(log).size();
        const bool served = DtlsTestClient::waitFor(
            [&] {
                return fileBytes(log).mid(int(offset)).contains("LAN ports: datagram") ||
                       manager.state() == QProcess::NotRunning;
            },
            120000);
        if (!served || manager.state() != QProcess::Running) {
            qWarning("%s", (fileBytes(log) + manager.readAll()).constData());
            return false;
        }
        return true;
    }
    static bool stopManager(QProcess &manager)
    {
        ::kill(pid_t(manager.processId()), SIGTERM);
        return manager.waitForFinished(60000);
    }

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
    QVERIFY2(install(program(), &output) == 0, output.constData());
    QVERIFY2(output.contains("Made: "), output.constData());
    // Everything in a fresh program folder is the install's, and listed as such.
    QVERIFY(QFileInfo::exists(QDir(program()).filePath(QStringLiteral("Installed.sha256"))));
    QCOMPARE(usersData(program()), QByteArray());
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

    QProcessEnvironment env = managerEnvironment(work.filePath(QStringLiteral("served")));
    QProcess manager;
    QVERIFY(startManager(manager, env));

    QByteArray output;
    env.insert(QStringLiteral("ZIDO_TEST_PASSWORD"), QStringLiteral("clerk-demo-2"));
    const int status =
        run(dir.filePath(QStringLiteral("Zodi6_0.exe")),
            {QStringLiteral("--project"), QStringLiteral("Demo"), QStringLiteral("--login"),
             QStringLiteral("clerk"), QStringLiteral("--password-env"),
             QStringLiteral("ZIDO_TEST_PASSWORD"), QStringLiteral("--request"),
             QStringLiteral("4:3||;L||;t3||;3||.0||:3||.1||;||;3||,0||;")},
            &output, env);
    QVERIFY(stopManager(manager));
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
    QVERIFY2(install(program(), &output) == 0, output.constData());
    QVERIFY2(output.contains("Kept: "), output.constData());
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QCOMPARE(fileBytes(dir.filePath(it.key())), it.value());
}

// A second scripts/run.sh finds the running manager before it starts anything: it says so at
// once, hands over, and starts no relay (whose ports the first run's relay may hold).
void tst_programfolder::secondRunSaysAManagerRuns()
{
    const QProcessEnvironment env = managerEnvironment(work.filePath(QStringLiteral("second")));
    QProcess manager;
    QVERIFY(startManager(manager, env));
    const qint64 pid = manager.processId();
    QByteArray output;
    const int status =
        run(QStringLiteral("bash"), {script("run.sh"), program()}, &output, env, 60000);
    const bool stopped = stopManager(manager);
    QCOMPARE(status, 0);
    QVERIFY(stopped);
    QVERIFY2(
        output.contains("run: a manager runs already (process " + QByteArray::number(pid) + ", "),
        output.constData());
    for (const char *relay : {"zidorelay", "cannot listen", "stand-in relay on"})
        QVERIFY2(!output.contains(relay), output.constData());
}

// The manager's lock file names its process and program; one left by a manager that is gone,
// or whose process id another program has taken since, counts as no manager.
void tst_programfolder::runningManagerFoundByItsLock_data()
{
    QTest::addColumn<QByteArray>("lock"); // PID: a live process running this test; GONE: none
    QTest::addColumn<bool>("found");
    QTest::newRow("no lock file") << QByteArray() << false;
    QTest::newRow("a live manager") << QByteArray("PID\nNAME\nhost\n") << true;
    QTest::newRow("a process that is gone") << QByteArray("GONE\nNAME\nhost\n") << false;
    QTest::newRow("a process id of another program")
        << QByteArray("PID\nZidoManager\nhost\n") << false;
    QTest::newRow("no process id") << QByteArray("\n\n") << false;
}

void tst_programfolder::runningManagerFoundByItsLock()
{
    QFETCH(QByteArray, lock);
    QFETCH(bool, found);
    QTemporaryDir dir;
    // A process id that was in use and is free again.
    QProcess gone;
    gone.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(gone.waitForStarted(10000));
    const qint64 gonePid = gone.processId();
    gone.kill();
    QVERIFY(gone.waitForFinished(10000));
    // This test's process stands in for the manager: its program name is what the lock names.
    const QByteArray self = QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8();
    lock.replace("NAME", self);
    lock.replace("PID", QByteArray::number(QCoreApplication::applicationPid()));
    lock.replace("GONE", QByteArray::number(gonePid));
    if (!lock.isEmpty())
        QVERIFY(writeBytes(dir.filePath(QStringLiteral("ZeroRevudaz6_0-%1.lock").arg(::getuid())),
                           lock));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), dir.path());
    QByteArray output;
    const int status = run(QStringLiteral("bash"),
                           {script("programfolder.sh"), QStringLiteral("running")}, &output, env);
    QCOMPARE(status, found ? 0 : 1);
    if (found)
        QCOMPARE(output, QByteArray::number(QCoreApplication::applicationPid()) + ' ' +
                             QCoreApplication::applicationFilePath().toUtf8() + '\n');
}

void tst_programfolder::buildTreeRefused_data()
{
    QTest::addColumn<QString>("link");   // made in the work folder, empty: none
    QTest::addColumn<QString>("target"); // what it points to: "binary" or "source"
    QTest::addColumn<QString>("prefix"); // below the link (or the build tree without one)
    QTest::addColumn<QString>("real");   // where the install would have gone, below the target
    QTest::newRow("in the build tree") << QString() << "binary"
                                       << "program-folder-test"
                                       << "program-folder-test";
    QTest::newRow("a link into the build tree") << "into-build"
                                                << "binary"
                                                << "program-folder-test"
                                                << "program-folder-test";
    QTest::newRow("a path through a link to the source tree") << "source-link"
                                                              << "source"
                                                              << "build/program-folder-test"
                                                              << "build/program-folder-test";
}

void tst_programfolder::buildTreeRefused()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(QString, prefix);
    QFETCH(QString, real);
    const QString to =
        target == QLatin1String("binary") ? binaryDir : qEnvironmentVariable("ZIDO_SOURCE_DIR");
    QString base = to;
    if (!link.isEmpty()) {
        base = work.filePath(link);
        QVERIFY(QFile::link(to, base));
    }
    QByteArray output;
    QVERIFY(install(QDir(base).filePath(prefix), &output) != 0);
    QVERIFY2(output.contains("which make clean deletes"), output.constData());
    QVERIFY(!QFileInfo::exists(QDir(to).filePath(real)));
    if (!link.isEmpty())
        QVERIFY(QFile::remove(base));
}

// The install sets the mode of a folder it makes only; an existing one keeps its mode, with a
// warning when others may read or enter it. What it makes inside is its owner's alone.
void tst_programfolder::existingFolderKeepsItsMode_data()
{
    QTest::addColumn<int>("mode"); // of the folder before the install; -1: none there
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("warned");
    QTest::newRow("a folder the install makes") << -1 << 0700 << false;
    QTest::newRow("a shared folder") << 01777 << 01777 << true;
    QTest::newRow("a folder of its group") << 0750 << 0750 << true;
    QTest::newRow("a folder of its owner") << 0700 << 0700 << false;
}

void tst_programfolder::existingFolderKeepsItsMode()
{
    QFETCH(int, mode);
    QFETCH(int, after);
    QFETCH(bool, warned);
    QTemporaryDir dir;
    const QString prefix = dir.filePath(QStringLiteral("shared"));
    const QString other = QDir(prefix).filePath(QStringLiteral("someone-else.txt"));
    if (mode >= 0) {
        QVERIFY(writeBytes(other, "another user's file"));
        QCOMPARE(::chmod(QFile::encodeName(prefix).constData(), mode_t(mode)), 0);
    }
    QByteArray output;
    QVERIFY2(installSteps(prefix, &output) == 0, output.constData());
    struct stat st
    {
    };
    QCOMPARE(::stat(QFile::encodeName(prefix).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), after);
    QCOMPARE(output.contains("install: warning: others may read or enter"), warned);
    if (mode >= 0)
        QCOMPARE(fileBytes(other), QByteArray("another user's file"));
    for (const auto &[name, expected] :
         {std::pair<const char *, int>{"Project", 0700}, {"Zodi6_0.ini", 0600}}) {
        QCOMPARE(
            ::stat(QFile::encodeName(QDir(prefix).filePath(QLatin1String(name))).constData(), &st),
            0);
        QCOMPARE(int(st.st_mode & 0777), expected);
    }
    QCOMPARE(::chmod(QFile::encodeName(prefix).constData(), 0700), 0);
}

void tst_programfolder::cleanLeavesTheDataAlone_data()
{
    QTest::addColumn<QStringList>("changes"); // written after the build (a trailing /: a folder)
    QTest::addColumn<bool>("listed");         // the build listed what it made
    QTest::addColumn<bool>("force");
    QTest::addColumn<QStringList>("named"); // what the refusal names; empty: deleted
    QTest::newRow("as the build made it") << QStringList() << true << false << QStringList();
    QTest::newRow("an empty backup folder")
        << QStringList{"release/bin/Backup/"} << true << false << QStringList();
    QTest::newRow("a changed settings file") << QStringList{"release/bin/Zodi6_0.ini"} << true
                                             << false << QStringList{"release/bin/Zodi6_0.ini"};
    QTest::newRow("an edited demo") << QStringList{"asan/bin/Project/Demo/Zodi6_0.kdb"} << true
                                    << false << QStringList{"asan/bin/Project/Demo/Zodi6_0.kdb"};
    QTest::newRow("a log") << QStringList{"release/bin/Demo.log"} << true << false
                           << QStringList{"release/bin/Demo.log"};
    QTest::newRow("attached files")
        << QStringList{"release/bin/Project/Demo/_files/3/photo.png"} << true << false
        << QStringList{"release/bin/Project/Demo/_files/"};
    QTest::newRow("a project beside the demo")
        << QStringList{"release/bin/Project/Shop/Zodi6_0.kdb"} << true << false
        << QStringList{"release/bin/Project/Shop/"};
    QTest::newRow("a backup") << QStringList{"asan/bin/Backup/Demo_2025-03-05.zbase"} << true
                              << false << QStringList{"asan/bin/Backup/"};
    QTest::newRow("no list of what the build made")
        << QStringList() << false << false
        << QStringList{"release/bin/Zodi6_0.ini", "release/bin/Project/", "asan/bin/Zodi6_0.ini",
                       "asan/bin/Project/"};
    QTest::newRow("a program folder installed in the build tree")
        << QStringList{"x/folder/ZidoManager", "x/folder/Project/Demo/Zodi6_0.kdb"} << true << false
        << QStringList{"x/folder/Project/"};
    // A path may hold any byte but NUL: each is named on a line of its own (a newline shown
    // quoted), and the tree is kept.
    for (const char *folder : {"my folder", "dossier \u00e9t\u00e9", "new\nline", "tab\there"}) {
        const QString at = QStringLiteral("x/") + QString::fromUtf8(folder);
        QTest::addRow("a program folder whose path holds %s",
                      QByteArray(folder).replace('\n', "\\n").replace('\t', "\\t").constData())
            << QStringList{at + "/ZidoManager", at + "/Project/Demo/Zodi6_0.kdb"} << true << false
            << QStringList{at + "/Project/"};
    }
    QTest::newRow("a changed settings file and an edited demo, forced")
        << QStringList{"release/bin/Zodi6_0.ini", "asan/bin/Project/Demo/Zodi6_0.kdb"} << true
        << true << QStringList();
}

void tst_programfolder::cleanLeavesTheDataAlone()
{
    QFETCH(QStringList, changes);
    QFETCH(bool, listed);
    QFETCH(bool, force);
    QFETCH(QStringList, named);
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("build"));
    const QDir at(root);
    // What the builds make: the programs (executable), the demo and the settings (listed by the
    // build), and the build's own files outside bin/.
    const QStringList programs{"release/bin/ZidoManager", "release/bin/tst_core",
                               "asan/bin/ZidoManager", "asan/bin/zidorelay"};
    const QMap<QString, QStringList> made{
        {QStringLiteral("release/bin"),
         {"Zodi6_0.ini", "Project/Demo/Zodi6_0.kdb", "Project/Demo/Zodi6_0.ini"}},
        {QStringLiteral("asan/bin"), {"Zodi6_0.ini", "Project/Demo/Zodi6_0.kdb"}}};
    for (const QString &file : programs) {
        QVERIFY(writeBytes(at.filePath(file), "\x7f"
                                              "ELF"));
        QVERIFY(QFile::setPermissions(at.filePath(file),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    QVERIFY(writeBytes(at.filePath(QStringLiteral("release/CMakeCache.txt")), "cache"));
    for (auto it = made.cbegin(); it != made.cend(); ++it) {
        for (const QString &file : it.value())
            QVERIFY(writeBytes(at.filePath(it.key() + QLatin1Char('/') + file), file.toUtf8()));
        if (listed) {
            QByteArray output;
            QCOMPARE(run(QStringLiteral("bash"),
                         QStringList{script("programfolder.sh"), QStringLiteral("record"),
                                     at.filePath(it.key())} +
                             it.value(),
                         &output),
                     0);
        }
    }
    for (const QString &file : qAsConst(changes)) {
        if (file.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(at.filePath(file)));
        else
            QVERIFY(writeBytes(at.filePath(file), "changed by a user"));
    }
    QMap<QString, QByteArray> before;
    QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        before.insert(file, fileBytes(file));
    }

    QStringList arguments{script("clean.sh"), root};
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
    QStringList lines;
    for (const QByteArray &line : output.split('\n'))
        if (line.startsWith("  "))
            lines << QString::fromUtf8(line);
    QCOMPARE(lines.size(), named.size());
    for (const QString &entry : qAsConst(named)) {
        // Bash's own quoting of a path that holds a newline or a tab.
        QString shown = at.filePath(entry);
        if (shown.contains(QLatin1Char('\n')) || shown.contains(QLatin1Char('\t')))
            shown = "$'" + shown.replace('\n', "\\n").replace('\t', "\\t") + "'";
        QVERIFY2(output.contains("  " + shown.toUtf8() + " ("), output.constData());
    }
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QCOMPARE(fileBytes(it.key()), it.value());
}

// The build makes its own demo afresh only while the demo is as the build made it.
void tst_programfolder::buildKeepsAChangedDemo_data()
{
    QTest::addColumn<QString>("change"); // a file of the build's folder; empty: none
    QTest::addColumn<bool>("listed");    // the build listed what it made
    QTest::addColumn<bool>("kept");
    QTest::newRow("as the build made it") << QString() << true << false;
    QTest::newRow("an edited database") << "Project/Demo/Zodi6_0.kdb" << true << true;
    QTest::newRow("attached files") << "Project/Demo/_files/1/a.png" << true << true;
    QTest::newRow("no list of what the build made") << QString() << false << true;
    QTest::newRow("a changed settings file") << "Zodi6_0.ini" << true << false;
}

void tst_programfolder::buildKeepsAChangedDemo()
{
    QFETCH(QString, change);
    QFETCH(bool, listed);
    QFETCH(bool, kept);
    QTemporaryDir dir;
    const QDir bin(dir.filePath(QStringLiteral("bin")));
    const QStringList arguments{script("programfolder.sh"),
                                QStringLiteral("demo"),
                                bin.path(),
                                QStringLiteral("--fixtures"),
                                qEnvironmentVariable("ZIDO_SOURCE_DIR") +
                                    QStringLiteral("/tools/demo"),
                                QStringLiteral("--maker"),
                                ToolRun::builtProgram(QStringLiteral("make_demo_project"))};
    QByteArray output;
    QCOMPARE(run(QStringLiteral("bash"), arguments, &output), 0);
    QVERIFY2(output.contains("-- Made: "), output.constData());
    QCOMPARE(usersData(bin.path()), QByteArray());
    if (!listed)
        QVERIFY(QFile::remove(bin.filePath(QStringLiteral("Installed.sha256"))));
    if (!change.isEmpty()) {
        // Added at the end: a settings file keeps its mail account.
        QVERIFY(QDir().mkpath(QFileInfo(bin.filePath(change)).path()));
        QFile file(bin.filePath(change));
        QVERIFY(file.open(QIODevice::Append));
        QVERIFY(file.write("\nchanged=by a user\n") > 0);
    }
    const QString database = bin.filePath(QStringLiteral("Project/Demo/Zodi6_0.kdb"));
    const QByteArray before = fileBytes(database);
    const QByteArray settings = fileBytes(bin.filePath(QStringLiteral("Zodi6_0.ini")));

    QCOMPARE(run(QStringLiteral("bash"), arguments, &output), 0);
    QCOMPARE(output.contains("-- Made: "), !kept);
    QCOMPARE(output.contains("is kept as it is"), kept);
    if (kept)
        QCOMPARE(fileBytes(database), before);
    // The settings file is never made afresh: a changed one stays as the user left it.
    QCOMPARE(fileBytes(bin.filePath(QStringLiteral("Zodi6_0.ini"))), settings);
}

// scripts/run.sh starts the stand-in relay on the "udp" port the settings have and changes no
// setting the user has; only where the settings have no relay port does it write one, and
// says so. The manager it starts here only prints its help.
void tst_programfolder::runKeepsTheRelaySettings_data()
{
    QTest::addColumn<QByteArray>("settings"); // PORT: a free UDP port
    QTest::addColumn<QByteArray>("said");     // PORT as above
    QTest::addColumn<bool>("relay");          // the relay may start
    QTest::newRow("a relay port of the user's")
        << QByteArray("[General]\nLg=en\nudp=PORT\n") << QByteArray("UDP port PORT") << true;
    QTest::newRow("a relay port, no group line")
        << QByteArray("udp = PORT\r\nLg=en\r\n") << QByteArray("UDP port PORT") << true;
    QTest::newRow("relays of the user's")
        << QByteArray("[General]\nrelayDtls=127.0.0.9\nudp=PORT\n")
        << QByteArray("names relays of its own (relayDtls)") << false;
    QTest::newRow("a port in another group") << QByteArray("[General]\nLg=en\n[Window]\nudp=PORT\n")
                                             << QByteArray("no relay port") << true;
    QTest::newRow("no relay port")
        << QByteArray("[General]\nLg=en\n") << QByteArray("no relay port") << true;
}

void tst_programfolder::runKeepsTheRelaySettings()
{
    QFETCH(QByteArray, settings);
    QFETCH(QByteArray, said);
    QFETCH(bool, relay);
    QTemporaryDir dir;
    const QDir folder(dir.filePath(QStringLiteral("program")));
    QVERIFY(QDir().mkpath(folder.path()));
    for (const char *name : {"ZidoManager", "zidorelay"})
        QVERIFY(QFile::link(ToolRun::builtProgram(QLatin1String(name)),
                            folder.filePath(QLatin1String(name))));
    quint16 port = 0;
    {
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        port = probe.localPort();
    }
    const QByteArray portText = QByteArray::number(port);
    settings.replace("PORT", portText);
    said.replace("PORT", portText);
    const QString ini = folder.filePath(QStringLiteral("Zodi6_0.ini"));
    QVERIFY(writeBytes(ini, settings));

    QByteArray output;
    const int status =
        run(QStringLiteral("bash"), {script("run.sh"), folder.path(), QStringLiteral("--help")},
            &output, managerEnvironment(dir.path()), 60000);
    QCOMPARE(status, 0);
    QVERIFY2(output.contains(said), output.constData());
    QCOMPARE(output.contains("stand-in relay on") || output.contains("cannot listen"), relay);
    if (!said.contains("no relay port")) {
        QCOMPARE(fileBytes(ini), settings);
        return;
    }
    // The relay's port is written where there was none (91 or 10091, or said that it could not
    // listen), and the rest stays.
    QSettings written(ini, QSettings::IniFormat);
    QCOMPARE(written.value(QStringLiteral("Lg")).toString(), QStringLiteral("en"));
    if (settings.contains("[Window]"))
        QCOMPARE(written.value(QStringLiteral("Window/udp")).toByteArray(), portText);
    const QRegularExpression started(
        QStringLiteral("stand-in relay on 127.0.0.1-3, UDP port (\\d+)"));
    const QRegularExpressionMatch match = started.match(QString::fromUtf8(output));
    if (match.hasMatch()) {
        QVERIFY2(output.contains("\"udp=" + match.captured(1).toUtf8() + "\" written there"),
                 output.constData());
        QCOMPARE(written.value(QStringLiteral("udp")).toString(), match.captured(1));
    } else {
        QVERIFY2(output.contains("cannot listen on UDP port 91 or 10091"), output.constData());
        QVERIFY(!written.contains(QStringLiteral("udp")));
    }
}

namespace {

// Stand-ins for the programs scripts/run.sh starts, each a script telling what it does in
// STANDIN_DIR. The relay says where it listens, as the relay does, then ends by itself a moment
// later (STANDIN_RELAY=ends) or runs until it is stopped.
const char standInRelay[] = R"(#!/bin/bash
echo $$ > "$STANDIN_DIR/relay.pid"
echo "zidorelay: DTLS on port $2" >&2
if [ "$STANDIN_RELAY" = ends ]; then
  sleep 0.3
  touch "$STANDIN_DIR/relay.ended"
  exit 0
fi
sleep 60 & sleeper=$!
trap 'kill $sleeper 2>/dev/null; touch "$STANDIN_DIR/relay.stopped"; exit 0' TERM INT HUP
wait
)";
// The manager waits for the relay's end when it is to end first, then ends with the status
// STANDIN_STATUS, or (STANDIN_STATUS=signal) waits for a termination signal and stops in order,
// status 0, as the manager does.
const char standInManager[] = R"(#!/bin/bash
if [ "$STANDIN_RELAY" = ends ]; then
  for _ in $(seq 200); do
    [ -e "$STANDIN_DIR/relay.ended" ] && break
    sleep 0.05
  done
  [ -e "$STANDIN_DIR/relay.ended" ] || exit 99
  sleep 0.2
fi
if [ "$STANDIN_STATUS" != signal ]; then
  exit "$STANDIN_STATUS"
fi
sleep 60 & sleeper=$!
stopping() { kill $sleeper 2>/dev/null; echo "Signal $1 received: stopping" >&2; exit 0; }
trap 'stopping 15' TERM
trap 'stopping 2' INT
trap 'stopping 1' HUP
touch "$STANDIN_DIR/manager.ready"
wait
exit 98
)";

bool processRuns(const QByteArray &pidText)
{
    const pid_t pid = pid_t(pidText.trimmed().toInt());
    return pid > 0 && ::kill(pid, 0) == 0;
}

} // namespace

void tst_programfolder::runEndsWithTheManagersStatus_data()
{
    QTest::addColumn<QString>("relay");   // "ends" before the manager, or "stays"
    QTest::addColumn<QString>("manager"); // its exit status, or "signal"
    QTest::addColumn<int>("signal");      // sent to run.sh's process group once the manager waits
    QTest::addColumn<int>("status");      // run.sh's
    QTest::newRow("the relay ends first, then a SIGTERM: the manager's orderly stop")
        << "ends"
        << "signal" << int(SIGTERM) << 0;
    QTest::newRow("the relay ends first, then Ctrl-C") << "ends"
                                                       << "signal" << int(SIGINT) << 0;
    QTest::newRow("the relay ends first, the manager then fails") << "ends"
                                                                  << "5" << 0 << 5;
    QTest::newRow("the relay ends first, the manager then ends") << "ends"
                                                                 << "0" << 0 << 0;
    QTest::newRow("the manager ends first") << "stays"
                                            << "0" << 0 << 0;
    QTest::newRow("the manager fails first") << "stays"
                                             << "3" << 0 << 3;
    QTest::newRow("a SIGTERM to both") << "stays"
                                       << "signal" << int(SIGTERM) << 0;
    QTest::newRow("a hang-up of both") << "stays"
                                       << "signal" << int(SIGHUP) << 0;
}

// scripts/run.sh (make run) ends with the manager's own status, whether the stand-in relay beside
// it ended before the manager or not, an orderly stop by a signal to its process group included;
// the relay does not outlive it, and its temporary file is gone.
void tst_programfolder::runEndsWithTheManagersStatus()
{
    QFETCH(QString, relay);
    QFETCH(QString, manager);
    QFETCH(int, signal);
    QFETCH(int, status);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir folder(dir.filePath(QStringLiteral("program")));
    const QDir said(dir.filePath(QStringLiteral("said")));
    QVERIFY(QDir().mkpath(folder.path()) && QDir().mkpath(said.path()));
    const QList<QPair<const char *, const char *>> programs{{"ZidoManager", standInManager},
                                                            {"zidorelay", standInRelay}};
    for (const auto &program : programs) {
        const QString path = folder.filePath(QLatin1String(program.first));
        QVERIFY(writeBytes(path, program.second));
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner));
    }
    QVERIFY(writeBytes(folder.filePath(QStringLiteral("Zodi6_0.ini")), "[General]\nudp=10091\n"));
    QProcessEnvironment env = managerEnvironment(dir.path());
    env.insert(QStringLiteral("STANDIN_DIR"), said.path());
    env.insert(QStringLiteral("STANDIN_RELAY"), relay);
    env.insert(QStringLiteral("STANDIN_STATUS"), manager);
    const QString tmp = env.value(QStringLiteral("TMPDIR"));

    // In a session of its own, so that a signal reaches its process group as a terminal's or a
    // service manager's does.
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.setProcessEnvironment(env);
    run.start(QStringLiteral("setsid"), {QStringLiteral("bash"), script("run.sh"), folder.path()});
    QVERIFY(run.waitForStarted(10000));
    QByteArray output;
    if (signal != 0) {
        const bool ready = DtlsTestClient::waitFor(
            [&] {
                return QFileInfo::exists(said.filePath(QStringLiteral("manager.ready"))) ||
                       run.state() == QProcess::NotRunning;
            },
            30000);
        output += run.readAll();
        QVERIFY2(ready && run.state() == QProcess::Running, output.constData());
        if (relay == QLatin1String("ends"))
            QVERIFY(QFileInfo::exists(said.filePath(QStringLiteral("relay.ended"))));
        QCOMPARE(::kill(-pid_t(run.processId()), signal), 0);
    }
    QVERIFY(run.waitForFinished(30000));
    output += run.readAll();
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QVERIFY2(run.exitCode() == status, output.constData());
    QVERIFY2(output.contains("run: stand-in relay on 127.0.0.1-3, UDP port 10091"),
             output.constData());
    if (signal != 0)
        QVERIFY2(output.contains("Signal " + QByteArray::number(signal) + " received: stopping"),
                 output.constData());
    // Nothing of run.sh's own is left: its file, the relay.
    QCOMPARE(QDir(tmp).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    QVERIFY(!processRuns(fileBytes(said.filePath(QStringLiteral("relay.pid")))));
    if (relay == QLatin1String("stays"))
        QVERIFY(QFileInfo::exists(said.filePath(QStringLiteral("relay.stopped"))));
}

QTEST_MAIN(tst_programfolder)
#include "tst_programfolder.moc"
