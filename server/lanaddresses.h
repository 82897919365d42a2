#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>

// The project server's own LAN addresses as the relay is told them, refreshed on every tick of
// the idle cleaning.
//
// State: the two blobs of the last refresh and whether that refresh changed either of them.
//   ipv4: for each IPv4 address, in the order given, its four bytes.
//   ipv6: for each link-local IPv6 address (first group fe80..febf), the address as QDataStream
//         (version 15) writes a QHostAddress.
// Transitions: refresh(addresses) rebuilds both blobs; `changed` is true exactly when a blob
// differs from the one before the refresh, so one change is flagged for one refresh only.
// Loopback and null addresses are left out: no other machine can use them.
class LanAddresses
{
public:
    // The machine's interface addresses (QNetworkInterface).
    static QList<QHostAddress> machineAddresses();

    // Rebuilds the blobs from the addresses; returns `changed`.
    bool refresh(const QList<QHostAddress> &addresses);

    QByteArray ipv4() const { return ipv4Blob; }
    QByteArray ipv6() const { return ipv6Blob; }
    bool changed() const { return lastChanged; }

private:
    QByteArray ipv4Blob;
    QByteArray ipv6Blob;
    bool lastChanged = false;
};
