#include "server/sendtag.h"

SendQueue::Tag sendTagFor(const packetUdp &packet, int datagrams, bool relayOwn)
{
    SendQueue::Tag tag;
    if (relayOwn || packet.isControl(datagrams))
        tag.priority = SendQueue::Priority::Control;
    tag.message = packet.serial();
    return tag;
}
