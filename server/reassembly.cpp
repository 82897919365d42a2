#include "server/reassembly.h"

#include "core/types.h"

#include <QCryptographicHash>

#include <algorithm>

namespace {

QByteArray digestOf(const QByteArray &message)
{
    return QCryptographicHash::hash(message, QCryptographicHash::Sha256);
}

// Requests that a repeat is told for: not the acknowledgements, resend requests and pings,
// which are answered again whenever they come, nor a login or goodbye, which end the session.
bool recorded(qint8 ownCode)
{
    return ownCode != Enums::RC_Ack && ownCode != Enums::RC_Resend && ownCode != Enums::RC_Ping &&
           ownCode != Enums::RC_Login && ownCode != Enums::RC_ClientGoodbye;
}

} // namespace

Reassembly::Refusal Reassembly::check(int count, int number, int length)
{
    if (count <= 0 || number < 0 || number >= count || length < 0 || length > maxPartLength)
        return Refusal::BadPart;
    if (count > maxParts)
        return Refusal::TooManyParts;
    return Refusal::None;
}

Reassembly::Order Reassembly::order(quint8 packetNumber, quint8 lastPacketNumber)
{
    if (packetNumber == lastPacketNumber)
        return Order::Same;
    // 0 after a ping or before the first request: nothing to be behind.
    if (lastPacketNumber == 0)
        return Order::Newer;
    const quint8 behind = quint8(lastPacketNumber - packetNumber);
    return behind <= maxBehind ? Order::Older : Order::Newer;
}

Reassembly::Outcome Reassembly::take(const Part &part, quint8 lastPacketNumber,
                                     const QDateTime &now)
{
    checkInvariants();
    Outcome outcome;
    outcome.refusal = check(part.count, part.number, part.data.size());
    if (outcome.refusal == Refusal::TooManyParts) {
        // Told once: its later parts are a refused message's.
        const Identity identity{part.packetNumber, part.code, part.count};
        if (m_refused && *m_refused == identity && part.number != 0)
            outcome.refusal = Refusal::Busy;
        else
            m_refused = identity;
        return outcome;
    }
    if (outcome.refusal != Refusal::None)
        return outcome;

    const bool single = part.count == 1;
    // A request older than the last handled request was sent before it: late, whatever the
    // client's last packet number (a ping sets it back to 0). A login never is.
    if (olderThanHandled(part.packetNumber, part.code, part.subcode)) {
        outcome.verdict = Verdict::Duplicate;
        return outcome;
    }
    // A login is not held to the client's last packet number, and the kept answer stays for it
    // (its repeat is answered from it, a new login ends the session).
    const bool login = ownCode(part.code, part.subcode) == Enums::RC_Login;
    if (part.packetNumber != 0 && !login) {
        const Order o = order(part.packetNumber, lastPacketNumber);
        const bool ack = part.code == Enums::RC_Ack;
        if (o == Order::Older || (o == Order::Same && ack)) {
            outcome.verdict = Verdict::Duplicate;
            outcome.answerDelivered = o == Order::Same && !single;
            return outcome;
        }
        // A resend request still needs the answer, also one that lists so many parts that it
        // comes in several; so does a repeat of the last handled request after a ping.
        outcome.answerDelivered = o == Order::Newer && part.code != Enums::RC_Resend &&
                                  !mayRepeat(part.packetNumber, part.code, part.subcode);
    }

    if (single) {
        // A request of the client newer than its message in progress: it gave the message up.
        if (!idle() && part.packetNumber != 0 && recorded(ownCode(part.code, part.subcode)) &&
            order(part.packetNumber, m_packetNumber) == Order::Newer) {
            outcome.abandonedSlots = int(m_slots.size());
            clear();
        }
        outcome.verdict = finish(part.packetNumber, part.code, part.subcode, part.data);
        outcome.message = part.data;
        return outcome;
    }
    if (m_refused) {
        const bool same = m_refused->packetNumber == part.packetNumber &&
                          m_refused->code == part.code && m_refused->count == part.count;
        if (same && part.number != 0) {
            outcome.verdict = Verdict::Refused;
            outcome.refusal = Refusal::Busy;
            return outcome;
        }
        m_refused.reset();
    }
    store(part, now, outcome);
    if (outcome.verdict == Verdict::Complete)
        outcome.verdict = finish(part.packetNumber, part.code, part.subcode, outcome.message);
    checkInvariants();
    return outcome;
}

Reassembly::Verdict Reassembly::takeMessage(quint8 packetNumber, qint8 code, qint8 subcode,
                                            const QByteArray &message)
{
    if (olderThanHandled(packetNumber, code, subcode))
        return Verdict::Duplicate;
    return finish(packetNumber, code, subcode, message);
}

bool Reassembly::olderThanHandled(quint8 packetNumber, qint8 code, qint8 subcode) const
{
    const qint8 own = ownCode(code, subcode);
    return packetNumber != 0 && m_handled && recorded(own) &&
           order(packetNumber, m_handled->packetNumber) == Order::Older;
}

