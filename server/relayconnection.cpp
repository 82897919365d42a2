/*
 * Keeps the server docked to one relay out of a short list, over DTLS or TCP. launch contacts all
 * endpoints, helloAnswer collects their replies, and midTimeout picks one and sends the dock
 * request. The dock answer either completes the connection or names a second port for a data
 * channel. m_status is 0 when stopped, 1 when connected and 2 while reconnecting; heartbeatTick
 * detects a silent relay and launches again. Everything is driven by signals and timers, so no
 * step blocks the thread, and setConfig must come before launch.
 */
#include "server/relayconnection.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/logger.h"
#include "core/projectsettings.h"
#include "core/settingsedit.h"
#include "core/settingswriter.h"
#include "core/translator.h"
#include "core/types.h"
#include "server/compactjson.h"
#include "server/datagrampart.h"
#include "server/dtlsassociation.h"
#include "server/dtlspsk.h"
#include "server/framereader.h"
#include "server/lanaddresses.h"
#include "server/packetcodec.h"
#include "server/packettcp.h"
#include "server/readbudget.h"
#include "server/streamsocket.h"

#include <QDataStream>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTcpSocket>
#include <QTimer>

namespace {

// The monitor's texts in the manager's language (a bare tr() in a member would be QObject's).
QString translated(const char *text)
{
    return Translator::tr(QString::fromLatin1(text));
}

// Positions an endpoint list may use: 0, 1 and 2.
constexpr int maxEndpoints = 3;

// The project's settings key of the relay docked at last, 1..3.
const QString lastRelayKey = QStringLiteral("Properties/LMI");

} // namespace

RelayConnection::RelayConnection(QObject *parent)
    : QObject(parent)
    , preSharedKey(DtlsPsk::key())
    , waitTimer(new QTimer(this))
    , timerHb(new QTimer(this))
    , dataChannelTimer(new QTimer(this))
    , lastRelayWriter(new SettingsWriter(this))
{
    // Both waits fire once per start. The heartbeat timer repeats and is stopped explicitly.
    waitTimer->setSingleShot(true);
    dataChannelTimer->setSingleShot(true);
    // Running out of time is handled as a failed connect. The socket is read when the timer fires,
    // so it is the one being waited for at that moment.
    connect(dataChannelTimer, &QTimer::timeout, this,
            [this] { dataChannelResult(dataChannelSocket, false); });
    connect(waitTimer, &QTimer::timeout, this, &RelayConnection::midTimeout);
    connect(timerHb, &QTimer::timeout, this, &RelayConnection::heartbeatTick);
    connect(lastRelayWriter, &SettingsWriter::failed, this,
            [this](const QString &, const QString &why) { lastRelayIndexNotSaved(why); });
}

RelayConnection::~RelayConnection()
{
    // The sockets are children: keep their last signals away from a half-destroyed object.
    const QList<QTcpSocket *> sockets =
        findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly);
    for (QTcpSocket *socket : sockets)
        socket->disconnect(this);
}

// Values are brought into range here so the later code need not check them: the wait lies between
// 1 ms and 30 seconds, and the heartbeat interval is at least 1 ms. The silence limit is never
// below the heartbeat interval, so an interval of 5000 with a limit of 0 gives a limit of 5000.
void RelayConnection::setConfig(const Config &config)
{
    cfg = config;
    cfg.endpointsDtls = usedEndpoints(cfg.endpointsDtls);
    cfg.endpointsTcp = usedEndpoints(cfg.endpointsTcp);
    cfg.waitMs = qBound(1, cfg.waitMs, 30000);
    waitTimer->setInterval(cfg.waitMs);
    timerHb->setInterval(qMax(1, cfg.heartbeatMs));
    cfg.heartbeatLimitMs = qMax(cfg.heartbeatLimitMs, cfg.heartbeatMs);
}

QStringList RelayConnection::usedEndpoints(const QStringList &list) const
{
    return list.mid(0, maxEndpoints);
}

bool RelayConnection::waiting() const
{
    return waitTimer->isActive();
}

bool RelayConnection::connectingDataChannel() const
{
    return dataChannelTimer->isActive();
}

bool RelayConnection::heartbeatRunning() const
{
    return timerHb->isActive();
}

void RelayConnection::log(const QString &text) const
{
    if (cfg.logOn)
        Logger::write(cfg.name, text);
}

// Follows the transport that was chosen last, not the one being tried. midTimeout therefore sets
// relayOverDtls before anything looks up a position in this list.
const QStringList &RelayConnection::currentEndpoints() const
{
    return relayOverDtls ? cfg.endpointsDtls : cfg.endpointsTcp;
}

// --- Pure steps -------------------------------------------------------------------------------

int RelayConnection::getNextMidIp(int last, const QList<int> &candidates)
{
    if (candidates.isEmpty())
        return 0;
    // Positions outside 0..2 would never reach a candidate: start the cycle afresh.
    int p = (last < 0 || last > 2) ? 2 : last;
    for (int step = 0; step < maxEndpoints; ++step) {
        p = (p + 1) % maxEndpoints;
        if (candidates.contains(p))
            return p;
    }
    // Reached only if no candidate is in the range 0 to 2.
    return candidates.first();
}

QString RelayConnection::hostToIpv4String(quint32 address)
{
    return QHostAddress(address).toString();
}

// Compares parsed addresses and not texts, so an IPv4 address also matches its IPv4-mapped IPv6
// form. An address that is not in the list gives 0, the same result as the first endpoint.
int RelayConnection::relayIndexOf(const QString &address, const QStringList &endpoints)
{
    const QHostAddress wanted(address);
    for (int i = 0; i < endpoints.size(); ++i)
        if (QHostAddress(endpoints.at(i)).isEqual(wanted, QHostAddress::TolerantConversion))
            return i;
    return 0;
}

QString RelayConnection::relayAnswersText(int skip) const
{
    return answersText(helloAnswers, skip);
}

// Builds the monitor's short form with positions counted from 1. Answers of 1, 0 and 2 at
// positions 0, 1 and 2 give "1+ 2- 3# "; with skip 0 the text is "1. 2- 3# ", where the docked
// relay stands in front without a mark. The order of the others is that of the hash.
QString RelayConnection::answersText(const QHash<int, int> &answers, int skip)
{
    QString text;
    if (skip != -1)
        text = QStringLiteral("%1. ").arg(skip + 1);
    for (auto it = answers.cbegin(); it != answers.cend(); ++it) {
        if (it.key() == skip)
            continue;
        QString mark;
        if (it.value() == 1)
            mark = QStringLiteral("+");
        else if (it.value() == 0)
            mark = QStringLiteral("-");
        else if (it.value() == 2)
            mark = QStringLiteral("#");
        text += QString::number(it.key() + 1) + mark + QLatin1Char(' ');
    }
    return text;
}

