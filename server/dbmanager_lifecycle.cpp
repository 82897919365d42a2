// Start of network work, the stop, and the end of client sessions.

#include "server/dbmanager.h"

#include "core/clock.h"
#include "core/translator.h"
#include "platform/socketqueue.h"
#include "server/compactjson.h"
#include "server/dtlsassociation.h"
#include "server/dtlsserver.h"
#include "server/lanports.h"
#include "server/packettcp.h"
#include "server/relayconnection.h"
#include "server/tcpclient.h"
#include "server/tcpserver.h"
#include "server/virtclient.h"

#include <QTcpSocket>
#include <QTimer>

#include <utility>

void DBManager::work()
{
    if (stopping || tcpServer || dtlsServer)
        return;
    dtlsServer = new DtlsServer;
    dtlsServer->setSendQueue(&sendQueue);
    dtlsServer->receiveBufferBytes = udpReceiveBufferBytes;
    // A session that never logs in is dropped after the login limit.
    dtlsServer->loginLimitMs = loginLimitMs;
    dtlsServer->isLoggedIn = [this](const QString &address, quint16 port) {
        return lanClientAt(address, port) != 0;
    };
    // A login the throttle holds is a session logging in: it does not give way while it waits.
    dtlsServer->isLoggingIn = [this](const QString &address, quint16 port) {
        return loginThrottle.holds(address, port);
    };
    tcpServer = new TcpServer(this);
    tcpServer->loginLimitMs = loginLimitMs;

    waitTimer = new QTimer(this);
    waitTimer->setSingleShot(true);
    waitTimer->setInterval(waitMs);
    timerHb = new QTimer(this);
    timerHb->setInterval(5000);
    timerCleanIdle = new QTimer(this);
    timerCleanIdle->setInterval(defaultIdleCleaningMs);
    pollTimer = new QTimer(this);
    pollTimer->setInterval(5000);
    reassemblyTimer = new QTimer(this);
    reassemblyTimer->setInterval(50);

    wireSignals(true);
    bindListeners();
    // Dead LAN clients are dropped whether or not a relay is docked.
    timerCleanIdle->start();
    makeRelayConnection();
    launch();
}

void DBManager::makeRelayConnection()
{
    RelayConnection::Config config;
    config.name = name;
    config.numberTag = numberTag;
    config.projectFolder = projectFolder();
    config.endpointsDtls = relayEndpointsDtls;
    config.endpointsTcp = relayEndpointsTcp;
    config.udpPort = udpRelayPort;
    config.tcpPort = relayTcpPort;
    config.useTcp = useTcp;
    config.waitMs = waitMs;
    config.logOn = logOn;
    config.lanUdpPort = lanUdpPort;
    config.lanTcpPort = lanTcpPort;
    config.filePort = filePort;
    if (storage.type == 2)
        config.cloudLogin = QStringLiteral("%1:%2").arg(storage.login, storage.password);
    config.hostAddresses = hostAddresses;
    config.isStopping = [this] { return stopping; };
    relay = new RelayConnection(this);
    relay->setSendQueue(&sendQueue);
    relay->setConfig(config);
    connect(relay, &RelayConnection::statusChanged, this, [this](int state) {
        // In the text log whatever the "log" setting: tools wait for it before they reach the
        // project through the relay.
        if (state == 1 && status != 1)
            Logger::write(
                name, QStringLiteral("Relay %1 docked the project").arg(relay->currentAddress()));
        // The kept answers of internet clients are charged to the lanes of the association
        // that carries them now.
        if (state == 1)
            for (VirtClient *client : qAsConst(midClients))
                chargeKeptAnswer(client, true);
        status = state;
        emit StatusChanged();
    });
    connect(relay, &RelayConnection::hostConnecting, this, [this](int connecting) {
        // A refusal stops the relay connection without statusChanged (the project is served on
        // for its LAN clients): the status the window is shown is the relay's all the same.
        status = relay->status();
        emit HostConnecting(name, connecting);
    });
    connect(relay, &RelayConnection::monitorRecord, this, &DBManager::monitor);
    connect(relay, &RelayConnection::idleCleaningInterval, this,
            &DBManager::setIdleCleaningInterval);
    connect(relay, &RelayConnection::transportChosen, this,
            [this](bool overDtls, QTcpSocket *socket) {
                relayOverDtls = overDtls;
                setRelaySocket(socket);
            });
    connect(relay, &RelayConnection::docked, this,
            [this](bool promo, const QString &user, const QString &access) {
                sendPromo = promo;
                relayCloudUser = user;
                relayCloudAccess = access;
            });
    connect(relay, &RelayConnection::trafficDatagram, this, [this](const DatagramPart &datagram) {
        const DtlsAssociation *association = relay->currentAssociationPtr();
        relayDatagramReceived(datagram,
                              association ? association->address() : relay->currentAddress(),
                              association ? association->port() : 0);
    });
    connect(relay, &RelayConnection::trafficFrame, this, &DBManager::relayFrameReceived);
    connect(relay, &RelayConnection::frameArriving, this, &DBManager::relayFrameArriving);
    connect(relay, &RelayConnection::relayLost, this, [this] {
        if (!midClients.isEmpty())
            cleanMidClients(midClients.keys(), false);
    });
}

