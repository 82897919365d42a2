/*
 * Answers each time query either from the system or from a stored pair of values, chosen by one
 * flag. The flag and both values sit in one mutex-guarded state; today() takes no lock itself
 * because now() does.
 */
#include "core/clock.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>

namespace {
struct ClockState
{
    QMutex mutex;
    bool fixed = false;
    QDateTime fixedNow;
    qint64 fixedElapsed = 0;
};
ClockState &state()
{
    static ClockState s;
    return s;
}
qint64 realElapsed()
{
    // The timer starts at the first call, so counting begins near 0, and the static initialiser
    // runs once even when threads race here.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}
} // namespace

QDateTime Clock::now()
{
    ClockState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.fixed)
        return s.fixedNow;
    return QDateTime::currentDateTime();
}

QDateTime Clock::nowUtc()
{
    ClockState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.fixed)
        return s.fixedNow.toUTC();
    return QDateTime::currentDateTimeUtc();
}

QDate Clock::today()
{
    return now().date();
}

qint64 Clock::elapsed()
{
    ClockState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.fixed)
        return s.fixedElapsed;
    return realElapsed();
}

void Clock::setNow(const QDateTime &t)
{
    ClockState &s = state();
    QMutexLocker lock(&s.mutex);
    // Taken only on leaving real time, so a second setNow() moves the date while elapsed() keeps
    // its value.
    if (!s.fixed)
        s.fixedElapsed = realElapsed();
    s.fixed = true;
    s.fixedNow = t;
}

void Clock::advance(qint64 ms)
{
    ClockState &s = state();
    QMutexLocker lock(&s.mutex);
    if (!s.fixed) {
        s.fixed = true;
        s.fixedNow = QDateTime::currentDateTime();
        s.fixedElapsed = realElapsed();
    }
    s.fixedNow = s.fixedNow.addMSecs(ms);
    s.fixedElapsed += ms;
}

void Clock::reset()
{
    ClockState &s = state();
    QMutexLocker lock(&s.mutex);
    s.fixed = false;
}

bool Clock::isFixed()
{
    ClockState &s = state();
    QMutexLocker lock(&s.mutex);
    return s.fixed;
}
