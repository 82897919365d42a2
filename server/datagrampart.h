#pragma once

#include "server/packetudp.h"
#include "server/reassembly.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

// One datagram of the client protocol, as the LAN datagram reader and the relay reader take it:
// the header, the part fields and the part's bytes.
struct DatagramPart
{
    packetUdp packet;
    Reassembly::Part part;
    // The sender's pause between parts, in ms.
    quint8 interval = 0;
};

// Reads a datagram into `out`. Returns an empty text for a well-formed part, else the log line
// that says why it is dropped: too short, wrong magic, a negative code, a part number or length
// out of bounds, or a part whose bytes do not agree with its length fields. A part count above
// the reassembly's bound passes here; Reassembly::take refuses it.
QString readDatagramPart(const QByteArray &datagram, DatagramPart &out);

Q_DECLARE_METATYPE(DatagramPart)
