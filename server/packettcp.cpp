#include "server/packettcp.h"

#include "server/packetcodec.h"

packetTcp::packetTcp(QObject *parent)
    : QObject(parent)
{}

packetTcp::packetTcp(const packetTcp &other)
    : QObject(nullptr)
{
    *this = other;
}

packetTcp::packetTcp(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                     const QByteArray &payload, QObject *parent)
    : QObject(parent)
    , code(code)
    , subcode(subcode)
    , clientPN(clientPN)
    , clientId(clientId)
    , payload(payload)
{}

packetTcp::packetTcp(qint8 code, quint8 clientPN, const QByteArray &payload, QObject *parent)
    : QObject(parent)
    , code(code)
    , clientPN(clientPN)
    , payload(payload)
{}

packetTcp &packetTcp::operator=(const packetTcp &other)
{
    if (this == &other)
        return *this;
    magic[0] = other.magic[0];
    magic[1] = other.magic[1];
    magic[2] = other.magic[2];
    code = other.code;
    subcode = other.subcode;
    flag = other.flag;
    clientPN = other.clientPN;
    clientId = other.clientId;
    payload = other.payload;
    return *this;
}

bool packetTcp::hasValidMagic() const
{
    return PacketCodec::isMagic(magic);
}

QByteArray packetTcp::toFrame() const
{
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out << *this;
    return frame;
}

QDataStream &operator<<(QDataStream &out, const packetTcp &packet)
{
    PacketCodec::prepare(out);
    out << qint32(0);
    PacketCodec::writeHeader(out, packet.clientPN, packet.code, packet.subcode, packet.flag,
                             packet.clientId);
    out << PacketCodec::compress(packet.payload);
    QIODevice *device = out.device();
    const qint64 end = device->size();
    device->seek(0);
    out << qint32(end - 4);
    device->seek(end);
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
