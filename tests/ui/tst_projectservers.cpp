// The window's project servers: the scan, the disk check, the start queue, failed loads,
// relaunching, stopping, the menu rules and repeated start/stop with real servers in their
// threads.

#include "core/clock.h"
#include "core/constants.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/projectaccess.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/keepawake.h"
#include "server/dbmanager.h"
#include "server/filethread.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/support/projectfixture.h"
#include "tests/support/smalltmpfs.h"
#include "tests/support/standinrelay/standinrelay.h"
#include "tests/support/stderrcapture.h"
#include "tests/support/windowfixture.h"
#include "ui/mainwindow.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QLineEdit>
#include <QScopeGuard>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QToolButton>
#include <QtTest>

namespace {
constexpr int loadTimeout = 20000;

template<typename T> T *child(const MainWindow &w, const char *name)
{
    T *c = w.findChild<T *>(QString::fromLatin1(name));
    Q_ASSERT(c);
    return c;
}
} // namespace

class tst_ProjectServers : public QObject
{
    Q_OBJECT
    QTemporaryDir config;
    std::unique_ptr<QTemporaryDir> program;
    std::unique_ptr<Translator> translator;
    std::unique_ptr<usefulFunctions> uf;
    QString root; // the projects folder

    // A window on the projects folder without the start-up step (no network check, no file
    // server), with the given free space on the projects volume.
    std::unique_ptr<MainWindow> makeWindow(qint64 freeBytes = 1000000000)
    {
        auto w = std::make_unique<MainWindow>();
        w->projectsDir = root;
        // Only the projects folder itself is asked about.
        w->freeSpace = [projects = root, freeBytes](const QString &folder) {
            return folder == projects ? freeBytes : qint64(-1);
        };
        return w;
    }

    static int row(MainWindow &w, const QString &name)
    {
        QTableWidget *t = child<QTableWidget>(w, "tbl_Projects");
        for (int r = 0; r < t->rowCount(); ++r)
            if (t->item(r, 3) && t->item(r, 3)->data(Qt::UserRole).toString() == name)
                return r;
        return -1;
    }

    static QString ztr(const char *text) { return Translator::tr(QString::fromUtf8(text)); }

    // The project's text log, as UTF-8; empty when there is none.
    static QString textLog(const QString &name)
    {
        QFile log(Logger::logFilePath(name));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    static QString iconPath(MainWindow &w, const QString &name, int column)
    {
        QTableWidgetItem *item = child<QTableWidget>(w, "tbl_Projects")->item(row(w, name), column);
        return item ? item->data(Qt::UserRole).toString() : QString();
    }

private slots:
    void initTestCase()
    {
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        SQLiteCipherDriver::registerDriver();
        translator = std::make_unique<Translator>(QStringLiteral("en"));
        translator->setupLanguages();
        uf = std::make_unique<usefulFunctions>();
        KeepAwake::setPreventSleep(false);
    }

    void init()
    {
        program = std::make_unique<QTemporaryDir>();
        QVERIFY(program->isValid());
        Paths::setProgramDir(program->path());
        QVERIFY(writeWindowProgramDir(program->path(), &root));
    }

    void cleanup()
    {
        ProjectAccess::setCheck({});
        translator->setCurrentLanguage(QStringLiteral("en"));
        Paths::setProgramDir(QString());
        qApp->setStyleSheet(QString());
    }

    void scanListsOnlyType2Folders()
    {
        ProjectFixture::write(root, QStringLiteral("Beta"));
        ProjectFixture::write(root, QStringLiteral("Alpha"));
        ProjectFixture::write(root, QStringLiteral("Other"), QByteArray("{}"), false,
                              {{QStringLiteral("Type"), 1}});
        QDir(root).mkpath(QStringLiteral("NoSettings"));
        {
            QDir(root).mkpath(QStringLiteral("NoType"));
            QSettings ini(QDir(root).filePath(QStringLiteral("NoType/Zodi6_0.ini")),
                          QSettings::IniFormat);
            ini.setValue(QStringLiteral("Properties/PageSize"), 100);
        }
        ProjectFixture::write(root, QStringLiteral(".hidden"));

        auto w = makeWindow();
        w->loadBases(false);
        QCOMPARE(w->projectList.keys(), QStringList({"Alpha", "Beta"}));
        QCOMPARE(child<QTableWidget>(*w, "tbl_Projects")->rowCount(), 2);
        QCOMPARE(child<QTableWidget>(*w, "tbl_Projects")->item(0, 3)->text(),
                 QStringLiteral("Alpha"));
        QCOMPARE(w->selectedProject, QStringLiteral("Alpha"));
        QCOMPARE(child<QLineEdit>(*w, "lineName")->text(), QStringLiteral("Alpha"));
        QCOMPARE(w->projectProps.value(QStringLiteral("Alpha")).number, quint8(1));
        QCOMPARE(w->projectProps.value(QStringLiteral("Beta")).number, quint8(2));
        QCOMPARE(w->liveServerCount(), 0); // no autostart
        QVERIFY(!w->startQueue().startupPending());
    }

    void emptyScanStartsNothing()
    {
        ProjectFixture::write(root, QStringLiteral("Other"), QByteArray("{}"), false,
                              {{QStringLiteral("Type"), 3}});
        auto w = makeWindow();
        w->loadBases(true);
        QVERIFY(w->projectList.isEmpty());
        QCOMPARE(child<QTableWidget>(*w, "tbl_Projects")->rowCount(), 0);
        QVERIFY(w->selectedProject.isEmpty());
        QCOMPARE(w->liveServerCount(), 0);
    }

    // Too little room (or no volume to ask): no project starts, the Monitor tab of the first
    // gets its record, and standard error and the first project's text log (whatever the "log"
    // setting) say where, how much and what to do. Once there is room, Launch all starts them
    // (the check is the start-up's only).
    void diskCheck_data()
    {
        QTest::addColumn<qint64>("freeBytes");
        QTest::addColumn<bool>("knownVolume");
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("told"); // %1: the projects folder
        QTest::newRow("999999 bytes")
            << qint64(999999) << true << QStringLiteral("There is not enough disk space.")
            << QStringLiteral("There is not enough disk space: 999999 bytes are free on the disk "
                              "of the projects folder %1, and projects start only with 1 000 000 "
                              "bytes free or more. No project was started: free space on that "
                              "disk, then start the projects (Launch all in the Control menu or "
                              "in the menu of the tray icon).");
        QTest::newRow("unknown volume")
            << qint64(1000000000) << false << QStringLiteral("Problem with hard drive definition.")
            << QStringLiteral("Problem with hard drive definition: the free space of the disk of "
                              "the projects folder %1 cannot be read. No project was started: "
                              "check that folder, then start the projects (Launch all in the "
                              "Control menu or in the menu of the tray icon).");
        QTest::newRow("1000000 bytes") << qint64(1000000) << true << QString() << QString();
    }

    void diskCheck()
    {
        QFETCH(qint64, freeBytes);
        QFETCH(bool, knownVolume);
        QFETCH(QString, refusal);
        QFETCH(QString, told);
        ProjectFixture::write(root, QStringLiteral("B"));
        ProjectFixture::write(root, QStringLiteral("A"));
        auto w = makeWindow(freeBytes);
        if (!knownVolume)
            w->freeSpace = [](const QString &) { return qint64(-1); };
        QVERIFY(!w->settings.log);
        StderrCapture err;
        w->loadBases(true);
        const QString said = QString::fromLocal8Bit(err.take());
        if (!refusal.isEmpty()) {
            QCOMPARE(w->liveServerCount(), 0);
            QCOMPARE(monitorEvents(*w, QStringLiteral("A")), QStringList{refusal});
            QVERIFY(monitorEvents(*w, QStringLiteral("B")).isEmpty());
            // Nothing is loading, so the projects menu is not held back.
            QVERIFY(!w->startQueue().startupPending());
            const QString line = told.arg(QDir::toNativeSeparators(root));
            QCOMPARE(said, QStringLiteral("Error: ") + line + QLatin1Char('\n'));
            QVERIFY2(textLog(QStringLiteral("A"))
                         .endsWith(QStringLiteral("  ") + line + QStringLiteral("\r\n")),
                     qPrintable(textLog(QStringLiteral("A"))));
            QVERIFY(textLog(QStringLiteral("B")).isEmpty());
            // Room again: Launch all (the Control menu's, the tray icon's) starts them.
            w->freeSpace = [](const QString &) { return qint64(1000000000); };
            QMetaObject::invokeMethod(w.get(), "launchAll");
            QTRY_COMPARE_WITH_TIMEOUT(w->servers.size(), 2, loadTimeout);
            QVERIFY(!w->startQueue().startupPending());
            w->shutdown();
            return;
        }
        QVERIFY2(said.isEmpty(), qPrintable(said));
        QCOMPARE(w->liveServerCount(), 2);
        QCOMPARE(monitorEvents(*w, QStringLiteral("A")), QStringList{"Project started"});
        QCOMPARE(iconPath(*w, QStringLiteral("A"), 0),
                 QStringLiteral(":/ctrl/img/ctrl/lightning.png"));
        QTRY_COMPARE_WITH_TIMEOUT(w->servers.size(), 2, loadTimeout);
        QCOMPARE(iconPath(*w, QStringLiteral("A"), 0), QStringLiteral(":/ctrl/img/ctrl/ok.png"));
        QVERIFY(!w->startQueue().startupPending());
    }

    // The projects folder on a small file system of its own, filled: the window's own check
    // (the system's free space of the folder) refuses the start and says so in English and in
    // Russian; with the filler removed, Launch all (as from the tray icon's menu) loads every
    // project.
    void fullDiskAtStart_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("start");
        QTest::newRow("en") << "en"
                            << QStringLiteral("There is not enough disk space: 0 bytes "
                                              "are free on the disk of the projects "
                                              "folder ");
        QTest::newRow("ru") << "ru"
                            << QStringLiteral("Недостаточно места на диске: на диске "
                                              "папки проектов ");
    }

