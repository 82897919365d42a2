#pragma once

#include "server/packetudp.h"
#include "server/sendqueue.h"

// What the send queue is told of a message of the client protocol: a control message goes ahead
// of answer parts and is never refused (the relay's own messages are all control ones), whatever
// the number of its datagrams (its code decides, so a resend of some parts is of its message's
// kind); an acknowledgement or a ping echo to a client may give way
// and is not queued again while the same one waits; and the message's serial names it, so that
// a resend request for parts still waiting adds nothing.
SendQueue::Tag sendTagFor(const packetUdp &packet, bool relayOwn = false);
