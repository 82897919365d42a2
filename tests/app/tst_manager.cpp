// Starts the built manager as separate processes: single instance, hand-over, "second", a start
// after the owner was killed with SIGKILL, the missing client program, the orderly stop on a
// termination signal with LAN clients and a relay, and the signals that its starter set to be
// ignored.

#include "core/types.h"
#include "platform/singleinstancelock.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/projectfixture.h"
#include "tests/support/standinrelay/standinrelay.h"
#include "tools/zidoclient/tcpsession.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <QtTest>

#include <csignal>
#include <memory>
#include <vector>

namespace {

// The TCP ports a process listens on, from the kernel's socket tables and its open files.
QSet<quint16> listeningTcpPorts(qint64 pid)
{
    QSet<QString> ownSockets;
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(fdDir).entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fdDir + QLatin1Char('/') + fd);
        if (target.contains(QLatin1String("socket:[")))
            ownSockets.insert(target.section(QLatin1Char('['), 1).chopped(1));
    }
    QSet<quint16> ports;
    for (const char *table : {"tcp", "tcp6"}) {
        QFile file(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(QLatin1String(table)));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the column names
        while (!file.atEnd()) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            const QStringList columns =
                QString::fromLatin1(file.readLine()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (columns.size() > 9 && columns.at(3) == QLatin1String("0A") &&
                ownSockets.contains(columns.at(9)))
                ports.insert(
                    quint16(columns.at(1).section(QLatin1Char(':'), 1).toUInt(nullptr, 16)));
        }
    }
    return ports;
}

// The answer of PRAGMA integrity_check and the session actions ("log" rows) of a database.
QString integrity(const QString &path, QList<int> *actions = nullptr)
{
    const QString connection = QUuid::createUuid().toString();
    QString result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), connection);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("PRAGMA integrity_check")) && q.next())
                result = q.value(0).toString();
            if (actions && q.exec(QStringLiteral("SELECT action FROM log ORDER BY f0")))
                while (q.next())
                    actions->append(q.value(0).toInt());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return result;
}

