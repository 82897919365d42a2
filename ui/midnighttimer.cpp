/*
 * Notices the change of the local date by looking at the clock again and again instead of relying
 * on one long wait: the constructor records today's date and arms a single shot, and every timeout
 * runs fire(), which settles the date and arms the next.
 */
#include "ui/midnighttimer.h"

#include "core/clock.h"

MidnightTimer::MidnightTimer(QObject *parent)
    : QObject(parent)
{
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &MidnightTimer::fire);
    const QDateTime now = Clock::now();
    handled = now.date();
    arm(now);
}

int MidnightTimer::intervalFor(const QDateTime &now, const QDate &handled)
{
    const QDateTime due = handled.addDays(1).startOfDay(Qt::LocalTime).addMSecs(marginMs);
    const qint64 ms = now.msecsTo(due);
    // Clamped while still 64-bit, before the cast. With 1 March handled, noon that day is cut to
    // 300000, and 00:00:01 on 2 March gives -750, raised to 1.
    return int(qBound<qint64>(1, ms, maxIntervalMs));
}

void MidnightTimer::fire()
{
    const QDateTime now = Clock::now();
    const QDate today = now.date();
    const bool newDate = today > handled;
    if (newDate || today < handled.addDays(-1))
        handled = today;
    // Re-armed before the job runs, so that the job's length does not move the next check.
    arm(now);
    if (newDate)
        emit midnight();
}

void MidnightTimer::arm(const QDateTime &now)
{
    timer.start(intervalFor(now, handled));
    checkState();
}

void MidnightTimer::checkState() const
{
    Q_ASSERT(timer.isActive() && timer.isSingleShot() && timer.timerType() == Qt::PreciseTimer);
    Q_ASSERT(timer.interval() >= 1 && timer.interval() <= maxIntervalMs);
    Q_ASSERT(handled.isValid());
}
