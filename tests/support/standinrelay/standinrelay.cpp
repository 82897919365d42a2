/*
 * Plays the relay between project servers and clients on loopback addresses, with DTLS and TCP
 * towards the projects and TCP towards the clients. Decrypted datagrams are joined into messages,
 * put in a queue for their client and then reach handleMessage, where TCP frames arrive directly.
 * There projects dock, get their answers and have their data passed on to a client's outbox. In
 * the other direction a client is bound to one project, and its packets go through that project's
 * link. Sessions and tables belong to the event loop's thread; workers only prepare large messages
 * and free memory.
 */
#include "tests/support/standinrelay/standinrelay.h"

#include "platform/memorypolicy.h"
#include "platform/socketbuffer.h"
#include "server/datagrampart.h"
#include "server/dtlspsk.h"
#include "server/framereader.h"
#include "server/packetcodec.h"
#include "server/packettcp.h"
#include "server/packetudp.h"

#include <QDataStream>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslPreSharedKeyAuthenticator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <algorithm>

#include <sys/socket.h>

namespace {

// A payload as a log line shows it: the cloud login ("YA") is never printed.
QByteArray shownPayload(const QByteArray &payload)
{
    // Whatever is not a JSON object parses to an empty one, lacks the key and is returned as it
    // came. A masked payload is written anew from the parsed object, so its spacing and key order
    // may differ from what was received.
    QJsonObject object = QJsonDocument::fromJson(payload).object();
    if (!object.contains(QStringLiteral("YA")))
        return payload;
    object.insert(QStringLiteral("YA"), QStringLiteral("***"));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The project a hello, a dock or a login names: the "N" of its JSON object; a data channel's
// hello is the name alone. Whether it names one at all in *named.
QString projectNamed(const QByteArray &payload, bool plainName, bool *named)
{
    // The JSON form is tried first even where a plain name is allowed, so a data channel may say
    // hello either way. An object without a string "N" gives an empty name and sets *named to
    // false.
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (document.isObject()) {
        const QJsonValue name = document.object().value(QStringLiteral("N"));
        *named = name.isString();
        return name.toString();
    }
    *named = plainName;
    return plainName ? QString::fromUtf8(payload).trimmed() : QString();
}

} // namespace

StandInRelay::StandInRelay(QObject *parent)
    : QObject(parent)
    , preSharedKey(DtlsPsk::key())
    , workers(std::make_unique<QThreadPool>())
{
    // Registered by its qualified name so that messageReceived can cross a queued connection or be
    // recorded by a signal spy.
    qRegisterMetaType<StandInRelay::Received>("StandInRelay::Received");
    // Two messages may be unpacked at the same time and finish in either order; the queues in
    // inOrder restore the order in which they were completed.
    workers->setMaxThreadCount(2);
    monotonic.start();
    sweepTimer = new QTimer(this);
    // The timer is only set up here. takePart starts it when a message lacks parts, and sweep
    // stops it once no partial message is left.
    sweepTimer->setInterval(50);
    connect(sweepTimer, &QTimer::timeout, this, &StandInRelay::sweep);
}

// The wait in the destructor is needed because a worker's last step posts its result to this
// object, which must still exist at that moment.
StandInRelay::~StandInRelay()
{
    close();
    // What the workers hand back is dropped with the relay (queued to it, it goes with it).
    workers->waitForDone();
}

qint64 StandInRelay::nowUs() const
{
    return monotonic.nsecsElapsed() / 1000;
}

// Slides a window over the arrival times, which are recorded in ascending order. The window is
// half open: arrivals at 0, 10, 20 and 100 with a span of 20 give 2, because 0 and 20 are a whole
// span apart. The span must be above 0, as only then does the inner loop stop at the newest
// arrival.
int StandInRelay::mostArrivalsWithin(qint64 spanUs) const
{
    int most = 0;
    size_t first = 0;
    for (size_t last = 0; last < arrivalsUs.size(); ++last) {
        while (arrivalsUs[last] - arrivalsUs[first] >= spanUs)
            ++first;
        most = qMax(most, int(last - first + 1));
    }
    return most;
}

bool StandInRelay::bindDtls(DtlsEndpoint &endpoint, quint16 port)
{
    if (!endpoint.socket->bind(endpoint.address, port))
        return false;
    // The descriptor exists only once the socket is bound, so the buffer is raised after the bind.
    // The granted size kept here is that of the endpoint bound last, data channels included.
    receiveBufferGranted =
        SocketBuffer::raiseReceiveBuffer(endpoint.socket->socketDescriptor(), receiveBufferBytes);
    emit logLine(QStringLiteral("UDP receive buffer of %1:%2: %3 bytes asked, %4 granted")
                     .arg(endpoint.address.toString())
                     .arg(endpoint.socket->localPort())
                     .arg(receiveBufferBytes)
                     .arg(receiveBufferGranted));
    return true;
}

QList<QHostAddress> StandInRelay::defaultAddresses()
{
    return {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("127.0.0.2")),
            QHostAddress(QStringLiteral("127.0.0.3"))};
}

bool StandInRelay::isLoopback(const QHostAddress &address) const
{
    bool v4 = false;
    const quint32 a = address.toIPv4Address(&v4);
    return v4 && (a >> 24) == 127;
}

// Binds each address in turn and stops at the first failure. Endpoints bound before the failure
// stay in place until close(), and the port reported by the relay is set only when all of them
// have been bound.
bool StandInRelay::listenDtls(const QList<QHostAddress> &addresses, quint16 port)
{
    for (const QHostAddress &address : addresses) {
        if (!isLoopback(address)) {
            m_listenError = QAbstractSocket::UnsupportedSocketOperationError;
            return false;
        }
        auto endpoint = std::make_unique<DtlsEndpoint>();
        endpoint->address = address;
        endpoint->socket = new QUdpSocket(this);
        endpoint->verifier = std::make_unique<QDtlsClientVerifier>();
        if (!bindDtls(*endpoint, port)) {
            m_listenError = endpoint->socket->error();
            emit logLine(QStringLiteral("DTLS bind %1:%2 failed: %3")
                             .arg(address.toString())
                             .arg(port)
                             .arg(endpoint->socket->errorString()));
            delete endpoint->socket;
            return false;
        }
        // With port 0 the system picks a port for the first address, and the remaining addresses
        // are then bound to that same number, so one port serves the whole list.
        port = endpoint->socket->localPort();
        // The endpoint is held by a unique_ptr, so this raw pointer stays good when the container
        // grows. The connection ends with the socket, which close() deletes along with the
        // endpoint.
        DtlsEndpoint *raw = endpoint.get();
        connect(endpoint->socket, &QUdpSocket::readyRead, this,
                [this, raw] { dtlsReadyRead(raw); });
        dtlsEndpoints.push_back(std::move(endpoint));
    }
    m_dtlsPort = port;
    return true;
}

bool StandInRelay::listenTcp(const QList<QHostAddress> &addresses, quint16 port)
{
    for (const QHostAddress &address : addresses) {
        if (!isLoopback(address)) {
            m_listenError = QAbstractSocket::UnsupportedSocketOperationError;
            return false;
        }
        auto *server = new QTcpServer(this);
        if (!server->listen(address, port)) {
            m_listenError = server->serverError();
            emit logLine(QStringLiteral("TCP listen %1:%2 failed: %3")
                             .arg(address.toString())
                             .arg(port)
                             .arg(server->errorString()));
            delete server;
            return false;
        }
        // As with DTLS, a port chosen by the system for the first address is asked for on the
        // others too.
        port = server->serverPort();
        connect(server, &QTcpServer::newConnection, this,
                [this, server] { tcpNewConnection(server, false); });
        // Kept in the list so that close() deletes it; data channel servers opened for a dock join
        // the same list.
        tcpServers.append(server);
    }
    m_tcpPort = port;
    return true;
}

