#pragma once

#include "server/packetudp.h"
#include "server/sendqueue.h"

#include <QByteArray>
#include <QDtls>
#include <QDtlsClientVerifier>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <limits>
#include <memory>
#include <vector>

class QSslPreSharedKeyAuthenticator;

// The LAN datagram listener of a project server: one UDP socket, one DTLS session (server mode,
// pre-shared key) per peer address and port, and the sending of packets as datagrams, paced by
// a SendQueue (one lane per peer session: a peer's datagrams keep their spacing, and no peer
// waits for another's). Each read notification serves one ReadBudget of datagrams, in the
// order they arrived; the socket notifies again for the rest.
//
// States of one peer session (an entry of `peers`):
//   (none)       -> a ClientHello from an unknown address and port: the cookie exchange
//                   (cookieVerifier); a verified ClientHello makes the session   handshaking
//                   (any other datagram of an unknown peer is discarded unread)
//   handshaking  -> continueHandshake on each datagram; done                     encrypted
//                -> handshake error, more than DtlsPsk::maxHandshakeTimeouts
//                   time-outs, or not done within handshakeLimitMs (at the sweep
//                   or before any new handshake)                                 (forgotten)
//                -> a new verified hello from the same address while it holds
//                   maxHandshakesPerAddress half-open handshakes (no datagram of
//                   the peer for handshakeIdleMs; every unfinished one while the
//                   address is guarded) or maxUnfinishedPerAddress unfinished
//                   ones: the oldest of them                                     (forgotten)
//                -> a new hello while the table is full and it holds no session
//                   without login: the oldest of the hello's address, else the
//                   oldest half-open one of all                                  (forgotten)
//                   (a handshake has no session to close: its peer's handshake times out)
//   encrypted    -> decryptFromPeer on each datagram (DatagramReceived)
//                -> isLoggedIn tells (at a sweep or a new hello) that the peer
//                   has logged in                                                logged in
//                -> not logged in loginLimitMs after the session began           (closed)
//                -> a new hello from the same address while it holds
//                   maxWithoutLoginPerAddress sessions done loginGraceMs ago
//                   without a login, or from any address while the table is
//                   full: the oldest such session                                (closed)
//                -> dropPeer, closeAll, or silence longer than idleLimitMs       (closed)
//                -> the peer's close alert                                       (forgotten)
//   logging in   (encrypted, and isLoggingIn tells that the project server holds its login
//                unanswered, as its login throttle does) as encrypted, but it neither gives
//                way nor meets the login limit
//                -> its login answered: refused                                  encrypted
//                                       accepted                                 logged in
//   logged in    -> as encrypted, without the login limit and the giving way
//                -> dropPeer, closeAll, or silence longer than idleLimitMs       (closed)
//                -> floodDiscards (below), silence longer than idleLimitMs:
//                   sessionEnding first (the project server sends the notice that
//                   ends a session and ends its client session)                  (closed)
//                -> the peer's close alert                                       (forgotten)
//   encrypted,   -> a ClientHello of epoch 0 (the peer restarted and lost its state): the
//   logged in       cookie exchange as for a new peer; once verified the old session is
//                   forgotten, peerRestarted tells the project server, and the hello starts
//                   a new session                                                handshaking
//   any          -> floodDiscards datagrams discarded for its input rate without its credit
//                   filling up in between: one log line, and sessionEnding when it
//                   has logged in (the client is told)                           (closed)
// (closed): forgotten, once the control datagrams still waiting in its lane and then a DTLS
// close alert have been written to the peer (endSession / removePeer with the alert), so that
// the client starts a new session at once instead of sending into one the server forgot.
// A forgotten peer that sends again starts over with the cookie exchange.
//
// Input accounting: each session has a credit of inputBurst datagrams that refills at inputRate
// a second (twice what a client sends at the protocol's pace, one datagram a millisecond at most,
// whatever it sends: the parts of a large request, the parts asked again, acknowledgements and
// pings; the burst holds what such a client sends while the thread is away for a second). The
// datagrams read after the thread was away from the socket (a long piece of work, a busy
// machine: the longest gap between two reads since the socket was last found empty, awayMs, at
// most backlogAllowanceMs) came at their own pace, so while that backlog is read the credit may
// refill above inputBurst by what inputRate allows over that absence, and credit above the cap
// is not taken back: a client that kept its pace loses none of them. A socket that never empties
// (others' load) adds nothing: its reads follow each other closely, so an idle peer gathers
// about inputBurst, whatever the socket's load. A datagram beyond the credit is
// read and discarded without being decrypted; such datagrams, and those of unknown peers that
// are not a ClientHello, count as 1/discardsPerItem of the read budget.
//
// Address guards: an address found over one of its bounds is guarded for guardMemoryMs (its
// young handshakes count as half-open) and told in the text log once (logMessage) until its
// guard lapses at a sweep; a full table is told once until a sweep finds room again.
//
// Invariants: at most one session per (address, port), addresses compared with IPv4-mapped
// IPv6 forms taken as IPv4, and peerIndex names exactly the sessions of `peers`; `peers` is in
// the order the sessions began; at most maxPeers sessions; only encrypted sessions are sent to;
// only encrypted sessions are logged in, and each has the time its handshake finished
// (checkInvariants). A forgotten session's lane is dropped from the queue with it (its control
// datagrams written first).
class DtlsServer : public QObject
{
    Q_OBJECT
public:
    explicit DtlsServer(QObject *parent = nullptr);
    ~DtlsServer() override;

