#include "server/sendqueue.h"

#include "platform/memorypolicy.h"

#include <QElapsedTimer>
#include <QSet>
#include <QThreadPool>

#include <algorithm>
#include <atomic>

namespace {

qint64 monotonicMicroseconds()
{
    static QElapsedTimer start = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return start.nsecsElapsed() / 1000;
}

// Hands freed memory back in a worker: a walk of the heaps takes tens of milliseconds when they
// are large, which the server's thread does not wait for. One walk at a time.
void releaseInWorker()
{
    static std::atomic<bool> running{false};
    if (running.exchange(true))
        return;
    QThreadPool::globalInstance()->start([] {
        MemoryPolicy::releaseFreedMemory();
        running = false;
    });
}

} // namespace

SendQueue::SendQueue(QObject *parent)
    : QObject(parent)
    , clock(monotonicMicroseconds)
    , releaseMemory(releaseInWorker)
    , timer(this) // a child, so that it moves to the owner's thread with the queue
{
    connect(&timer, &PreciseTimer::timeout, this, &SendQueue::service);
}

SendQueue::~SendQueue() = default;

qint64 SendQueue::heldBy(const QString &name) const
{
    auto lane = lanes.constFind(name);
    return (lane == lanes.constEnd() ? 0 : lane->bytes) + retained.value(name);
}

int SendQueue::holdersWith(const QString &name) const
{
    // The lane itself, and every other that holds queued or retained bytes.
    int holders = 1;
    for (auto it = lanes.cbegin(); it != lanes.cend(); ++it)
        if (it->bytes > 0 && it.key() != name)
            ++holders;
    for (auto it = retained.cbegin(); it != retained.cend(); ++it) {
        if (it.key() == name)
            continue;
        auto lane = lanes.constFind(it.key());
        if (lane == lanes.constEnd() || lane->bytes == 0)
            ++holders;
    }
    return holders;
}

qint64 SendQueue::fairShare(int holders) const
{
    return qMax(shareFloor, totalLimit / qMax(1, holders));
}

SendQueue::Admission SendQueue::admit(const QString &name, qint64 size) const
{
    const qint64 held = heldBy(name);
    if (held + size > clientLimit)
        return Admission::OverClientLimit;
    if (total + retainedTotal + size > totalLimit && held + size > fairShare(holdersWith(name)))
        return Admission::OverTotalLimit;
    return Admission::Queued;
}

namespace {

// Datagrams made beforehand.
class ListedDatagrams : public DatagramSource
{
public:
    explicit ListedDatagrams(const QList<QByteArray> &datagrams)
        : datagrams(datagrams)
    {}
    int count() const override { return datagrams.size(); }
    int size(int index) const override { return datagrams.at(index).size(); }
    QByteArray datagram(int index) const override { return datagrams.at(index); }

private:
    const QList<QByteArray> datagrams;
};

} // namespace

SendQueue::Admission SendQueue::enqueue(const QString &name, const QList<QByteArray> &datagrams,
                                        int pauseMs, Writer writer)
{
    return enqueue(name, datagrams, pauseMs, std::move(writer), Tag());
}

SendQueue::Admission SendQueue::enqueue(const QString &name, const QList<QByteArray> &datagrams,
                                        int pauseMs, Writer writer, const Tag &tag)
{
    const auto source = std::make_shared<ListedDatagrams>(datagrams);
    std::vector<Entry> entries;
    entries.reserve(size_t(datagrams.size()));
    for (int i = 0; i < datagrams.size(); ++i) {
        const quint16 part = i < tag.parts.size() ? tag.parts.at(i) : quint16(i);
        const int size = datagrams.at(i).size();
        entries.push_back(
            {source, i, size, qMax(0, pauseMs), tag.priority, tag.message, part, 0, size, size});
    }
    return queueEntries(name, std::move(entries), std::move(writer), tag);
}