// A child that starts with some signals ignored, as nohup or a shell's background job starts one.
class IgnoringProcess : public QProcess
{
public:
    explicit IgnoringProcess(QList<int> ignored)
        : ignored(std::move(ignored))
    {}

protected:
    void setupChildProcess() override
    {
        for (int signalNumber : ignored)
            ::signal(signalNumber, SIG_IGN);
    }

private:
    QList<int> ignored;
};

} // namespace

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

    QProcess *start(const QString &dir, const QStringList &args,
                    const QList<int> &ignoredSignals = QList<int>())
    {
        std::unique_ptr<QProcess> p = std::make_unique<IgnoringProcess>(ignoredSignals);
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
        SQLiteCipherDriver::registerDriver();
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

    // A termination signal stops the manager as Exit in its menu does, without a question:
    // the geometry is saved, the project's server stops as a stop from the window stops it
    // (its LAN sessions end as removed by the server: the DTLS client gets the close alert, the
    // TCP connection is closed; the relay gets the goodbye), its logs are closed without a
    // write-ahead file left, and the program ends with status 0.
    void terminationSignalStopsLikeExit_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void terminationSignalStopsLikeExit()
    {
        QFETCH(int, signalNumber);
        StandInRelay relay;
        QVERIFY(relay.listenDtls({QHostAddress(QStringLiteral("127.0.0.1"))}));
        const QString dir = programDir(QStringLiteral("served"), true);
        {
            QSettings ini(dir + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("Lg"), QStringLiteral("en"));
            ini.setValue(QStringLiteral("relayDtls"), QStringLiteral("127.0.0.1"));
            ini.setValue(QStringLiteral("udp"), relay.dtlsPort());
        }
        // Ann may open form 1 (a rights table), so that she can log in.
        const QString project = ProjectFixture::write(
            dir + QStringLiteral("/Project"), "A",
            QJsonDocument(ProjectFixture::structure()).toJson(QJsonDocument::Compact), false);
        QVERIFY(ProjectFixture::writeDatabase(
            project + QStringLiteral("/Zodi6_0.kdb"),
            ProjectFixture::defaultStatements()
                << QStringLiteral("CREATE TABLE t0_1 (f0 INTEGER PRIMARY KEY, f1 TEXT, f2 INTEGER)")
                << QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('1', 1)")));

        QProcess *manager = start(dir, {});
        QVERIFY(DtlsTestClient::waitFor([&] { return relay.docked(); }, 30000));
        QVERIFY(DtlsTestClient::waitFor([&] { return relay.unacknowledged().isEmpty(); }));
        QJsonObject dock;
        for (const StandInRelay::Received &r : relay.received)
            if (r.code == Enums::RC_Dock)
                dock = QJsonDocument::fromJson(r.payload).object();
        const quint16 udpPort = quint16(dock.value(QStringLiteral("LPT")).toString().toUInt());
        QSet<quint16> tcpPorts = listeningTcpPorts(manager->processId());
        tcpPorts.remove(quint16(dock.value(QStringLiteral("FP")).toString().toUInt()));
        QCOMPARE(tcpPorts.size(), 1);

        DtlsTestClient datagrams;
        QVERIFY(datagrams.connectAndLogIn(udpPort, "ann", "secret", "box"));
        TcpSession stream;
        QList<ClientSession::Answer> streamAnswers;
        bool streamClosed = false;
        connect(&stream, &TcpSession::answerReceived, this,
                [&](const ClientSession::Answer &a) { streamAnswers.append(a); });
        connect(&stream, &TcpSession::closed, this, [&] { streamClosed = true; });
        stream.connectToServer(QHostAddress::LocalHost, *tcpPorts.cbegin());
        QVERIFY(DtlsTestClient::waitFor([&] { return stream.isConnected(); }));
        stream.sendLogin(ClientSession::loginRequest("ann", "secret", "6.0.6", "desk"));
        QVERIFY(DtlsTestClient::waitFor([&] {
            return std::any_of(streamAnswers.cbegin(), streamAnswers.cend(),
                               [](const ClientSession::Answer &a) { return a.code == 2; });
        }));

        QCOMPARE(::kill(pid_t(manager->processId()), signalNumber), 0);
        QVERIFY(DtlsTestClient::waitFor([&] { return manager->state() == QProcess::NotRunning; },
                                        30000));
        const QString errors = QString::fromLocal8Bit(manager->readAllStandardError());
        QCOMPARE(manager->exitStatus(), QProcess::NormalExit);
        QVERIFY2(manager->exitCode() == 0, qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("Signal %1 received: stopping").arg(signalNumber)),
                 qPrintable(errors));

        // The clients' sessions end as a stop from the window ends them.
        QVERIFY(DtlsTestClient::waitFor(
            [&] { return datagrams.state() == ClientSession::State::Closed; }));
        QVERIFY(DtlsTestClient::waitFor([&] { return streamClosed; }));
        QVERIFY(DtlsTestClient::waitFor([&] { return relay.count(Enums::RC_ManagerBye) == 1; }));
        for (const StandInRelay::Received &r : relay.received)
            if (r.code == Enums::RC_ManagerBye)
                QCOMPARE(r.payload, QByteArray(R"({"N":"A"})"));

        // The logs and the database are closed and whole.
        const QStringList left = QDir(project).entryList(
            {QStringLiteral("*-wal"), QStringLiteral("*-shm"), QStringLiteral("*-journal")},
            QDir::Files | QDir::Hidden);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
        QCOMPARE(integrity(project + QStringLiteral("/Zodi6_0.kdb")), QStringLiteral("ok"));
        QList<int> actions;
        QCOMPARE(integrity(project + QStringLiteral("/Zodi6_0.log"), &actions),
                 QStringLiteral("ok"));
        // Two logins ("Enter"), both ended by the server ("Removed").
        QCOMPARE(actions, (QList<int>{2, 2, 1003, 1003}));
        QSettings ini(dir + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat);
        QVERIFY(!ini.value(QStringLiteral("MGeometry")).toByteArray().isEmpty());
    }

    // Started with SIGHUP and SIGINT ignored (nohup, a shell's background job), the manager
    // keeps running through both; SIGTERM still stops it as Exit does.
    void ignoredSignalsKeepItRunning()
    {
        const QString dir = programDir(QStringLiteral("nohup"), true);
        QProcess *manager = start(dir, {}, {SIGHUP, SIGINT});
        QVERIFY(waitForWindow(dir, manager));
        QCOMPARE(::kill(pid_t(manager->processId()), SIGHUP), 0);
        QCOMPARE(::kill(pid_t(manager->processId()), SIGINT), 0);
        QVERIFY(!manager->waitForFinished(300));
        QCOMPARE(manager->state(), QProcess::Running);
        QCOMPARE(::kill(pid_t(manager->processId()), SIGTERM), 0);
        QVERIFY(DtlsTestClient::waitFor([&] { return manager->state() == QProcess::NotRunning; },
                                        30000));
        const QString errors = QString::fromLocal8Bit(manager->readAllStandardError());
        QCOMPARE(manager->exitStatus(), QProcess::NormalExit);
        QVERIFY2(manager->exitCode() == 0, qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("Signal %1 received: stopping").arg(SIGTERM)),
                 qPrintable(errors));
        QVERIFY2(!errors.contains(QStringLiteral("Signal %1 received").arg(SIGHUP)) &&
                     !errors.contains(QStringLiteral("Signal %1 received").arg(SIGINT)),
                 qPrintable(errors));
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