int RelayConnection::readLastRelayIndex() const
{
    int lmi = 1;
    if (!cfg.projectFolder.isEmpty()) {
        const QString file = ProjectSettings::fileName(cfg.projectFolder);
        // A value still waiting to be written is newer than the one in the file. Without this
        // check a quick reconnection would begin from the relay before the last one.
        const QVariant saving = SettingsWriter::pending(file, lastRelayKey);
        if (saving.isValid()) {
            lmi = saving.toInt();
        } else {
            QSettings ini(file, QSettings::IniFormat);
            lmi = ini.value(lastRelayKey, 1).toInt();
        }
    }
    log(QStringLiteral("read LMI: %1").arg(lmi));
    // The program writes 1..3 only; anything else (edited by hand) means the default.
    return (lmi >= 1 && lmi <= maxEndpoints) ? lmi : 1;
}

// Stores the position of curMIP counted from 1, so position 2 is written as 3. curMIP and
// relayOverDtls must already describe the relay that answered.
void RelayConnection::saveLastRelayIndex()
{
    if (cfg.projectFolder.isEmpty())
        return;
    // Not on the project's thread, which serves every client: the edit waits for another
    // program's edit of the file, and syncs and renames, for as long as that takes.
    lastRelayWriter->write(ProjectSettings::fileName(cfg.projectFolder),
                           {{lastRelayKey, relayIndexOf(curMIP, currentEndpoints()) + 1}});
}

void RelayConnection::lastRelayIndexNotSaved(const QString &why)
{
    // The next dock begins at another relay than the one after this.
    const QString text = translated("The host server connected to last was not saved: %1").arg(why);
    Logger::failure(cfg.name, text);
    emit monitorRecord(text, QString());
}

QString RelayConnection::getNextMiddlerIp()
{
    log(QStringLiteral("getNextMiddlerIp"));
    const QStringList &list = currentEndpoints();
    if (list.isEmpty())
        return QString();
    // An address that is empty or no longer in the list starts at the first endpoint, and the last
    // endpoint is followed by the first.
    const int i = list.indexOf(curMIP);
    return i < 0 ? list.first() : list.at((i + 1) % list.size());
}

void RelayConnection::refreshLanAddresses()
{
    LanAddresses addresses;
    // The address source in the configuration is used if there is one, otherwise the addresses of
    // the machine. dockToMiddler calls this before building its request, so the relay gets the
    // current set.
    addresses.refresh(cfg.hostAddresses ? cfg.hostAddresses() : LanAddresses::machineAddresses());
    lanIpv4Blob = addresses.ipv4();
    lanIpv6Blob = addresses.ipv6();
}

// --- Launch -----------------------------------------------------------------------------------

void RelayConnection::launch()
{
    if (curMIP.isEmpty())
        curMIP = getNextMiddlerIp();
    // A connected relay is left alone. Callers that have lost it must therefore set status 2
    // before they call launch.
    if (m_status == 1)
        return;
    // Associations of an earlier attempt are closed first, so their late answers cannot be counted
    // in the new round.
    closeHelloAssociations(QString());
    // A reconnection keeps the transport that worked last, while a start from status 0 uses the
    // configured one. tcpLaunched is what tells the two apart afterwards, as dtlsLaunched stays
    // set when TCP is launched.
    if (m_status == 2) {
        if (relayOverDtls)
            launchUDP();
        else
            launchTCP();
    } else {
        emit monitorRecord(translated("Connection..."), QString());
        dtlsLaunched = true;
        tcpLaunched = false;
        if (cfg.useTcp)
            launchTCP();
        else
            launchUDP();
    }
    checkInvariants();
}

QSharedPointer<DtlsAssociation> RelayConnection::makeAssociation(const QString &address,
                                                                 quint16 port)
{
    // Deletion is deferred because the last reference can be dropped while one of the
    // association's own signals is being handled, for example when an answer replaces
    // currentAssociation.
    QSharedPointer<DtlsAssociation> association(new DtlsAssociation(address, port, cfg.name),
                                                &QObject::deleteLater);
    association->setPreSharedKey(preSharedKey);
    if (sendQueue)
        association->setSendQueue(sendQueue);
    DtlsAssociation *raw = association.data();
    // takenAnswers is keyed by the raw pointer. Its entry must go with the object, or a new
    // association at the same memory address would have its first answer taken for a repeat.
    connect(raw, &QObject::destroyed, this, [this, raw] { takenAnswers.remove(raw); });
    connect(raw, &DtlsAssociation::errorMessage, this,
            [this](const QString &message) { emit monitorRecord(message, QString()); });
    // The handlers capture the raw pointer. A shared pointer held by the association's own
    // connection would keep it alive for good.
    connect(raw, &DtlsAssociation::DatagramReceived, this,
            [this, raw](const QByteArray &data, const QString &, ushort) {
                relayDatagramReceived(raw, data);
            });
    return association;
}

void RelayConnection::launchUDP()
{
    tcpLaunched = false;
    log(QStringLiteral("launchUDP"));
    // With three endpoints and a spacing of 200 ms the handshakes start at 0, 200 and 400 ms. The
    // association is the context of its timer, so one that is destroyed before its turn is never
    // started.
    int startAt = 0;
    for (const QString &address : qAsConst(cfg.endpointsDtls)) {
        QSharedPointer<DtlsAssociation> association = makeAssociation(address, cfg.udpPort);
        DtlsAssociation *raw = association.data();
        connect(raw, &DtlsAssociation::EncryptedConnectionReady, this,
                [this, raw] { sendDtlsHello(raw); });
        // The handshakes start launchSpacingMs apart, on a timer: the thread serves on meanwhile.
        if (startAt == 0)
            raw->startHandshake();
        else
            QTimer::singleShot(startAt, raw, &DtlsAssociation::startHandshake);
        startAt += qMax(0, launchSpacingMs);
        helloAssociations.insert(address, association);
    }
    helloAnswers.clear();
    // Started here so that a round in which no handshake completes also ends. Each completed
    // handshake starts the wait again.
    waitTimer->start(cfg.waitMs);
}