SendQueue::Admission SendQueue::enqueue(const QString &name,
                                        std::shared_ptr<const DatagramSource> source,
                                        const QList<quint16> &indexes, int pauseMs, Writer writer,
                                        const Tag &tag)
{
    std::vector<Entry> entries;
    const bool kept = tag.message != 0 && retainedMessage.value(name) == tag.message;
    const bool data = tag.priority == Priority::Data;
    if (source) {
        for (quint16 index : indexes)
            if (index < source->count()) {
                const int full = source->size(index);
                const int shared = source->sharedSize(index);
                const int charge = kept ? shared : full;
                // Data parts that follow each other join one run.
                if (data && !entries.empty() &&
                    entries.back().index + entries.back().count == index) {
                    Entry &run = entries.back();
                    ++run.count;
                    run.full += full;
                    run.shared += shared;
                    run.bytes += charge;
                    continue;
                }
                entries.push_back({source, index, charge, qMax(0, pauseMs), tag.priority,
                                   tag.message, index, 0, full, shared, 1});
            }
    }
    return queueEntries(name, std::move(entries), std::move(writer), tag);
}

std::deque<SendQueue::Entry> *SendQueue::Lane::head()
{
    if (!kept.empty() && (yielding.empty() || kept.front().order < yielding.front().order))
        return &kept;
    if (!yielding.empty())
        return &yielding;
    if (!data.empty())
        return &data;
    return nullptr;
}

SendQueue::Entry SendQueue::Entry::partAt(int k) const
{
    Entry e = *this;
    e.index += k;
    e.part = quint16(part + k);
    e.count = 1;
    e.full = source->size(e.index);
    e.shared = source->sharedSize(e.index);
    e.bytes = bytes == full ? e.full : e.shared;
    return e;
}

bool SendQueue::Lane::isWaiting(quint64 message, quint16 part) const
{
    auto it = byMessage.constFind(message);
    return it != byMessage.constEnd() && part < it->parts.size() && it->parts[part];
}

void SendQueue::Lane::index(const Entry &e)
{
    if (e.message == 0)
        return;
    Waiting &w = byMessage[e.message];
    const size_t end = size_t(e.part) + size_t(e.count);
    if (w.parts.size() < end)
        w.parts.resize(end);
    std::fill(w.parts.begin() + e.part, w.parts.begin() + qsizetype(end), true);
    w.count += e.count;
}

void SendQueue::Lane::unindex(const Entry &e)
{
    if (e.message == 0)
        return;
    auto it = byMessage.find(e.message);
    if (it == byMessage.end())
        return;
    it->parts[e.part] = false;
    if (--it->count == 0)
        byMessage.erase(it);
}

SendQueue::Entry SendQueue::Lane::takeHead()
{
    std::deque<Entry> *from = head();
    if (from == &data)
        --dataDatagrams;
    Entry &front = from->front();
    if (front.count > 1) {
        // The run's first datagram leaves; the run keeps the rest, charged as it was.
        const Entry entry = front.partAt(0);
        ++front.index;
        ++front.part;
        --front.count;
        front.full -= entry.full;
        front.shared -= entry.shared;
        front.bytes -= entry.bytes;
        unindex(entry);
        bytes -= entry.bytes;
        return entry;
    }
    Entry entry = std::move(front);
    from->pop_front();
    if (from == &yielding && --groups.front().left == 0) {
        forget(groups.front());
        groups.pop_front();
    }
    unindex(entry);
    bytes -= entry.bytes;
    return entry;
}

void SendQueue::Lane::forget(const Group &group)
{
    if (group.repeat.isEmpty())
        return;
    auto it = repeats.find(group.repeat);
    if (it != repeats.end() && --it->groups == 0)
        repeats.erase(it);
}

std::vector<const SendQueue::Entry *> SendQueue::Lane::controlInOrder() const
{
    std::vector<const Entry *> out;
    out.reserve(control());
    auto k = kept.cbegin();
    auto y = yielding.cbegin();
    while (k != kept.cend() || y != yielding.cend()) {
        if (y == yielding.cend() || (k != kept.cend() && k->order < y->order))
            out.push_back(&*k++);
        else
            out.push_back(&*y++);
    }
    return out;
}