    // closeAll, then binds the socket to the port on any address and asks for a receive buffer
    // of receiveBufferBytes; false (with errorMessage) when the bind fails.
    bool listen(quint16 port);
    void closeAll();
    bool isListening() const;
    void clearListening();
    quint16 serverPort() const;

    // Queues the packet for an encrypted peer: every part, or only the listed part numbers, each
    // datagram followed by `interval` ms before the peer's next one. Nothing is sent to a peer
    // without an encrypted session. A message the queue's limits refuse is not sent at all.
    SendQueue::Admission sendToPeer(const packetUdp &packet, const QString &address, quint16 port,
                                    quint8 interval, const QList<quint16> &parts);
    // Discards what is queued for the peer (its session ended; the DTLS session may go on);
    // queued control datagrams still leave.
    void dropQueued(const QString &address, quint16 port);
    // Charges the peer's lane with the bytes of the answer its session keeps for resends.
    void setRetained(const QString &address, quint16 port, qint64 bytes, quint64 message = 0);
    // Datagrams waiting to leave for the peer.
    int queuedDatagrams(const QString &address, quint16 port) const;
    // Whether a datagram of the message still waits to leave for the peer.
    bool holdsMessage(const QString &address, quint16 port, quint64 message) const;
    // The queue the datagrams wait in: the owner's (setSendQueue) or one of the listener's own.
    SendQueue *sendQueue();
    void setSendQueue(SendQueue *queue);
    // Forgets the session of the peer; an encrypted one gets the close alert after the control
    // datagrams its lane still held (the notice that ends a session).
    void dropPeer(const QString &address, quint16 port);
    // "address|port" with "local:" and "::ffff:" removed from the address text.
    static QString peerText(const QHostAddress &address, quint16 port);

    // Whether the peer (address as DatagramReceived gives it) has an encrypted session.
    bool isEncrypted(const QString &address, quint16 port);
    // Number of peer sessions, and of those encrypted.
    int peerCount() const;
    int encryptedPeerCount() const;
    void setPreSharedKey(const QByteArray &key);

