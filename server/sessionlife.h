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
// served notes it (served). Then, an upload still coming aside (Overlong, Trickle: Uploads):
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
// multi-part datagram message that its reader took: in bounds, in the client's order; the bytes
// of a LAN TCP frame not yet whole; the bytes of a relay frame of the client still arriving) is
// the client's: each piece is a sign of life, as an acknowledgement or a ping is, on every
// transport, and the message is its work, so that a long upload is ended neither as silent nor
// as idle. While a message of it is in progress the session holds room of the project's bound
// (holding: from the first piece of a message until it is whole or given up); the times it holds
// form a chain with the bytes its pieces brought meanwhile. A message that replaces an unfinished
// one continues the chain, and so does one begun after a message was given up (by a newer
// request, as stopped, as refused) unless the chain had kept up with the slowest pace when its
// holding stopped (below): the time it held nothing does not count. The rules are the
// message's own, judged at every tick from the chain's pieces alone, whatever else the session
// sends meanwhile (requests older or newer, pings, acknowledgements) and whatever packet number
// the message carries:
//   size       the chain may hold for what the declared size of its message in progress (its
//              parts at their largest, a frame's length) needs at the slowest pace,
//              slowestBytesPerSecond (2 000 bytes a second, a link of a few kB/s), and
//              uploadMarginMs (30 s: its start, resends, a pause) beyond; at most
//              longestUploadMs (2 h 30 min), whatever the size: the largest datagram message
//              (16 384 parts of 1 000 bytes) at the slowest pace takes 8 192 s of it, a TCP
//              frame above some 18 MB must come faster than the slowest pace
//   pace       the bytes of the chain are at least what the slowest pace brings in the time it
//              held less the margin
// A piece within both counts as work. While the message brings something new (a part that
// fills an empty slot, a byte of a frame: at most uploadGapMs ago, the silence limit of the
// datagram transports, 25 s, on every transport), the verdict is
//   Overlong   the chain has held past its allowance, the message still not whole
//   Trickle    the chain is behind the slowest pace
// and the session is ended at once, with a notice that says why. A message whose pieces stopped
// bringing anything new is given up instead (Stopped messages, below), its chain kept. Once the
// pieces stop, the message is no more work than its last piece was: the limits run from it
// (the heartbeat on datagrams, the inactivity limit on every transport).
// The chain ends (its held time and bytes forgotten) only when a message's holding stops while
// the chain has brought at least what the slowest pace brings in all the time it held, its
// margin untouched: so the margin is had once, and a sender holds room behind the pace for at
// most the margin over its session, however it splits, gives up or begins its messages
// anew. Of hostile senders: a trickle (pieces slower than the slowest pace, however often they
// come, with requests between them or not) is ended as Trickle once it has fallen behind by the
// margin, 30 / (1 - f) s of holding at a share f of the slowest pace (60 s at half of it, some
// 31 s at one part of 1 000 bytes every 20 s); endless parts (messages that replace one another,
// pieces beyond what a message needs) as Overlong, at the allowance of the message in progress,
// 2 h 30 min of holding at most; messages never completed given up (below) once nothing new of
// each came for the silence limit, their holding kept in the chain. So a sender at the slowest
// pace holds a message's room for its allowance at most, and one below it for the margin. What
// all the messages in progress of a project hold is bounded apart (the project's bound on bytes
// in progress), as is a message's size (its part count, the frame length a reader accepts).
//
// Stopped messages (uploadStopped). A message in progress whose pieces bring nothing new (no
// part that fills an empty slot, no byte of a frame) for longer than the silence limit while its
// session lives has stopped, whatever else the session sends meanwhile (pings, requests): the
// session's owner gives it up on its idle tick (DBManager::giveUpStoppedUploads), on every
// transport the same: its room in the project's bound returned, what it held dropped (the later
// parts or bytes of it dropped as they come), and its client told under the message's packet
// number that its request was not taken, to send it again; the session goes on. A piece that
// only repeats what came (a part sent again) is a sign of life but not news: it never keeps a
// message that has stopped. uploadGivenUp() ends the message's holding: the message is no more
// (given up, refused, or followed by a request of its client that gave it up); its chain goes on
// unless it had kept up with the pace (Uploads, above).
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
    // Trickle and Overlong: the message in progress comes too slowly, or for too long (Uploads).
    // TooLong: the client declared a message longer than its transport takes (a TCP frame's
    // length), which leaves nothing of the stream to read after it.
    enum class EndReason { Told, Removed, Idle, Stop, Replaced, Trickle, Overlong, TooLong };
    enum class Verdict { Keep, Idle, Silent, Trickle, Overlong };

    // How long an ended connection may take to send the rest of a partly written frame and its
    // notice before it is closed anyway.
    static constexpr qint64 finishLimitMs = 4000;

    // The activity rule. `onItsWay`: the transport found something on its way to the peer now.
    // heartbeatLimit 0: the transport has none. Limits in seconds.
    Verdict verdict(const QDateTime &now, const QDateTime &lastHeard, const QDateTime &lastRequest,
                    bool onItsWay, qint64 idleLimit, qint64 heartbeatLimit);
    // A piece of a message of the client still on its way was taken at `now` (Uploads, above):
    // `bytes` of it, of a message of `declaredBytes` as its sender declared it; `started` when
    // it began that message, `whole` when it completed it. A piece of 0 bytes that neither
    // begins nor completes a message (a part that came again) is a sign of life, not news.
    void pieceTaken(const QDateTime &now, bool started, qint64 declaredBytes, qint64 bytes,
                    bool whole);
    // Whether the message in progress has stopped at `now` (Stopped messages, above).
    bool uploadStopped(const QDateTime &now) const
    {
        return m_uploading && stoppedSince(m_uploadNews, now);
    }
    // The rule itself, for a holder without a session (a frame of the relay for a client it
    // does not know yet): nothing new since `news` for longer than the silence limit.
    static bool stoppedSince(const QDateTime &news, const QDateTime &now)
    {
        return news.isValid() && news.msecsTo(now) > uploadGapMs;
    }
    // The message in progress is no more at `now` (given up, refused, or followed by a request
    // that gave it up): nothing of it is coming, and its holding stops (Uploads, above).
    void uploadGivenUp(const QDateTime &now);
    bool uploading() const { return m_uploading; }
    // The slowest pace a message in progress is kept at, the margin beyond, the longest any
    // message may take, and the longest gap between its pieces that still counts as coming.
    static constexpr qint64 slowestBytesPerSecond = 2000;
    static constexpr qint64 uploadMarginMs = 30000;
    static constexpr qint64 longestUploadMs = 9000 * 1000;
    static constexpr qint64 uploadGapMs = 25000;
    // How long a chain whose message in progress is of `declaredBytes` may hold.
    static qint64 uploadAllowanceMs(qint64 declaredBytes)
    {
        return qMin(longestUploadMs,
                    qMax<qint64>(0, declaredBytes) * 1000 / slowestBytesPerSecond + uploadMarginMs);
    }
    // The chain in progress, for the log line of a Trickle or Overlong verdict: its bytes in
    // so far, the time it held at the verdict and its allowance, in seconds.
    qint64 uploadBytes() const { return m_chainBytes; }
    qint64 uploadSeconds() const { return m_uploadAgeMs / 1000; }
    qint64 uploadAllowanceSeconds() const { return m_allowanceMs / 1000; }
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
    // Uploads: the last piece taken, the last one within the rules, whether a message is in
    // progress (holding) and since when, the time the chain held before that, its bytes, the
    // allowance of its message in progress, and the chain's time at the last verdict.
    bool uploadComing(const QDateTime &now) const;
    qint64 chainHeldMs(const QDateTime &now) const;
    qint64 behindPace(const QDateTime &now) const;
    void stopHolding(const QDateTime &now);
    QDateTime m_lastPiece;
    // The last piece that brought something new of the message in progress.
    QDateTime m_uploadNews;
    QDateTime m_uploadWorked;
    bool m_uploading = false;
    QDateTime m_holdingSince;
    qint64 m_chainHeldMs = 0;
    qint64 m_chainBytes = 0;
    qint64 m_allowanceMs = 0;
    qint64 m_uploadAgeMs = 0;
    qint64 m_streamMark = 0;
    qint64 m_streamSent = 0;
    qint64 m_takenSeen = 0;
    quint64 m_handed = 0;
    quint64 m_handedSeen = 0;
    qint64 m_heartbeatAge = 0;
    qint64 m_workAge = 0;
};
