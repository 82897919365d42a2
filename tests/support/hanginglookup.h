#pragma once

#include "services/smtpconnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// A name lookup of the SMTP client that hangs, as the system's resolver does with a name server
// that never answers: installed for every lookup while the object lives, it holds each lookup
// until release() (then it finds 127.0.0.1) or until its bound has passed (then it finds
// nothing), so that a fault fails a test instead of holding it. A lookup that is still held when
// the object dies stays held: its state lives as long as the lookup.
class HangingLookup
{
public:
    explicit HangingLookup(int boundMs = 30000)
        : gate(std::make_shared<Gate>())
    {
        SmtpConnection::setLookup([state = gate, boundMs](const std::string &, in_addr *address) {
            ++state->entered;
            std::unique_lock<std::mutex> lock(state->mutex);
            const bool released = state->opened.wait_for(lock, std::chrono::milliseconds(boundMs),
                                                         [&] { return state->open; });
            ++state->left;
            if (released)
                inet_pton(AF_INET, "127.0.0.1", address);
            return released;
        });
    }
    ~HangingLookup() { SmtpConnection::setLookup(SmtpConnection::Lookup()); }
    HangingLookup(const HangingLookup &) = delete;
    HangingLookup &operator=(const HangingLookup &) = delete;

    // Lets every held lookup (and every later one) find its address.
    void release()
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
        gate->opened.notify_all();
    }
    // Lookups begun, and lookups ended.
    int entered() const { return gate->entered; }
    int left() const { return gate->left; }

private:
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::atomic<int> entered{0};
        std::atomic<int> left{0};
    };
    std::shared_ptr<Gate> gate;
};
