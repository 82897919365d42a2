#pragma once

#include "server/packetudp.h"

#include <QByteArray>
#include <QDtls>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QUdpSocket>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The client end of the datagram protocol: one DTLS session with a project server's LAN
// listener, over which packets travel as numbered parts.
//
// States and transitions:
//   idle         -> connectToServer                          handshaking
//   handshaking  -> handshake done                            encrypted   (signal encrypted)
//                -> handshake error, or more time-outs than DtlsPsk::maxHandshakeTimeouts
//                                                             failed      (signal failed)
//   encrypted    -> close                                     closed
//                -> the server's close alert                  closed      (signal closedByServer)
// Only an encrypted session sends packets; sendPlainDatagram works in every state.
//
// Pacing, as every sender of the protocol: each datagram of the session (requests and their
// parts, the parts the server asks again, acknowledgements, pings, resend requests) waits in
// one FIFO and leaves no sooner than sendInterval ms (at least 1) after the one before; a timer
// writes the next, so the event loop never blocks. A part of a request that still waits in the
// FIFO is not queued again (a resend request or a retransmission while it is still leaving).
// The retransmission time-out of a request runs from the last datagram that left while the
// request waits for its acknowledgement. sendDatagram (a datagram as it is, for tests) and
// sendPlainDatagram bypass the FIFO.
//
// What the session does by itself while encrypted, as a client must:
//  - a request that is not acknowledged within retransmitMs is sent again, whole and under its
//    own packet number, at most maxRetransmits times. Acknowledged means: code 110 or any part of
//    an answer with its packet number arrived, or the server asked for parts of it (code 99), so
//    a request whose long answer is still arriving is never sent twice;
//  - the parts of a multi-part answer are joined; parts still missing reassemblyWaitMs after the
//    last part arrived are asked for with code 99 (autoRequestMissing);
//  - a code-99 request of the server is answered with the listed parts of the last request
//    (autoResendParts);
//  - every complete answer other than 110 and 112 is acknowledged with code 110 and the answer's
//    packet number (autoAcknowledge).
// Requests carry packet numbers 1..255 (wrapping to 1); pings carry 0.
class ClientSession : public QObject
{
    Q_OBJECT
public:
    enum class State { Idle, Handshaking, Encrypted, Failed, Closed };

    // One complete message from the server.
    struct Answer
    {
        qint8 code = 0;
        qint8 subcode = 0;
        quint8 clientPN = 0;
        quint8 clientId = 0;
        int partCount = 1;
        int sendInterval = 0;
        int pingTime = 0;
        QByteArray payload;
    };

    explicit ClientSession(QObject *parent = nullptr);
    ~ClientSession() override;

    void setPreSharedKey(const QByteArray &key);
    void setIdentity(const QByteArray &identity);

    // Binds a local port on the loopback or any address and starts the handshake.
    bool connectToServer(const QHostAddress &address, quint16 port);
    void close();
    // Drops the session without telling the server, as a client that crashed would.
    void abandon();
    State state() const;
    QString errorText() const;
    quint16 localPort() const;

    // A request of the given code with the next packet number; returns that number.
    quint8 sendRequest(qint8 code, const QByteArray &payload);
    // The login request (code 2) with client id 0.
    quint8 sendLogin(const QJsonObject &request);
    static QJsonObject loginRequest(const QString &login, const QString &password,
                                    const QString &version, const QString &computer = QString(),
                                    int os = 2, bool authEmpty = false);
    // A ping (code 112, packet number 0).
    void sendPing(const QByteArray &payload = QByteArrayLiteral("ping"));
    // A ready packet, all parts or the listed ones; it becomes the last request, which the
    // server's resend requests are answered from. Only a packet sent whole is retransmitted.
    void sendPacket(const packetUdp &packet, const QList<quint16> &parts = {});
    // Datagrams waiting for their turn to leave.
    int queuedDatagrams() const { return int(outgoing.size()); }
    // Nanoseconds since the last datagram of the last request left the FIFO, -1 before the
    // first (for measuring a round trip from the moment a request actually left, behind its
    // pause).
    qint64 nsSinceRequestLeft() const
    {
        return requestLeftNs < 0 ? -1 : paceClock.nsecsElapsed() - requestLeftNs;
    }
    // One datagram through the session as it is, and one beside it, unencrypted; both at once.
    bool sendDatagram(const QByteArray &plain);
    bool sendPlainDatagram(const QByteArray &bytes);

