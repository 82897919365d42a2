// Start of network work, the stop, and the end of client sessions.

#include "server/dbmanager.h"

#include "core/translator.h"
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
    connect(relay, &RelayConnection::hostConnecting, this,
            [this](int connecting) { emit HostConnecting(name, connecting); });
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
            monitor(QStringLiteral("Bind UDP port failed. Check proxy settings in Zido."));
    }
    if (tcpServer) {
        if (tcpServer->listenOnPort(0))
            lanTcpPort = tcpServer->serverPort();
        else
            monitor(QStringLiteral("Bind TCP port failed: %1. Check proxy settings.")
                        .arg(tcpServer->errorString()));
    }
    Logger::write(name, LanPorts::logLine({lanUdpPort, lanTcpPort}));
}

void DBManager::preparingToDie()
{
    log(QStringLiteral("preptodie"));
    stopping = true;
    wireSignals(false);
    // A send in progress is cancelled and its worker ended before the database closes.
    emails.stop();
    closeProjectDb();

    for (QTimer *timer : {waitTimer, timerHb, timerCleanIdle, pollTimer})
        if (timer)
            timer->stop();

    // Every client is told first, on its own transport (internet clients through the relay,
    // before its goodbye), then its session ends.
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
    if (relayOverDtls) {
        sendToRelay(Enums::RC_ManagerBye, 0, compactJson(QJsonObject{{QStringLiteral("N"), name}}),
                    1);
    } else if (!relay && currentRelaySocket &&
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

    // Both LAN listeners are open whatever the mode, so both are closed.
    if (dtlsServer) {
        dtlsServer->closeAll();
        dtlsServer->deleteLater();
        dtlsServer = nullptr;
    }
    if (tcpServer) {
        tcpServer->closeListener();
        tcpServer->deleteLater();
        tcpServer = nullptr;
    }

    logger.close();
    emit Finished();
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
        else
            // Onto the relay's connection itself, between whole frames: the client's lane is
            // dropped with its session.
            sendTcpSocket(currentRelaySocket, Enums::RC_ToClient, 3, clientId, notice);
    } else if (VirtClient *client = lanClients.value(clientId)) {
        sendToLanClient(clientId, 3, 0, notice, client->sendInterval);
    } else if (TcpClient *connection = tcpClients.value(clientId)) {
        // Behind the whole frames on the connection; what the answer builder holds for the
        // client is forgotten with the session.
        if (connection->canSend())
            connection->write(packetTcp(3, 0, 0, 0, notice).toFrame());
    }
}

void DBManager::endLanSession(quint8 clientId, bool informMiddler, bool removed, bool dropPeer,
                              EndReason why)
{
    log(QStringLiteral("cleanLANClient %1").arg(clientId));
    const int action = removed ? 1003 : 1000;
    const bool tell = removed && why != EndReason::Told;
    // The session is ended in the table that holds it, whatever the transport mode.
    if (VirtClient *client = lanClients.value(clientId)) {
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
        delete client;
    } else if (TcpClient *connection = tcpClients.value(clientId)) {
        answers.forget({clientId, false});
        if (tell)
            tellSessionEnd(clientId, false, why);
        tcpClients.remove(clientId);
        disconnect(connection, nullptr, this, nullptr);
        logger.logSession(connection->deviceText(), connection->displayName(),
                          connection->addressText(), action);
        emit ClientExit(name);
        if (informMiddler)
            sendClientList();
        if (tell && connection->canSend()) {
            // The notice leaves, then the connection closes (finishSending's own limit holds
            // for a client that takes nothing).
            connect(connection, &StreamSocket::sendingFinished, connection, &QObject::deleteLater);
            connection->finishSending();
        } else {
            connection->abort();
            connection->deleteLater();
        }
    }
    releaseClientState(clientId, false);
}

void DBManager::cleanMidClient(quint8 clientId, bool informMiddler, bool removed, EndReason why)
{
    log(QStringLiteral("cleanMidClient %1").arg(clientId));
    if (VirtClient *client = midClients.value(clientId)) {
        answers.forget({clientId, true});
        relayLanes.drop(clientId);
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
