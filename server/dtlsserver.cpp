#include "server/dtlsserver.h"

#include "core/clock.h"
#include "platform/socketbuffer.h"
#include "server/dtlspsk.h"
#include "server/readbudget.h"
#include "server/sendtag.h"

#include <QSslPreSharedKeyAuthenticator>

#include <algorithm>
#include <atomic>
#include <limits>

namespace {
std::atomic<int> listenerSerial{0};
// As a time bound: every time is before it.
constexpr qint64 anyTime = std::numeric_limits<qint64>::max();
} // namespace

DtlsServer::DtlsServer(QObject *parent)
    : QObject(parent)
    , socket(this)
    , serverConfiguration(DtlsPsk::configuration())
    , preSharedKey(DtlsPsk::key())
    , lanePrefix(QStringLiteral("L%1:").arg(++listenerSerial))
{
    serverConfiguration.setPreSharedKeyIdentityHint(DtlsPsk::identityHint());
    connect(&socket, &QUdpSocket::readyRead, this, &DtlsServer::readyRead);
    expiryTimer.setInterval(5000);
    connect(&expiryTimer, &QTimer::timeout, this, &DtlsServer::expireSessions);
}

DtlsServer::~DtlsServer()
{
    closeAll();
}

SendQueue *DtlsServer::sendQueue()
{
    if (!queue) {
        ownQueue = std::make_unique<SendQueue>();
        queue = ownQueue.get();
    }
    return queue;
}

void DtlsServer::setSendQueue(SendQueue *shared)
{
    if (queue)
        queue->dropLanes(lanePrefix);
    queue = shared;
}

QString DtlsServer::laneOf(const QHostAddress &address, quint16 port) const
{
    return lanePrefix + peerText(normalized(address), port);
}

bool DtlsServer::listen(quint16 port)
{
    closeAll();
    listening = socket.bind(QHostAddress::Any, port);
    if (!listening) {
        emit errorMessage(socket.errorString());
        return false;
    }
    // A burst of many clients would overflow the system's default buffer and wait for their
    // retransmissions.
    receiveBufferGranted =
        SocketBuffer::raiseReceiveBuffer(socket.socketDescriptor(), receiveBufferBytes);
    lastReadAt = Clock::elapsed();
    awayMs = 0;
    expiryTimer.start();
    return true;
}

void DtlsServer::closeAll()
{
    // The queued control datagrams (acknowledgements, echoes, the notice that ends a session)
    // leave while their sessions are still known, then the close alerts.
    if (queue)
        queue->dropLanes(lanePrefix);
    for (const auto &peer : peers)
        if (peer->dtls->isConnectionEncrypted() && socket.state() == QAbstractSocket::BoundState)
            peer->dtls->shutdown(&socket);
    peers.clear();
    peerIndex.clear();
    guards.clear();
    tableFullTold = false;
    expiryTimer.stop();
    socket.close();
    listening = false;
}

bool DtlsServer::isListening() const
{
    return listening;
}

void DtlsServer::clearListening()
{
    listening = false;
}

quint16 DtlsServer::serverPort() const
{
    return socket.localPort();
}

int DtlsServer::peerCount() const
{
    return int(peers.size());
}

bool DtlsServer::isEncrypted(const QString &address, quint16 port)
{
    const Peer *peer = findPeer(QHostAddress(address), port);
    return peer && peer->dtls->isConnectionEncrypted();
}

int DtlsServer::encryptedPeerCount() const
{
    return int(std::count_if(peers.begin(), peers.end(),
                             [](const auto &peer) { return peer->dtls->isConnectionEncrypted(); }));
}

void DtlsServer::setPreSharedKey(const QByteArray &key)
{
    preSharedKey = key;
}

QString DtlsServer::peerText(const QHostAddress &address, quint16 port)
{
    QString text = address.toString();
    text.remove(QStringLiteral("local:"));
    text.remove(QStringLiteral("::ffff:"));
    return text + QLatin1Char('|') + QString::number(port);
}

