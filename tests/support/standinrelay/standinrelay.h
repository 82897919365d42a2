#pragma once

// A stand-in for the relay server, for tests (in process) and for tools/zidorelay (a program):
// DTLS endpoints with the pre-shared key on several loopback addresses sharing one port, and a
// TCP variant with length-prefixed frames. It answers the hello (code 100) with a configured
// integer text, the dock (101) with configured JSON, and the heartbeat (102); it can open a
// separate data channel ("UP" over DTLS, "TP" over TCP) and put its port into the dock answer.
// Everything it receives is recorded; tests may also send it raw datagrams or frames, so a
// project server meets bad input on demand.
//
// Clients: with listenClients it also takes stand-in clients on a TCP port of its own (the
// frames of the LAN TCP transport). Each connection gets a client id (3, 4, ...); its packets go
// to the docked project server wrapped in code 107 with the client's code in the subcode (a
// goodbye as 107/105 over DTLS, as 105 over TCP), and a closed connection is reported with the
// remaining ids (108 over DTLS, a goodbye over TCP). The server's answers (106, the answer's
// code in the subcode) reach the connection their id names as plain frames; an acknowledgement
// (subcode 110) arrives as code 110 with packet number 0, as from a LAN server. Over DTLS the
// relay acknowledges each client packet itself. Multi-part messages of the server are put
// together before they are read (below).
// Projects. Several project servers may dock at once, each known by the name its dock carries
// ("N"); the one docked is the session that sent the dock (or, with a data channel, the hello
// of that channel). A client reaches the project that its login names (the key "N" of the login
// object, as the hellos and docks name a project; the stand-in client sends it with --project)
// and stays with it; a login naming none reaches the project that docked last. A login naming
// a project that is not docked ends the client's session at once with a notice that says so
// and names the projects docked. A project's answers reach only its own clients. Each dock
// through a session of its own counts on its own, though another has its name (another manager
// may serve a project of that name): each keeps its clients, and the name reaches the latest
// of them still docked.
//
// Session ends. The relay ends its clients' sessions itself, each with the notice that ends a
// session (code 3, "16||;" and a text) and then the close of its connection: every client of a
// project when that project says goodbye (103) or closes its TCP connection, or when nothing came
// from it for managerLostMs (lost; over TCP the bytes of a frame still arriving count); a client
// that a client list of its project (108, "CI") named before and no longer names, unless it has
// sent a login since (a login over its session ends that session, and it logs in anew on its
// connection).
// A client whose last message from the project (acknowledgements aside) was such a notice under
// packet number 0 gets no second one; its connection closes all the same. A notice of that kind
// that more messages followed was not the session's end and spares nothing.
//
// Large messages. A message of the server may have up to 65535 parts, as the protocol allows;
// its DTLS sockets ask for a receive buffer of receiveBufferBytes, so that a burst of the
// server's datagrams is not lost while the relay is busy. Reading serves at most readBatch
// datagrams, then returns to the event loop. The parts of a message wait per session and header;
// states of one such message:
//   collecting  some parts in; each part moves its deadline by the manager's reassembly rule
//               (P the part's ping time, at least 50 ms, I its send interval, at least 1 ms, R
//               those in before the part, E the ms since the first of them, A the parts the
//               server has still to send: now + A * pace + 4I + P, pace I while R = 0, else the
//               larger of I and E/R; A is the parts above the highest number in so far)
//   asking      the deadline passed with parts missing: a resend request (code 99, the message's
//               packet number and client id, the missing part numbers, at most maxAskedParts of
//               them) went to the session; the first of them is due in 3P and the time they
//               take at I, then the rule goes on over the parts asked for (A: those of them
//               still missing), and asks again at its deadline
//   complete    the last part came: the parts leave the table; a message of more than
//               inlineParts parts is joined, uncompressed and framed for its client by a worker
//               thread, and handed on from the relay's thread once done (a session closed
//               meanwhile gets nothing); a smaller one at once. Each client's messages (by
//               the header's client id), single-part ones too, are handed on in the order the
//               server sent them: one that completes while an earlier one is still joined
//               waits behind it
//   given up    no part for giveUpMs (or the table is full, maxPartialMessages, and a new one
//               comes: the oldest): one log line, the parts freed
// A sweep that comes late (a busy machine, a long turn of the relay's thread) is the relay's own
// delay, not the server's: what came meanwhile is still unread, so every deadline and silence
// moves on by the time the sweep is late (beyond lateSweepSlackMs).
// Frames to a client leave in chunks of chunkBytes as its connection takes them, so that a large
// answer never holds the relay's thread, and its memory is freed once written. What it records
// is bounded: the first recordedDatagrams datagrams, the payloads of messages cut to
// recordedPayloadBytes, the arrival times of at most maxArrivals datagrams.
//
// Its own DTLS messages (the hello, dock and heartbeat answers, sendDatagramMessage) carry a
// packet number of their own session (1, 2, ..., 255, 1, ...), and the acknowledgements that
// come back (code 110, client id 0, that number, through the same session) are counted on them,
// so tests see which answers a project server left unacknowledged. repeatAnswer sends one
// again under its number, as a relay does that missed the acknowledgement.
//
// Only loopback addresses (127.0.0.0/8) are accepted for listening.

