#pragma once

// The bytes that a project's messages still arriving may hold together, on every transport: a
// datagram client's message being put together from its parts (LAN, or through the relay), a
// frame of a LAN TCP connection and a frame of the relay's TCP connection whose bytes are still
// coming. Each holder (one message in progress of one peer) takes a Charge when its message
// begins, as large as the most the message may hold (a datagram message its part count times
// the largest part, a frame its declared length), and gives it back when the message is whole,
// given up, replaced or its holder goes (the Charge's destructor). A message is refused only
// when it begins, so a message already taken never loses what its sender sent.
//
// Pools (setting-free):
//   limitBytes     256 MiB, all charges together
//   reserveBytes   32 MiB of it, only for small messages of sessions (at most smallBytes, 64 KiB)
//   the rest       224 MiB, for every message (a small one too, once the reserve is full)
// A session has at most one message in progress on each of its transports (a datagram client's
// reassembly holds one, a connection reads one frame at a time, the relay's connection one frame
// for all its clients), and a project at most 254 LAN sessions and 255 internet ones besides
// the relay's one frame: at most 510 small messages at once, 510 x 64 KiB < reserveBytes. So a
// session's small request always fits, however much the large uploads of others hold; a large
// message (or any message of a connection not logged in, whose number nothing bounds) is
// refused once the rest is full, and the refusing transport tells its sender the server is
// busy. One peer's share is its messages in progress: at most one per transport, each at most
// the largest message its transport takes (16 MB of datagram parts, a 64 MiB frame).
//
// States of a Charge: Empty (holds nothing) and Held (bytes > 0 of one pool); take() moves Empty
// or Held to Held (the old bytes given back first) or, refused, to Empty; release() and the
// destructor to Empty. Invariants (checkInvariants, debug builds): 0 <= reserve held <=
// reserveBytes; 0 <= held <= limitBytes; the reserve held is part of what is held; the
// charges alive sum to what is held.

#include <QtGlobal>

#include <memory>

class UploadBudget
{
public:
    static constexpr qint64 limitBytes = qint64(256) * 1024 * 1024;
    static constexpr qint64 reserveBytes = qint64(32) * 1024 * 1024;
    static constexpr qint64 smallBytes = 64 * 1024;

    // Who sends the message: a logged-in session (may use the reserve), or a connection that
    // has not logged in.
    enum class Sender { Session, Stranger };

    class Charge
    {
    public:
        Charge() = default;
        ~Charge() { release(); }
        Charge(const Charge &) = delete;
        Charge &operator=(const Charge &) = delete;

        bool held() const { return m_bytes > 0; }
        qint64 bytes() const { return m_bytes; }
        // Gives back what it holds (Empty).
        void release();

    private:
        friend class UploadBudget;
        struct Pool;
        std::shared_ptr<Pool> m_pool;
        qint64 m_bytes = 0;
        bool m_reserve = false;
    };

    UploadBudget();

    // A message of `bytes` begins: `charge` gives back what it held, then holds the message's
    // bytes when they fit (true) or stays Empty (false: refused). A message of 0 bytes holds
    // nothing and always fits.
    bool take(Charge &charge, qint64 bytes, Sender sender);

    qint64 heldBytes() const;
    qint64 reserveHeld() const;
    // Messages refused since the start.
    quint64 refusals() const;

private:
    std::shared_ptr<Charge::Pool> m_pool;
};
