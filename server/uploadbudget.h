#pragma once

// The bytes that a project's messages still arriving may hold together, on every transport: a
// datagram client's message being put together from its parts (LAN, or through the relay), a
// frame of a LAN TCP connection and a frame of the relay's TCP connection whose bytes are still
// coming. Each holder (one message in progress of one peer) takes a Charge when its message
// begins, as large as the most the message may hold (a datagram message its part count times
// the largest part, a frame its declared length), and gives it back when the message is whole,
// given up, replaced or its holder goes (the Charge's destructor). A message is refused only
// when it begins, so a message already taken never loses what its sender sent, and no message
// taken ever waits on another for room: what it may hold is its own from its first byte.
//
// Two bounds, one for each kind of sender, neither ever taking the other's room.
//
// Sessions (logged in), setting-free:
//   limitBytes         256 MiB, all their charges together
//   reserveBytes       32 MiB of it, only for their small messages (at most smallBytes, 64 KiB)
//   the rest           224 MiB, for every message of a session (a small one too, once the
//                      reserve is full)
//   sessionShareBytes  64 MiB (a quarter of the bound, the largest frame a transport takes): the
//                      most one session's message may hold; a session has one message in
//                      progress at once (a datagram client's reassembly holds one, a connection
//                      reads one frame at a time, the relay's connection one frame for all its
//                      clients), so this is what one session holds at once. One or two sessions
//                      hold at most 128 MiB of the rest, so 96 MiB, room for any one message
//                      of the largest size, stays for the others; it takes four sessions that
//                      keep large messages coming to hold the rest.
// A project has at most 254 LAN sessions and 255 internet ones besides the relay's one frame: at
// most 510 small messages at once, 510 x 64 KiB < reserveBytes. So a session's small request
// always fits, however much the large uploads of others hold; a large one is refused once the
// rest is full, and the refusing transport tells its sender the server is busy.
//
// Connections that have not logged in (Stranger: their frames are login frames, whose sender
// is not known yet), setting-free:
//   strangerMessageBytes  1 MiB, the most one of their messages may hold (the LAN TCP reader
//                         takes no longer frame before the login); longer: refused
//   strangerSmallBytes    16 MiB, only for their messages of at most smallBytes (a real login
//                         is a few hundred bytes): waitingLimit LAN TCP connections (255: one
//                         more than the project's LAN sessions, so that every client of a full
//                         project may connect again at once) and the relay's one frame, 256 x
//                         64 KiB, so every waiting connection's login always fits
//   strangerLargeBytes    8 MiB, for their messages above smallBytes: eight of 1 MiB at once
//   together              24 MiB at most, never any of the sessions' 256 MiB
// The LAN TCP listener keeps at most waitingLimit connections waiting for their login (the
// oldest waiting is closed for a new one past it) and closes one whose frame stopped before its
// login for TcpServer::stallLimitMs (5 s): a stranger holds room only while its bytes come, 60 s
// (the login limit) at the most. Datagram clients hold nothing before their login (their
// multi-part messages are dropped until then).
//
// States of a Charge: Empty (holds nothing) and Held (bytes > 0 of one pool: the sessions'
// reserve or rest, the strangers' small or large room); take() moves Empty or Held to Held (the
// old bytes given back first) or, refused, to Empty; release() and the destructor to Empty.
// Invariants (checkInvariants, debug builds): 0 <= reserve held <= reserveBytes; 0 <= held <=
// limitBytes; the reserve held is part of what is held; 0 <= strangers' small held <=
// strangerSmallBytes; 0 <= strangers' held - small held <= strangerLargeBytes; the charges alive
// sum to what is held (sessions' and strangers' apart).

#include <QtGlobal>

#include <memory>

class UploadBudget
{
public:
    static constexpr qint64 limitBytes = qint64(256) * 1024 * 1024;
    static constexpr qint64 reserveBytes = qint64(32) * 1024 * 1024;
    static constexpr qint64 smallBytes = 64 * 1024;
    static constexpr qint64 sessionShareBytes = limitBytes / 4;

    static constexpr int waitingLimit = 255;
    static constexpr qint64 strangerMessageBytes = 1024 * 1024;
    static constexpr qint64 strangerSmallBytes = (waitingLimit + 1) * smallBytes;
    static constexpr qint64 strangerLargeBytes = 8 * strangerMessageBytes;
    static constexpr qint64 strangerLimitBytes = strangerSmallBytes + strangerLargeBytes;

    // Who sends the message: a logged-in session, or a connection that has not logged in.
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
        enum class Room { Reserve, Rest, StrangerSmall, StrangerLarge };
        std::shared_ptr<Pool> m_pool;
        qint64 m_bytes = 0;
        Room m_room = Room::Rest;
    };

    UploadBudget();

    // A message of `bytes` begins: `charge` gives back what it held, then holds the message's
    // bytes when they fit (true) or stays Empty (false: refused). A message of 0 bytes holds
    // nothing and always fits.
    bool take(Charge &charge, qint64 bytes, Sender sender);
    // The most one message of the sender may hold (sessionShareBytes, strangerMessageBytes): a
    // longer one is refused whatever the others hold, and can never fit.
    static qint64 messageLimit(Sender sender)
    {
        return sender == Sender::Stranger ? strangerMessageBytes : sessionShareBytes;
    }

    // The sessions' charges, and the reserve's part of them.
    qint64 heldBytes() const;
    qint64 reserveHeld() const;
    // The charges of connections that have not logged in, and those in their room for small
    // messages.
    qint64 strangerHeld() const;
    qint64 strangerSmallHeld() const;
    // Messages refused since the start, of every sender, and of strangers alone.
    quint64 refusals() const;
    quint64 strangerRefusals() const;

private:
    std::shared_ptr<Charge::Pool> m_pool;
};
