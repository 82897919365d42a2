#include "server/streamlanes.h"

#include "server/streamsocket.h"

#include <algorithm>

StreamLanes::StreamLanes(QObject *parent)
    : QObject(parent)
    , poll(this)
{
    poll.setSingleShot(true);
    connect(&poll, &QTimer::timeout, this, &StreamLanes::pump);
}

qint64 StreamLanes::streamHolds() const
{
    return socket->bytesToWrite() + socket->notSentInSystem();
}

void StreamLanes::setStream(StreamSocket *stream)
{
    if (socket == stream)
        return;
    disconnect(left);
    disconnect(answered);
    socket = stream;
    if (stream) {
        left = connect(stream, &StreamSocket::bytesLeft, this, &StreamLanes::pump);
        answered = connect(stream, &StreamSocket::answerSent, this, [this](int tag, qint64 end) {
            if (answerLeft && socket && tag >= 0 && tag <= 255)
                answerLeft(quint8(tag), end, socket->sentBytes());
        });
    }
    // What waited was for the stream that went: its clients are reached on the new one anew.
    for (Lane &lane : lanes) {
        lane.frames.clear();
        lane.bytes = 0;
        lane.answers = 0;
    }
    turns.clear();
    sentWhileBusy.clear();
    queued = 0;
    poll.stop();
    checkInvariants();
}

void StreamLanes::push(quint8 lane, const QByteArray &head, const QByteArray &body, bool answer)
{
    if (!socket || !socket->canSend())
        return;
    Lane &l = lanes[lane];
    if (l.frames.empty()) {
        if (turns.empty() && streamHolds() == 0) {
            // The stream is idle: what the lanes had before is of no weight any more.
            sentWhileBusy.clear();
        } else if (!turns.empty()) {
            // A lane that starts goes before those waiting, but does not pass them again and
            // again for frames they had before it came.
            int least = sentWhileBusy.value(turns.front());
            for (quint8 waiting : turns)
                least = qMin(least, sentWhileBusy.value(waiting));
            sentWhileBusy[lane] = qMax(sentWhileBusy.value(lane), least - 1);
        }
        turns.push_back(lane);
    }
    l.frames.push_back({head, body, answer});
    l.bytes += l.frames.back().bytes();
    l.answers += answer ? 1 : 0;
    queued += l.frames.back().bytes();
    checkInvariants();
    pump();
}

void StreamLanes::pump()
{
    // frameSent may push again: its frames wait for the next turn.
    if (pumping)
        return;
    pumping = true;
    poll.stop(); // armed again below while frames wait for the system's queue
    while (socket && socket->canSend() && !turns.empty() && streamHolds() < streamShare) {
        // The lane that has had the fewest frames on the stream while it was busy, the one
        // waiting longest among equals: a lane that starts now goes before one that already had
        // its frame.
        auto next = turns.begin();
        for (auto it = turns.begin(); it != turns.end(); ++it)
            if (sentWhileBusy.value(*it) < sentWhileBusy.value(*next))
                next = it;
        const quint8 id = *next;
        turns.erase(next);
        Lane &lane = lanes[id];
        const Frame frame = std::move(lane.frames.front());
        lane.frames.pop_front();
        lane.bytes -= frame.bytes();
        lane.answers -= frame.answer ? 1 : 0;
        queued -= frame.bytes();
        if (!lane.frames.empty())
            turns.push_back(id);
        else if (lane.held.empty())
            lanes.remove(id);
        ++sentWhileBusy[id];
        socket->writeFrame(frame.head, frame.body, id, frame.answer);
        checkInvariants();
        if (frameSent)
            frameSent(id);
    }
    if (socket && !socket->canSend() && queued > 0)
        setStream(nullptr);
    // Waiting for the system's queue, which tells nobody when it shrinks; what the socket still
    // holds itself tells (bytesLeft).
    if (socket && !turns.empty() && socket->bytesToWrite() == 0) {
        if (!poll.isActive())
            poll.start(pollMs);
    } else {
        poll.stop();
    }
    pumping = false;
}

void StreamLanes::drop(quint8 lane)
{
    auto it = lanes.find(lane);
    if (it == lanes.end())
        return;
    queued -= it->bytes;
    heldTotal -= it->heldBytes;
    lanes.erase(it);
    sentWhileBusy.remove(lane);
    turns.erase(std::remove(turns.begin(), turns.end(), lane), turns.end());
    if (turns.empty())
        poll.stop();
    checkInvariants();
}

void StreamLanes::clear()
{
    lanes.clear();
    sentWhileBusy.clear();
    turns.clear();
    queued = 0;
    heldTotal = 0;
    poll.stop();
}

bool StreamLanes::holdsAnswer(quint8 lane) const
{
    auto it = lanes.constFind(lane);
    return it != lanes.constEnd() && it->answers > 0;
}

qint64 StreamLanes::laneBytes(quint8 lane) const
{
    auto it = lanes.constFind(lane);
    return it == lanes.constEnd() ? 0 : it->bytes;
}

bool StreamLanes::holdRequest(quint8 lane, const PacketFields &request)
{
    Lane &l = lanes[lane];
    if (!l.held.empty() && l.heldBytes + request.payload.size() > maxHeldBytes) {
        if (l.frames.empty() && l.held.empty())
            lanes.remove(lane);
        return false;
    }
    l.held.push_back(request);
    l.heldBytes += request.payload.size();
    heldTotal += request.payload.size();
    checkInvariants();
    return true;
}

bool StreamLanes::holdsRequests(quint8 lane) const
{
    auto it = lanes.constFind(lane);
    return it != lanes.constEnd() && !it->held.empty();
}

std::deque<PacketFields> StreamLanes::takeHeld(quint8 lane)
{
    std::deque<PacketFields> held;
    auto it = lanes.find(lane);
    if (it == lanes.end())
        return held;
    held.swap(it->held);
    heldTotal -= it->heldBytes;
    it->heldBytes = 0;
    if (it->frames.empty())
        lanes.erase(it);
    checkInvariants();
    return held;
}

void StreamLanes::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    qint64 bytes = 0;
    qint64 held = 0;
    int withFrames = 0;
    for (auto it = lanes.cbegin(); it != lanes.cend(); ++it) {
        qint64 laneBytes = 0;
        int answers = 0;
        for (const Frame &frame : it->frames) {
            laneBytes += frame.bytes();
            answers += frame.answer ? 1 : 0;
        }
        Q_ASSERT(laneBytes == it->bytes);
        Q_ASSERT(answers == it->answers);
        qint64 heldBytes = 0;
        for (const PacketFields &request : it->held)
            heldBytes += request.payload.size();
        Q_ASSERT(heldBytes == it->heldBytes);
        held += heldBytes;
        if (!it->frames.empty()) {
            ++withFrames;
            Q_ASSERT(std::count(turns.begin(), turns.end(), it.key()) == 1);
        }
        bytes += laneBytes;
    }
    Q_ASSERT(withFrames == int(turns.size()));
    Q_ASSERT(bytes == queued);
    Q_ASSERT(held == heldTotal);
    Q_ASSERT(!poll.isActive() || !turns.empty());
#endif
}