void DBManager::wireSignals(bool on)
{
    auto wire = [this, on](auto *sender, auto signal, auto slot) {
        if (!sender)
            return;
        if (on)
            connect(sender, signal, this, slot);
        else
            disconnect(sender, signal, this, slot);
    };
    wire(dtlsServer, &DtlsServer::errorMessage, &DBManager::dtlsErrorMessage);
    wire(dtlsServer, &DtlsServer::warningMessage, &DBManager::dtlsIgnoredMessage);
    wire(dtlsServer, &DtlsServer::infoMessage, &DBManager::dtlsIgnoredMessage);
    wire(dtlsServer, &DtlsServer::DatagramReceived, &DBManager::lanDatagramReceived);
    wire(dtlsServer, &DtlsServer::peerRestarted, &DBManager::dtlsPeerRestarted);
    wire(dtlsServer, &DtlsServer::sessionEnding, &DBManager::dtlsSessionEnding);
    wire(dtlsServer, &DtlsServer::logMessage, &DBManager::dtlsLogMessage);
    wire(tcpServer, &TcpServer::newClient, &DBManager::newTcpClient);
    wire(waitTimer, &QTimer::timeout, &DBManager::midTimeout);
    wire(timerHb, &QTimer::timeout, &DBManager::heartbeatTick);
    wire(timerCleanIdle, &QTimer::timeout, &DBManager::cleanIdleClients);
    wire(pollTimer, &QTimer::timeout, &DBManager::pollRelaySocket);
    wire(reassemblyTimer, &QTimer::timeout, &DBManager::reassemblyTimeout);
}

void DBManager::bindListeners()
{
    if (dtlsServer) {
        if (dtlsServer->listen(0)) {
            lanUdpPort = dtlsServer->serverPort();
            Logger::write(name, QStringLiteral("UDP receive buffer: %1 bytes asked, %2 granted")
                                    .arg(dtlsServer->receiveBufferBytes)
                                    .arg(dtlsServer->grantedReceiveBuffer()));
        } else
            monitor(Translator::tr(
                QStringLiteral("Bind UDP port failed. Check proxy settings in Zido.")));
    }
    if (tcpServer) {
        if (tcpServer->listenOnPort(0))
            lanTcpPort = tcpServer->serverPort();
        else
            monitor(
                Translator::tr(QStringLiteral("Bind TCP port failed: %1. Check proxy settings."))
                    .arg(tcpServer->errorString()));
    }
    Logger::write(name, LanPorts::logLine({lanUdpPort, lanTcpPort}));
}

void DBManager::preparingToDie()
{
    // Once: a stop under way finishes by itself.
    if (stopDeadline >= 0)
        return;
    stopDeadline = Clock::elapsed() + stopLimitMs;
    log(QStringLiteral("preptodie"));
    stopping = true;
    wireSignals(false);
    // A send in progress is cancelled and its worker ended before the database closes.
    emails.stop();
    closeProjectDb();

    for (QTimer *timer : {waitTimer, timerHb, timerCleanIdle, pollTimer})
        if (timer)
            timer->stop();
    // No new connection; those open are ended below.
    if (tcpServer)
        tcpServer->closeListener();

    // Every client is told first, on its own transport, ahead of every answer that had not begun
    // to leave (internet clients through the relay, before its goodbye), then its session ends.
    // Over the relay's TCP connection nothing of theirs is left to begin.
    relayLanes.clear();
    if (!relayOverDtls)
        if (auto *stream = qobject_cast<StreamSocket *>(currentRelaySocket))
            stream->dropUnstarted();
    const QList<quint8> tcpIds = tcpClients.keys();
    for (quint8 id : tcpIds)
        cleanLANClient(id, false, true, EndReason::Stop);
    const QList<quint8> lanIds = lanClients.keys();
    for (quint8 id : lanIds)
        cleanLANClient(id, false, true, EndReason::Stop);
    const QList<quint8> midIds = midClients.keys();
    for (quint8 id : midIds)
        cleanMidClient(id, false, true, EndReason::Stop);

    // The relay is told goodbye on the path of the transport mode.
    if (relayOverDtls)
        sendToRelay(Enums::RC_ManagerBye, 0, compactJson(QJsonObject{{QStringLiteral("N"), name}}),
                    1);
    if (dtlsServer)
        dtlsServer->closeAll();

    // The rest once the notices have left (a frame partly written before them goes first), or
    // at the stop's limit.
    if (stopDrained()) {
        finishStop();
        return;
    }
    if (!finishSweep.isActive())
        finishSweep.start();
}