void RelayConnection::launchTCP()
{
    tcpLaunched = true;
    log(QStringLiteral("launchTCP"));
    // The sockets are created once and used again for each launch, so their signals are not
    // connected twice. Socket i belongs to endpoint i, which means the TCP endpoint list must not
    // change its length after the first launch.
    if (!relaySocketsMade) {
        relaySocketsMade = true;
        for (int i = 0; i < cfg.endpointsTcp.size(); ++i) {
            // Its sending side outlasts the relay's end of stream: the answers to the frames
            // that came before it still go out.
            auto *socket = new StreamSocket(this);
            connect(socket, &QTcpSocket::connected, this, [this, socket] { sendTcpHello(socket); });
            connect(socket, &QTcpSocket::readyRead, this,
                    [this, socket] { relaySocketReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, this,
                    [this, socket] { tcpMidDisconnected(socket); });
            // What the relay takes of a long frame is its sign of life: the heartbeats wait
            // behind that frame.
            connect(socket, &StreamSocket::bytesLeft, this, [this, socket] {
                if (socket == currentRelaySocket)
                    relayTook();
            });
            relaySockets.append(socket);
        }
    }
    if (cfg.lanTcpPort == 0) {
        log(QStringLiteral("TcpLanPort not set"));
        return;
    }
    log(QStringLiteral("launch"));
    // The old round is ended before the new one begins: no timeout may judge half-cleared answers,
    // and all sockets including the chosen one are aborted without signals.
    waitTimer->stop();
    abortRelaySockets(false);
    // sendTcpHello stays silent while a relay is chosen, so this has to be cleared before the
    // sockets connect or no hello would be sent.
    currentRelaySocket = nullptr;
    helloAnswers.clear();
    curMIP.clear();
    emitTransport();
    emit hostConnecting(1);
    for (int i = 0; i < relaySockets.size(); ++i) {
        log(QStringLiteral("%1 connect to host %2").arg(cfg.numberTag).arg(i));
        // IPv4 is forced because answers are matched to endpoints by the peer's IPv4 address.
        relaySockets.at(i)->connectToHost(cfg.endpointsTcp.at(i), cfg.tcpPort, QIODevice::ReadWrite,
                                          QAbstractSocket::IPv4Protocol);
    }
    waitTimer->start(cfg.waitMs);
}

// --- Hellos -----------------------------------------------------------------------------------

void RelayConnection::sendDtlsHello(DtlsAssociation *association)
{
    // The ports and the version travel as text. The cloud login is added only if one is
    // configured.
    QJsonObject hello{{QStringLiteral("N"), cfg.name},
                      {QStringLiteral("LPT"), QString::number(cfg.lanUdpPort)},
                      {QStringLiteral("FP"), QStringLiteral("0")},
                      {QStringLiteral("V"), Const::version()}};
    if (!cfg.cloudLogin.isEmpty())
        hello.insert(QStringLiteral("YA"), cfg.cloudLogin);
    // The wait runs from the last completed handshake.
    waitTimer->start(cfg.waitMs);
    association->sendMessage(packetUdp(Enums::RC_ManagerHello, 0, compactJson(hello)), 1, 100);
}

void RelayConnection::sendTcpHello(QTcpSocket *socket)
{
    // The chosen socket connects a second time for the data channel and raises the same signal.
    // The port and the chosen relay are checked so that this second connection gets only the hello
    // from dataChannelResult.
    const bool stopping = cfg.isStopping && cfg.isStopping();
    if (stopping || socket->peerPort() != cfg.tcpPort || currentRelaySocket)
        return;
    socket->write(packetTcp(Enums::RC_ManagerHello, 0,
                            compactJson(QJsonObject{{QStringLiteral("N"), cfg.name}}))
                      .toFrame());
    socket->flush();
}

// Records one relay's reply: 1 accepts, 0 denies and 2 asks to try later; a payload that is not a
// number counts as 0. Answers are kept by position, so a second one from the same relay replaces
// the first and does not raise the count. With three endpoints the third distinct answer makes the
// choice at once, without waiting for the timer.
void RelayConnection::helloAnswer(int position, const QByteArray &payload, int endpointCount)
{
    bool ok = false;
    int answer = QString::fromUtf8(payload).trimmed().toInt(&ok, 10);
    if (!ok)
        answer = 0;
    helloAnswers.insert(position, answer);
    if (helloAnswers.size() == endpointCount)
        midTimeout();
}

// --- Choice of the relay ----------------------------------------------------------------------

void RelayConnection::midTimeout()
{
    log(QStringLiteral("midTimeout %1/%2/%3")
            .arg(helloAnswers.size())
            .arg(cfg.endpointsDtls.size())
            .arg(QString()));
    // This method is also called by helloAnswer while the timer is still running, and without the
    // stop it would run a second time for the same round.
    waitTimer->stop();
    const QString transport = tcpLaunched ? QStringLiteral("TCP") : QStringLiteral("DTLS");
    if (!helloAnswers.isEmpty()) {
        QList<int> candidates;
        bool later = false;
        for (auto it = helloAnswers.cbegin(); it != helloAnswers.cend(); ++it) {
            // A single relay asking to try later outweighs the accepting ones. With answers 1 and
            // 2 nothing is docked; the answers are dropped and the code below goes on to automatic
            // reconnection.
            later = later || it.value() == 2;
            if (it.value() == 1)
                candidates.append(it.key());
        }
        if (later) {
            log(QStringLiteral("Conn_F"));
            helloAnswers.clear();
        } else if (candidates.isEmpty()) {
            // All relays that answered have refused. The status is set directly because the
            // monitor gets its own message here, and the heartbeat timer is stopped so that no
            // automatic attempt follows a refusal.
            log(QStringLiteral("Conn_P empty"));
            m_status = 0;
            m_refused = true;
            timerHb->stop();
            emit hostConnecting(0);
            closeHelloAssociations(QString());
            abortRelaySockets(false);
            emit monitorRecord(translated("Connect to host server failed (%1)").arg(transport) +
                                   QStringLiteral(": ") + translated("Access denied"),
                               relayAnswersText(-1));
            checkInvariants();
            return;
        } else {
            std::sort(candidates.begin(), candidates.end());
            // The saved number counts from 1 and the positions from 0. With 1 saved and all three
            // relays accepting, last is 0 and position 1 is chosen.
            const int position = getNextMidIp(readLastRelayIndex() - 1, candidates);
            if (tcpLaunched) {
                relayOverDtls = false;
                endDataChannelWait();
                // The socket must be chosen before the others are aborted, since
                // abortRelaySockets(true) spares only the current one. The data channel wait ends
                // first because it may belong to another socket than the one chosen now.
                currentRelaySocket = relaySockets.value(position, nullptr);
                abortRelaySockets(true);
                emitTransport();
                dockToMiddler();
            } else if (dtlsLaunched) {
                relayOverDtls = true;
                // dockToMiddler finds the association by this address, so it is set before the
                // call. Over TCP the request goes to currentRelaySocket and curMIP is filled in
                // when the answer arrives.
                curMIP = cfg.endpointsDtls.value(position);
                emitTransport();
                dockToMiddler();
            }
            checkInvariants();
            return;
        }
    }
    // Reached when no relay answered or one asked for a later try. Only a start from status 0
    // reports the failure, so the repeated attempts in status 2 do not fill the monitor.
    if (m_status == 0) {
        log(QStringLiteral("needAC, status Stopped"));
        emit monitorRecord(translated("Connect to host server failed (%1)").arg(transport),
                           relayAnswersText(-1));
    }
    // From here the heartbeat timer drives the retries: heartbeatTick launches again in status 2
    // whenever no wait is running.
    if (m_status != 2) {
        setStatus(2);
        startHeartbeat();
    }
    emit hostConnecting(2);
    checkInvariants();
}

void RelayConnection::dockToMiddler()
{
    refreshLanAddresses();
    QJsonObject request{{QStringLiteral("N"), cfg.name}};
    // LPU carries the TCP port and LPT the UDP port. After a TCP launch that followed a start from
    // status 0 both flags are set and both ports are sent.
    if (tcpLaunched)
        request.insert(QStringLiteral("LPU"), QString::number(cfg.lanTcpPort));
    if (dtlsLaunched)
        request.insert(QStringLiteral("LPT"), QString::number(cfg.lanUdpPort));
    request.insert(QStringLiteral("FP"), QString::number(cfg.filePort));
    request.insert(QStringLiteral("V"), QStringLiteral("6.0"));
    request.insert(QStringLiteral("VF"), Const::version());
    insertLanAddresses(request);
    log(QStringLiteral("dockToMiddler %1").arg(curMIP));
    if (tcpLaunched) {
        if (currentRelaySocket) {
            currentRelaySocket->write(packetTcp(Enums::RC_Dock, 0, compactJson(request)).toFrame());
            currentRelaySocket->flush();
        }
    } else if (dtlsLaunched) {
        // The login is part of the request only over DTLS, as it is in the hello.
        if (!cfg.cloudLogin.isEmpty())
            request.insert(QStringLiteral("YA"), cfg.cloudLogin);
        if (DtlsAssociation *association = helloAssociations.value(curMIP).data())
            association->sendMessage(packetUdp(Enums::RC_Dock, 0, compactJson(request)), 1, 100);
    } else {
        waitTimer->start(cfg.waitMs);
    }
}

// --- Answers ----------------------------------------------------------------------------------

void RelayConnection::relayDatagramReceived(DtlsAssociation *association,
                                            const QByteArray &datagram)
{
    // Sorts a datagram into heartbeat, answer to this server, or traffic. Hello and dock answers
    // may come from any association still open, while heartbeats and traffic count only from the
    // current one.
    DatagramPart read;
    const QString fault = readDatagramPart(datagram, read);
    if (!fault.isEmpty()) {
        log(QStringLiteral("relay datagram dropped: %1").arg(fault));
        return;
    }
    const packetUdp &packet = read.packet;
    const int count = read.part.count;
    if (packet.code == Enums::RC_Heartbeat && packet.clientId == 0 && count == 1) {
        if (association == currentAssociation.data())
            heartbeatAnswer();
        return;
    }
    // Only a message in one part with client id 0 is an answer to this server. The same codes with
    // another client id are passed on as traffic.
    const bool own = packet.clientId == 0 && count == 1 &&
                     (packet.code == Enums::RC_ManagerHello || packet.code == Enums::RC_Dock);
    if (!own) {
        // Internet clients and the heartbeat: read by the relay traffic, from the current
        // association only.
        if (association == currentAssociation.data())
            emit trafficDatagram(read);
        return;
    }
    // Acknowledged at once, like every datagram of the relay, through the association that
    // brought it; the relay repeats an answer until it sees the acknowledgement.
    association->sendMessage(
        packetUdp(Enums::RC_Ack, 0, packet.clientPN, 0, QByteArrayLiteral("110")), 1,
        relayPingTime);
    // Tested after the acknowledgement was sent, because a repeat usually means the earlier one
    // was lost. Without the test, a repeated dock answer would build the data association again.
    if (isRepeatedAnswer(association, packet.code, packet.clientPN)) {
        log(QStringLiteral("repeated answer %1/%2 from %3 ignored")
                .arg(packet.code)
                .arg(packet.clientPN)
                .arg(association->address()));
        return;
    }
    const QByteArray payload = PacketCodec::uncompress(read.part.data);
    if (packet.code == Enums::RC_ManagerHello) {
        // The data association has the same address as the hello association of its relay and also
        // sends a hello. Comparing the object and not just the address keeps its answer out of the
        // relay choice.
        if (!helloAssociations.contains(association->address()) ||
            helloAssociations.value(association->address()).data() != association) {
            log(QStringLiteral("hello answer from a data association ignored"));
            return;
        }
        helloAnswer(relayIndexOf(association->address(), cfg.endpointsDtls), payload,
                    cfg.endpointsDtls.size());
    } else {
        dockAnswerDtls(association, payload);
    }
}

// Remembers the last packet number per association and code. If hello number 5 arrives twice, the
// second is a repeat; number 6 is then new and takes its place. Hello and dock are tracked
// separately, so equal numbers in both do not clash.
bool RelayConnection::isRepeatedAnswer(const DtlsAssociation *association, qint8 code,
                                       quint8 packetNumber)
{
    // Number 0 numbers nothing: such an answer is always a new one.
    if (packetNumber == 0)
        return false;
    QHash<qint8, quint8> &taken = takenAnswers[association];
    const auto it = taken.constFind(code);
    if (it != taken.cend() && it.value() == packetNumber)
        return true;
    taken.insert(code, packetNumber);
    return false;
}

// The common part of both dock answers. On success it ends the wait, records which relay answered
// and returns the object; an unreadable payload leaves curMIP and the saved position unchanged.
std::optional<QJsonObject> RelayConnection::acceptDockAnswer(const QByteArray &payload,
                                                             const QString &address,
                                                             const QString &source)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        // Refused like a missing answer: the wait runs the choice again (while connected it
        // answers nothing that was asked).
        log(QStringLiteral("dock answer %1 is not a JSON object: refused").arg(source));
        if (m_status != 1)
            waitTimer->start(cfg.waitMs);
        return std::nullopt;
    }
    waitTimer->stop();
    // saveLastRelayIndex looks up the position of curMIP, so the address must be assigned first.
    curMIP = address;
    saveLastRelayIndex();
    return document.object();
}