SendQueue::Admission SendQueue::queueEntries(const QString &name, std::vector<Entry> candidates,
                                             Writer writer, const Tag &tag)
{
    const bool control = tag.priority == Priority::Control;
    const bool yields = control && tag.yields;
    auto it = lanes.find(name);
    // A message that would only repeat another one waiting adds nothing (parts of the same
    // message are told apart by their numbers, below).
    if (yields && !tag.repeat.isEmpty() && it != lanes.end()) {
        auto same = it->repeats.constFind(tag.repeat);
        if (same != it->repeats.constEnd() && (same->message != tag.message || tag.message == 0)) {
            ++coalesced;
            return Admission::Queued;
        }
    }
    // Parts of the message that still wait in the lane, or that come twice, are not queued twice.
    // Runs in increasing order of a message none of whose parts waits need no look at each part.
    bool partwise = false;
    if (tag.message != 0) {
        partwise = it != lanes.end() && it->byMessage.contains(tag.message);
        for (size_t i = 1; i < candidates.size() && !partwise; ++i)
            partwise = candidates[i].part < candidates[i - 1].part + candidates[i - 1].count;
    }
    std::vector<Entry> entries;
    if (partwise) {
        std::vector<bool> taken;
        for (const Entry &candidate : candidates)
            for (int k = 0; k < candidate.count; ++k) {
                Entry e = candidate.count > 1 ? candidate.partAt(k) : candidate;
                if (it != lanes.end() && it->isWaiting(tag.message, e.part))
                    continue;
                if (taken.size() <= e.part)
                    taken.resize(size_t(e.part) + 1);
                if (taken[e.part])
                    continue;
                taken[e.part] = true;
                entries.push_back(std::move(e));
            }
    } else {
        entries = std::move(candidates);
    }
    qint64 size = 0;
    for (const Entry &e : entries)
        size += e.bytes;
    if (!control) {
        const Admission admission = admit(name, size);
        if (admission != Admission::Queued)
            return admission;
    }
    if (entries.empty())
        return Admission::Queued;

    if (it == lanes.end())
        it = lanes.insert(name, Lane());
    Lane &lane = *it;
    lane.writer = std::make_shared<Writer>(std::move(writer));
    if (!lane.parked)
        lane.link = tag.link;
    const bool wasArmed = !lane.empty();
    std::deque<Entry> &into = !control ? lane.data : yields ? lane.yielding : lane.kept;
    for (Entry &e : entries) {
        if (control)
            e.order = lane.controlOrder++;
        else
            lane.dataDatagrams += size_t(e.count);
        lane.index(e);
        into.push_back(std::move(e));
    }
    if (yields) {
        lane.groups.push_back({tag.repeat, int(entries.size())});
        if (!tag.repeat.isEmpty()) {
            Repeat &r = lane.repeats[tag.repeat];
            r.message = tag.message;
            ++r.groups;
        }
    }
    lane.bytes += size;
    total += size;
    if (yields)
        giveWay(lane);

    if (!paced) {
        if (lane.parked)
            unpark(name, lane);
        else if (wasArmed)
            schedule.erase({lane.readyAt, name});
        // The writer may change the table: the lane is looked up again after each write.
        ++unpacedWriting;
        while (it != lanes.end() && !it->empty()) {
            if (!writeHead(name, *it, clock())) {
                it = lanes.end(); // the destination is gone, the lane dropped
                break;
            }
            it = lanes.find(name);
        }
        --unpacedWriting;
        if (it != lanes.end())
            lanes.erase(it);
        checkInvariants();
        return Admission::Queued;
    }
    bool due = !wasArmed;
    if (lane.parked && control) {
        // Control does not wait for the link: the lane leaves its turn and is due at once (its
        // own pause had run out).
        unpark(name, lane);
        due = true;
    }
    if (due) {
        const qint64 now = clock();
        // A lane whose pause ran out is due now (not when it ran out: it was not waiting).
        lane.readyAt = qMax(lane.readyAt, now);
        if (lane.readyAt <= now && !servicing) {
            // writeHead schedules the rest.
            if (!park(name, lane, now))
                writeHead(name, lane, now);
        } else {
            // Resting, or the queue services: the lane waits for its deadline (while the queue
            // services, a lane due now is written in that round).
            schedule.emplace(lane.readyAt, name);
        }
        arm();
    }
    checkInvariants();
    return Admission::Queued;
}