QHostAddress DtlsServer::normalized(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

DtlsServer::Peer *DtlsServer::findPeer(const QHostAddress &address, quint16 port)
{
    return peerIndex.value(qMakePair(normalized(address), port));
}

void DtlsServer::removePeer(QDtls *dtls, bool alert)
{
    auto it = std::find_if(peers.begin(), peers.end(),
                           [dtls](const auto &peer) { return peer->dtls.get() == dtls; });
    if (it == peers.end())
        return;
    // The session may be the sender of the signal being handled: delete it later.
    if (queue)
        queue->drop(laneOf((*it)->address, (*it)->port));
    // After the control datagrams its lane still held: the peer learns that the session is over
    // and starts a new one with its next request, instead of sending into a session forgotten.
    if (alert && dtls->isConnectionEncrypted() && socket.state() == QAbstractSocket::BoundState)
        dtls->shutdown(&socket);
    peerIndex.remove(qMakePair((*it)->address, (*it)->port));
    QDtls *session = (*it)->dtls.release();
    session->disconnect(this);
    session->deleteLater();
    peers.erase(it);
}

void DtlsServer::readyRead()
{
    // One batch per notification: under steady load the thread still gets back to its event
    // loop, and the socket notifies again for what is left, in the order it arrived. Datagrams
    // discarded unread (a flooding peer's, strays) cost a fraction of one served.
    ReadBudget budget;
    int cheapRun = 0;
    bool empty = false;
    for (;;) {
        empty = !socket.hasPendingDatagrams();
        if (empty || (cheapRun == 0 && !budget.take()))
            break;
        if (readOne())
            cheapRun = 0;
        else
            cheapRun = (cheapRun + 1) % discardsPerItem;
    }
    // The socket found empty (not asked again: each asking is a system call): the backlog of
    // any absence has been read.
    if (empty)
        awayMs = 0;
}

bool DtlsServer::readOne()
{
    // Read into one buffer of the largest datagram's size: no size asked first, and nothing
    // allocated for a datagram that is discarded.
    if (readBuffer.size() != maxDatagramBytes)
        readBuffer.resize(maxDatagramBytes);
    QHostAddress address;
    quint16 port = 0;
    const qint64 read = socket.readDatagram(readBuffer.data(), readBuffer.size(), &address, &port);
    // A gap between two reads is time the thread was away (between turns, or in a long piece
    // of work within one): what arrived meanwhile came at its senders' own pace.
    const qint64 readAt = Clock::elapsed();
    awayMs = std::max(awayMs, std::clamp<qint64>(readAt - lastReadAt, 0, backlogAllowanceMs));
    lastReadAt = readAt;
    if (read < 0) {
        emit warningMessage(QStringLiteral("Failed to read a datagram: ") + socket.errorString());
        return true;
    }
    if (read == 0) {
        emit warningMessage(QStringLiteral("A spurious read notification"));
        return true;
    }
    if (address.isNull() || port == 0) {
        emit warningMessage(QStringLiteral("Failed to extract peer info (address, port)"));
        return true;
    }
    // A view of the buffer for the checks; what is served gets a copy of its own.
    const QByteArray view = QByteArray::fromRawData(readBuffer.constData(), int(read));
    Peer *peer = findPeer(address, port);
    if (!peer) {
        // Only a ClientHello starts a session: the records of a session already forgotten (a
        // peer dropped for flooding goes on sending) and noise are not worth a cookie check.
        if (!isClientHello(view)) {
            ++discardedDatagrams;
            return false;
        }
        handleNewConnection(address, port, QByteArray(view.constData(), view.size()));
        return true;
    }
    if (!admitInput(*peer))
        return false;
    const QByteArray datagram(view.constData(), view.size());
    // A long backlog of requests does not hold the paced datagrams of answers already made:
    // whatever is due leaves between two datagrams served.
    if (queue)
        queue->serviceDue();
    if (!peer->dtls->isConnectionEncrypted()) {
        continueHandshake(*peer, datagram);
    } else if (peer->dtls->dtlsError() == QDtlsError::RemoteClosedConnectionError) {
        removePeer(peer->dtls.get());
    } else if (isClientHello(datagram)) {
        restartPeer(*peer, address, port, datagram);
    } else {
        decryptFromPeer(*peer, datagram);
    }
    return true;
}

bool DtlsServer::admitInput(Peer &peer)
{
    const qint64 now = Clock::elapsed();
    // What arrived while the thread was away came at the peer's own pace; credit granted for
    // that absence stays while the rest of the backlog is read.
    const double cap = double(inputBurst) + double(awayMs) * inputRate / 1000.0;
    if (now > peer.creditAt) {
        if (peer.credit < cap)
            peer.credit =
                std::min(cap, peer.credit + double(now - peer.creditAt) * inputRate / 1000.0);
        peer.creditAt = now;
    }
    // A peer whose credit has filled up again has kept to its rate since its last excess.
    if (peer.credit >= inputBurst)
        peer.discarded = 0;
    if (peer.credit >= 1.0) {
        peer.credit -= 1.0;
        return true;
    }
    ++peer.discarded;
    ++discardedDatagrams;
    if (peer.discarded >= floodDiscards) {
        const QString text = peerText(peer.address, peer.port);
        emit logMessage(text + QStringLiteral(": sends datagrams far faster than a client does "
                                              "(%1 discarded unread), its session is ended")
                                   .arg(peer.discarded));
        ++floodedSessions;
        endSession(peer.dtls.get());
    }
    return false;
}

bool DtlsServer::isClientHello(const QByteArray &datagram)
{
    // A DTLS record of content type 22 (handshake) in epoch 0, whose first handshake message is
    // of type 1. Records of an established session are in a later epoch.
    return datagram.size() > 13 && quint8(datagram.at(0)) == 22 && datagram.at(3) == 0 &&
           datagram.at(4) == 0 && quint8(datagram.at(13)) == 1;
}

void DtlsServer::restartPeer(Peer &peer, const QHostAddress &address, quint16 port,
                             const QByteArray &datagram)
{
    const QString text = peerText(address, port);
    // Verified with a cookie as a new peer would be: a forged hello cannot end a session.
    if (!helloVerified(address, port, datagram, text,
                       QLatin1String(": a new hello, not verified yet")))
        return;
    emit infoMessage(text + QStringLiteral(": the peer started over, its old session ends"));
    removePeer(peer.dtls.get());
    QString plain = address.toString();
    plain.remove(QStringLiteral("::ffff:"));
    emit peerRestarted(plain, port);
    startSession(address, port, datagram);
}

void DtlsServer::handleNewConnection(const QHostAddress &address, quint16 port,
                                     const QByteArray &datagram)
{
    if (!listening)
        return;
    const QString peer = peerText(address, port);
    emit infoMessage(QStringLiteral("handleNewConnection %1").arg(peer));
    if (helloVerified(address, port, datagram, peer, QLatin1String(": not verified yet")))
        startSession(address, port, datagram);
}

bool DtlsServer::helloVerified(const QHostAddress &address, quint16 port,
                               const QByteArray &datagram, const QString &peer,
                               QLatin1String pending)
{
    if (cookieVerifier.verifyClient(&socket, datagram, address, port))
        return true;
    if (cookieVerifier.dtlsError() != QDtlsError::NoError)
        emit errorMessage(QStringLiteral("DTLS error: ") + cookieVerifier.dtlsErrorString());
    else
        emit infoMessage(peer + pending);
    return false;
}

void DtlsServer::startSession(const QHostAddress &address, quint16 port, const QByteArray &datagram)
{
    const QString peer = peerText(address, port);
    makeRoomForHandshake(normalized(address));
    if (int(peers.size()) >= maxPeers) {
        emit warningMessage(peer + QStringLiteral(": too many sessions, refused"));
        checkInvariants();
        return;
    }
    emit infoMessage(peer + QStringLiteral(": verified, starting a handshake"));
    auto entry = std::make_unique<Peer>();
    entry->dtls = std::make_unique<QDtls>(QSslSocket::SslServerMode);
    entry->dtls->setDtlsConfiguration(serverConfiguration);
    entry->dtls->setPeer(address, port, QString());
    entry->address = normalized(address);
    entry->port = port;
    entry->addressText = plainAddress(entry->address);
    entry->lane = laneOf(entry->address, port);
    entry->createdAt = entry->lastSeen = entry->creditAt = Clock::elapsed();
    entry->credit = inputBurst;
    peerIndex.insert(qMakePair(entry->address, entry->port), entry.get());
    QDtls *dtls = entry->dtls.get();
    connect(dtls, &QDtls::pskRequired, this, &DtlsServer::pskRequired);
    connect(dtls, &QDtls::handshakeTimeout, this, [this, dtls] { handshakeTimedOut(dtls); });
    peers.push_back(std::move(entry));
    continueHandshake(*peers.back(), datagram);
}

DtlsServer::Peer *DtlsServer::oldestHandshake(const QHostAddress *address, qint64 idleBefore) const
{
    // The table is in the order the sessions began.
    for (const auto &peer : peers)
        if (!peer->dtls->isConnectionEncrypted() && (!address || peer->address == *address) &&
            peer->lastSeen < idleBefore)
            return peer.get();
    return nullptr;
}

int DtlsServer::halfOpenFrom(const QHostAddress &address, qint64 idleBefore) const
{
    return int(std::count_if(peers.begin(), peers.end(), [&](const auto &peer) {
        return !peer->dtls->isConnectionEncrypted() && peer->address == address &&
               peer->lastSeen < idleBefore;
    }));
}

DtlsServer::Peer *DtlsServer::oldestWithoutLogin(const QHostAddress *address, qint64 doneBefore)
{
    for (const auto &peer : peers)
        if ((!address || peer->address == *address) && peer->encryptedAt >= 0 &&
            peer->encryptedAt < doneBefore && isWithoutLogin(*peer))
            return peer.get();
    return nullptr;
}

int DtlsServer::withoutLoginFrom(const QHostAddress &address, qint64 doneBefore)
{
    int n = 0;
    for (const auto &peer : peers)
        n += peer->address == address && peer->encryptedAt >= 0 && peer->encryptedAt < doneBefore &&
             isWithoutLogin(*peer);
    return n;
}

void DtlsServer::tellOverBound(const QHostAddress &address, const QString &what)
{
    Guard &guard = guards[address];
    guard.until = Clock::elapsed() + guardMemoryMs;
    if (guard.told)
        return;
    guard.told = true;
    emit logMessage(QStringLiteral("%1 holds %2: its oldest gives way to its new ones")
                        .arg(address.toString(), what));
}

int DtlsServer::removeOldest(int count, int bound, const std::function<Peer *()> &oldest)
{
    int removed = 0;
    for (; count >= bound; --count) {
        Peer *peer = oldest();
        if (!peer)
            break;
        endSession(peer->dtls.get());
        ++removed;
    }
    return removed;
}

void DtlsServer::makeRoomForHandshake(const QHostAddress &address)
{
    // Handshakes that stalled go first; then an address never holds more than its share of
    // half-open handshakes, nor of sessions that do not log in, and a full table gives up a
    // session that has not logged in before a handshake: peers that echo the cookie and go
    // silent, or finish the handshake and never log in, cannot keep others from connecting.
    const qint64 now = Clock::elapsed();
    std::vector<QDtls *> stalled;
    for (const auto &peer : peers)
        if (!peer->dtls->isConnectionEncrypted() && now - peer->createdAt > handshakeLimitMs)
            stalled.push_back(peer->dtls.get());
    for (QDtls *dtls : stalled)
        removePeer(dtls);

    // Half-open: silent for handshakeIdleMs; for an address that has had to give way lately,
    // every unfinished handshake counts, the young ones too.
    const bool flooding = guards.contains(address) && guards.value(address).until > now;
    const qint64 idleBefore = flooding ? anyTime : now - handshakeIdleMs;
    int dropped = removeOldest(halfOpenFrom(address, idleBefore), maxHandshakesPerAddress,
                               [&] { return oldestHandshake(&address, idleBefore); });
    // However young, no address holds more unfinished handshakes than many clients behind one
    // address start at once.
    dropped += removeOldest(halfOpenFrom(address, anyTime), maxUnfinishedPerAddress,
                            [&] { return oldestHandshake(&address, anyTime); });
    handshakesDropped += dropped;
    if (dropped > 0)
        tellOverBound(address, QStringLiteral("too many unfinished handshakes"));

    // Completed sessions that have not logged in: a client logs in as soon as its handshake is
    // done, so only those past loginGraceMs count.
    const qint64 doneBefore = now - loginGraceMs + 1;
    dropped = removeOldest(withoutLoginFrom(address, doneBefore), maxWithoutLoginPerAddress,
                           [&] { return oldestWithoutLogin(&address, doneBefore); });
    sessionsGivenWay += dropped;
    if (dropped > 0)
        tellOverBound(address, QStringLiteral("too many sessions that have not logged in"));

    if (int(peers.size()) >= maxPeers)
        expireSessions();
    if (int(peers.size()) < maxPeers)
        return;
    if (!tableFullTold) {
        tableFullTold = true;
        emit logMessage(QStringLiteral("The table of %1 datagram sessions is full: sessions that "
                                       "have not logged in give way to new ones")
                            .arg(maxPeers));
    }
    // The oldest session that has not logged in, else the address's own oldest handshake, else
    // a half-open one of another address; a handshake that is still moving is kept.
    Peer *give = oldestWithoutLogin(nullptr, anyTime);
    if (!give)
        give = oldestHandshake(&address);
    if (!give)
        give = oldestHandshake(nullptr, now - handshakeIdleMs);
    if (give) {
        if (give->dtls->isConnectionEncrypted())
            ++sessionsGivenWay;
        else
            ++handshakesDropped;
        endSession(give->dtls.get());
    }
}

void DtlsServer::continueHandshake(Peer &peer, const QByteArray &datagram)
{
    QDtls *dtls = peer.dtls.get();
    peer.lastSeen = Clock::elapsed();
    const QString text = peerText(dtls->peerAddress(), dtls->peerPort());
    if (!dtls->doHandshake(&socket, datagram)) {
        emit errorMessage(dtls->dtlsErrorString());
        // A failed handshake cannot go on; the next datagram of the peer starts over.
        removePeer(dtls);
        return;
    }
    if (dtls->handshakeState() == QDtls::HandshakeInProgress) {
        emit infoMessage(text + QStringLiteral(": handshake is in progress ..."));
        return;
    }
    if (!dtls->isConnectionEncrypted())
        return;
    peer.encryptedAt = peer.lastSeen;
    QString protocol;
    switch (dtls->sessionProtocol()) {
    case QSsl::DtlsV1_0:
        protocol = QStringLiteral("DTLS 1.0.");
        break;
    case QSsl::DtlsV1_2:
        protocol = QStringLiteral("DTLS 1.2.");
        break;
    case QSsl::DtlsV1_2OrLater:
        protocol = QStringLiteral("DTLS 1.2 or later.");
        break;
    default:
        protocol = QStringLiteral("Unknown protocol.");
        break;
    }
    emit infoMessage(QStringLiteral("Connection with %1 encrypted. %2")
                         .arg(text, QStringLiteral("Session cipher: %1; session protocol: ")
                                            .arg(dtls->sessionCipher().name()) +
                                        protocol));
}

void DtlsServer::decryptFromPeer(Peer &peer, const QByteArray &datagram)
{
    QDtls *dtls = peer.dtls.get();
    peer.lastSeen = Clock::elapsed();
    const QByteArray plain = dtls->decryptDatagram(&socket, datagram);
    // The peer's close alert ends its session here and now: a closed session kept until the
    // expiry sweep would still count as logged in.
    if (!dtls->isConnectionEncrypted()) {
        emit infoMessage(peerText(dtls->peerAddress(), dtls->peerPort()) +
                         QStringLiteral(": the peer closed the connection"));
        removePeer(dtls);
        return;
    }
    if (plain.isEmpty())
        return;
    emit DatagramReceived(plain, peer.addressText, peer.port);
}

void DtlsServer::handshakeTimedOut(QDtls *dtls)
{
    auto it = std::find_if(peers.begin(), peers.end(),
                           [dtls](const auto &peer) { return peer->dtls.get() == dtls; });
    if (it == peers.end())
        return;
    // A wrong key never fails a handshake outright, it only goes unanswered: give up after a
    // few time-outs.
    if (++(*it)->handshakeTimeouts > DtlsPsk::maxHandshakeTimeouts) {
        emit errorMessage(peerText(dtls->peerAddress(), dtls->peerPort()) +
                          QStringLiteral(": handshake timed out"));
        removePeer(dtls);
        return;
    }
    dtls->handleTimeout(&socket);
}

bool DtlsServer::isWithoutLogin(Peer &peer)
{
    if (!peer.dtls->isConnectionEncrypted() || hasLoggedIn(peer))
        return false;
    // A login the project server holds (the login throttle) is not answered yet: the session is
    // logging in, whatever its wait.
    return !isLoggingIn || !isLoggingIn(plainAddress(peer.address), peer.port);
}

QString DtlsServer::plainAddress(const QHostAddress &address)
{
    QString text = address.toString();
    text.remove(QStringLiteral("::ffff:"));
    return text;
}

void DtlsServer::endSession(QDtls *dtls)
{
    auto it = std::find_if(peers.begin(), peers.end(),
                           [dtls](const auto &peer) { return peer->dtls.get() == dtls; });
    if (it == peers.end())
        return;
    Peer &peer = **it;
    if (hasLoggedIn(peer)) {
        // The project server sends the notice that ends a session and ends the client's session;
        // the notice leaves ahead of the close alert.
        emit sessionEnding(plainAddress(peer.address), peer.port);
    }
    // The handler may have forgotten the session already (removePeer finds nothing then).
    removePeer(dtls, true);
}

bool DtlsServer::hasLoggedIn(Peer &peer)
{
    if (!peer.loggedIn && peer.dtls->isConnectionEncrypted()) {
        QString address = peer.dtls->peerAddress().toString();
        address.remove(QStringLiteral("::ffff:"));
        peer.loggedIn = !isLoggedIn || isLoggedIn(address, peer.dtls->peerPort());
    }
    return peer.loggedIn;
}

void DtlsServer::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    Q_ASSERT(int(peers.size()) <= std::max(maxPeers, 0));
    Q_ASSERT(peerIndex.size() == int(peers.size()));
    for (const auto &peer : peers) {
        Q_ASSERT(peer->dtls);
        Q_ASSERT(peerIndex.value(qMakePair(peer->address, peer->port)) == peer.get());
        Q_ASSERT(peer->encryptedAt >= 0 || !peer->dtls->isConnectionEncrypted());
        Q_ASSERT(!peer->loggedIn || peer->dtls->isConnectionEncrypted());
        Q_ASSERT(std::count_if(peers.begin(), peers.end(), [&peer](const auto &other) {
                     return other->port == peer->port && other->address == peer->address;
                 }) == 1);
    }
#endif
}

