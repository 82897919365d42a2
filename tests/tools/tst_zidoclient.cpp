// The stand-in client program (bin/Zodi6_0.exe) run as a user runs it, against a project server
// of this process on loopback: its exit status after its own goodbye, after an end of its
// session it did not ask for and for requests that have no answer, and what it says when its
// login is refused or nothing answers at all, and that a password variable that is not set is
// told as such, with no login sent.

#include "server/dbmanager.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/loadedserver.h"
#include "tests/support/standinprogram.h"

#include <QtTest>

#include <QProcess>
#include <QTcpServer>
#include <QUdpSocket>

class tst_zidoclient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void exitStatus_data();
    void exitStatus();
    void refusedLogin_data();
    void refusedLogin();
    void nothingAnswers_data();
    void nothingAnswers();
    void passwordVariable_data();
    void passwordVariable();

private:
    // Runs the program to its end with the arguments (and the password "secret"); its status.
    int run(const QStringList &arguments, QByteArray &output,
            const QList<QPair<QString, QString>> &environment = {});
    QStringList portArguments(bool tcp) const;

    LoadedServer f;
    int count = 0;
};

namespace {

// A list page of the fixture's users: a request with an answer.
const QString listRequest = QStringLiteral("4:1||;L||;t1||;1||.0||:1||.1||;||;10||,0||;");
// A sub-request whose subtype is not a number: acknowledged and never answered, so the client
// still waits when the manager ends its session.
const QString unansweredRequest = QStringLiteral("6:1||;x||;y||;z");

} // namespace

void tst_zidoclient::initTestCase()
{
    QVERIFY(f.prepare());
}

void tst_zidoclient::init()
{
    if (StandInProgram::path().isEmpty())
        QSKIP("the stand-in client program is not built");
    // ann/secret with rights to form 1; bob/pw without any.
    QStringList statements = ProjectFixture::defaultStatements();
    statements << QStringLiteral("INSERT INTO t1 (f1, f2, f3, f4) VALUES ('bob', 'pw', 'Bob', '1')")
               << QStringLiteral("CREATE TABLE t0_1 (f0 INTEGER PRIMARY KEY, f1 TEXT, f2 INTEGER)")
               << QStringLiteral("INSERT INTO t0_1 (f1, f2) VALUES ('1', 1)");
    QVERIFY(f.load(QStringLiteral("Client%1").arg(++count), LoadedServer::defaultStructure(),
                   statements));
    QVERIFY(f.serve());
    QVERIFY(f.server->tcpPort() != 0);
    // Logins are checked in full.
    f.server->setUsersOid(1);
}

void tst_zidoclient::cleanup()
{
    f.stop();
}

int tst_zidoclient::run(const QStringList &arguments, QByteArray &output,
                        const QList<QPair<QString, QString>> &environment)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    StandInProgram::start(child, QStringLiteral("secret"), arguments, environment);
    // The server answers from this thread's event loop while the program runs.
    if (!StandInProgram::finish(child, output, 30000)) {
        child.kill();
        child.waitForFinished();
        output += "\n(still running)";
        return -1;
    }
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

QStringList tst_zidoclient::portArguments(bool tcp) const
{
    QStringList arguments{QStringLiteral("--port"),
                          QString::number(tcp ? f.server->tcpPort() : f.server->datagramPort())};
    if (tcp)
        arguments.prepend(QStringLiteral("--tcp"));
    return arguments;
}

void tst_zidoclient::exitStatus_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<QStringList>("requests");
    // What the manager does once the client has logged in: "" nothing, "stop" it stops,
    // "disconnect" the window's "Disconnect" (the notice, then the session ended).
    QTest::addColumn<QString>("manager");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArrayList>("said");
    QTest::addColumn<QByteArrayList>("unsaid");

    const QByteArrayList closed{"the manager closed the session"};
    for (const bool tcp : {false, true}) {
        const char *t = tcp ? "TCP" : "DTLS";
        QTest::addRow("%s: its own goodbye after the answer", t)
            << tcp << QStringList{listRequest} << QString() << 0
            << QByteArrayList{"answer code 4:", "| ann\n"} << closed;
        QTest::addRow("%s: the manager stops while it waits", t)
            << tcp << QStringList{unansweredRequest} << QStringLiteral("stop") << 4 << closed
            << QByteArrayList{"answer code", "no answer to"};
        QTest::addRow("%s: request 45 ends at its acknowledgement", t)
            << tcp << QStringList{QStringLiteral("45:6||;1")} << QString() << 0
            << QByteArrayList{"request 45 acknowledged (it has no answer)"}
            << (closed + QByteArrayList{"no answer to"});
        QTest::addRow("%s: request 22, then a request with an answer", t)
            << tcp << QStringList{QStringLiteral("22:1||;1"), listRequest} << QString() << 0
            << QByteArrayList{"request 22 acknowledged (it has no answer)", "answer code 4:"}
            << (closed + QByteArrayList{"no answer to"});
    }
    QTest::newRow("DTLS: the window's Disconnect while it waits")
        << false << QStringList{unansweredRequest} << QStringLiteral("disconnect") << 4 << closed
        << QByteArrayList{"answer code", "no answer to"};
}

