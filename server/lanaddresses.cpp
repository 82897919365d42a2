/*
 * Packs the usable addresses into two byte strings and compares them with the pair kept from the
 * previous call.
 */
#include "server/lanaddresses.h"

#include <QDataStream>
#include <QNetworkInterface>

QList<QHostAddress> LanAddresses::machineAddresses()
{
    return QNetworkInterface::allAddresses();
}

bool LanAddresses::refresh(const QList<QHostAddress> &addresses)
{
    QByteArray v4;
    QByteArray v6;
    QDataStream out4(&v4, QIODevice::WriteOnly);
    QDataStream out6(&v6, QIODevice::WriteOnly);
    out4.setVersion(QDataStream::Qt_5_2);
    out6.setVersion(QDataStream::Qt_5_2);
    for (const QHostAddress &address : addresses) {
        if (address.isNull() || address.isLoopback())
            continue;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            out4 << quint32(address.toIPv4Address());
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol &&
                   address.isInSubnet(QHostAddress(QStringLiteral("fe80::")), 10)) {
            out6 << address;
        }
    }
    // Bytes are compared, so the same addresses in another order count as a change.
    lastChanged = v4 != ipv4Blob || v6 != ipv6Blob;
    ipv4Blob = v4;
    ipv6Blob = v6;
    return lastChanged;
}
