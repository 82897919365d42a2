#include "server/sendqueue.h"

#include "platform/memorypolicy.h"

#include <QElapsedTimer>
#include <QSet>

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

} // namespace

SendQueue::SendQueue(QObject *parent)
    : QObject(parent)
    , clock(monotonicMicroseconds)
    , releaseMemory(MemoryPolicy::releaseFreedMemory)
    , timer(this) // a child, so that it moves to the owner's thread with the queue
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &SendQueue::service);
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
        const quint16 part = i < tag.parts.size() ? tag.parts.at(i) : 0;
        entries.push_back(
            {source, i, datagrams.at(i).size(), qMax(0, pauseMs), tag.priority, tag.message, part});
    }
    return queueEntries(name, std::move(entries), std::move(writer), tag);
}

SendQueue::Admission SendQueue::enqueue(const QString &name,
                                        std::shared_ptr<const DatagramSource> source,
                                        const QList<quint16> &indexes, int pauseMs, Writer writer,
                                        const Tag &tag)
{
    std::vector<Entry> entries;
    if (source) {
        entries.reserve(size_t(indexes.size()));
        for (quint16 index : indexes)
            if (index < source->count())
                entries.push_back({source, index, source->size(index), qMax(0, pauseMs),
                                   tag.priority, tag.message, index});
    }
    return queueEntries(name, std::move(entries), std::move(writer), tag);
}

SendQueue::Admission SendQueue::queueEntries(const QString &name, std::vector<Entry> candidates,
                                             Writer writer, const Tag &tag)
{
    const bool control = tag.priority == Priority::Control;
    auto it = lanes.find(name);
    // Parts of the message that still wait in the lane are not queued twice.
    QSet<quint16> waiting;
    if (tag.message != 0 && it != lanes.end())
        for (const Entry &e : it->queued)
            if (e.message == tag.message)
                waiting.insert(e.part);
    std::vector<Entry> entries;
    qint64 size = 0;
    for (Entry &e : candidates) {
        if (tag.message != 0 && waiting.contains(e.part))
            continue;
        size += e.bytes;
        entries.push_back(std::move(e));
    }
    if (!control) {
        const Admission admission = admit(name, size);
        if (admission != Admission::Queued)
            return admission;
    }
    if (entries.empty())
        return Admission::Queued;

    if (it == lanes.end())
        it = lanes.insert(name, Lane());
    it->writer = std::make_shared<Writer>(std::move(writer));
    const bool wasArmed = !it->queued.empty();
    if (control) {
        // Behind the control datagrams already waiting, ahead of every data one.
        auto at = it->queued.begin() + it->control;
        for (const Entry &e : qAsConst(entries))
            at = it->queued.insert(at, e) + 1;
        it->control += int(entries.size());
    } else {
        for (const Entry &e : qAsConst(entries))
            it->queued.push_back(e);
    }
    it->bytes += size;
    total += size;

    if (!paced) {
        if (wasArmed)
            schedule.erase({it->readyAt, name});
        // The writer may change the table: the lane is looked up again after each write.
        while (it != lanes.end() && !it->queued.empty()) {
            if (!writeHead(name, *it, clock()))
                return Admission::Queued; // the destination is gone, the lane dropped
            it = lanes.find(name);
        }
        if (it != lanes.end())
            lanes.erase(it);
        checkInvariants();
        return Admission::Queued;
    }
    if (!wasArmed) {
        const qint64 now = clock();
        if (it->readyAt <= now && !servicing) {
            if (!writeHead(name, *it, now))
                return Admission::Queued;
            it = lanes.find(name);
        }
        if (it != lanes.end() && !it->queued.empty())
            schedule.emplace(it->readyAt, name);
        arm();
    }
    checkInvariants();
    return Admission::Queued;
}

bool SendQueue::writeHead(const QString &name, Lane &lane, qint64 now)
{
    Entry entry = std::move(lane.queued.front());
    lane.queued.pop_front();
    if (entry.priority == Priority::Control)
        --lane.control;
    lane.bytes -= entry.bytes;
    total -= entry.bytes;
    lane.readyAt = now + qint64(entry.pauseMs) * 1000;
    freed(entry.bytes, lane.queued.empty());
    // The writer may drop this very lane: it is held here while it runs.
    const std::shared_ptr<Writer> writer = lane.writer;
    if (writer && *writer && (*writer)(entry.source->datagram(entry.index)))
        return true;
    drop(name);
    return false;
}

void SendQueue::unschedule(const QString &name, const Lane &lane)
{
    if (!lane.queued.empty())
        schedule.erase({lane.readyAt, name});
}