// Ends the project side and forgets which project each client had chosen. The records of received
// messages and answers stay readable afterwards, and the client server with its connections is not
// touched here.
void StandInRelay::close()
{
    // The closing alert has to go out while both the session and its socket exist, so the sessions
    // are shut down and cleared before the socket is deleted.
    for (auto &endpoint : dtlsEndpoints) {
        for (auto &session : endpoint->sessions)
            if (session->dtls->isConnectionEncrypted())
                session->dtls->shutdown(endpoint->socket);
        endpoint->sessions.clear();
        delete endpoint->socket;
    }
    dtlsEndpoints.clear();
    toManager = nullptr;
    managerSocket.clear();
    // The watches are children of the relay and would outlive the table; one that fired later
    // would report a project that is no longer there.
    for (const Project &project : qAsConst(projects))
        delete project.watch;
    projects.clear();
    dockOrder.clear();
    clientProject.clear();
    partial.clear();
    inOrder.clear();
    sweepTimer->stop();
    lastSweepUs = -1;
    // Read rounds put off by dtlsReadyRead and results still on their way from the workers carry
    // the number they started with. Raising it here makes them drop out instead of acting on
    // endpoints opened afterwards.
    ++generation;
    // Accepted sockets are children of their server, so they have to be let go before the servers
    // are deleted; otherwise the table would hold pointers to destroyed sockets.
    dropTcpConnections();
    qDeleteAll(tcpServers);
    tcpServers.clear();
}

int StandInRelay::count(qint8 code) const
{
    int n = 0;
    for (const Received &r : received)
        n += r.code == code ? 1 : 0;
    return n;
}

int StandInRelay::encryptedSessions() const
{
    int n = 0;
    for (const auto &endpoint : dtlsEndpoints)
        for (const auto &session : endpoint->sessions)
            n += session->dtls->isConnectionEncrypted() ? 1 : 0;
    return n;
}

// Any identity is written down and answered with the same key. Whether the two sides agree is
// found out by the handshake itself, which fails when the peer's key differs.
void StandInRelay::pskRequired(QSslPreSharedKeyAuthenticator *auth)
{
    identities.append(auth->identity());
    auth->setPreSharedKey(preSharedKey);
}

// Reads at most readBatch datagrams in one go and feeds each to the session of its sender, which
// is told by address and port. Depending on the session's state a datagram opens it, advances its
// handshake, closes it or carries data.
void StandInRelay::dtlsReadyRead(DtlsEndpoint *endpoint)
{
    QUdpSocket *socket = endpoint->socket;
    for (int batch = 0; socket->hasPendingDatagrams(); ++batch) {
        if (batch == readBatch) {
            // The rest in a later round, once the event loop has served the others.
            const quint64 now = generation;
            // The endpoint may be gone when the timer fires, so its pointer is only compared with
            // those still listed. The generation is compared too, because a new endpoint could lie
            // at the same address after a close.
            QTimer::singleShot(0, this, [this, endpoint, now] {
                for (const auto &e : dtlsEndpoints)
                    if (e.get() == endpoint && generation == now)
                        dtlsReadyRead(endpoint);
            });
            return;
        }
        const qint64 size = socket->pendingDatagramSize();
        // The buffer holds at least one byte, so that a datagram without content is still taken
        // from the socket. Its read returns 0 and the loop goes on to the next one.
        QByteArray datagram(int(qMax<qint64>(size, 1)), Qt::Uninitialized);
        QHostAddress peer;
        quint16 peerPort = 0;
        const qint64 read =
            socket->readDatagram(datagram.data(), datagram.size(), &peer, &peerPort);
        if (read <= 0)
            continue;
        datagram.resize(int(read));
        Session *session = nullptr;
        for (auto &s : endpoint->sessions)
            if (s->peer == peer && s->peerPort == peerPort)
                session = s.get();
        if (!session) {
            // A new sender first gets a cookie and has to repeat its hello with it. Until then
            // verifyClient returns false and no session is made; the hello that passes goes
            // straight on to doHandshake below.
            if (!endpoint->verifier->verifyClient(socket, datagram, peer, peerPort))
                continue;
            auto fresh = std::make_unique<Session>();
            fresh->dtls = std::make_unique<QDtls>(QSslSocket::SslServerMode);
            QSslConfiguration config = DtlsPsk::configuration();
            config.setPreSharedKeyIdentityHint(DtlsPsk::identityHint());
            fresh->dtls->setDtlsConfiguration(config);
            fresh->dtls->setPeer(peer, peerPort);
            fresh->peer = peer;
            fresh->peerPort = peerPort;
            connect(fresh->dtls.get(), &QDtls::pskRequired, this, &StandInRelay::pskRequired);
            session = fresh.get();
            endpoint->sessions.push_back(std::move(fresh));
        }
        QDtls *dtls = session->dtls.get();
        // Datagrams only feed the handshake until the connection is encrypted; the one that
        // completes it is not read as data either.
        if (!dtls->isConnectionEncrypted()) {
            if (!dtls->doHandshake(socket, datagram))
                emit logLine(QStringLiteral("handshake error: ") + dtls->dtlsErrorString());
            continue;
        }
        const QByteArray plain = dtls->decryptDatagram(socket, datagram);
        // The peer has closed the session. Its queued messages are skipped later because findLive
        // no longer finds it, and its partial messages are given up by the sweep. A project docked
        // through it is not ended here; that is left to its watch.
        if (dtls->dtlsError() == QDtlsError::RemoteClosedConnectionError) {
            for (auto it = endpoint->sessions.begin(); it != endpoint->sessions.end(); ++it)
                if (it->get() == session) {
                    endpoint->sessions.erase(it);
                    break;
                }
            continue;
        }
        // A datagram that yields no plain text has nothing to hand on, whatever the reason.
        if (!plain.isEmpty())
            handleDatagram(endpoint, session, plain);
    }
}

void StandInRelay::handleDatagram(DtlsEndpoint *endpoint, Session *session, const QByteArray &plain)
{
    if (datagrams.size() < recordedDatagrams)
        datagrams.append(plain);
    // Times are taken before anything is checked, so datagrams that turn out faulty, doubled or
    // are dropped by losePart count as arrivals too. Recording stops at maxArrivals.
    if (arrivalsUs.size() < size_t(maxArrivals))
        arrivalsUs.push_back(nowUs());
    DatagramPart read;
    const QString fault = readDatagramPart(plain, read);
    if (!fault.isEmpty()) {
        emit logLine(QStringLiteral("datagram dropped: %1").arg(fault));
        return;
    }
    if (read.part.count > 1) {
        takePart(endpoint, session, read);
        return;
    }
    const packetUdp &packet = read.packet;
    // Packet numbers come round again after 255, so the search runs from the newest answer
    // backwards and stops at the first with this number in this session.
    if (packet.code == 110 && packet.clientId == 0) {
        // An acknowledgement of one of its own messages (the latest with the number).
        for (auto it = answers.rbegin(); it != answers.rend(); ++it)
            if (it->session == session && it->packetNumber == packet.clientPN) {
                ++it->acknowledgements;
                break;
            }
    }
    // Even a message in one datagram takes its place in the client's queue: an earlier large one
    // may still be with a worker and has to go first. Messages that still lack parts hold no
    // place, so this one may overtake them.
    auto ready = std::make_shared<Delivery>();
    ready->endpoint = endpoint;
    ready->session = session;
    ready->header.code = packet.code;
    ready->header.subcode = packet.subcode;
    ready->header.clientPN = packet.clientPN;
    ready->header.clientId = packet.clientId;
    ready->head = PacketCodec::uncompress(read.part.data);
    ready->size = ready->head.size();
    ready->ready = true;
    inOrder[packet.clientId].push_back(ready);
    deliverInOrder(packet.clientId);
}

