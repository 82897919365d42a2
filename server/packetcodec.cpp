#include "server/packetcodec.h"

#include "core/boundedzip.h"

namespace PacketCodec {

int effectivePartSize(int configured)
{
    if (configured <= 0 || configured > maxPartSize)
        return maxPartSize;
    return configured;
}

void prepare(QDataStream &stream)
{
    stream.setVersion(QDataStream::Qt_5_2); // stream version 15
    stream.setByteOrder(QDataStream::BigEndian);
}

void writeHeader(QDataStream &out, quint8 clientPN, qint8 code, qint8 subcode, qint8 flag,
                 quint8 clientId)
{
    out << qint8('K') << qint8('V') << qint8('L');
    out << clientPN << code << subcode << flag << clientId;
}

QByteArray compress(const QByteArray &payload)
{
    return qCompress(payload, 9);
}

QByteArray uncompress(const QByteArray &compressed)
{
    if (compressed.size() < 4)
        return QByteArray();
    bool ok = false;
    QByteArray plain = qUncompressBounded(compressed, maxPayloadSize, &ok);
    return ok ? plain : QByteArray();
}

} // namespace PacketCodec
