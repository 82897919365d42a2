#include "server/sendqueue.h"

#include <QElapsedTimer>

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
    , timer(this) // a child, so that it moves to the owner's thread with the queue
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    connect(&timer, &QTimer::timeout, this, &SendQueue::service);
}

SendQueue::~SendQueue() = default;

SendQueue::Admission SendQueue::enqueue(const QString &name, const QList<QByteArray> &datagrams,
                                        int pauseMs, Writer writer)
{
    qint64 size = 0;
    for (const QByteArray &d : datagrams)
        size += d.size();
    auto it = lanes.find(name);
    const qint64 laneBytes = it == lanes.end() ? 0 : it->bytes;
    if (laneBytes + size > clientLimit)
        return Admission::OverClientLimit;
    if (total + size > totalLimit)
        return Admission::OverTotalLimit;
    if (datagrams.isEmpty())
        return Admission::Queued;

    if (it == lanes.end())
        it = lanes.insert(name, Lane());
    it->writer = std::move(writer);
    const bool wasArmed = !it->queued.empty();
    for (const QByteArray &d : datagrams)
        it->queued.push_back({d, qMax(0, pauseMs)});
    it->bytes += size;
    total += size;

    if (!paced) {
        if (wasArmed)
            schedule.erase({it->readyAt, name});
        while (!it->queued.empty())
            if (!writeHead(name, *it, clock()))
                return Admission::Queued; // the destination is gone, the lane dropped
        lanes.erase(it);
        checkInvariants();
        return Admission::Queued;
    }
    if (!wasArmed) {
        const qint64 now = clock();
        if (it->readyAt <= now && !servicing) {
            if (!writeHead(name, *it, now))
                return Admission::Queued;
        }
        if (!it->queued.empty())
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
    lane.bytes -= entry.datagram.size();
    total -= entry.datagram.size();
    lane.readyAt = now + qint64(entry.pauseMs) * 1000;
    if (lane.writer && lane.writer(entry.datagram))
        return true;
    drop(name);
    return false;
}

void SendQueue::unschedule(const QString &name, const Lane &lane)
{
    if (!lane.queued.empty())
        schedule.erase({lane.readyAt, name});
}

void SendQueue::drop(const QString &name)
{
    auto it = lanes.find(name);
    if (it == lanes.end())
        return;
    unschedule(name, *it);
    total -= it->bytes;
    lanes.erase(it);
    if (!servicing)
        arm();
}

void SendQueue::dropLanes(const QString &prefix)
{
    const QList<QString> names = lanes.keys();
    for (const QString &name : names)
        if (name.startsWith(prefix))
            drop(name);
    checkInvariants();
}

void SendQueue::flush(const QString &name)
{
    auto it = lanes.find(name);
    if (it == lanes.end())
        return;
    unschedule(name, *it);
    Lane lane = std::move(*it);
    lanes.erase(it);
    total -= lane.bytes;
    for (const Entry &entry : lane.queued)
        if (!lane.writer || !lane.writer(entry.datagram))
            break;
    if (!servicing)
        arm();
    checkInvariants();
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
        for (const Entry &e : it->queued)
            bytes += e.datagram.size();
        Q_ASSERT(bytes == it->bytes);
        Q_ASSERT(bytes <= clientLimit);
        sum += bytes;
        const bool scheduled = schedule.count({it->readyAt, it.key()}) == 1;
        Q_ASSERT(scheduled == !it->queued.empty());
        armed += it->queued.empty() ? 0 : 1;
        Q_ASSERT(paced || it->queued.empty());
    }
    Q_ASSERT(sum == total && total <= totalLimit);
    Q_ASSERT(int(schedule.size()) == armed);
    Q_ASSERT(servicing || timer.isActive() == !schedule.empty());
#endif
}
