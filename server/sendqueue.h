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
//             enqueue while the queue services: due now   -> armed (written in that round)
//   resting   nothing queued, the pause after the last datagram still runs (readyAt in the
//             future). enqueue                             -> armed
//             service after readyAt                        -> (idle)
//   armed     datagrams queued, the lane's deadline (readyAt) is in `schedule`.
//             service at or after readyAt writes the head  -> armed, resting
//             the writer fails (the destination is gone)   -> (idle), the lane's datagrams
//                                                             dropped, its retained bytes kept
//   any       drop / dropLanes (the session ended)         -> (idle), its control datagrams
//             written at once, its data discarded
//   parked    (lanes of a link only) datagrams queued, its head is data, its own deadline has
//             come but its link's pace holds it: it waits in the link's turn list, out of
//             `schedule`.
//             the link's turn comes, the lane first in turn  -> armed, resting (head written)
//             control queued for it                          -> armed, due at once
// With pacing off (`paced` false) every datagram is written at once: lanes never rest, arm or
// park.
//
// Links: the lanes of one relay association (Tag::link, the same for all its internet clients
// and the relay's own lane) reach one peer, the relay, which takes them as one sender's stream.
// So beside each lane's own pause, what all lanes of a link write together keeps the pace of one
// sender: at most one data datagram per linkIntervalUs on average, and in any span of t µs at
// most t / linkIntervalUs + linkBurst data datagrams (a burst of at most linkBurst after a
// quiet moment, or to catch up a late timer). A lane whose data is due while the link is at its
// pace parks in the link's turn list; the link serves the lanes in turn as its pace allows, one
// datagram each, so that its clients share it fairly, and each then rests its own pause as
// before (no client faster than its own send interval). In a service every lane of a link that is
// due parks before the link serves, and the lanes served together rest in the order served, so
// that the order of their names never decides. Control datagrams (acknowledgements,
// echoes, notices, the relay's own messages) never wait for the link: they leave at their lane's
// turn, ahead of data, and are counted in the link's pace, so that data after them waits. LAN
// lanes have no link: each is its own peer. States of a link:
//   (idle)    no entry, or its pace allows a datagram now and no lane is parked
//   busy      its pace holds: `tat` (the moment its pace would be back to even) lies more than
//             (linkBurst - 1) * linkIntervalUs ahead; parked lanes wait in `turns`, and the link
//             is in `linkSchedule` for the moment its pace allows one again
//   service at that moment writes for the lanes in turn while the pace allows -> busy or idle
//
// The queue as a whole is idle (no lane armed, the timer stopped) or armed (the timer runs for
// the earliest deadline in `schedule`). service() runs on the timer; tests may call it with an
// injected clock.
//
// Two kinds of message share a lane. Control messages (acknowledgements, ping echoes, resend
// requests, notices, error answers, the relay's own messages) are never refused and go ahead of
// the data (answer parts) already waiting in their lane, behind the control messages queued
// before them; data keeps the order it was queued in. Whether a message is control is a matter of
// its kind, not of its size: all parts of a message, a resend of some of them included, are of
// one kind, so a resend keeps its message's order. The lane's pause holds for both: a control
// datagram leaves at the lane's next turn, and the data after it one pause later. Datagrams of
// two messages may arrive in any order over UDP anyway; within a message the order stays.
//
// Control that may give way (`Tag::yields`: acknowledgements and ping echoes, which a client
// asks for again or does without) is bounded per lane: one whose `Tag::repeat` is that of one
// still waiting in the lane would only repeat it and adds nothing, and a lane holds at most
// controlBound datagrams of it: beyond that the oldest such messages give way (dropped whole,
// unwritten), the newest one always kept. So a flood of requests or pings leaves at most
// controlBound datagrams to drain, and a dropped lane writes no more than that at once. Control
// that must not be lost (the notice that ends a session, error answers, resend requests, the
// relay's own messages on lane 0) never gives way and is not counted against the bound: each
// answers one request, one timer or one end of a session.
//
// Limits, charged to the lanes that hold the bytes: what a lane holds is its queued datagrams
// and the answer its client keeps for resends (setRetained). A data message is refused whole
// (nothing of it queued, nothing written) when its lane would hold more than clientLimit, or
// when the queue as a whole would hold more than totalLimit and its lane more than its fair
// share: totalLimit divided among the lanes that hold bytes (this one counted), never less than
// shareFloor (one largest message). So a client of small answers is never refused for what others
// hold. The caller treats a refused client as one that cannot be served.
//
// A message tagged with a message id and its part numbers adds only the parts that are not
// already waiting in the lane for that message (a resend request for parts still queued). What
// waits is indexed by message, so an enqueue costs the parts it adds (and those it drops when
// control gives way), whatever the lane already holds.
//
// Dropping a lane (the session ended) still writes its queued control datagrams at once (the
// acknowledgement of a goodbye, the notice that ends a session) and discards its data.
//
// Memory: once freed bytes (written, dropped or released) pass trimThreshold and a lane has
// emptied, releaseMemory is called, which hands freed pages back to the system in a worker thread
// (a walk of the heaps, one at a time); at most once per releaseIntervalUs.
//
// A message kept for resends (its compressed bytes charged with setRetained and its id) charges
// its datagrams waiting in the lane only what they hold beside those bytes (their headers), so
// the bytes are counted once. A lane dropped because its writer failed (the destination gone, the
// session not) keeps its retained charge: the client still keeps its answer.
//
// A writer may call the queue back (enqueue to any lane, drop, flush): the lane it writes for is
// consistent before the writer runs (its rest under its new deadline, the timer armed).
//
// Invariants (checkInvariants, debug builds): a lane is in `schedule` exactly when it has
// datagrams queued and is not parked, under its readyAt (unpaced, only the lanes being written
// hold datagrams); a parked lane has a link and data at its head, and is in that link's `turns`
// exactly once; a link with lanes in `turns` is in `linkSchedule`, under its `at`;
// `kept` and `yielding` hold control datagrams in increasing order of queueing, `data` data
// ones; `yielding` is the concatenation of the groups in `groups`, whose repeat keys are those in
// `repeats`, each counted once per group; `byMessage` holds exactly the parts of tagged messages
// queued in the lane, each once (checked for lanes of at most 4096 datagrams); a lane's byte count
// is the sum of its queued datagrams, the total the sum of all lanes; the retained total is the sum
// of the retained bytes; the timer runs exactly when `schedule` or `linkSchedule` is not empty
// (outside service).