void SendQueue::giveWay(Lane &lane)
{
    while (lane.yielding.size() > size_t(controlBound) && lane.groups.size() > 1) {
        const Group group = std::move(lane.groups.front());
        lane.groups.pop_front();
        lane.forget(group);
        qint64 bytes = 0;
        for (int i = 0; i < group.left; ++i) {
            const Entry &e = lane.yielding.front();
            lane.unindex(e);
            bytes += e.bytes;
            lane.yielding.pop_front();
        }
        lane.bytes -= bytes;
        total -= bytes;
        freed(bytes, false);
        visited += group.left;
        gaveWay += group.left;
    }
}

bool SendQueue::writeHead(const QString &name, Lane &lane, qint64 now, qint64 afterUs)
{
    Entry entry = lane.takeHead();
    total -= entry.bytes;
    lane.readyAt = now + qint64(entry.pauseMs) * 1000 + afterUs;
    if (paced && !lane.link.isEmpty()) {
        // Control and data alike count in the link's pace.
        Link &link = links[lane.link];
        link.tat = qMax(link.tat, now) + linkIntervalUs;
    }
    const bool emptied = lane.empty();
    // The rest waits under its new deadline before the writer runs: the writer may call back.
    if (paced && !emptied) {
        schedule.emplace(lane.readyAt, name);
        if (!servicing)
            arm();
    }
    freed(entry.bytes, emptied);
    // The writer may drop this very lane: it is held here while it runs.
    const std::shared_ptr<Writer> writer = lane.writer;
    if (writer && *writer && (*writer)(entry.source->datagram(entry.index)))
        return true;
    // The destination is gone, not the session: what its client keeps stays charged.
    takeOut(name, false);
    return false;
}

void SendQueue::unschedule(const QString &name, Lane &lane)
{
    if (lane.parked)
        unpark(name, lane);
    else if (!lane.empty())
        schedule.erase({lane.readyAt, name});
}

bool SendQueue::allows(const Link &link, qint64 now)
{
    return link.tat - now <= qint64(linkBurst - 1) * linkIntervalUs;
}

bool SendQueue::park(const QString &name, Lane &lane, qint64 now, bool inTurn)
{
    if (!paced || lane.link.isEmpty() || lane.head() != &lane.data)
        return false;
    Link &link = links[lane.link];
    if (!inTurn && link.turns.empty() && allows(link, now))
        return false;
    lane.parked = true;
    link.turns.push_back(name);
    scheduleLink(lane.link, link);
    return true;
}

void SendQueue::unpark(const QString &name, Lane &lane)
{
    lane.parked = false;
    auto link = links.find(lane.link);
    if (link == links.end())
        return;
    auto turn = std::find(link->turns.begin(), link->turns.end(), name);
    if (turn != link->turns.end())
        link->turns.erase(turn);
}

void SendQueue::scheduleLink(const QString &name, Link &link)
{
    // Its time only grows later (the pace's debt only grows while lanes wait): a link served
    // too early is scheduled again.
    if (link.at >= 0)
        return;
    link.at = link.tat - qint64(linkBurst - 1) * linkIntervalUs;
    linkSchedule.emplace(link.at, name);
    if (!servicing)
        arm();
}

void SendQueue::serveLink(const QString &name, qint64 now)
{
    // The writer may change the tables: the link and each lane are looked up again each time.
    // The lanes served in one round rest 1 µs apart in the order served, so that they come due,
    // and take their next turns, in that order (not in the order of their names).
    for (qint64 served = 0;; ++served) {
        auto link = links.find(name);
        if (link == links.end() || link->turns.empty())
            return;
        if (!allows(*link, now)) {
            scheduleLink(name, *link);
            return;
        }
        const QString laneName = link->turns.front();
        link->turns.pop_front();
        auto lane = lanes.find(laneName);
        if (lane == lanes.end())
            continue;
        lane->parked = false;
        if (!lane->empty())
            writeHead(laneName, *lane, now, served);
    }
}

