// The stand-in relay program when it cannot listen: it says why (the port in use, the
// privileges a port below 1024 needs, an address that is not loopback) and ends with status 1.
// Its --help names every hello answer and the stand-in client by the name the build gives it.

#include <QProcess>
#include <QTcpServer>
#include <QUdpSocket>
#include <QtTest>

#include <unistd.h>

// Each test starts the real relay binary as a child process and judges it from outside, by exit
// status and printed text. The failure tests go through run(), which needs the path that
// initTestCase() stores in binary.
class tst_zidorelay : public QObject
{
    Q_OBJECT
    QString binary;

    // Runs the relay to its end: its status and what it printed on standard error.
    int run(const QStringList &arguments, QString &errors)
    {
        QProcess relay;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Replaces any inherited ASAN_OPTIONS: in a build with AddressSanitizer, a leak report at
        // exit would add to standard error and could change the status the tests compare.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        relay.setProcessEnvironment(env);
        relay.start(binary, arguments + QStringList{QStringLiteral("--quiet")});
        // A relay that manages to listen would not end by itself, so the wait is bounded at 30
        // seconds and the process is then killed and reaped before relay is destroyed.
        if (!relay.waitForFinished(30000)) {
            relay.kill();
            relay.waitForFinished();
            errors = QStringLiteral("(still running)");
            return -1;
        }
        errors = QString::fromLocal8Bit(relay.readAllStandardError());
        // The exit code means nothing after a crash, so a crash gives -1 and can't pass for the
        // expected 1.
        return relay.exitStatus() == QProcess::NormalExit ? relay.exitCode() : -1;
    }

private slots:
    void initTestCase()
    {
        // With the variable unset the path becomes /bin/zidorelay. A failed check here makes Qt
        // Test skip the other tests.
        binary = qEnvironmentVariable("ZIDO_BINARY_DIR") + QStringLiteral("/bin/zidorelay");
        QVERIFY2(QFileInfo(binary).isExecutable(), qPrintable(binary));
    }

    void portInUse_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("kind");
        // The kind serves twice: it picks the socket that holds the port and is the word expected
        // in the message.
        QTest::newRow("DTLS port") << "--dtls-port"
                                   << "DTLS";
        QTest::newRow("TCP port") << "--tcp-port"
                                  << "TCP";
        QTest::newRow("clients' port") << "--client-port"
                                       << "clients";
    }

    void portInUse()
    {
        QFETCH(QString, option);
        QFETCH(QString, kind);
        // The port is held on 127.0.0.1, the relay's first address.
        const QHostAddress loopback(QStringLiteral("127.0.0.1"));
        // Both sockets live until the test returns, so the port stays taken while the relay runs.
        QUdpSocket udp;
        QTcpServer tcp;
        quint16 port = 0;
        // DTLS runs over UDP, and a TCP listener on the same number would not conflict with it.
        // Binding to port 0 lets the system pick a free port.
        if (kind == QLatin1String("DTLS")) {
            QVERIFY(udp.bind(loopback, 0));
            port = udp.localPort();
        } else {
            QVERIFY(tcp.listen(loopback, 0));
            port = tcp.serverPort();
        }
        QStringList arguments{option, QString::number(port)};
        // Keeps the DTLS port off a fixed number, so that the port under test is the one that
        // fails.
        if (kind != QLatin1String("DTLS"))
            arguments << QStringLiteral("--dtls-port") << QStringLiteral("0");
        QString errors;
        QCOMPARE(run(arguments, errors), 1);
        QVERIFY2(
            errors.contains(QStringLiteral("zidorelay: cannot listen for %1: port %2 is in use")
                                .arg(kind)
                                .arg(port)),
            qPrintable(errors));
        QVERIFY2(!errors.contains(QLatin1String("privileges")), qPrintable(errors));
    }

    void portNeedsPrivileges()
    {
        // The effective user counts, as it decides the right to bind low ports.
        if (::geteuid() == 0)
            QSKIP("root may listen on any port");
        QString errors;
        QCOMPARE(run({QStringLiteral("--dtls-port"), QStringLiteral("91")}, errors), 1);
        QVERIFY2(errors.contains(QLatin1String("cannot listen for DTLS: port 91 is below 1024 and "
                                               "needs privileges")),
                 qPrintable(errors));
    }

    void addressNotLoopback()
    {
        QString errors;
        QCOMPARE(run({QStringLiteral("--dtls-port"), QStringLiteral("0"),
                      QStringLiteral("--addresses"), QStringLiteral("192.0.2.1")},
                     errors),
                 1);
        QVERIFY2(errors.contains(QLatin1String("only 127.0.0.0/8 addresses are served")),
                 qPrintable(errors));
        QVERIFY2(!errors.contains(QLatin1String("privileges")), qPrintable(errors));
    }

    void helpNamesTheAnswersAndTheClient()
    {
        // Started directly because run() hands back standard error alone, while the help is read
        // from standard output.
        QProcess relay;
        relay.start(binary, {QStringLiteral("--help")});
        QVERIFY(relay.waitForFinished(30000));
        QCOMPARE(relay.exitCode(), 0);
        // The parser wraps long descriptions: compared with single spaces.
        const QString help = QString::fromLocal8Bit(relay.readAllStandardOutput()).simplified();
        for (const char *part : {"--hello <n>", "1 accept", "0 refuse", "2 later",
                                 "Zodi6_0.exe --relay", "--data-channel"})
            QVERIFY2(help.contains(QLatin1String(part)), qPrintable(part + (": " + help)));
        QVERIFY2(!help.contains(QLatin1String("zidoclient")), qPrintable(help));
    }
};

QTEST_GUILESS_MAIN(tst_zidorelay)
#include "tst_zidorelay.moc"