void RelayConnection::takeLoginValues(const QJsonObject &answer)
{
    // Only the presence of "P" matters here, not its value.
    sendPromo = answer.contains(QStringLiteral("P"));
    relayCloudUser = answer.value(QStringLiteral("YU")).toString();
    relayCloudAccess = answer.value(QStringLiteral("YA")).toString();
    emit docked(sendPromo, relayCloudUser, relayCloudAccess);
}

void RelayConnection::dockAnswerDtls(DtlsAssociation *association, const QByteArray &payload)
{
    const std::optional<QJsonObject> dock = acceptDockAnswer(
        payload, association->address(), QStringLiteral("from ") + association->address());
    if (!dock)
        return;
    const QJsonObject &answer = *dock;
    // The relay can answer a dock request with a stop. The status goes to 0 before any login
    // values are taken, and the next heartbeat tick ends its own timer.
    if (answer.contains(QStringLiteral("STP"))) {
        setStatus(0);
        return;
    }
    takeLoginValues(answer);
    // Without a separate port the hello association itself carries the traffic. It is made current
    // before setStatus, whose signal may lead listeners to send at once.
    if (!answer.contains(QStringLiteral("UP"))) {
        startHeartbeat();
        emit idleCleaningInterval(10000);
        currentAssociation = helloAssociations.value(curMIP);
        heartbeatAnswered = true;
        setStatus(1);
        return;
    }
    relayDataPort = quint16(answer.value(QStringLiteral("UP")).toString().toUInt());
    // The wait now covers the second handshake. If it does not complete, midTimeout chooses again
    // from the answers still held: with relays 0 and 2 accepting and position 2 just saved, it
    // moves on to 0.
    waitTimer->start(cfg.waitMs);
    log(QStringLiteral("MID_THREAD_UDP %1").arg(relayDataPort));
    connectToMiddlerUdp();
}

