#pragma once

#include <QDate>
#include <QDateTime>

// The one source of wall-clock and monotonic time for code whose behaviour depends on time.
// Tests fix or move the time with setNow()/advance() instead of sleeping.
//
// States: real (default) or fixed. In the fixed state now() returns the set time plus every
// advance(), and elapsed() counts only the advances; reset() returns to real time.
class Clock
{
public:
    // Local date and time.
    static QDateTime now();
    // The same moment in UTC: for times that are only compared and subtracted, far cheaper
    // than now() (no conversion to local time, nor back to UTC at every comparison).
    static QDateTime nowUtc();
    // Local date.
    static QDate today();
    // Milliseconds of a monotonic clock since an arbitrary start; only differences mean something.
    static qint64 elapsed();

    // Test hooks. setNow() fixes the time; advance() moves both now() and elapsed() forward
    // (starting the fixed state from the real time when not fixed yet); reset() returns to real
    // time.
    static void setNow(const QDateTime &t);
    static void advance(qint64 ms);
    static void reset();
    static bool isFixed();
};