void SendQueue::takeOut(const QString &name, bool withData)
{
    auto it = lanes.find(name);
    if (it == lanes.end())
        return;
    unschedule(name, *it);
    // Out of the table first, and the timer armed for the rest: the writer may call back.
    Lane lane = std::move(*it);
    lanes.erase(it);
    total -= lane.bytes;
    if (!servicing)
        arm();
    std::vector<const Entry *> out = lane.controlInOrder();
    if (withData)
        for (const Entry &e : lane.data)
            out.push_back(&e);
    bool writing = true;
    for (const Entry *entry : out)
        for (int k = 0; k < entry->count && writing; ++k)
            writing = lane.writer && *lane.writer &&
                      (*lane.writer)(entry->source->datagram(entry->index + k));
    freed(lane.bytes, true);
}

void SendQueue::drop(const QString &name)
{
    setRetained(name, 0);
    takeOut(name, false);
}

void SendQueue::dropLanes(const QString &prefix)
{
    QList<QString> names = lanes.keys();
    names += retained.keys();
    for (const QString &name : qAsConst(names))
        if (name.startsWith(prefix))
            drop(name);
    checkInvariants();
}

void SendQueue::flush(const QString &name)
{
    takeOut(name, true);
    checkInvariants();
}

void SendQueue::recharge(const QString &name, quint64 before, quint64 after)
{
    auto it = lanes.find(name);
    // Only the lane's waiting datagrams of the two messages change their charge; most often
    // none waits (the answers before have left).
    if (it == lanes.end() || (!it->byMessage.contains(before) && !it->byMessage.contains(after)))
        return;
    qint64 change = 0;
    for (std::deque<Entry> *entries : {&it->kept, &it->yielding, &it->data})
        for (Entry &e : *entries) {
            if (e.message == 0 || (e.message != before && e.message != after))
                continue;
            const qint64 charge = e.message == after ? e.shared : e.full;
            change += charge - e.bytes;
            e.bytes = charge;
        }
    it->bytes += change;
    total += change;
    if (change < 0)
        freed(-change, false);
}

void SendQueue::setRetained(const QString &name, qint64 bytes, quint64 message)
{
    const qint64 before = retained.value(name);
    const quint64 beforeMessage = retainedMessage.value(name);
    if (bytes > 0)
        retained.insert(name, bytes);
    else
        retained.remove(name);
    const quint64 afterMessage = bytes > 0 ? message : 0;
    if (afterMessage != 0)
        retainedMessage.insert(name, afterMessage);
    else
        retainedMessage.remove(name);
    if (afterMessage != beforeMessage)
        recharge(name, beforeMessage, afterMessage);
    retainedTotal += qMax<qint64>(0, bytes) - before;
    if (before > bytes)
        freed(before - qMax<qint64>(0, bytes), true);
}

void SendQueue::freed(qint64 bytes, bool emptied)
{
    freedSinceRelease += bytes;
    if (!emptied || freedSinceRelease < trimThreshold)
        return;
    // A walk of the heaps: at most once per releaseIntervalUs, whatever is freed meanwhile.
    const qint64 now = clock();
    if (lastRelease != 0 && now - lastRelease < releaseIntervalUs)
        return;
    lastRelease = now;
    freedSinceRelease = 0;
    if (releaseMemory)
        releaseMemory();
}

qint64 SendQueue::queuedBytes(const QString &name) const
{
    auto it = lanes.constFind(name);
    return it == lanes.constEnd() ? 0 : it->bytes;
}

int SendQueue::queuedDatagrams(const QString &name) const
{
    auto it = lanes.constFind(name);
    return it == lanes.constEnd() ? 0 : int(it->size());
}