// Hands on messages from the front of the queue as long as they are ready. With A still being
// unpacked and B ready behind it, nothing happens until A's result arrives; that call then
// delivers both.
void StandInRelay::deliverInOrder(quint8 clientId)
{
    auto it = inOrder.find(clientId);
    if (it == inOrder.end())
        return;
    // A message handed on may close a session or the relay: each turn looks the queue up again.
    while (it != inOrder.end() && !it->empty() && it->front()->ready) {
        const std::shared_ptr<Delivery> next = it->front();
        // Taken off the queue before it is delivered, so that a call made from within the delivery
        // cannot hand it on a second time. The shared pointer keeps it alive meanwhile.
        it->pop_front();
        if (it->empty())
            inOrder.erase(it);
        DtlsEndpoint *liveEndpoint = nullptr;
        Session *liveSession = nullptr;
        // A message whose session has closed while it waited is dropped, and the queue moves on.
        if (findLive(next->endpoint, next->session, &liveEndpoint, &liveSession)) {
            const Received &h = next->header;
            deliver(next->endpoint, next->session, h.code, h.subcode, h.clientPN, h.clientId,
                    next->head, next->size, next->frame);
        }
        it = inOrder.find(clientId);
    }
}

// Collects the parts of a message and sets the time at which the missing ones are asked for again.
// The last missing part moves the message on to complete().
void StandInRelay::takePart(DtlsEndpoint *endpoint, Session *session, const DatagramPart &read)
{
    const packetUdp &packet = read.packet;
    const quint16 count = read.part.count;
    const quint16 number = read.part.number;
    Received header;
    header.code = packet.code;
    header.subcode = packet.subcode;
    header.clientPN = packet.clientPN;
    header.clientId = packet.clientId;
    // Lets a test lose chosen parts. The part vanishes before any state is touched, just as if it
    // had never arrived.
    if (losePart && losePart(header, number, count))
        return;
    // The session is part of the key, so that two managers using the same codes, packet number and
    // client number do not mix their parts.
    const QString key = QStringLiteral("%1/%2/%3/%4/%5")
                            .arg(quintptr(session))
                            .arg(packet.code)
                            .arg(packet.subcode)
                            .arg(packet.clientPN)
                            .arg(packet.clientId);
    const qint64 now = nowUs();
    auto it = partial.find(key);
    if (it != partial.end() && int(it->parts.size()) != count) {
        // Another message under the same header: the old one is given up.
        giveUp(key);
        it = partial.end();
    }
    if (it == partial.end()) {
        // Room is made by giving up the message begun first, found by the lowest serial, and not
        // the one that has been silent longest.
        if (partial.size() >= maxPartialMessages) {
            QString oldest;
            quint64 serial = ~quint64(0);
            for (auto p = partial.cbegin(); p != partial.cend(); ++p)
                if (p->serial < serial) {
                    serial = p->serial;
                    oldest = p.key();
                }
            giveUp(oldest);
        }
        Partial fresh;
        fresh.endpoint = endpoint;
        fresh.session = session;
        fresh.header = header;
        fresh.parts.resize(count);
        fresh.in.resize(count);
        fresh.roundStartUs = now;
        fresh.roundAwaited = count;
        fresh.serial = ++partialSerial;
        it = partial.insert(key, std::move(fresh));
    }
    Partial &message = *it;
    message.pingTime = read.part.pingTime;
    message.interval = read.interval;
    message.lastPartUs = now;
    // A part that came before renews lastPartUs and its data, but changes neither the count nor
    // the deadline.
    if (!message.in[number]) {
        // The deadline by the manager's reassembly rule, within the current round.
        const qint64 ping = qMax<qint64>(50, read.part.pingTime) * 1000;
        const qint64 interval = qMax<qint64>(1, read.interval) * 1000;
        // The parts that came earlier in this round. The first part of a round starts its clock;
        // later ones measure the average gap since then, so a sender slower than its stated
        // interval gets more time.
        const qint64 before = message.filled - message.roundFilled;
        qint64 pace = interval;
        if (before <= 0)
            message.roundStartUs = now;
        else
            pace = qMax(interval, (now - message.roundStartUs) / before);
        message.in[number] = true;
        ++message.filled;
        // The parts the server has still to send: in the first round those above the highest
        // number in so far, in a round of parts asked for those of them still missing.
        qint64 ahead = 0;
        if (message.roundFilled == 0 && message.roundAwaited == count) {
            // Parts below the highest number seen count as lost in the first round and add no
            // waiting time. After part 4 of 10, five are still expected, whether or not part 3 has
            // come.
            message.highest = qMax(message.highest, int(number));
            ahead = count - 1 - message.highest;
        } else {
            ahead = qMax(0, message.roundAwaited - (message.filled - message.roundFilled));
        }
        // With 10 parts, an interval of 1 ms and a ping of 50 ms, part 0 arriving at time 0 sets
        // the deadline to 9 + 4 + 50 = 63 ms. If part 1 follows at 2 ms, the pace becomes 2 ms and
        // the deadline 2 + 8 * 2 + 4 + 50 = 72 ms.
        message.deadlineUs = now + ahead * pace + 4 * interval + ping;
    }
    message.parts[number] = read.part.data;
    if (message.filled < count) {
        // The sweep runs only while something is missing. Its last time is set along with the
        // start, so that the first sweep has something to measure its lateness from.
        if (!sweepTimer->isActive()) {
            sweepTimer->start();
            lastSweepUs = now;
        }
        return;
    }
    // Moved out and removed from the table first: complete() may deliver at once, and what follows
    // from that may change the table this reference points into.
    Partial whole = std::move(message);
    partial.erase(it);
    complete(std::move(whole));
}

// Joins the parts, unpacks them and queues the result. A message of few parts is worked on here, a
// larger one in a worker, with the same steps in both cases.
void StandInRelay::complete(Partial message)
{
    const Received h = message.header;
    auto parts = std::make_shared<std::vector<QByteArray>>(std::move(message.parts));
    // The client's frame is made where the payload is: the answers (106) but acknowledgements.
    const bool framed = h.code == 106 && h.subcode != 110;
    auto work = [parts, h, framed](QByteArray &head, int &size, QByteArray &frame) {
        QByteArray joined;
        qint64 total = 0;
        for (const QByteArray &p : *parts)
            total += p.size();
        joined.reserve(int(total));
        // Each part is released as soon as it has been appended, so that the parts and the joined
        // copy are not both held in full.
        for (QByteArray &p : *parts) {
            joined += p;
            p = QByteArray();
        }
        parts->clear();
        const QByteArray payload = PacketCodec::uncompress(joined);
        joined = QByteArray();
        size = payload.size();
        if (framed) {
            // What the project sent as subcode is the code the client sees, just as in toClient.
            // The frame carries the whole payload, while only its beginning is kept for the record
            // and the log.
            frame = packetTcp(h.subcode, 0, h.clientPN, h.clientId, payload).toFrame();
            head = payload.left(recordedPayloadBytes);
        } else {
            head = payload;
        }
    };
    // In the client's queue now, so that nothing the server sent it later overtakes it.
    auto slot = std::make_shared<Delivery>();
    slot->endpoint = message.endpoint;
    slot->session = message.session;
    slot->header = h;
    inOrder[h.clientId].push_back(slot);
    if (int(parts->size()) <= inlineParts) {
        work(slot->head, slot->size, slot->frame);
        slot->ready = true;
        deliverInOrder(h.clientId);
        return;
    }
    const quint64 now = generation;
    // The worker touches nothing but what it was given and its own buffers. The slot is filled in
    // the relay's thread by the queued call, so the queue needs no lock.
    workers->start([this, work, slot, now] {
        auto head = std::make_shared<QByteArray>();
        auto frame = std::make_shared<QByteArray>();
        int size = 0;
        work(*head, size, *frame);
        QMetaObject::invokeMethod(
            this,
            [this, slot, now, head, frame, size] {
                // A close meanwhile emptied the queues.
                if (generation != now)
                    return;
                slot->head = std::move(*head);
                slot->frame = std::move(*frame);
                slot->size = size;
                slot->ready = true;
                deliverInOrder(slot->header.clientId);
            },
            Qt::QueuedConnection);
    });
}

