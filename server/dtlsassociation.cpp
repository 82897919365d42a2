#include "server/dtlsassociation.h"

#include "server/dtlspsk.h"
#include "server/readbudget.h"
#include "server/sendtag.h"

#include <QHostAddress>
#include <QSslPreSharedKeyAuthenticator>

#include <atomic>

namespace {
std::atomic<int> associationSerial{0};
}

DtlsAssociation::DtlsAssociation(const QString &address, quint16 port, const QString &name)
    : m_address(address)
    , m_port(port)
    , m_name(name)
    , psk(DtlsPsk::key())
    , crypto(QSslSocket::SslClientMode)
    , lanePrefix(QStringLiteral("R%1#").arg(++associationSerial))
{
    crypto.setPeer(QHostAddress(address), port, QString());
    crypto.setDtlsConfiguration(DtlsPsk::configuration());
    connect(&crypto, &QDtls::handshakeTimeout, this, &DtlsAssociation::handshakeTimeout);
    connect(&crypto, &QDtls::pskRequired, this, &DtlsAssociation::pskRequired);
    socket.connectToHost(address, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    connect(&socket, &QUdpSocket::readyRead, this, &DtlsAssociation::readyRead);
    connect(&socket, &QUdpSocket::connected, this, &DtlsAssociation::udpSocketConnected);
}

DtlsAssociation::~DtlsAssociation()
{
    if (queue)
        queue->dropLanes(lanePrefix);
    if (crypto.isConnectionEncrypted() && socket.state() == QAbstractSocket::ConnectedState)
        crypto.shutdown(&socket);
}

SendQueue *DtlsAssociation::sendQueue()
{
    if (!queue) {
        ownQueue = std::make_unique<SendQueue>();
        queue = ownQueue.get();
    }
    return queue;
}

void DtlsAssociation::setSendQueue(SendQueue *shared)
{
    if (queue)
        queue->dropLanes(lanePrefix);
    queue = shared;
}

QString DtlsAssociation::laneName(int clientId) const
{
    return lanePrefix + QString::number(clientId);
}

void DtlsAssociation::dropQueued(quint8 clientId)
{
    if (queue)
        queue->drop(laneName(clientId));
}

bool DtlsAssociation::isEncrypted() const
{
    return crypto.isConnectionEncrypted();
}

QByteArray DtlsAssociation::identityFor(const QString &name)
{
    // Latin-1 conversion writes "?" for every character outside Latin-1.
    return name.toLatin1();
}

void DtlsAssociation::startHandshake()
{
    checkInvariants();
    if (closed)
        return;
    if (socket.state() != QAbstractSocket::ConnectedState) {
        emit infoMessage(QStringLiteral("%1: connecting UDP socket first ...").arg(m_name));
        return;
    }
    if (givenUp || crypto.handshakeState() != QDtls::HandshakeNotStarted)
        return;
    if (crypto.doHandshake(&socket))
        emit infoMessage(QStringLiteral("%1: starting a handshake").arg(m_name));
    else
        giveUp(QStringLiteral("%1: failed to start a handshake - %2")
                   .arg(m_name, crypto.dtlsErrorString()));
}

void DtlsAssociation::udpSocketConnected()
{
    emit infoMessage(
        QStringLiteral("%1: UDP socket is now in ConnectedState, continue with handshake ...")
            .arg(m_name));
    startHandshake();
}

void DtlsAssociation::readyRead()
{
    // One batch per notification (the socket notifies again for what is left), so that a busy
    // relay never keeps the thread from its event loop; a close (here or by the owner on a
    // signal) ends the loop.
    ReadBudget budget;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.hasPendingDatagrams() &&
           budget.take()) {
        // What is due in the send queue leaves between two datagrams read.
        if (queue)
            queue->serviceDue();
        const qint64 size = socket.pendingDatagramSize();
        if (size <= 0) {
            // A pending error (an unreachable port) leaves no datagram: take it off the queue.
            char discard = 0;
            if (socket.readDatagram(&discard, 1) < 0)
                break;
            continue;
        }
        QByteArray datagram(int(size), Qt::Uninitialized);
        const qint64 read = socket.readDatagram(datagram.data(), size);
        if (read <= 0) {
            emit warningMessage(QStringLiteral("%1: spurious read notification?").arg(m_name));
            break;
        }
        datagram.resize(int(read));
        handleDatagram(datagram);
    }
}

void DtlsAssociation::handleDatagram(const QByteArray &datagram)
{
    if (crypto.isConnectionEncrypted()) {
        if (crypto.dtlsError() == QDtlsError::RemoteClosedConnectionError) {
            emit errorMessage(QStringLiteral("%1: shutdown alert received").arg(m_name));
            socket.close();
            checkInvariants();
            return;
        }
        const QByteArray plain = crypto.decryptDatagram(&socket, datagram);
        if (!plain.isEmpty())
            emit DatagramReceived(plain, socket.peerAddress().toString(), socket.peerPort());
        else
            emit warningMessage(QStringLiteral("%1: zero-length datagram received?").arg(m_name));
        return;
    }
    if (givenUp || closed)
        return;
    if (!crypto.doHandshake(&socket, datagram)) {
        emit errorMessage(
            QStringLiteral("%1: handshake error - %2").arg(m_name, crypto.dtlsErrorString()));
        return;
    }
    if (crypto.isConnectionEncrypted()) {
        emit infoMessage(QStringLiteral("%1: encrypted connection established!").arg(m_name));
        checkInvariants();
        emit EncryptedConnectionReady(m_name);
    } else {
        emit infoMessage(QStringLiteral("%1: continuing with handshake ...").arg(m_name));
    }
}

