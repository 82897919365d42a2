#pragma once

#include "server/packetudp.h"
#include "server/sendqueue.h"

#include <QByteArray>
#include <QDtls>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUdpSocket>

#include <functional>
#include <memory>

class QSslPreSharedKeyAuthenticator;

// The client end of one DTLS connection from a project server to one relay endpoint: a
// connected UDP socket, a client-mode QDtls with the pre-shared key (identity: the project name
// in Latin-1, "?" for any other character), and signals that hand decrypted datagrams and
// progress messages to the owner. It knows nothing of the protocol above the datagram but the
// client id, which names the lane of the send queue a message waits in (one lane per internet
// client behind the relay, id 0 for the relay's own messages), so that no client waits for
// another's datagrams. The lanes of one association form one link of the queue: all of them
// together keep one sender's pace toward the relay, the clients taking turns.
//
// States:
//   connecting   the UDP socket is connecting; startHandshake only reports
//                "connecting UDP socket first" and the handshake starts on connected
//   handshaking  the first flight is out; every datagram continues the handshake, every
//                handshake time-out re-transmits, up to DtlsPsk::maxHandshakeTimeouts times
//   encrypted    EncryptedConnectionReady was emitted; datagrams are decrypted and emitted
//   given up     the handshake failed to start, or its time-outs ran out: the handshake is
//                aborted and the association waits for nothing (the owner relaunches)
//   closed       closeAssociation, or the peer's close alert: the socket is closed; what the
//                relay's own lane still holds is written first, the clients' lanes dropped
// Invariants (checkInvariants, debug builds): never both encrypted and given up; the time-outs
// counted never exceed the cap.
// Errors are reported by errorMessage only; the association never retries a whole handshake
// nor closes itself on one, so its relay simply does not answer.
class DtlsAssociation : public QObject
{
    Q_OBJECT
public:
    DtlsAssociation(const QString &address, quint16 port, const QString &name);
    ~DtlsAssociation() override;

    QString address() const { return m_address; }
    quint16 port() const { return m_port; }
    QString name() const { return m_name; }
    bool isEncrypted() const;
    bool hasGivenUp() const { return givenUp; }
    int handshakeTimeouts() const { return timeouts; }

    void startHandshake();
    // Queues one message of the client protocol, every part or the listed part numbers, each
    // datagram followed by sendInterval ms before the next one of its lane (after the last one
    // too). The lane is the client id `lane` names, or the message's own when it is -1. Nothing
    // leaves before the connection is encrypted; a message the queue's limits refuse is not
    // sent at all.
    SendQueue::Admission sendMessage(const packetUdp &message, uchar sendInterval, uchar pingTime,
                                     const QList<quint16> &parts = {}, int lane = -1);
    // Discards what is queued for the client id (its session ended); queued control datagrams
    // still leave.
    void dropQueued(quint8 clientId);
    // Charges the client's lane with the bytes of the answer its session keeps for resends.
    void setRetained(quint8 clientId, qint64 bytes, quint64 message = 0);
    // Datagrams waiting to leave for the client id.
    int queuedDatagrams(quint8 clientId) const;
    // Whether a datagram of the message still waits to leave for the client id.
    bool holdsMessage(quint8 clientId, quint64 message) const;
    // The queue the datagrams wait in: the owner's (setSendQueue) or one of its own.
    SendQueue *sendQueue();
    void setSendQueue(SendQueue *queue);
    void closeAssociation();
    // The PSK identity offered for a project name.
    static QByteArray identityFor(const QString &name);
    // The key offered (the key in force unless a test sets another).
    void setPreSharedKey(const QByteArray &key) { psk = key; }

signals:
    void errorMessage(QString message);
    void warningMessage(QString message);
    void infoMessage(QString message);
    void EncryptedConnectionReady(QString name);
    void DatagramReceived(QByteArray decryptedData, QString senderIp, ushort senderPort);

private slots:
    void udpSocketConnected();
    void readyRead();
    void handshakeTimeout();
    void pskRequired(QSslPreSharedKeyAuthenticator *auth);

private:
    // One datagram read from the socket: a step of the handshake, or a message to decrypt.
    void handleDatagram(const QByteArray &datagram);
    void giveUp(const QString &message);
    void checkInvariants() const;
    QString laneName(int clientId) const;

    QString m_address;
    quint16 m_port = 0;
    QString m_name;
    QByteArray psk;
    QUdpSocket socket;
    QDtls crypto;
    int timeouts = 0;
    bool givenUp = false;
    bool closed = false;
    QPointer<SendQueue> queue;
    std::unique_ptr<SendQueue> ownQueue;
    // Names this association's lanes apart from those of others sharing the queue.
    QString lanePrefix;
};
