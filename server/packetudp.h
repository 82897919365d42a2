#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QList>
#include <QObject>

#include "server/datagramsource.h"
#include "server/packetfields.h"

#include <functional>
#include <memory>

// One packet of the client protocol as it travels over datagrams: a message cut into numbered
// parts, each part one datagram.
//
// Part: "KVL", clientPN, code, subcode, flag, clientId (one byte each), quint16 part count,
// qint8 send interval (ms), qint8 ping time (ms), quint16 part number, quint16 len, quint32 len
// again, then len bytes of qCompress(payload, 9) starting at part number x part size.
class packetUdp
    : public QObject
    , public PacketFields
{
    Q_OBJECT
public:
    // Size of a part's header, before its slice of the compressed payload.
    static constexpr int headerSize = 20;

    explicit packetUdp(QObject *parent = nullptr);
    packetUdp(const packetUdp &other);
    packetUdp(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
              const QByteArray &payload, QObject *parent = nullptr);
    packetUdp(qint8 code, quint8 clientPN, const QByteArray &payload, QObject *parent = nullptr);
    packetUdp &operator=(const packetUdp &other);

    // The datagrams of the message, cut by the part size in force (the "ups" setting), each made
    // when asked for; null when the message needs more than 65535 parts. Part n is datagram n.
    std::shared_ptr<const DatagramSource> datagramSource(int sendInterval, int pingTime,
                                                         int partSize = 0) const;
    // Whether the message needs more datagrams than a part count can say (65535) at the part
    // size in force: such a message cannot be sent. Compresses the payload if not done yet.
    bool exceedsPartCount() const;
    // The part numbers a part list selects of `count` parts: every part when it is empty, else
    // the listed numbers that exist, each once, in increasing order.
    static QList<quint16> selectParts(int count, const QList<quint16> &parts);

    // The datagrams of the message, cut by the part size in force (the "ups" setting). With a
    // non-empty part list only those part numbers are built (numbers past the end are ignored).
    QList<QByteArray> toDatagrams(int sendInterval, int pingTime,
                                  const QList<quint16> &parts = {}) const;
    // The same with an explicit part size (0 or more than 1000 means the default 1000).
    QList<QByteArray> toDatagrams(int sendInterval, int pingTime, const QList<quint16> &parts,
                                  int partSize) const;

    // Part size used by toDatagrams without an explicit size; set once from the settings.
    static void setPartSize(int size);
    static int partSize();

    // Names the message: given when a packet is made with a payload, kept by copies, so that a
    // resend of a kept answer is known as the same message. 0 for an empty packet.
    quint64 serial() const { return m_serial; }
    // The last serial given so far (in any thread): every packet made later has a larger one.
    static quint64 lastSerialGiven();
    // The bytes the packet keeps: its payload and, once made, the compressed form (after
    // compress(), the compressed form only).
    qint64 heldBytes() const;
    // Makes the compressed form now (any thread) and lets the payload go: from then on the
    // packet and its copies hold only the compressed bytes, which every datagram source and
    // every resend of the message shares; payload is empty. A second call does nothing.
    void compress();
    // The compressed payload (PacketCodec::compress), made when not made yet; shared, not copied.
    QByteArray compressedBytes() const { return compressedPayload(); }
    // Whether the packet holds nothing to send: no payload and no compressed-only form.
    bool isEmpty() const { return payload.isEmpty() && !compressedOnly; }
    // The payload, read back from the compressed form after compress().
    QByteArray content() const;
    // Called with the payload's size each time a packet compresses its payload (tests count
    // compressions with it); set before any server runs.
    static void setCompressHook(std::function<void(qint64 bytes)> hook);
    // Whether the message is a control message for the send queue: an acknowledgement, a ping
    // echo, a resend request, a notice or an error answer, also wrapped for an internet client,
    // whatever the number of its datagrams (a resend of some parts is of its message's kind).
    bool isControl() const;
    // Of these, whether it may give way to newer control of its lane: an acknowledgement or a
    // ping echo, which the client asks for again or does without.
    bool isYieldingControl() const;

private:
    // qCompress(payload, 9), made once per message: a resend of some parts reuses it. It is
    // made again when payload no longer holds the bytes it was made from.
    const QByteArray &compressedPayload() const;
    mutable QByteArray compressedFrom;
    mutable QByteArray compressed;
    mutable bool compressedOnly = false;
    quint64 m_serial = 0;
};

// Reads the eight header bytes of a datagram (magic to clientId); the rest is left to the
// datagram readers.
QDataStream &operator>>(QDataStream &in, packetUdp &packet);