#include <QByteArray>
#include <QDtls>
#include <QDtlsClientVerifier>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

struct DatagramPart;
class QSslPreSharedKeyAuthenticator;
class QTcpServer;
class QTcpSocket;
class QUdpSocket;

class StandInRelay : public QObject
{
    Q_OBJECT
    struct DtlsEndpoint;
    struct Session;

public:
    // One message the relay received.
    struct Received
    {
        bool overTcp = false;
        QString localAddress; // the endpoint it reached
        quint16 localPort = 0;
        qint8 code = 0;
        qint8 subcode = 0;
        quint8 clientId = 0;
        quint8 clientPN = 0;
        QByteArray payload; // at most recordedPayloadBytes of it
        int payloadSize = 0;
    };

    explicit StandInRelay(QObject *parent = nullptr);
    ~StandInRelay() override;

    // The three addresses of the stand-in relay.
    static QList<QHostAddress> defaultAddresses();

    // Binds a DTLS endpoint on each address, all on one port (0: the system picks it for the
    // first address and the rest share it). False when an address is not loopback or a bind fails.
    bool listenDtls(const QList<QHostAddress> &addresses, quint16 port = 0);
    quint16 dtlsPort() const { return m_dtlsPort; }
    // The same for TCP.
    bool listenTcp(const QList<QHostAddress> &addresses, quint16 port = 0);
    quint16 tcpPort() const { return m_tcpPort; }
    void close();
    // The TCP port for stand-in clients (0: the system picks it).
    bool listenClients(const QHostAddress &address, quint16 port = 0);
    quint16 clientPort() const { return m_clientPort; }
    // Why the last listen call failed: the socket's error (AddressInUseError when the port is
    // taken, SocketAccessError when it needs privileges), or UnsupportedSocketOperationError
    // for an address that is not loopback.
    QAbstractSocket::SocketError listenError() const { return m_listenError; }
    // The ids of the connected clients.
    QList<quint8> clientIds() const;
    // Whether a project server has docked (its session is known).
    bool docked() const { return bool(toManager); }
    // The names of the projects docked, the one that docked last last.
    QStringList dockedProjects() const;
    // A message to the server that docked last with a client's header (code 107, 99, 108 ...).
    bool sendToManager(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                       const QByteArray &payload);

    // --- What it answers --------------------------------------------------------------------
    // The hello answer of every endpoint, unless helloByAddress names the endpoint's address.
    QByteArray helloAnswer = QByteArrayLiteral("1");
    QHash<QString, QByteArray> helloByAddress;
    // Endpoints (address texts) that never answer the hello.
    QSet<QString> silentHello;
    // The dock answer, sent as it stands (so it may be no JSON at all).
    QByteArray dockAnswer = QByteArrayLiteral("{}");
    // With a data channel the dock answer gains "UP" (DTLS) or "TP" (TCP) with the port of a
    // data endpoint opened on the docking address.
    bool dataChannel = false;
    // A data endpoint that accepts nothing (its port is given, but nobody listens there).
    bool deadDataChannel = false;
    bool answerHeartbeat = true;
    // The key of the DTLS endpoints.
    QByteArray preSharedKey;
    // The receive buffer its DTLS sockets ask for (the system may grant less).
    qint64 receiveBufferBytes = 4 * 1024 * 1024;
    // A message that got no part for so long is given up.
    int giveUpMs = 30000;
    int lateSweepSlackMs = 20;
    // Nothing from the docked project for so long: it is lost (its clients' sessions end).
    int managerLostMs = 30000;
    // Tests: true drops the part of a multi-part message as if lost on the way (its header in
    // `header`, the payload empty).
    std::function<bool(const Received &header, quint16 number, quint16 count)> losePart;

