#pragma once

// The messages of one datagram client, put together from their parts: the order of the
// client's packet numbers, the parts of the multi-part message in progress, the deadline after
// which the missing parts are asked for, and the bounds that refuse hostile counts and sizes.
// It knows no transport: the reader of LAN datagrams and the reader of the relay's datagrams
// decode the header, pass the part's fields and the client's last packet number, and act on
// the verdict (acknowledge, hand the message on, log, ask for missing parts).
//
// Verdicts of take():
//   Refused    a part count of 0 or above maxParts, a part number not below the count, a part
//              longer than maxPartLength, or a later part of a refused message (below);
//              nothing changes, but that a message of more than maxParts parts is refused as a
//              refused message is (TooManyParts once, at its first part taken; Busy after)
//   Duplicate  the packet is late (older than the last handled request, below), older than the
//              client's last packet number, or repeats the acknowledgement of it (code 110);
//              the reassembly is untouched
//   Waiting    the part is stored; other parts of its message are missing
//   Complete   `message` holds the whole message: the part of a single-part message, or the
//              parts of a multi-part message joined in part order; a numbered request becomes
//              the last handled request
//   Repeat     the whole message is the last handled request again (`message` holds it): the
//              client missed its acknowledgement or answer and sent it once more. The caller
//              answers it from what the first one got; it is not handled again
//
// The last handled request. The packet number, own code (the subcode of a wrapped request,
// code 107) and a digest of the message of the last numbered request that completed, other than
// an acknowledgement (110), a resend request (99), a ping (112), a login (2) or a goodbye (105). It
// is kept apart from the client's last packet number, which a ping sets back to 0: a repeat after a
// ping is still told. A complete message whose number, own code and digest are those is a Repeat;
// one of the same number with another code or payload is Complete and takes the place of the last
// handled request. takeMessage() applies the same rule to a message that came whole (a frame of the
// relay's TCP connection). clear() keeps the record; only the session's end forgets it.
//
// Late packets (olderThanHandled), on every transport, before any other rule: a recorded request
// whose number is older than the last handled request's (the order below) was sent before that
// request, and is a Duplicate: a retransmission that the network delayed past the client's next
// request is never applied twice, also after a ping. A login is never late: a client sends its
// requests only once its login was answered, so a login after them is a new client's (one that
// starts its numbering anew, as a client does under an id the relay gave again), whatever its
// number; the session's owner answers it (DBManager::answerLoginRepeat and the logins).
//
// Packet order. Clients number their packets 1..255 and start again at 1, so numbers compare
// modulo 256: a number 1..maxBehind (127) behind the last handled number L is older, one
// 128..255 behind it is newer (1 after 255 is newer, 255 after 1 older). A packet number of 0
// is no number: such a packet skips the rule, and with L = 0 (before the first request, or
// after a ping) every number is newer. A login (own code 2) is held neither to L (the client's
// last packet number) nor to the late rule: the session's owner decides whether it is a repeat
// of the login that opened the session or a new login that ends it; it leaves the kept answer as
// it is. Against L:
//   older than L   Duplicate
//   equal to L     Duplicate when the code is 110 (a multi-part one also marks the kept answer
//                  delivered); any other code is taken: the last handled request again is a
//                  Repeat (answered, never handled twice), another code or payload Complete
//   newer than L   taken; the client has the kept answer (answerDelivered), except that a
//                  resend request (code 99), single or multi-part, still needs it, and that a
//                  part of the number and code of the last handled request may be its repeat
//                  (after a ping), which the kept answer is for
//
// States of the multi-part message in progress (single-part messages never touch them):
//   Idle        no slots
//   Collecting  one slot per part of the message, at least one filled and at least one empty
// Transitions:
//   Idle       -> take(a part of n, n > 1)            Collecting  (started: deadline set)
//   Collecting -> take(part of the same message)      Collecting  (the slot replaced, deadline
//                                                                   moved) or
//                                                     Idle        (last slot filled: Complete)
//   Collecting -> take(part of another message)       Collecting  (the old message abandoned,
//                                                                   abandonedSlots says its size)
//   Collecting -> take(a single-part request newer    Idle        (the client gave the message
//                 than the message)                                up: abandonedSlots says its
//                                                                   size; its late parts are
//                                                                   older than the request, so
//                                                                   Duplicate)
// A single-part request is a numbered one that is recorded (not an acknowledgement, a resend
// request, a ping, a login or a goodbye) and newer than the message's packet number; any other
// single-part message (a ping during a long upload) leaves the message in progress as it is.
// A part belongs to the message in progress when its count, packet number and code are the
// message's: a client that gave up a message and sends a new one of as many parts never gets
// the two mixed.
//   any        -> clear()                             Idle
// Deadline: the time the parts the client has still to send need, and a few of its send
// intervals and its ping time beyond. With P the part's ping time, I its send interval (at least
// 1 ms), R the slots filled before the part, E the milliseconds since the message's first part and
// A the parts above the highest part number in so far (a client sends its parts in order; the
// empty slots below it are lost on the way, or resent), each part sets
//     now + A * pace + 4I + P,   pace = I while R = 0, else the larger of I and E/R
// (E/R the mean gap between its parts so far). So while the parts keep coming nothing is asked
// for, however long the message, and once the last has come the missing ones are due within
// 4I + P (the caller's sweep adds its own period). The sums are 64-bit. missingParts() lists
// the empty slots once the deadline has passed; the deadline does not move on its own.
//
// Resend requests back off (askMissing, the caller's sweep). A request for the missing parts
// goes out once the deadline has passed; each one made while no new part of the message came
// moves the deadline twice as far as the one before: the k-th request of a stall waits
// min(maxResendWaitMs, B x 2^k) before the next, B = max(resendFloorMs, 4I + P) of the last part.
// At most maxResendRequests go out in a row without a new part (about 13 s of requests at B =
// 50 ms, 26 s at 164 ms); then none: a sender that has gone is ended by its session's rules, and
// one that lives on without sending the parts has its message given up by its session's owner
// once no new part came for the silence limit (SessionLife::uploadStopped, refuseInProgress).
// A part that fills an empty slot ends the stall: its deadline is set
// as above and the count starts again. A part that fills no empty slot (a duplicate) never
// brings the next request nearer. resendRequests() counts the requests made for the message in
// progress (for the log line that ends a session), stalledRequests() those of the stall.
//
// Refused messages (refuseInProgress). The caller may refuse the message a part has just
// started (no room for it), or give up the message in progress (its parts stopped coming): the
// message is given up (Idle) and its identity is kept, so its later parts are Refused
// (Refusal::Busy) and change nothing, and the caller answers the refusal once. Its part 0 coming
// again (the client sends the whole message again) is taken as the start of a new message; a part
// of any other message forgets the refused one.
//
// Invariants (checkInvariants, debug builds): Idle has no slots, a filled count of 0 and no
// resend requests; Collecting has 2..maxParts slots, 1 <= filled < slots, filled equals the
// filled slots, each slot at most maxPartLength bytes, a valid start and deadline, and
// 0 <= stalled requests <= maxResendRequests, at most the message's requests. So one client
// holds at most maxParts x maxPartLength bytes of parts (heldBound of its message).

