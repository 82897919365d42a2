#pragma once

// The window's daily timer. It fires first at the next midnight (00:00:00 to the second, by the
// injectable Clock) and then every 24 hours, measured from the start of the previous run.
//
// States: first (armed with the seconds from now to the next midnight) -> daily (armed with
// 86400000 ms). fire() moves first -> daily and re-arms daily -> daily, before midnight() is
// emitted, so a slow nightly run does not shift the next one. Invariant: the timer is always
// running with a positive interval.

#include <QObject>
#include <QTime>
#include <QTimer>

class MidnightTimer : public QObject
{
    Q_OBJECT
public:
    static constexpr int dayMs = 86400000;

    explicit MidnightTimer(QObject *parent = nullptr);

    // Seconds from the time of day to 23:59:00 (negative after it), plus 60: the first interval.
    static qint64 firstIntervalSeconds(const QTime &now);

    int interval() const { return timer.interval(); }
    bool isActive() const { return timer.isActive(); }
    bool isDaily() const { return daily; }

public slots:
    // The timeout: re-arms for 24 hours, then emits midnight().
    void fire();

signals:
    void midnight();

private:
    void checkState() const;

    QTimer timer;
    bool daily = false;
};