#include "platform/precisetimer.h"
#include "server/datagramsource.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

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
        // `parts`, by default its place in the list (with a source, the part numbers are its
        // indexes).
        quint64 message = 0;
        QList<quint16> parts;
        // Control only: the message may give way to newer control of its lane beyond
        // controlBound (an acknowledgement, a ping echo).
        bool yields = false;
        // With `yields`, non-empty: what the message says (its fields, not its wire form); a
        // message whose `repeat` is that of another one still waiting in the lane adds nothing
        // (a resend of the same message is told apart by its part numbers).
        QByteArray repeat;
        // Non-empty: the link the lane belongs to (one relay association), whose lanes together
        // keep one sender's pace.
        QString link;
    };

    // The most datagrams of control that may give way (Tag::yields) a lane holds; a single
    // newer message larger than this is still kept whole.
    static constexpr int controlBound = 16;

    // The largest message the protocol allows, as datagram bytes: 65535 parts of 1000 bytes
    // and their headers, with room for a DTLS record around each.
    static constexpr qint64 largestMessageBytes = 65535LL * (1000 + 20 + 64);

    // The pace of a link: one data datagram per linkIntervalUs on average (the protocol's
    // sender at its shortest send interval), at most linkBurst at once.
    static constexpr qint64 linkIntervalUs = 1000;
    static constexpr int linkBurst = 8;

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
    // With a message id: the kept answer is that message, whose datagrams still waiting in the
    // lane then charge only what they hold beside its bytes.
    void setRetained(const QString &lane, qint64 bytes, quint64 message = 0);
    qint64 retainedBytes() const { return retainedTotal; }
    // What a lane holding data may hold when the queue is past totalLimit, with `holders` lanes
    // holding bytes.
    qint64 fairShare(int holders) const;

    qint64 queuedBytes(const QString &lane) const;
    int queuedDatagrams(const QString &lane) const;
    // Whether a datagram of the tagged message still waits in the lane.
    bool holdsMessage(const QString &lane, quint64 message) const;
    // Of these, the control ones.
    int queuedControl(const QString &lane) const;
    qint64 totalBytes() const { return total; }
    int laneCount() const { return int(lanes.size()); }
    // The earliest deadline of an armed lane or a busy link (clock time), or -1 when the queue
    // is idle.
    qint64 nextDeadline() const;
    // Lanes parked in the link's turn list.
    int parkedLanes(const QString &link) const;

    // How late the paced datagrams left, summed and at most (µs), and how many did.
    struct Lateness
    {
        qint64 totalUs = 0;
        qint64 maxUs = 0;
        qint64 count = 0;
    };
    const Lateness &lateness() const { return late; }
    // Datagrams already queued that enqueues have looked at (control that gave way), beside
    // those they added: the part of an enqueue's work that could grow with what the lane holds.
    qint64 entriesVisited() const { return visited; }
    // Control datagrams that gave way unwritten, and control messages not queued because they
    // would only repeat one waiting.
    qint64 controlGivenWay() const { return gaveWay; }
    qint64 controlCoalesced() const { return coalesced; }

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
    // Hands freed memory back to the system (MemoryPolicy::releaseFreedMemory, in a worker);
    // tests may replace it.
    std::function<void()> releaseMemory;
    qint64 trimThreshold = 16 * 1024 * 1024;
    qint64 releaseIntervalUs = 1000 * 1000;

