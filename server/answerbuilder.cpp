#include "server/answerbuilder.h"

#include "services/lockkeepingfile.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>

AnswerBuilder::AnswerBuilder(QObject *parent)
    : QObject(parent)
    , retry(this) // a child, so that it moves to the owner's thread with the builder
{
    pool.setMaxThreadCount(maxBuilding);
    retry.setSingleShot(true);
    connect(&retry, &QTimer::timeout, this, &AnswerBuilder::startParked);
}

AnswerBuilder::~AnswerBuilder()
{
    pool.clear();
    pool.waitForDone();
}

bool AnswerBuilder::submit(const Client &client, const packetUdp &packet, quint8 sendInterval)
{
    Entry entry;
    entry.packet = packet;
    entry.bytes = packet.payload.size();
    entry.sendInterval = sendInterval;
    if (entry.bytes < largeBytes) {
        entry.packet.compress();
        entry.bytes = entry.packet.heldBytes();
        entry.state = State::Ready;
        if (!clients.contains(client)) {
            if (deliver)
                deliver(client, entry.packet, sendInterval);
            return true;
        }
    }
    return add(client, std::move(entry));
}

bool AnswerBuilder::submitFile(const Client &client, const packetUdp &packet, const QString &path,
                               qint64 fileSize, quint8 sendInterval)
{
    Entry entry;
    entry.packet = packet;
    entry.path = path;
    entry.bytes = packet.payload.size() + qMax<qint64>(0, fileSize);
    entry.sendInterval = sendInterval;
    return add(client, std::move(entry));
}

bool AnswerBuilder::add(const Client &client, Entry entry)
{
    // A client is refused only for what it asked for itself while its earlier answers wait.
    if (clients.contains(client) && waitingBytes(client) + entry.bytes > clientLimit)
        return false;
    entry.id = ++lastId;
    const bool ready = entry.state == State::Ready;
    if (holdsPayload(entry))
        inFlight += entry.bytes;
    if (!ready)
        parked.push_back({client, entry.id});
    waiting[client] += entry.bytes;
    clients[client].push_back(std::move(entry));
    if (!ready)
        startParked();
    checkInvariants();
    return true;
}

bool AnswerBuilder::holds(const Client &client,
                          const std::function<bool(const packetUdp &)> &which) const
{
    auto it = clients.constFind(client);
    if (it == clients.constEnd())
        return false;
    for (const Entry &entry : *it)
        if (which(entry.packet))
            return true;
    return false;
}

void AnswerBuilder::forget(const Client &client)
{
    auto it = clients.find(client);
    if (it == clients.end())
        return;
    for (const Entry &e : *it)
        if (holdsPayload(e))
            inFlight -= e.bytes;
    // What is being built stays counted in `building` until the worker is done.
    clients.erase(it);
    waiting.remove(client);
    parked.erase(std::remove_if(parked.begin(), parked.end(),
                                [&](const QPair<Client, quint64> &p) { return p.first == client; }),
                 parked.end());
    if (parked.empty())
        retry.stop();
    checkInvariants();
}

AnswerBuilder::Entry *AnswerBuilder::find(const Client &client, quint64 id)
{
    auto it = clients.find(client);
    if (it == clients.end())
        return nullptr;
    for (Entry &e : *it)
        if (e.id == id)
            return &e;
    return nullptr;
}

void AnswerBuilder::startParked()
{
    // In submit order. A file answer that does not fit holds back the file answers after it (so
    // that a large one is not passed for ever by smaller ones); an answer already in memory
    // costs nothing more to build and goes on past it.
    bool fileHeldBack = false;
    for (auto it = parked.begin(); it != parked.end() && building < maxBuilding;) {
        Entry *entry = find(it->first, it->second);
        Q_ASSERT(entry);
        if (!entry->path.isEmpty()) {
            // Nothing admitted before it still waits: nothing is being built, and what is ready
            // here came after it and waits behind it or behind the files parked after it (in
            // submit order, an earlier entry would be building or this file would not be the
            // first parked). Those later answers must not hold it back, or neither is delivered.
            const bool alone = building == 0;
            if (fileHeldBack || (admits && !admits(it->first, entry->bytes, alone))) {
                fileHeldBack = true;
                ++it;
                continue;
            }
        }
        const Client client = it->first;
        it = parked.erase(it);
        start(client, *entry);
    }
    if (parked.empty())
        retry.stop();
    else if (!retry.isActive())
        retry.start(retryMs);
}