#include "server/packetcodec.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <optional>
#include <vector>

class Reassembly
{
public:
    // Largest part count of a message; longer messages are refused.
    static constexpr int maxParts = 16384;
    // Largest part accepted from a client.
    static constexpr int maxPartLength = PacketCodec::maxPartSize;
    // The back-off of resend requests (above).
    static constexpr int maxResendRequests = 8;
    static constexpr qint64 resendFloorMs = 50;
    static constexpr qint64 maxResendWaitMs = 8000;
    // The most a message of `count` parts may hold.
    static qint64 heldBound(int count) { return qint64(count) * maxPartLength; }

    // One datagram part as the reader decoded it.
    struct Part
    {
        qint8 code = 0;
        // The own code of a request wrapped in code 107; not part of a message's identity in
        // the reassembly, only of the last handled request's.
        qint8 subcode = 0;
        quint8 packetNumber = 0;
        quint16 count = 0;
        quint16 number = 0;
        QByteArray data;
        quint8 pingTime = 0;
        // The sender's pause between parts, in ms, as its header says.
        quint8 interval = 0;
    };

    enum class Verdict { Refused, Duplicate, Waiting, Complete, Repeat };
    // Why a part is refused.
    // Busy: a later part of a message the caller refused (refuseInProgress) or of a message
    // refused as TooManyParts; answered once already.
    enum class Refusal { None, BadPart, TooManyParts, Busy };

