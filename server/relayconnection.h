#pragma once

// The project server's connection to the relay server (the "middler") that brings it internet
// clients: the hello to every relay endpoint, the choice of one of the relays that accepted,
// the dock there, the relay's separate data channel when the dock answer asks for one, and the
// relay status. Two transports: DTLS, one DtlsAssociation per endpoint on the "udp" port (the
// default), and TCP frames on the relay's TCP port when the "tcp" setting is present.
// It lives in the project server's thread; DBManager owns it, fills its Config once the LAN
// listeners are bound and forwards its slots to it.
//
// Relay status (status()):
//   0 stopped       initial; after a refusal by every answering relay (written directly,
//                   without statusChanged; refused() holds from then until the status is
//                   set to 1 or 2) or a dock answer with "STP" (DTLS)
//   1 connected     a dock answer without data port, a ready data association, or a connected
//                   TCP data channel
//   2 reconnecting  no relay answered within the wait, a relay answered 2, the TCP data
//                   channel did not connect, or the chosen relay socket disconnected (after
//                   the relay's end of stream: once the frames before it are served and their
//                   answers sent, see below)
// Transitions and the function behind each:
//   launch (status 0 or 2)  -> launchUDP / launchTCP: hellos out, waitTimer runs
//   hello answers           -> every endpoint answered: midTimeout at once
//   midTimeout              -> an answer 2, or none: status 2 (heartbeatTick relaunches
//                              whenever waitTimer is idle); all refuse: status 0; else
//                              dockToMiddler on the relay chosen by getNextMidIp
//   dock answer             -> "STP": 0; "UP"/"TP": data channel; else 1
//   data channel ready      -> 1; TCP data channel not connected within the wait -> 2
//   TCP data channel        -> connectToMiddlerTcp starts the connection and dataChannelTimer
//                              ("wait"); the thread serves on meanwhile and the heartbeat
//                              does nothing. connected: hello on it, 1; an error or the wait
//                              passing: the socket aborted, 2 (dataChannelResult)
//   setStatus               -> monitor record by the old and new status, statusChanged
//   heartbeatTick (status 1) -> the last heartbeat unanswered and no answer for more than
//                              heartbeatLimitMs (30 s) since the last one: relayLost (the
//                              internet clients are dropped), then 2; else code 102 out (and
//                              109 while the LAN addresses changed)
//   heartbeat answer (102)  -> answered; over DTLS the ping time is smoothed (at most 255)
//   the relay takes bytes   -> answered (TCP): the heartbeats wait behind the frames on the
//   that waited                stream, so a relay that reads a long frame slowly is alive while
//                              it reads (bytes leave the socket's buffer, or, at a tick, the
//                              relay acknowledged more of what the system held at the last
//                              one); one that takes nothing and answers nothing for the limit
//                              is lost. Over DTLS the heartbeat is control: it never
//                              waits behind the answers' datagrams.
//   more of a frame of the  -> answered (TCP): its answers to the heartbeats wait behind that
//   relay arrives              frame, so a relay that brings a long frame slowly (a client's
//                              upload) is alive while its bytes come (frameArriving)
//   end of stream on the    -> the frames in its buffer are still served, a batch at a time
//   current relay socket       (drainingRelaySocket); then its sending side (StreamSocket)
//                              sends the answers and closes (finishingSockets), what the relay
//                              did not take is logged once, and status 2 and launch follow
//                              (finishRelaySocket)
// Invariants (checkInvariants, debug builds): status is 0, 1 or 2; at most three endpoints per
// list are used; the current association, when set, is a hello association or a data
// association on the data port of the last dock answer; the current relay socket, when set, is one
// of relaySockets; the TCP data channel is awaited (dataChannelTimer runs) exactly when
// dataChannelSocket is set, and then it is the current relay socket.
//
// Bad input from a relay (short or foreign datagrams, wrong magic, parts that do not match their
// length, a dock answer that is no JSON object, oversized or invalid frames) is dropped with a
// log line; an invalid frame length closes that relay socket. Messages for internet clients
// (client id other than 0, or codes this class does not read) are handed on by the traffic
// signals, from the current association or socket only (other hello associations are ignored).
//
// Acknowledgements over DTLS: a hello or dock answer (single part, client id 0) is acknowledged
// at once with code 110 (its packet number, client id 0) through the association that brought
// it, before it is read; the relay traffic acknowledges the rest. An answer repeated under the
// same non-zero packet number on that association (the relay missed the acknowledgement) is
// acknowledged again and changes nothing.

