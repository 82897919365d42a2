#include "server/packetudp.h"

#include "server/packetcodec.h"

#include <atomic>

namespace {
std::atomic<int> configuredPartSize{PacketCodec::maxPartSize};
}

packetUdp::packetUdp(QObject *parent)
    : QObject(parent)
{}

packetUdp::packetUdp(const packetUdp &other)
    : QObject(nullptr)
{
    *this = other;
}

packetUdp::packetUdp(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                     const QByteArray &payload, QObject *parent)
    : QObject(parent)
    , code(code)
    , subcode(subcode)
    , clientPN(clientPN)
    , clientId(clientId)
    , payload(payload)
{}

packetUdp::packetUdp(qint8 code, quint8 clientPN, const QByteArray &payload, QObject *parent)
    : QObject(parent)
    , code(code)
    , clientPN(clientPN)
    , payload(payload)
{}

packetUdp &packetUdp::operator=(const packetUdp &other)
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

bool packetUdp::hasValidMagic() const
{
    return PacketCodec::isMagic(magic);
}

void packetUdp::setPartSize(int size)
{
    configuredPartSize = PacketCodec::effectivePartSize(size);
}

int packetUdp::partSize()
{
    return configuredPartSize;
}

QList<QByteArray> packetUdp::toDatagrams(int sendInterval, int pingTime,
                                         const QList<quint16> &parts) const
{
    return toDatagrams(sendInterval, pingTime, parts, partSize());
}

QList<QByteArray> packetUdp::toDatagrams(int sendInterval, int pingTime,
                                         const QList<quint16> &parts, int size) const
{
    const QByteArray c = PacketCodec::compress(payload);
    const int s = PacketCodec::effectivePartSize(size);
    const int count = qMax(1, int((c.size() + s - 1) / s));
    QList<QByteArray> result;
    if (count > 0xFFFF)
        return result; // a part count must fit its 16-bit field
    for (int n = 0; n < count; ++n) {
        if (!parts.isEmpty() && !parts.contains(quint16(n)))
            continue;
        const int len = (n == count - 1) ? c.size() - s * (count - 1) : s;
        QByteArray datagram;
        datagram.reserve(headerSize + len);
        QDataStream out(&datagram, QIODevice::WriteOnly);
        PacketCodec::prepare(out);
        PacketCodec::writeHeader(out, clientPN, code, subcode, flag, clientId);
        out << quint16(count) << qint8(sendInterval) << qint8(pingTime) << quint16(n)
            << quint16(len);
        out.writeBytes(c.constData() + qsizetype(n) * s, uint(len));
        result.append(datagram);
    }
    return result;
}

QDataStream &operator>>(QDataStream &in, packetUdp &packet)
{
    PacketCodec::prepare(in);
    in >> packet.magic[0] >> packet.magic[1] >> packet.magic[2];
    in >> packet.clientPN >> packet.code >> packet.subcode >> packet.flag >> packet.clientId;
    return in;
}