void SendQueue::takeOut(const QString &name, bool withData)
{
    auto it = lanes.find(name);
    if (it == lanes.end())
        return;
    unschedule(name, *it);
    // Out of the table first: the writer may drop lanes itself.
    Lane lane = std::move(*it);
    lanes.erase(it);
    total -= lane.bytes;
    const size_t count = withData ? lane.queued.size() : size_t(lane.control);
    for (size_t i = 0; i < count; ++i) {
        const Entry &entry = lane.queued.at(i);
        if (!lane.writer || !*lane.writer || !(*lane.writer)(entry.source->datagram(entry.index)))
            break;
    }
    freed(lane.bytes, true);
    if (!servicing)
        arm();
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

void SendQueue::setRetained(const QString &name, qint64 bytes)
{
    const qint64 before = retained.value(name);
    if (bytes > 0)
        retained.insert(name, bytes);
    else
        retained.remove(name);
    retainedTotal += qMax<qint64>(0, bytes) - before;
    if (before > bytes)
        freed(before - qMax<qint64>(0, bytes), true);
}

void SendQueue::freed(qint64 bytes, bool emptied)
{
    freedSinceRelease += bytes;
    if (!emptied || freedSinceRelease < trimThreshold)
        return;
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
    return it == lanes.constEnd() ? 0 : int(it->queued.size());
}

qint64 SendQueue::nextDeadline() const
{
    return schedule.empty() ? -1 : schedule.begin()->first;
}

void SendQueue::serviceDue()
{
    if (servicing || schedule.empty() || schedule.begin()->first > clock())
        return;
    servicing = true;
    writeDue(clock());
    servicing = false;
    arm();
    checkInvariants();
}

void SendQueue::writeDue(qint64 now)
{
    // Every lane due now writes its head; a lane with more queued goes back under its new
    // deadline, which lies in the future (a pause of 0 makes it due in this round again).
    while (!schedule.empty() && schedule.begin()->first <= now) {
        const QString name = schedule.begin()->second;
        const qint64 behind = now - schedule.begin()->first;
        late.totalUs += behind;
        late.maxUs = qMax(late.maxUs, behind);
        ++late.count;
        schedule.erase(schedule.begin());
        auto it = lanes.find(name);
        if (it == lanes.end())
            continue;
        if (!writeHead(name, *it, now))
            continue;
        it = lanes.find(name);
        if (it == lanes.end())
            continue;
        if (!it->queued.empty())
            schedule.emplace(it->readyAt, name);
    }
}

void SendQueue::service()
{
    servicing = true;
    const qint64 now = clock();
    writeDue(now);
    // Resting lanes whose pause has run out are forgotten.
    for (auto it = lanes.begin(); it != lanes.end();) {
        if (it->queued.empty() && it->readyAt <= now)
            it = lanes.erase(it);
        else
            ++it;
    }
    servicing = false;
    arm();
    checkInvariants();
}

void SendQueue::arm()
{
    if (schedule.empty()) {
        // Resting lanes are forgotten at the next service; without one they stay until the
        // next enqueue finds their pause over.
        timer.stop();
        return;
    }
    const qint64 wait = schedule.begin()->first - clock();
    // The timer counts whole milliseconds: rounded up, so that no datagram leaves early.
    timer.start(int(qBound<qint64>(0, (wait + 999) / 1000, 60000)));
}

void SendQueue::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    qint64 sum = 0;
    int armed = 0;
    for (auto it = lanes.cbegin(); it != lanes.cend(); ++it) {
        qint64 bytes = 0;
        int control = 0;
        bool dataSeen = false;
        for (const Entry &e : it->queued) {
            bytes += e.bytes;
            if (e.priority == Priority::Control) {
                Q_ASSERT(!dataSeen);
                ++control;
            } else {
                dataSeen = true;
            }
        }
        Q_ASSERT(control == it->control);
        Q_ASSERT(bytes == it->bytes);
        sum += bytes;
        const bool scheduled = schedule.count({it->readyAt, it.key()}) == 1;
        Q_ASSERT(scheduled == !it->queued.empty());
        armed += it->queued.empty() ? 0 : 1;
        Q_ASSERT(paced || it->queued.empty());
    }
    Q_ASSERT(sum == total);
    qint64 kept = 0;
    for (qint64 bytes : retained)
        kept += bytes;
    Q_ASSERT(kept == retainedTotal);
    Q_ASSERT(int(schedule.size()) == armed);
    Q_ASSERT(servicing || timer.isActive() == !schedule.empty());
#endif
}
