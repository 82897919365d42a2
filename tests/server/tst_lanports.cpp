// The "LAN ports" line of a project's text log: its form, the reading of it back (the last line
// of the latest start wins, other lines and damaged ones are passed over), and the line that a
// serving project server writes with the ports its listeners took.

#include "server/lanports.h"
#include "tests/support/loadedserver.h"

#include <QtTest>

#include <QTemporaryDir>

// Checks the LAN ports log line from three sides: a single line as text, a whole log file, and the
// log of a live server. The first two need no server and work on literal text or a temporary file.
// The last loads and serves a project through the shared fixture, which initTestCase must have
// prepared first, and compares the ports read back with those the server reports.
class TestLanPorts : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(loaded.prepare()); }

    void parseLine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("datagram");
        QTest::addColumn<int>("tcp");
        // Round trip: the writer's own output must parse back to the same two numbers.
        QTest::newRow("written") << LanPorts::logLine({40123, 40124}) << true << 40123 << 40124;
        // A time stamp before the text and a trailing carriage return are both accepted; 65535 is
        // the largest 16-bit port.
        QTest::newRow("stamped") << "12.05 10:00:01:002  LAN ports: datagram 1, TCP 65535\r" << true
                                 << 1 << 65535;
        QTest::newRow("unbound") << "LAN ports: datagram 0, TCP 0" << true << 0 << 0;
        // 70000 does not fit 16 bits, so the line is refused rather than wrapped to 4464.
        QTest::newRow("too large") << "LAN ports: datagram 70000, TCP 1" << false << 0 << 0;
        QTest::newRow("cut") << "12.05 10:00:01:002  LAN ports: datagram 5" << false << 0 << 0;
        // Unlike a time stamp, other words before the text make the line no match.
        QTest::newRow("inside a text")
            << "client said LAN ports: datagram 5, TCP 6" << false << 0 << 0;
        QTest::newRow("other") << "UDP receive buffer: 4194304 bytes asked, 8388608 granted"
                               << false << 0 << 0;
    }
    void parseLine()
    {
        QFETCH(QString, line);
        QFETCH(bool, ok);
        LanPorts::Ports ports;
        QCOMPARE(LanPorts::parseLine(line, ports), ok);
        QFETCH(int, datagram);
        QFETCH(int, tcp);
        // For a refused line only the result is checked, so the zeros in those rows are
        // placeholders.
        if (ok) {
            QCOMPARE(int(ports.datagram), datagram);
            QCOMPARE(int(ports.tcp), tcp);
        }
    }

    void fromLogFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Demo.log"));
        LanPorts::Ports ports;
        // The file does not exist yet, which must give false.
        QVERIFY(!LanPorts::fromLogFile(path, ports));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The 2000/2001 line must win: it follows 1000/1001, and the later line with 9 lacks its
        // TCP part.
        file.write("01.01 09:00:00:000  LAN ports: datagram 1000, TCP 1001\r\n"
                   "01.01 09:00:05:000  Client 2 logged in\r\n"
                   "01.01 10:00:00:000  LAN ports: datagram 2000, TCP 2001\r\n"
                   "01.01 10:00:01:000  LAN ports: datagram 9\r\n"
                   "\xff\xfe garbage without an end");
        file.close();
        QVERIFY(LanPorts::fromLogFile(path, ports));
        QCOMPARE(ports.datagram, quint16(2000));
        QCOMPARE(ports.tcp, quint16(2001));

        // Truncating removes the earlier port lines, leaving a readable log without one.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("01.01 09:00:05:000  Client 2 logged in\r\n");
        file.close();
        QVERIFY(!LanPorts::fromLogFile(path, ports));
    }

    // The line names the ports that the project's clients reach.
    void servingServerWritesItsPorts()
    {
        QVERIFY(loaded.load(QStringLiteral("Ports")));
        loaded.clearTextLog();
        QVERIFY(loaded.serve());
        LanPorts::Ports ports;
        QVERIFY(LanPorts::fromLogFile(Logger::logFilePath(QStringLiteral("Ports")), ports));
        QCOMPARE(ports.datagram, loaded.server->datagramPort());
        QCOMPARE(ports.tcp, loaded.server->tcpPort());
        // Equality alone would pass with both sides 0, which parses as a valid line.
        QVERIFY(ports.datagram != 0);
        QVERIFY(ports.tcp != 0);
        loaded.stop();
    }

private:
    LoadedServer loaded;
};

QTEST_GUILESS_MAIN(TestLanPorts)
#include "tst_lanports.moc"