void DtlsAssociation::handshakeTimeout()
{
    // After an abort or a close QDtls may still fire its timer: re-transmitting then would
    // touch a handshake that no longer exists.
    if (givenUp || closed || crypto.isConnectionEncrypted() ||
        crypto.handshakeState() != QDtls::HandshakeInProgress)
        return;
    // A relay that never answers (or one with another key, which shows no error) would be
    // re-transmitted to for ever: after the cap the handshake is given up.
    if (++timeouts > DtlsPsk::maxHandshakeTimeouts) {
        timeouts = DtlsPsk::maxHandshakeTimeouts;
        giveUp(QStringLiteral("%1: handshake gave up after %2 time-outs")
                   .arg(m_name, QString::number(DtlsPsk::maxHandshakeTimeouts)));
        return;
    }
    if (!crypto.handleTimeout(&socket))
        emit errorMessage(
            QStringLiteral("%1: failed to re-transmit - %2").arg(m_name, crypto.dtlsErrorString()));
    checkInvariants();
}

void DtlsAssociation::pskRequired(QSslPreSharedKeyAuthenticator *auth)
{
    emit infoMessage(QStringLiteral("%1: providing pre-shared key ...").arg(m_name));
    auth->setIdentity(identityFor(m_name));
    auth->setPreSharedKey(psk);
}

SendQueue::Admission DtlsAssociation::sendMessage(const packetUdp &message, uchar sendInterval,
                                                  uchar pingTime, const QList<quint16> &parts,
                                                  int lane)
{
    if (!crypto.isConnectionEncrypted() || socket.state() != QAbstractSocket::ConnectedState)
        return SendQueue::Admission::Queued;
    const std::shared_ptr<const DatagramSource> datagrams =
        message.datagramSource(sendInterval, pingTime);
    if (!datagrams)
        return SendQueue::Admission::Queued; // more than 65535 parts: nothing can be sent
    const QList<quint16> numbers = packetUdp::selectParts(datagrams->count(), parts);
    QPointer<DtlsAssociation> self(this);
    const int clientId = lane < 0 ? message.clientId : lane;
    // Lane 0 carries the relay's own messages: never refused, never behind data. All lanes of
    // the association reach one peer, the relay: together they keep one sender's pace.
    SendQueue::Tag tag = sendTagFor(message, clientId == 0);
    tag.link = lanePrefix;
    return sendQueue()->enqueue(
        laneName(clientId), datagrams, numbers, sendInterval,
        [self](const QByteArray &datagram) {
            if (!self || self->closed || !self->crypto.isConnectionEncrypted() ||
                self->socket.state() != QAbstractSocket::ConnectedState)
                return false;
            self->crypto.writeDatagramEncrypted(&self->socket, datagram);
            self->socket.flush();
            return true;
        },
        tag);
}

int DtlsAssociation::queuedDatagrams(quint8 clientId) const
{
    return queue ? queue->queuedDatagrams(laneName(clientId)) : 0;
}

bool DtlsAssociation::holdsMessage(quint8 clientId, quint64 message) const
{
    return queue && queue->holdsMessage(laneName(clientId), message);
}

void DtlsAssociation::setRetained(quint8 clientId, qint64 bytes, quint64 message)
{
    sendQueue()->setRetained(laneName(clientId), bytes, message);
}

void DtlsAssociation::closeAssociation()
{
    // The relay's own last messages (a goodbye) still leave; the clients' answers are dropped.
    if (queue) {
        queue->flush(laneName(0));
        queue->dropLanes(lanePrefix);
    }
    closed = true;
    const bool encrypted = crypto.isConnectionEncrypted();
    if (encrypted && socket.state() == QAbstractSocket::ConnectedState)
        crypto.shutdown(&socket);
    else if (crypto.handshakeState() == QDtls::HandshakeInProgress)
        crypto.abortHandshake(&socket);
    socket.disconnectFromHost();
    socket.close();
}

void DtlsAssociation::giveUp(const QString &message)
{
    givenUp = true;
    if (crypto.handshakeState() == QDtls::HandshakeInProgress)
        crypto.abortHandshake(&socket);
    emit errorMessage(message);
    checkInvariants();
}

void DtlsAssociation::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    Q_ASSERT(timeouts >= 0 && timeouts <= DtlsPsk::maxHandshakeTimeouts);
    Q_ASSERT(!(crypto.isConnectionEncrypted() && givenUp));
#endif
}
