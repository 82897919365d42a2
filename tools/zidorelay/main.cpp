// The stand-in relay server as a program: DTLS endpoints on 127.0.0.1, 127.0.0.2 and 127.0.0.3
// sharing one port (and, when asked, TCP endpoints), answering hello, dock and heartbeat, and
// a client port whose stand-in clients (Zodi6_0.exe --relay --project NAME) it wraps for the
// docked project their login names (the one that docked last when it names none).
// Answers of up to 65535 parts are put together, parts lost on the way asked for again (code 99).
// Example: zidorelay --dtls-port 10091 --hello 1 --dock '{"P":"1"}'

#include "core/settingsedit.h"
#include "tests/support/standinrelay/standinrelay.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSettings>
#include <QTextStream>

#include <csignal>

namespace {

// Why a listen failed, for the person who started the relay.
QString listenFailure(const StandInRelay &relay, const QString &port)
{
    // Picks the text from the relay's last listen error, so it has to be called right after the
    // listen that failed. The port comes as text because it is only quoted, except where its
    // number decides the wording.
    switch (relay.listenError()) {
    case QAbstractSocket::AddressInUseError:
        return QStringLiteral("port %1 is in use (another relay or program listens there; "
                              "choose another port)")
            .arg(port);
    case QAbstractSocket::SocketAccessError:
        // The same error gets two texts: port 91 gives the advice about privileges, port 8080 only
        // says that access was refused.
        return port.toUInt() < 1024
                   ? QStringLiteral("port %1 is below 1024 and needs privileges (run as root, or "
                                    "choose a port from 1024)")
                         .arg(port)
                   : QStringLiteral("access to port %1 refused").arg(port);
    case QAbstractSocket::UnsupportedSocketOperationError:
        return QStringLiteral("only 127.0.0.0/8 addresses are served");
    case QAbstractSocket::SocketAddressNotAvailableError:
        return QStringLiteral("an address of --addresses is not on this machine");
    default:
        return QStringLiteral("port %1").arg(port);
    }
}

} // namespace

