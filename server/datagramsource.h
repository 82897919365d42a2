#pragma once

#include <QByteArray>

// The datagrams of one message, each made when it is about to leave: a send queue holds the
// message once (its compressed bytes, shared with the answer kept for resends, see
// packetUdp::compress) instead of a copy of every datagram, and making an answer of thousands of
// datagrams costs the server's thread nothing until they leave, one at a time.
class DatagramSource
{
public:
    virtual ~DatagramSource() = default;
    virtual int count() const = 0;
    // The size of datagram `index` (0 <= index < count), without making it.
    virtual int size(int index) const = 0;
    virtual QByteArray datagram(int index) const = 0;
    // What queueing datagram `index` holds beyond the message's bytes, when those are held (and
    // charged) as the answer kept for resends: its header where the datagram is cut from them.
    virtual int sharedSize(int index) const { return size(index); }
};
