// The window's midnight timer with an injected clock and time zone: how it is armed, what each
// firing does before, at and after midnight, days of 23 and 25 hours, clocks moved and sleeps,
// and the nightly run over the running projects (stop, blocking nightly job, start, restart of
// idle projects), then quitting with every server thread gone.

#include "core/clock.h"
#include "core/paths.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/keepawake.h"
#include "server/dbmanager.h"
#include "server/virtclient.h"
#include "services/projectbackup.h"
#include "services/zidozip.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/support/heldgate.h"
#include "tests/support/projectfixture.h"
#include "tests/support/windowfixture.h"
#include "ui/mainwindow.h"
#include "ui/midnighttimer.h"

#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <time.h>

namespace {
constexpr int loadTimeout = 20000;
// Local time is the process's zone: one with summer time from 02:00 to 03:00 (days of 23 and 25
// hours), and one whose change is at midnight (a day that starts at 01:00).
const QByteArray berlin("Europe/Berlin");
const QByteArray havana("America/Havana");

void setZone(const QByteArray &zone)
{
    qputenv("TZ", zone);
    tzset();
}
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
        setZone(berlin);
        // The zone is in force: the days of its changes have 23 and 25 hours.
        const auto hours = [](const QDate &day) {
            return day.startOfDay().secsTo(day.addDays(1).startOfDay()) / 3600;
        };
        QVERIFY2(hours(QDate(2025, 3, 30)) == 23 && hours(QDate(2025, 10, 26)) == 25,
                 "the time zone Europe/Berlin is not available");
        setZone(havana);
        QVERIFY2(QDate(2025, 3, 9).startOfDay().time() == QTime(1, 0),
                 "the time zone America/Havana is not available");
        setZone(berlin);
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
        setZone(berlin);
    }

    // The interval armed at construction, from the wall clock.
    void armedInterval_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<int>("ms");
        const QDate day(2025, 3, 4);
        const int margin = MidnightTimer::marginMs;
        const int most = MidnightTimer::maxIntervalMs;
        QTest::newRow("10:00, a check within the bound")
            << berlin << QDateTime(day, QTime(10, 0)) << most;
        QTest::newRow("at midnight") << berlin << QDateTime(day, QTime(0, 0)) << most;
        QTest::newRow("23:55, the bound") << berlin << QDateTime(day, QTime(23, 55)) << most;
        QTest::newRow("23:56") << berlin << QDateTime(day, QTime(23, 56)) << 240000 + margin;
        QTest::newRow("23:58") << berlin << QDateTime(day, QTime(23, 58)) << 120000 + margin;
        QTest::newRow("23:59") << berlin << QDateTime(day, QTime(23, 59)) << 60000 + margin;
        QTest::newRow("23:59:30") << berlin << QDateTime(day, QTime(23, 59, 30)) << 30000 + margin;
        QTest::newRow("23:59:59.700")
            << berlin << QDateTime(day, QTime(23, 59, 59, 700)) << 300 + margin;
        QTest::newRow("23:59:59.999")
            << berlin << QDateTime(day, QTime(23, 59, 59, 999)) << 1 + margin;
        QTest::newRow("before a 23-hour day")
            << berlin << QDateTime(QDate(2025, 3, 29), QTime(23, 59)) << 60000 + margin;
        QTest::newRow("before a 25-hour day")
            << berlin << QDateTime(QDate(2025, 10, 25), QTime(23, 59)) << 60000 + margin;
        // Midnight falls in the change: the day starts at 01:00, one minute after 23:59.
        QTest::newRow("before a day without 00:00")
            << havana << QDateTime(QDate(2025, 3, 8), QTime(23, 59)) << 60000 + margin;
    }

    void armedInterval()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, now);
        QFETCH(int, ms);
        setZone(zone);
        Clock::setNow(QDateTime(now.date(), now.time()));
        MidnightTimer timer;
        QVERIFY(timer.isActive());
        QVERIFY(timer.isSingleShot());
        QCOMPARE(timer.timerType(), Qt::PreciseTimer);
        QCOMPARE(timer.handledDate(), now.date());
        QCOMPARE(timer.interval(), ms);
    }

    // One firing after the timer was made at `start`, the clock then at `at`: whether midnight()
    // came, the handled date and the interval armed. A second firing at the same moment never
    // emits.
    void firing_data()
    {
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QDateTime>("at");
        QTest::addColumn<bool>("emitted");
        QTest::addColumn<QDate>("handled");
        QTest::addColumn<int>("ms");
        const QDate d4(2025, 3, 4), d5(2025, 3, 5);
        const QDateTime evening(d4, QTime(23, 0));
        const int margin = MidnightTimer::marginMs;
        const int most = MidnightTimer::maxIntervalMs;
        QTest::newRow("early, 23:59:59.700")
            << evening << QDateTime(d4, QTime(23, 59, 59, 700)) << false << d4 << 300 + margin;
        QTest::newRow("early, 23:59:59.999")
            << evening << QDateTime(d4, QTime(23, 59, 59, 999)) << false << d4 << 1 + margin;
        QTest::newRow("at 00:00:00.000")
            << evening << QDateTime(d5, QTime(0, 0)) << true << d5 << most;
        QTest::newRow("after the margin")
            << evening << QDateTime(d5, QTime(0, 0, 0, margin)) << true << d5 << most;
        QTest::newRow("woken at 07:40")
            << evening << QDateTime(d5, QTime(7, 40)) << true << d5 << most;
        QTest::newRow("a check during the day")
            << QDateTime(d4, QTime(10, 0)) << QDateTime(d4, QTime(10, 5)) << false << d4 << most;
        QTest::newRow("clock forward a day")
            << QDateTime(d4, QTime(10, 0)) << QDateTime(d5, QTime(10, 0)) << true << d5 << most;
        QTest::newRow("clock forward a week")
            << QDateTime(d4, QTime(10, 0)) << QDateTime(d4.addDays(7), QTime(10, 0)) << true
            << d4.addDays(7) << most;
        QTest::newRow("clock back an hour over midnight")
            << QDateTime(d5, QTime(0, 30)) << QDateTime(d4, QTime(23, 30)) << false << d5 << most;
        QTest::newRow("clock back an hour in the day")
            << QDateTime(d5, QTime(10, 0)) << QDateTime(d5, QTime(9, 0)) << false << d5 << most;
        QTest::newRow("clock back two days")
            << QDateTime(d5, QTime(10, 0)) << QDateTime(d5.addDays(-2), QTime(10, 0)) << false
            << d5.addDays(-2) << most;
    }

    void firing()
    {
        QFETCH(QDateTime, start);
        QFETCH(QDateTime, at);
        QFETCH(bool, emitted);
        QFETCH(QDate, handled);
        QFETCH(int, ms);
        Clock::setNow(start);
        MidnightTimer timer;
        QSignalSpy fired(&timer, &MidnightTimer::midnight);
        QDate seen;
        connect(&timer, &MidnightTimer::midnight, this, [&] {
            // Re-armed before the job, which sees the new date.
            QVERIFY(timer.isActive());
            seen = Clock::today();
        });
        Clock::setNow(at);
        timer.fire();
        QCOMPARE(fired.count(), emitted ? 1 : 0);
        QCOMPARE(seen, emitted ? at.date() : QDate());
        QCOMPARE(timer.handledDate(), handled);
        QCOMPARE(timer.interval(), ms);
        QVERIFY(timer.isActive());
        QCOMPARE(timer.timerType(), Qt::PreciseTimer);
        timer.fire();
        QCOMPARE(fired.count(), emitted ? 1 : 0);
        QCOMPARE(timer.handledDate(), handled);
    }

    // The timer run on the injected clock as its event loop would run it, from `start` until
    // `until`: each firing comes after the armed interval (`earlyMs` sooner when the interval is
    // 20 s or more, as a coarse timer may fire), and at `jumpAt` the wall clock moves by `jumpBy`
    // (a clock set by hand, or a sleep: the timer's own clock does not move). midnight() comes
    // once for each date in `dates`, each when the date has changed: within the margin after the
    // day's start, or within the bound after a jump that reached the date.
    void daysInSequence_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QDateTime>("until");
        QTest::addColumn<int>("earlyMs");
        QTest::addColumn<QDateTime>("jumpAt");
        QTest::addColumn<qint64>("jumpBy");
        QTest::addColumn<QList<QDate>>("dates");
        const QDate d(2025, 3, 4);
        const qint64 hour = 3600000;
        const auto days = [](const QDate &first, int n) {
            QList<QDate> list;
            for (int i = 0; i < n; ++i)
                list << first.addDays(i);
            return list;
        };
        const QDateTime none;
        QTest::newRow("three ordinary days")
            << berlin << QDateTime(d, QTime(10, 0, 7, 300)) << QDateTime(d.addDays(3), QTime(12, 0))
            << 0 << none << qint64(0) << days(d.addDays(1), 3);
        QTest::newRow("firings half a second early")
            << berlin << QDateTime(d, QTime(23, 59, 25)) << QDateTime(d.addDays(3), QTime(12, 0))
            << 500 << none << qint64(0) << days(d.addDays(1), 3);
        QTest::newRow("a day of 23 hours") << berlin << QDateTime(QDate(2025, 3, 29), QTime(12, 0))
                                           << QDateTime(QDate(2025, 4, 1), QTime(12, 0)) << 0
                                           << none << qint64(0) << days(QDate(2025, 3, 30), 3);
        QTest::newRow("a day of 25 hours") << berlin << QDateTime(QDate(2025, 10, 25), QTime(12, 0))
                                           << QDateTime(QDate(2025, 10, 28), QTime(12, 0)) << 0
                                           << none << qint64(0) << days(QDate(2025, 10, 26), 3);
        QTest::newRow("a day of 25 hours, firings early")
            << berlin << QDateTime(QDate(2025, 10, 25), QTime(12, 0))
            << QDateTime(QDate(2025, 10, 28), QTime(12, 0)) << 500 << none << qint64(0)
            << days(QDate(2025, 10, 26), 3);
        QTest::newRow("a day that starts at 01:00")
            << havana << QDateTime(QDate(2025, 3, 8), QTime(12, 0))
            << QDateTime(QDate(2025, 3, 10), QTime(12, 0)) << 0 << none << qint64(0)
            << days(QDate(2025, 3, 9), 2);
        QTest::newRow("clock forward a day")
            << berlin << QDateTime(d, QTime(10, 0)) << QDateTime(d.addDays(3), QTime(12, 0)) << 0
            << QDateTime(d, QTime(15, 0)) << 24 * hour << days(d.addDays(1), 3);
        QTest::newRow("clock forward three days")
            << berlin << QDateTime(d, QTime(10, 0)) << QDateTime(d.addDays(5), QTime(12, 0)) << 0
            << QDateTime(d, QTime(15, 0)) << 72 * hour
            << (QList<QDate>() << d.addDays(3) << d.addDays(4) << d.addDays(5));
        QTest::newRow("clock back an hour after midnight")
            << berlin << QDateTime(d, QTime(10, 0)) << QDateTime(d.addDays(3), QTime(12, 0)) << 0
            << QDateTime(d.addDays(1), QTime(0, 30)) << -hour << days(d.addDays(1), 3);
        QTest::newRow("clock back an hour before midnight")
            << berlin << QDateTime(d, QTime(10, 0)) << QDateTime(d.addDays(3), QTime(12, 0)) << 0
            << QDateTime(d, QTime(23, 50)) << -hour << days(d.addDays(1), 3);
        QTest::newRow("asleep over midnight")
            << berlin << QDateTime(d, QTime(20, 0)) << QDateTime(d.addDays(2), QTime(12, 0)) << 0
            << QDateTime(d, QTime(22, 0)) << 10 * hour << days(d.addDays(1), 2);
        QTest::newRow("asleep over a change of summer time")
            << berlin << QDateTime(QDate(2025, 3, 29), QTime(20, 0))
            << QDateTime(QDate(2025, 4, 1), QTime(12, 0)) << 0
            << QDateTime(QDate(2025, 3, 29), QTime(22, 0)) << 12 * hour
            << days(QDate(2025, 3, 30), 3);
    }

    void daysInSequence()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, start);
        QFETCH(QDateTime, until);
        QFETCH(int, earlyMs);
        QFETCH(QDateTime, jumpAt);
        QFETCH(qint64, jumpBy);
        QFETCH(QList<QDate>, dates);
        setZone(zone);
        // Made in the row's zone.
        start = QDateTime(start.date(), start.time());
        until = QDateTime(until.date(), until.time());
        if (jumpAt.isValid())
            jumpAt = QDateTime(jumpAt.date(), jumpAt.time());
        Clock::setNow(start);
        MidnightTimer timer;
        QList<QDateTime> moments;
        connect(&timer, &MidnightTimer::midnight, this, [&] { moments << Clock::now(); });
        QDateTime jumpedTo;
        int firings = 0;
        while (Clock::now() < until) {
            QVERIFY(timer.isActive());
            QVERIFY(timer.interval() >= 1 && timer.interval() <= MidnightTimer::maxIntervalMs);
            const qint64 ms =
                timer.interval() >= 20000 ? timer.interval() - earlyMs : timer.interval();
            if (jumpBy != 0 && !jumpedTo.isValid() && Clock::now().addMSecs(ms) > jumpAt) {
                const qint64 before = Clock::now().msecsTo(jumpAt);
                Clock::advance(before);
                Clock::setNow(Clock::now().addMSecs(jumpBy));
                jumpedTo = Clock::now();
                Clock::advance(ms - before);
            } else {
                Clock::advance(ms);
            }
            timer.fire();
            QVERIFY(++firings < 10000);
        }
        QList<QDate> emitted;
        for (const QDateTime &m : qAsConst(moments))
            emitted << m.date();
        QCOMPARE(emitted, dates);
        for (const QDateTime &m : qAsConst(moments)) {
            const QDateTime dayStart = m.date().startOfDay();
            QVERIFY2(m >= dayStart, qPrintable(m.toString(Qt::ISODateWithMs)));
            if (jumpedTo.isValid() && m.date() == jumpedTo.date() && m >= jumpedTo) {
                // Noticed at the next check after the jump.
                QVERIFY2(jumpedTo.msecsTo(m) <= MidnightTimer::maxIntervalMs,
                         qPrintable(m.toString(Qt::ISODateWithMs)));
            } else {
                // At the first check after the day's start, no later than the margin.
                QVERIFY2(dayStart.msecsTo(m) <= MidnightTimer::marginMs,
                         qPrintable(m.toString(Qt::ISODateWithMs)));
            }
        }
    }

    // The timer as the event loop runs it, on a fixed clock: a firing that finds the day not
    // changed re-arms for the time left; the next one, after the date changed, emits.
    void realFirings()
    {
        const QDate d(2025, 3, 4);
        Clock::setNow(QDateTime(d, QTime(23, 59, 59, 950)));
        MidnightTimer timer;
        QSignalSpy fired(&timer, &MidnightTimer::midnight);
        QCOMPARE(timer.interval(), 50 + MidnightTimer::marginMs);
        Clock::setNow(QDateTime(d, QTime(23, 59, 59, 990)));
        QTRY_COMPARE_WITH_TIMEOUT(timer.interval(), 10 + MidnightTimer::marginMs, 2000);
        QCOMPARE(fired.count(), 0);
        QVERIFY(timer.isActive());
        Clock::setNow(QDateTime(d.addDays(1), QTime(0, 0, 0, 10)));
        QTRY_COMPARE_WITH_TIMEOUT(fired.count(), 1, 2000);
        QCOMPARE(timer.handledDate(), d.addDays(1));
        QCOMPARE(timer.interval(), MidnightTimer::maxIntervalMs);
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
        QCOMPARE(w->midnightTimer->interval(), MidnightTimer::maxIntervalMs);
        w->loadBases(true);
        QTRY_COMPARE_WITH_TIMEOUT(w->servers.size(), 2, loadTimeout);
        // Each stamp is written after its load, in a worker of its own.
        QTRY_COMPARE_WITH_TIMEOUT(stamp(QStringLiteral("Busy")), QStringLiteral("20250304"),
                                  loadTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(stamp(QStringLiteral("Idle")), QStringLiteral("20250304"),
                                  loadTimeout);

        DBManager *busy = w->servers.value(QStringLiteral("Busy"));
        inServerThread(busy, [busy] {
            busy->addLanClient(7, new VirtClient(7, QStringLiteral("127.0.0.1"), 4007, busy));
            emit busy->ClientEnter(QStringLiteral("Busy"));
        });
        QTRY_COMPARE(w->serverState(QStringLiteral("Busy")).clients, 1);
        QPointer<QThread> busyThread = w->threadOf(QStringLiteral("Busy"));
        QPointer<QThread> idleThread = w->threadOf(QStringLiteral("Idle"));

        // A firing a moment before midnight runs nothing and waits for the date to change.
        Clock::setNow(QDateTime(QDate(2025, 3, 4), QTime(23, 59, 59, 700)));
        w->midnightTimer->fire();
        QCOMPARE(w->midnightTimer->interval(), 300 + MidnightTimer::marginMs);
        QCOMPARE(stamp(QStringLiteral("Busy")), QStringLiteral("20250304"));
        QCOMPARE(stamp(QStringLiteral("Idle")), QStringLiteral("20250304"));
        QCOMPARE(w->threadOf(QStringLiteral("Idle")), idleThread.data());

        Clock::setNow(QDateTime(QDate(2025, 3, 5), QTime(0, 0, 0, MidnightTimer::marginMs)));
        w->midnightTimer->fire();
        // The jobs ran while the window waited; their stamps follow, each in a worker (a
        // restarted project's stop completes its stamp).
        QTRY_COMPARE_WITH_TIMEOUT(stamp(QStringLiteral("Busy")), QStringLiteral("20250305"),
                                  loadTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(stamp(QStringLiteral("Idle")), QStringLiteral("20250305"),
                                  loadTimeout);
        QCOMPARE(w->midnightTimer->interval(), MidnightTimer::maxIntervalMs);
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

    // A project with backups on, started a second before midnight: its backup is still being
    // written when the midnight run comes. Each date gets its archive and settings copy, with
    // the "restart" option (which stops the project right after the run) as without; the
    // Monitor names each run's work, the backup alone of the restarted project's load included.
    void backupAcrossMidnight_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("restart off") << false;
        QTest::newRow("restart on") << true;
    }

    void backupAcrossMidnight()
    {
        QFETCH(bool, restart);
        const QString backupDir = QDir(program->path()).filePath(QStringLiteral("Backup"));
        const QString before = QDir(backupDir).filePath(QStringLiteral("Late_2025-03-04.zbase"));
        const QString after = QDir(backupDir).filePath(QStringLiteral("Late_2025-03-05.zbase"));
        // The old date's worker is held a moment at its first record, so that the midnight run
        // finds it writing; the bound lets the run's wait for it end.
        // With the restart, the new date's worker is held likewise at its first record, so that
        // the stop right after the run finds that backup unwritten, however quickly a small
        // project's archive would be written: the restarted project's load makes it.
        const auto gate = HeldGate::make();
        const auto newDate = HeldGate::make();
        std::atomic<bool> held{false};
        std::atomic<bool> heldNew{false};
        ProjectBackup::setStageHook([&](ProjectBackup::Stage stage, const QString &path) {
            if (stage != ProjectBackup::Stage::Writing)
                return;
            if (path == before && !held.exchange(true))
                gate->hold(2000);
            else if (restart && path == after && !heldNew.exchange(true))
                newDate->hold(5000);
        });
        auto unhook = qScopeGuard([] { ProjectBackup::setStageHook(nullptr); });
        Clock::setNow(QDateTime(QDate(2025, 3, 4), QTime(23, 59, 59)));
        ProjectFixture::write(
            root, QStringLiteral("Late"),
            QJsonDocument(ProjectFixture::structure()).toJson(QJsonDocument::Compact), true,
            {{QStringLiteral("AutoArchive"), 1}});
        auto w = std::make_unique<MainWindow>();
        w->projectsDir = root;
        w->freeSpace = [](const QString &) { return qint64(1000000000); };
        w->settings.restart = restart;
        w->loadBases(true);
        QTRY_COMPARE_WITH_TIMEOUT(w->servers.size(), 1, loadTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(gate->entered.load() > 0, loadTimeout);
        QVERIFY(!QFileInfo::exists(before));

        Clock::setNow(QDateTime(QDate(2025, 3, 5), QTime(0, 0, 0, MidnightTimer::marginMs)));
        w->midnightTimer->fire();
        QTRY_COMPARE_WITH_TIMEOUT(stamp(QStringLiteral("Late")), QStringLiteral("20250305"),
                                  loadTimeout);
        QVERIFY(zidoZip::isArchive(before));
        if (restart)
            QTRY_VERIFY_WITH_TIMEOUT(w->servers.contains(QStringLiteral("Late")), loadTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(zidoZip::isArchive(after), loadTimeout);
        for (const QString &archive : {before, after})
            QTRY_VERIFY(QFileInfo::exists(zidoZip::settingsCopyPath(archive)));
        QTRY_COMPARE(QDir(backupDir)
                         .entryList({QStringLiteral(".*.parts-*")}, QDir::Dirs | QDir::Hidden)
                         .size(),
                     0);
        const QStringList events = monitorEvents(*w, QStringLiteral("Late"));
        QCOMPARE(events.count(QStringLiteral("Auto backup, recalc")), 2);
        QCOMPARE(events.count(QStringLiteral("Auto backup")), restart ? 1 : 0);
        // No relay listens here: its connection's attempts may fail while the test runs, and
        // say so; nothing else may.
        QStringList failures;
        for (const QString &event : events)
            if (event.contains(QStringLiteral("failed")) &&
                !event.startsWith(QStringLiteral("Connect to host server failed")))
                failures << event;
        QVERIFY2(failures.isEmpty(), qPrintable(events.join('\n')));
        QMetaObject::invokeMethod(w.get(), "appQuit");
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
        QCOMPARE(w->midnightTimer->interval(), 30000 + MidnightTimer::marginMs);
        Clock::setNow(QDateTime(QDate(2025, 3, 5), QTime(0, 0, 0, MidnightTimer::marginMs)));
        w->midnightTimer->fire();
        QCOMPARE(w->midnightTimer->interval(), MidnightTimer::maxIntervalMs);
        QCOMPARE(w->midnightTimer->handledDate(), QDate(2025, 3, 5));
        QVERIFY(monitorEvents(*w, QStringLiteral("Off")).isEmpty());
        QCOMPARE(w->liveServerCount(), 0);
    }
};

QTEST_MAIN(tst_MidnightTimer)
#include "tst_midnighttimer.moc"
