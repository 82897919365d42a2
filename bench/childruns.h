#pragma once

// The benchmarks whose clients run in child processes of their own (so that the server's process
// holds only the server): the parent's start of its children and its waits, which gather what
// the children print and sample the server's resident memory and the longest its thread went
// between two turns; the bystander child that pings every few milliseconds and prints its round
// trips; and the counters that report them.

#include "bench/processfigures.h"
#include "tools/zidoclient/clientsession.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace ChildRuns {

// Round trips in µs, and their figures as the children print them.
struct RoundTrips
{
    std::vector<qint64> us;

    qint64 at(double q)
    {
        std::sort(us.begin(), us.end());
        return us.empty() ? 0 : us[size_t(q * double(us.size() - 1))];
    }
    // "<word> <n> sent <n> late <n> <word>50 <µs> <word>99 <µs> <word>max <µs>": late counts
    // those over lateMs and those never answered.
    void print(const char *word, int sent, int lateMs)
    {
        const int late = int(
            std::count_if(us.begin(), us.end(), [lateMs](qint64 t) { return t > lateMs * 1000; }));
        const qint64 p50 = at(0.5);
        const qint64 p99 = at(0.99);
        const qint64 max = at(1.0);
        printf("%ss %d sent %d late %d %s50 %lld %s99 %lld %smax %lld\n", word, int(us.size()),
               sent, late + sent - int(us.size()), word, p50, word, p99, word, max);
        fflush(stdout);
    }
};

// A child of one datagram session, the bystander: logs in as "bench", says "ready 1", and from
// "go" on pings every everyMs, each ping carrying its time, until its standard input closes;
// then prints the round trips ("pings ...") and says goodbye.
inline int runPingingBystander(quint16 port, int everyMs, int lateMs, int limitMs)
{
    ClientSession bystander;
    bystander.maxRetransmits = 20;
    bool loggedIn = false;
    RoundTrips trips;
    int sent = 0;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&bystander, &ClientSession::encrypted, &bystander, [&] {
        bystander.sendLogin(ClientSession::loginRequest(QStringLiteral("bench"), QString(),
                                                        QStringLiteral("6.0.6")));
    });
    QObject::connect(&bystander, &ClientSession::answerReceived, &bystander,
                     [&](const ClientSession::Answer &a) {
                         if (a.code == 2)
                             loggedIn = true;
                         else if (a.code == 112 && a.payload.startsWith("t"))
                             trips.us.push_back(clock.nsecsElapsed() / 1000 -
                                                a.payload.mid(1).toLongLong());
                     });
    bystander.connectToServer(QHostAddress::LocalHost, port);
    ProcessFigures::spin([&] { return loggedIn; }, 60000, 5);
    if (!loggedIn)
        return 1;
    ProcessFigures::waitForGo(1);
    QTimer pinger;
    QObject::connect(&pinger, &QTimer::timeout, &bystander, [&] {
        ++sent;
        bystander.sendPing("t" + QByteArray::number(clock.nsecsElapsed() / 1000));
    });
    pinger.start(everyMs);
    ProcessFigures::serveUntilInputCloses(limitMs, 5);
    pinger.stop();
    ProcessFigures::spin([] { return false; }, 300, 5); // the last echoes
    trips.print("ping", sent, lateMs);
    bystander.sendPacket(packetUdp(105, 0, 0, bystander.clientId, {}));
    ProcessFigures::spin([] { return false; }, 300, 5);
    return 0;
}

// The parent's side: children of this program, started with their arguments, and waits that
// serve the event loop (the server) in 5 ms slices while they run.
class Children
{
public:
    ~Children()
    {
        for (auto &child : children)
            if (child->state() != QProcess::NotRunning) {
                child->kill();
                child->waitForFinished(2000);
            }
    }

    // Starts a child; its index is the order of the starts.
    int start(const QStringList &arguments)
    {
        children.push_back(std::make_unique<QProcess>());
        outputs.emplace_back();
        QProcess &child = *children.back();
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), arguments);
        return int(children.size()) - 1;
    }
    QProcess &child(int i) { return *children[size_t(i)]; }
    const QByteArray &output(int i) const { return outputs[size_t(i)]; }
    bool hasLine(int i, const char *prefix) const
    {
        return ProcessFigures::hasLine(outputs[size_t(i)], prefix);
    }
    void write(int i, const QByteArray &bytes) { children[size_t(i)]->write(bytes); }

    // Serves until `done` or `ms` have passed, reading the children's output and sampling.
    void wait(const std::function<bool()> &done, int ms)
    {
        ProcessFigures::spin(
            [&] {
                if (measuringTurns)
                    longestTurnMs = qMax(longestTurnMs, sinceTurn.restart());
                peakResidentKiB = qMax(peakResidentKiB, ProcessFigures::residentKiB());
                if (sample)
                    sample();
                for (size_t i = 0; i < children.size(); ++i)
                    outputs[i] += children[i]->readAllStandardOutput();
                return done();
            },
            ms, 5);
    }
    void waitForLines(const char *prefix, int ms)
    {
        wait(
            [&] {
                for (size_t i = 0; i < children.size(); ++i)
                    if (!hasLine(int(i), prefix))
                        return false;
                return true;
            },
            ms);
    }
    // Closes every child's input (the end of its run) and waits for all to end.
    void finish(int ms)
    {
        for (auto &child : children)
            child->closeWriteChannel();
        wait(
            [&] {
                for (auto &child : children)
                    if (child->state() != QProcess::NotRunning)
                        return false;
                return true;
            },
            ms);
        peakResidentKiB = qMax(peakResidentKiB, ProcessFigures::peakResidentKiB());
    }
    // The longest the event loop went between two slices, from now until stopTurns.
    void startTurns()
    {
        longestTurnMs = 0;
        measuringTurns = true;
        sinceTurn.start();
    }
    void stopTurns() { measuringTurns = false; }
    // Starts the peak of resident memory anew.
    qint64 resetPeak()
    {
        ProcessFigures::resetPeakResident();
        peakResidentKiB = ProcessFigures::residentKiB();
        return peakResidentKiB;
    }
    // The figures every child printed on lines whose first word is one of `firstWords`.
    QMap<QByteArray, qint64> figures(const QList<QByteArray> &firstWords) const
    {
        QByteArray all;
        for (const QByteArray &output : outputs)
            all += output;
        return ProcessFigures::figuresOf(all, firstWords);
    }

    std::function<void()> sample;
    qint64 peakResidentKiB = 0;
    qint64 longestTurnMs = 0;

private:
    std::vector<std::unique_ptr<QProcess>> children;
    std::vector<QByteArray> outputs;
    QElapsedTimer sinceTurn;
    bool measuringTurns = false;
};

// The bystander's round trips as counters (runPingingBystander's line).
inline void reportPings(benchmark::State &state, const QMap<QByteArray, qint64> &figures)
{
    state.counters["bystander_pings"] = double(figures.value("sent"));
    state.counters["bystander_late_or_lost"] = double(figures.value("late"));
    state.counters["bystander_ping_p50_ms"] = double(figures.value("ping50")) / 1000;
    state.counters["bystander_ping_p99_ms"] = double(figures.value("ping99")) / 1000;
    state.counters["bystander_ping_max_ms"] = double(figures.value("pingmax")) / 1000;
}

} // namespace ChildRuns