bool DBManager::stopDrained() const
{
    if (!endedConnections.isEmpty())
        return false;
    if (!relayOverDtls && currentRelaySocket &&
        currentRelaySocket->state() == QAbstractSocket::ConnectedState)
        // Until the relay has every byte: a close before would reset the connection.
        if (auto *stream = qobject_cast<StreamSocket *>(currentRelaySocket))
            return stream->bytesToWrite() == 0 && stream->queuedInSystem() == 0;
        else
            return currentRelaySocket->bytesToWrite() == 0;
    return true;
}

void DBManager::finishStop()
{
    if (finished)
        return;
    finished = true;
    finishSweep.stop();
    for (TcpClient *connection : std::exchange(endedConnections, {})) {
        connection->life.closed();
        connection->abort();
        connection->deleteLater();
    }
    if (!relay && currentRelaySocket &&
        currentRelaySocket->state() == QAbstractSocket::ConnectedState) {
        currentRelaySocket->abort();
        currentRelaySocket->deleteLater();
        currentRelaySocket = nullptr;
    }
    // The relay connection closes its associations and sockets (its socket is its own).
    if (relay) {
        relay->stop();
        currentRelaySocket = nullptr;
    }
    relayLanes.setStream(nullptr);

    // Both LAN listeners are open whatever the mode, so both are closed.
    if (dtlsServer) {
        dtlsServer->deleteLater();
        dtlsServer = nullptr;
    }
    if (tcpServer) {
        tcpServer->deleteLater();
        tcpServer = nullptr;
    }

    logger.close();
    emit Finished();
}

void DBManager::finishEndedConnection(TcpClient *connection, const QByteArray &notice,
                                      qint64 limitMs, quint8 clientPN)
{
    connectTcpClient(connection, false);
    disconnect(connection, nullptr, this, nullptr);
    // Nothing more of it is read into memory: what it had sent is dropped, and the socket
    // takes no more from the system than one byte.
    connection->holdReading(true);
    connection->skip(connection->bytesAvailable());
    // Nor is the frame still arriving: what it held of the upload bound goes back now.
    connection->upload.release();
    if (notice.isEmpty() || !connection->canSend()) {
        connection->life.closed();
        connection->abort();
        connection->deleteLater();
        return;
    }
    connection->dropUnstarted();
    connection->write(packetTcp(3, 0, clientPN, 0, notice).toFrame());
    connection->life.finishing(Clock::elapsed(), limitMs);
    endedConnections.append(connection);
    // Once its last byte is with the system, the sweep closes it when its peer has them all.
    connect(connection, &StreamSocket::sendingFinished, this, [this, connection] {
        connection->life.noticeLeft();
        sweepEndedConnections();
    });
    connect(connection, &QObject::destroyed, this,
            [this, connection] { endedConnections.removeOne(connection); });
    connection->finishSending();
    if (!finishSweep.isActive())
        finishSweep.start();
}

void DBManager::closeEndedConnection(TcpClient *connection)
{
    if (!endedConnections.removeOne(connection))
        return;
    disconnect(connection, nullptr, this, nullptr);
    connection->life.closed();
    connection->abort();
    connection->deleteLater();
    if (stopping && stopDrained())
        finishStop();
}