    void fullDiskAtStart()
    {
        QFETCH(QString, language);
        QFETCH(QString, start);
        SmallTmpfs disk(root, 2048);
        if (!disk.mounted())
            QSKIP(qPrintable(disk.error()));
        ProjectFixture::write(root, QStringLiteral("B"));
        ProjectFixture::write(root, QStringLiteral("A"));
        QVERIFY(disk.fill());
        MainWindow w;
        w.projectsDir = root;
        // After the window read its settings' language.
        translator->setCurrentLanguage(language);
        QCOMPARE(w.freeSpace(root), qint64(0));
        StderrCapture err;
        w.loadBases(true);
        const QString said = QString::fromLocal8Bit(err.take());
        QCOMPARE(w.liveServerCount(), 0);
        QCOMPARE(monitorEvents(w, QStringLiteral("A")),
                 QStringList{ztr("There is not enough disk space.")});
        // Standard error in the locale's encoding, the text log in UTF-8.
        const auto local = [](const QString &text) {
            return QString::fromLocal8Bit(text.toLocal8Bit());
        };
        QVERIFY2(said.startsWith(local(ztr("Error") + QStringLiteral(": ") + start)),
                 qPrintable(said));
        QVERIFY2(said.contains(QDir::toNativeSeparators(root)), qPrintable(said));
        const QString log = textLog(QStringLiteral("A"));
        const int at = log.indexOf(start);
        QVERIFY2(at > 0, qPrintable(log));
        const QString line = log.mid(at).section(QStringLiteral("\r\n"), 0, 0);
        QCOMPARE(said, local(ztr("Error") + QStringLiteral(": ") + line + QLatin1Char('\n')));
        if (language == QLatin1String("ru")) {
            // Russian throughout, the folder and the number aside.
            QString words = line;
            words.remove(QDir::toNativeSeparators(root));
            words.remove(QStringLiteral("1 000 000"));
            QVERIFY2(!words.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))),
                     qPrintable(line));
        }

        QVERIFY(QFile::remove(QDir(root).filePath(QStringLiteral("filler"))));
        QVERIFY(w.freeSpace(root) > 999999);
        QMetaObject::invokeMethod(&w, "launchAll");
        QTRY_COMPARE_WITH_TIMEOUT(w.servers.size(), 2, loadTimeout);
        for (const QString &name : {QStringLiteral("A"), QStringLiteral("B")})
            QTRY_VERIFY_WITH_TIMEOUT(w.serverState(name).dbLoaded, loadTimeout);
        w.shutdown();
    }

    // The window's own check asks the volume of the folder it is given, whatever the list of
    // mounted volumes holds; a folder that is not there has no volume to tell.
    void freeSpaceOfTheProjectsFolder()
    {
        MainWindow w;
        QVERIFY(w.freeSpace(root) > 0);
        QCOMPARE(w.freeSpace(root + QStringLiteral("/no such folder")), qint64(-1));
    }

    // Three projects that load together: the first gets "work" at once, the others one per
    // tick; the timer stops after the third. The ticks are driven by hand.
    void startQueue()
    {
        for (const char *n : {"A", "B", "C"})
            ProjectFixture::write(root, QString::fromLatin1(n));
        auto w = makeWindow();
        QStringList works;
        w->onWorkInvoked = [&works](const QString &name) { works << name; };
        // Only the test ticks.
        w->setStartInterval(3600000);
        w->loadBases(true);
        QVERIFY(w->startQueue().startupPending());
        QCOMPARE(w->startQueue().loadingCount(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(w->servers.size(), 3, loadTimeout);
        QCOMPARE(works.size(), 1);
        QVERIFY(w->startTimerActive());
        QCOMPARE(w->startQueue().queued().size(), 2);
        QVERIFY(!w->startQueue().startupPending());

        QMetaObject::invokeMethod(w.get(), "timerStartWorkTimeout");
        QCOMPARE(works.size(), 2);
        QVERIFY(w->startTimerActive());
        QMetaObject::invokeMethod(w.get(), "timerStartWorkTimeout");
        QCOMPARE(works.size(), 3);
        QVERIFY(!w->startTimerActive());
        QCOMPARE(w->startQueue().turnsTaken(), 3);
        QStringList sorted = works;
        sorted.sort();
        QCOMPARE(sorted, QStringList({"A", "B", "C"}));
        // Nothing left: a further tick changes nothing.
        QMetaObject::invokeMethod(w.get(), "timerStartWorkTimeout");
        QCOMPARE(works.size(), 3);
        QCOMPARE(w->startQueue().turnsTaken(), 3);

        // Manual launches after the start-up go through the same queue, and it completes: a
        // lone project gets "work" at once and no tick follows; of two, the second waits for
        // its tick, after which the timer stops.
        w->stopDatabase(QStringLiteral("B"));
        w->launchDatabase(QStringLiteral("B"));
        QTRY_VERIFY_WITH_TIMEOUT(w->servers.contains(QStringLiteral("B")), loadTimeout);
        QCOMPARE(works.size(), 4);
        QCOMPARE(works.last(), QStringLiteral("B"));
        QVERIFY(!w->startTimerActive());

        w->stopDatabase(QStringLiteral("A"));
        w->stopDatabase(QStringLiteral("C"));
        w->launchDatabase(QStringLiteral("A"));
        w->launchDatabase(QStringLiteral("C"));
        QTRY_COMPARE_WITH_TIMEOUT(w->servers.size(), 3, loadTimeout);
        QCOMPARE(works.size(), 5);
        QVERIFY(w->startTimerActive());
        QMetaObject::invokeMethod(w.get(), "timerStartWorkTimeout");
        QCOMPARE(works.size(), 6);
        QVERIFY(!w->startTimerActive());
        QVERIFY(w->startQueue().queued().isEmpty());
    }

    // One of three start-up projects fails to load: it is told to stop, never enters `servers`,
    // shows the cancel icon and no host icon, and the queue stops after the second project.
    void failedLoad()
    {
        ProjectFixture::write(root, QStringLiteral("A"));
        // B has its settings and structure but no database.
        ProjectFixture::write(root, QStringLiteral("B"),
                              QJsonDocument(ProjectFixture::structure()).toJson(), false);
        ProjectFixture::write(root, QStringLiteral("C"));
        auto w = makeWindow();
        QStringList works;
        w->onWorkInvoked = [&works](const QString &name) { works << name; };
        w->setStartInterval(3600000);
        w->loadBases(true);
        QTRY_VERIFY_WITH_TIMEOUT(!w->startQueue().startupPending(), loadTimeout);
        QCOMPARE(w->servers.keys(), QStringList({"A", "C"}));
        QVERIFY(!w->hasServer(QStringLiteral("B")));
        QCOMPARE(iconPath(*w, QStringLiteral("B"), 0),
                 QStringLiteral(":/tool/img/tool/cancel.png"));
        QVERIFY(iconPath(*w, QStringLiteral("B"), 1).isEmpty());
        QCOMPARE(works.size(), 1);
        QCOMPARE(w->startQueue().loadingCount(), 0);
        while (!w->startQueue().queued().isEmpty())
            QMetaObject::invokeMethod(w.get(), "timerStartWorkTimeout");
        QCOMPARE(works.size(), 2);
        QVERIFY(!w->startTimerActive());
        QTRY_COMPARE(monitorEvents(*w, QStringLiteral("B"))
                         .filter(QStringLiteral("Project B cannot be loaded: its database "))
                         .size(),
                     1);
        // The cancel icon says why, as the server's report gave it.
        QCOMPARE(child<QTableWidget>(*w, "tbl_Projects")
                     ->item(row(*w, QStringLiteral("B")), 0)
                     ->toolTip(),
                 monitorEvents(*w, QStringLiteral("B"))
                     .filter(QStringLiteral("Project B cannot be loaded: "))
                     .value(0));
    }

    // A folder in the projects folder that the manager cannot read stays in the table, marked
    // so in the window's language, and is told with its path, the system's cause and what to do
    // in the Monitor, the project's text log (whatever the "log" setting) and on standard error,
    // at the scan and at each Launch; made readable, Launch starts it.
    void unreadableFolderStaysListed_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("cause");
        QTest::newRow("a folder in the settings file's place")
            << "settings folder"
            << "en"
            << "its settings file %1 cannot be read: Is a directory. Put the project's own file";
        QTest::newRow("folder refused by the system (injected)")
            << "injected"
            << "en"
            << "its folder %1 cannot be read and written: Permission denied. Let the user";
        QTest::newRow("folder of mode 000")
            << "mode 000"
            << "en"
            << "its folder %1 cannot be read and written: Permission denied. Let the user";
        QTest::newRow("Russian, folder refused by the system (injected)")
            << "injected"
            << "ru"
            << "его папку %1 нельзя прочитать и изменить: Отказано в доступе. Разрешите";
    }

    void unreadableFolderStaysListed()
    {
        QFETCH(QString, how);
        QFETCH(QString, language);
        QFETCH(QString, cause);
        if (how == QLatin1String("mode 000") && ::geteuid() == 0)
            QSKIP("permissions do not stop root from reading; the injected rows cover the window, "
                  "tst_projectaccess the system's answer as the user nobody");
        // A name with a place-holder in it is shown and told as it is.
        const QString name = QStringLiteral("Shop%1");
        ProjectFixture::write(root, QStringLiteral("A"));
        const QString folder = ProjectFixture::write(root, name);
        const QString ini = QDir(folder).filePath(QStringLiteral("Zodi6_0.ini"));
        const QString settingsCopy = QDir(root).filePath(QStringLiteral("ini.copy"));
        QVERIFY(QFile::copy(ini, settingsCopy));
        auto makeReadable = [&] {
            ProjectAccess::setCheck({});
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner);
            if (QFileInfo(ini).isDir()) {
                QDir(ini).removeRecursively();
                QFile::copy(settingsCopy, ini);
            }
        };
        if (how == QLatin1String("settings folder")) {
            QVERIFY(QFile::remove(ini));
            QVERIFY(QDir().mkpath(ini));
        } else if (how == QLatin1String("mode 000")) {
            QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions()));
        } else {
            const QString refused = QDir::toNativeSeparators(folder);
            ProjectAccess::setCheck([refused](const QString &path, ProjectAccess::Need need) {
                return path == refused
                           ? EACCES
                           : ProjectAccess::systemCheck(path.toLocal8Bit().constData(), need);
            });
        }
        const QString where =
            QDir::toNativeSeparators(how == QLatin1String("settings folder") ? ini : folder);
        auto w = makeWindow();
        // After the window, which takes the language of the program folder's settings.
        translator->setCurrentLanguage(language);
        QVERIFY(!w->settings.log);
        QFile::remove(Logger::logFilePath(name));

        StderrCapture err;
        w->loadBases(true);
        QTRY_VERIFY_WITH_TIMEOUT(!w->startQueue().startupPending(), loadTimeout);
        const QString told = QString::fromLocal8Bit(err.take());

        QCOMPARE(w->projectList.keys(), QStringList({"A", name}));
        QVERIFY(w->projectList.value(QStringLiteral("A")));
        QVERIFY(!w->projectList.value(name));
        QCOMPARE(w->servers.keys(), QStringList{"A"});
        QVERIFY(!w->hasServer(name));
        QTableWidget *t = child<QTableWidget>(*w, "tbl_Projects");
        const int r = row(*w, name);
        QVERIFY(r >= 0);
        const QString mark = language == QLatin1String("ru")
                                 ? QStringLiteral("Shop%1 (нет доступа)")
                                 : QStringLiteral("Shop%1 (cannot be read)");
        QCOMPARE(t->item(r, 3)->text(), mark);
        QCOMPARE(iconPath(*w, name, 0), QStringLiteral(":/tool/img/tool/cancel.png"));

        const QStringList events = monitorEvents(*w, name);
        QCOMPARE(events.size(), 1);
        const QString message = events.first();
        QVERIFY2(message.startsWith(language == QLatin1String("ru")
                                        ? QStringLiteral("Проект Shop%1 не загружен: ")
                                        : QStringLiteral("Project Shop%1 cannot be loaded: ")),
                 qPrintable(message));
        QVERIFY2(message.contains(cause.arg(where)), qPrintable(message));
        QCOMPARE(w->monitorLists.value(name).first().info, where);
        QCOMPARE(t->item(r, 3)->toolTip(), message);
        QFile textLog(Logger::logFilePath(name));
        QVERIFY(textLog.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(textLog.readAll()).count(message), 1);
        textLog.close();
        // Standard error in the same language as the message.
        const QString error = language == QLatin1String("ru") ? QStringLiteral("Ошибка: ")
                                                              : QStringLiteral("Error: ");
        QVERIFY2(told.contains(error + message + QLatin1Char('\n')), qPrintable(told));

        // Launch looks again, tells it again and starts nothing.
        w->launchDatabase(name);
        QCOMPARE(monitorEvents(*w, name), (QStringList{message, message}));
        QVERIFY(!w->hasServer(name));
        QCOMPARE(t->item(row(*w, name), 3)->text(), mark);

        // Made readable, Launch starts it and the mark goes.
        makeReadable();
        w->launchDatabase(name);
        QTRY_VERIFY_WITH_TIMEOUT(w->servers.contains(name), loadTimeout);
        QVERIFY(w->projectList.value(name));
        QCOMPARE(t->item(row(*w, name), 3)->text(), name);
        QVERIFY(t->item(row(*w, name), 3)->toolTip().isEmpty());
        QCOMPARE(iconPath(*w, name, 0), QStringLiteral(":/ctrl/img/ctrl/ok.png"));
        translator->setCurrentLanguage(QStringLiteral("en"));
    }

    // Launching a running project makes no new server: the status 2 is reset, the re-read
    // properties reach the server in its thread and the relay connection is relaunched.
    void launchRunningProject()
    {
        ProjectFixture::write(root, QStringLiteral("A"));
        auto w = makeWindow();
        w->loadBases(true);
        QTRY_VERIFY_WITH_TIMEOUT(w->servers.contains(QStringLiteral("A")), loadTimeout);
        DBManager *server = w->servers.value(QStringLiteral("A"));
        QThread *thread = w->threadOf(QStringLiteral("A"));

        inServerThread(server, [server] { server->setRelayStatus(2); });
        QTRY_COMPARE(w->serverState(QStringLiteral("A")).status, 2);
        QCOMPARE(iconPath(*w, QStringLiteral("A"), 1), QStringLiteral(":/img/img/wait.png"));

        QSettings ini(QDir(root).filePath(QStringLiteral("A/Zodi6_0.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("Properties/Inactivity"), 5);
        ini.sync();
        w->launchDatabase(QStringLiteral("A"));
        QCOMPARE(w->servers.value(QStringLiteral("A")), server);
        QCOMPARE(w->threadOf(QStringLiteral("A")), thread);
        QCOMPARE(w->liveServerCount(), 1);
        int status = -1;
        int idle = -1;
        inServerThread(server, [&] {
            status = server->snapshot().status;
            idle = server->idleLimitSeconds();
        });
        QCOMPARE(status, 0);
        QCOMPARE(idle, 5 * 60);
        QCOMPARE(monitorEvents(*w, QStringLiteral("A")).count(QStringLiteral("Project started")),
                 2);
    }

    // A second Launch while the first server still loads starts no second server for the same
    // project (it would fight the first one for the database lock).
    void launchWhileLoading()
    {
        ProjectFixture::write(root, QStringLiteral("A"));
        auto w = makeWindow();
        w->launchDatabase(QStringLiteral("A"));
        QVERIFY(w->hasServer(QStringLiteral("A")));
        QVERIFY(!w->servers.contains(QStringLiteral("A"))); // its report is not in yet
        QThread *first = w->threadOf(QStringLiteral("A"));
        w->launchDatabase(QStringLiteral("A"));
        QMetaObject::invokeMethod(w.get(), "launchAll");
        QCOMPARE(w->liveServerCount(), 1);
        QCOMPARE(w->threadOf(QStringLiteral("A")), first);
        QTRY_VERIFY_WITH_TIMEOUT(w->servers.contains(QStringLiteral("A")), loadTimeout);
        QTest::qWait(200);
        QVERIFY(monitorEvents(*w, QStringLiteral("A"))
                    .filter(QStringLiteral("cannot be loaded"))
                    .isEmpty());
        QVERIFY(w->serverState(QStringLiteral("A")).dbLoaded);
    }

    void stopping()
    {
        ProjectFixture::write(root, QStringLiteral("A"));
        ProjectFixture::write(root, QStringLiteral("B"));
        auto w = makeWindow();
        w->loadBases(true);
        QTRY_COMPARE_WITH_TIMEOUT(w->servers.size(), 2, loadTimeout);
        QPointer<QThread> thread = w->threadOf(QStringLiteral("A"));
        w->stopDatabase(QStringLiteral("A"));
        QVERIFY(!w->hasServer(QStringLiteral("A")));
        QVERIFY(!w->servers.contains(QStringLiteral("A")));
        QVERIFY(iconPath(*w, QStringLiteral("A"), 0).isEmpty());
        QVERIFY(iconPath(*w, QStringLiteral("A"), 1).isEmpty());
        QCOMPARE(monitorEvents(*w, QStringLiteral("A")).last(), QStringLiteral("Project stopped"));
        QCOMPARE(child<QLineEdit>(*w, "lineBase")->text(), QStringLiteral("disconnected"));
        // The server finished in its thread; the thread ends and deletes itself.
        QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 5000);
        QVERIFY(w->servers.contains(QStringLiteral("B")));

        // A project without a server still records the stop.
        w->stopDatabase(QStringLiteral("A"));
        QCOMPARE(monitorEvents(*w, QStringLiteral("A")).count(QStringLiteral("Project stopped")),
                 2);

        // A server that reports status 0 is stopped by the window.
        DBManager *b = w->servers.value(QStringLiteral("B"));
        inServerThread(b, [b] { b->setRelayStatus(1); });
        QTRY_COMPARE(w->serverState(QStringLiteral("B")).status, 1);
        inServerThread(b, [b] { b->setRelayStatus(0); });
        QTRY_VERIFY(!w->hasServer(QStringLiteral("B")));
        QCOMPARE(monitorEvents(*w, QStringLiteral("B")).last(), QStringLiteral("Project stopped"));
    }

    void menuEnableRules()
    {
        ProjectFixture::write(root, QStringLiteral("A"));
        auto w = makeWindow();
        w->loadBases(false);
        QCOMPARE(w->menuEnables(QStringLiteral("A")), qMakePair(true, false)); // not running

        w->launchDatabase(QStringLiteral("A"));
        QCOMPARE(w->menuEnables(QStringLiteral("A")), qMakePair(true, false)); // still loading
        QTRY_VERIFY_WITH_TIMEOUT(w->servers.contains(QStringLiteral("A")), loadTimeout);
        QCOMPARE(w->menuEnables(QStringLiteral("A")), qMakePair(true, true)); // loaded, status 0
        QVERIFY(child<QToolButton>(*w, "btn_Edit")->isEnabled());

        DBManager *server = w->servers.value(QStringLiteral("A"));
        inServerThread(server, [server] { server->setRelayStatus(1); });
        QTRY_COMPARE(w->serverState(QStringLiteral("A")).status, 1);
        QCOMPARE(w->menuEnables(QStringLiteral("A")), qMakePair(false, true)); // connected
        QCOMPARE(child<QLineEdit>(*w, "lineHost")->text(), QStringLiteral("connected"));
        QVERIFY(!child<QToolButton>(*w, "btn_Edit")->isEnabled());
        // Launch all leaves a connected project alone.
        QMetaObject::invokeMethod(w.get(), "launchAll");
        QCOMPARE(monitorEvents(*w, QStringLiteral("A")).count(QStringLiteral("Project started")),
                 1);

        w->stopDatabase(QStringLiteral("A"));
        QCOMPARE(w->menuEnables(QStringLiteral("A")), qMakePair(true, false));
        QVERIFY(child<QToolButton>(*w, "btn_Edit")->isEnabled());
    }

    // A project served with the stand-in relay: the Host column and the host line follow the
    // relay status, from automatic reconnection (the relay asks to come back later) to
    // connected (the next heartbeat tick relaunches and the relay accepts).
    void hostColumnFollowsTheRelay()
    {
        StandInRelay relay;
        QVERIFY(relay.listenDtls({QHostAddress(QStringLiteral("127.0.0.1"))}));
        relay.helloAnswer = "2";
        {
            QSettings ini(QDir(program->path()).filePath(QStringLiteral("Zodi6_0.ini")),
                          QSettings::IniFormat);
            ini.setValue(QStringLiteral("udp"), relay.dtlsPort());
            ini.setValue(QStringLiteral("relayDtls"), QStringLiteral("127.0.0.1"));
        }
        ProjectFixture::write(root, QStringLiteral("A"));
        auto w = makeWindow();
        w->loadBases(true);
        QTRY_VERIFY_WITH_TIMEOUT(w->servers.contains(QStringLiteral("A")), loadTimeout);
        QTRY_COMPARE(w->serverState(QStringLiteral("A")).status, 2);
        QVERIFY(iconPath(*w, QStringLiteral("A"), 1) != Icons::state(1));
        QCOMPARE(child<QLineEdit>(*w, "lineHost")->text(), QStringLiteral("disconnected"));

        relay.helloAnswer = "1";
        DBManager *server = w->servers.value(QStringLiteral("A"));
        QMetaObject::invokeMethod(server, "heartbeatTick", Qt::QueuedConnection);
        QTRY_COMPARE(w->serverState(QStringLiteral("A")).status, 1);
        QTRY_COMPARE(iconPath(*w, QStringLiteral("A"), 1), Icons::state(1));
        QCOMPARE(child<QLineEdit>(*w, "lineHost")->text(), QStringLiteral("connected"));
        QVERIFY(monitorEvents(*w, QStringLiteral("A"))
                    .contains(QStringLiteral("Connection with host restored (DTLS)")));
        QCOMPARE(relay.count(Enums::RC_Dock), 1);
        w->stopDatabase(QStringLiteral("A"));
        QTRY_COMPARE(relay.count(Enums::RC_ManagerBye), 1);
    }

    // A served project whose folder the scan no longer lists keeps its row, marked in the
    // window's language with the path as tool tip, its server's icons and Stop (Launch
    // launches nothing there); stopped, it still shows until the next Refresh drops it. A
    // served folder renamed is not served a second time under its new name until the project
    // served from it is stopped.
    void servedFolderGoneStaysListed_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("mark");
        QTest::newRow("removed") << "remove"
                                 << "en"
                                 << "A (folder gone)";
        QTest::newRow("renamed") << "rename"
                                 << "en"
                                 << "A (folder gone)";
        QTest::newRow("no longer a project's") << "type"
                                               << "en"
                                               << "A (folder gone)";
        QTest::newRow("Russian, removed") << "remove"
                                          << "ru"
                                          << "A (папки нет)";
    }

    void servedFolderGoneStaysListed()
    {
        QFETCH(QString, change);
        QFETCH(QString, language);
        QFETCH(QString, mark);
        const QString a = QStringLiteral("A");
        const QString renamed = QStringLiteral("A-old");
        const QString folder = ProjectFixture::write(root, a);
        ProjectFixture::write(root, QStringLiteral("B"));
        auto w = makeWindow();
        // After the window read its settings' language.
        translator->setCurrentLanguage(language);
        w->loadBases(true);
        QTRY_COMPARE_WITH_TIMEOUT(w->servers.size(), 2, loadTimeout);
        // The day's stamp, which the nightly job writes after the load, is in before the folder
        // changes.
        const QString ini = QDir(folder).filePath(QStringLiteral("Zodi6_0.ini"));
        QTRY_VERIFY_WITH_TIMEOUT(!QSettings(ini, QSettings::IniFormat)
                                      .value(QStringLiteral("Properties/td"))
                                      .toString()
                                      .isEmpty(),
                                 loadTimeout);
        QThread *thread = w->threadOf(a);
        QTableWidget *t = child<QTableWidget>(*w, "tbl_Projects");

        if (change == QLatin1String("remove"))
            QVERIFY(QDir(folder).removeRecursively());
        else if (change == QLatin1String("rename"))
            QVERIFY(QDir(root).rename(a, renamed));
        else
            QSettings(ini, QSettings::IniFormat).setValue(QStringLiteral("Properties/Type"), 1);
        QVERIFY(QMetaObject::invokeMethod(w.get(), "btnRefreshClicked"));
        QVERIFY(row(*w, a) >= 0);
        QCOMPARE(t->item(row(*w, a), 3)->text(), mark);
        QVERIFY2(t->item(row(*w, a), 3)->toolTip().contains(QDir::toNativeSeparators(folder)),
                 qPrintable(t->item(row(*w, a), 3)->toolTip()));
        QCOMPARE(w->folderMark(a), ServedFolders::Mark::Gone);
        QCOMPARE(iconPath(*w, a, 0), QStringLiteral(":/ctrl/img/ctrl/ok.png"));
        QCOMPARE(w->menuEnables(a), qMakePair(false, true));
        QCOMPARE(monitorEvents(*w, a).last(), t->item(row(*w, a), 3)->toolTip());
        QVERIFY(w->servers.contains(a));
        QCOMPARE(w->folderMark(QStringLiteral("B")), ServedFolders::Mark::None);
        QCOMPARE(t->item(row(*w, QStringLiteral("B")), 3)->text(), QStringLiteral("B"));

        // The projects menu takes the row by its project, not by the marked text.
        t->selectRow(row(*w, a));
        QVERIFY(QMetaObject::invokeMethod(w.get(), "basesSelectionChanged"));
        QCOMPARE(w->selectedProject, a);
        QCOMPARE(child<QLineEdit>(*w, "lineName")->text(), a);

        // Launch (and Launch all) leaves the server as it runs, and says why.
        w->launchDatabase(a);
        QMetaObject::invokeMethod(w.get(), "launchAll");
        QCOMPARE(w->threadOf(a), thread);
        QVERIFY(w->servers.contains(a));
        QCOMPARE(t->item(row(*w, a), 3)->text(), mark);
        QCOMPARE(monitorEvents(*w, a).filter(QStringLiteral("nothing launched")).size() +
                     monitorEvents(*w, a).filter(QStringLiteral("ничего не запущено")).size(),
                 2);
        if (change == QLatin1String("rename")) {
            // Its folder under the new name is the same folder: not served twice.
            QVERIFY(row(*w, renamed) >= 0);
            QCOMPARE(w->menuEnables(renamed), qMakePair(true, false));
            w->launchDatabase(renamed);
            QVERIFY(!w->hasServer(renamed));
            QVERIFY(!monitorEvents(*w, renamed).isEmpty());
            QVERIFY2(monitorEvents(*w, renamed).last().contains(a),
                     qPrintable(monitorEvents(*w, renamed).last()));
        }

        // Stopped: the row stays, marked, with nothing to launch or stop, until the next Refresh.
        QVERIFY(QMetaObject::invokeMethod(w.get(), "stopSelectedDatabase"));
        QVERIFY(!w->hasServer(a));
        QVERIFY(row(*w, a) >= 0);
        QCOMPARE(t->item(row(*w, a), 3)->text(), mark);
        QCOMPARE(w->menuEnables(a), qMakePair(false, false));
        QVERIFY(QMetaObject::invokeMethod(w.get(), "btnRefreshClicked"));
        QCOMPARE(row(*w, a), -1);
        QVERIFY(!w->projectList.contains(a));
        QVERIFY(w->servers.contains(QStringLiteral("B")));
        if (change == QLatin1String("rename")) {
            w->launchDatabase(renamed);
            QTRY_VERIFY_WITH_TIMEOUT(w->servers.contains(renamed), loadTimeout);
            QCOMPARE(t->item(row(*w, renamed), 3)->text(), renamed);
        }
        translator->setCurrentLanguage(QStringLiteral("en"));
    }

    // A restored project is served by Refresh and Launch: restored while not served, restored
    // after its project was stopped, or restored into the place of a served project's folder
    // that was removed (the row is marked, Launch is offered even while the old server is
    // connected, and it stops the server of the former files and serves the restored ones).
    // The restored folder says Inactivity 7, the former one nothing.
    void restoredProjectLaunches_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("mark");
        QTest::addColumn<bool>("stopEnabled");
        QTest::newRow("restored while not served") << "none"
                                                   << "A" << false;
        QTest::newRow("restored after a stop") << "stopped"
                                               << "A" << false;
        QTest::newRow("restored in the place of a served one") << "served"
                                                               << "A (folder replaced)" << true;
    }

    void restoredProjectLaunches()
    {
        QFETCH(QString, before);
        QFETCH(QString, mark);
        QFETCH(bool, stopEnabled);
        const QString a = QStringLiteral("A");
        ProjectFixture::write(root, QStringLiteral("B"));
        QPointer<QThread> former;
        if (before != QLatin1String("none"))
            ProjectFixture::write(root, a);
        auto w = makeWindow();
        w->loadBases(true);
        QTRY_COMPARE_WITH_TIMEOUT(w->servers.size(), before == QLatin1String("none") ? 1 : 2,
                                  loadTimeout);
        QTableWidget *t = child<QTableWidget>(*w, "tbl_Projects");
        if (before != QLatin1String("none")) {
            former = w->threadOf(a);
            DBManager *server = w->servers.value(a);
            // Connected to the relay: Launch of a connected project would do nothing.
            inServerThread(server, [server] { server->setRelayStatus(1); });
            QTRY_COMPARE(w->serverState(a).status, 1);
            QCOMPARE(w->menuEnables(a), qMakePair(false, true));
            if (before == QLatin1String("stopped"))
                w->stopDatabase(a);
            QVERIFY(QDir(QDir(root).filePath(a)).removeRecursively());
        }
        ProjectFixture::write(root, a, QJsonDocument(ProjectFixture::structure()).toJson(), true,
                              {{QStringLiteral("Inactivity"), 7}});

        QVERIFY(QMetaObject::invokeMethod(w.get(), "btnRefreshClicked"));
        QVERIFY(row(*w, a) >= 0);
        QCOMPARE(t->item(row(*w, a), 3)->text(), mark);
        QCOMPARE(w->menuEnables(a), qMakePair(true, stopEnabled));
        t->selectRow(row(*w, a));
        QVERIFY(QMetaObject::invokeMethod(w.get(), "basesSelectionChanged"));
        QCOMPARE(w->selectedProject, a);
        QVERIFY(QMetaObject::invokeMethod(w.get(), "launchSelectedDatabase"));
        QTRY_VERIFY_WITH_TIMEOUT(w->servers.contains(a), loadTimeout);
        if (former)
            QVERIFY(w->threadOf(a) != former.data());
        QTRY_VERIFY_WITH_TIMEOUT(former.isNull(), 5000);
        QCOMPARE(t->item(row(*w, a), 3)->text(), a);
        QVERIFY(t->item(row(*w, a), 3)->toolTip().isEmpty());
        QCOMPARE(w->folderMark(a), ServedFolders::Mark::None);
        QCOMPARE(iconPath(*w, a, 0), QStringLiteral(":/ctrl/img/ctrl/ok.png"));
        QCOMPARE(w->menuEnables(a), qMakePair(true, true));
        DBManager *server = w->servers.value(a);
        int idle = 0;
        inServerThread(server, [&] { idle = server->idleLimitSeconds(); });
        QCOMPARE(idle, 7 * 60);
        // A Refresh now finds the folder served as it is.
        QVERIFY(QMetaObject::invokeMethod(w.get(), "btnRefreshClicked"));
        QCOMPARE(t->item(row(*w, a), 3)->text(), a);
        QCOMPARE(w->folderMark(a), ServedFolders::Mark::None);
    }

    // The Host column shows the cancel icon whenever every relay that answered last refused
    // the project: at a start, while reconnecting and after a lost connection alike; a Refresh
    // keeps it, and the project is served on (its LAN clients and Stop). Accepted on a later
    // Launch, the column shows the connection.
    void hostColumnShowsARefusal_data()
    {
        QTest::addColumn<QString>("before");
        QTest::newRow("at the start") << "start";
        QTest::newRow("while reconnecting") << "reconnecting";
        QTest::newRow("after a lost connection") << "lost";
    }

    void hostColumnShowsARefusal()
    {
        QFETCH(QString, before);
        StandInRelay relay;
        QVERIFY(relay.listenDtls({QHostAddress(QStringLiteral("127.0.0.1"))}));
        relay.helloAnswer = before == QLatin1String("start")          ? "0"
                            : before == QLatin1String("reconnecting") ? "2"
                                                                      : "1";
        {
            QSettings ini(QDir(program->path()).filePath(QStringLiteral("Zodi6_0.ini")),
                          QSettings::IniFormat);
            ini.setValue(QStringLiteral("udp"), relay.dtlsPort());
            ini.setValue(QStringLiteral("relayDtls"), QStringLiteral("127.0.0.1"));
        }
        const QString a = QStringLiteral("A");
        ProjectFixture::write(root, a);
        const auto resetClock = qScopeGuard([] { Clock::reset(); });
        // The loss is counted from the dock, on the test's clock.
        if (before == QLatin1String("lost"))
            Clock::setNow(QDateTime::currentDateTime());
        auto w = makeWindow();
        w->loadBases(true);
        QTRY_VERIFY_WITH_TIMEOUT(w->servers.contains(a), loadTimeout);
        DBManager *server = w->servers.value(a);
        const QString refused =
            QStringLiteral("Connect to host server failed (DTLS): Access denied");
        if (before == QLatin1String("reconnecting")) {
            QTRY_COMPARE(w->serverState(a).status, 2);
        } else if (before == QLatin1String("lost")) {
            QTRY_COMPARE(w->serverState(a).status, 1);
            QTRY_COMPARE(iconPath(*w, a, 1), Icons::state(1));
            relay.answerHeartbeat = false;
            for (int tick = 0; tick < 20 && w->serverState(a).status != 2; ++tick) {
                Clock::advance(5000);
                QMetaObject::invokeMethod(server, "heartbeatTick", Qt::BlockingQueuedConnection);
                QCoreApplication::processEvents();
            }
            QTRY_COMPARE(w->serverState(a).status, 2);
            QVERIFY(monitorEvents(*w, a).contains(
                QStringLiteral("Connection with host lost. Start autoconnect")));
        }
        if (before != QLatin1String("start")) {
            QVERIFY(!monitorEvents(*w, a).contains(refused));
            relay.helloAnswer = "0";
            QMetaObject::invokeMethod(server, "heartbeatTick", Qt::QueuedConnection);
        }
        QTRY_VERIFY_WITH_TIMEOUT(monitorEvents(*w, a).contains(refused), 5000);
        QTRY_COMPARE(iconPath(*w, a, 1), Icons::state(0));
        QCOMPARE(w->serverState(a).status, 0);
        QVERIFY(w->serverState(a).relayRefused);
        QVERIFY(w->servers.contains(a));
        QCOMPARE(child<QLineEdit>(*w, "lineHost")->text(), QStringLiteral("disconnected"));
        QCOMPARE(w->menuEnables(a), qMakePair(true, true));
        QVERIFY(QMetaObject::invokeMethod(w.get(), "btnRefreshClicked"));
        QCOMPARE(iconPath(*w, a, 1), Icons::state(0));

        // Accepted at a later Launch: connected.
        relay.answerHeartbeat = true;
        relay.helloAnswer = "1";
        w->launchDatabase(a);
        QTRY_COMPARE_WITH_TIMEOUT(w->serverState(a).status, 1, 5000);
        QTRY_COMPARE(iconPath(*w, a, 1), Icons::state(1));
        QVERIFY(!w->serverState(a).relayRefused);
        w->stopDatabase(a);
    }

    // The whole window with its file server: started and stopped several times in a row through
    // its menu, then quit, which stops every server and waits for every thread.
    void startAndStopRepeatedly()
    {
        ProjectFixture::write(root, QStringLiteral("A"));
        ProjectFixture::write(root, QStringLiteral("B"));
        auto w = std::make_unique<MainWindow>();
        w->freeSpace = [](const QString &) { return qint64(1000000000); };
        w->hasNetworkAddress = [] { return true; };
        // As on a display, where the window keeps its geometry.
        w->onDisplay = [] { return true; };
        w->show();
        w->initWindow();
        QVERIFY(w->fileServer);
        QVERIFY(w->fileServer->hasTriedListening());
        QVERIFY(w->fileServer->port() != 0);
        QTRY_COMPARE_WITH_TIMEOUT(w->servers.size(), 2, loadTimeout);
        QVERIFY(w->fileServer->isProjectServed(QStringLiteral("A")));

        for (int round = 0; round < 3; ++round) {
            child<QAction>(*w, "actionStopAll")->trigger();
            QVERIFY(w->servers.isEmpty());
            QCOMPARE(w->liveServerCount(), 0);
            QVERIFY(!w->fileServer->isProjectServed(QStringLiteral("A")));
            child<QAction>(*w, "actionLaunchAll")->trigger();
            QCOMPARE(w->liveServerCount(), 2);
            QTRY_COMPARE_WITH_TIMEOUT(w->servers.size(), 2, loadTimeout);
            QVERIFY(w->fileServer->isProjectServed(QStringLiteral("B")));
        }
        // The projects menu acts on the selected row (the first project).
        QCOMPARE(w->selectedProject, QStringLiteral("A"));
        QVERIFY(w->launchAction && w->stopAction);
        w->stopAction->trigger();
        QVERIFY(!w->hasServer(QStringLiteral("A")));
        QVERIFY(w->servers.contains(QStringLiteral("B")));
        w->launchAction->trigger();
        QVERIFY(w->hasServer(QStringLiteral("A")));
        QTRY_COMPARE_WITH_TIMEOUT(w->servers.size(), 2, loadTimeout);

        QCOMPARE(monitorEvents(*w, QStringLiteral("A")).count(QStringLiteral("Project started")),
                 5);
        QCOMPARE(monitorEvents(*w, QStringLiteral("A")).count(QStringLiteral("Project stopped")),
                 4);
        QCOMPARE(monitorEvents(*w, QStringLiteral("B")).count(QStringLiteral("Project stopped")),
                 3);

        QPointer<QThread> a = w->threadOf(QStringLiteral("A"));
        QPointer<QThread> b = w->threadOf(QStringLiteral("B"));
        QVERIFY(a && b);
        // Exit: the window's geometry is saved, every server is stopped and every thread,
        // the file server's included, has ended before the event loop is told to quit.
        child<QAction>(*w, "actionExit")->trigger();
        QSettings ini(QDir(program->path()).filePath(QStringLiteral("Zodi6_0.ini")),
                      QSettings::IniFormat);
        QVERIFY(!ini.value(QStringLiteral("MGeometry")).toByteArray().isEmpty());
        QVERIFY(a.isNull());
        QVERIFY(b.isNull());
        QVERIFY(!w->fileServer);
        QCOMPARE(w->liveServerCount(), 0);
        // Starting after the shutdown does nothing.
        child<QAction>(*w, "actionLaunchAll")->trigger();
        QCOMPARE(w->liveServerCount(), 0);
    }
};

QTEST_MAIN(tst_ProjectServers)
#include "tst_projectservers.moc"