    static constexpr int readBatch = 256;
    static constexpr int maxAskedParts = 1000;
    static constexpr int maxPartialMessages = 64;
    static constexpr int inlineParts = 64;
    static constexpr int chunkBytes = 256 * 1024;
    static constexpr int recordedDatagrams = 1000;
    static constexpr int recordedPayloadBytes = 64 * 1024;
    static constexpr int maxArrivals = 1000000;

    // --- What it saw ------------------------------------------------------------------------
    QList<Received> received;
    // One of its own DTLS messages, with the acknowledgements it got.
    struct Answer
    {
        QString localAddress;
        quint16 localPort = 0;
        qint8 code = 0;
        quint8 packetNumber = 0;
        QByteArray payload;
        int acknowledgements = 0;
        // The endpoint and session it went through (repeatAnswer checks they still live).
        const DtlsEndpoint *endpoint = nullptr;
        const Session *session = nullptr;
    };
    QList<Answer> answers;
    // The answers of the code (every code when 0) that got no acknowledgement; heartbeat answers
    // (102) are not acknowledged and never count.
    QList<Answer> unacknowledged(qint8 code = 0) const;
    // The answers of the code (every code when 0), in the order sent.
    QList<Answer> answersOf(qint8 code) const;
    // The first recordedDatagrams decrypted datagrams, as they arrived.
    QList<QByteArray> datagrams;
    // When each decrypted datagram arrived (µs on a monotonic clock), the first maxArrivals.
    std::vector<qint64> arrivalsUs;
    // The most datagrams that arrived within any span of spanUs.
    int mostArrivalsWithin(qint64 spanUs) const;
    // Clients whose sessions the relay ended itself (its own notice or not), in order.
    QList<quint8> endedClients;
    // Resend requests (code 99) sent, messages given up, and multi-part messages waiting.
    int resendRequests = 0;
    int givenUp = 0;
    int partialMessages() const { return partial.size(); }
    // What the system granted the last DTLS socket bound (as it reports it), -1 when unknown.
    qint64 grantedReceiveBuffer() const { return receiveBufferGranted; }
    // PSK identities offered by the DTLS peers, in order.
    QList<QByteArray> identities;
    int count(qint8 code) const;
    int encryptedSessions() const;

    // --- Sending on demand ------------------------------------------------------------------
    // Encrypts the bytes as one datagram to the latest encrypted session at the local address
    // (any endpoint when empty). False when there is none.
    bool sendRawDatagram(const QString &localAddress, const QByteArray &datagram);
    // A message of the client protocol (every part) to that session.
    bool sendDatagramMessage(const QString &localAddress, qint8 code, const QByteArray &payload);
    // Sends the latest answer of the code at the local address (any endpoint when empty) again,
    // with its packet number. False when there is none or its session has closed.
    bool repeatAnswer(const QString &localAddress, qint8 code);
    // Raw bytes / a whole frame to the latest TCP connection at the local address.
    bool sendRawTcp(const QString &localAddress, const QByteArray &bytes);
    // Drops every TCP connection.
    void dropTcpConnections();
    // Raw bytes to the docked server's TCP channel, then the channel's end: none, closed at
    // once, or only the relay's sending side shut down (it still reads, records and forwards
    // the server's answers until the server closes). False when no server is docked over TCP
    // or the bytes could not be handed to the system.
    enum class ChannelEnd { None, CloseAtOnce, HalfClose };
    bool sendToManagerThenEnd(const QByteArray &bytes, ChannelEnd end);

signals:
    void messageReceived(StandInRelay::Received message);
    void logLine(QString line);

private:
    struct Session
    {
        std::unique_ptr<QDtls> dtls;
        QHostAddress peer;
        quint16 peerPort = 0;
        quint8 lastNumber = 0; // of its own messages
    };
    struct DtlsEndpoint
    {
        QUdpSocket *socket = nullptr;
        QHostAddress address;
        bool data = false;
        std::unique_ptr<QDtlsClientVerifier> verifier;
        std::vector<std::unique_ptr<Session>> sessions;
    };
    struct TcpConnection
    {
        QTcpSocket *socket = nullptr;
        qint32 pending = 0;
        bool data = false;
    };