void RelayConnection::connectToMiddlerUdp()
{
    log(QStringLiteral("connectToMiddlerUdp"));
    // The new association replaces the current one but not the hello association for the same
    // address, which stays in its hash. relayDataPort must be set by now, as checkInvariants
    // compares the port with it.
    currentAssociation = makeAssociation(curMIP, relayDataPort);
    connect(currentAssociation.data(), &DtlsAssociation::EncryptedConnectionReady, this,
            &RelayConnection::dataAssociationReady);
    currentAssociation->startHandshake();
}

void RelayConnection::dataAssociationReady()
{
    waitTimer->stop();
    // An association that has been replaced can still report its handshake. Only the current one
    // may complete the connection.
    if (!currentAssociation || sender() != currentAssociation.data())
        return;
    // The hello on the data association is the bare name in UTF-8, unlike the JSON object sent in
    // the first round.
    currentAssociation->sendMessage(packetUdp(Enums::RC_ManagerHello, 0, cfg.name.toUtf8()), 1,
                                    100);
    startHeartbeat();
    emit idleCleaningInterval(10000);
    setStatus(1);
}

void RelayConnection::relaySocketReadyRead(QTcpSocket *socket)
{
    QByteArray body;
    ReadBudget budget;
    // Serves the frames in the buffer until it runs short, the budget is used up or the socket is
    // gone. The budget limits one call so that a busy relay does not hold the thread; the rest is
    // read from a posted call.
    for (;;) {
        if (!budget.take()) {
            readRelaySocketLater(socket);
            return;
        }
        // Looked up anew for each frame, because serving a frame can remove the socket's entry and
        // a reference from the previous round would then be invalid. The value carries the length
        // of a half-received frame from one call to the next.
        qint32 &pending = relayFrameLengths[socket];
        quint32 refused = 0;
        const FrameReader::Status status =
            FrameReader::readFrame(*socket, pending, body, FrameReader::maxFrameLength, &refused);
        if (status == FrameReader::Status::Incomplete) {
            if (pending > 0)
                noteFrameArriving(socket, pending);
            // The relay has ended its stream and no complete frame is left, so no further bytes
            // can finish this one. It is time to send the remaining answers and reconnect.
            if (drainingRelaySocket(socket))
                finishRelaySocket(socket);
            return;
        }
        // Must come before the entry in arrivingBytes is removed, since noteFrameWhole needs it to
        // work out how many bytes are new.
        if (status == FrameReader::Status::Frame)
            noteFrameWhole(socket, body);
        arrivingBytes.remove(socket);
        if (status == FrameReader::Status::Invalid) {
            // The relay reads its clients' frames whole, within the same bound: a longer one is
            // the relay's own fault, and nothing after it can be read as frames.
            log(QStringLiteral("relay frame length refused (a frame of %1 bytes, more than %2), "
                               "socket closed")
                    .arg(refused)
                    .arg(FrameReader::maxFrameLength));
            relayFrameLengths.remove(socket);
            arrivingBytes.remove(socket);
            socket->abort();
            return;
        }
        // What is due in the send queue leaves between two frames served.
        if (sendQueue)
            sendQueue->serviceDue();
        QDataStream in(body);
        packetTcp packet;
        in >> packet;
        // The length in front of the frame was valid, so the stream is still aligned and reading
        // goes on with the next frame.
        if (!packet.hasValidMagic() || in.status() != QDataStream::Ok) {
            log(QStringLiteral("relay frame without the magic dropped"));
            continue;
        }
        // A hello answer is accepted from every relay socket because the choice is still open at
        // that point. Heartbeats, address confirmations and traffic count only on the chosen
        // socket.
        if (packet.code == Enums::RC_ManagerHello && packet.clientId == 0) {
            log(QStringLiteral("RC_ManagerHello"));
            const QString address = hostToIpv4String(socket->peerAddress().toIPv4Address());
            log(QStringLiteral("RC_ManagerHello %1").arg(address));
            helloAnswer(relayIndexOf(address, cfg.endpointsTcp), packet.payload,
                        cfg.endpointsTcp.size());
        } else if (packet.code == Enums::RC_Dock && packet.clientId == 0) {
            dockAnswerTcp(socket, packet.payload);
        } else if (packet.code == Enums::RC_Heartbeat && socket == currentRelaySocket) {
            heartbeatAnswer();
        } else if (packet.code == Enums::RC_ManagerNewIps && socket == currentRelaySocket) {
            newAddressesAnswer();
        } else if (socket == currentRelaySocket) {
            emit trafficFrame(packet, socket);
        }
        // A served frame may have closed or reused this socket, for instance when a dock answer
        // starts the data channel. Reading stops then, except on a chosen socket whose relay has
        // ended its stream and whose buffered frames are still to be served.
        if (socket->state() != QAbstractSocket::ConnectedState && !drainingRelaySocket(socket))
            return;
    }
}

namespace {

// The head of a frame: "KVL", packet number, code, subcode, flag, client id.
constexpr int frameHeadBytes = 8;

} // namespace

// Gives up the frame now arriving from the chosen relay. The read is posted because bytes already
// in the buffer raise no new readyRead signal.
void RelayConnection::skipArrivingFrame()
{
    if (!currentRelaySocket)
        return;
    FrameReader::skipFrame(relayFrameLengths[currentRelaySocket]);
    arrivingBytes.remove(currentRelaySocket);
    readRelaySocketLater(currentRelaySocket);
}

void RelayConnection::noteFrameArriving(QTcpSocket *socket, qint32 length)
{
    if (socket != currentRelaySocket)
        return;
    const qint64 available = socket->bytesAvailable();
    const auto seen = arrivingBytes.constFind(socket);
    const bool started = seen == arrivingBytes.constEnd();
    const qint64 before = started ? 0 : *seen;
    // Calls without new bytes report nothing, so the progress counts each byte once. If 1000 bytes
    // of a 4000-byte frame are there at first and 2500 later, the signals carry 1000 and 1500, and
    // noteFrameWhole adds the last 1500.
    if (available <= before)
        return;
    // The relay is there while a frame of it keeps coming: its heartbeat answers wait behind it.
    relayTook();
    if (available < frameHeadBytes)
        return;
    // The head is only peeked at, since the frame reader still has to read the whole frame from
    // its first byte. In it the code is at byte 4, the subcode at 5 and the client id at 7.
    const QByteArray head = socket->peek(frameHeadBytes);
    if (head.size() < frameHeadBytes || !head.startsWith("KVL"))
        return;
    arrivingBytes.insert(socket, available);
    emit frameArriving(quint8(head.at(7)), qint8(head.at(4)), qint8(head.at(5)), length,
                       available - before, started, false);
}