#include "server/datagrampart.h"
#include "server/packetfields.h"
#include "server/packetudp.h"
#include "server/sendqueue.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class DtlsAssociation;
class QTcpSocket;
class SettingsWriter;
class QTimer;

class RelayConnection : public QObject
{
    Q_OBJECT
public:
    struct Config
    {
        QString name;      // the project name
        QString numberTag; // "#n" of the project
        // The project's folder, where "Zodi6_0.ini" keeps "LMI"; empty: nothing is kept.
        QString projectFolder;
        QStringList endpointsDtls;
        QStringList endpointsTcp;
        quint16 udpPort = 91; // the "udp" setting
        quint16 tcpPort = 99; // the relay's TCP port
        bool useTcp = false;  // the "tcp" setting
        int waitMs = 5000;    // the "wait" setting in ms
        int heartbeatMs = 5000;
        // A heartbeat left unanswered while the last answer (or the last bytes the relay took
        // on TCP) is older than this: the relay is lost.
        int heartbeatLimitMs = 30000;
        bool logOn = false;
        quint16 lanUdpPort = 0;
        quint16 lanTcpPort = 0;
        quint16 filePort = 0;
        // "login:password" of a Yandex Disk storage, else empty; sent to the relay over DTLS
        // only, never logged.
        QString cloudLogin;
        // The host's addresses for the LAN address blobs; unset: looked up by host name.
        std::function<QList<QHostAddress>()> hostAddresses;
        // The server is stopping (no hello on a socket that connects late).
        std::function<bool()> isStopping;
    };

    explicit RelayConnection(QObject *parent = nullptr);
    ~RelayConnection() override;

    void setConfig(const Config &config);
    const Config &config() const { return cfg; }
    // The queue the associations' datagrams wait in (the project server's); unset, each
    // association keeps one of its own.
    void setSendQueue(SendQueue *queue) { sendQueue = queue; }
    // The hello associations start their handshakes this many ms apart.
    int launchSpacingMs = 1;
    // Key of the associations (the key in force unless a test sets another).
    QByteArray preSharedKey;

    // --- State ------------------------------------------------------------------------------
    int status() const { return m_status; }
    // The last answers refused the project: every relay that answered refused it (status 0).
    bool refused() const { return m_refused; }
    QString currentAddress() const { return curMIP; }
    bool overDtls() const { return relayOverDtls; }
    bool launchedOverTcp() const { return tcpLaunched; }
    const QHash<int, int> &answers() const { return helloAnswers; }
    QStringList helloAddresses() const { return helloAssociations.keys(); }
    DtlsAssociation *currentAssociationPtr() const { return currentAssociation.data(); }
    QTcpSocket *currentSocket() const { return currentRelaySocket; }
    // The frame of the current socket still arriving is not taken (the project's upload budget
    // refused it, or it stopped arriving): its bytes are skipped as they come, the next frame
    // read after them.
    void skipArrivingFrame();
    bool waiting() const;
    // The TCP data channel is being connected (within the "wait").
    bool connectingDataChannel() const;
    bool heartbeatRunning() const;
    bool promoWanted() const { return sendPromo; }
    QString cloudUser() const { return relayCloudUser; }
    QString cloudAccess() const { return relayCloudAccess; }
    quint16 dataPort() const { return relayDataPort; }
    QByteArray lanIpv4() const { return lanIpv4Blob; }
    QByteArray lanIpv6() const { return lanIpv6Blob; }
    // Milliseconds of the relay's round trip as the heartbeat measures it (starts at 100).
    quint8 pingTime() const { return relayPingTime; }
    void setPingTime(quint8 ms) { relayPingTime = ms; }
    // The LAN addresses as the project server's idle tick found them; while changed, every
    // heartbeat reports them (code 109) until the relay answers on TCP.
    void updateLanAddresses(const QByteArray &ipv4, const QByteArray &ipv6, bool changed);
    bool lanAddressesPending() const { return lanAddressesChanged; }
    // The heartbeat every heartbeatMs from now, counted as answered until its first tick.
    void startHeartbeat();
    // The relay answered the heartbeat (code 102).
    void heartbeatAnswer();
    // The relay answered the new LAN addresses (code 109, TCP).
    void newAddressesAnswer();
    void sendNewLanAddresses();
    // The relay took bytes that waited on the current socket, or more of a frame of it came:
    // counted as a heartbeat answer.
    void relayTook();
    // At a heartbeat tick (TCP): the relay took bytes that waited in the system's buffers.
    void checkKernelProgress();