    // The parts of one multi-part message of the server.
    struct Partial
    {
        DtlsEndpoint *endpoint = nullptr;
        Session *session = nullptr;
        Received header;
        std::vector<QByteArray> parts;
        std::vector<bool> in;
        int filled = 0;
        quint8 pingTime = 0;
        quint8 interval = 0;
        // The rule's round: its start (µs), the parts in and awaited then.
        qint64 roundStartUs = 0;
        int roundFilled = 0;
        int roundAwaited = 0;
        // The highest part number in during the first round (-1: none yet).
        int highest = -1;
        qint64 deadlineUs = 0;
        qint64 lastPartUs = 0;
        quint64 serial = 0; // the order messages started in
    };

    bool isLoopback(const QHostAddress &address) const;
    bool bindDtls(DtlsEndpoint &endpoint, quint16 port);
    qint64 nowUs() const;
    void takePart(DtlsEndpoint *endpoint, Session *session, const DatagramPart &read);
    void complete(Partial message);
    // A whole message of the server, waiting for its turn among its client's messages.
    struct Delivery
    {
        DtlsEndpoint *endpoint = nullptr;
        Session *session = nullptr;
        Received header;
        QByteArray head;
        int size = 0;
        QByteArray frame;
        bool ready = false; // joined (a worker may still be joining it)
    };
    // Hands on the client's ready messages at the head of its queue.
    void deliverInOrder(quint8 clientId);
    // Hands a whole message on (the relay's thread), with its client's frame when made already.
    void deliver(DtlsEndpoint *endpoint, Session *session, qint8 code, qint8 subcode,
                 quint8 clientPN, quint8 clientId, const QByteArray &payload, int payloadSize,
                 const QByteArray &clientFrame);
    void sweep();
    void giveUp(const QString &key);
    void queueFrame(QTcpSocket *socket, const QByteArray &frame);
    void pump(QTcpSocket *socket);
    void dtlsReadyRead(DtlsEndpoint *endpoint);
    void pskRequired(QSslPreSharedKeyAuthenticator *auth);
    void handleDatagram(DtlsEndpoint *endpoint, Session *session, const QByteArray &plain);
    using Link = std::function<void(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                                    const QByteArray &payload)>;
    // origin: the session (DTLS) or connection (TCP) the message came through.
    void handleMessage(bool overTcp, const QString &localAddress, quint16 localPort, bool data,
                       qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                       const QByteArray &payload,
                       const std::function<void(qint8, const QByteArray &)> &reply,
                       const Link &link, const void *origin, int payloadSize = -1,
                       const QByteArray &clientFrame = QByteArray());
    void clientConnection();
    void clientReadyRead(QTcpSocket *socket);
    void clientGone(QTcpSocket *socket);
    void toClient(quint8 clientId, qint8 code, quint8 clientPN, const QByteArray &payload);
    // Ends the sessions of the clients (every one when `all`): the notice unless the project
    // sent one, then the connection closes once its frames have left.
    void endClients(const QList<quint8> &ids);
    // A dock of a project, by its number (from 1, in the order docked; 0: none).
    using Dock = quint64;
    // The project is gone (it said goodbye, closed its connection, or is lost): its clients'
    // sessions end.
    void projectGone(Dock dock, const QString &why);
    // A client list of the project: its clients it named before and names no more are ended.
    void projectClientList(Dock dock, const QByteArray &payload);
    // The dock whose session or connection that is; 0 when none.
    Dock projectOf(const void *origin) const;
    // The latest dock of the name (of any name when the name is null), only among those that
    // clients can reach when `reachable`; 0 when none.
    Dock dockNamed(const QString &name, bool reachable) const;
    // toManager, managerOverTcp and managerSocket after the project that docked last.
    void followLastDocked();
    // The ids of the dock's clients.
    QList<quint8> clientsOf(Dock dock) const;
    QByteArray dockAnswerFor(bool overTcp, const QHostAddress &address);
    void tcpNewConnection(QTcpServer *server, bool data);
    void tcpReadyRead(QTcpSocket *socket);
    void sendTo(DtlsEndpoint *endpoint, Session *session, qint8 code, const QByteArray &payload);
    void writeAnswer(DtlsEndpoint *endpoint, Session *session, const Answer &answer);
    // The live endpoint and session that the pointers name; false when the session closed.
    bool findLive(const DtlsEndpoint *endpoint, const Session *session, DtlsEndpoint **liveEndpoint,
                  Session **liveSession) const;
    // The latest encrypted session at the local address (any endpoint when empty).
    bool latestSession(const QString &localAddress, DtlsEndpoint **endpoint,
                       Session **session) const;

