#pragma once

// One client session's life, whatever carries it (LAN DTLS, LAN TCP, the relay over DTLS or
// over TCP): when it counts as active, and how it ends. The transports only say what the peer
// sent (heard), what is on its way to it and what it took (DBManager::answerLeaving,
// markStream, onStream), and how to close; the project server decides every end through one
// path (DBManager::endLanSession for LAN clients, cleanMidClient for internet clients, both
// with tellSessionEnd and, over TCP, finishEndedConnection), which drives this machine: idle,
// heartbeat, stall, a new login, bad input, the listener's ends, the window's Disconnect, a
// stop, a lost relay.
//
// Activity (verdict, on every idle tick). A session is served while something is on its way to
// it that its peer takes: an answer in the builder, in its lane, on its connection, its bytes
// on the relay's socket until the relay has them (markStream/onStream), or in the system's
// buffers. Each tick that finds it served notes it (served). Then:
//   heartbeat  the later of the last packet heard (a request, a ping, an acknowledgement,
//              whatever its number) and the last tick that found it served; past the heartbeat
//              limit (datagram transports: nothing else tells that the peer is there) the
//              verdict is Silent
//   work       the later of its last request and the last tick that found it served; past the
//              project's inactivity limit the verdict is Idle
//   otherwise  Keep
// So only a client that neither asks, pings, acknowledges nor takes anything for the limit is
// ended (and told).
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
// Invariants (checkInvariants, debug builds): Open has no reason and no deadline; Ending has no
// deadline; Finishing has one; only Finishing (or Closed after it) has its notice left; the
// stream mark goes back only with forgetStream.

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
    // Seconds of the last verdict's two ages (for the log line).
    qint64 heartbeatAge() const { return m_heartbeatAge; }
    qint64 workAge() const { return m_workAge; }

    // A frame of the session has been written onto a stream shared with other sessions (the
    // relay's TCP connection) up to `position` of what that stream was handed since it
    // connected; the session is served while the stream's peer has taken less than that.
    void markStream(qint64 position);
    bool onStream(qint64 taken) const { return taken < m_streamMark; }
    // The stream went (the relay's connection was replaced): nothing of this session is on it.
    void forgetStream() { m_streamMark = 0; }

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
    qint64 m_streamMark = 0;
    qint64 m_heartbeatAge = 0;
    qint64 m_workAge = 0;
};
