#pragma once

#include "server/packetudp.h"

#include <QHash>
#include <QList>
#include <QString>

// Slows down login guessing, per client address. Time is read from Clock::elapsed().
//
// State, per address (an entry): the number of refused logins counted so far, the time of the
// last one, the held attempts (at most one per port: the login packet and its port; all of them
// may be checked at the address's release time) and the time of the address's last log line
// with the attempts held since.
//
// Rules:
//   - A refusal for bad credentials counts (failed()); a failure more than a minute after the
//     address's last one starts the count anew. An accepted login forgets the address
//     (succeeded()); attempts it still holds are then due at once.
//   - While fewer than `freeFailures` failures are counted, attempts are checked at once. From
//     then on an attempt may be checked only `delayFor(failures)` after the last failure: 1 s,
//     doubling with each further failure, at most 30 s. An attempt that comes earlier is held
//     (hold()) whatever its credentials, so guessing gains nothing by not awaiting answers; a
//     newer attempt from the same port replaces the one held for it, which is never answered.
//     Many clients of one address (a terminal server, a NAT) each keep their attempt; beyond
//     maxHeldPerAddress ports the oldest held attempt gives way.
//   - Held attempts are taken back by takeDue() once their time has come, oldest first, and
//     checked then: the first that fails sets a new release time, so the ones after it wait
//     again (the caller holds them anew), and one release checks at most one failure.
//   - Holding logs at most one line a minute per address (hold() says when).
// Invariants: at most `maxAddresses` entries (when a new address comes at the cap, entries a
// minute old without a held attempt go first, then the one whose last failure is oldest); an
// entry holds at most one attempt per port and at most maxHeldPerAddress; a held attempt's time
// is its entry's release time.
class LoginThrottle
{
public:
    static constexpr int freeFailures = 5;
    static constexpr qint64 windowMs = 60000;
    static constexpr qint64 firstDelayMs = 1000;
    static constexpr qint64 maxDelayMs = 30000;
    static constexpr qint64 logIntervalMs = 60000;
    static constexpr int maxAddresses = 4096;
    static constexpr int maxHeldPerAddress = 64;

    struct Held
    {
        QString address;
        quint16 port = 0;
        packetUdp packet;
    };

    // Milliseconds before an attempt from the address may be checked; 0: now.
    qint64 waitFor(const QString &address);
    void failed(const QString &address);
    void succeeded(const QString &address);
    // Holds the attempt until the address's release time. True when a log line is due: then
    // `heldSinceLog` is the number of attempts held since the address's previous line.
    bool hold(const QString &address, quint16 port, const packetUdp &packet, int *heldSinceLog);
    // The held attempts whose time has come, oldest release first (of one address, in the order
    // they were held); they leave the table.
    QList<Held> takeDue();
    // Whether an attempt of the address and port is held.
    bool holds(const QString &address, quint16 port) const;
    // Milliseconds until the next held attempt is due; -1 when none is held.
    qint64 nextDueIn() const;

    int failures(const QString &address) const;
    int size() const { return entries.size(); }
    int heldCount() const;

    // The wait after `failures` counted failures.
    static qint64 delayFor(int failures);

private:
    struct Entry
    {
        int failures = 0;
        qint64 lastFailure = 0;
        bool logged = false;
        qint64 lastLog = 0;
        int heldSinceLog = 0;
        // The held attempts, in the order they were held (a port's newer one moves last).
        struct Attempt
        {
            quint16 port = 0;
            quint8 pn = 0;
            QByteArray payload;
        };
        QList<Attempt> held;
        bool hasHeld() const { return !held.isEmpty(); }
    };
    // The address's entry, counted anew when its last failure is a minute old; made (room made
    // at the cap) when missing.
    Entry &entryOf(const QString &address, qint64 now);
    qint64 releaseTime(const Entry &entry) const;
    void makeRoom(qint64 now);
    void checkInvariants() const;

    QHash<QString, Entry> entries;
};