    struct Outcome
    {
        Verdict verdict = Verdict::Refused;
        Refusal refusal = Refusal::None;
        // The client has the answer kept for its resend requests: it may be forgotten.
        bool answerDelivered = false;
        // The part began a multi-part message: its deadline is set, missing parts are due.
        bool started = false;
        // Slot count of an unfinished message that the part's message replaced, or that the
        // single-part request gave up (0: none).
        int abandonedSlots = 0;
        // The part filled an empty slot of the message in progress (news of it, not a part
        // that came again).
        bool fresh = false;
        // Complete and Repeat: the message's bytes as sent (the compressed payload).
        QByteArray message;
    };

    // Refusal of a part's count, number and length alone (BadPart or TooManyParts), None when
    // they are in bounds. take() applies it as well.
    static Refusal check(int count, int number, int length);

    // The packet order of a numbered packet against the client's last handled number.
    enum class Order { Older, Same, Newer };
    // How far behind the last number a number is still the older one.
    static constexpr int maxBehind = 127;
    static Order order(quint8 packetNumber, quint8 lastPacketNumber);

    Outcome take(const Part &part, quint8 lastPacketNumber, const QDateTime &now);
    // A message that came whole: Duplicate when it is late (olderThanHandled), Repeat when it is
    // the last handled request again, else Complete (a numbered request becomes the last handled
    // one).
    Verdict takeMessage(quint8 packetNumber, qint8 code, qint8 subcode, const QByteArray &message);
    // The own code of a request: the subcode of one wrapped in code 107, else its code.
    static qint8 ownCode(qint8 code, qint8 subcode);
    // Whether a packet of the number and codes is late: a recorded request under a number older
    // than the last handled request's (0 is no number, never late; a login is never late).
    bool olderThanHandled(quint8 packetNumber, qint8 code, qint8 subcode) const;

    // The empty slots of the message in progress, in increasing order, once its deadline lies
    // before now; empty while Idle or before the deadline.
    QList<quint16> missingParts(const QDateTime &now) const;

    // missingParts() as a resend request made now: empty while none is due or the stall had
    // maxResendRequests already; else the parts, and the next request backs off (above).
    QList<quint16> askMissing(const QDateTime &now);
    int resendRequests() const { return m_requests; }
    int stalledRequests() const { return m_stalled; }

    bool idle() const { return m_slots.empty(); }
    // The packet number of the message in progress (while Collecting).
    quint8 packetNumber() const { return m_packetNumber; }
    int slotCount() const { return int(m_slots.size()); }
    int filledCount() const { return m_filled; }
    QDateTime deadline() const { return m_deadline; }
    // Back to Idle: the message in progress is given up.
    void clear();
    // Back to Idle, the message in progress refused: its later parts are Refused (Busy).
    void refuseInProgress();

private:
    struct Handled
    {
        quint8 packetNumber = 0;
        qint8 code = 0;
        qint8 subcode = 0;
        QByteArray digest;
    };
    void store(const Part &part, const QDateTime &now, Outcome &outcome);
    // Whether the part carries the number and codes of the last handled request.
    bool mayRepeat(quint8 packetNumber, qint8 code, qint8 subcode) const;
    // Complete or Repeat for a whole message; records a handled request.
    Verdict finish(quint8 packetNumber, qint8 code, qint8 subcode, const QByteArray &message);
    void checkInvariants() const;

    std::vector<std::optional<QByteArray>> m_slots;
    int m_filled = 0;
    // Packet number and code of the message in progress.
    quint8 m_packetNumber = 0;
    qint8 m_code = 0;
    // The highest part number in so far.
    int m_highest = -1;
    // Resend requests: made for the message, made since its last new part, and the base wait
    // of the back-off (4I + P of the last part).
    int m_requests = 0;
    int m_stalled = 0;
    qint64 m_resendBase = resendFloorMs;
    // The refused message's packet number, code and count.
    struct Identity
    {
        quint8 packetNumber = 0;
        qint8 code = 0;
        int count = 0;
        bool operator==(const Identity &other) const
        {
            return packetNumber == other.packetNumber && code == other.code && count == other.count;
        }
    };
    std::optional<Identity> m_refused;
    QDateTime m_start;
    QDateTime m_deadline;
    std::optional<Handled> m_handled;
};
