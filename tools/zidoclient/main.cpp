// A stand-in for the Zido client program: it connects to a project server's LAN listener,
// logs in, sends the requests given on the command line and prints the answers (the answers
// of list requests as tables). It speaks DTLS to the datagram port, or plain TCP frames to the
// TCP port with --tcp. With --stay it keeps the session for a while, pinging as a client does,
// so that the manager's window shows it; when the manager ends the session meanwhile (its
// "Disconnect", or its stop) the client says so and ends.
//
//   Zodi6_0.exe --project Demo --login anna --password-env ZIDO_PASSWORD --request 8:1
//   Zodi6_0.exe --tcp --port 40124 --login anna --password-env ZIDO_PASSWORD --request 8:1
//   Zodi6_0.exe --port 40123 --login anna --password-env ZIDO_PASSWORD --stay 120
//
// --project finds the ports of a project that a manager of the same program folder serves, from
// the "LAN ports" line of the project's text log.
//
// The password is read from an environment variable (or standard input with --password-stdin)
// so that it does not show in the process list.

#include "core/logger.h"
#include "core/types.h"
#include "server/dtlspsk.h"
#include "server/lanports.h"
#include "tools/zidoclient/answertable.h"
#include "tools/zidoclient/clientsession.h"
#include "tools/zidoclient/tcpsession.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace {

// How often a client that stays logged in pings the server: well within the server's limit of
// 25 seconds without a packet.
const int stayPingMs = 5000;

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

struct Request
{
    qint8 code = 0;
    QByteArray text;
};

// "code:text"; the text may be empty.
bool parseRequest(const QString &given, Request &request)
{
    const int colon = given.indexOf(QLatin1Char(':'));
    bool ok = false;
    const int code = (colon < 0 ? given : given.left(colon)).toInt(&ok);
    if (!ok || code < -128 || code > 127)
        return false;
    request.code = qint8(code);
    request.text = colon < 0 ? QByteArray() : given.mid(colon + 1).toUtf8();
    return true;
}

QString summary(const QByteArray &payload, int limit)
{
    const QString text = QString::fromUtf8(payload);
    return text.size() > limit ? text.left(limit) + QStringLiteral("...") : text;
}

