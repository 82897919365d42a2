#include "ui/midnighttimer.h"

#include "core/clock.h"

MidnightTimer::MidnightTimer(QObject *parent)
    : QObject(parent)
{
    connect(&timer, &QTimer::timeout, this, &MidnightTimer::fire);
    // A non-positive interval would make the timer fire continuously.
    timer.start(int(qMax<qint64>(1, firstIntervalSeconds(Clock::now().time())) * 1000));
    checkState();
}

qint64 MidnightTimer::firstIntervalSeconds(const QTime &now)
{
    return qint64(now.secsTo(QTime(23, 59, 0))) + 60;
}

void MidnightTimer::fire()
{
    daily = true;
    timer.start(dayMs);
    checkState();
    emit midnight();
}

void MidnightTimer::checkState() const
{
    Q_ASSERT(timer.isActive() && timer.interval() > 0);
    Q_ASSERT(!daily || timer.interval() == dayMs);
}
