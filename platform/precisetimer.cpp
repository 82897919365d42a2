/*
 * Runs a single-shot timer on a timerfd, or on a QTimer when no descriptor was obtained; fd, set
 * once in the constructor, decides which path each method takes. Both sources lead to fired(),
 * which drops stale wake-ups, disarms and then emits.
 */
#include "platform/precisetimer.h"

#include <QSocketNotifier>

#ifdef Q_OS_LINUX
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#endif

PreciseTimer::PreciseTimer(QObject *parent)
    : QObject(parent)
    , fallback(this)
{
#ifdef Q_OS_LINUX
    fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
#endif
    if (fd >= 0) {
        notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &PreciseTimer::fired);
    } else {
        fallback.setSingleShot(true);
        fallback.setTimerType(Qt::PreciseTimer);
        connect(&fallback, &QTimer::timeout, this, &PreciseTimer::fired);
    }
}

PreciseTimer::~PreciseTimer()
{
    // The notifier goes before the descriptor is closed, so it never watches a closed or reused
    // number.
    delete notifier;
#ifdef Q_OS_LINUX
    if (fd >= 0)
        ::close(fd);
#endif
}

void PreciseTimer::start(qint64 us)
{
    armed = true;
    if (fd < 0) {
        // Rounds up: 1200 us gives 2199 / 1000 = 2 ms. Negative waits become 0, and the longest is
        // one day.
        fallback.start(int(qBound<qint64>(0, (us + 999) / 1000, 24 * 3600 * 1000)));
        checkState();
        return;
    }
#ifdef Q_OS_LINUX
    // A zero it_value disarms a timerfd: the shortest wait is one nanosecond.
    const qint64 ns = us > 0 ? us * 1000 : 1;
    itimerspec spec{};
    spec.it_value.tv_sec = time_t(ns / 1000000000);
    spec.it_value.tv_nsec = long(ns % 1000000000);
    // Flags of 0 make the time relative to now; 2500000 us is set as 2 s and 500000000 ns.
    timerfd_settime(fd, 0, &spec, nullptr);
#endif
    checkState();
}

void PreciseTimer::stop()
{
    if (!armed)
        return;
    armed = false;
    if (fd < 0) {
        fallback.stop();
        checkState();
        return;
    }
#ifdef Q_OS_LINUX
    // Setting the timer clears an expiry already counted but not yet read.
    const itimerspec none{};
    timerfd_settime(fd, 0, &none, nullptr);
#endif
    checkState();
}

void PreciseTimer::fired()
{
#ifdef Q_OS_LINUX
    if (fd >= 0) {
        quint64 expiries = 0;
        ssize_t got;
        while ((got = ::read(fd, &expiries, sizeof expiries)) < 0 && errno == EINTR) {
        }
        // Nothing to read: the timer was stopped or re-armed after the expiry woke the loop.
        if (got != ssize_t(sizeof expiries))
            return;
    }
#endif
    if (!armed)
        return;
    // Disarmed before the signal, so a slot may call start() again without its new deadline being
    // cleared.
    armed = false;
    checkState();
    emit timeout();
}

void PreciseTimer::checkState() const
{
#ifndef QT_NO_DEBUG
    Q_ASSERT((fd >= 0) == (notifier != nullptr));
    Q_ASSERT(fd >= 0 || armed == fallback.isActive());
#endif
}
