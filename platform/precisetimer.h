#pragma once

// A single-shot timer that counts microseconds. QTimer counts whole milliseconds and the event
// loop waits in whole milliseconds too, so a wait of 1.2 ms becomes one of 2 to 3 ms; a pause
// of the protocol (1 ms between an acknowledgement and its answer) must not cost twice itself.
//
// On Linux it is a timerfd (CLOCK_MONOTONIC) watched by a QSocketNotifier in the owner's event
// loop: the loop wakes when the deadline passes, to within the system's timer slack. Where no
// timerfd can be made it falls back to a precise QTimer, rounded up to the millisecond, so that
// it never fires early.
//
// States:
//   stopped  start(us)                            -> armed (deadline = now + us)
//   armed    start(us)                            -> armed (the new deadline replaces the old)
//            stop()                               -> stopped
//            the deadline passes (event loop)     -> stopped, then timeout() is emitted
// isActive() is true exactly while armed. The timer belongs to the thread of its owner and
// moves with it (its notifier is a child).

#include <QObject>
#include <QTimer>

class QSocketNotifier;

class PreciseTimer : public QObject
{
    Q_OBJECT
public:
    explicit PreciseTimer(QObject *parent = nullptr);
    ~PreciseTimer() override;

    // Arms the timer to fire `us` microseconds from now (0 or less: at the next turn of the
    // event loop).
    void start(qint64 us);
    void stop();
    bool isActive() const { return armed; }
    // Whether the timer counts microseconds (a timerfd), not milliseconds (the fallback).
    bool isFine() const { return fd >= 0; }

signals:
    void timeout();

private:
    void fired();
    void checkState() const;

    int fd = -1;
    QSocketNotifier *notifier = nullptr;
    QTimer fallback;
    bool armed = false;
};