// Completes the progress of a frame that was reported while arriving. A frame that came in one
// piece has no entry in arrivingBytes and raises no signal here.
void RelayConnection::noteFrameWhole(QTcpSocket *socket, const QByteArray &body)
{
    const auto seen = arrivingBytes.constFind(socket);
    if (seen == arrivingBytes.constEnd() || socket != currentRelaySocket ||
        body.size() < frameHeadBytes || !body.startsWith("KVL"))
        return;
    emit frameArriving(quint8(body.at(7)), qint8(body.at(4)), qint8(body.at(5)),
                       qint32(body.size()), qMax<qint64>(0, body.size() - *seen), false, true);
}

// True while frames from before the relay's end of stream may still be waiting in the chosen
// socket. It turns false once finishRelaySocket has taken over, which keeps the finishing from
// being started twice.
bool RelayConnection::drainingRelaySocket(QTcpSocket *socket) const
{
    const auto *stream = qobject_cast<const StreamSocket *>(socket);
    return stream && socket == currentRelaySocket && stream->inputEnded() && socket->isOpen() &&
           !finishingSockets.contains(socket);
}

void RelayConnection::finishRelaySocket(QTcpSocket *socket)
{
    // Every frame before the relay's end of stream was served: the answers go out, then the
    // relay is reconnected.
    auto *stream = qobject_cast<StreamSocket *>(socket);
    finishingSockets.insert(socket);
    // A connection left from an earlier finish that was aborted is removed first, so the handler
    // runs once per finish.
    disconnect(stream, &StreamSocket::sendingFinished, this, nullptr);
    connect(stream, &StreamSocket::sendingFinished, this, [this, stream] {
        disconnect(stream, &StreamSocket::sendingFinished, this, nullptr);
        finishingSockets.remove(stream);
        if (stream->droppedBytes() > 0)
            log(QStringLiteral("answers to the relay not delivered (%1 bytes): %2")
                    .arg(stream->droppedBytes())
                    .arg(stream->sendFailure()));
        relayFrameLengths.remove(stream);
        arrivingBytes.remove(stream);
        // By the time the answers have left, another relay may have been chosen or the server may
        // be stopping. Only the socket that is still current leads to a reconnection.
        if (stream == currentRelaySocket && !(cfg.isStopping && cfg.isStopping())) {
            setStatus(2);
            launch();
        }
    });
    // Called after the handler is connected, so a signal raised within this call is not missed.
    stream->finishSending();
}

// Posts at most one read per socket, however often it is asked for. The socket is the context of
// the timer, so a deleted socket is never read.
void RelayConnection::readRelaySocketLater(QTcpSocket *socket)
{
    if (readsPosted.contains(socket))
        return;
    readsPosted.insert(socket);
    QTimer::singleShot(0, socket, [this, socket] {
        readsPosted.remove(socket);
        // The state is checked again when the call runs, because the socket may have been aborted
        // since it was posted.
        if (socket->state() == QAbstractSocket::ConnectedState || drainingRelaySocket(socket))
            relaySocketReadyRead(socket);
    });
}

void RelayConnection::dockAnswerTcp(QTcpSocket *socket, const QByteArray &payload)
{
    const std::optional<QJsonObject> dock = acceptDockAnswer(
        payload, hostToIpv4String(socket->peerAddress().toIPv4Address()), QStringLiteral("on TCP"));
    if (!dock)
        return;
    const QJsonObject &answer = *dock;
    log(socket->peerAddress().toString());
    log(QStringLiteral("RC_Dock response"));
    takeLoginValues(answer);
    // Without a "TP" port the socket that brought the answer goes on as the traffic connection and
    // the docking is complete. Otherwise the same socket object is connected again to the given
    // port.
    if (!answer.contains(QStringLiteral("TP"))) {
        startHeartbeat();
        log(QStringLiteral("start timerCleanIdle"));
        emit idleCleaningInterval(60000);
        setStatus(1);
        return;
    }
    log(QStringLiteral("read MID_THREAD_TCP"));
    relayTcpDataPort = quint16(answer.value(QStringLiteral("TP")).toString().toUInt());
    log(QStringLiteral("MID_THREAD_TCP %1").arg(relayTcpDataPort));
    connectToMiddlerTcp();
}

void RelayConnection::connectToMiddlerTcp()
{
    if (!currentRelaySocket)
        return;
    log(QStringLiteral("connectToMiddlerTcp"));
    QTcpSocket *socket = currentRelaySocket;
    {
        // Signals are blocked for the abort: the disconnect would otherwise reach
        // tcpMidDisconnected, be taken for a lost relay and start a new launch.
        const QSignalBlocker blocker(socket);
        socket->abort();
    }
    // The next connection begins a new stream at a frame boundary. A length left over from the old
    // one would make the reader cut its first frame at the wrong place.
    relayFrameLengths.remove(socket);
    arrivingBytes.remove(socket);
    // Awaited by the socket's signals and a timer of the "wait" setting: the server's thread
    // serves its clients meanwhile.
    endDataChannelWait();
    // The socket and the timer are set together, since connectingDataChannel reads the timer while
    // dataChannelResult compares the socket. Both are ready before connectToHost, so an early
    // result is recognised.
    dataChannelSocket = socket;
    dataChannelConnected = connect(socket, &QTcpSocket::connected, this,
                                   [this, socket] { dataChannelResult(socket, true); });
    dataChannelFailed = connect(socket, &QAbstractSocket::errorOccurred, this,
                                [this, socket] { dataChannelResult(socket, false); });
    dataChannelTimer->start(cfg.waitMs);
    socket->connectToHost(curMIP, relayTcpDataPort, QIODevice::ReadWrite,
                          QAbstractSocket::IPv4Protocol);
    checkInvariants();
}

void RelayConnection::dataChannelResult(QTcpSocket *socket, bool connected)
{
    // Connected, failed and timed out compete for one result. The first one clears
    // dataChannelSocket through endDataChannelWait, and the others then return here.
    if (!socket || socket != dataChannelSocket)
        return;
    endDataChannelWait();
    if (cfg.isStopping && cfg.isStopping())
        return;
    if (connected) {
        log(QStringLiteral("waitForConnected"));
        // Sent before status 1 is announced, so the hello is the first frame on the new
        // connection, ahead of traffic from listeners.
        socket->write(packetTcp(Enums::RC_ManagerHello, 0, cfg.name.toUtf8()).toFrame());
        socket->flush();
        startHeartbeat();
        emit idleCleaningInterval(60000);
        setStatus(1);
    } else {
        log(QStringLiteral("!waitForConnected"));
        {
            const QSignalBlocker blocker(socket);
            socket->abort();
        }
        // The heartbeat timer makes the next attempt: its tick finds status 2 and launches again
        // unless a wait is running.
        setStatus(2);
        startHeartbeat();
    }
    checkInvariants();
}

