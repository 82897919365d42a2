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
// the "LAN ports" line of the project's text log. With --relay it names the project to reach
// among those docked at the relay (the login carries the name, "N", for the relay).
//
//   Zodi6_0.exe --relay --port 10190 --project Demo --login anna --password-env ZIDO_PASSWORD
//
// The password is read from an environment variable (or standard input with --password-stdin)
// so that it does not show in the process list.
//
// Requests 45 (mail a record now) and 22 (unlock a record) have no answer: the client ends
// them at their acknowledgement. Its own goodbye, and the close that follows it, are its normal
// end; an end of the session it did not ask for is told, and ends it with status 4 unless it
// was staying (--stay), where the manager's end is the expected one.
//
// Exit status: 0 every request answered (or acknowledged, when it has no answer), 1 login
// refused, 2 bad command line, 3 no answer in time, 4 the connection failed or the manager
// ended the session.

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

// The requests that the protocol answers with their acknowledgement alone.
bool hasNoAnswer(qint8 code)
{
    return code == 45 || code == 22;
}

// A login refusal in words: the code and what it means.
QString refusalText(qint8 code, const QByteArray &payload, bool emptyCredentials)
{
    switch (code) {
    case -100:
        return emptyCredentials
                   ? QStringLiteral("empty login and password (the project has users: give "
                                    "--login and a password, or --auth-empty for a user whose "
                                    "login and password are empty)")
                   : QStringLiteral("unknown login or wrong password");
    case -101:
        return QStringLiteral("the user may open no form (the project's rights give this user "
                              "none)");
    case -102:
        return QStringLiteral("server full: all 254 client ids of the project are in use");
    case -104:
        return QStringLiteral("the manager could not check the login: its database failed (%1)")
            .arg(QString::fromUtf8(payload.left(200)));
    case -103:
        return QStringLiteral("client version not accepted (--client-version); the project "
                              "accepts %1")
            .arg(payload.isEmpty() ? QStringLiteral("none") : QString::fromUtf8(payload));
    default:
        return QString::fromUtf8(payload.left(200));
    }
}