    // --- Pure steps -------------------------------------------------------------------------
    static int getNextMidIp(int last, const QList<int> &candidates);
    static QString hostToIpv4String(quint32 address);
    static int relayIndexOf(const QString &address, const QStringList &endpoints);
    QString relayAnswersText(int skip) const;
    // The hello answers as the monitor shows them: "skip+1. " (unless skip is -1), then each
    // other position + 1 with its mark ("+" 1, "-" 0, "#" 2) and a space.
    static QString answersText(const QHash<int, int> &answers, int skip);
    // "LMI" of the project, 1..3 (any other stored value reads as 1): the value saved last,
    // while its write is not done yet, else the file's.
    int readLastRelayIndex() const;
    // "LMI" of the relay docked at, written off the project's thread (SettingsWriter), in the
    // order of the docks; a write that fails is told in the text log and the monitor.
    void saveLastRelayIndex();
    void lastRelayIndexNotSaved(const QString &why);

    // --- Sending ----------------------------------------------------------------------------
    // A message to the relay on the chosen transport: through the current association (paced
    // at sendInterval ms in the lane of the client id `lane` names, the packet's own when -1;
    // every part or the listed ones) or as a frame on the current socket. Refused (nothing
    // sent) when the send queue's limits would be passed.
    SendQueue::Admission sendDatagram(const packetUdp &packet, quint8 sendInterval,
                                      const QList<quint16> &parts, int lane = -1);
    // Discards what waits to be sent to the internet client (its session ended).
    void dropQueued(quint8 clientId);
    // The bytes an internet client's session keeps for resends, charged to its lane.
    void setRetained(quint8 clientId, qint64 bytes, quint64 message = 0);
    int queuedDatagrams(quint8 clientId) const;
    // Whether a datagram of the message still waits to leave for the internet client.
    bool holdsMessage(quint8 clientId, quint64 message) const;
    void sendFrame(qint8 code, qint8 subcode, quint8 clientId, const QByteArray &data);

public slots:
    void launch();
    void launchUDP();
    void launchTCP();
    void midTimeout();
    void heartbeatTick();
    // Status 2 becomes 0 (the window's relaunch of a project whose properties changed).
    void resetReconnection();
    void setStatus(int newStatus);
    // The project stops (after its goodbye went out through sendDatagram): every association
    // closed, every socket aborted, the timers stopped.
    void stop();

signals:
    void statusChanged(int status);
    // The heartbeat stayed unanswered too long: the internet clients are gone with the relay.
    void relayLost();
    void hostConnecting(int connecting);
    void monitorRecord(QString event, QString info);
    void idleCleaningInterval(int ms);
    // Transport and socket of the chosen relay, and the dock answer's values for the login.
    void transportChosen(bool overDtls, QTcpSocket *socket);
    void docked(bool promo, QString cloudUser, QString cloudAccess);
    // Messages this class does not read (internet clients, the relay's client list): a
    // decrypted datagram of the current association as read (every part count passes; a client's
    // reassembly refuses too many), or a decoded frame of the current socket.
    // Hello, dock and heartbeat answers, and the answer to new LAN addresses, are its own.
    void trafficDatagram(const DatagramPart &datagram);
    void trafficFrame(const PacketFields &frame, QTcpSocket *socket);
    // Bytes of a frame of the current socket still arriving, once its head is in (and again as
    // more come), and once more when it is whole: the client it is for, its codes, its declared
    // length, the bytes of it that came since the last notice (since its start on the first),
    // whether it is the first notice of that frame, and whether it completed it. The whole
    // frame's notice comes right before it is handed on (trafficFrame); a frame that came whole
    // at one read is told of by neither.
    void frameArriving(quint8 clientId, qint8 code, qint8 subcode, qint32 length, qint64 bytes,
                       bool started, bool whole);

private:
    void log(const QString &text) const;
    void closeHelloAssociations(const QString &keepAddress);
    void abortRelaySockets(bool keepCurrent);
    QSharedPointer<DtlsAssociation> makeAssociation(const QString &address, quint16 port);
    void sendDtlsHello(DtlsAssociation *association);
    void sendTcpHello(QTcpSocket *socket);
    void dataAssociationReady();
    void relayDatagramReceived(DtlsAssociation *association, const QByteArray &datagram);
    void relaySocketReadyRead(QTcpSocket *socket);
    // Posts one further read of a socket whose read ran out of its budget (at most one waits
    // per socket).
    void readRelaySocketLater(QTcpSocket *socket);
    // The current socket after the relay's end of stream, while frames before it are served.
    bool drainingRelaySocket(QTcpSocket *socket) const;
    void finishRelaySocket(QTcpSocket *socket);
    void tcpMidDisconnected(QTcpSocket *socket);
    void helloAnswer(int position, const QByteArray &payload, int endpointCount);
    // True when the association already brought an answer of the code (hello 100, dock 101)
    // with this non-zero packet number: the relay repeats an answer whose acknowledgement it
    // missed. Otherwise the number is noted as the association's last one of the code.
    bool isRepeatedAnswer(const DtlsAssociation *association, qint8 code, quint8 packetNumber);
    // A dock answer of the relay at `address` (`source` names it in the log): a JSON object ends
    // the wait and makes that relay the current and the last one; anything else is refused.
    std::optional<QJsonObject> acceptDockAnswer(const QByteArray &payload, const QString &address,
                                                const QString &source);
    // The dock answer's values for the login ("P", "YU", "YA"), kept and handed on (docked).
    void takeLoginValues(const QJsonObject &answer);
    void dockAnswerDtls(DtlsAssociation *association, const QByteArray &payload);
    void dockAnswerTcp(QTcpSocket *socket, const QByteArray &payload);
    void dockToMiddler();
    void connectToMiddlerUdp();
    void connectToMiddlerTcp();
    // The end of the wait for the TCP data channel on `socket`: connected, or not (an error,
    // or the wait passed).
    void dataChannelResult(QTcpSocket *socket, bool connected);
    void endDataChannelWait();
    void refreshLanAddresses();
    // "L4" and "L6": the LAN address blobs in Base64.
    void insertLanAddresses(QJsonObject &message) const;
    QString getNextMiddlerIp();
    const QStringList &currentEndpoints() const;
    QStringList usedEndpoints(const QStringList &list) const;
    void emitTransport();
    void checkInvariants() const;

