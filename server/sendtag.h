#pragma once

#include "server/packetudp.h"
#include "server/sendqueue.h"

// What the send queue is told of a message of the client protocol sent as `datagrams`
// datagrams: a control message goes ahead of answer parts and is never refused (the relay's own
// messages are all control ones), and the message's serial names it, so that a resend request
// for parts still waiting adds nothing.
SendQueue::Tag sendTagFor(const packetUdp &packet, int datagrams, bool relayOwn = false);