// Wraps the session in two functions for handleMessage. The first answers the project with a
// packet number of the relay's own and records the answer; the second passes on clients' packets
// with the numbers given and records nothing. The second is kept in the project after this call
// returns, which is why it looks the session up each time.
void StandInRelay::deliver(DtlsEndpoint *endpoint, Session *session, qint8 code, qint8 subcode,
                           quint8 clientPN, quint8 clientId, const QByteArray &payload,
                           int payloadSize, const QByteArray &clientFrame)
{
    handleMessage(
        false, endpoint->address.toString(), endpoint->socket->localPort(), endpoint->data, code,
        subcode, clientPN, clientId, payload,
        [this, endpoint, session](qint8 answerCode, const QByteArray &answer) {
            sendTo(endpoint, session, answerCode, answer);
        },
        [this, endpoint, session](qint8 c, qint8 sub, quint8 pn, quint8 id,
                                  const QByteArray &data) {
            // The session may have closed meanwhile.
            DtlsEndpoint *liveEndpoint = nullptr;
            Session *liveSession = nullptr;
            if (!findLive(endpoint, session, &liveEndpoint, &liveSession) ||
                !session->dtls->isConnectionEncrypted())
                return;
            for (const QByteArray &d : packetUdp(c, sub, pn, id, data).toDatagrams(1, 50))
                session->dtls->writeDatagramEncrypted(endpoint->socket, d);
        },
        session, payloadSize, clientFrame);
}

// Goes through the partial messages: asks again for what is overdue, gives up those that have been
// silent too long or whose session has ended, and stops the timer when none are left.
void StandInRelay::sweep()
{
    const qint64 now = nowUs();
    if (lastSweepUs >= 0) {
        // When the event loop was held up, parts may lie unread in the socket. A sweep that comes
        // 350 ms after the last one at an interval of 50 ms is 300 ms late, and if that exceeds
        // the slack, each message gets those 300 ms added.
        const qint64 lateUs = now - lastSweepUs - qint64(sweepTimer->interval()) * 1000;
        if (lateUs > qint64(lateSweepSlackMs) * 1000)
            for (Partial &message : partial) {
                message.deadlineUs += lateUs;
                message.lastPartUs += lateUs;
            }
    }
    lastSweepUs = now;
    // The loop works on a copy of the keys because giveUp() removes entries from the table; each
    // key is looked up again for the same reason.
    const QStringList keys = partial.keys();
    for (const QString &key : keys) {
        auto it = partial.find(key);
        if (it == partial.end())
            continue;
        Partial &message = *it;
        if (now - message.lastPartUs >= qint64(giveUpMs) * 1000) {
            giveUp(key);
            continue;
        }
        if (now < message.deadlineUs)
            continue;
        DtlsEndpoint *endpoint = nullptr;
        Session *session = nullptr;
        if (!findLive(message.endpoint, message.session, &endpoint, &session) ||
            !session->dtls->isConnectionEncrypted()) {
            giveUp(key);
            continue;
        }
        QStringList missing;
        // One request names at most maxAskedParts parts. The others stay missing and are named in
        // a later round.
        for (size_t n = 0; n < message.in.size() && missing.size() < maxAskedParts; ++n)
            if (!message.in[n])
                missing.append(QString::number(n));
        // Parts 3 and 7 missing make the list "3,7". It goes back under the message's own packet
        // and client number.
        const QByteArray list = missing.join(QLatin1Char(',')).toUtf8();
        for (const QByteArray &d :
             packetUdp(99, 0, message.header.clientPN, message.header.clientId, list)
                 .toDatagrams(1, 50))
            session->dtls->writeDatagramEncrypted(endpoint->socket, d);
        ++resendRequests;
        emit logLine(QStringLiteral("asked client %1's message for %2 of %3 parts again")
                         .arg(message.header.clientId)
                         .arg(missing.size())
                         .arg(message.parts.size()));
        // A new round of the rule: the parts asked for, the first of them due in 3P (and each
        // then as fast as the server sends them).
        const qint64 ping = qMax<qint64>(50, message.pingTime) * 1000;
        message.roundStartUs = now;
        message.roundFilled = message.filled;
        message.roundAwaited = missing.size();
        // Two parts asked for at a ping of 50 ms and an interval of 1 ms give 150 + 2 = 152 ms.
        // The first of them to arrive replaces this by the reckoning in takePart.
        message.deadlineUs = now + 3 * ping + qint64(missing.size()) * message.interval * 1000;
    }
    if (partial.isEmpty()) {
        sweepTimer->stop();
        lastSweepUs = -1;
    }
}

// The sender is not told. A part that still arrives afterwards finds no entry and begins the
// message anew.
void StandInRelay::giveUp(const QString &key)
{
    auto it = partial.find(key);
    if (it == partial.end())
        return;
    emit logLine(QStringLiteral("message %1/%2 to client %3 given up: %4 of %5 parts missing")
                     .arg(it->header.code)
                     .arg(it->header.subcode)
                     .arg(it->header.clientId)
                     .arg(int(it->parts.size()) - it->filled)
                     .arg(it->parts.size()));
    ++givenUp;
    partial.erase(it);
}

void StandInRelay::sendTo(DtlsEndpoint *endpoint, Session *session, qint8 code,
                          const QByteArray &payload)
{
    // The numbers run from 1 to 255 and start again at 1, so 0 is never given to an answer.
    session->lastNumber = quint8(session->lastNumber == 255 ? 1 : session->lastNumber + 1);
    Answer answer;
    answer.localAddress = endpoint->address.toString();
    answer.localPort = endpoint->socket->localPort();
    answer.code = code;
    answer.packetNumber = session->lastNumber;
    answer.payload = payload;
    // These two pointers serve to recognise the session later. They may outlive it and have to go
    // through findLive before they are followed.
    answer.endpoint = endpoint;
    answer.session = session;
    answers.append(answer);
    writeAnswer(endpoint, session, answer);
}

// Sends an answer under the number it already has and records nothing, so that repeatAnswer
// produces a true repetition and not a new message.
void StandInRelay::writeAnswer(DtlsEndpoint *endpoint, Session *session, const Answer &answer)
{
    const QList<QByteArray> datagrams =
        packetUdp(answer.code, 0, answer.packetNumber, 0, answer.payload).toDatagrams(1, 50);
    for (const QByteArray &d : datagrams)
        session->dtls->writeDatagramEncrypted(endpoint->socket, d);
}

// The pointers passed in are compared and not followed, so those kept in answers, deliveries,
// partial messages and links may be given even when their session has gone. The results are set
// only when true is returned.
bool StandInRelay::findLive(const DtlsEndpoint *endpoint, const Session *session,
                            DtlsEndpoint **liveEndpoint, Session **liveSession) const
{
    for (const auto &e : dtlsEndpoints)
        for (const auto &s : e->sessions)
            if (e.get() == endpoint && s.get() == session) {
                *liveEndpoint = e.get();
                *liveSession = s.get();
                return true;
            }
    return false;
}

QList<StandInRelay::Answer> StandInRelay::answersOf(qint8 code) const
{
    QList<Answer> list;
    for (const Answer &a : answers)
        if (code == 0 || a.code == code)
            list.append(a);
    return list;
}

