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
            const QStringList parts =
                address.toString().split(QLatin1Char('.'), Qt::SkipEmptyParts);
            if (parts.size() != 4)
                continue;
            for (const QString &part : parts)
                out4 << quint8(part.toInt());
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            bool ok = false;
            const uint first = address.toString().section(QLatin1Char(':'), 0, 0).toUInt(&ok, 16);
            if (ok && first >= 0xFE80 && first <= 0xFEBF)
                out6 << address;
        }
    }
    lastChanged = v4 != ipv4Blob || v6 != ipv6Blob;
    ipv4Blob = v4;
    ipv6Blob = v6;
    return lastChanged;
}