void DBManager::sweepEndedConnections()
{
    const qint64 now = Clock::elapsed();
    const QList<TcpClient *> ended = endedConnections;
    for (TcpClient *connection : ended) {
        // Closed once the peer has every byte (a close with its bytes still unread here would
        // reset the connection, and the peer could lose the notice).
        if (connection->life.noticeHasLeft() &&
            (connection->socketDescriptor() < 0 ||
             SocketQueue::unsentBytes(int(connection->socketDescriptor())) <= 0)) {
            closeEndedConnection(connection);
            continue;
        }
        if (connection->life.overdue(now)) {
            Logger::write(name, QStringLiteral("TCP client %1 did not take its session's end "
                                               "notice in time: its connection is closed")
                                    .arg(connection->addressText()));
            closeEndedConnection(connection);
        }
    }
    if (stopping) {
        if (stopDrained() || now >= stopDeadline)
            finishStop();
        return;
    }
    if (endedConnections.isEmpty())
        finishSweep.stop();
}

void DBManager::cleanLANClient(quint8 clientId, bool informMiddler, bool removed, EndReason why)
{
    endLanSession(clientId, informMiddler, removed, true, why);
}

QByteArray DBManager::sessionEndNotice(EndReason why)
{
    QString text;
    switch (why) {
    case EndReason::Idle:
        text = Translator::tr(QStringLiteral("The session has ended after a period of inactivity"));
        break;
    case EndReason::Stop:
        text = Translator::tr(QStringLiteral("The project has been stopped on the server"));
        break;
    case EndReason::Replaced:
        text = Translator::tr(QStringLiteral("The session has been replaced by a new login"));
        break;
    case EndReason::Trickle:
        text = Translator::tr(
            QStringLiteral("The session has ended: its request arrived more slowly than the "
                           "server accepts"));
        break;
    case EndReason::Overlong:
        text = Translator::tr(
            QStringLiteral("The session has ended: its request took longer to arrive than the "
                           "server allows"));
        break;
    case EndReason::TooLong:
        text = Translator::tr(
            QStringLiteral("The session has ended: its request is longer than the server "
                           "accepts"));
        break;
    case EndReason::Removed:
    case EndReason::Told:
        text = Translator::tr(QStringLiteral("The server has ended the session"));
        break;
    }
    return QStringLiteral("16||;%1").arg(text).toUtf8();
}

void DBManager::tellSessionEnd(quint8 clientId, bool isInet, EndReason why)
{
    if (why == EndReason::Told)
        return;
    const QByteArray notice = sessionEndNotice(why);
    // A control message: it goes ahead of the answer parts still waiting, and what the session
    // end drops of the client's lane writes its control datagrams at once.
    if (isInet) {
        VirtClient *client = midClients.value(clientId);
        if (!client)
            return;
        if (relayOverDtls)
            sendToMidClient(Enums::RC_ToClient, 3, 0, clientId, notice, client->sendInterval);
        else if (auto *stream = qobject_cast<StreamSocket *>(currentRelaySocket)) {
            // Onto the relay's connection itself, ahead of every frame not yet begun; the
            // client's own frames not begun go (its lane is dropped with its session).
            stream->dropUnstarted(clientId);
            stream->writeAhead(packetTcp(Enums::RC_ToClient, 3, 0, clientId, notice).toFrame());
        } else
            sendTcpSocket(currentRelaySocket, Enums::RC_ToClient, 3, clientId, notice);
    } else if (VirtClient *client = lanClients.value(clientId)) {
        sendToLanClient(clientId, 3, 0, notice, client->sendInterval);
    }
}

void DBManager::endLanSession(quint8 clientId, bool informMiddler, bool removed, bool dropPeer,
                              EndReason why)
{
    // A message left unfinished is told whatever the log setting, with its resend requests.
    const QString unfinished = unfinishedUpload(lanClients.value(clientId));
    if (unfinished.isEmpty())
        log(QStringLiteral("cleanLANClient %1").arg(clientId));
    else
        Logger::write(name, QStringLiteral("cleanLANClient %1").arg(clientId) + unfinished);
    const int action = removed ? 1003 : 1000;
    const bool tell = removed && why != EndReason::Told;
    // The session is ended in the table that holds it, whatever the transport mode.
    if (VirtClient *client = lanClients.value(clientId)) {
        client->life.end(tell ? why : EndReason::Told);
        if (tell)
            tellSessionEnd(clientId, false, why);
        lanClients.remove(clientId);
        logger.logSession(client->deviceText(), client->displayName(), client->addressText(),
                          action);
        emit ClientExit(name);
        if (informMiddler)
            sendClientList();
        // What still waits to be sent to the ended session goes with it (its control
        // datagrams, the notice among them, are written at once).
        answers.forget({clientId, false});
        if (dtlsServer)
            dtlsServer->dropQueued(client->address, client->port);
        if (dtlsServer && dropPeer)
            dtlsServer->dropPeer(client->address, client->port);
        client->life.closed();
        delete client;
    } else if (TcpClient *connection = tcpClients.value(clientId)) {
        answers.forget({clientId, false});
        tcpClients.remove(clientId);
        connection->life.end(tell ? why : EndReason::Told);
        logger.logSession(connection->deviceText(), connection->displayName(),
                          connection->addressText(), action);
        emit ClientExit(name);
        if (informMiddler)
            sendClientList();
        // The notice leaves behind a frame already partly written; then the connection closes,
        // at the limit at the latest however slowly its peer takes bytes (without dropPeer it
        // stays for the login that replaces the session).
        if (dropPeer || connection->refused || connection->finishing)
            finishEndedConnection(connection, tell ? sessionEndNotice(why) : QByteArray(),
                                  why == EndReason::Stop ? stopLimitMs
                                                         : SessionLife::finishLimitMs);
        else
            reopenTcpConnection(connection, tell ? sessionEndNotice(why) : QByteArray());
    }
    releaseClientState(clientId, false);
}