QList<StandInRelay::Answer> StandInRelay::unacknowledged(qint8 code) const
{
    QList<Answer> list;
    // Heartbeat answers (102) are left out even when they are asked for by code. Code 0 looks at
    // all the others.
    for (const Answer &a : answersOf(code))
        if (a.code != 102 && a.acknowledgements == 0)
            list.append(a);
    return list;
}

// Only the newest matching answer is considered: if its session has ended, the result is false,
// even though an older one might still be reachable. An empty address matches any.
bool StandInRelay::repeatAnswer(const QString &localAddress, qint8 code)
{
    for (auto it = answers.crbegin(); it != answers.crend(); ++it) {
        if (it->code != code || (!localAddress.isEmpty() && it->localAddress != localAddress))
            continue;
        DtlsEndpoint *endpoint = nullptr;
        Session *session = nullptr;
        if (!findLive(it->endpoint, it->session, &endpoint, &session) ||
            !session->dtls->isConnectionEncrypted())
            return false;
        writeAnswer(endpoint, session, *it);
        return true;
    }
    return false;
}

// Makes the answer to a dock. Without a data channel it is the set answer unchanged; otherwise a
// listener is opened on the same address and its port added as text, for instance "TP":"40000"
// over TCP or "UP":"40000" over DTLS. If no port could be opened, the text is "0".
QByteArray StandInRelay::dockAnswerFor(bool overTcp, const QHostAddress &address)
{
    if (!dataChannel)
        return dockAnswer;
    quint16 port = 0;
    if (deadDataChannel) {
        // A port that was free a moment ago: nobody answers there.
        QUdpSocket probe;
        QTcpServer probeTcp;
        if (overTcp && probeTcp.listen(address, 0))
            port = probeTcp.serverPort();
        else if (!overTcp && probe.bind(address, 0))
            port = probe.localPort();
    } else if (overTcp) {
        auto *server = new QTcpServer(this);
        if (server->listen(address, 0)) {
            port = server->serverPort();
            // The flag marks connections of this server as data channels, whose hello attaches
            // them to a project and is not answered.
            connect(server, &QTcpServer::newConnection, this,
                    [this, server] { tcpNewConnection(server, true); });
            tcpServers.append(server);
        } else {
            delete server;
        }
    } else {
        auto endpoint = std::make_unique<DtlsEndpoint>();
        endpoint->address = address;
        endpoint->data = true;
        endpoint->socket = new QUdpSocket(this);
        endpoint->verifier = std::make_unique<QDtlsClientVerifier>();
        if (bindDtls(*endpoint, 0)) {
            port = endpoint->socket->localPort();
            DtlsEndpoint *raw = endpoint.get();
            connect(endpoint->socket, &QUdpSocket::readyRead, this,
                    [this, raw] { dtlsReadyRead(raw); });
            dtlsEndpoints.push_back(std::move(endpoint));
        } else {
            delete endpoint->socket;
        }
    }
    QJsonObject answer = QJsonDocument::fromJson(dockAnswer).object();
    answer.insert(overTcp ? QStringLiteral("TP") : QStringLiteral("UP"), QString::number(port));
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

// Takes messages from both transports. reply answers the sender now, link is kept for later
// packets to it, and origin is the session or socket, used only to recognise the sender. A
// negative payloadSize means that the payload is complete; otherwise payload may be just the
// beginning.
void StandInRelay::handleMessage(bool overTcp, const QString &localAddress, quint16 localPort,
                                 bool data, qint8 code, qint8 subcode, quint8 clientPN,
                                 quint8 clientId, const QByteArray &payload,
                                 const std::function<void(qint8, const QByteArray &)> &reply,
                                 const Link &link, const void *origin, int payloadSize,
                                 const QByteArray &clientFrame)
{
    Received r;
    r.overTcp = overTcp;
    r.localAddress = localAddress;
    r.localPort = localPort;
    r.code = code;
    r.subcode = subcode;
    r.clientId = clientId;
    r.clientPN = clientPN;
    r.payload = payload.left(recordedPayloadBytes);
    r.payloadSize = payloadSize < 0 ? payload.size() : payloadSize;
    received.append(r);
    // The login is masked before the cut to 200 characters, since a cut object would no longer
    // parse and would be shown as it is.
    emit logLine(QStringLiteral("%1 %2:%3 code %4 %5")
                     .arg(overTcp ? QStringLiteral("tcp") : QStringLiteral("dtls"), localAddress)
                     .arg(localPort)
                     .arg(code)
                     .arg(QString::fromUtf8(shownPayload(payload).left(200))));
    emit messageReceived(r);
    // Whatever a project sends tells that it lives.
    const Dock from = projectOf(origin);
    if (projects.contains(from))
        projects[from].watch->start(managerLostMs);

    switch (code) {
    case 100:
        // On a data channel the hello carries the name only and gets no answer; it makes the
        // channel the one the project's clients reach it through.
        if (!data && !silentHello.contains(localAddress))
            reply(100, helloByAddress.value(localAddress, helloAnswer));
        if (data) {
            bool named = false;
            const QString name = projectNamed(payload, true, &named);
            // The dock of that name still waiting for its data channel, else the latest.
            Dock dock = 0;
            // The newest dock comes first. Looking for one without a link lets two managers of the
            // same name each get their own data channel instead of sharing the latest dock.
            for (int i = dockOrder.size() - 1; i >= 0 && !dock; --i)
                if (projects.value(dockOrder.at(i)).name == name &&
                    !projects.value(dockOrder.at(i)).link)
                    dock = dockOrder.at(i);
            if (!dock)
                dock = dockNamed(name, false);
            auto project = projects.find(dock);
            if (project == projects.end()) {
                emit logLine(QStringLiteral("data channel hello of project %1, which has not "
                                            "docked: ignored")
                                 .arg(name));
                break;
            }
            project->link = link;
            project->overTcp = overTcp;
            // The control session stays among the origins, so messages through either one count
            // for this project. channel names the one whose closing ends it.
            project->origins.insert(origin);
            project->channel = origin;
            project->watch->start(managerLostMs);
            followLastDocked();
        }
        break;
    case 101: {
        reply(101, dockAnswerFor(overTcp, QHostAddress(localAddress)));
        bool named = false;
        const QString name = projectNamed(payload, false, &named);
        // A dock again through the same session is the same dock; a dock through another session
        // is a dock of its own, though its name be taken (another manager may serve a project
        // of that name): each keeps its clients, and the name reaches the latest.
        Dock dock = projectOf(origin);
        if (!dock)
            dock = nextDock++;
        Project &project = projects[dock];
        project.name = name;
        project.origins = {origin};
        // With a data channel the project cannot be reached by clients until the hello on that
        // channel has come; without one the docking session is the way itself.
        project.link = dataChannel ? Link() : link;
        project.overTcp = overTcp;
        project.channel = dataChannel ? nullptr : origin;
        project.tcpChannel.clear();
        if (!project.watch) {
            project.watch = new QTimer(this);
            project.watch->setSingleShot(true);
            // The timer keeps the dock number and not a reference, because the entry may have been
            // replaced or removed by the time it fires.
            connect(project.watch, &QTimer::timeout, this, [this, dock] {
                projectGone(dock, QStringLiteral("lost (nothing came for a while)"));
            });
        }
        project.watch->start(managerLostMs);
        // Docking again moves the project to the end, which makes it the latest for clients that
        // name none.
        dockOrder.removeAll(dock);
        dockOrder.append(dock);
        followLastDocked();
        break;
    }
    case 106:
        // A project answers its own clients only.
        if (!clientProject.contains(clientId) || clientProject.value(clientId) != from ||
            !projects.contains(from)) {
            emit logLine(QStringLiteral("an answer for client %1, which is not a client of the "
                                        "project that sent it: dropped")
                             .arg(clientId));
            break;
        }
        // Answers that came as datagrams bring their finished frame along. Those from TCP, and
        // acknowledgements, are framed by toClient.
        if (!clientFrame.isEmpty()) {
            for (auto it = clients.cbegin(); it != clients.cend(); ++it)
                if (it.value() == clientId) {
                    queueFrame(it.key(), clientFrame);
                    break;
                }
        } else {
            toClient(clientId, subcode, clientPN, payload);
        }
        // The notice that ends a session (kind 16 under packet number 0) spares the client the
        // relay's own, as long as it is the last the project sent it: notices of that kind
        // that a session outlives (the kind carries other notices too) are followed by more.
        if (subcode == 3 && clientPN == 0 && payload.startsWith("16||;"))
            told.insert(clientId);
        else if (subcode != 110)
            told.remove(clientId);
        break;
    case 103:
        if (projects.contains(from))
            projectGone(from, QStringLiteral("said goodbye"));
        break;
    case 108:
        if (projects.contains(from))
            projectClientList(from, payload);
        break;
    case 102:
        if (answerHeartbeat)
            reply(102, QByteArrayLiteral("102"));
        break;
    case 109:
        if (overTcp)
            reply(109, QByteArrayLiteral("109"));
        break;
    default:
        break;
    }
}

// Looks from the newest endpoint and session backwards. Data channels are opened after the control
// endpoints and are therefore found first. Sessions still in their handshake are passed over.
bool StandInRelay::latestSession(const QString &localAddress, DtlsEndpoint **endpoint,
                                 Session **session) const
{
    for (auto it = dtlsEndpoints.rbegin(); it != dtlsEndpoints.rend(); ++it) {
        if (!localAddress.isEmpty() && (*it)->address.toString() != localAddress)
            continue;
        for (auto s = (*it)->sessions.rbegin(); s != (*it)->sessions.rend(); ++s)
            if ((*s)->dtls->isConnectionEncrypted()) {
                *endpoint = it->get();
                *session = s->get();
                return true;
            }
    }
    return false;
}

// The bytes go out as one datagram exactly as given, without a header or number and without an
// entry in answers, so a test can send what the relay itself would not.
bool StandInRelay::sendRawDatagram(const QString &localAddress, const QByteArray &datagram)
{
    DtlsEndpoint *endpoint = nullptr;
    Session *session = nullptr;
    if (!latestSession(localAddress, &endpoint, &session))
        return false;
    session->dtls->writeDatagramEncrypted(endpoint->socket, datagram);
    return true;
}

bool StandInRelay::sendDatagramMessage(const QString &localAddress, qint8 code,
                                       const QByteArray &payload)
{
    DtlsEndpoint *endpoint = nullptr;
    Session *session = nullptr;
    if (!latestSession(localAddress, &endpoint, &session))
        return false;
    sendTo(endpoint, session, code, payload);
    return true;
}

void StandInRelay::tcpNewConnection(QTcpServer *server, bool data)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        // Frames are passed on as they come, as a relay does, not held for the acknowledgement
        // of the one before.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        TcpConnection connection;
        connection.socket = socket;
        connection.data = data;
        tcpConnections.insert(socket, connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { tcpReadyRead(socket); });
        // A socket that is not the project's channel may close without ending the project. That
        // holds for the control connection once the data channel has said hello; from then on the
        // watch and the channel decide.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            tcpConnections.remove(socket);
            // The socket is still emitting its signal here, so it must not be deleted directly.
            socket->deleteLater();
            const Dock dock = projectOf(socket);
            if (projects.contains(dock) && projects.value(dock).channel == socket)
                projectGone(dock, QStringLiteral("closed its connection"));
        });
    }
}