void tst_zidoclient::exitStatus()
{
    QFETCH(bool, tcp);
    QFETCH(QStringList, requests);
    QFETCH(QString, manager);
    QFETCH(int, status);
    QFETCH(QByteArrayList, said);
    QFETCH(QByteArrayList, unsaid);

    QStringList arguments = portArguments(tcp);
    arguments << QStringLiteral("--login") << QStringLiteral("ann")
              << QStringLiteral("--password-env") << QStringLiteral("ZIDO_TEST_PASSWORD");
    for (const QString &request : requests)
        arguments << QStringLiteral("--request") << request;
    arguments << QStringLiteral("--timeout") << QStringLiteral("60000");
    // Its own goodbye races the manager's close that follows it: several runs, each a normal end.
    const int runs = manager.isEmpty() ? 5 : 1;
    for (int n = 0; n < runs; ++n) {
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        StandInProgram::start(child, QStringLiteral("secret"), arguments);
        QByteArray output;
        if (!manager.isEmpty()) {
            // Logged in, its request sent or about to be: it waits for an answer that does not
            // come when the manager ends the session.
            QVERIFY2(StandInProgram::readUntil(child, output, "login accepted"),
                     output.constData());
            QCOMPARE(f.server->lanClientCount() + f.server->tcpClientCount(), 1);
            if (manager == QLatin1String("stop")) {
                f.stop();
            } else {
                quint8 id = 1;
                while (id < 255 && !f.server->lanClientById(id))
                    ++id;
                QVERIFY(f.server->lanClientById(id));
                QVERIFY(f.disconnectAsTheWindowDoes(id));
            }
        }
        QVERIFY2(StandInProgram::finish(child, output, 30000), output.constData());
        QVERIFY2(child.exitCode() == status, qPrintable(QStringLiteral("run %1: status %2\n%3")
                                                            .arg(n + 1)
                                                            .arg(child.exitCode())
                                                            .arg(QString::fromUtf8(output))));
        for (const QByteArray &text : said)
            QVERIFY2(output.count(text) == 1, output.constData());
        for (const QByteArray &text : unsaid)
            QVERIFY2(!output.contains(text), output.constData());
        if (f.server)
            // The goodbye ended the session at once.
            QVERIFY(DtlsTestClient::waitFor(
                [&] { return f.server->lanClientCount() + f.server->tcpClientCount() == 0; }));
    }
}

void tst_zidoclient::refusedLogin_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QByteArray>("said");

    for (const bool tcp : {false, true}) {
        const char *t = tcp ? "TCP" : "DTLS";
        QTest::addRow("%s: wrong password", t)
            << tcp << "ann"
            << "nope"
            << "6.0.6" << QByteArray("login refused (-100): unknown login or wrong password");
        QTest::addRow("%s: unknown login", t)
            << tcp << "nobody"
            << "secret"
            << "6.0.6" << QByteArray("login refused (-100): unknown login or wrong password");
        QTest::addRow("%s: no form allowed", t)
            << tcp << "bob"
            << "pw"
            << "6.0.6" << QByteArray("login refused (-101): the user may open no form");
        QTest::addRow("%s: version not accepted", t)
            << tcp << "ann"
            << "secret"
            << "6.0.4"
            << QByteArray("login refused (-103): client version not accepted (--client-version);"
                          " the project accepts 6.0.5,6.0.6");
    }
    QTest::newRow("DTLS: empty credentials")
        << false << ""
        << ""
        << "6.0.6" << QByteArray("login refused (-100): empty login and password");
}

void tst_zidoclient::refusedLogin()
{
    QFETCH(bool, tcp);
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(QString, version);
    QFETCH(QByteArray, said);
    f.server->setAcceptedVersions({QStringLiteral("6.0.5"), QStringLiteral("6.0.6")});
    QStringList arguments = portArguments(tcp);
    arguments << QStringLiteral("--login") << login << QStringLiteral("--password-env")
              << QStringLiteral("ZIDO_PASSWORD_GIVEN") << QStringLiteral("--client-version")
              << version << QStringLiteral("--request") << listRequest;
    QByteArray output;
    QCOMPARE(run(arguments, output, {{QStringLiteral("ZIDO_PASSWORD_GIVEN"), password}}), 1);
    QVERIFY2(output.contains(said), output.constData());
    QVERIFY2(!output.contains("answer code"), output.constData());
}

