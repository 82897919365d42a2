// The window's midnight timer with an injected clock: when it fires first and how it re-arms,
// and the nightly run over the running projects (stop, blocking nightly job, start, restart of
// idle projects), then quitting with every server thread gone.

#include "core/clock.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/keepawake.h"
#include "server/dbmanager.h"
#include "server/virtclient.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/support/projectfixture.h"
#include "tests/support/windowfixture.h"
#include "ui/mainwindow.h"
#include "ui/midnighttimer.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
constexpr int loadTimeout = 20000;
} // namespace

class tst_MidnightTimer : public QObject
{
    Q_OBJECT
    QTemporaryDir config;
    std::unique_ptr<QTemporaryDir> program;
    std::unique_ptr<Translator> translator;
    std::unique_ptr<usefulFunctions> uf;
    QString root;

    QString stamp(const QString &name) const
    {
        return QSettings(QDir(root).filePath(name + QStringLiteral("/Zodi6_0.ini")),
                         QSettings::IniFormat)
            .value(QStringLiteral("Properties/td"))
            .toString();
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
        Paths::setProgramDir(QString());
        Clock::reset();
    }

    void firstAndDailyIntervals_data()
    {
        QTest::addColumn<QTime>("now");
        QTest::addColumn<int>("firstMs");
        QTest::newRow("started at 23:59:30") << QTime(23, 59, 30) << 30000;
        QTest::newRow("started at 10:00") << QTime(10, 0) << 14 * 3600 * 1000;
        QTest::newRow("started at midnight") << QTime(0, 0) << MidnightTimer::dayMs;
    }

    void firstAndDailyIntervals()
    {
        QFETCH(QTime, now);
        QFETCH(int, firstMs);
        Clock::setNow(QDateTime(QDate(2025, 3, 4), now));
        MidnightTimer timer;
        QSignalSpy fired(&timer, &MidnightTimer::midnight);
        QVERIFY(timer.isActive());
        QVERIFY(!timer.isDaily());
        QCOMPARE(timer.interval(), firstMs);
        for (int day = 1; day <= 2; ++day) {
            timer.fire();
            QCOMPARE(fired.count(), day);
            QVERIFY(timer.isActive());
            QCOMPARE(timer.interval(), MidnightTimer::dayMs);
        }
    }

    // Two running projects, one of them with a connected client. At midnight each runs its
    // nightly job while the window waits; with "restart" on only the idle one is restarted.
    void nightlyRun_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("restart off") << false;
        QTest::newRow("restart on") << true;
    }

    void nightlyRun()
    {
        QFETCH(bool, restart);
        Clock::setNow(QDateTime(QDate(2025, 3, 4), QTime(23, 0)));
        ProjectFixture::write(root, QStringLiteral("Busy"));
        ProjectFixture::write(root, QStringLiteral("Idle"));
        auto w = std::make_unique<MainWindow>();
        w->projectsDir = root;
        w->freeSpace = [](const QString &) { return qint64(1000000000); };
        w->settings.restart = restart;
        QCOMPARE(w->midnightTimer->interval(), 3600 * 1000);
        w->loadBases(true);
        QTRY_COMPARE_WITH_TIMEOUT(w->servers.size(), 2, loadTimeout);
        QCOMPARE(stamp(QStringLiteral("Idle")), QStringLiteral("20250304"));

        DBManager *busy = w->servers.value(QStringLiteral("Busy"));
        inServerThread(busy, [busy] {
            busy->addLanClient(7, new VirtClient(7, QStringLiteral("127.0.0.1"), 4007, busy));
            emit busy->ClientEnter(QStringLiteral("Busy"));
        });
        QTRY_COMPARE(w->serverState(QStringLiteral("Busy")).clients, 1);
        QPointer<QThread> busyThread = w->threadOf(QStringLiteral("Busy"));
        QPointer<QThread> idleThread = w->threadOf(QStringLiteral("Idle"));

        Clock::setNow(QDateTime(QDate(2025, 3, 5), QTime(0, 0)));
        w->midnightTimer->fire();
        // The jobs ran while the window waited: both stamps are today's on return.
        QCOMPARE(stamp(QStringLiteral("Busy")), QStringLiteral("20250305"));
        QCOMPARE(stamp(QStringLiteral("Idle")), QStringLiteral("20250305"));
        QCOMPARE(w->midnightTimer->interval(), MidnightTimer::dayMs);
        // The record of the job at load and the server's at midnight, each naming what ran:
        // the recalculation alone, backups being off.
        for (const QString &name : {QStringLiteral("Busy"), QStringLiteral("Idle")}) {
            QTRY_COMPARE(monitorEvents(*w, name).count(QStringLiteral("Recalc")), 2);
            QCOMPARE(monitorEvents(*w, name).count(QStringLiteral("Auto backup, recalc")), 0);
        }

        // The busy project keeps its server, serving again.
        QCOMPARE(w->threadOf(QStringLiteral("Busy")), busyThread.data());
        bool stopped = true;
        inServerThread(busy, [&] { stopped = busy->isStopping(); });
        QVERIFY(!stopped);
        QVERIFY(
            !monitorEvents(*w, QStringLiteral("Busy")).contains(QStringLiteral("Project stopped")));

        if (restart) {
            QCOMPARE(
                monitorEvents(*w, QStringLiteral("Idle")).count(QStringLiteral("Project stopped")),
                1);
            QCOMPARE(
                monitorEvents(*w, QStringLiteral("Idle")).count(QStringLiteral("Project started")),
                2);
            QTRY_VERIFY_WITH_TIMEOUT(idleThread.isNull(), 5000);
            QVERIFY(w->hasServer(QStringLiteral("Idle")));
            QTRY_VERIFY_WITH_TIMEOUT(w->servers.contains(QStringLiteral("Idle")), loadTimeout);
        } else {
            QCOMPARE(w->threadOf(QStringLiteral("Idle")), idleThread.data());
            QVERIFY(!monitorEvents(*w, QStringLiteral("Idle"))
                         .contains(QStringLiteral("Project stopped")));
        }

        // Quitting stops every server and waits for every thread.
        QPointer<QThread> a = w->threadOf(QStringLiteral("Busy"));
        QPointer<QThread> b = w->threadOf(QStringLiteral("Idle"));
        QVERIFY(a && b);
        QMetaObject::invokeMethod(w.get(), "appQuit");
        QVERIFY(a.isNull());
        QVERIFY(b.isNull());
        QCOMPARE(w->liveServerCount(), 0);
    }

    // With no project running a midnight run only re-arms the timer.
    void nothingRunning()
    {
        Clock::setNow(QDateTime(QDate(2025, 3, 4), QTime(23, 59, 30)));
        ProjectFixture::write(root, QStringLiteral("Off"));
        auto w = std::make_unique<MainWindow>();
        w->projectsDir = root;
        w->loadBases(false);
        QCOMPARE(w->midnightTimer->interval(), 30000);
        w->midnightTimer->fire();
        QCOMPARE(w->midnightTimer->interval(), MidnightTimer::dayMs);
        QVERIFY(monitorEvents(*w, QStringLiteral("Off")).isEmpty());
        QCOMPARE(w->liveServerCount(), 0);
    }
};

QTEST_MAIN(tst_MidnightTimer)
#include "tst_midnighttimer.moc"
