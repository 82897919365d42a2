#include "server/sendtag.h"

SendQueue::Tag sendTagFor(const packetUdp &packet, bool relayOwn)
{
    SendQueue::Tag tag;
    if (relayOwn || packet.isControl())
        tag.priority = SendQueue::Priority::Control;
    tag.message = packet.serial();
    // The relay's own messages never give way.
    if (!relayOwn && packet.isYieldingControl()) {
        tag.yields = true;
        // What the message says: the same fields and payload say the same thing again.
        QByteArray repeat;
        repeat.reserve(5 + packet.payload.size());
        repeat.append(char(packet.code))
            .append(char(packet.subcode))
            .append(char(packet.flag))
            .append(char(packet.clientPN))
            .append(char(packet.clientId))
            .append(packet.payload);
        tag.repeat = repeat;
    }
    return tag;
}