void DBManager::cleanMidClient(quint8 clientId, bool informMiddler, bool removed, EndReason why)
{
    const QString unfinished = unfinishedUpload(midClients.value(clientId));
    if (unfinished.isEmpty())
        log(QStringLiteral("cleanMidClient %1").arg(clientId));
    else
        Logger::write(name, QStringLiteral("cleanMidClient %1").arg(clientId) + unfinished);
    if (VirtClient *client = midClients.value(clientId)) {
        answers.forget({clientId, true});
        relayLanes.drop(clientId);
        // Its frame still arriving on the relay's connection is no session's any more: its room
        // goes back now, and the rest of it is skipped as it comes.
        if (relayFrameUpload.held() && relayFrameClient == clientId) {
            relayFrameUpload.release();
            relayFrameNews = QDateTime();
            if (relay)
                relay->skipArrivingFrame();
        }
        client->life.end(removed ? why : EndReason::Told);
        if (removed)
            tellSessionEnd(clientId, true, why);
        midClients.remove(clientId);
        if (relay)
            relay->dropQueued(clientId);
        logger.logSession(client->deviceText(), client->displayName(), client->addressText(),
                          removed ? 1003 : 1000);
        emit ClientExit(name);
        if (informMiddler)
            sendClientList();
        client->life.closed();
        delete client;
    }
    releaseClientState(clientId, true);
}

void DBManager::cleanLANClients(QList<quint8> clientIds, bool informMiddler)
{
    if (clientIds.isEmpty())
        return;
    log(QStringLiteral("cleanLanClients"));
    // The window told them (its farewell) a moment ago.
    for (quint8 id : qAsConst(clientIds))
        if (lanClients.contains(id) || tcpClients.contains(id))
            cleanLANClient(id, false, true, EndReason::Told);
    if (informMiddler)
        sendClientList();
}

void DBManager::cleanMidClients(QList<quint8> clientIds, bool informMiddler)
{
    if (clientIds.isEmpty())
        return;
    log(QStringLiteral("cleanMidClients"));
    for (quint8 id : qAsConst(clientIds))
        cleanMidClient(id, false, true, EndReason::Told);
    if (informMiddler)
        sendClientList();
}

void DBManager::releaseClientState(quint8 clientId, bool isInet)
{
    const QPair<quint8, bool> holder(clientId, isInet);
    for (auto it = locks.begin(); it != locks.end(); ++it) {
        if (it.value() == holder) {
            locks.erase(it);
            break;
        }
    }
    subscribed.remove(holder);
}

// The relay connection, the LAN sessions and the timers' work are served by the transports;
// these entry points keep the names that work, the window and the timers use.
void DBManager::launch()
{
    if (relay && !stopping)
        relay->launch();
}

void DBManager::launchUDP()
{
    if (relay && !stopping)
        relay->launchUDP();
}

void DBManager::launchTCP()
{
    if (relay && !stopping)
        relay->launchTCP();
}

void DBManager::dtlsErrorMessage(QString message)
{
    monitor(message);
}

void DBManager::dtlsIgnoredMessage(QString) {}

void DBManager::midTimeout()
{
    if (relay)
        relay->midTimeout();
}

void DBManager::heartbeatTick()
{
    if (relay)
        relay->heartbeatTick();
}

// The relay connection reads every complete frame of a relay socket, a batch at a time with a
// further read posted for what is left, so no frame is left for the poll to pick up.
void DBManager::pollRelaySocket() {}