private:
    // One datagram, or (data only) a run of `count` datagrams of one source with consecutive
    // indexes and part numbers, which leave one by one from its front: a long answer is one
    // entry, so that queueing it costs its index bits, not an entry per part.
    struct Entry
    {
        std::shared_ptr<const DatagramSource> source;
        int index = 0;
        qint64 bytes = 0; // charged: `full`, or `shared` while its message is the lane's retained
        int pauseMs = 0;
        Priority priority = Priority::Data;
        quint64 message = 0;
        quint16 part = 0;
        quint64 order = 0; // control: the lane's count of control datagrams queued before
        qint64 full = 0;   // the datagrams' size
        qint64 shared = 0; // what they hold beside their message's bytes (sharedSize)
        int count = 1;

        // The run's datagram k as an entry of its own, charged as the run is.
        Entry partAt(int k) const;
    };
    // The parts of one tagged message waiting in a lane.
    struct Waiting
    {
        std::vector<bool> parts;
        int count = 0;
    };
    // The datagrams that one enqueue added to `yielding`, in `yielding` one after the other.
    struct Group
    {
        QByteArray repeat;
        int left = 0;
    };
    // A repeat key waiting in a lane: the message that queued it, and how many groups hold it.
    struct Repeat
    {
        quint64 message = 0;
        int groups = 0;
    };
    struct Lane
    {
        // Control is the one of `kept` and `yielding` queued first, then data.
        std::deque<Entry> kept;     // control that never gives way
        std::deque<Entry> yielding; // control that may give way
        std::deque<Entry> data;
        std::deque<Group> groups;          // of `yielding`, oldest first
        QHash<QByteArray, Repeat> repeats; // the repeat keys of `groups`
        QHash<quint64, Waiting> byMessage;
        quint64 controlOrder = 0;
        qint64 readyAt = 0; // µs: the earliest moment the next datagram may leave
        qint64 bytes = 0;
        QString link;        // empty: the lane keeps its own pace only
        bool parked = false; // in its link's `turns`
        // Shared, so that a writer that drops its own lane is not destroyed while it runs.
        std::shared_ptr<Writer> writer;

        size_t dataDatagrams = 0; // in `data`, runs counted by their datagrams

        bool empty() const { return kept.empty() && yielding.empty() && data.empty(); }
        size_t size() const { return kept.size() + yielding.size() + dataDatagrams; }
        size_t control() const { return kept.size() + yielding.size(); }
        // The deque whose head leaves next; null when the lane is empty.
        std::deque<Entry> *head();
        bool isWaiting(quint64 message, quint16 part) const;
        void index(const Entry &e);
        void unindex(const Entry &e);
        // Forgets the group's repeat key once no group holds it.
        void forget(const Group &group);
        // Takes the head datagram out (the front of a run), with its indexes.
        Entry takeHead();
        // The control datagrams in the order they would leave.
        std::vector<const Entry *> controlInOrder() const;
    };

    // The lanes of one relay association.
    struct Link
    {
        qint64 tat = 0;            // µs: when the link's pace is back to even
        std::deque<QString> turns; // parked lanes, the next one first
        qint64 at = -1;            // in `linkSchedule` under this time; -1: not
    };
    // Whether the link's pace allows a data datagram at `now`.
    static bool allows(const Link &link, qint64 now);
    // Parks the lane when its head is data and its link is at its pace or others are in turn,
    // or always with `inTurn` (a lane due in a service); false when it may write now.
    bool park(const QString &name, Lane &lane, qint64 now, bool inTurn = false);
    // Takes a parked lane out of its link's turns.
    void unpark(const QString &name, Lane &lane);
    void scheduleLink(const QString &name, Link &link);
    // Writes for the link's parked lanes in turn while its pace allows.
    void serveLink(const QString &name, qint64 now);
    // Writes the head of the lane, which is out of `schedule`, and schedules its rest first;
    // false when the lane was dropped (its writer failed). Its pause runs afterUs longer.
    bool writeHead(const QString &name, Lane &lane, qint64 now, qint64 afterUs = 0);
    // Writes the head of every lane due at `now`.
    void writeDue(qint64 now);
    void unschedule(const QString &name, Lane &lane);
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
    // Lets the oldest control of the lane that may give way go, while it holds more than
    // controlBound datagrams of it and more than one message.
    void giveWay(Lane &lane);
    // Charges the lane's datagrams of the two messages anew, one of them now the retained one.
    void recharge(const QString &name, quint64 before, quint64 after);
    void arm();
    void checkInvariants() const;

    QHash<QString, Lane> lanes;
    QHash<QString, qint64> retained;
    QHash<QString, quint64> retainedMessage;
    std::set<std::pair<qint64, QString>> schedule;
    QHash<QString, Link> links;
    std::set<std::pair<qint64, QString>> linkSchedule;
    qint64 total = 0;
    qint64 retainedTotal = 0;
    qint64 freedSinceRelease = 0;
    qint64 lastRelease = 0;
    Lateness late;
    qint64 visited = 0;
    qint64 gaveWay = 0;
    qint64 coalesced = 0;
    PreciseTimer timer;
    // The deadline the timer is armed for (-1: none).
    qint64 armedFor = -1;
    bool servicing = false;
    int unpacedWriting = 0; // lanes being written out by an unpaced enqueue
};
