#pragma once

// One client session's life, whatever carries it (LAN DTLS, LAN TCP, the relay over DTLS or
// over TCP): when it counts as active, and how it ends. The transports only say what the peer
// sent (heard), which of its answers is on its way to it and what it took
// (DBManager::servedAtTick, answerHanded, markStream, streamServes), and how to close; the
// project server decides every end through one path (DBManager::endLanSession for LAN clients,
// cleanMidClient for internet clients, both with tellSessionEnd and, over TCP,
// finishEndedConnection), which drives this machine: idle, heartbeat, stall, a new login, bad
// input, the listener's ends, the window's Disconnect, a stop, a lost relay.
//
// Activity (verdict, on every idle tick). A session is served while an answer it asked for
// (isAnswer: not a change notice, a window message, an acknowledgement or a ping echo) is on its
// way to it and its peer takes it: in the answer builder, in its lane (the send queue's or the
// relay connection's), or on a stream (its connection, or the relay's) until the peer has taken
// its last byte. The pushes behind it never count, on any transport: a client that asks nothing
// is not kept by what it is sent unasked. On a stream the answer counts only while the peer takes
// bytes (streamServes: it took some since the last tick, or the answer is new), so a peer that
// takes nothing for the whole limit is idle, whatever waits for it. Each tick that finds it
// served notes it (served). Then:
//   heartbeat  the later of the last packet heard (a request, a ping, an acknowledgement,
//              whatever its number) and the last tick that found it served; past the heartbeat
//              limit (datagram transports: nothing else tells that the peer is there) the
//              verdict is Silent
//   work       the later of its last request and the last tick that found it served; past the
//              project's inactivity limit the verdict is Idle. A request is what isWork says:
//              not a ping or an acknowledgement, and a resend request only when it asks for
//              parts of an answer the session still keeps (it is served: those parts go out
//              again); one for an answer it no longer keeps, or never had, is no work, so a
//              client that sends nothing else is ended at its limit, on every transport
//   otherwise  Keep
// So only a client that neither asks, pings, acknowledges nor takes anything for the limit is
// ended (and told).
//
// Uploads (pieceTaken). A message of the client still on its way in pieces (the parts of a
// multi-part datagram message that its reader took: in bounds, in the client's order; or the
// bytes of a relay frame of the client still arriving) is the client's: each piece is a sign of
// life, as an acknowledgement or a ping is, on every transport, and the message is its work, so
// that a long upload is ended neither as silent nor as idle. The work is bounded: the uploads
// begun since the session's last request (a chain: a message that replaces an unfinished one
// continues it) count as work only until uploadAllowanceMs of the one in progress has passed
// since the first of them began. So a client that sends parts of messages it never completes
// is ended at its inactivity limit after that allowance (at most 16384 x 64 ms + 30 s, some
// 18 minutes, for the largest message), and one that sends faster than the listener's credit
// is ended as a flood; a client that completes its messages asks something each time.
//
// States:
//   Open       served
//              -> end(why)                Ending (nothing more of it is read or handled; `why`
//                                         is Told when nothing is to be said: its peer went, by
//                                         a goodbye, its close or the relay's list, or it was
//                                         told already)
//              -> closed()                Closed (a record dropped without an end)
//   Ending     the notice of `why` is queued ahead of every answer that had not begun to leave
//              (those are dropped); a frame already partly written goes first
//              -> finishing(nowMs, limit) Finishing (closed by finishBy at the latest)
//              -> closed()                Closed (datagrams: the notice and the close alert
//                                         leave at once)
//   Finishing  the connection sends the rest of a partly written frame and the notice, then
//              closes; nothing more is read from it into memory, and what it still holds is
//              charged to the project's budget; overdue(nowMs) once finishBy has passed,
//              however slowly its peer takes bytes
//              -> noticeLeft()            Finishing, its notice handed to the system: it closes
//                                         once its peer has it (or at finishBy)
//              -> closed()                Closed
//   Closed     nothing more
// Stream positions (markStream, streamServes): bytes the stream has handed to the system since it
// connected (StreamSocket::sentBytes). A byte is numbered only once it has left the socket's own
// queue, and a drop takes only frames that have not begun to leave, so no drop, of this session's
// frames or another's, renumbers a position: the mark stays the place of the end of the same
// answer. While the answer still waits in the socket's queue it has no position yet, and the
// transport says so (`queued`).
// Invariants (checkInvariants, debug builds): Open has no reason and no deadline; Ending has no
// deadline; Finishing has one; only Finishing (or Closed after it) has its notice left; the
// stream mark and the taken count last seen are positions of the stream, never past what it has
// sent (the last count told), and go back only with forgetStream.

#include <QDateTime>
#include <QtGlobal>

