#pragma once

// The window's daily timer: midnight() once for every new date of the injectable Clock's local
// time, soon after that date's 00:00:00, and never before the date has changed.
//
// The timer keeps the last date it handled (the date at construction, whose job the servers run
// when they load, then each date it emitted midnight() for). It is a single-shot precise timer
// (a coarse one of 20 s or more is rounded to a whole second, up to half a second early), armed
// from the wall clock at every firing, never for a fixed 24 hours: for the start of the day after
// the handled date plus marginMs, at most maxIntervalMs ahead, so that a clock moved by hand or a
// machine woken from sleep (the timer's own clock stops while it sleeps) is noticed within that
// bound whatever the length of the day (23 or 25 hours at a change of summer time).
//
// States, decided at each fire() from Clock::today() against the handled date:
//   waiting    today is the handled date (or the day before it: a clock set back over a
//              midnight): re-armed for the time left, nothing emitted; an early firing lands here.
//   new date   today is later than the handled date (midnight passed, the clock moved forward,
//              the machine woke up on a later date): today becomes the handled date, the
//              timer is re-armed for the next day, then midnight() is emitted, once, however
//              many days were skipped. A slow nightly run does not shift the next firing.
//   set back   today is more than a day before the handled date: the handled date came from a
//              clock that was wrong (kept, it would hold every job back until that date comes);
//              today becomes the handled date without a job, and each date after it gets its
//              job as it comes.
// Invariants: after construction and after every fire() the timer is running, single-shot and
// precise, with an interval in [1, maxIntervalMs]; midnight() is emitted only from fire(), only
// when Clock::today() is later than every date handled before (a set-back aside), at most once
// per date.

#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QTimer>

class MidnightTimer : public QObject
{
    Q_OBJECT
public:
    // How long after a day's start the job falls due: a timer whose clock drifts a little from the
    // wall clock then still finds the new date.
    static constexpr int marginMs = 250;
    // The longest wait between two checks of the date.
    static constexpr int maxIntervalMs = 5 * 60 * 1000;

    explicit MidnightTimer(QObject *parent = nullptr);

    // Milliseconds from now to the start of the day after the handled date plus marginMs, within
    // [1, maxIntervalMs]. The day's start is taken in local time (the first moment of the day
    // when midnight falls in a change of summer time).
    static int intervalFor(const QDateTime &now, const QDate &handled);

    int interval() const { return timer.interval(); }
    bool isActive() const { return timer.isActive(); }
    Qt::TimerType timerType() const { return timer.timerType(); }
    bool isSingleShot() const { return timer.isSingleShot(); }
    QDate handledDate() const { return handled; }

public slots:
    // The timeout: reads the date, re-arms, and emits midnight() when the date is new.
    void fire();

signals:
    void midnight();

private:
    void arm(const QDateTime &now);
    void checkState() const;

    QTimer timer;
    QDate handled;
};
