// The SMTP server of the README's e-mail walk-through (tests/support/smtp_server.py), started as
// the README starts it: every message it accepts is kept as a file of its own, numbered on from
// what the folder holds, so that a server started again over the folder (as the README's
// failure paragraph has the user do before the manager's retry) never writes over a message
// it kept before.

#include "tests/support/smtppeer.h"
#include "tests/support/toolrun.h"

#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

using ToolRun::fileBytes;
using ToolRun::writeBytes;

class tst_smtpserver : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void numbersGoOnFromTheFolder_data();
    void numbersGoOnFromTheFolder();
    void startedAgainKeepsBothMessages();

private:
    // The server over the folder, with the README's arguments (the port the system's choice);
    // its port, 0 when it did not start.
    quint16 start(QProcess &server, const QString &folder);
    static bool stop(QProcess &server);
    // Sends one message with the demo account's login; true once the server took it.
    static bool send(quint16 port, const QString &subject, QByteArray *said);
};

void tst_smtpserver::initTestCase()
{
    const QString missing = SmtpPeer::aiosmtpdMissing();
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
}

quint16 tst_smtpserver::start(QProcess &server, const QString &folder)
{
    server.setProcessChannelMode(QProcess::SeparateChannels);
    server.start(SmtpPeer::python(),
                 {SmtpPeer::supportDir() + QStringLiteral("/smtp_server.py"),
                  QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--mode"),
                  QStringLiteral("plain"), QStringLiteral("--mechanisms"),
                  QStringLiteral("LOGIN,PLAIN"), QStringLiteral("--user"),
                  QStringLiteral("demo@zido.local"), QStringLiteral("--password"),
                  QStringLiteral("demo-mail-1"), QStringLiteral("--outdir"), folder});
    if (!server.waitForStarted(10000))
        return 0;
    QByteArray line;
    while (!line.endsWith('\n') && server.waitForReadyRead(20000))
        line += server.readLine();
    if (!line.startsWith("PORT ")) {
        qWarning("no port said: %s %s", line.constData(),
                 server.readAllStandardError().constData());
        return 0;
    }
    return quint16(line.mid(5).trimmed().toUInt());
}

bool tst_smtpserver::stop(QProcess &server)
{
    server.closeWriteChannel();
    return server.waitForFinished(10000) && server.exitCode() == 0;
}

bool tst_smtpserver::send(quint16 port, const QString &subject, QByteArray *said)
{
    const QString script = QStringLiteral(
        "import smtplib, sys\n"
        "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
        "s.login('demo@zido.local', 'demo-mail-1')\n"
        "s.sendmail('demo@zido.local', ['admin@zido.local'],\n"
        "           'Subject: %s\\r\\nTo: admin@zido.local\\r\\n\\r\\nSent by the test.\\r\\n'\n"
        "           % sys.argv[2])\n"
        "s.quit()\n");
    return ToolRun::run(SmtpPeer::python(),
                        {QStringLiteral("-c"), script, QString::number(port), subject}, said,
                        QProcessEnvironment::systemEnvironment(), 60000) == 0;
}

void tst_smtpserver::numbersGoOnFromTheFolder_data()
{
    QTest::addColumn<QStringList>("held");    // files the folder holds before the start
    QTest::addColumn<QStringList>("written"); // the messages' files, one per message sent
    QTest::newRow("an empty folder")
        << QStringList() << QStringList{QStringLiteral("001"), QStringLiteral("002")};
    QTest::newRow("the walk-through's first message")
        << QStringList{QStringLiteral("001.eml"), QStringLiteral("001.json"),
                       QStringLiteral("commands.log")}
        << QStringList{QStringLiteral("002"), QStringLiteral("003")};
    QTest::newRow("a gap: on from the highest")
        << QStringList{QStringLiteral("001.eml"), QStringLiteral("005.eml")}
        << QStringList{QStringLiteral("006")};
    QTest::newRow("an envelope whose message is gone")
        << QStringList{QStringLiteral("003.json")} << QStringList{QStringLiteral("004")};
    QTest::newRow("files that are no message")
        << QStringList{QStringLiteral("notes.txt"), QStringLiteral("12a.eml"),
                       QStringLiteral("007.eml.bak")}
        << QStringList{QStringLiteral("001")};
    QTest::newRow("past 999") << QStringList{QStringLiteral("999.eml")}
                              << QStringList{QStringLiteral("1000"), QStringLiteral("1001")};
}

// Whatever the folder holds stays as it was; each message sent gets the next number.
void tst_smtpserver::numbersGoOnFromTheFolder()
{
    QFETCH(QStringList, held);
    QFETCH(QStringList, written);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const QString &name : held)
        QVERIFY(writeBytes(dir.filePath(name), "kept: " + name.toUtf8()));
    QProcess server;
    const quint16 port = start(server, dir.path());
    QVERIFY(port != 0);
    for (int i = 0; i < written.size(); ++i) {
        QByteArray said;
        QVERIFY2(send(port, QStringLiteral("Message %1").arg(i + 1), &said), said.constData());
    }
    QVERIFY(stop(server));
    for (const QString &name : held)
        if (name != QLatin1String("commands.log"))
            QCOMPARE(fileBytes(dir.filePath(name)), "kept: " + name.toUtf8());
    for (int i = 0; i < written.size(); ++i) {
        const QByteArray message = fileBytes(dir.filePath(written.at(i) + QStringLiteral(".eml")));
        QVERIFY2(message.contains("Subject: Message " + QByteArray::number(i + 1)),
                 qPrintable(written.at(i)));
        QVERIFY(fileBytes(dir.filePath(written.at(i) + QStringLiteral(".json")))
                    .contains("admin@zido.local"));
    }
    QStringList expected = held + QStringList{QStringLiteral("commands.log")};
    for (const QString &number : written)
        expected << number + QStringLiteral(".eml") << number + QStringLiteral(".json");
    expected.removeDuplicates();
    expected.sort();
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files, QDir::Name), expected);
}

// The README's failure paragraph: the server stopped after the first message and started again
// with the same command; the next message is the second file, the first one as it was.
void tst_smtpserver::startedAgainKeepsBothMessages()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (int run = 1; run <= 3; ++run) {
        QProcess server;
        const quint16 port = start(server, dir.path());
        QVERIFY(port != 0);
        QByteArray said;
        QVERIFY2(send(port, QStringLiteral("Reminder %1").arg(run), &said), said.constData());
        QVERIFY(stop(server));
    }
    for (int run = 1; run <= 3; ++run)
        QVERIFY(fileBytes(dir.filePath(QStringLiteral("%1.eml").arg(run, 3, 10, QLatin1Char('0'))))
                    .contains("Subject: Reminder " + QByteArray::number(run)));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("004.eml"))));
}

QTEST_MAIN(tst_smtpserver)
#include "tst_smtpserver.moc"
