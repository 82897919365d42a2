#include "server/sessionlife.h"

namespace {

QDateTime laterOf(const QDateTime &a, const QDateTime &b)
{
    if (!a.isValid())
        return b;
    if (!b.isValid())
        return a;
    return a > b ? a : b;
}

} // namespace

SessionLife::Verdict SessionLife::verdict(const QDateTime &now, const QDateTime &lastHeard,
                                          const QDateTime &lastRequest, bool onItsWay,
                                          qint64 idleLimit, qint64 heartbeatLimit)
{
    if (onItsWay)
        m_lastServed = now;
    m_uploadAgeMs = chainHeldMs(now);
    if (uploadComing(now)) {
        if (m_uploadAgeMs > m_allowanceMs)
            return Verdict::Overlong;
        if (behindPace(now) > 0)
            return Verdict::Trickle;
    }
    const QDateTime heard = laterOf(laterOf(m_lastServed, lastHeard), m_lastPiece);
    const QDateTime worked = laterOf(laterOf(m_lastServed, lastRequest), m_uploadWorked);
    m_heartbeatAge = heard.isValid() ? heard.secsTo(now) : 0;
    m_workAge = worked.isValid() ? worked.secsTo(now) : 0;
    if (heartbeatLimit > 0 && m_heartbeatAge > heartbeatLimit)
        return Verdict::Silent;
    if (m_workAge > idleLimit)
        return Verdict::Idle;
    return Verdict::Keep;
}

bool SessionLife::uploadComing(const QDateTime &now) const
{
    // A message not whole whose own pieces still bring something new: whatever else the
    // session sends, and whatever the message's number. One that stopped is given up instead.
    return m_uploading && !stoppedSince(m_uploadNews, now);
}

qint64 SessionLife::chainHeldMs(const QDateTime &now) const
{
    return m_chainHeldMs + (m_uploading ? qMax<qint64>(0, m_holdingSince.msecsTo(now)) : 0);
}

qint64 SessionLife::behindPace(const QDateTime &now) const
{
    // What the slowest pace brings in the chain's time less the margin, less what came.
    const qint64 paced = qMax<qint64>(0, chainHeldMs(now) - uploadMarginMs);
    return paced * slowestBytesPerSecond / 1000 - m_chainBytes;
}

void SessionLife::pieceTaken(const QDateTime &now, bool started, qint64 declaredBytes, qint64 bytes,
                             bool whole)
{
    m_lastPiece = laterOf(m_lastPiece, now);
    // Holding again: the chain goes on from what it held before (nothing, once it was reset).
    const bool holding = m_uploading;
    if (!holding) {
        m_uploading = true;
        m_holdingSince = now;
    }
    if (started || !holding)
        m_allowanceMs = uploadAllowanceMs(declaredBytes);
    m_chainBytes += qMax<qint64>(0, bytes);
    if (bytes > 0 || started || whole || !holding)
        m_uploadNews = laterOf(m_uploadNews, now);
    if (chainHeldMs(now) <= m_allowanceMs && behindPace(now) <= 0)
        m_uploadWorked = laterOf(m_uploadWorked, now);
    if (whole)
        stopHolding(now);
}

void SessionLife::uploadGivenUp(const QDateTime &now)
{
    if (m_uploading)
        stopHolding(now);
}

void SessionLife::stopHolding(const QDateTime &now)
{
    m_chainHeldMs = chainHeldMs(now);
    m_uploading = false;
    // Kept up with the slowest pace over all the chain held, its margin untouched: the chain is
    // paid for, and the next message begins one of its own. Else the next goes on with it.
    if (m_chainBytes * 1000 >= m_chainHeldMs * slowestBytesPerSecond) {
        m_chainHeldMs = 0;
        m_chainBytes = 0;
    }
}

bool SessionLife::isAnswer(qint8 code, quint8 clientPN)
{
    switch (code) {
    case 23:  // change notice
    case 99:  // resend request
    case 110: // acknowledgement
    case 112: // ping echo
        return false;
    case 3: // the window's message, the notice that ends a session; else a time-out's answer
        return clientPN != 0;
    default:
        return true;
    }
}

bool SessionLife::isWork(qint8 code, int partsResent)
{
    switch (code) {
    case 110: // acknowledgement
    case 112: // ping
        return false;
    case 99: // resend request: work only when it is served from a kept answer
        return partsResent > 0;
    default:
        return true;
    }
}

void SessionLife::markStream(qint64 end, qint64 sent)
{
    m_streamSent = qMax(m_streamSent, sent);
    m_streamMark = qMax(m_streamMark, end);
    checkInvariants();
}

bool SessionLife::streamServes(bool queued, qint64 taken, qint64 sent)
{
    const bool takes = taken > m_takenSeen || m_handed != m_handedSeen;
    const bool serves = onStream(queued, taken) && takes;
    m_streamSent = qMax(m_streamSent, sent);
    m_takenSeen = qMax(m_takenSeen, taken);
    m_handedSeen = m_handed;
    checkInvariants();
    return serves;
}

void SessionLife::forgetStream()
{
    m_streamMark = 0;
    m_streamSent = 0;
    m_takenSeen = 0;
    checkInvariants();
}

void SessionLife::end(EndReason why)
{
    if (m_state != State::Open)
        return;
    m_state = State::Ending;
    m_reason = why;
    m_ended = true;
    checkInvariants();
}

void SessionLife::finishing(qint64 nowMs, qint64 limitMs)
{
    if (m_state != State::Ending)
        return;
    m_state = State::Finishing;
    m_finishBy = nowMs + limitMs;
    checkInvariants();
}

void SessionLife::noticeLeft()
{
    if (m_state != State::Finishing)
        return;
    m_noticeLeft = true;
    checkInvariants();
}

void SessionLife::closed()
{
    m_state = State::Closed;
    checkInvariants();
}

void SessionLife::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    Q_ASSERT(m_state != State::Open || (!m_ended && m_finishBy < 0));
    Q_ASSERT(m_state != State::Ending || (m_ended && m_finishBy < 0));
    Q_ASSERT(m_state != State::Finishing || (m_ended && m_finishBy >= 0));
    Q_ASSERT(!m_noticeLeft || m_state == State::Finishing || m_state == State::Closed);
    // Positions of the stream: what it has handed to the system, which no drop renumbers.
    Q_ASSERT(m_streamMark >= 0 && m_streamMark <= m_streamSent);
    Q_ASSERT(m_takenSeen >= 0 && m_takenSeen <= m_streamSent);
#endif
}
