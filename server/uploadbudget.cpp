#include "server/uploadbudget.h"

#include "server/framereader.h"

struct UploadBudget::Charge::Pool
{
    qint64 held = 0;
    qint64 reserveHeld = 0;
    qint64 strangerHeld = 0;
    qint64 strangerSmallHeld = 0;
    quint64 refusals = 0;
    quint64 strangerRefusals = 0;

    void checkInvariants() const
    {
        Q_ASSERT(reserveHeld >= 0 && reserveHeld <= reserveBytes);
        Q_ASSERT(held >= reserveHeld && held <= limitBytes);
        Q_ASSERT(strangerSmallHeld >= 0 && strangerSmallHeld <= strangerSmallBytes);
        Q_ASSERT(strangerHeld >= strangerSmallHeld &&
                 strangerHeld - strangerSmallHeld <= strangerLargeBytes);
    }

    void add(Charge::Room room, qint64 bytes)
    {
        switch (room) {
        case Charge::Room::Reserve:
            reserveHeld += bytes;
            held += bytes;
            break;
        case Charge::Room::Rest:
            held += bytes;
            break;
        case Charge::Room::StrangerSmall:
            strangerSmallHeld += bytes;
            strangerHeld += bytes;
            break;
        case Charge::Room::StrangerLarge:
            strangerHeld += bytes;
            break;
        }
        checkInvariants();
    }
};

static_assert(510 * UploadBudget::smallBytes <= UploadBudget::reserveBytes,
              "every session's small message must fit the reserve");
static_assert(UploadBudget::sessionShareBytes >= FrameReader::maxFrameLength,
              "one session's share must take the largest frame");
static_assert(3 * UploadBudget::sessionShareBytes <=
                  UploadBudget::limitBytes - UploadBudget::reserveBytes,
              "beside two sessions' shares, a message of the largest size must fit");
static_assert(UploadBudget::strangerSmallBytes >=
                  (UploadBudget::waitingLimit + 1) * UploadBudget::smallBytes,
              "every waiting connection's small login must fit");

void UploadBudget::Charge::release()
{
    if (m_pool && m_bytes > 0)
        m_pool->add(m_room, -m_bytes);
    m_bytes = 0;
    m_room = Room::Rest;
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
    const bool small = bytes <= smallBytes;
    bool fits = false;
    Charge::Room room = Charge::Room::Rest;
    if (sender == Sender::Stranger) {
        // Their own room: a small login in the part kept for small ones, else in the rest of it.
        if (small && pool.strangerSmallHeld + bytes <= strangerSmallBytes) {
            room = Charge::Room::StrangerSmall;
            fits = true;
        } else if (bytes <= strangerMessageBytes) {
            room = Charge::Room::StrangerLarge;
            fits = pool.strangerHeld - pool.strangerSmallHeld + bytes <= strangerLargeBytes;
        }
    } else if (small && pool.reserveHeld + bytes <= reserveBytes) {
        room = Charge::Room::Reserve;
        fits = true;
    } else {
        fits = bytes <= sessionShareBytes &&
               pool.held - pool.reserveHeld + bytes <= limitBytes - reserveBytes;
    }
    if (!fits) {
        ++pool.refusals;
        if (sender == Sender::Stranger)
            ++pool.strangerRefusals;
        return false;
    }
    charge.m_pool = m_pool;
    charge.m_bytes = bytes;
    charge.m_room = room;
    pool.add(room, bytes);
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

qint64 UploadBudget::strangerHeld() const
{
    return m_pool->strangerHeld;
}

qint64 UploadBudget::strangerSmallHeld() const
{
    return m_pool->strangerSmallHeld;
}

quint64 UploadBudget::refusals() const
{
    return m_pool->refusals;
}

quint64 UploadBudget::strangerRefusals() const
{
    return m_pool->strangerRefusals;
}
