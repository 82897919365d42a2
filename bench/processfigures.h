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
