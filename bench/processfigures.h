#pragma once

// What the benchmarks that run a project server in their own process read of that process: its
// CPU time and resident memory, and a wait that serves the event loop meanwhile.

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QList>
#include <QMap>
#include <QString>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cstdio>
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

// The times the process gave up the processor to wait (voluntary context switches): its
// wake-ups, which on a virtual machine cost more than a short request's work.
inline long voluntarySwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// A field of /proc/self/status given in kB ("VmRSS:", "VmHWM:"), or 0.
inline qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const int length = int(qstrlen(field));
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(length).trimmed().split(' ').first().toLongLong();
    return 0;
}

inline qint64 residentKiB()
{
    return statusKiB("VmRSS:");
}

// The kernel's high-water mark of the process's resident memory (VmHWM), which sees the peaks
// that come and go between two samples.
inline qint64 peakResidentKiB()
{
    return statusKiB("VmHWM:");
}

// Starts the high-water mark anew from the present resident memory.
inline void resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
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

// A child's side of the start: prints "ready <count>", then waits for a line on its standard
// input (the parent's "go").
inline void waitForGo(int count)
{
    printf("ready %d\n", count);
    fflush(stdout);
    QFile input;
    input.open(stdin, QIODevice::ReadOnly);
    input.readLine();
}

// Serves the event loop until standard input closes (the parent's end) or `ms` have passed.
inline void serveUntilInputCloses(int ms, int sliceMs)
{
    bool closed = false;
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &input, [&] {
        char byte;
        if (::read(0, &byte, 1) <= 0)
            closed = true;
    });
    spin([&] { return closed; }, ms, sliceMs);
}

// Whether a child's output holds a whole line starting with `prefix`.
inline bool hasLine(const QByteArray &text, const char *prefix)
{
    return text.contains(prefix) && text.endsWith('\n');
}

// The figures a child printed as "name value name value ..." on the lines whose first word is
// one of `firstWords`.
inline QMap<QByteArray, qint64> figuresOf(const QByteArray &output,
                                          const QList<QByteArray> &firstWords)
{
    QMap<QByteArray, qint64> figures;
    for (const QByteArray &line : output.split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (!firstWords.contains(words.first()))
            continue;
        for (int w = 0; w + 1 < words.size(); w += 2)
            figures.insert(words.at(w), words.at(w + 1).toLongLong());
    }
    return figures;
}

} // namespace ProcessFigures