// Prints the login answer; returns the field names of the structure it carries.
QHash<QString, QString> printAccept(const QByteArray &payload)
{
    const QJsonObject accept = QJsonDocument::fromJson(payload).object();
    out() << "login accepted\n";
    for (auto it = accept.begin(); it != accept.end(); ++it) {
        const QString value = it.value().toString();
        out() << "  " << it.key() << ": "
              << (value.size() > 60
                      ? value.left(60) + QStringLiteral("... (%1 chars)").arg(value.size())
                      : value)
              << "\n";
    }
    out().flush();
    return AnswerTable::fieldNames(
        QByteArray::fromBase64(accept.value(QStringLiteral("Struct")).toString().toLatin1()));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zidoclient"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Stand-in Zido client: logs in to a project server and sends requests."));
    parser.addHelpOption();
    const QCommandLineOption hostOption(QStringLiteral("host"), QStringLiteral("Server address."),
                                        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("The project's LAN datagram port (its "
                                                       "TCP port with --tcp)."),
                                        QStringLiteral("port"));
    const QCommandLineOption projectOption(
        QStringLiteral("project"),
        QStringLiteral("Find the port of this project (the name of its folder) in its text log "
                       "beside the manager, in place of --port."),
        QStringLiteral("name"));
    const QCommandLineOption tcpOption(QStringLiteral("tcp"),
                                       QStringLiteral("Use the LAN TCP listener instead of DTLS."));
    const QCommandLineOption relayOption(
        QStringLiteral("relay"),
        QStringLiteral("Reach the project through the stand-in relay: --port is the relay's "
                       "client port (TCP frames, which the relay wraps for the project)."));
    const QCommandLineOption loginOption(QStringLiteral("login"), QStringLiteral("User login."),
                                         QStringLiteral("login"));
    const QCommandLineOption passwordEnvOption(
        QStringLiteral("password-env"),
        QStringLiteral("Environment variable that holds the password."), QStringLiteral("name"));
    const QCommandLineOption passwordStdinOption(
        QStringLiteral("password-stdin"), QStringLiteral("Read the password from standard input."));
    const QCommandLineOption authEmptyOption(QStringLiteral("auth-empty"),
                                             QStringLiteral("Log in with empty credentials."));
    const QCommandLineOption versionOption(QStringLiteral("client-version"),
                                           QStringLiteral("Client version sent at login."),
                                           QStringLiteral("version"), QStringLiteral("6.0.6"));
    const QCommandLineOption compOption(QStringLiteral("comp"),
                                        QStringLiteral("Computer name sent at login."),
                                        QStringLiteral("name"), QStringLiteral("standin"));
    const QCommandLineOption requestOption(
        QStringLiteral("request"),
        QStringLiteral("A request to send after login, as code:text (repeatable)."),
        QStringLiteral("code:text"));
    const QCommandLineOption pingOption(QStringLiteral("pings"),
                                        QStringLiteral("Pings to send after the requests."),
                                        QStringLiteral("count"), QStringLiteral("0"));
    const QCommandLineOption timeoutOption(QStringLiteral("timeout"),
                                           QStringLiteral("Milliseconds to wait for each answer."),
                                           QStringLiteral("ms"), QStringLiteral("5000"));
    const QCommandLineOption pskOption(
        QStringLiteral("psk-env"),
        QStringLiteral("Environment variable that holds the pre-shared key (12 hex digits)."),
        QStringLiteral("name"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
                                           QStringLiteral("Print acknowledgements and pings."));
    const QCommandLineOption rawOption(
        QStringLiteral("raw"),
        QStringLiteral("Print list answers as the raw text, not as tables."));
    const QCommandLineOption stayOption(
        QStringLiteral("stay"),
        QStringLiteral("Stay logged in this many seconds after the requests, pinging every %1 s "
                       "over DTLS, then say goodbye.")
            .arg(stayPingMs / 1000),
        QStringLiteral("seconds"), QStringLiteral("0"));
    parser.addOptions({hostOption, portOption, projectOption, tcpOption, relayOption, loginOption,
                       passwordEnvOption, passwordStdinOption, authEmptyOption, versionOption,
                       compOption, requestOption, pingOption, timeoutOption, pskOption,
                       verboseOption, rawOption, stayOption});
    parser.process(app);

    // Through the relay the client speaks the TCP frames to the relay's client port.
    const bool tcp = parser.isSet(tcpOption) || parser.isSet(relayOption);
    bool ok = false;
    int port = parser.value(portOption).toInt(&ok);
    if (parser.isSet(projectOption) && !parser.isSet(portOption)) {
        if (parser.isSet(relayOption)) {
            err() << "--relay needs --port (the relay's client port)\n";
            return 2;
        }
        const QString project = parser.value(projectOption);
        const QString log = Logger::logFilePath(project);
        LanPorts::Ports ports;
        if (!Logger::isValidLogName(project) || !LanPorts::fromLogFile(log, ports)) {
            err() << "no LAN ports of project \"" << project << "\" in " << log
                  << " (has the manager served it?)\n";
            return 2;
        }
        port = tcp ? ports.tcp : ports.datagram;
        ok = port != 0;
    }
    if (!ok || port <= 0 || port > 65535) {
        err() << "--port or --project is required (the project's LAN datagram or TCP port)\n";
        return 2;
    }
    QList<Request> requests;
    for (const QString &given : parser.values(requestOption)) {
        Request request;
        if (!parseRequest(given, request)) {
            err() << "bad --request " << given << " (expected code:text)\n";
            return 2;
        }
        requests.append(request);
    }
    QString password;
    if (parser.isSet(passwordEnvOption))
        password = qEnvironmentVariable(parser.value(passwordEnvOption).toLocal8Bit().constData());
    else if (parser.isSet(passwordStdinOption))
        password = QTextStream(stdin).readLine();
    const int timeoutMs = qMax(100, parser.value(timeoutOption).toInt());
    // The TCP transport has no pings.
    const int pings = tcp ? 0 : qMax(0, parser.value(pingOption).toInt());
    const bool verbose = parser.isSet(verboseOption);
    const bool raw = parser.isSet(rawOption);
    bool stayOk = false;
    const int staySeconds = parser.value(stayOption).toInt(&stayOk);
    if (!stayOk || staySeconds < 0 || staySeconds > 24 * 3600) {
        err() << "--stay takes a number of seconds (0 to 86400)\n";
        return 2;
    }

    ClientSession session;
    TcpSession tcpSession;
    if (parser.isSet(pskOption)) {
        const QByteArray key = DtlsPsk::keyFromHex(
            qEnvironmentVariable(parser.value(pskOption).toLocal8Bit().constData()));
        if (key.isEmpty()) {
            err() << "the pre-shared key must be 12 hexadecimal digits\n";
            return 2;
        }
        session.setPreSharedKey(key);
    }

    int exitCode = 0;
    int next = 0; // index of the next request
    int pingsLeft = pings;
    quint8 waitingPN = 0;
    // The packet number of the last request whose answer was taken: the same answer again (the
    // manager answers a repeated request from the answer it kept) is not taken twice.
    quint8 answeredPN = 0;
    bool waitingLogin = false;
    bool waitingPing = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    // The stay: its end, and the pings meanwhile (their answers are not waited for).
    QTimer stayEnd;
    stayEnd.setSingleShot(true);
    QObject::connect(&stayEnd, &QTimer::timeout, [&] {
        out() << "stay over: logging out\n" << Qt::flush;
        app.quit();
    });
    QTimer stayPing;
    QObject::connect(&stayPing, &QTimer::timeout,
                     [&] { session.sendPing(QByteArrayLiteral("ping")); });
    bool staying = false;
    // The manager ended the session (its close alert, a closed connection, or the notice "the
    // session is ended"): one line, and the client ends. Nothing is said at the exit then.
    bool closedByManager = false;
    auto sessionClosed = [&] {
        if (closedByManager)
            return;
        closedByManager = true;
        out() << "the manager closed the session\n" << Qt::flush;
        if (!staying && exitCode == 0)
            exitCode = 4;
        app.quit();
    };
    QHash<QString, QString> fieldNames; // of the project's structure, from the login answer
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        err() << "no answer within " << timeoutMs << " ms\n";
        exitCode = 3;
        app.quit();
    });

    auto sendNext = [&] {
        if (next < requests.size()) {
            const Request &request = requests.at(next++);
            waitingPN = tcp ? tcpSession.sendRequest(request.code, request.text)
                            : session.sendRequest(request.code, request.text);
            deadline.start(timeoutMs);
        } else if (pingsLeft > 0) {
            --pingsLeft;
            waitingPing = true;
            session.sendPing(QByteArrayLiteral("ping"));
            deadline.start(timeoutMs);
        } else if (staySeconds > 0 && !staying) {
            staying = true;
            out() << "staying logged in for " << staySeconds << " s"
                  << (tcp ? QString()
                          : QStringLiteral(", pinging every %1 s").arg(stayPingMs / 1000))
                  << "\n"
                  << Qt::flush;
            if (!tcp)
                stayPing.start(stayPingMs);
            stayEnd.start(staySeconds * 1000);
        } else if (!staying) {
            app.quit();
        }
    };

    QObject::connect(&session, &ClientSession::failed, [&](const QString &message) {
        err() << "connection failed: " << message << "\n";
        exitCode = 4;
        app.quit();
    });
    const QJsonObject loginRequest = ClientSession::loginRequest(
        parser.value(loginOption), password, parser.value(versionOption), parser.value(compOption),
        2, parser.isSet(authEmptyOption));
    QObject::connect(&session, &ClientSession::encrypted, [&] {
        if (verbose)
            out() << "DTLS session established\n" << Qt::flush;
        waitingLogin = true;
        waitingPN = session.sendLogin(loginRequest);
        deadline.start(timeoutMs);
    });
    QObject::connect(&tcpSession, &TcpSession::connected, [&] {
        if (verbose)
            out() << "TCP connection established\n" << Qt::flush;
        waitingLogin = true;
        tcpSession.sendLogin(loginRequest);
        deadline.start(timeoutMs);
    });
    QObject::connect(&session, &ClientSession::closedByServer, sessionClosed);
    QObject::connect(&tcpSession, &TcpSession::closed, [&] {
        // A connection closed before the login was answered is no session of the manager's.
        if (tcpSession.clientId != 0) {
            sessionClosed();
            return;
        }
        err() << "the server closed the connection\n";
        if (exitCode == 0)
            exitCode = 4;
        app.quit();
    });
    auto onAnswer = [&](const ClientSession::Answer &a) {
        if (a.code == Enums::RC_Ack) {
            if (verbose)
                out() << "ack " << a.clientPN << "\n" << Qt::flush;
            return;
        }
        if (a.code == Enums::RC_Ping) {
            if (verbose)
                out() << "ping echoed: " << summary(a.payload, 40) << "\n" << Qt::flush;
            if (waitingPing) {
                waitingPing = false;
                sendNext();
            }
            return;
        }
        if (a.code == Enums::RC_Resend)
            return;
        const bool loginAnswer = a.code == Enums::RC_Login || (a.code >= -103 && a.code <= -100);
        if (waitingLogin && loginAnswer) {
            waitingLogin = false;
            answeredPN = waitingPN;
            waitingPN = 0;
            deadline.stop();
            if (a.code != Enums::RC_Login) {
                out() << "login refused (" << a.code << "): " << summary(a.payload, 200) << "\n"
                      << Qt::flush;
                exitCode = 1;
                app.quit();
                return;
            }
            fieldNames = printAccept(a.payload);
            sendNext();
            return;
        }
        if (a.clientPN != 0 && a.clientPN == answeredPN && a.clientPN != waitingPN) {
            if (verbose)
                out() << "answer " << a.clientPN << " again: ignored\n" << Qt::flush;
            return;
        }
        if (a.clientPN != waitingPN || waitingPN == 0) {
            // Notices and change notifications arrive on their own.
            out() << "message code " << a.code << ": " << summary(a.payload, 200) << "\n"
                  << Qt::flush;
            // The notice "the session is ended" (the manager's "Disconnect", or its stop).
            if (a.code == 3 && a.payload.startsWith("16||;"))
                sessionClosed();
            return;
        }
        answeredPN = waitingPN;
        waitingPN = 0;
        deadline.stop();
        const Request &request = requests.at(next - 1);
        const QStringList table =
            raw ? QStringList()
                : AnswerTable::formatBatch(request.code, request.text, a.payload, fieldNames);
        if (table.isEmpty()) {
            out() << "answer code " << a.code << ": " << summary(a.payload, 2000) << "\n";
        } else {
            out() << "answer code " << a.code << ":\n";
            for (const QString &line : table)
                out() << "  " << line << "\n";
        }
        out() << Qt::flush;
        sendNext();
    };
    QObject::connect(&session, &ClientSession::answerReceived, onAnswer);
    QObject::connect(&tcpSession, &TcpSession::answerReceived, onAnswer);

    const QHostAddress host(parser.value(hostOption));
    if (tcp)
        tcpSession.connectToServer(host, quint16(port));
    else if (!session.connectToServer(host, quint16(port)))
        return 4;
    deadline.start(timeoutMs);
    app.exec();
    // A polite goodbye so that the server ends the session at once; a session the manager has
    // ended needs none.
    if (closedByManager)
        return exitCode;
    if (tcp) {
        QObject::disconnect(&tcpSession, &TcpSession::closed, nullptr, nullptr);
        if (exitCode == 0 && tcpSession.isConnected() && tcpSession.clientId != 0) {
            tcpSession.sendGoodbye();
            tcpSession.finish(1000);
        }
    } else if (exitCode == 0 && session.state() == ClientSession::State::Encrypted &&
               session.clientId != 0) {
        session.sendPacket(packetUdp(Enums::RC_ClientGoodbye, 0, 0, session.clientId, {}));
        // The goodbye leaves at its turn of the pacing, before the session closes.
        QElapsedTimer leaving;
        leaving.start();
        while (session.queuedDatagrams() > 0 && leaving.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return exitCode;
}
