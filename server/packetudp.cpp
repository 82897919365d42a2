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
    , PacketFields(other)
    , compressedFrom(other.compressedFrom)
    , compressed(other.compressed)
{}

packetUdp::packetUdp(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                     const QByteArray &payload, QObject *parent)
    : QObject(parent)
    , PacketFields(code, subcode, clientPN, clientId, payload)
{}

packetUdp::packetUdp(qint8 code, quint8 clientPN, const QByteArray &payload, QObject *parent)
    : QObject(parent)
    , PacketFields(code, 0, clientPN, 0, payload)
{}

packetUdp &packetUdp::operator=(const packetUdp &other)
{
    PacketFields::operator=(other);
    compressedFrom = other.compressedFrom;
    compressed = other.compressed;
    return *this;
}

const QByteArray &packetUdp::compressedPayload() const
{
    // The kept copy shares the payload's bytes, so any change of the payload detaches it and
    // moves its data: the same data pointer and size mean the same bytes.
    if (compressed.isNull() || compressedFrom.constData() != payload.constData() ||
        compressedFrom.size() != payload.size()) {
        compressed = PacketCodec::compress(payload);
        compressedFrom = payload;
    }
    return compressed;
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
    const QByteArray &c = compressedPayload();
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
