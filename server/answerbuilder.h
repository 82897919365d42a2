#pragma once

// The answers of a project's clients on their way from the request handlers to the send queue
// (datagram clients) or the client's connection (TCP clients, LAN and through a TCP relay), in
// the order of each client's requests. A small answer is compressed where it is made
// (a fraction of a millisecond); a large one (from `largeBytes` on) and a file answer (a header
// and the bytes of a file read behind it) are read and compressed in a worker thread, so that the
// project's thread spends no more than a few milliseconds on any answer and serves its other
// clients meanwhile. An answer is handed to `deliver` (which keeps it and queues it on the
// client's lane) once it is ready and every answer the client asked for before it has been
// delivered. Compressed once: the packet delivered holds only its compressed bytes
// (packetUdp::compress), shared by its datagrams and the kept answer.
//
// States of one answer (one entry of its client's FIFO):
//   parked    waiting for a worker (a file answer also for the budget); holds its payload (a
//             file answer only its header and the file's name)
//                                                    start           -> building
//   building  read and compressed in the worker      done            -> ready
//                                                    file unreadable -> (gone, no answer)
//   ready     compressed, behind the client's earlier answers
//                                                    at the head     -> (delivered, gone)
// A small answer is ready at once, and delivered before submit returns when nothing of its client
// waits. forget (the session ended) drops the client's entries; one being built is discarded
// when the worker is done with it.
//
// Budget: an answer made in memory is held already and is built as soon as a worker is free
// (counted in `inFlightBytes` from submit on). A file answer is read only when `admits` says its
// bytes may be held now (the caller weighs them against the project's send queue, the kept
// answers and `inFlightBytes`, and may release kept answers to make room); file answers are
// admitted in submit order, one that does not fit holding back those after it. `alone` tells
// `admits` that nothing admitted before the file still waits here (nothing is being built; what is
// ready came after it), so that a file that fits only alone is not held for ever by its client's
// own later answers queued behind it. Parked answers are
// tried again every `retryMs` and whenever a build ends. A client whose own answers waiting here
// would pass `clientLimit` is refused: submit returns false and the caller ends its session.
//
// Invariants (checkInvariants, debug builds): a client has an entry in `clients` exactly when
// its FIFO is not empty; `parked` lists exactly the parked entries, in submit order; `building`
// counts the building entries, at most `maxBuilding`; `inFlight` is the sum of the bytes of the
// entries that hold their payload (holdsPayload); `waiting` holds, for exactly the clients in
// `clients`, the sum of the bytes of their entries; the retry timer runs only while an entry is
// parked.

#include "server/packetudp.h"

#include <QHash>
#include <QObject>
#include <QPair>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <deque>
#include <functional>
#include <limits>

class AnswerBuilder : public QObject
{
    Q_OBJECT
public:
    using Client = QPair<quint8, bool>; // the client id, and whether it is an internet client
    using Deliver =
        std::function<void(const Client &client, const packetUdp &packet, quint8 sendInterval)>;

    explicit AnswerBuilder(QObject *parent = nullptr);
    // Waits for the worker to finish what it is building; nothing more is delivered.
    ~AnswerBuilder() override;

    // The answer `packet` (its payload as made) for the client, sent with the interval. False
    // when the client's answers waiting here would pass clientLimit (nothing is kept).
    bool submit(const Client &client, const packetUdp &packet, quint8 sendInterval);
    // A file answer: `packet`'s payload is the header, the file's bytes are read behind it in the
    // worker (at most `maxBytes` in all; a file that cannot be read or is larger is no answer).
    bool submitFile(const Client &client, const packetUdp &packet, const QString &path,
                    qint64 fileSize, quint8 sendInterval);
    // The session ended: the client's answers are dropped, unsent.
    void forget(const Client &client);

    bool isWaiting(const Client &client) const { return clients.contains(client); }
    // Whether an answer of the client for which `which` holds waits here (its entries looked at
    // in order: for the idle tick, not for every request).
    bool holds(const Client &client, const std::function<bool(const packetUdp &)> &which) const;
    // The bytes of the client's answers waiting here (a parked file answer's with its file),
    // kept as they change: asked once per request read, it costs nothing however many wait.
    qint64 waitingBytes(const Client &client) const { return waiting.value(client); }
    // Bytes held by answers here: the payload of one waiting for a worker or being built (a file
    // answer's from when it is read), the compressed form once ready.
    qint64 inFlightBytes() const { return inFlight; }
    int parkedCount() const { return int(parked.size()); }

    Deliver deliver;
    // Called once the client has nothing left here, when its last answer was delivered or
    // turned out to be none (a file that could not be read); not after forget.
    std::function<void(const Client &client)> drained;
    // Whether a file answer of `bytes` may be read and built now for the client; `alone` when
    // nothing admitted before it is being built or waits here. Unset: always.
    std::function<bool(const Client &client, qint64 bytes, bool alone)> admits;
    qint64 largeBytes = 256 * 1024;
    qint64 clientLimit = std::numeric_limits<qint64>::max();
    qint64 maxBytes = std::numeric_limits<int>::max() - 64;
    int maxBuilding = 2;
    int retryMs = 20;

    // Waits until the worker is idle and delivers what is ready (tests).
    void waitForWorker();

private:
    enum class State { Parked, Building, Ready };
    struct Entry
    {
        quint64 id = 0;
        State state = State::Parked;
        packetUdp packet;
        QString path;
        qint64 bytes = 0;
        quint8 sendInterval = 1;
    };

    // Whether the entry's bytes are in memory here: all but a parked file answer.
    static bool holdsPayload(const Entry &e)
    {
        return e.state != State::Parked || e.path.isEmpty();
    }
    bool add(const Client &client, Entry entry);
    void startParked();
    void start(const Client &client, Entry &entry);
    void finished(const Client &client, quint64 id, const packetUdp &packet, bool ok);
    // Delivers the ready entries at the head of the client's FIFO.
    void deliverReady(const Client &client);
    Entry *find(const Client &client, quint64 id);
    void checkInvariants() const;

    QHash<Client, std::deque<Entry>> clients;
    QHash<Client, qint64> waiting;
    std::deque<QPair<Client, quint64>> parked;
    int building = 0;
    qint64 inFlight = 0;
    quint64 lastId = 0;
    QThreadPool pool;
    QTimer retry;
};