void DtlsServer::expireSessions()
{
    const qint64 now = Clock::elapsed();
    std::vector<QDtls *> stale;
    for (const auto &peer : peers) {
        const bool encrypted = peer->dtls->isConnectionEncrypted();
        if (!encrypted && now - peer->createdAt > handshakeLimitMs) {
            stale.push_back(peer->dtls.get());
        } else if (encrypted && now - peer->lastSeen > idleLimitMs) {
            stale.push_back(peer->dtls.get());
        } else if (now - peer->createdAt > loginLimitMs && isWithoutLogin(*peer)) {
            emit warningMessage(peerText(peer->address, peer->port) +
                                QStringLiteral(": no login within the time limit, dropped"));
            stale.push_back(peer->dtls.get());
        }
    }
    // Encrypted ones are told (endSession); a stalled handshake has no session to close.
    for (QDtls *dtls : stale)
        endSession(dtls);
    for (auto it = guards.begin(); it != guards.end();)
        it = it.value().until <= now ? guards.erase(it) : std::next(it);
    if (int(peers.size()) < maxPeers)
        tableFullTold = false;
    checkInvariants();
}

void DtlsServer::pskRequired(QSslPreSharedKeyAuthenticator *auth)
{
    QByteArray identity = auth->identity();
    const int zero = identity.indexOf('\0');
    if (zero >= 0)
        identity.truncate(zero);
    emit infoMessage(QStringLiteral("PSK callback, received a client's identity: '%1'")
                         .arg(QString::fromLatin1(identity)));
    auth->setPreSharedKey(preSharedKey);
}

