// Starts the built manager as separate processes: single instance, hand-over, "second", a start
// after the owner was killed with SIGKILL, the missing client program, the orderly stop on a
// termination signal with LAN clients and a relay, and the signals that its starter set to be
// ignored.

#include "core/types.h"
#include "platform/singleinstancelock.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/projectfixture.h"
#include "tests/support/smtppeer.h"
#include "tests/support/standinrelay/standinrelay.h"
#include "tools/zidoclient/tcpsession.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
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
#include <functional>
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
                    const QList<int> &ignoredSignals = QList<int>(),
                    const std::function<void(QProcessEnvironment &)> &adjust = {})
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
        if (adjust)
            adjust(env);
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

    // A manager serving project "A" (Ann may log in), docked at the stand-in relay: the
    // project's folder, its LAN datagram port and its LAN TCP port.
    struct Served
    {
        QString dir;
        QString project;
        QProcess *manager = nullptr;
        quint16 udpPort = 0;
        quint16 tcpPort = 0;
    };

    // `adjust` may add to the project's structure and database and to the settings.
    using Adjust =
        std::function<void(QJsonObject &structure, QStringList &statements, QSettings &ini)>;
    void startServed(StandInRelay &relay, Served &served, const Adjust &adjust = {})
    {
        QVERIFY(relay.listenDtls({QHostAddress(QStringLiteral("127.0.0.1"))}));
        const QString dir = programDir(QStringLiteral("served"), true);
        QJsonObject structure = ProjectFixture::structure();
        // Ann may open form 1 (a rights table), so that she can log in.
        QStringList statements =
            ProjectFixture::defaultStatements()
            << QStringLiteral("CREATE TABLE t0_1 (f0 INTEGER PRIMARY KEY, f1 TEXT, f2 INTEGER)")
            << QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('1', 1)");
        {
            QSettings ini(dir + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("Lg"), QStringLiteral("en"));
            ini.setValue(QStringLiteral("relayDtls"), QStringLiteral("127.0.0.1"));
            ini.setValue(QStringLiteral("udp"), relay.dtlsPort());
            if (adjust)
                adjust(structure, statements, ini);
        }
        const QString project =
            ProjectFixture::write(dir + QStringLiteral("/Project"), "A",
                                  QJsonDocument(structure).toJson(QJsonDocument::Compact), false);
        QVERIFY(
            ProjectFixture::writeDatabase(project + QStringLiteral("/Zodi6_0.kdb"), statements));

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
        served = {dir, project, manager, udpPort, *tcpPorts.cbegin()};
    }

    // The stopped manager ended with status 0 on the signal, leaving its databases whole and
    // closed.
    void checkStoppedCleanly(const Served &served, int signalNumber)
    {
        const QString errors = QString::fromLocal8Bit(served.manager->readAllStandardError());
        QCOMPARE(served.manager->exitStatus(), QProcess::NormalExit);
        QVERIFY2(served.manager->exitCode() == 0, qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("Signal %1 received: stopping").arg(signalNumber)),
                 qPrintable(errors));
        const QStringList left = QDir(served.project)
                                     .entryList({QStringLiteral("*-wal"), QStringLiteral("*-shm"),
                                                 QStringLiteral("*-journal")},
                                                QDir::Files | QDir::Hidden);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
        QCOMPARE(integrity(served.project + QStringLiteral("/Zodi6_0.kdb")), QStringLiteral("ok"));
    }

    // Rows "SIGTERM", "SIGINT", "SIGHUP" of the column signalNumber.
    static void signalRows(std::initializer_list<int> signalNumbers)
    {
        QTest::addColumn<int>("signalNumber");
        for (int number : signalNumbers)
            QTest::newRow(number == SIGTERM  ? "SIGTERM"
                          : number == SIGINT ? "SIGINT"
                                             : "SIGHUP")
                << number;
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

    // Without a display the manager says how to start it instead of aborting; --help lists
    // its arguments and environment. Neither makes anything in the program folder.
    void startWithoutDisplayOrWithHelp_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("display"); // DISPLAY
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::newRow("no display")
            << QStringList() << "" << 1 << ""
            << "No display to show the window on (DISPLAY and WAYLAND_DISPLAY are not set). "
               "Start the manager in a desktop session, or without a visible window: "
               "QT_QPA_PLATFORM=offscreen ";
        QTest::newRow("a display that cannot be opened")
            << QStringList() << ":64999" << 1 << ""
            << "The display of the window could not be opened. Start the manager in a desktop "
               "session, or without a visible window: QT_QPA_PLATFORM=offscreen ";
        QTest::newRow("--help") << QStringList{"--help"} << "" << 0 << "[second] [Qt options]\n"
                                << "";
    }

    void startWithoutDisplayOrWithHelp()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, display);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        const QString dir = programDir(QStringLiteral("nodisplay"), true);
        // The platform of the system (X11), and no display, or one where nothing listens.
        QProcess *p = start(dir, args, {}, [&display](QProcessEnvironment &env) {
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
            env.remove(QStringLiteral("WAYLAND_DISPLAY"));
            env.remove(QStringLiteral("DISPLAY"));
            if (!display.isEmpty())
                env.insert(QStringLiteral("DISPLAY"), display);
        });
        QVERIFY(p->waitForFinished(30000));
        QCOMPARE(p->exitStatus(), QProcess::NormalExit);
        QCOMPARE(p->exitCode(), status);
        const QString printed = QString::fromLocal8Bit(p->readAllStandardOutput());
        const QString errors = QString::fromLocal8Bit(p->readAllStandardError());
        QVERIFY2(printed.contains(out), qPrintable(printed));
        QVERIFY2(errors.contains(err), qPrintable(errors));
        QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/Zodi6_0.ini")));
        QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/Project")));
    }

    void secondStartHandsOverOrStartsWithSecond()
    {
        const QString dirA = programDir(QStringLiteral("a"), true);
        QProcess *a = start(dirA, {});
        QVERIFY(waitForWindow(dirA, a));
        QCOMPARE(segmentByte(), QByteArray("0"));

        // Without "second": hands over and ends with 0, making nothing, and says so.
        const QString dirB = programDir(QStringLiteral("b"), true);
        QProcess *b = start(dirB, {});
        QVERIFY(b->waitForFinished(30000));
        QCOMPARE(b->exitCode(), 0);
        const QString said = QString::fromLocal8Bit(b->readAllStandardError());
        QVERIFY2(said.contains(QLatin1String(
                     "A Zido manager already runs for this user; its window was brought to the "
                     "front. To start another one as well, start it with the argument "
                     "\"second\".")),
                 qPrintable(said));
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

    // A second start says what its hand-over gave: a running manager that does not take the
    // request (stopped with SIGSTOP) is said not to have answered, one that cannot be reached
    // (its lock held, no flag to write to) is said so; neither start claims a window brought
    // to the front, and both end with status 1 without making anything.
    void secondStartSaysWhatTheHandOverGave()
    {
        const QString dirA = programDir(QStringLiteral("a"), true);
        QProcess *a = start(dirA, {});
        QVERIFY(waitForWindow(dirA, a));
        QCOMPARE(::kill(pid_t(a->processId()), SIGSTOP), 0);
        const QString dirB = programDir(QStringLiteral("b"), true);
        QProcess *b = start(dirB, {});
        QVERIFY(b->waitForFinished(30000));
        ::kill(pid_t(a->processId()), SIGCONT);
        QCOMPARE(b->exitCode(), 1);
        QString said = QString::fromLocal8Bit(b->readAllStandardError());
        QVERIFY2(said.contains(QLatin1String("A Zido manager already runs for this user, but it "
                                             "did not answer within 3 s")),
                 qPrintable(said));
        QVERIFY2(!said.contains(QLatin1String("was brought to the front")), qPrintable(said));
        QVERIFY(!QFileInfo::exists(dirB + QStringLiteral("/Project")));
        // The request waited for it: once going again, it takes it.
        QVERIFY(waitForIdleByte());
        QVERIFY(a->state() == QProcess::Running);
        a->terminate();
        QVERIFY(a->waitForFinished(30000));

        // The lock of a live manager without its flag.
        {
            SingleInstanceLock probe(QStringLiteral("ZeroRevudaz6_0"));
            QLockFile held(probe.lockFilePath());
            QVERIFY(held.tryLock(0));
            QProcess *c = start(dirB, {});
            QVERIFY(c->waitForFinished(30000));
            QCOMPARE(c->exitCode(), 1);
            said = QString::fromLocal8Bit(c->readAllStandardError());
            QVERIFY2(said.contains(QLatin1String("but this start could not reach it to bring its "
                                                 "window to the front")),
                     qPrintable(said));
            QVERIFY2(said.contains(QLatin1String("the argument \"second\".")), qPrintable(said));
            QVERIFY(!QFileInfo::exists(dirB + QStringLiteral("/Project")));
        }
    }

    // A termination signal stops the manager as Exit in its menu does, without a question:
    // the geometry is saved, the project's server stops as a stop from the window stops it
    // (its LAN sessions end as removed by the server: the DTLS client gets the close alert, the
    // TCP connection is closed; the relay gets the goodbye), its logs are closed without a
    // write-ahead file left, and the program ends with status 0.
    void terminationSignalStopsLikeExit_data() { signalRows({SIGTERM, SIGINT, SIGHUP}); }

    void terminationSignalStopsLikeExit()
    {
        QFETCH(int, signalNumber);
        StandInRelay relay;
        Served served;
        startServed(relay, served);
        if (QTest::currentTestFailed())
            return;
        QProcess *manager = served.manager;
        const QString project = served.project;
        const QString dir = served.dir;

        DtlsTestClient datagrams;
        QVERIFY(datagrams.connectAndLogIn(served.udpPort, "ann", "secret", "box"));
        TcpSession stream;
        QList<ClientSession::Answer> streamAnswers;
        bool streamClosed = false;
        connect(&stream, &TcpSession::answerReceived, this,
                [&](const ClientSession::Answer &a) { streamAnswers.append(a); });
        connect(&stream, &TcpSession::closed, this, [&] { streamClosed = true; });
        stream.connectToServer(QHostAddress::LocalHost, served.tcpPort);
        QVERIFY(DtlsTestClient::waitFor([&] { return stream.isConnected(); }));
        stream.sendLogin(ClientSession::loginRequest("ann", "secret", "6.0.6", "desk"));
        QVERIFY(DtlsTestClient::waitFor([&] {
            return std::any_of(streamAnswers.cbegin(), streamAnswers.cend(),
                               [](const ClientSession::Answer &a) { return a.code == 2; });
        }));

        QCOMPARE(::kill(pid_t(manager->processId()), signalNumber), 0);
        QVERIFY(DtlsTestClient::waitFor([&] { return manager->state() == QProcess::NotRunning; },
                                        30000));
        checkStoppedCleanly(served, signalNumber);
        if (QTest::currentTestFailed())
            return;

        // The clients' sessions end as a stop from the window ends them.
        QVERIFY(DtlsTestClient::waitFor(
            [&] { return datagrams.state() == ClientSession::State::Closed; }));
        QVERIFY(DtlsTestClient::waitFor([&] { return streamClosed; }));
        QVERIFY(DtlsTestClient::waitFor([&] { return relay.count(Enums::RC_ManagerBye) == 1; }));
        for (const StandInRelay::Received &r : relay.received)
            if (r.code == Enums::RC_ManagerBye)
                QCOMPARE(r.payload, QByteArray(R"({"N":"A"})"));

        // The log is closed and whole too.
        QList<int> actions;
        QCOMPARE(integrity(project + QStringLiteral("/Zodi6_0.log"), &actions),
                 QStringLiteral("ok"));
        // Two logins ("Enter"), both ended by the server ("Removed").
        QCOMPARE(actions, (QList<int>{2, 2, 1003, 1003}));
        // Run without a display, the window was never seen: it keeps no geometry.
        QSettings ini(dir + QStringLiteral("/Zodi6_0.ini"), QSettings::IniFormat);
        QVERIFY(!ini.contains(QStringLiteral("MGeometry")));
    }

    // A signal while an e-mail's send waits for the SMTP server's answer to the message's end
    // (a peer that never answers it): the stop cancels the send and still ends with status 0,
    // the databases whole, and the record stays as it was, open, with no result written.
    void terminationSignalWhileAnEmailSendWaits()
    {
        SmtpPeer smtp;
        QVERIFY2(smtp.startFake(SmtpPeer::script(SmtpPeer::stepsToTheFinalDot("stalls.zido.test"))),
                 qPrintable(smtp.errors()));
        const qint64 today = QDate::currentDate().toJulianDay();
        StandInRelay relay;
        Served served;
        startServed(
            relay, served, [&](QJsonObject &structure, QStringList &statements, QSettings &ini) {
                using ProjectFixture::field;
                using ProjectFixture::object;
                QJsonObject objects = structure.value(QStringLiteral("OO")).toObject();
                QJsonArray list = objects.value(QStringLiteral("OL")).toArray();
                list.append(object(
                    3, QStringLiteral("Contacts"),
                    {field(1, 1, QStringLiteral("Name")), field(2, 1, QStringLiteral("Email"))}));
                list.append(object(
                    4, QStringLiteral("Reminders"),
                    {field(1, 1, QStringLiteral("Title")), field(2, 3, QStringLiteral("Date")),
                     field(3, 5, QStringLiteral("Time")), field(4, 1, QStringLiteral("Subject")),
                     field(5, 1, QStringLiteral("Body")),
                     field(6, 10, QStringLiteral("Recipient"), {{QStringLiteral("oid"), 3}}),
                     field(7, 1, QStringLiteral("Done")), field(8, 1, QStringLiteral("Result"))}));
                objects.insert(QStringLiteral("OL"), list);
                objects.insert(QStringLiteral("seq"), QStringLiteral("1,2,3,4"));
                structure.insert(QStringLiteral("OO"), objects);
                QJsonArray forms = structure.value(QStringLiteral("VF")).toArray();
                forms.append(QJsonObject{{"t", 6},
                                         {"id", 12},
                                         {"n", "Notify"},
                                         {"oid", 4},
                                         {"emailServer", "notify@zido.test"},
                                         {"recipientFid", 6},
                                         {"emailFid", 2},
                                         {"subjectFid", 4},
                                         {"bodyFid", 5},
                                         {"doneFid", 7},
                                         {"doneValue", "sent"},
                                         {"dateFid", 2},
                                         {"timeFid", 3},
                                         {"resultFid", 8}});
                structure.insert(QStringLiteral("VF"), forms);
                statements
                    << QStringLiteral("CREATE TABLE t3 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, "
                                      "f1 TEXT, f2 TEXT)")
                    << QStringLiteral("INSERT INTO t3 (f1, f2) VALUES ('Ann', 'ann@zido.test')")
                    << QStringLiteral("CREATE TABLE t4 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, "
                                      "f1 TEXT, f2 TEXT, f3 TEXT, f4 TEXT, f5 TEXT, f6 TEXT, "
                                      "f7 TEXT, f8 TEXT)")
                    << QStringLiteral("INSERT INTO t4 (f1, f2, f3, f4, f5, f6, f7) VALUES "
                                      "('Call', '%1', '2359', 'Subject', 'Body', '1', 'open')")
                           .arg(today);
                const QJsonObject account{{"email", "notify@zido.test"}, {"sender", "Zido notices"},
                                          {"smtp", "127.0.0.1"},         {"enc", 0},
                                          {"p", "never-used"},           {"port", smtp.port()}};
                ini.setValue(QStringLiteral("EA"),
                             qCompress(QJsonDocument(QJsonObject{{"EE", QJsonArray{account}}})
                                           .toJson(QJsonDocument::Compact)));
            });
        if (QTest::currentTestFailed())
            return;

        DtlsTestClient client;
        QVERIFY(client.connectAndLogIn(served.udpPort, "ann", "secret", "box"));
        // Request 45: record 1 of the rule goes out now.
        client.sendRequest(45, QByteArrayLiteral("12||;1"));
        QVERIFY2(DtlsTestClient::waitFor(
                     [&] { return smtp.receivedLines().contains(QStringLiteral(".")); }, 30000),
                 qPrintable(smtp.receivedLines().join(QLatin1Char('|'))));

        QCOMPARE(::kill(pid_t(served.manager->processId()), SIGTERM), 0);
        QVERIFY(DtlsTestClient::waitFor(
            [&] { return served.manager->state() == QProcess::NotRunning; }, 30000));
        checkStoppedCleanly(served, SIGTERM);
        if (QTest::currentTestFailed())
            return;
        const QString connection = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), connection);
            db.setDatabaseName(served.project + QStringLiteral("/Zodi6_0.kdb"));
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("SELECT f7, f8 FROM t4 WHERE f0 = 1")));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toString(), QStringLiteral("open"));
            QVERIFY(q.value(1).isNull());
        }
        QSqlDatabase::removeDatabase(connection);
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

    // A signal while clients keep the project's server busy, readers pinging and writers
    // inserting without pause (12 and 4; measurements take more: ZIDO_STOP_READERS,
    // ZIDO_STOP_WRITERS): the stop still starts at once and ends with status 0 (not at the
    // watchdog's bound), the database is whole and closed, and every insert acknowledged to its
    // client is in it.
    void terminationSignalStopsUnderLoad_data() { signalRows({SIGTERM, SIGINT}); }

    void terminationSignalStopsUnderLoad()
    {
        QFETCH(int, signalNumber);
        StandInRelay relay;
        Served served;
        startServed(relay, served);
        if (QTest::currentTestFailed())
            return;

        const int readers = qEnvironmentVariableIsSet("ZIDO_STOP_READERS")
                                ? qEnvironmentVariableIntValue("ZIDO_STOP_READERS")
                                : 12;
        const int writers = qEnvironmentVariableIsSet("ZIDO_STOP_WRITERS")
                                ? qEnvironmentVariableIntValue("ZIDO_STOP_WRITERS")
                                : 4;
        std::vector<std::unique_ptr<DtlsTestClient>> clients;
        for (int i = 0; i < readers + writers; ++i) {
            clients.push_back(std::make_unique<DtlsTestClient>());
            QVERIFY(clients.back()->connectAndLogIn(served.udpPort, "ann", "secret",
                                                    QStringLiteral("box%1").arg(i)));
        }
        // Each writer inserts its next department once the last one is acknowledged.
        QStringList acknowledged;
        std::vector<int> written(writers, 0);
        std::vector<int> from(writers, 0);
        std::vector<int> pn(writers, -1);
        const auto title = [](int writer, int n) {
            return QStringLiteral("W%1-%2").arg(writer).arg(n);
        };
        const auto insert = [&](int w) {
            DtlsTestClient &writer = *clients.at(readers + w);
            from[w] = writer.answers.size();
            const QString name = title(w, written[w] + 1);
            pn[w] =
                writer.sendRequest(9, QStringLiteral("2||;t2||;1||,%1||;||;%1").arg(name).toUtf8());
        };
        const auto serveWriters = [&] {
            for (int w = 0; w < writers; ++w) {
                DtlsTestClient &writer = *clients.at(readers + w);
                for (int i = from[w]; i < writer.answers.size(); ++i) {
                    const ClientSession::Answer &a = writer.answers.at(i);
                    if (a.code == 9 && a.clientPN == pn[w] && a.payload.toInt() > 0) {
                        acknowledged.append(title(w, ++written[w]));
                        insert(w);
                        break;
                    }
                }
            }
        };
        for (int w = 0; w < writers; ++w)
            insert(w);
        const auto load = [&](const std::function<bool()> &until, int ms) {
            QElapsedTimer t;
            t.start();
            while (!until() && t.elapsed() < ms) {
                for (int r = 0; r < readers; ++r)
                    clients.at(r)->sendPing();
                serveWriters();
                QCoreApplication::processEvents();
            }
        };
        load([] { return false; }, 1000);
        const int beforeSignal = acknowledged.size();
        QVERIFY2(beforeSignal > 0, "no insert was acknowledged");

        QElapsedTimer stop;
        stop.start();
        QCOMPARE(::kill(pid_t(served.manager->processId()), signalNumber), 0);
        load([&] { return served.manager->state() == QProcess::NotRunning; }, 30000);
        const qint64 stopMs = stop.elapsed();
        QVERIFY(served.manager->state() == QProcess::NotRunning);
        qInfo("stopped %lld ms after the signal, %d inserts acknowledged (%d during the stop)",
              stopMs, int(acknowledged.size()), int(acknowledged.size() - beforeSignal));
        // Not waiting for the load to end (it never does: the clients go on until the process
        // has gone): the stop finished before its last-resort bound, which would have ended the
        // process with status 1 (status 0, checked here).
        checkStoppedCleanly(served, signalNumber);
        if (QTest::currentTestFailed())
            return;

        QStringList stored;
        {
            const QString connection = QUuid::createUuid().toString();
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), connection);
                db.setDatabaseName(served.project + QStringLiteral("/Zodi6_0.kdb"));
                QVERIFY(db.open());
                QSqlQuery q(db);
                QVERIFY(q.exec(QStringLiteral("SELECT f1 FROM t2")));
                while (q.next())
                    stored.append(q.value(0).toString());
            }
            QSqlDatabase::removeDatabase(connection);
        }
        for (const QString &name : acknowledged)
            QVERIFY2(stored.contains(name), qPrintable(name));
    }

    // An instance killed with SIGKILL: the next start owns the flag, and once it stops in order
    // the temporary folder holds nothing of either.
    void startAfterTheOwnerWasKilled()
    {
        const QString dirA = programDir(QStringLiteral("a"), true);
        QProcess *a = start(dirA, {});
        QVERIFY(waitForWindow(dirA, a));
        a->kill(); // SIGKILL: the shared segment outlives the process
        QVERIFY(a->waitForFinished(10000));
        // What the killed instance left in the temporary folder: its lock file and the key
        // files of the segment and of its semaphore.
        const QDir temp(tmp->path());
        const QDir::Filters files = QDir::Files | QDir::Hidden | QDir::System;
        QStringList left = temp.entryList(files);
        QVERIFY2(left.size() == 3 && left.filter(QStringLiteral("qipc_")).size() == 2,
                 qPrintable(left.join(QStringLiteral(", "))));

        const QString dirD = programDir(QStringLiteral("d"), true);
        QProcess *d = start(dirD, {});
        QVERIFY(waitForWindow(dirD, d));
        // The new instance owns the flag: a further start hands over to it.
        QProcess *e = start(programDir(QStringLiteral("e"), true), {});
        QVERIFY(e->waitForFinished(30000));
        QCOMPARE(e->exitCode(), 0);
        QVERIFY(waitForIdleByte());

        // Stopped in order, the instance leaves nothing of its own or of the killed one.
        d->terminate();
        QVERIFY(d->waitForFinished(30000));
        QCOMPARE(d->exitStatus(), QProcess::NormalExit);
        left = temp.entryList(files);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral(", "))));
    }
};

QTEST_GUILESS_MAIN(tst_Manager)
#include "tst_manager.moc"