// What may be wrong when a manager sends nothing at all, and how to check it.
QString silenceAdvice(bool tcp, bool relay)
{
    if (relay)
        return QStringLiteral(
            "  - no relay listens on that port: the stand-in relay takes clients on its\n"
            "    --client-port, 10190 as make run starts it (\"run: stand-in relay ...\");\n"
            "  - no project is docked at the relay: the project's text log beside the manager\n"
            "    says \"Relay ... docked the project\" when it is;\n"
            "  - the project is stopped, or its manager does not run.\n");
    QString text = QStringLiteral(
        "  - no manager serves a project on that port: a project's ports change at every start;\n"
        "    the line \"LAN ports: datagram ..., TCP ...\" of its text log beside the manager\n"
        "    gives them (or use --project NAME);\n");
    if (!tcp)
        text += QStringLiteral(
            "  - the manager uses another pre-shared key: its setting \"dtlsPsk\" (Zodi6_0.ini\n"
            "    beside the manager); give the client the same with --psk-env NAME;\n");
    text += QStringLiteral(
        "  - the project is stopped: \"Launch\" in the menu of its row in the manager's window\n"
        "    (right click) starts it again, with new ports.\n");
    return text;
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
    parser.setApplicationDescription(QStringLiteral(
        "Stand-in Zido client: logs in to a project server, sends the requests given with\n"
        "--request and prints their answers; requests 45 and 22 have no answer and end at their\n"
        "acknowledgement. Exit status: 0 done, 1 login refused, 2 bad command line, 3 no answer\n"
        "in time, 4 the connection failed or the manager ended the session.\n"
        "\n"
        "A request is code:text, the text's fields joined by \"||;\"; a field's values are\n"
        "\"id||,value\" items joined by \"||:\". The record writes, on the demo's Products\n"
        "(object 3, table t3; fields 1 Name, 2 Price, 3 Stock):\n"
        "  9:3||;t3||;1||,Nut M8||:2||,0.40||;||;Nut M8\n"
        "      add a record: object, table, the values, the links (none), its name for the\n"
        "      log; answered with the new record's id\n"
        "  10:3||;t3||;2||,0.45||:3||,500||;||;Nut M8||;121\n"
        "      change record 121: object, table, the values to set, the links (none), its name,\n"
        "      its id; answered with the id\n"
        "  11:3||;t3||;121||;||;Nut M8||;\n"
        "      delete records: object, table, their ids (\"121, 122\" for several), the links\n"
        "      to clear (none), a name for the log, the dependent deletions (none); answered\n"
        "      with an empty text, or -106 when refused\n"
        "  4:3||;L||;t3||;3||.0||:3||.1||;||;10||,0||;\n"
        "      a list page: object, kind L, table, the columns (object||.field, 0 the id), no\n"
        "      filter, 10 rows from offset 0, no order; printed as a table"));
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
                       "beside the manager, in place of --port. With --relay: the project to "
                       "reach among those docked at the relay (without it, the one that docked "
                       "last)."),
        QStringLiteral("name"));
    const QCommandLineOption tcpOption(QStringLiteral("tcp"),
                                       QStringLiteral("Use the LAN TCP listener instead of DTLS."));
    const QCommandLineOption relayOption(
        QStringLiteral("relay"),
        QStringLiteral("Reach the project through the stand-in relay: --port is the relay's "
                       "client port (TCP frames, which the relay wraps for the project that "
                       "--project names)."));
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
    if (parser.isSet(passwordEnvOption)) {
        // An unset variable is a mistake of the command line, not an empty password: no login
        // is sent, so that it neither fails nor counts toward the server's failed-login delay.
        const QString name = parser.value(passwordEnvOption);
        if (name.isEmpty()) {
            err() << "--password-env needs the name of an environment variable\n";
            return 2;
        }
        if (!qEnvironmentVariableIsSet(name.toLocal8Bit().constData())) {
            err() << "the environment variable " << name
                  << " (--password-env) is not set: no login sent; set it to the password, "
                     "for instance "
                  << name << "=... before the command\n";
            return 2;
        }
        password = qEnvironmentVariable(name.toLocal8Bit().constData());
    } else if (parser.isSet(passwordStdinOption)) {
        password = QTextStream(stdin).readLine();
    }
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
    const bool relay = parser.isSet(relayOption);
    const QHostAddress host(parser.value(hostOption));
    const QString where = QStringLiteral("%1 port %2%3")
                              .arg(host.toString(), QString::number(port),
                                   relay ? QStringLiteral(" (the relay's client port)")
                                   : tcp ? QStringLiteral(" (TCP)")
                                         : QString());
    int pingsLeft = pings;
    quint8 waitingPN = 0;
    // The packet number of the last request whose answer was taken: the same answer again (the
    // manager answers a repeated request from the answer it kept) is not taken twice.
    quint8 answeredPN = 0;
    bool waitingLogin = false;
    bool waitingPing = false;
    // The request waited for has no answer (it ends at its acknowledgement); it was acknowledged.
    bool waitingNoAnswer = false;
    bool waitingAcked = false;
    // The client said goodbye: the close that follows is its own end, not the manager's.
    bool saidGoodbye = false;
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
        if (closedByManager || saidGoodbye)
            return;
        closedByManager = true;
        out() << "the manager closed the session\n" << Qt::flush;
        if (!staying && exitCode == 0)
            exitCode = 4;
        app.quit();
    };
    QHash<QString, QString> fieldNames; // of the project's structure, from the login answer
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        const bool handshaking = !tcp && session.state() == ClientSession::State::Handshaking;
        if (handshaking || (tcp && !tcpSession.isConnected())) {
            err() << "no answer from " << where << " within " << timeoutMs << " ms"
                  << (handshaking ? QStringLiteral(" (the DTLS handshake got no reply)")
                                  : QString())
                  << ". What may be wrong:\n"
                  << silenceAdvice(tcp, relay);
        } else if (waitingLogin) {
            err() << "no answer to the login within " << timeoutMs << " ms from " << where
                  << ". What may be wrong:\n"
                  << (relay ? silenceAdvice(tcp, relay)
                            : QStringLiteral("  - after repeated failed logins from this address "
                                             "the manager answers logins only after a delay of up "
                                             "to 30 s: try again with --timeout 40000;\n"
                                             "  - the project stopped meanwhile.\n"));
        } else if (waitingPing) {
            err() << "no echo of the ping within " << timeoutMs
                  << " ms: the session may have ended (the project stopped)\n";
        } else {
            const Request &request = requests.at(next - 1);
            err() << "no answer to request " << request.code << " within " << timeoutMs << " ms"
                  << (waitingAcked ? QStringLiteral(": the manager acknowledged it but has not "
                                                    "answered yet (a larger --timeout waits "
                                                    "longer)\n")
                                   : QStringLiteral(": not even acknowledged; the project may "
                                                    "have stopped\n"));
        }
        err() << Qt::flush;
        exitCode = 3;
        app.quit();
    });

    auto sendNext = [&] {
        if (next < requests.size()) {
            const Request &request = requests.at(next++);
            waitingNoAnswer = hasNoAnswer(request.code);
            waitingAcked = false;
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

    auto connectionFailed = [&](const QString &message, bool silence) {
        err() << "connection to " << where << " failed: " << message << "\n";
        if (silence)
            err() << "What may be wrong:\n" << silenceAdvice(tcp, relay);
        err() << Qt::flush;
        exitCode = 4;
        app.quit();
    };
    QObject::connect(&session, &ClientSession::failed, [&](const QString &message) {
        connectionFailed(message, session.clientId == 0);
    });
    QObject::connect(&tcpSession, &TcpSession::failed,
                     [&](const QString &message) { connectionFailed(message, true); });
    QJsonObject loginRequest = ClientSession::loginRequest(
        parser.value(loginOption), password, parser.value(versionOption), parser.value(compOption),
        2, parser.isSet(authEmptyOption));
    // The relay takes the client to the project the login names.
    if (relay && parser.isSet(projectOption))
        loginRequest.insert(QStringLiteral("N"), parser.value(projectOption));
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
        if (saidGoodbye)
            return; // what the manager sends after the goodbye is no longer the client's
        if (a.code == Enums::RC_Ack) {
            if (verbose)
                out() << "ack " << a.clientPN << "\n" << Qt::flush;
            // Over datagrams the acknowledgement carries the request's packet number; over TCP
            // every request's comes with 0 before its answer.
            const bool ofRequest =
                waitingPN != 0 && !waitingLogin && a.clientPN == (tcp ? 0 : waitingPN);
            if (!ofRequest)
                return;
            waitingAcked = true;
            if (waitingNoAnswer) {
                out() << "request " << requests.at(next - 1).code
                      << " acknowledged (it has no answer)\n"
                      << Qt::flush;
                answeredPN = waitingPN;
                waitingPN = 0;
                waitingNoAnswer = false;
                deadline.stop();
                sendNext();
            }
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
                out() << "login refused (" << a.code << "): "
                      << refusalText(
                             a.code, a.payload,
                             loginRequest.value(QStringLiteral("Login")).toString().isEmpty() &&
                                 password.isEmpty() && !parser.isSet(authEmptyOption))
                      << "\n"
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
            saidGoodbye = true;
            tcpSession.sendGoodbye();
            tcpSession.finish(1000);
        }
    } else if (exitCode == 0 && session.state() == ClientSession::State::Encrypted &&
               session.clientId != 0) {
        saidGoodbye = true;
        session.sendPacket(packetUdp(Enums::RC_ClientGoodbye, 0, 0, session.clientId, {}));
        // The goodbye leaves at its turn of the pacing, before the session closes.
        QElapsedTimer leaving;
        leaving.start();
        while (session.queuedDatagrams() > 0 && leaving.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return exitCode;
}