void tst_zidoclient::nothingAnswers_data()
{
    QTest::addColumn<bool>("tcp");
    // "port": a port nothing listens on; "key": the manager's port with another pre-shared
    // key; "stopped": the port of the project, stopped.
    QTest::addColumn<QString>("cause");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArrayList>("said");

    const QByteArrayList dtlsCauses{"no answer from 127.0.0.1 port",
                                    "(the DTLS handshake got no reply)",
                                    "no manager serves a project on that port",
                                    "LAN ports",
                                    "another pre-shared key",
                                    "--psk-env",
                                    "the project is stopped"};
    QTest::newRow("DTLS: no manager on the port") << false << "port" << 3 << dtlsCauses;
    QTest::newRow("DTLS: another pre-shared key") << false << "key" << 3 << dtlsCauses;
    QTest::newRow("DTLS: the project stopped") << false << "stopped" << 3 << dtlsCauses;
    const QByteArrayList tcpCauses{"connection to 127.0.0.1 port", "(TCP) failed",
                                   "no manager serves a project on that port", "LAN ports",
                                   "the project is stopped"};
    QTest::newRow("TCP: no manager on the port") << true << "port" << 4 << tcpCauses;
    QTest::newRow("TCP: the project stopped") << true << "stopped" << 4 << tcpCauses;
}

void tst_zidoclient::nothingAnswers()
{
    QFETCH(bool, tcp);
    QFETCH(QString, cause);
    QFETCH(int, status);
    QFETCH(QByteArrayList, said);
    QStringList arguments = portArguments(tcp);
    QList<QPair<QString, QString>> environment;
    if (cause == QLatin1String("port")) {
        // A port that was free a moment ago.
        QUdpSocket udp;
        QTcpServer server;
        QVERIFY(tcp ? server.listen(QHostAddress::LocalHost)
                    : udp.bind(QHostAddress(QHostAddress::LocalHost), 0));
        arguments.last() = QString::number(tcp ? server.serverPort() : udp.localPort());
    } else if (cause == QLatin1String("key")) {
        arguments << QStringLiteral("--psk-env") << QStringLiteral("ZIDO_TEST_PSK");
        environment.append({QStringLiteral("ZIDO_TEST_PSK"), QStringLiteral("0123456789ab")});
    } else {
        f.stop();
    }
    arguments << QStringLiteral("--login") << QStringLiteral("ann")
              << QStringLiteral("--password-env") << QStringLiteral("ZIDO_TEST_PASSWORD")
              << QStringLiteral("--timeout") << QStringLiteral("1500")
              << QStringLiteral("--request") << listRequest;
    QByteArray output;
    QCOMPARE(run(arguments, output, environment), status);
    for (const QByteArray &text : said)
        QVERIFY2(output.contains(text), output.constData());
    if (tcp)
        QVERIFY2(!output.contains("pre-shared key"), output.constData());
}

void tst_zidoclient::passwordVariable_data()
{
    QTest::addColumn<bool>("tcp");
    // The variable's value; a null string: not set at all.
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("said");
    // Failed logins the server counted from 127.0.0.1.
    QTest::addColumn<int>("failures");

    const QByteArray unset = "the environment variable ZIDO_TEST_UNSET_PASSWORD (--password-env) "
                             "is not set: no login sent";
    const QByteArray refused = "login refused (-100): unknown login or wrong password";
    for (const bool tcp : {false, true}) {
        const char *t = tcp ? "TCP" : "DTLS";
        QTest::addRow("%s: not set", t) << tcp << QString() << 2 << unset << 0;
        // Set, even to nothing, it is the password: sent, and refused.
        QTest::addRow("%s: set but empty", t) << tcp << QString("") << 1 << refused << 1;
        QTest::addRow("%s: set to a wrong password", t) << tcp << "nope" << 1 << refused << 1;
    }
}

void tst_zidoclient::passwordVariable()
{
    QFETCH(bool, tcp);
    QFETCH(QString, value);
    QFETCH(int, status);
    QFETCH(QByteArray, said);
    QFETCH(int, failures);
    const char name[] = "ZIDO_TEST_UNSET_PASSWORD";
    qunsetenv(name);
    QList<QPair<QString, QString>> environment;
    if (!value.isNull())
        environment.append({QLatin1String(name), value});
    QStringList arguments = portArguments(tcp);
    arguments << QStringLiteral("--login") << QStringLiteral("ann")
              << QStringLiteral("--password-env") << QLatin1String(name)
              << QStringLiteral("--request") << listRequest;
    QByteArray output;
    QCOMPARE(run(arguments, output, environment), status);
    QVERIFY2(output.contains(said), output.constData());
    QVERIFY2(!output.contains("login accepted"), output.constData());
    QCOMPARE(f.server->loginAttempts().failures(QStringLiteral("127.0.0.1")), failures);
}

QTEST_GUILESS_MAIN(tst_zidoclient)
#include "tst_zidoclient.moc"