class SessionLife
{
public:
    enum class State { Open, Ending, Finishing, Closed };
    // Why the server ends a session: what the notice that ends it says. Told: the client was
    // told already (the window's farewell, a refused answer), nothing more is sent.
    enum class EndReason { Told, Removed, Idle, Stop, Replaced };
    enum class Verdict { Keep, Idle, Silent };

    // How long an ended connection may take to send the rest of a partly written frame and its
    // notice before it is closed anyway.
    static constexpr qint64 finishLimitMs = 4000;

    // The activity rule. `onItsWay`: the transport found something on its way to the peer now.
    // heartbeatLimit 0: the transport has none. Limits in seconds.
    Verdict verdict(const QDateTime &now, const QDateTime &lastHeard, const QDateTime &lastRequest,
                    bool onItsWay, qint64 idleLimit, qint64 heartbeatLimit);
    // A piece of a message of the client still on its way was taken at `now` (Uploads, above):
    // `started` when it began a new message, whose whole may take `allowanceMs`; `lastRequest`
    // the session's (a chain of uploads starts anew after a request).
    void pieceTaken(const QDateTime &now, bool started, qint64 allowanceMs,
                    const QDateTime &lastRequest);
    // How long a message of `parts` datagram parts may take to come: the parts at twice the
    // slowest send interval a client uses (32 ms), and a margin for its start and its resends.
    static constexpr qint64 uploadPartMs = 64;
    static constexpr qint64 uploadMarginMs = 30000;
    static qint64 uploadAllowanceMs(qint64 parts) { return parts * uploadPartMs + uploadMarginMs; }
    // Seconds of the last verdict's two ages (for the log line).
    qint64 heartbeatAge() const { return m_heartbeatAge; }
    qint64 workAge() const { return m_workAge; }

    // Whether a message of the client's own code (the wrapped code for the relay's) and packet
    // number answers what the client asked: not a change notice (23), a window message or
    // session notice (3 under packet number 0), an acknowledgement (110), a ping echo (112) or a
    // resend request (99).
    static bool isAnswer(qint8 code, quint8 clientPN);
    // Whether a message of the client's own code (the wrapped code for the relay's) is work,
    // the request the verdict's `lastRequest` is the time of: not a ping (112) or an
    // acknowledgement (110); a resend request (99) only when `partsResent` of the answer the
    // session keeps go out again for it (0: it keeps none, or the list names none of its parts).
    static bool isWork(qint8 code, int partsResent);
    // An answer of the session was handed to its transport (its connection or lane).
    void answerHanded() { ++m_handed; }
    // The last byte of an answer of the session was handed to the system by its stream: it ends
    // at position `end`, of `sent` bytes the stream has sent so far.
    void markStream(qint64 end, qint64 sent);
    // Whether an answer of the session is on the stream: `queued` one waits in the socket's own
    // queue, or the peer has taken less than the mark (`taken`, a position).
    bool onStream(bool queued, qint64 taken) const { return queued || taken < m_streamMark; }
    // At a tick: onStream, and its peer takes it (it took bytes since the last tick, or an answer
    // was handed since). Notes `taken` and `sent` for the next tick.
    bool streamServes(bool queued, qint64 taken, qint64 sent);
    // The stream went (the relay's connection was replaced): nothing of this session is on it.
    void forgetStream();

    void end(EndReason why);
    void finishing(qint64 nowMs, qint64 limitMs = finishLimitMs);
    // Finishing: the transport handed the last of it (the notice) to the system; it closes once
    // the peer has it.
    void noticeLeft();
    bool noticeHasLeft() const { return m_noticeLeft; }
    void closed();
    bool overdue(qint64 nowMs) const { return m_state == State::Finishing && nowMs >= m_finishBy; }

    State state() const { return m_state; }
    bool isOpen() const { return m_state == State::Open; }
    EndReason reason() const { return m_reason; }
    qint64 finishBy() const { return m_finishBy; }

private:
    void checkInvariants() const;

    State m_state = State::Open;
    EndReason m_reason = EndReason::Told;
    bool m_ended = false;
    bool m_noticeLeft = false;
    qint64 m_finishBy = -1;
    QDateTime m_lastServed;
    // Uploads: the last piece taken, the first message of the chain in progress, the end of its
    // allowance, and the last piece taken within it.
    QDateTime m_lastPiece;
    QDateTime m_uploadFrom;
    QDateTime m_uploadUntil;
    QDateTime m_uploadWorked;
    qint64 m_streamMark = 0;
    qint64 m_streamSent = 0;
    qint64 m_takenSeen = 0;
    quint64 m_handed = 0;
    quint64 m_handedSeen = 0;
    qint64 m_heartbeatAge = 0;
    qint64 m_workAge = 0;
};
