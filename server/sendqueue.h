#pragma once

// The paced sending of a project server: every datagram for a peer waits in that peer's lane
// (a FIFO) until its time has come, and one timer, armed for the earliest deadline of all lanes,
// writes it then. Between two datagrams of a lane the server thread is free: it reads and
// answers other clients meanwhile. Nothing here sleeps.
//
// A lane is one destination that must see its datagrams spaced: a LAN datagram client (its
// address and port) or one internet client behind a relay association (the association and the
// client id; id 0 carries the relay's own messages). Each datagram carries the pause its message
// asks for (the message's send interval): the next datagram of the same lane leaves no sooner
// than that pause after it, also after the last datagram of a message. Lanes never wait for
// each other.
//
// States of one lane:
//   (idle)    no entry: nothing queued and the pause after the last datagram has run out.
//             enqueue writes the first datagram at once   -> resting (nothing more) or armed
//   resting   nothing queued, the pause after the last datagram still runs (readyAt in the
//             future). enqueue                             -> armed
//             service after readyAt                        -> (idle)
//   armed     datagrams queued, the lane's deadline (readyAt) is in `schedule`.
//             service at or after readyAt writes the head  -> armed, resting
//             the writer fails (the destination is gone)   -> (idle), the lane dropped
//   any       drop / dropLanes (the session ended)         -> (idle), its datagrams discarded
// With pacing off (`paced` false) every datagram is written at once: lanes never rest or arm.
//
// The queue as a whole is idle (no lane armed, the timer stopped) or armed (the timer runs for
// the earliest deadline in `schedule`). service() runs on the timer; tests may call it with an
// injected clock.
//
// Limits: a message is refused whole (nothing of it queued, nothing written) when it would take
// its lane above clientLimit bytes or the queue above totalLimit bytes; the caller treats such a
// client as one that cannot be served. Both defaults hold the largest message the protocol
// allows (65535 parts of the largest part size).
//
// Invariants (checkInvariants, debug builds): a lane is in `schedule` exactly when it has
// datagrams queued, under its readyAt; a lane's byte count is the sum of its queued datagrams,
// the total the sum of all lanes and within the limits; the timer runs exactly when `schedule`
// is not empty.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <set>
#include <utility>

class SendQueue : public QObject
{
    Q_OBJECT
public:
    // Writes one datagram to the lane's destination; false when the destination is gone (the
    // lane is then dropped).
    using Writer = std::function<bool(const QByteArray &datagram)>;
    enum class Admission { Queued, OverClientLimit, OverTotalLimit };

    // The largest message the protocol allows, as datagram bytes: 65535 parts of 1000 bytes
    // and their headers, with room for a DTLS record around each.
    static constexpr qint64 largestMessageBytes = 65535LL * (1000 + 20 + 64);

    explicit SendQueue(QObject *parent = nullptr);
    ~SendQueue() override;

    // Queues the datagrams of one message for the lane, each followed by pauseMs of silence on
    // the lane. When the lane is idle the first one is written before this returns. The writer
    // replaces the lane's writer.
    Admission enqueue(const QString &lane, const QList<QByteArray> &datagrams, int pauseMs,
                      Writer writer);
    // Discards what the lane has queued and forgets it (the session ended).
    void drop(const QString &lane);
    // drop for every lane whose name starts with the prefix.
    void dropLanes(const QString &prefix);
    // Writes what the lane has queued now, without pacing (a last message before a close).
    void flush(const QString &lane);

    qint64 queuedBytes(const QString &lane) const;
    int queuedDatagrams(const QString &lane) const;
    qint64 totalBytes() const { return total; }
    int laneCount() const { return int(lanes.size()); }
    // The earliest deadline of an armed lane (clock time), or -1 when the queue is idle.
    qint64 nextDeadline() const;

    // How late the paced datagrams left, summed and at most (µs), and how many did.
    struct Lateness
    {
        qint64 totalUs = 0;
        qint64 maxUs = 0;
        qint64 count = 0;
    };
    const Lateness &lateness() const { return late; }

    // Writes every datagram whose time has come and arms the timer for the next one.
    void service();
    // The same without waiting for the timer, and cheap when nothing is due: a reader working
    // through a backlog calls it between datagrams.
    void serviceDue();

    qint64 clientLimit = 2 * largestMessageBytes;
    qint64 totalLimit = 4 * largestMessageBytes;
    // Off: every datagram is written at once (tests and benchmarks that measure work only).
    bool paced = true;
    // Monotonic time in microseconds; tests may replace it.
    std::function<qint64()> clock;

private:
    struct Entry
    {
        QByteArray datagram;
        int pauseMs = 0;
    };
    struct Lane
    {
        std::deque<Entry> queued;
        qint64 readyAt = 0; // µs: the earliest moment the next datagram may leave
        qint64 bytes = 0;
        Writer writer;
    };

    // Writes the head of the lane; false when the lane was dropped (its writer failed).
    bool writeHead(const QString &name, Lane &lane, qint64 now);
    // Writes the head of every lane due at `now`.
    void writeDue(qint64 now);
    void unschedule(const QString &name, const Lane &lane);
    void arm();
    void checkInvariants() const;

    QHash<QString, Lane> lanes;
    std::set<std::pair<qint64, QString>> schedule;
    qint64 total = 0;
    Lateness late;
    QTimer timer;
    bool servicing = false;
};
