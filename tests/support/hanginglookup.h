#pragma once

#include "services/smtpconnection.h"
#include "tests/support/heldgate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>

// A name lookup of the SMTP client that hangs, as the system's resolver does with a name server
// that never answers: installed for every lookup while the object lives, it holds each lookup
// until release() (then it finds 127.0.0.1) or until its bound has passed (then it finds
// nothing), so that a fault fails a test instead of holding it. A lookup that is still held when
// the object dies stays held: its state lives as long as the lookup.
class HangingLookup
{
public:
    explicit HangingLookup(int boundMs = 30000)
        : gate(HeldGate::make())
    {
        SmtpConnection::setLookup([state = gate, boundMs](const std::string &, in_addr *address) {
            const bool released = state->hold(boundMs);
            if (released)
                inet_pton(AF_INET, "127.0.0.1", address);
            return released;
        });
    }
    ~HangingLookup() { SmtpConnection::setLookup(SmtpConnection::Lookup()); }
    HangingLookup(const HangingLookup &) = delete;
    HangingLookup &operator=(const HangingLookup &) = delete;

    // Lets every held lookup (and every later one) find its address.
    void release() { gate->release(); }
    // Lookups begun, and lookups ended.
    int entered() const { return gate->entered; }
    int left() const { return gate->left; }

private:
    std::shared_ptr<HeldGate> gate;
};