    std::vector<std::unique_ptr<DtlsEndpoint>> dtlsEndpoints;
    QList<QTcpServer *> tcpServers;
    QHash<QTcpSocket *, TcpConnection> tcpConnections;
    // Clients: connection -> id, and the frame length pending on each.
    QTcpServer *clientServer = nullptr;
    QHash<QTcpSocket *, quint8> clients;
    QHash<QTcpSocket *, qint32> clientPending;
    quint8 nextClientId = 3;
    // A docked project: where its clients' packets go (the dock's session, or its data
    // channel's once that said hello; empty until then), the sessions or connections it speaks
    // through (the dock's, its data channel's), the one that carries its link, the clients its
    // last client list named, and the watch that finds it lost.
    struct Project
    {
        QString name;
        Link link;
        bool overTcp = false;
        QSet<const void *> origins;
        const void *channel = nullptr;
        QPointer<QTcpSocket> tcpChannel;
        QSet<quint8> listed;
        QTimer *watch = nullptr;
    };
    QHash<Dock, Project> projects;
    QList<Dock> dockOrder;
    Dock nextDock = 1;
    // The dock each client reaches, chosen at its first packet.
    QHash<quint8, Dock> clientProject;
    // The link of the project that docked last (and whether over TCP, its TCP channel).
    Link toManager;
    // The TCP connection of the docked server, when it docked over TCP.
    QPointer<QTcpSocket> managerSocket;
    bool managerOverTcp = false;
    // Parts of the server's multi-part messages, by session and header.
    QHash<QString, Partial> partial;
    quint64 partialSerial = 0;
    // Each client's whole messages in the server's order, until handed on.
    QHash<quint8, std::deque<std::shared_ptr<Delivery>>> inOrder;
    QTimer *sweepTimer = nullptr;
    qint64 lastSweepUs = -1; // while the sweep timer runs
    // Frames waiting for a client's connection, and how much of the first one left.
    struct Outbox
    {
        std::deque<QByteArray> frames;
        int offset = 0;
    };
    QHash<QTcpSocket *, Outbox> outboxes;
    // Client connections that close once their outbox is empty.
    QSet<QTcpSocket *> closing;
    // Clients their project sent the notice that ends a session.
    QSet<quint8> told;
    // Clients that sent a login no client list has named them since.
    QSet<quint8> loggingIn;
    bool pumping = false;
    std::unique_ptr<QThreadPool> workers;
    // Counts closes: work handed back from a worker after one is dropped.
    quint64 generation = 0;
    QElapsedTimer monotonic;
    qint64 receiveBufferGranted = -1;
    quint16 m_clientPort = 0;
    QAbstractSocket::SocketError m_listenError = QAbstractSocket::UnknownSocketError;
    quint16 m_dtlsPort = 0;
    quint16 m_tcpPort = 0;
};

Q_DECLARE_METATYPE(StandInRelay::Received)