// Can be called without a wait in progress. It disconnects only the two connections made for the
// wait and leaves the socket's permanent handlers in place.
void RelayConnection::endDataChannelWait()
{
    dataChannelTimer->stop();
    disconnect(dataChannelConnected);
    disconnect(dataChannelFailed);
    dataChannelSocket = nullptr;
}

void RelayConnection::tcpMidDisconnected(QTcpSocket *socket)
{
    if (cfg.isStopping && cfg.isStopping())
        return;
    log(QStringLiteral("tcpMidDisconnected"));
    // The relay's end of stream (a socket closed by this side holds nothing to read): the
    // frames of internet clients that came before it are served first; then the answers go out
    // and the relay is reconnected (finishRelaySocket).
    if (socket == currentRelaySocket && socket->isOpen() && qobject_cast<StreamSocket *>(socket)) {
        readRelaySocketLater(socket);
        return;
    }
    // A relay socket that was not chosen only loses its reading state, because losing a candidate
    // does not affect the docked connection.
    relayFrameLengths.remove(socket);
    arrivingBytes.remove(socket);
    if (socket == currentRelaySocket) {
        // The status has to change before launch, which returns at once while it is still 1.
        setStatus(2);
        launch();
    }
}

// --- Status and heartbeat ---------------------------------------------------------------------

void RelayConnection::startHeartbeat()
{
    log(QStringLiteral("start timerHb"));
    timerHb->start();
    // The start counts as an answer, so a new connection gets the full silence limit before it can
    // be declared lost.
    heartbeatAnswered = true;
    lastHeartbeatAnswer = Clock::now();
}

void RelayConnection::heartbeatTick()
{
    // While the data channel is being connected there is no link to test, and a launch from here
    // would abort the attempt.
    if ((cfg.isStopping && cfg.isStopping()) || connectingDataChannel())
        return;
    if (m_status == 2) {
        if (!waitTimer->isActive())
            launch();
    } else if (m_status == 0) {
        timerHb->stop();
    }
    if (m_status != 1)
        return;
    const QDateTime now = Clock::now();
    // Done before the silence test, so that progress on a long frame can still count as an answer
    // in this tick. Over DTLS there is no such socket to look at.
    if (!relayOverDtls)
        checkKernelProgress();
    // The flag alone is not enough: the last answer must also be older than the limit. With ticks
    // every 10 seconds, a limit of 25 and an answer at 0, the tick at 10 sends, the one at 20
    // still waits and the one at 30 declares the relay lost.
    if (!heartbeatAnswered && lastHeartbeatAnswer.msecsTo(now) > cfg.heartbeatLimitMs) {
        log(QStringLiteral("last HB answer > hbi*3, setStatus AutoConn"));
        emit relayLost();
        setStatus(2);
        return;
    }
    heartbeatAnswered = false;
    const QByteArray name = cfg.name.toUtf8();
    if (relayOverDtls) {
        // heartbeatAnswer measures the round trip from this time, which is why it is recorded only
        // for DTLS.
        heartbeatSentAt = now;
        if (currentAssociation)
            currentAssociation->sendMessage(packetUdp(Enums::RC_Heartbeat, 0, name), 1,
                                            relayPingTime);
    } else {
        sendFrame(Enums::RC_Heartbeat, 0, 0, name);
    }
    // The addresses are sent again at each tick while connected, until newAddressesAnswer clears
    // the flag.
    if (lanAddressesChanged)
        sendNewLanAddresses();
}

void RelayConnection::heartbeatAnswer()
{
    heartbeatAnswered = true;
    lastHeartbeatAnswer = Clock::now();
    if (relayOverDtls && heartbeatSentAt.isValid()) {
        // One unsigned byte: a slower relay is kept at 255 ms.
        const qint64 smoothed =
            (qint64(relayPingTime) + heartbeatSentAt.msecsTo(lastHeartbeatAnswer)) / 2;
        relayPingTime = quint8(qBound<qint64>(0, smoothed, 255));
    }
}

void RelayConnection::relayTook()
{
    // Counted as an answer: the heartbeats queued behind what it takes are on their way.
    heartbeatAnswered = true;
    lastHeartbeatAnswer = Clock::now();
}

void RelayConnection::checkKernelProgress()
{
    // Past the socket's own buffer the bytes wait in the system's: the relay takes them while
    // the system held some at the last tick and the relay has taken more since. (An idle link
    // holds nothing between heartbeats, so a relay that only lets its system acknowledge them
    // is not taken for alive.)
    const auto *stream = qobject_cast<const StreamSocket *>(currentRelaySocket);
    if (!stream) {
        systemHeld = false;
        return;
    }
    // The comparison uses the values of the last tick and must come before they are overwritten.
    // If the system held bytes then and the relay had taken 5000, a count of 9000 now shows that
    // it is still reading.
    const qint64 taken = stream->takenBytes();
    if (systemHeld && taken > takenAtTick)
        relayTook();
    systemHeld = stream->queuedInSystem() > 0;
    takenAtTick = taken;
}

void RelayConnection::newAddressesAnswer()
{
    log(QStringLiteral("middler response for ManagerNewIps"));
    lanAddressesChanged = false;
}

// The flag replaces the previous one, so a call with changed false also withdraws an announcement
// that is still pending.
void RelayConnection::updateLanAddresses(const QByteArray &ipv4, const QByteArray &ipv6,
                                         bool changed)
{
    lanIpv4Blob = ipv4;
    lanIpv6Blob = ipv6;
    lanAddressesChanged = changed;
}

void RelayConnection::insertLanAddresses(QJsonObject &message) const
{
    // The address lists are raw bytes, which a JSON string cannot hold as they are, so they are
    // sent as Base64.
    message.insert(QStringLiteral("L4"), QString::fromLatin1(lanIpv4Blob.toBase64()));
    message.insert(QStringLiteral("L6"), QString::fromLatin1(lanIpv6Blob.toBase64()));
}

void RelayConnection::sendNewLanAddresses()
{
    log(QStringLiteral("LAN ips/port changed, send to middler"));
    QJsonObject message{{QStringLiteral("N"), cfg.name}};
    // Only the port of the transport in use is sent, under the same key as in the dock request.
    if (relayOverDtls)
        message.insert(QStringLiteral("LPT"), QString::number(cfg.lanUdpPort));
    else
        message.insert(QStringLiteral("LPU"), QString::number(cfg.lanTcpPort));
    insertLanAddresses(message);
    const QByteArray json = compactJson(message);
    if (relayOverDtls) {
        if (currentAssociation)
            currentAssociation->sendMessage(packetUdp(Enums::RC_ManagerNewIps, 0, json), 1,
                                            relayPingTime);
    } else {
        sendFrame(Enums::RC_ManagerNewIps, 0, 0, json);
    }
}

// Turns reconnecting into stopped without a monitor record or a signal. The next launch then takes
// the path for a fresh start and uses the configured transport instead of the last one.
void RelayConnection::resetReconnection()
{
    if (m_status == 2)
        m_status = 0;
}

