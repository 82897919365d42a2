#include "server/uploadbudget.h"

struct UploadBudget::Charge::Pool
{
    qint64 held = 0;
    qint64 reserveHeld = 0;
    quint64 refusals = 0;

    void checkInvariants() const
    {
        Q_ASSERT(reserveHeld >= 0 && reserveHeld <= reserveBytes);
        Q_ASSERT(held >= reserveHeld && held <= limitBytes);
    }
};

static_assert(510 * UploadBudget::smallBytes <= UploadBudget::reserveBytes,
              "every session's small message must fit the reserve");

void UploadBudget::Charge::release()
{
    if (m_pool && m_bytes > 0) {
        m_pool->held -= m_bytes;
        if (m_reserve)
            m_pool->reserveHeld -= m_bytes;
        m_pool->checkInvariants();
    }
    m_bytes = 0;
    m_reserve = false;
}

UploadBudget::UploadBudget()
    : m_pool(std::make_shared<Charge::Pool>())
{}

bool UploadBudget::take(Charge &charge, qint64 bytes, Sender sender)
{
    charge.release();
    if (bytes <= 0)
        return true;
    Charge::Pool &pool = *m_pool;
    const qint64 outsideReserve = pool.held - pool.reserveHeld;
    const bool small = sender == Sender::Session && bytes <= smallBytes;
    if (small && pool.reserveHeld + bytes <= reserveBytes) {
        charge.m_reserve = true;
    } else if (outsideReserve + bytes > limitBytes - reserveBytes) {
        ++pool.refusals;
        return false;
    }
    charge.m_pool = m_pool;
    charge.m_bytes = bytes;
    pool.held += bytes;
    if (charge.m_reserve)
        pool.reserveHeld += bytes;
    pool.checkInvariants();
    return true;
}

qint64 UploadBudget::heldBytes() const
{
    return m_pool->held;
}

qint64 UploadBudget::reserveHeld() const
{
    return m_pool->reserveHeld;
}

quint64 UploadBudget::refusals() const
{
    return m_pool->refusals;
}