SendQueue::Admission DtlsServer::sendToPeer(const packetUdp &packet, const QString &address,
                                            quint16 port, quint8 interval,
                                            const QList<quint16> &parts)
{
    const QHostAddress host(address);
    Peer *peer = findPeer(host, port);
    if (!peer || !peer->dtls->isConnectionEncrypted())
        return SendQueue::Admission::Queued;
    const std::shared_ptr<const DatagramSource> datagrams =
        packet.datagramSource(interval, serverPingTime);
    if (!datagrams) {
        emit errorMessage(QStringLiteral("An answer of code %1 is too large for 65535 datagram "
                                         "parts and is not sent")
                              .arg(packet.code));
        return SendQueue::Admission::Queued;
    }
    const QList<quint16> numbers = packetUdp::selectParts(datagrams->count(), parts);
    // The peer is looked up again at each write: a session that ended meanwhile gets nothing.
    const quint16 peerPort = peer->port;
    const QHostAddress peerAddress = peer->address;
    return sendQueue()->enqueue(
        peer->lane, datagrams, numbers, interval,
        [this, peerAddress, peerPort](const QByteArray &datagram) {
            Peer *p = findPeer(peerAddress, peerPort);
            if (!p || !p->dtls->isConnectionEncrypted())
                return false;
            p->dtls->writeDatagramEncrypted(&socket, datagram);
            socket.flush();
            return true;
        },
        sendTagFor(packet));
}

int DtlsServer::queuedDatagrams(const QString &address, quint16 port) const
{
    return queue ? queue->queuedDatagrams(laneOf(QHostAddress(address), port)) : 0;
}

bool DtlsServer::holdsMessage(const QString &address, quint16 port, quint64 message) const
{
    return queue && queue->holdsMessage(laneOf(QHostAddress(address), port), message);
}

void DtlsServer::setRetained(const QString &address, quint16 port, qint64 bytes, quint64 message)
{
    sendQueue()->setRetained(laneOf(QHostAddress(address), port), bytes, message);
}

void DtlsServer::dropQueued(const QString &address, quint16 port)
{
    if (queue)
        queue->drop(laneOf(QHostAddress(address), port));
}

void DtlsServer::dropPeer(const QString &address, quint16 port)
{
    if (Peer *peer = findPeer(QHostAddress(address), port))
        removePeer(peer->dtls.get(), true);
}
