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
//   any       drop / dropLanes (the session ended)         -> (idle), its control datagrams
//             written at once, its data discarded
// With pacing off (`paced` false) every datagram is written at once: lanes never rest or arm.
//
// The queue as a whole is idle (no lane armed, the timer stopped) or armed (the timer runs for
// the earliest deadline in `schedule`). service() runs on the timer; tests may call it with an
// injected clock.
//
// Two kinds of message share a lane. Control messages (acknowledgements, ping echoes, resend
// requests, notices, error answers, the relay's own messages) are never refused and go ahead of
// the data (answer parts) already waiting in their lane, behind the control messages queued
// before them; data keeps the order it was queued in. The lane's pause holds for both: a
// control datagram leaves at the lane's next turn, and the data after it one pause later.
// Datagrams of two messages may arrive in any order over UDP anyway; within a message the order
// stays.
//
// Limits, charged to the lanes that hold the bytes: what a lane holds is its queued datagrams
// and the answer its client keeps for resends (setRetained). A data message is refused whole
// (nothing of it queued, nothing written) when its lane would hold more than clientLimit, or
// when the queue as a whole would hold more than totalLimit and its lane more than its fair
// share: totalLimit divided among the lanes that hold bytes (this one counted), never less than
// shareFloor (one largest message). So a client of small answers is never refused for what others
// hold. The caller treats a refused client as one that cannot be served.
//
// A data message tagged with a message id and its part numbers adds only the parts that are not
// already waiting in the lane for that message (a resend request for parts still queued).
//
// Dropping a lane (the session ended) still writes its queued control datagrams at once (the
// acknowledgement of a goodbye, the notice that ends a session) and discards its data.
//
// Memory: once freed bytes (written, dropped or released) pass trimThreshold and a lane has
// emptied, releaseMemory is called, which hands freed pages back to the system.
//
// Invariants (checkInvariants, debug builds): a lane is in `schedule` exactly when it has
// datagrams queued, under its readyAt; in a lane no control datagram follows a data one; a
// lane's byte count is the sum of its queued datagrams, the total the sum of all lanes; the
// retained total is the sum of the retained bytes; the timer runs exactly when `schedule` is not
// empty.

#include "server/datagramsource.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

class SendQueue : public QObject
{
    Q_OBJECT
public:
    // Writes one datagram to the lane's destination; false when the destination is gone (the
    // lane is then dropped).
    using Writer = std::function<bool(const QByteArray &datagram)>;
    enum class Admission { Queued, OverClientLimit, OverTotalLimit };
    enum class Priority { Data, Control };
    // What the queue needs to know of a message beyond its datagrams.
    struct Tag
    {
        Priority priority = Priority::Data;
        // Non-zero: the message's id; with a list of datagrams, the part number of each in
        // `parts` (with a source, the part numbers are its indexes).
        quint64 message = 0;
        QList<quint16> parts;
    };

    // The largest message the protocol allows, as datagram bytes: 65535 parts of 1000 bytes
    // and their headers, with room for a DTLS record around each.
    static constexpr qint64 largestMessageBytes = 65535LL * (1000 + 20 + 64);

    explicit SendQueue(QObject *parent = nullptr);
    ~SendQueue() override;

    // Queues the datagrams of one message for the lane, each followed by pauseMs of silence on
    // the lane. When the lane is idle the first one is written before this returns. The writer
    // replaces the lane's writer.
    Admission enqueue(const QString &lane, const QList<QByteArray> &datagrams, int pauseMs,
                      Writer writer, const Tag &tag);
    // The same for a data message without a tag.
    Admission enqueue(const QString &lane, const QList<QByteArray> &datagrams, int pauseMs,
                      Writer writer);
    // The same for the listed datagrams of a source, made only when each leaves.
    Admission enqueue(const QString &lane, std::shared_ptr<const DatagramSource> source,
                      const QList<quint16> &indexes, int pauseMs, Writer writer, const Tag &tag);
    // Writes the lane's queued control datagrams now, discards its data and what it retains,
    // and forgets it (the session ended).
    void drop(const QString &lane);
    // drop for every lane whose name starts with the prefix.
    void dropLanes(const QString &prefix);
    // Writes what the lane has queued now, without pacing (a last message before a close).
    void flush(const QString &lane);

    // The bytes the lane's client keeps for resends (its last answer); 0 releases them.
    void setRetained(const QString &lane, qint64 bytes);
    qint64 retainedBytes() const { return retainedTotal; }
    // What a lane holding data may hold when the queue is past totalLimit, with `holders` lanes
    // holding bytes.
    qint64 fairShare(int holders) const;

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
    // The least fair share, whatever the number of lanes.
    qint64 shareFloor = largestMessageBytes;
    // Off: every datagram is written at once (tests and benchmarks that measure work only).
    bool paced = true;
    // Monotonic time in microseconds; tests may replace it.
    std::function<qint64()> clock;
    // Hands freed memory back to the system (MemoryPolicy::releaseFreedMemory); tests may
    // replace it.
    std::function<void()> releaseMemory;
    qint64 trimThreshold = 16 * 1024 * 1024;

private:
    struct Entry
    {
        std::shared_ptr<const DatagramSource> source;
        int index = 0;
        int bytes = 0;
        int pauseMs = 0;
        Priority priority = Priority::Data;
        quint64 message = 0;
        quint16 part = 0;
    };
    struct Lane
    {
        std::deque<Entry> queued; // control entries first, then data
        int control = 0;          // how many of the first entries are control ones
        qint64 readyAt = 0;       // µs: the earliest moment the next datagram may leave
        qint64 bytes = 0;
        // Shared, so that a writer that drops its own lane is not destroyed while it runs.
        std::shared_ptr<Writer> writer;
    };

    // Writes the head of the lane; false when the lane was dropped (its writer failed).
    bool writeHead(const QString &name, Lane &lane, qint64 now);
    // Writes the head of every lane due at `now`.
    void writeDue(qint64 now);
    void unschedule(const QString &name, const Lane &lane);
    // Takes the lane out of the table and writes at once its control datagrams, or all it
    // holds with `withData`; the rest is discarded.
    void takeOut(const QString &name, bool withData);
    // The bytes the lane holds: queued and retained.
    qint64 heldBy(const QString &name) const;
    // Lanes holding bytes, queued or retained, with `name` counted in any case.
    int holdersWith(const QString &name) const;
    Admission admit(const QString &name, qint64 size) const;
    Admission queueEntries(const QString &name, std::vector<Entry> entries, Writer writer,
                           const Tag &tag);
    // Counts freed bytes, and releases memory once they pass the threshold and `emptied`.
    void freed(qint64 bytes, bool emptied);
    void arm();
    void checkInvariants() const;

    QHash<QString, Lane> lanes;
    QHash<QString, qint64> retained;
    std::set<std::pair<qint64, QString>> schedule;
    qint64 total = 0;
    qint64 retainedTotal = 0;
    qint64 freedSinceRelease = 0;
    Lateness late;
    QTimer timer;
    bool servicing = false;
};