    // Written as the ping time into every datagram the server sends.
    int serverPingTime = 50;
    // Limits of the peer table.
    int maxPeers = 1024;
    // A handshake still unfinished this long after its verified hello is forgotten (a client on
    // the LAN finishes in milliseconds, or within a few of its re-transmissions).
    qint64 handshakeLimitMs = 5000;
    // Half-open handshakes one address may hold at a time: unfinished ones whose peer has sent
    // nothing for handshakeIdleMs (every unfinished one while the address is guarded).
    // Handshakes that move on are not counted, so many clients behind one address (a terminal
    // server, a NAT) still connect together; however young, at most maxUnfinishedPerAddress.
    int maxHandshakesPerAddress = 8;
    qint64 handshakeIdleMs = 1000;
    int maxUnfinishedPerAddress = 64;
    // Completed sessions without a login one address may hold, counted loginGraceMs after their
    // handshake (a client logs in at once).
    int maxWithoutLoginPerAddress = 4;
    qint64 loginGraceMs = 1000;
    // How long an address found over a bound stays guarded.
    qint64 guardMemoryMs = 10000;
    // Input accounting of each session (datagrams a second, and at once), the discards after
    // which a session is ended, and how many discards cost one datagram of the read budget.
    double inputRate = 2000;
    int inputBurst = 1000;
    int floodDiscards = 2000;
    int discardsPerItem = 16;
    // The longest absence of the thread from the socket the credit allows for.
    qint64 backlogAllowanceMs = 10000;
    // Above the longest client inactivity a project allows (720 minutes), so that only the
    // session end of the project server ends the session of a logged-in client.
    qint64 idleLimitMs = 13LL * 3600 * 1000;
    // A session that has not logged in this long after it began is dropped (the project's
    // login time limit, Settings::loginLimit).
    qint64 loginLimitMs = 60000;
    // Whether the peer (address as DatagramReceived gives it without "::ffff:", port) has
    // logged in; the project server answers from its client table. Unset: every encrypted
    // session counts as logged in.
    std::function<bool(const QString &address, quint16 port)> isLoggedIn;
    // Whether the project server holds a login of the peer that it has not answered yet (the
    // login throttle holds it): such a session is logging in, not one without login. Unset: none.
    std::function<bool(const QString &address, quint16 port)> isLoggingIn;
    // The receive buffer listen asks for, and what the system granted (-1: unknown).
    qint64 receiveBufferBytes = 4 * 1024 * 1024;
    qint64 grantedReceiveBuffer() const { return receiveBufferGranted; }
    // Counters: datagrams discarded unread, sessions ended for flooding, sessions without a
    // login and handshakes that gave way to new ones.
    qint64 discarded() const { return discardedDatagrams; }
    int flooded() const { return floodedSessions; }
    int givenWay() const { return sessionsGivenWay; }
    int handshakesGivenWay() const { return handshakesDropped; }

signals:
    void errorMessage(QString message);
    void warningMessage(QString message);
    void infoMessage(QString message);
    // A datagram of an encrypted session, its peer's address without "::ffff:".
    void DatagramReceived(QByteArray decryptedData, QString clientIP, ushort port);
    // The encrypted session of the peer (address without "::ffff:") was replaced by a new
    // handshake from the same address and port.
    void peerRestarted(QString clientIP, ushort port);
    // The listener is about to end the session of a peer that has logged in (a flood, silence):
    // the handler tells the client (the notice that ends a session, queued as control on the
    // peer's lane) and ends its client session; then the close alert follows.
    void sessionEnding(QString clientIP, ushort port);
    // A line for the project's text log: a session ended for flooding, an address over a bound,
    // a full table.
    void logMessage(QString message);

public slots:
    void readyRead();
    void pskRequired(QSslPreSharedKeyAuthenticator *auth);
    // Forgets sessions whose handshake has stalled, encrypted ones that fell silent and ones
    // that did not log in within the login limit (every 5 s while listening).
    void expireSessions();

private:
    struct Peer
    {
        std::unique_ptr<QDtls> dtls;
        QHostAddress address;
        quint16 port = 0;
        // Its address as DatagramReceived gives it, and its lane of the queue: made once, not
        // for every datagram.
        QString addressText;
        QString lane;
        qint64 createdAt = 0;
        qint64 lastSeen = 0;
        qint64 encryptedAt = -1;
        int handshakeTimeouts = 0;
        bool loggedIn = false;
        // Input accounting: datagrams it may send now, when that was computed, and the
        // datagrams discarded since its credit was last full.
        double credit = 0;
        qint64 creditAt = 0;
        int discarded = 0;
    };
    struct Guard
    {
        qint64 until = 0;
        bool told = false;
    };