// Reads the options, sets up the relay, opens the DTLS, TCP and client ports in that order, writes
// the manager's settings file if asked, then runs the event loop. The first step that fails prints
// its reason to stderr and ends the program with exit code 1.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zidorelay"));
    // Writing to a pipe or socket whose reader has gone would otherwise end the process; with the
    // signal ignored the write just fails with an error.
    std::signal(SIGPIPE, SIG_IGN);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Stand-in relay server on loopback addresses"));
    parser.addHelpOption();
    // The defaults are written twice, in the help text and as the last argument; change both
    // together.
    const QCommandLineOption dtlsPort(QStringLiteral("dtls-port"),
                                      QStringLiteral("UDP port of the DTLS endpoints (91)."),
                                      QStringLiteral("port"), QStringLiteral("91"));
    const QCommandLineOption tcpPort(QStringLiteral("tcp-port"),
                                     QStringLiteral("TCP port of the TCP endpoints (0: none)."),
                                     QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption addresses(
        QStringLiteral("addresses"),
        QStringLiteral("Comma-separated loopback addresses (127.0.0.1,127.0.0.2,127.0.0.3)."),
        QStringLiteral("list"), QStringLiteral("127.0.0.1,127.0.0.2,127.0.0.3"));
    const QCommandLineOption hello(
        QStringLiteral("hello"),
        QStringLiteral("Answer to the hello: 1 accept (the default), 0 refuse (a project that "
                       "every answering relay refuses is not offered again until it is started "
                       "again), 2 later (the manager says hello again a few seconds on)."),
        QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption dock(QStringLiteral("dock"),
                                  QStringLiteral("Dock answer (JSON object)."),
                                  QStringLiteral("json"), QStringLiteral("{}"));
    const QCommandLineOption dataChannel(
        QStringLiteral("data-channel"),
        QStringLiteral("Open a separate data channel at the dock: an endpoint on the docking "
                       "address, at a port the system chooses at each dock, named in the dock "
                       "answer (\"UP\" over DTLS, \"TP\" over TCP)."));
    // Has no default value, so isSet alone decides whether a file is written.
    const QCommandLineOption managerIni(
        QStringLiteral("set-manager-ini"),
        QStringLiteral("Write the DTLS port as the \"udp\" setting of this manager settings "
                       "file, then listen."),
        QStringLiteral("file"));
    const QCommandLineOption clientPort(
        QStringLiteral("client-port"),
        QStringLiteral("TCP port on 127.0.0.1 for stand-in clients (the stand-in client program "
                       "Zodi6_0.exe --relay --port PORT --project NAME; each reaches the docked "
                       "project it names, else the one that docked last; 0: none)."),
        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption receiveBuffer(
        QStringLiteral("receive-buffer"),
        QStringLiteral("UDP receive buffer asked for each DTLS socket, bytes (4194304)."),
        QStringLiteral("bytes"), QStringLiteral("4194304"));
    const QCommandLineOption giveUp(
        QStringLiteral("give-up-ms"),
        QStringLiteral("A message with parts missing that gets no part for so long is given up "
                       "(30000)."),
        QStringLiteral("ms"), QStringLiteral("30000"));
    // Silences only the relay's own log lines; start failures and the final line with the ports
    // are printed all the same.
    const QCommandLineOption quiet(QStringLiteral("quiet"), QStringLiteral("No message lines."));
    parser.addOptions({dtlsPort, tcpPort, addresses, hello, dock, dataChannel, managerIni,
                       clientPort, receiveBuffer, giveUp, quiet});
    // Ends the program itself on --help or an unknown option, so the code below runs only with
    // options the parser knows. It does not check the values, which are converted one by one
    // further down.
    parser.process(app);

    QList<QHostAddress> list;
    for (const QString &text : parser.value(addresses).split(QLatin1Char(','), Qt::SkipEmptyParts))
        list.append(QHostAddress(text.trimmed()));

    // Declared before the relay and so destroyed after it: the log lambda holds a reference to
    // this stream and may be called for as long as the relay exists.
    QTextStream err(stderr);
    StandInRelay relay;
    // Both answers are handed over as the bytes typed, without being parsed here.
    relay.helloAnswer = parser.value(hello).toUtf8();
    relay.dockAnswer = parser.value(dock).toUtf8();
    relay.dataChannel = parser.isSet(dataChannel);
    // Text that is not a number converts to 0 and a negative one is raised to 0, so both "abc" and
    // "-5" give 0.
    relay.receiveBufferBytes = qMax<qint64>(0, parser.value(receiveBuffer).toLongLong());
    // The lowest value is 1 ms: "0" and text that is not a number both end up there, not at the
    // default of 30000.
    relay.giveUpMs = qMax(1, parser.value(giveUp).toInt());
    // Connected before the first listen, so that lines logged while the ports are being opened are
    // shown too.
    if (!parser.isSet(quiet))
        QObject::connect(&relay, &StandInRelay::logLine,
                         [&err](const QString &line) { err << "zidorelay: " << line << Qt::endl; });
    if (!relay.listenDtls(list, quint16(parser.value(dtlsPort).toUInt()))) {
        err << "zidorelay: cannot listen for DTLS: " << listenFailure(relay, parser.value(dtlsPort))
            << Qt::endl;
        return 1;
    }
    const quint16 tcp = quint16(parser.value(tcpPort).toUInt());
    // Port 0, the default, skips the listen. The TCP endpoints use the same address list as the
    // DTLS ones.
    if (tcp != 0 && !relay.listenTcp(list, tcp)) {
        err << "zidorelay: cannot listen for TCP: " << listenFailure(relay, QString::number(tcp))
            << Qt::endl;
        return 1;
    }
    const quint16 clients = quint16(parser.value(clientPort).toUInt());
    if (clients != 0 && !relay.listenClients(QHostAddress(QStringLiteral("127.0.0.1")), clients)) {
        err << "zidorelay: cannot listen for clients: "
            << listenFailure(relay, QString::number(clients)) << Qt::endl;
        return 1;
    }
    // Comes after all the listens, so a run that could not open its ports leaves the settings file
    // untouched. The port written is the one the relay reports, the same as in the line printed
    // below.
    if (parser.isSet(managerIni)) {
        QString why;
        if (!SettingsEdit::write(parser.value(managerIni),
                                 {{QStringLiteral("udp"), relay.dtlsPort()}}, &why)) {
            err << "zidorelay: " << why << Qt::endl;
            return 1;
        }
    }
    // Built up in pieces and ended by a single endl, which also flushes it. Once this line
    // appears, every port asked for is open and the settings file, if one was named, has been
    // written.
    err << "zidorelay: DTLS on port " << relay.dtlsPort();
    if (tcp != 0)
        err << ", TCP on port " << relay.tcpPort();
    if (clients != 0)
        err << ", clients on port " << relay.clientPort();
    err << Qt::endl;
    return app.exec();
}
