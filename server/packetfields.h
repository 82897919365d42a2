#pragma once

#include <QByteArray>

// The fields that a TCP frame and a datagram message of the client protocol share. Plain data,
// so the two packet classes copy them with one assignment.
struct PacketFields
{
    qint8 magic[3] = {0, 0, 0};
    qint8 code = 0;
    qint8 subcode = 0;
    qint8 flag = 0;
    quint8 clientPN = 0;
    quint8 clientId = 0;
    QByteArray payload;

    PacketFields() = default;
    PacketFields(qint8 code, qint8 subcode, quint8 clientPN, quint8 clientId,
                 const QByteArray &payload)
        : code(code)
        , subcode(subcode)
        , clientPN(clientPN)
        , clientId(clientId)
        , payload(payload)
    {}

    bool hasValidMagic() const { return magic[0] == 'K' && magic[1] == 'V' && magic[2] == 'L'; }
};