bool SendQueue::holdsMessage(const QString &name, quint64 message) const
{
    auto it = lanes.constFind(name);
    return message != 0 && it != lanes.constEnd() && it->byMessage.contains(message);
}

int SendQueue::queuedControl(const QString &name) const
{
    auto it = lanes.constFind(name);
    return it == lanes.constEnd() ? 0 : int(it->control());
}

qint64 SendQueue::nextDeadline() const
{
    if (schedule.empty())
        return linkSchedule.empty() ? -1 : linkSchedule.begin()->first;
    if (linkSchedule.empty())
        return schedule.begin()->first;
    return qMin(schedule.begin()->first, linkSchedule.begin()->first);
}

int SendQueue::parkedLanes(const QString &name) const
{
    auto link = links.constFind(name);
    return link == links.constEnd() ? 0 : int(link->turns.size());
}

void SendQueue::serviceDue()
{
    const qint64 next = nextDeadline();
    if (servicing || next < 0 || next > clock())
        return;
    servicing = true;
    writeDue(clock());
    servicing = false;
    arm();
    checkInvariants();
}

void SendQueue::writeDue(qint64 now)
{
    // Every lane due now writes its head, unless it has a link and data at its head: then it
    // takes its turn in the link (parks), so that the lanes due together share the link fairly,
    // whatever their order here. A lane with more queued goes back under its new deadline, which
    // lies in the future (a pause of 0 makes it due in this round again). Once no lane is due, a
    // link due writes for its parked lanes in turn while its pace allows, and goes back under
    // the moment it allows one again.
    for (;;) {
        const bool laneDue = !schedule.empty() && schedule.begin()->first <= now;
        const bool linkDue = !linkSchedule.empty() && linkSchedule.begin()->first <= now;
        if (!laneDue && !linkDue)
            break;
        // Lanes first: every lane of a link due now takes its turn before the link serves.
        const bool forLink = linkDue && !laneDue;
        auto &from = forLink ? linkSchedule : schedule;
        const QString name = from.begin()->second;
        const qint64 behind = now - from.begin()->first;
        from.erase(from.begin());
        if (forLink) {
            auto link = links.find(name);
            if (link != links.end())
                link->at = -1;
            serveLink(name, now);
            continue;
        }
        late.totalUs += behind;
        late.maxUs = qMax(late.maxUs, behind);
        ++late.count;
        auto it = lanes.find(name);
        if (it != lanes.end() && !park(name, *it, now, true))
            writeHead(name, *it, now);
    }
}

void SendQueue::service()
{
    servicing = true;
    const qint64 now = clock();
    writeDue(now);
    // Resting lanes whose pause has run out are forgotten, and links back at their pace with
    // no lane waiting (as good as new).
    for (auto it = lanes.begin(); it != lanes.end();) {
        if (it->empty() && it->readyAt <= now)
            it = lanes.erase(it);
        else
            ++it;
    }
    for (auto it = links.begin(); it != links.end();) {
        if (it->turns.empty() && it->at < 0 && it->tat <= now)
            it = links.erase(it);
        else
            ++it;
    }
    servicing = false;
    arm();
    checkInvariants();
}

void SendQueue::arm()
{
    const qint64 next = nextDeadline();
    if (next < 0) {
        // Resting lanes are forgotten at the next service; without one they stay until the
        // next enqueue finds their pause over.
        timer.stop();
        armedFor = -1;
        return;
    }
    // Armed for that moment already: the system's timer is left as it is.
    if (timer.isActive() && armedFor == next)
        return;
    armedFor = next;
    // In microseconds, so that a pause of 1 ms costs 1 ms, not the 2 to 3 of a millisecond
    // timer.
    timer.start(qBound<qint64>(0, next - clock(), 60000000));
}