namespace {

// The header, then the file's bytes (at most `fileSize`, its size when it was asked for): false
// when the file cannot be read or is too large. Read through LockKeepingFile: the file may be a
// link to a database this process serves.
bool readBehind(QByteArray &payload, const QString &path, qint64 fileSize, qint64 maxBytes)
{
    LockKeepingFile file;
    if (!file.open(path))
        return false;
    const qint64 size = qMin(file.size(), fileSize);
    const int header = payload.size();
    if (size < 0 || size > maxBytes - header)
        return false;
    payload.resize(header + int(size));
    if (!file.read(0, payload.data() + header, size)) {
        payload.resize(header);
        return false;
    }
    return true;
}

} // namespace

void AnswerBuilder::start(const Client &client, Entry &entry)
{
    if (!holdsPayload(entry))
        inFlight += entry.bytes;
    entry.state = State::Building;
    ++building;
    const packetUdp packet = entry.packet;
    entry.packet = packetUdp(); // the worker holds the payload now
    const QString path = entry.path;
    const qint64 fileSize = entry.bytes - packet.payload.size();
    const qint64 limit = maxBytes;
    const quint64 id = entry.id;
    QPointer<AnswerBuilder> self(this);
    pool.start([self, client, id, packet, path, fileSize, limit] {
        packetUdp built(packet);
        bool ok = path.isEmpty() || readBehind(built.payload, path, fileSize, limit);
        if (ok)
            built.compress();
        else
            built = packetUdp();
        if (self)
            QMetaObject::invokeMethod(
                self,
                [self, client, id, built, ok] {
                    if (self)
                        self->finished(client, id, built, ok);
                },
                Qt::QueuedConnection);
    });
}

void AnswerBuilder::finished(const Client &client, quint64 id, const packetUdp &packet, bool ok)
{
    --building;
    if (Entry *entry = find(client, id)) {
        inFlight -= entry->bytes;
        waiting[client] -= entry->bytes;
        if (ok) {
            entry->packet = packet;
            entry->bytes = packet.heldBytes();
            entry->state = State::Ready;
            inFlight += entry->bytes;
            waiting[client] += entry->bytes;
        } else {
            auto &fifo = clients[client];
            fifo.erase(std::find_if(fifo.begin(), fifo.end(),
                                    [id](const Entry &e) { return e.id == id; }));
            if (fifo.empty()) {
                clients.remove(client);
                waiting.remove(client);
                if (drained)
                    drained(client);
            }
        }
        deliverReady(client);
    }
    startParked();
    checkInvariants();
}

void AnswerBuilder::deliverReady(const Client &client)
{
    for (;;) {
        auto it = clients.find(client);
        if (it == clients.end())
            return;
        if (it->empty()) {
            clients.erase(it);
            waiting.remove(client);
            return;
        }
        if (it->front().state != State::Ready)
            return;
        Entry entry = std::move(it->front());
        it->pop_front();
        inFlight -= entry.bytes;
        waiting[client] -= entry.bytes;
        const bool last = it->empty();
        if (last) {
            clients.erase(it);
            waiting.remove(client);
        }
        // deliver may end the session, and so forget the client: the FIFO is looked up again.
        if (deliver)
            deliver(client, entry.packet, entry.sendInterval);
        if (last && drained && !clients.contains(client))
            drained(client);
    }
}

void AnswerBuilder::waitForWorker()
{
    while (building > 0 || !parked.empty()) {
        pool.waitForDone();
        QCoreApplication::sendPostedEvents(this);
        if (building == 0 && !parked.empty())
            startParked();
    }
}

void AnswerBuilder::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    qint64 bytes = 0;
    int parkedSeen = 0;
    Q_ASSERT(waiting.size() == clients.size());
    for (auto it = clients.cbegin(); it != clients.cend(); ++it) {
        Q_ASSERT(!it->empty());
        qint64 ofClient = 0;
        for (const Entry &e : *it)
            ofClient += e.bytes;
        Q_ASSERT(waiting.value(it.key(), -1) == ofClient);
        for (const Entry &e : *it) {
            if (e.state == State::Parked)
                ++parkedSeen;
            if (holdsPayload(e))
                bytes += e.bytes;
        }
    }
    Q_ASSERT(parkedSeen == int(parked.size()));
    Q_ASSERT(building >= 0 && building <= maxBuilding);
    Q_ASSERT(bytes == inFlight);
#endif
}