void RelayConnection::setStatus(int newStatus)
{
    log(QStringLiteral("setStatus %1, curMIP: %2").arg(newStatus).arg(curMIP));
    const int old = m_status;
    const QString transport = relayOverDtls ? QStringLiteral("DTLS") : QStringLiteral("TCP");
    // The docked relay's position leads the text. When docked at the second relay with answers 0,
    // 1 and 1 the parts are "2. ", "1- " and "3+ ".
    const QString answersText = relayAnswersText(relayIndexOf(curMIP, currentEndpoints()));
    QString text;
    QString detail;
    // Only these changes have a text. Setting the same status again or going from 2 to 0 leaves
    // the monitor without a record.
    if (old == 0 && newStatus == 1) {
        text = translated("Connected to host server (%1)").arg(transport);
        detail = answersText;
    } else if (old == 0 && newStatus == 2) {
        text = translated("Start autoconnect");
    } else if (old == 1 && newStatus == 0) {
        text = translated("Stop");
    } else if (old == 1 && newStatus == 2) {
        text = translated("Connection with host lost.") + QLatin1Char(' ') +
               translated("Start autoconnect");
    } else if (old == 2 && newStatus == 1) {
        text = translated("Connection with host restored (%1)").arg(transport);
        detail = answersText;
    }
    log(QStringLiteral("sysInfo %1").arg(detail));
    if (!text.isEmpty())
        emit monitorRecord(text, detail);
    // A value outside 0 to 2 is stored as 0. The member is set before statusChanged is emitted, so
    // a listener that asks for the status gets the new one, and an unchanged status emits nothing.
    m_status = (newStatus >= 0 && newStatus <= 2) ? newStatus : 0;
    if (m_status != 0)
        m_refused = false;
    if (m_status != old)
        emit statusChanged(m_status);
    log(QStringLiteral("END setStatus"));
    checkInvariants();
}

// --- Sending and closing ----------------------------------------------------------------------

SendQueue::Admission RelayConnection::sendDatagram(const packetUdp &packet, quint8 sendInterval,
                                                   const QList<quint16> &parts, int lane)
{
    // Without a current association the packet is not kept anywhere, and the caller gets the same
    // answer as for a queued one.
    if (!currentAssociation)
        return SendQueue::Admission::Queued;
    return currentAssociation->sendMessage(packet, sendInterval, relayPingTime, parts, lane);
}

void RelayConnection::dropQueued(quint8 clientId)
{
    if (currentAssociation)
        currentAssociation->dropQueued(clientId);
}

int RelayConnection::queuedDatagrams(quint8 clientId) const
{
    return currentAssociation ? currentAssociation->queuedDatagrams(clientId) : 0;
}

bool RelayConnection::holdsMessage(quint8 clientId, quint64 message) const
{
    return currentAssociation && currentAssociation->holdsMessage(clientId, message);
}

void RelayConnection::setRetained(quint8 clientId, qint64 bytes, quint64 message)
{
    if (currentAssociation)
        currentAssociation->setRetained(clientId, bytes, message);
}

void RelayConnection::sendFrame(qint8 code, qint8 subcode, quint8 clientId, const QByteArray &data)
{
    // A frame for a relay that is not connected is dropped without a report, so callers need not
    // check the connection first.
    if (!currentRelaySocket || currentRelaySocket->state() != QAbstractSocket::ConnectedState)
        return;
    currentRelaySocket->write(packetTcp(code, subcode, 0, clientId, data).toFrame());
    currentRelaySocket->flush();
}

void RelayConnection::closeHelloAssociations(const QString &keepAddress)
{
    for (auto it = helloAssociations.begin(); it != helloAssociations.end();) {
        // The iterator advances here or through erase, never both, as erasing invalidates the
        // entry it stands on.
        if (it.key() == keepAddress) {
            ++it;
            continue;
        }
        it.value()->closeAssociation();
        // The hello association may also be the one carrying traffic. The reference is dropped
        // with it so that nothing is sent through a closed association; a separate data
        // association is not in this hash and is not affected.
        if (currentAssociation == it.value())
            currentAssociation.reset();
        it = helloAssociations.erase(it);
    }
}

void RelayConnection::abortRelaySockets(bool keepCurrent)
{
    for (QTcpSocket *socket : qAsConst(relaySockets)) {
        if (keepCurrent && socket == currentRelaySocket)
            continue;
        // The signals of the socket are blocked below, so the wait could no longer end by its
        // result and would run until the timer.
        if (socket == dataChannelSocket)
            endDataChannelWait();
        relayFrameLengths.remove(socket);
        arrivingBytes.remove(socket);
        finishingSockets.remove(socket);
        // A disconnect raised by the abort would reach tcpMidDisconnected and could start a launch
        // in the middle of this one.
        const QSignalBlocker blocker(socket);
        // Also the sending side of a socket whose relay has ended its stream.
        if (auto *stream = qobject_cast<StreamSocket *>(socket))
            stream->abort();
        else
            socket->abort();
    }
}

void RelayConnection::stop()
{
    // The timers stop first, so nothing can launch again while the connections are being closed.
    waitTimer->stop();
    timerHb->stop();
    endDataChannelWait();
    if (currentAssociation)
        currentAssociation->closeAssociation();
    currentAssociation.reset();
    closeHelloAssociations(QString());
    const QList<QTcpSocket *> sockets = relaySockets;
    // All handlers of the relay sockets are removed for good. launchTCP connects them only when it
    // creates the sockets, so TCP is not meant to be launched again on this object after stop.
    for (QTcpSocket *socket : sockets)
        socket->disconnect(this);
    abortRelaySockets(false);
    currentRelaySocket = nullptr;
}

// Tells listeners the transport and the socket to use. The socket is null while a TCP round is
// still looking for its relay.
void RelayConnection::emitTransport()
{
    emit transportChosen(relayOverDtls, currentRelaySocket);
}

void RelayConnection::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    Q_ASSERT(m_status >= 0 && m_status <= 2);
    Q_ASSERT(cfg.endpointsDtls.size() <= maxEndpoints && cfg.endpointsTcp.size() <= maxEndpoints);
    Q_ASSERT(!currentRelaySocket || relaySockets.contains(currentRelaySocket));
    // The timer and the socket of the data channel wait are set and cleared together; if one were
    // left alone, heartbeatTick would stay idle or a result would be ignored.
    Q_ASSERT(dataChannelTimer->isActive() == (dataChannelSocket != nullptr));
    Q_ASSERT(!dataChannelSocket || dataChannelSocket == currentRelaySocket);
    if (currentAssociation) {
        // The current association is either the separate one on the port the relay named or one of
        // the hello associations that was taken over for traffic.
        bool known = currentAssociation->port() == relayDataPort;
        for (const auto &a : helloAssociations)
            known = known || a == currentAssociation;
        Q_ASSERT(known);
    }
#endif
}