void SendQueue::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    qint64 sum = 0;
    int armed = 0;
    int holding = 0;
    for (auto it = lanes.cbegin(); it != lanes.cend(); ++it) {
        const Lane &lane = *it;
        qint64 bytes = 0;
        QHash<quint64, QSet<quint16>> parts;
        size_t datagrams = 0;
        // Part by part only for lanes of a few thousand datagrams: a check per service that
        // grows with a long answer would make a debug build's sending quadratic.
        const bool partwise = lane.size() <= 4096;
        auto count = [&](const std::deque<Entry> &entries, Priority priority) {
            quint64 order = 0;
            for (const Entry &e : entries) {
                Q_ASSERT(e.priority == priority);
                if (priority == Priority::Control) {
                    Q_ASSERT(&e == &entries.front() || e.order > order);
                    Q_ASSERT(e.order < lane.controlOrder);
                    order = e.order;
                }
                bytes += e.bytes;
                Q_ASSERT(e.count >= 1 && (e.count == 1 || priority == Priority::Data));
                Q_ASSERT(e.bytes == e.full || e.bytes == e.shared);
                datagrams += size_t(e.count);
                if (e.message != 0 && partwise)
                    for (int k = 0; k < e.count; ++k) {
                        const quint16 part = quint16(e.part + k);
                        Q_ASSERT(!parts[e.message].contains(part));
                        parts[e.message].insert(part);
                        Q_ASSERT(lane.isWaiting(e.message, part));
                    }
            }
        };
        count(lane.kept, Priority::Control);
        count(lane.yielding, Priority::Control);
        count(lane.data, Priority::Data);
        Q_ASSERT(datagrams == lane.kept.size() + lane.yielding.size() + lane.dataDatagrams);
        if (partwise) {
            Q_ASSERT(parts.size() == lane.byMessage.size());
            for (auto w = lane.byMessage.cbegin(); w != lane.byMessage.cend(); ++w)
                Q_ASSERT(w->count == parts.value(w.key()).size());
        }
        size_t grouped = 0;
        QHash<QByteArray, int> keyed;
        for (const Group &g : lane.groups) {
            Q_ASSERT(g.left > 0);
            grouped += size_t(g.left);
            if (!g.repeat.isEmpty())
                ++keyed[g.repeat];
        }
        Q_ASSERT(grouped == lane.yielding.size());
        Q_ASSERT(keyed.size() == lane.repeats.size());
        for (auto r = lane.repeats.cbegin(); r != lane.repeats.cend(); ++r)
            Q_ASSERT(keyed.value(r.key()) == r->groups);
        Q_ASSERT(bytes == lane.bytes);
        sum += bytes;
        const bool scheduled = schedule.count({lane.readyAt, it.key()}) == 1;
        Q_ASSERT(!paced || scheduled == (!lane.empty() && !lane.parked));
        if (lane.parked) {
            Q_ASSERT(paced && !scheduled && !lane.link.isEmpty());
            Q_ASSERT(!lane.empty() && lane.kept.empty() && lane.yielding.empty());
            const auto link = links.constFind(lane.link);
            Q_ASSERT(link != links.constEnd());
            Q_ASSERT(std::count(link->turns.cbegin(), link->turns.cend(), it.key()) == 1);
        }
        armed += scheduled ? 1 : 0;
        holding += lane.empty() ? 0 : 1;
    }
    // Unpaced, the lanes being written hold datagrams, and those armed before pacing was off.
    Q_ASSERT(paced || holding - armed <= unpacedWriting);
    Q_ASSERT(sum == total);
    qint64 kept = 0;
    for (qint64 bytes : retained)
        kept += bytes;
    Q_ASSERT(kept == retainedTotal);
    Q_ASSERT(int(schedule.size()) == armed);
    for (auto link = links.cbegin(); link != links.cend(); ++link) {
        for (const QString &name : link->turns) {
            const auto lane = lanes.constFind(name);
            Q_ASSERT(lane != lanes.constEnd() && lane->parked && lane->link == link.key());
        }
        Q_ASSERT(link->turns.empty() || link->at >= 0);
        Q_ASSERT(link->at < 0 || linkSchedule.count({link->at, link.key()}) == 1);
    }
    Q_ASSERT(int(linkSchedule.size()) <= links.size());
    Q_ASSERT(servicing || timer.isActive() == (!schedule.empty() || !linkSchedule.empty()));
#endif
}
