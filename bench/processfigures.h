#pragma once

// What the benchmarks that run a project server in their own process read of that process: its
// CPU time and resident memory, and a wait that serves the event loop meanwhile.

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QString>
#include <QTimer>

#include <sys/resource.h>

#include <functional>

namespace ProcessFigures {

// User and system CPU time of the process so far, in seconds.
inline double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return 0;
}

// Runs the event loop in slices of sliceMs until `done` or `ms` have passed: a wait, not a busy
// loop, so that the process's CPU time is its work.
inline void spin(const std::function<bool()> &done, int ms, int sliceMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) {
        QEventLoop loop;
        QTimer::singleShot(sliceMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

} // namespace ProcessFigures
