/*
 * Delays login checks through a hash of addresses, each entry holding its failure count and its
 * waiting attempts. An attempt for which waitFor() gives a positive time belongs in hold();
 * takeDue() hands it back, and nextDueIn() tells when to call that. The result of a check returns
 * through failed() or succeeded(). No release time is stored: it is computed from the entry
 * whenever needed, so one more failure moves all attempts held for that address.
 */
#include "server/loginthrottle.h"

#include "core/clock.h"
#include "core/types.h"

#include <algorithm>
#include <limits>

qint64 LoginThrottle::delayFor(int failures)
{
    if (failures < freeFailures)
        return 0;
    // Five failures give 1000 << 0 = 1000 ms, nine give 16000, and ten give 32000, cut to 30000.
    const int doublings = failures - freeFailures;
    // Bounds the shift, which a long run of failures would otherwise overflow.
    if (doublings >= 15)
        return maxDelayMs;
    return std::min(maxDelayMs, firstDelayMs << doublings);
}

LoginThrottle::Entry &LoginThrottle::entryOf(const QString &address, qint64 now)
{
    auto it = entries.find(address);
    if (it == entries.end()) {
        makeRoom(now);
        it = entries.insert(address, Entry());
    } else if (it->failures > 0 && now - it->lastFailure >= windowMs) {
        // Only the count restarts; held attempts and the log times stay.
        it->failures = 0;
    }
    return *it;
}

qint64 LoginThrottle::releaseTime(const Entry &entry) const
{
    return entry.lastFailure + delayFor(entry.failures);
}

void LoginThrottle::makeRoom(qint64 now)
{
    if (entries.size() < maxAddresses)
        return;
    for (auto it = entries.begin(); it != entries.end();) {
        if (!it->hasHeld() && now - it->lastFailure >= windowMs)
            it = entries.erase(it);
        else
            ++it;
    }
    while (entries.size() >= maxAddresses) {
        auto oldest = entries.begin();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->lastFailure < oldest->lastFailure)
                oldest = it;
        entries.erase(oldest);
    }
}

qint64 LoginThrottle::waitFor(const QString &address)
{
    auto it = entries.find(address);
    if (it == entries.end())
        return 0;
    const qint64 now = Clock::elapsed();
    // The longest delay is half the window, so an entry this old has passed its release time
    // anyway.
    if (now - it->lastFailure >= windowMs)
        return 0;
    // With six failures the delay is 2000 ms, so 500 ms after the last one 1500 remain.
    return std::max<qint64>(0, releaseTime(*it) - now);
}

void LoginThrottle::failed(const QString &address)
{
    const qint64 now = Clock::elapsed();
    // entryOf() clears an outdated count before the increment, so a failure after a quiet minute
    // counts as the first.
    Entry &entry = entryOf(address, now);
    ++entry.failures;
    entry.lastFailure = now;
    checkInvariants();
}

void LoginThrottle::succeeded(const QString &address)
{
    auto it = entries.find(address);
    if (it == entries.end())
        return;
    // Attempts still held (of another transport's release) are due at once, not lost.
    if (it->hasHeld()) {
        // With no failures counted, the release time is the last failure itself, which has passed.
        it->failures = 0;
        return;
    }
    entries.erase(it);
}

bool LoginThrottle::hold(const QString &address, quint16 port, const packetUdp &packet,
                         int *heldSinceLog)
{
    const qint64 now = Clock::elapsed();
    Entry &entry = entryOf(address, now);
    // The port's old attempt goes before the size check, so a replacement in a full list pushes
    // out no other port. The erase invalidates the iterator, hence the break.
    for (auto it = entry.held.begin(); it != entry.held.end(); ++it)
        if (it->port == port) {
            entry.held.erase(it);
            break;
        }
    if (entry.held.size() >= maxHeldPerAddress)
        entry.held.removeFirst();
    entry.held.append({port, packet.clientPN, packet.payload});
    // Replacements count too, so this can exceed the number of attempts still held.
    ++entry.heldSinceLog;
    bool logNow = false;
    // The flag marks a first line, since a lastLog of 0 stands for no earlier one.
    if (!entry.logged || now - entry.lastLog >= logIntervalMs) {
        logNow = true;
        entry.logged = true;
        entry.lastLog = now;
        if (heldSinceLog)
            *heldSinceLog = entry.heldSinceLog;
        entry.heldSinceLog = 0;
    }
    checkInvariants();
    return logNow;
}

QList<LoginThrottle::Held> LoginThrottle::takeDue()
{
    const qint64 now = Clock::elapsed();
    QList<QPair<qint64, QString>> due;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it)
        if (it->hasHeld() && releaseTime(*it) <= now)
            due.append(qMakePair(releaseTime(*it), it.key()));
    // Sorts by release time, then by address where times are equal.
    std::sort(due.begin(), due.end());
    QList<Held> taken;
    for (const auto &d : qAsConst(due)) {
        // The key was just read from the table, so the lookup inserts nothing.
        Entry &entry = entries[d.second];
        for (const Entry::Attempt &attempt : qAsConst(entry.held)) {
            Held held;
            held.address = d.second;
            held.port = attempt.port;
            // Only the packet number and payload were kept; the login packet is rebuilt around
            // them.
            held.packet = packetUdp(Enums::RC_Login, 0, attempt.pn, 0, attempt.payload);
            taken.append(held);
        }
        // The entry itself stays, so its failure count still applies to the next attempt.
        entry.held.clear();
    }
    return taken;
}

bool LoginThrottle::holds(const QString &address, quint16 port) const
{
    const auto it = entries.constFind(address);
    if (it == entries.constEnd())
        return false;
    return std::any_of(it->held.cbegin(), it->held.cend(),
                       [port](const Entry::Attempt &attempt) { return attempt.port == port; });
}

qint64 LoginThrottle::nextDueIn() const
{
    qint64 next = std::numeric_limits<qint64>::max();
    for (const Entry &entry : entries)
        if (entry.hasHeld())
            next = std::min(next, releaseTime(entry));
    // The untouched maximum means that no entry holds an attempt; an overdue one gives 0 below.
    if (next == std::numeric_limits<qint64>::max())
        return -1;
    return std::max<qint64>(0, next - Clock::elapsed());
}

int LoginThrottle::failures(const QString &address) const
{
    const auto it = entries.constFind(address);
    // An outdated count reads as 0 here, while the entry is left unchanged.
    if (it == entries.constEnd() || Clock::elapsed() - it->lastFailure >= windowMs)
        return 0;
    return it->failures;
}

int LoginThrottle::heldCount() const
{
    int n = 0;
    for (const Entry &entry : entries)
        n += entry.held.size();
    return n;
}

void LoginThrottle::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    Q_ASSERT(entries.size() <= maxAddresses);
    for (const Entry &entry : entries) {
        Q_ASSERT(entry.failures >= 0);
        Q_ASSERT(entry.held.size() <= maxHeldPerAddress);
        for (int i = 0; i < entry.held.size(); ++i)
            for (int k = i + 1; k < entry.held.size(); ++k)
                Q_ASSERT(entry.held.at(i).port != entry.held.at(k).port);
    }
#endif
}