    // Decodes one decrypted datagram into its header and part; false when it is malformed.
    struct Part
    {
        Answer header;
        int partNumber = 0;
        QByteArray data;
    };
    static bool decodePart(const QByteArray &datagram, Part &part);
    // The client id ("CID") of a login accept answer; 0 unless it is 1..255.
    static quint8 acceptedClientId(const QByteArray &payload);

    // The local port connectToServer binds; 0 lets the system choose.
    quint16 localPortWanted = 0;
    // The client id the server gave at login (0 before).
    quint8 clientId = 0;
    // Last packet number used for a request.
    quint8 packetNumber = 0;
    // The pause after each datagram sent, in ms (at least 1).
    int sendInterval = 1;
    int pingTime = 100;
    int partSize = 1000;
    int retransmitMs = 400;
    int maxRetransmits = 3;
    int reassemblyWaitMs = 150;
    bool autoAcknowledge = true;
    bool autoResendParts = true;
    bool autoRequestMissing = true;
    // When set and true for a part that arrives, the part is dropped unread, as one lost on the
    // way (tests).
    std::function<bool(const Part &part)> losePart;

signals:
    void encrypted();
    void failed(QString message);
    // The server ended the DTLS session with its close alert; nothing more arrives.
    void closedByServer();
    // Every datagram the server sent, decrypted.
    void datagramReceived(QByteArray plain);
    // Every complete message of the server.
    void answerReceived(ClientSession::Answer answer);

private slots:
    void readyRead();
    void handshakeTimeout();
    void retransmitTick();
    void reassemblyTick();
    // Writes the head of `outgoing` once its pause has run out, and arms paceTimer for the next.
    void paceTick();

private:
    void fail(const QString &message);
    void handlePart(const Part &part);
    void handleAnswer(const Answer &answer);
    void writeEncrypted(const QList<QByteArray> &datagrams);
    quint8 nextPacketNumber();
    void dropOutgoing();

    QUdpSocket socket;
    std::unique_ptr<QDtls> dtls;
    QHostAddress serverAddress;
    quint16 serverPort = 0;
    QByteArray preSharedKey;
    QByteArray identity;
    State current = State::Idle;
    QString lastError;
    int handshakeTimeouts = 0;

    // The last request, kept for retransmission and the server's resend requests.
    std::optional<packetUdp> lastRequest;
    bool awaitingAck = false;
    int retransmits = 0;
    QTimer retransmitTimer;

    // The multi-part answer being joined.
    quint8 reassemblyPN = 0;
    qint8 reassemblyCode = 0;
    std::vector<std::optional<QByteArray>> parts;
    size_t partsHeld = 0; // the parts of `parts` that have arrived
    Answer reassemblyHeader;
    QTimer reassemblyTimer;

    // Pacing: what waits to leave, and when the last datagram left (nsecs of `paceClock`).
    struct Outgoing
    {
        QByteArray datagram;
        qint64 part = -1; // partKey of a part of a request, else -1
    };
    // A part of a message: its code, packet number and part number.
    static qint64 partKey(const QByteArray &datagram);
    std::deque<Outgoing> outgoing;
    QSet<qint64> queuedParts;
    QTimer paceTimer;
    QElapsedTimer paceClock;
    qint64 lastSentNs = -1;
    qint64 requestLeftNs = -1;
};

Q_DECLARE_METATYPE(ClientSession::Answer)