    Config cfg;
    int m_status = 0;
    bool m_refused = false;
    QString curMIP;
    bool dtlsLaunched = false;
    bool tcpLaunched = false;
    bool relayOverDtls = true;
    QHash<int, int> helloAnswers;
    QMap<QString, QSharedPointer<DtlsAssociation>> helloAssociations;
    // Per association (until it is destroyed): code -> packet number of the last answer taken.
    QHash<const DtlsAssociation *, QHash<qint8, quint8>> takenAnswers;
    QSharedPointer<DtlsAssociation> currentAssociation;
    QList<QTcpSocket *> relaySockets;
    bool relaySocketsMade = false;
    QTcpSocket *currentRelaySocket = nullptr;
    QHash<QTcpSocket *, qint32> relayFrameLengths;
    // Per socket: the bytes of the frame still arriving at its last frameArriving.
    QHash<QTcpSocket *, qint64> arrivingBytes;
    // frameArriving for the frame the socket is still receiving, when more of it came (the
    // relay's sign of life, too); and for the frame it completed, when it was told of before.
    void noteFrameArriving(QTcpSocket *socket, qint32 length);
    void noteFrameWhole(QTcpSocket *socket, const QByteArray &body);
    // The relay sockets (made once, kept for the connection's life) with a read posted.
    QSet<QTcpSocket *> readsPosted;
    // Sockets whose relay ended its stream, sending their last answers.
    QSet<QTcpSocket *> finishingSockets;
    quint16 relayDataPort = 0;
    quint16 relayTcpDataPort = 0;
    QDateTime lastHeartbeatAnswer;
    // The system's send buffer of the current socket at the last tick, and what the relay had
    // taken of it then (checkKernelProgress).
    bool systemHeld = false;
    qint64 takenAtTick = 0;
    QDateTime heartbeatSentAt;
    quint8 relayPingTime = 100;
    bool lanAddressesChanged = false;
    bool heartbeatAnswered = false;
    bool sendPromo = false;
    QString relayCloudUser;
    QString relayCloudAccess;
    QByteArray lanIpv4Blob;
    QByteArray lanIpv6Blob;
    QTimer *waitTimer = nullptr;
    QTimer *timerHb = nullptr;
    QTimer *dataChannelTimer = nullptr;
    SettingsWriter *lastRelayWriter = nullptr;
    QTcpSocket *dataChannelSocket = nullptr;
    QMetaObject::Connection dataChannelConnected;
    QMetaObject::Connection dataChannelFailed;
    QPointer<SendQueue> sendQueue;
};

// The decoded frames of trafficFrame, for signal spies and queued connections.
Q_DECLARE_METATYPE(PacketFields)