void StandInRelay::tcpReadyRead(QTcpSocket *socket)
{
    auto it = tcpConnections.find(socket);
    if (it == tcpConnections.end())
        return;
    // The bytes of a frame still on its way are a sign of life too: a frame that takes longer
    // than the watch on a slow link holds the project's heartbeats behind it.
    {
        const Dock dock = projectOf(socket);
        if (projects.contains(dock))
            projects[dock].watch->start(managerLostMs);
    }
    QByteArray body;
    for (;;) {
        // pending belongs to the connection and carries the reading state over to the next call
        // when a frame has arrived only in part.
        const FrameReader::Status status = FrameReader::readFrame(*socket, it->pending, body);
        if (status == FrameReader::Status::Incomplete)
            return;
        if (status == FrameReader::Status::Invalid) {
            // The abort emits disconnected, whose handler clears the table entry and ends the
            // project if this was its channel.
            socket->abort();
            return;
        }
        QDataStream in(body);
        in.setVersion(QDataStream::Qt_5_2);
        packetTcp packet;
        in >> packet;
        // A frame without the right magic is skipped, and reading goes on with the next; the
        // connection stays open.
        if (!packet.hasValidMagic())
            continue;
        const bool data = it->data;
        // Handling a message emits signals, and whoever receives them may drop this socket. The
        // guarded pointer tells that afterwards and also inside the link, which outlives this
        // call.
        QPointer<QTcpSocket> guarded(socket);
        handleMessage(
            true, socket->localAddress().toString(), socket->localPort(), data, packet.code,
            packet.subcode, packet.clientPN, packet.clientId, packet.payload,
            [socket](qint8 code, const QByteArray &answer) {
                socket->write(packetTcp(code, 0, answer).toFrame());
                socket->flush();
            },
            [this, guarded](qint8 code, qint8 subcode, quint8 pn, quint8 id,
                            const QByteArray &payload) {
                if (!guarded || !tcpConnections.contains(guarded.data()))
                    return;
                guarded->write(packetTcp(code, subcode, pn, id, payload).toFrame());
                guarded->flush();
            },
            socket);
        // handleMessage knows the sender only as an untyped pointer, so the socket itself is
        // entered here, after a dock or a data hello has made it the channel. followLastDocked
        // then takes it over as managerSocket.
        if (guarded) {
            const Dock dock = projectOf(socket);
            if (projects.contains(dock) && projects.value(dock).channel == socket) {
                projects[dock].tcpChannel = socket;
                followLastDocked();
            }
        }
        // The message may have added or removed connections, so the old iterator is not used
        // again.
        it = tcpConnections.find(socket);
        if (it == tcpConnections.end())
            return;
    }
}