qint8 Reassembly::ownCode(qint8 code, qint8 subcode)
{
    return code == Enums::RC_FromClient ? subcode : code;
}

bool Reassembly::mayRepeat(quint8 packetNumber, qint8 code, qint8 subcode) const
{
    return m_handled && packetNumber != 0 && m_handled->packetNumber == packetNumber &&
           m_handled->code == code && m_handled->subcode == subcode;
}

Reassembly::Verdict Reassembly::finish(quint8 packetNumber, qint8 code, qint8 subcode,
                                       const QByteArray &message)
{
    if (packetNumber == 0 || !recorded(ownCode(code, subcode)))
        return Verdict::Complete;
    QByteArray digest = digestOf(message);
    if (mayRepeat(packetNumber, code, subcode) && m_handled->digest == digest)
        return Verdict::Repeat;
    m_handled = Handled{packetNumber, code, subcode, std::move(digest)};
    return Verdict::Complete;
}

void Reassembly::store(const Part &part, const QDateTime &now, Outcome &outcome)
{
    const qint64 count = part.count;
    if (m_slots.size() != size_t(count) || part.packetNumber != m_packetNumber ||
        part.code != m_code) {
        outcome.abandonedSlots = int(m_slots.size());
        m_slots.assign(size_t(count), std::nullopt);
        m_filled = 0;
        m_packetNumber = part.packetNumber;
        m_code = part.code;
        m_highest = -1;
        m_requests = 0;
        m_stalled = 0;
    }
    const qint64 received = m_filled;
    std::optional<QByteArray> &slot = m_slots[part.number];
    const bool fresh = !slot;
    outcome.fresh = fresh;
    if (fresh) {
        ++m_filled;
        m_stalled = 0;
    }
    slot = part.data;

    m_highest = std::max(m_highest, int(part.number));
    const qint64 ping = part.pingTime;
    const qint64 interval = std::max<qint64>(1, part.interval);
    qint64 pace = interval;
    if (received == 0) {
        m_start = now;
        outcome.started = true;
    } else {
        pace = std::max(interval, m_start.msecsTo(now) / received);
    }
    const qint64 ahead = count - 1 - m_highest;
    const QDateTime deadline = now.addMSecs(ahead * pace + 4 * interval + ping);
    m_resendBase = std::max(resendFloorMs, 4 * interval + ping);
    // A duplicate during a stall never brings the next request nearer.
    if (fresh || m_stalled == 0 || m_deadline < deadline)
        m_deadline = deadline;

    if (m_filled < int(m_slots.size())) {
        outcome.verdict = Verdict::Waiting;
        return;
    }
    QByteArray joined;
    for (const auto &filled : m_slots)
        joined += *filled;
    clear();
    outcome.verdict = Verdict::Complete;
    outcome.message = joined;
}

QList<quint16> Reassembly::missingParts(const QDateTime &now) const
{
    QList<quint16> missing;
    if (idle() || !(m_deadline < now))
        return missing;
    for (size_t n = 0; n < m_slots.size(); ++n)
        if (!m_slots[n])
            missing.append(quint16(n));
    return missing;
}

QList<quint16> Reassembly::askMissing(const QDateTime &now)
{
    if (m_stalled >= maxResendRequests)
        return {};
    const QList<quint16> missing = missingParts(now);
    if (missing.isEmpty())
        return missing;
    ++m_stalled;
    ++m_requests;
    const qint64 wait = std::min(maxResendWaitMs, m_resendBase << std::min(m_stalled, 16));
    m_deadline = now.addMSecs(wait);
    checkInvariants();
    return missing;
}

void Reassembly::clear()
{
    m_slots.clear();
    m_filled = 0;
    m_requests = 0;
    m_stalled = 0;
}

void Reassembly::refuseInProgress()
{
    if (idle())
        return;
    m_refused = Identity{m_packetNumber, m_code, int(m_slots.size())};
    clear();
}

void Reassembly::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    if (m_slots.empty()) {
        Q_ASSERT(m_filled == 0 && m_requests == 0 && m_stalled == 0);
        return;
    }
    Q_ASSERT(m_stalled >= 0 && m_stalled <= maxResendRequests && m_stalled <= m_requests);
    Q_ASSERT(m_slots.size() >= 2 && m_slots.size() <= size_t(maxParts));
    const auto filled = std::count_if(m_slots.begin(), m_slots.end(), [](const auto &slot) {
        Q_ASSERT(!slot || slot->size() <= maxPartLength);
        return bool(slot);
    });
    Q_ASSERT(filled == m_filled);
    Q_ASSERT(m_filled >= 1 && m_filled < int(m_slots.size()));
    Q_ASSERT(m_start.isValid() && m_deadline.isValid());
#endif
}
