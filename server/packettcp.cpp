/*
 * Turns a packet into one TCP frame and reads one back. Writing compresses the payload first,
 * since the length prefix in the head counts the compressed bytes; reading starts after that
 * prefix, which the caller has already taken off the stream.
 */
#include "server/packettcp.h"

#include "server/packetcodec.h"

packetTcp::packetTcp(QObject *parent)
    : QObject(parent)
{}

// QObject cannot be copied, so the copy starts as a fresh object without a parent, and whoever
// makes it owns it.
packetTcp::packetTcp(const packetTcp &other)
    : QObject(nullptr)
    , PacketFields(other)
{}

packetTcp::packetTcp(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                     const QByteArray &payload, QObject *parent)
    : QObject(parent)
    , PacketFields(code, subcode, clientPN, clientId, payload)
{}

packetTcp::packetTcp(qint8 code, quint8 clientPN, const QByteArray &payload, QObject *parent)
    : QObject(parent)
    , PacketFields(code, 0, clientPN, 0, payload)
{}

packetTcp &packetTcp::operator=(const packetTcp &other)
{
    PacketFields::operator=(other);
    return *this;
}

QByteArray packetTcp::toFrame() const
{
    const QByteArray compressed = PacketCodec::compress(payload);
    return frameHead(*this, compressed) + compressed;
}

// An empty payload compresses to four zero bytes, so its length field is 8 + 4 + 4 = 16 and the
// whole frame takes 20 bytes.
QByteArray packetTcp::frameHead(const PacketFields &fields, const QByteArray &compressed)
{
    QByteArray head;
    QDataStream out(&head, QIODevice::WriteOnly);
    PacketCodec::prepare(out);
    // The length covers the header, the byte array's own length and its bytes.
    out << qint32(8 + 4 + compressed.size());
    PacketCodec::writeHeader(out, fields.clientPN, fields.code, fields.subcode, fields.flag,
                             fields.clientId);
    // As QDataStream writes a byte array: a null one has the length 0xFFFFFFFF.
    out << (compressed.isNull() ? quint32(0xFFFFFFFF) : quint32(compressed.size()));
    return head;
}

QDataStream &operator<<(QDataStream &out, const packetTcp &packet)
{
    const QByteArray frame = packet.toFrame();
    // Raw, because streaming a QByteArray would put a second length in front of the frame.
    out.writeRawData(frame.constData(), frame.size());
    return out;
}

QDataStream &operator>>(QDataStream &in, packetTcp &packet)
{
    PacketCodec::prepare(in);
    in >> packet.magic[0] >> packet.magic[1] >> packet.magic[2];
    in >> packet.clientPN >> packet.code >> packet.subcode >> packet.flag >> packet.clientId;
    QByteArray compressed;
    in >> compressed;
    packet.payload = PacketCodec::uncompress(compressed);
    return in;
}
