// Starts the built manager as separate processes: single instance, hand-over, "second", a start
// after the owner was killed with SIGKILL, and the missing client program.

#include "platform/singleinstancelock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

class tst_Manager : public QObject
{
    Q_OBJECT
    QString binary;
    std::unique_ptr<QTemporaryDir> tmp; // TMPDIR of every process: its own instance key space
    std::vector<std::unique_ptr<QProcess>> processes;

    QString programDir(const QString &name, bool withClient)
    {
        const QString dir = tmp->path() + QLatin1Char('/') + name;
        QDir().mkpath(dir);
        if (withClient) {
            QFile f(dir + QStringLiteral("/Zodi6_0.exe"));
            f.open(QIODevice::WriteOnly);
        }
        return dir;
    }

    QProcess *start(const QString &dir, const QStringList &args)
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ZIDO_PROGRAM_DIR"), dir);
        env.insert(QStringLiteral("TMPDIR"), tmp->path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp->path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), tmp->path() + QStringLiteral("/runtime"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("LANG"), QStringLiteral("C"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
        // Instances are stopped with signals; their leak report would only be noise.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        p->setProcessEnvironment(env);
        p->start(binary, args);
        p->waitForStarted(20000);
        processes.push_back(std::move(p));
        return processes.back().get();
    }

    // A full instance has run its window's start-up step once the projects folder exists.
    static bool waitForWindow(const QString &dir, QProcess *p)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 30000) {
            if (QFileInfo(dir + QStringLiteral("/Project")).isDir())
                return true;
            if (p->state() == QProcess::NotRunning)
                return false;
            p->waitForFinished(50);
        }
        return false;
    }

    static QByteArray segmentByte()
    {
        SingleInstanceLock peek(QStringLiteral("ZeroRevudaz6_0"));
        if (peek.claim() != SingleInstanceLock::Other)
            return QByteArray("no running instance");
        return peek.read();
    }

    // The owner's one-second poll resets the byte after a hand-over.
    static bool waitForIdleByte()
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000) {
            if (segmentByte() == "0")
                return true;
            QThread::msleep(100);
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        binary = qEnvironmentVariable("ZIDO_BINARY_DIR") + QStringLiteral("/bin/ZidoManager");
        QVERIFY2(QFileInfo(binary).isExecutable(), qPrintable(binary));
    }

    void init()
    {
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        QDir().mkpath(tmp->path() + QStringLiteral("/runtime"));
        QFile::setPermissions(tmp->path() + QStringLiteral("/runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("TMPDIR", tmp->path().toLocal8Bit());
    }

    void cleanup()
    {
        for (auto &p : processes) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(10000)) {
                    p->kill();
                    p->waitForFinished(10000);
                }
            }
        }
        processes.clear();
        // Instances stopped by a signal leave their segment behind: adopt it and let it go.
        {
            SingleInstanceLock leftover(QStringLiteral("ZeroRevudaz6_0"));
            leftover.claim();
        }
        qunsetenv("TMPDIR");
    }

    void missingClientProgram()
    {
        const QString dir = programDir(QStringLiteral("empty"), false);
        QDir(dir).mkdir(QStringLiteral("Zodi6_0.exe")); // a folder does not count
        QProcess *p = start(dir, {});
        QVERIFY(p->waitForFinished(30000));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), 0);
        const QString err = QString::fromLocal8Bit(p->readAllStandardError());
        QVERIFY2(err.contains(QLatin1String(
                     "Error: Manager should be placed in the same folder as Zodi6_0.exe")),
                 qPrintable(err));
        QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/Project")));
    }

    void secondStartHandsOverOrStartsWithSecond()
    {
        const QString dirA = programDir(QStringLiteral("a"), true);
        QProcess *a = start(dirA, {});
        QVERIFY(waitForWindow(dirA, a));
        QCOMPARE(segmentByte(), QByteArray("0"));

        // Without "second": hands over and ends with 0, making nothing.
        const QString dirB = programDir(QStringLiteral("b"), true);
        QProcess *b = start(dirB, {});
        QVERIFY(b->waitForFinished(30000));
        QCOMPARE(b->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(dirB + QStringLiteral("/Zodi6_0.ini")));
        QVERIFY(!QFileInfo::exists(dirB + QStringLiteral("/Project")));
        QVERIFY(waitForIdleByte());
        QVERIFY(a->state() == QProcess::Running);

        // Spelled otherwise, the argument does not count.
        QProcess *dashed = start(dirB, {QStringLiteral("--second")});
        QVERIFY(dashed->waitForFinished(30000));
        QCOMPARE(dashed->exitCode(), 0);
        QVERIFY(!QFileInfo::exists(dirB + QStringLiteral("/Project")));

        // With "second": a full further manager.
        const QString dirC = programDir(QStringLiteral("c"), true);
        QProcess *c = start(dirC, {QStringLiteral("second")});
        QVERIFY(waitForWindow(dirC, c));
        QVERIFY(c->state() == QProcess::Running);
    }

    void startAfterTheOwnerWasKilled()
    {
        const QString dirA = programDir(QStringLiteral("a"), true);
        QProcess *a = start(dirA, {});
        QVERIFY(waitForWindow(dirA, a));
        a->kill(); // SIGKILL: the shared segment outlives the process
        QVERIFY(a->waitForFinished(10000));

        const QString dirD = programDir(QStringLiteral("d"), true);
        QProcess *d = start(dirD, {});
        QVERIFY(waitForWindow(dirD, d));
        // The new instance owns the flag: a further start hands over to it.
        QProcess *e = start(programDir(QStringLiteral("e"), true), {});
        QVERIFY(e->waitForFinished(30000));
        QCOMPARE(e->exitCode(), 0);
        QVERIFY(waitForIdleByte());
    }
};

QTEST_GUILESS_MAIN(tst_Manager)
#include "tst_manager.moc"
