/*
 * Takes one received datagram apart into its packet header, the part's place in the whole and the
 * part's bytes. The result is an empty string on success, otherwise the reason for refusal; out
 * may then be partly filled and must not be used.
 */
#include "server/datagrampart.h"

#include <QDataStream>

QString readDatagramPart(const QByteArray &datagram, DatagramPart &out)
{
    // Comes before any reading, so the fixed fields are there to be read.
    if (datagram.size() < packetUdp::headerSize)
        return QStringLiteral("short datagram %1").arg(datagram.size());
    QDataStream in(datagram);
    packetUdp &packet = out.packet;
    in >> packet;
    if (!packet.hasValidMagic())
        return QStringLiteral("read dg not from %1 %2 %3")
            .arg(quint8(packet.magic[0]))
            .arg(quint8(packet.magic[1]))
            .arg(quint8(packet.magic[2]));
    if (packet.code < 0)
        return QStringLiteral("invalid rcode %1/%2").arg(packet.code).arg(packet.subcode);

    Reassembly::Part &part = out.part;
    part.code = packet.code;
    part.subcode = packet.subcode;
    part.packetNumber = packet.clientPN;
    quint16 length = 0;
    quint32 declared = 0;
    in >> part.count >> out.interval >> part.pingTime >> part.number >> length >> declared;
    part.interval = out.interval;
    if (Reassembly::check(part.count, part.number, length) == Reassembly::Refusal::BadPart)
        return QStringLiteral("! packetNumber >= packetCount %1/%2")
            .arg(part.number)
            .arg(part.count);
    // The part's byte array must be whole and agree with its length field.
    if (declared != length || datagram.size() != packetUdp::headerSize + int(length))
        return QStringLiteral("malformed datagram part %1/%2").arg(part.number).arg(part.count);
    part.data = datagram.mid(packetUdp::headerSize);
    return QString();
}