    static QHostAddress normalized(const QHostAddress &address);
    Peer *findPeer(const QHostAddress &address, quint16 port);
    // Forgets the session, writing first what its lane holds of control datagrams, and with
    // `alert` the close alert of an encrypted session.
    void removePeer(QDtls *dtls, bool alert = false);
    // Ends a session the peer may still use: sessionEnding when it has logged in, then
    // removePeer with the alert.
    void endSession(QDtls *dtls);
    // Encrypted, not logged in and not logging in (isLoggingIn).
    bool isWithoutLogin(Peer &peer);
    // The address as DatagramReceived gives it (without "::ffff:").
    static QString plainAddress(const QHostAddress &address);
    // Reads one datagram and serves it; false when it was discarded unread.
    bool readOne();
    // Whether the peer's credit admits one more datagram; ends its session once it floods.
    bool admitInput(Peer &peer);
    void handleNewConnection(const QHostAddress &address, quint16 port, const QByteArray &datagram);
    // Whether the hello carries a valid cookie. Otherwise the DTLS error is told, or, when the
    // verifier has asked the peer ("address|port") for a cookie, peer + pending.
    bool helloVerified(const QHostAddress &address, quint16 port, const QByteArray &datagram,
                       const QString &peer, QLatin1String pending);
    // A verified ClientHello: a new session (unless the table is full).
    void startSession(const QHostAddress &address, quint16 port, const QByteArray &datagram);
    // Before a new handshake of the (normalized) address: stalled handshakes forgotten, the
    // address's oldest half-open one dropped while it holds maxHandshakesPerAddress, and the
    // oldest unfinished one of all when the table is full.
    void makeRoomForHandshake(const QHostAddress &address);
    // The oldest unfinished handshake whose peer was last seen before `idleBefore` (of the
    // address when given); null when none.
    Peer *oldestHandshake(const QHostAddress *address,
                          qint64 idleBefore = std::numeric_limits<qint64>::max()) const;
    // Unfinished handshakes of the address whose peer was last seen before `idleBefore`.
    int halfOpenFrom(const QHostAddress &address, qint64 idleBefore) const;
    // The oldest completed session without a login whose handshake finished before
    // `doneBefore` (of the address when given), and their number for an address.
    Peer *oldestWithoutLogin(const QHostAddress *address, qint64 doneBefore);
    int withoutLoginFrom(const QHostAddress &address, qint64 doneBefore);
    // Removes the peer `oldest` names, again and again while `count` (what it names from) is at
    // least `bound` and it names one; how many it removed.
    int removeOldest(int count, int bound, const std::function<Peer *()> &oldest);
    // Guards the address, and tells the text log once.
    void tellOverBound(const QHostAddress &address, const QString &what);
    static bool isClientHello(const QByteArray &datagram);
    void restartPeer(Peer &peer, const QHostAddress &address, quint16 port,
                     const QByteArray &datagram);
    void continueHandshake(Peer &peer, const QByteArray &datagram);
    void decryptFromPeer(Peer &peer, const QByteArray &datagram);
    void handshakeTimedOut(QDtls *dtls);
    bool hasLoggedIn(Peer &peer);
    // The queue's lane of a peer session.
    QString laneOf(const QHostAddress &address, quint16 port) const;
    void checkInvariants() const;

    bool listening = false;
    // When a datagram was last read, and the longest gap between two reads since the socket was
    // last found empty (the thread's absence whose backlog is being read).
    qint64 lastReadAt = 0;
    qint64 awayMs = 0;
    QUdpSocket socket;
    QSslConfiguration serverConfiguration;
    QDtlsClientVerifier cookieVerifier;
    std::vector<std::unique_ptr<Peer>> peers;
    QHash<QPair<QHostAddress, quint16>, Peer *> peerIndex;
    QHash<QHostAddress, Guard> guards;
    bool tableFullTold = false;
    QByteArray preSharedKey;
    QTimer expiryTimer;
    QPointer<SendQueue> queue;
    std::unique_ptr<SendQueue> ownQueue;
    // Names this listener's lanes apart from those of others sharing the queue.
    QString lanePrefix;
    qint64 receiveBufferGranted = -1;
    static constexpr int maxDatagramBytes = 65536;
    QByteArray readBuffer;
    int handshakesDropped = 0;
    int sessionsGivenWay = 0;
    int floodedSessions = 0;
    qint64 discardedDatagrams = 0;
};