// Works on the connection of the project that docked last. True means that the bytes were handed
// to the system and the requested end was carried out.
bool StandInRelay::sendToManagerThenEnd(const QByteArray &bytes, ChannelEnd end)
{
    QTcpSocket *socket = managerSocket.data();
    if (!socket || !tcpConnections.contains(socket))
        return false;
    socket->write(bytes);
    // All of it in the system's hands before the end (loopback takes it at once).
    while (socket->bytesToWrite() > 0)
        if (!socket->waitForBytesWritten(1000))
            return false;
    if (end == ChannelEnd::None)
        return true;
    // Only the sending direction is closed: the manager sees the end of the stream, while the
    // relay can still read what it sends.
    if (end == ChannelEnd::HalfClose)
        return ::shutdown(int(socket->socketDescriptor()), SHUT_WR) == 0;
    // Removed and disconnected from the relay before the abort, so the handler for closed
    // connections does not run. The project stays docked until its watch runs out, and its link
    // does nothing meanwhile.
    tcpConnections.remove(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    return true;
}

bool StandInRelay::sendRawTcp(const QString &localAddress, const QByteArray &bytes)
{
    for (auto it = tcpConnections.begin(); it != tcpConnections.end(); ++it)
        if (localAddress.isEmpty() || it.key()->localAddress().toString() == localAddress) {
            it.key()->write(bytes);
            it.key()->flush();
            return true;
        }
    return false;
}

// The table is emptied and the signals are cut before the aborts, so that no project is reported
// as gone from here; those still docked are left to their watches.
void StandInRelay::dropTcpConnections()
{
    const QList<QTcpSocket *> sockets = tcpConnections.keys();
    tcpConnections.clear();
    for (QTcpSocket *socket : sockets) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

// --- Clients ----------------------------------------------------------------------------------

bool StandInRelay::listenClients(const QHostAddress &address, quint16 port)
{
    if (!isLoopback(address)) {
        m_listenError = QAbstractSocket::UnsupportedSocketOperationError;
        return false;
    }
    if (!clientServer) {
        clientServer = new QTcpServer(this);
        connect(clientServer, &QTcpServer::newConnection, this, &StandInRelay::clientConnection);
    }
    if (!clientServer->listen(address, port)) {
        m_listenError = clientServer->serverError();
        return false;
    }
    m_clientPort = clientServer->serverPort();
    return true;
}

QList<quint8> StandInRelay::clientIds() const
{
    QList<quint8> ids = clients.values();
    std::sort(ids.begin(), ids.end());
    return ids;
}

// toManager is empty as long as no docked project has a link; nothing is sent then and the result
// is false.
bool StandInRelay::sendToManager(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                                 const QByteArray &payload)
{
    if (!toManager)
        return false;
    toManager(code, subcode, clientPN, clientId, payload);
    return true;
}

void StandInRelay::clientConnection()
{
    while (QTcpSocket *socket = clientServer->nextPendingConnection()) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Numbers keep rising, so one just freed is not given out again at once. After 255 the
        // count wraps to 0 and skips to 3, the lowest number a client can have. Numbers in use are
        // passed over.
        quint8 id = nextClientId;
        while (clientIds().contains(id) || id < 3)
            id = quint8(id + 1);
        nextClientId = quint8(id + 1);
        clients.insert(socket, id);
        clientPending.insert(socket, 0);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { clientReadyRead(socket); });
        // Each time the socket has written something, pump() refills it from the client's outbox.
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { pump(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { clientGone(socket); });
        emit logLine(QStringLiteral("client %1 connected").arg(id));
    }
}

void StandInRelay::clientReadyRead(QTcpSocket *socket)
{
    QByteArray body;
    for (;;) {
        // Looked up on each turn, because handling the previous frame may have closed this
        // connection and removed its entry.
        if (!clients.contains(socket))
            return;
        qint32 &pending = clientPending[socket];
        const FrameReader::Status status = FrameReader::readFrame(*socket, pending, body);
        if (status == FrameReader::Status::Incomplete)
            return;
        if (status == FrameReader::Status::Invalid) {
            socket->abort();
            return;
        }
        QDataStream in(body);
        in.setVersion(QDataStream::Qt_5_2);
        packetTcp packet;
        in >> packet;
        if (!packet.hasValidMagic())
            continue;
        const quint8 id = clients.value(socket);
        // Turned away, or its project gone: nothing more of it goes on.
        if (closing.contains(socket) && !clientProject.contains(id))
            continue;
        if (!clientProject.contains(id)) {
            // The project the client reaches from now on: the one its login names, else the
            // one that docked last.
            bool named = false;
            const QString name =
                packet.code == 2 ? projectNamed(packet.payload, false, &named) : QString();
            // A null name stands for any project, so a client whose first packet names none gets
            // the one that docked last. Only projects that have a link are considered.
            const Dock dock = named ? dockNamed(name, true) : dockNamed(QString(), true);
            if (named && !dock) {
                QStringList docked;
                for (Dock other : qAsConst(dockOrder))
                    if (projects.value(other).link && !docked.contains(projects.value(other).name))
                        docked.append(projects.value(other).name);
                const QString text =
                    QStringLiteral("16||;No project %1 is docked at the relay (docked: %2)")
                        .arg(name, docked.isEmpty() ? QStringLiteral("none")
                                                    : docked.join(QStringLiteral(", ")));
                emit logLine(QStringLiteral("client %1 asked for project %2, which is not "
                                            "docked")
                                 .arg(id)
                                 .arg(name));
                // The reason is queued and marked as told before endClients runs. That way the
                // client gets this text alone, and its connection closes once the text has left.
                queueFrame(socket, packetTcp(3, 0, 0, id, text.toUtf8()).toFrame());
                told.insert(id);
                endClients({id});
                continue;
            }
            // The packet is lost but the client stays connected and unbound, so its next packet
            // makes a new attempt.
            if (!dock) {
                emit logLine(QStringLiteral("client %1: no project server docked").arg(id));
                continue;
            }
            // The choice holds for the whole connection; a later login naming another project does
            // not change it.
            clientProject.insert(id, dock);
            emit logLine(QStringLiteral("client %1 reaches project %2")
                             .arg(id)
                             .arg(projects.value(dock).name));
        }
        // The project may have docked again and still be waiting for its data channel, in which
        // case it has no link.
        const auto project = projects.constFind(clientProject.value(id));
        if (project == projects.constEnd() || !project->link) {
            emit logLine(QStringLiteral("client %1: its project is not docked").arg(id));
            continue;
        }
        // Copied, because the calls below can lead to changes in the project table.
        const Link link = project->link;
        const bool overTcp = project->overTcp;
        const bool goodbye = packet.code == 105;
        if (packet.code == 2) {
            // From now until the project lists this client, a client list without it does not end
            // it: such a list may have been sent before the login arrived.
            loggingIn.insert(id);
            told.remove(id);
        }
        // A client's code travels as the subcode of a 107: code 5 becomes 107/5. A goodbye to a
        // project on TCP is the exception and goes as 105/105, while over DTLS it becomes 107/105.
        if (goodbye && overTcp)
            link(105, 105, packet.clientPN, id, packet.payload);
        else
            link(107, packet.code, packet.clientPN, id, packet.payload);
        // Over DTLS the relay acknowledges the client's packet itself.
        if (!overTcp && packet.code != 2 && !goodbye && packet.code != 112)
            toClient(id, 110, 0, QByteArrayLiteral("110"));
    }
}

QStringList StandInRelay::dockedProjects() const
{
    QStringList names;
    for (Dock dock : dockOrder)
        names.append(projects.value(dock).name);
    return names;
}

// Matches the docking session as well as the data channel. 0 means that the sender belongs to no
// docked project.
StandInRelay::Dock StandInRelay::projectOf(const void *origin) const
{
    if (!origin)
        return 0;
    for (auto it = projects.cbegin(); it != projects.cend(); ++it)
        if (it->origins.contains(origin))
            return it.key();
    return 0;
}

// Goes from the latest dock backwards, so the newest of several projects with one name wins. With
// reachable set, those without a link are passed over. Returns 0 when none fits.
StandInRelay::Dock StandInRelay::dockNamed(const QString &name, bool reachable) const
{
    for (int i = dockOrder.size() - 1; i >= 0; --i) {
        const Project project = projects.value(dockOrder.at(i));
        if ((name.isNull() || project.name == name) && (project.link || !reachable))
            return dockOrder.at(i);
    }
    return 0;
}

QList<quint8> StandInRelay::clientsOf(Dock dock) const
{
    QList<quint8> ids;
    for (quint8 id : clientIds())
        if (clientProject.value(id) == dock)
            ids.append(id);
    return ids;
}

// Points the shortcuts toManager, managerOverTcp and managerSocket at the latest project that has
// a link, and clears them when there is none. It has to run after each change to the dock order, a
// link or a channel socket.
void StandInRelay::followLastDocked()
{
    toManager = nullptr;
    managerOverTcp = false;
    managerSocket.clear();
    for (int i = dockOrder.size() - 1; i >= 0; --i) {
        const Project &project = projects[dockOrder.at(i)];
        if (!project.link)
            continue;
        toManager = project.link;
        managerOverTcp = project.overTcp;
        managerSocket = project.tcpChannel;
        return;
    }
}

// Takes a project out of the tables and ends its clients. What is needed afterwards is copied
// first, since erasing the entry invalidates the iterator.
void StandInRelay::projectGone(Dock dock, const QString &why)
{
    const auto it = projects.find(dock);
    if (it == projects.end())
        return;
    const bool reached = bool(it->link);
    const QString name = it->name;
    // This may run inside the timeout of that very timer, so it is deleted only when control
    // returns to the event loop.
    it->watch->deleteLater();
    projects.erase(it);
    dockOrder.removeAll(dock);
    followLastDocked();
    if (!reached)
        return;
    emit logLine(QStringLiteral("project %1 %2").arg(name, why));
    const QList<quint8> ids = clientsOf(dock);
    // The binding goes before the clients are ended: packets that still arrive from a connection
    // being closed are then ignored by clientReadyRead.
    for (quint8 id : ids)
        clientProject.remove(id);
    endClients(ids);
}

// Ends clients that the project listed before and now leaves out. After "3,5" a list of "3" ends
// client 5, while a client 6 that was never listed is left alone. An empty list ends each one
// listed before, unless it is logging in.
void StandInRelay::projectClientList(Dock dock, const QByteArray &payload)
{
    const QJsonObject list = QJsonDocument::fromJson(payload).object();
    QSet<quint8> named;
    const QStringList ids =
        list.value(QStringLiteral("CI")).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
    // An entry that is not a number becomes 0, which no client has, and is sorted out below.
    for (const QString &id : ids)
        named.insert(quint8(id.toUInt()));
    // Only its own clients: a list naming another project's clients changes nothing of them.
    const QList<quint8> own = clientsOf(dock);
    for (auto id = named.begin(); id != named.end();)
        id = own.contains(*id) ? std::next(id) : named.erase(id);
    QSet<quint8> &listed = projects[dock].listed;
    QList<quint8> dropped;
    for (quint8 id : qAsConst(listed))
        if (!named.contains(id) && !loggingIn.contains(id) && own.contains(id))
            dropped.append(id);
    // Being listed completes the login; from here on, leaving the client out ends it.
    for (quint8 id : qAsConst(named))
        loggingIn.remove(id);
    // Stored before the clients are ended, since their connections may close at once and
    // clientGone then removes their numbers from this set.
    listed = named;
    endClients(dropped);
}

// Ends the sessions of the given clients, each once. A client that the project has already told
// why gets no second notice, and what is still waiting in its outbox goes out first.
void StandInRelay::endClients(const QList<quint8> &ids)
{
    const QByteArray notice = QByteArrayLiteral("16||;The relay has ended the session");
    // A connection with nothing left to send closes at once, and leaves the table meanwhile.
    const QList<QTcpSocket *> sockets = clients.keys();
    for (QTcpSocket *socket : sockets) {
        if (!clients.contains(socket))
            continue;
        const quint8 id = clients.value(socket);
        if (!ids.contains(id) || closing.contains(socket))
            continue;
        endedClients.append(id);
        emit logLine(QStringLiteral("client %1 ended").arg(id));
        // The mark has to be set before pump() runs, directly or through queueFrame, because
        // pump() closes only marked connections whose outbox is empty.
        closing.insert(socket);
        if (!told.contains(id))
            queueFrame(socket, packetTcp(3, 0, 0, id, notice).toFrame());
        else
            pump(socket);
    }
}

// Clears what is known of a client whose connection has closed, and tells its project unless the
// relay ended the session itself.
void StandInRelay::clientGone(QTcpSocket *socket)
{
    const quint8 id = clients.take(socket);
    clientPending.remove(socket);
    outboxes.remove(socket);
    // A session the relay ended itself: the project has left it out already, or is gone.
    const bool endedHere = closing.remove(socket);
    // Its project; one that sent nothing yet counts for the project that docked last.
    const bool chose = clientProject.contains(id);
    const Dock dock = clientProject.take(id);
    // The number will be given to another client some day and must not count as already listed
    // then.
    for (Project &project : projects)
        project.listed.remove(id);
    told.remove(id);
    loggingIn.remove(id);
    socket->deleteLater();
    emit logLine(QStringLiteral("client %1 gone").arg(id));
    if (endedHere)
        return;
    Link link = toManager;
    bool overTcp = managerOverTcp;
    QList<quint8> remaining = clientIds();
    if (chose) {
        const auto project = projects.constFind(dock);
        if (project == projects.constEnd())
            return;
        link = project->link;
        overTcp = project->overTcp;
        remaining = clientsOf(dock);
    }
    if (!link)
        return;
    // A project on TCP is told who left. One on DTLS gets the list of those who remain: if client
    // 4 of 3, 4 and 5 leaves, the list is "3,5", and it is empty when the last one goes.
    if (overTcp) {
        link(105, 105, 0, id, QByteArray());
        return;
    }
    QStringList ids;
    for (quint8 other : remaining)
        ids.append(QString::number(other));
    link(108, 0, 0, 0, ids.join(QLatin1Char(',')).toUtf8());
}

// Frames a payload for one client and queues it; a number that no client has any more is silently
// passed over. An acknowledgement has its packet number and text replaced by fixed ones, whatever
// the project sent.
void StandInRelay::toClient(quint8 clientId, qint8 code, quint8 clientPN, const QByteArray &payload)
{
    for (auto it = clients.cbegin(); it != clients.cend(); ++it) {
        if (it.value() != clientId)
            continue;
        // The server's acknowledgement of a TCP packet: code 110 with packet number 0.
        const bool ack = code == 110;
        queueFrame(it.key(), packetTcp(code, 0, ack ? 0 : clientPN, clientId,
                                       ack ? QByteArrayLiteral("110") : payload)
                                 .toFrame());
        return;
    }
}

void StandInRelay::queueFrame(QTcpSocket *socket, const QByteArray &frame)
{
    outboxes[socket].frames.push_back(frame);
    pump(socket);
}

// Moves a client's waiting frames to its socket in chunks. It is called when a frame is queued,
// when the socket has written bytes and when a session is ended, so an outbox never waits without
// something to restart it.
void StandInRelay::pump(QTcpSocket *socket)
{
    // A write may report written bytes at once, which calls back here: that round is this one.
    if (pumping)
        return;
    pumping = true;
    // Chunks while the connection has taken what it was given: a large answer never waits
    // whole in the socket's buffer, nor holds the thread while it is copied there. The socket
    // writes them from the event loop.
    for (;;) {
        auto it = outboxes.find(socket);
        if (it == outboxes.end())
            break;
        if (it->frames.empty()) {
            outboxes.erase(it);
            break;
        }
        // Enough is waiting in the socket already; its bytesWritten signal calls back for more.
        if (socket->bytesToWrite() >= chunkBytes)
            break;
        // This copy shares the frame's data and keeps it alive for the write below, even after the
        // frame has been taken off the queue.
        const QByteArray frame = it->frames.front();
        // A frame of two and a half chunks goes out in three writes, at offsets of 0, 1 and 2
        // chunks; the last is shorter and resets the offset for the next frame.
        const int n = qMin(chunkBytes, frame.size() - it->offset);
        const int offset = it->offset;
        if (offset + n == frame.size()) {
            it->frames.pop_front();
            it->offset = 0;
            // A large answer went out in many small parts: their pages go back to the system
            // (a walk of the heaps, in a worker), once the socket has its last chunk.
            if (frame.size() >= 1024 * 1024)
                workers->start([] { MemoryPolicy::releaseFreedMemory(); });
        } else {
            it->offset += n;
        }
        socket->write(frame.constData() + offset, n);
    }
    pumping = false;
    // A connection whose session the relay ended closes once what it was sent has left.
    if (closing.contains(socket) && !outboxes.contains(socket))
        socket->disconnectFromHost();
}
