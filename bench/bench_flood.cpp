// One peer flooding a project server beside a bystander: stand-in clients in a child process
// (the server's process holds only the server). The bystander logs in and, every 100 ms, sends a
// ping and asks for a 10-row list page (without retransmissions: an answer that does not come is
// counted as lost). After 2 s a second session, in a thread of its own, sends one small
// well-formed datagram after the other as fast as one sender goes for 10 s:
//   BM_FloodBesideBystander/kind:0  code 5 before any login (each one acknowledged, code 110)
//   BM_FloodBesideBystander/kind:1  pings (112) of a logged-in client (each one echoed)
// then stops, and the bystander goes on for 4 s more. The datagrams are paced as the protocol
// has it.
//
// Reported for the bystander, before, during, in the first second after and later after the
// flood: the share of its requests answered and the latency p50 and p99 (from sending a request
// to holding its answer); for the server: its CPU share during the flood, its resident memory
// before, at its peak and 2 s after the end, and the most its send queue held; for the flooder:
// the datagrams it sent a second; and drain_ms_after, the time from the flood's end until the
// server's send queue first holds nothing (what the flood left to drain, as a speed figure; the
// tests count it in the queue's own time). With BENCH_FLOOD_SLOW set, the child lists the
// bystander's requests answered after more than 50 ms or not at all.

#include "platform/memorypolicy.h"
#include "server/dbmanager.h"
#include "server/dtlsserver.h"
#include "tests/requests/recordwritesfixture.h"
#include "tools/zidoclient/clientsession.h"

#include "bench/benchproject.h"
#include "bench/childruns.h"
#include "bench/processfigures.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QMap>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int beforeMs = 2000;
constexpr int floodMs = 10000;
constexpr int afterMs = 4000;
constexpr int everyMs = 100;
constexpr int orders = 40;

using ProcessFigures::cpuSeconds;
using ProcessFigures::residentKiB;

void spin(const std::function<bool()> &done, int ms)
{
    ProcessFigures::spin(done, ms, 2);
}

QStringList databaseStatements()
{
    QStringList s = RecordWritesFixture::databaseStatements();
    QStringList values;
    for (int id = 1; id <= orders; ++id)
        values << QStringLiteral("('order%1', '%1', NULL, 'G%2', '1')").arg(id).arg(id % 3);
    s << QStringLiteral("INSERT INTO t5 (f1, f2, f3, f4, f5) VALUES ") + values.join(',');
    return s;
}

// The flooding session, in a thread of its own: handshakes (and logs in for pings), then sends
// its datagram without pause from `go` for floodMs.
class Flooder : public QThread
{
public:
    Flooder(quint16 port, bool pings)
        : port(port)
        , pings(pings)
    {}

    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> go{false};
    std::atomic<qint64> sent{0};

protected:
    void run() override
    {
        ClientSession session;
        session.maxRetransmits = 0;
        session.autoAcknowledge = false;
        bool loggedIn = false;
        QObject::connect(&session, &ClientSession::answerReceived, &session,
                         [&](const ClientSession::Answer &a) { loggedIn |= a.code == 2; });
        if (!session.connectToServer(QHostAddress::LocalHost, port)) {
            failed = true;
            return;
        }
        QElapsedTimer wait;
        wait.start();
        while (session.state() == ClientSession::State::Handshaking && wait.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (pings) {
            session.sendLogin(ClientSession::loginRequest(QStringLiteral("flood"), QString(),
                                                          QStringLiteral("6.0.6")));
            while (!loggedIn && wait.elapsed() < 10000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        if (session.state() != ClientSession::State::Encrypted || (pings && !loggedIn)) {
            failed = true;
            return;
        }
        const QByteArray datagram =
            pings ? packetUdp(112, 0, 0, session.clientId, "ping").toDatagrams(1, 100).first()
                  : packetUdp(5, 0, 1, 0, "1||;x").toDatagrams(1, 100).first();
        ready = true;
        while (!go)
            QThread::msleep(1);
        QElapsedTimer flood;
        flood.start();
        qint64 n = 0;
        while (flood.elapsed() < floodMs) {
            session.sendDatagram(datagram);
            // What comes back is not read, as a flooder would not: only the system drops it.
            ++n;
        }
        sent = n;
    }

private:
    quint16 port;
    bool pings;
};

long long percentile(std::vector<qint64> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(p * double(values.size()) + 0.999999);
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

// The child: the bystander, and the flooder in its thread.
int runClients(quint16 port, bool pings)
{
    ClientSession bystander;
    bystander.maxRetransmits = 0;
    bool loggedIn = false;
    struct Asked
    {
        qint64 sentMs = 0;
        qint64 latencyUs = -1;
        QElapsedTimer timer;
    };
    std::vector<Asked> asked;
    QHash<quint8, size_t> byNumber;
    QObject::connect(&bystander, &ClientSession::encrypted, &bystander, [&] {
        bystander.sendLogin(ClientSession::loginRequest(QStringLiteral("bystander"), QString(),
                                                        QStringLiteral("6.0.6")));
    });
    QObject::connect(&bystander, &ClientSession::answerReceived, &bystander,
                     [&](const ClientSession::Answer &a) {
                         if (a.code == 2) {
                             loggedIn = true;
                             return;
                         }
                         if (a.code != 4 || !byNumber.contains(a.clientPN))
                             return;
                         Asked &one = asked[byNumber.value(a.clientPN)];
                         if (one.latencyUs < 0 && a.payload.startsWith("SL||;"))
                             one.latencyUs = one.timer.nsecsElapsed() / 1000;
                     });
    bystander.connectToServer(QHostAddress::LocalHost, port);
    spin([&] { return loggedIn; }, 10000);
    Flooder flooder(port, pings);
    flooder.start();
    spin([&] { return flooder.ready || flooder.failed; }, 20000);
    if (!loggedIn || !flooder.ready) {
        fprintf(stderr, "logged in %d, flooder ready %d\n", int(loggedIn), int(flooder.ready));
        flooder.wait();
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    const QByteArray list = "5||;SL||;t5||;5||.0||:5||.1||;1||,1||.order*||;10||,0||;1:0:DESC";
    QElapsedTimer clock;
    clock.start();
    bool started = false;
    bool ended = false;
    for (int tick = 0; tick * everyMs < beforeMs + floodMs + afterMs; ++tick) {
        spin([&] { return clock.elapsed() >= qint64(tick) * everyMs; }, everyMs * 2);
        if (!started && clock.elapsed() >= beforeMs) {
            started = true;
            flooder.go = true;
            printf("flood start\n");
            fflush(stdout);
        }
        if (started && !ended && clock.elapsed() >= beforeMs + floodMs) {
            ended = true;
            printf("flood end\n");
            fflush(stdout);
        }
        bystander.sendPing();
        Asked one;
        one.sentMs = clock.elapsed();
        one.timer.start();
        asked.push_back(one);
        const quint8 pn = bystander.sendRequest(4, list);
        byNumber.insert(pn, asked.size() - 1);
    }
    spin([] { return false; }, 2000);
    flooder.wait();
    if (qEnvironmentVariableIsSet("BENCH_FLOOD_SLOW"))
        for (const Asked &one : asked)
            if (one.latencyUs < 0 || one.latencyUs > 50000)
                fprintf(stderr, "slow: sent at %lld ms, %lld us\n", one.sentMs, one.latencyUs);
    struct Phase
    {
        const char *name;
        qint64 from;
        qint64 to;
    };
    const Phase phases[] = {{"before", 0, beforeMs},
                            {"during", beforeMs, beforeMs + floodMs},
                            {"after1s", beforeMs + floodMs, beforeMs + floodMs + 1000},
                            {"later", beforeMs + floodMs + 1000, beforeMs + floodMs + afterMs}};
    for (const Phase &phase : phases) {
        std::vector<qint64> latencies;
        int count = 0;
        for (const Asked &one : asked)
            if (one.sentMs >= phase.from && one.sentMs < phase.to) {
                ++count;
                if (one.latencyUs >= 0)
                    latencies.push_back(one.latencyUs);
            }
        printf("phase %s asked %d answered %d p50 %lld p99 %lld\n", phase.name, count,
               int(latencies.size()), percentile(latencies, 0.5), percentile(latencies, 0.99));
    }
    printf("done sent %lld\n", (long long)flooder.sent.load());
    fflush(stdout);
    return 0;
}

void BM_FloodBesideBystander(benchmark::State &state)
{
    const bool pings = state.range(0) == 1;
    BenchProject project;
    if (!project.open(databaseStatements())) {
        state.SkipWithError("the project's database could not be written");
        return;
    }
    DBManager &server = *project.server;

    for (auto _ : state) {
        ChildRuns::Children children;
        qint64 peakQueued = 0;
        children.sample = [&] {
            peakQueued = qMax(peakQueued, server.datagramQueue()->totalBytes());
        };
        const int child =
            children.start({QStringLiteral("--flood"), QString::number(server.datagramPort()),
                            pings ? QStringLiteral("1") : QStringLiteral("0")});
        auto readLine = [&](const char *line) {
            children.wait(
                [&] {
                    const QByteArray &output = children.output(child);
                    return output.contains(line) && output.endsWith('\n');
                },
                60000);
        };
        readLine("ready\n");
        const qint64 rssBefore = residentKiB();
        children.peakResidentKiB = rssBefore;
        readLine("flood start\n");
        const double cpuStart = cpuSeconds();
        // The longest the server's thread went without coming back to its event loop.
        children.startTurns();
        readLine("flood end\n");
        children.stopTurns();
        const qint64 stallDuring = children.longestTurnMs;
        const qint64 peakResident = children.peakResidentKiB;
        const double cpuEnd = cpuSeconds();
        const qint64 rssAtEnd = residentKiB();
        QElapsedTimer afterEnd;
        afterEnd.start();
        qint64 drainMs = -1;
        children.wait(
            [&] {
                if (drainMs < 0 && server.datagramQueue()->totalBytes() == 0)
                    drainMs = afterEnd.elapsed();
                return false;
            },
            2000);
        const qint64 rssSettled = residentKiB();
        readLine("done");
        children.finish(10000);
        const QByteArray output = children.output(child);
        QMap<QByteArray, double> figures;
        for (const QByteArray &line : output.split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.first() == "phase" && words.size() >= 10) {
                const QByteArray name = words.at(1);
                const double count = words.at(3).toDouble();
                const double answered = words.at(5).toDouble();
                figures.insert(name + "_answered_pct", count > 0 ? 100 * answered / count : 0);
                figures.insert(name + "_p50_ms", words.at(7).toDouble() / 1000);
                figures.insert(name + "_p99_ms", words.at(9).toDouble() / 1000);
            } else if (words.first() == "done" && words.size() >= 3) {
                figures.insert("flood_per_s", words.at(2).toDouble() * 1000 / floodMs);
            }
        }
        if (!figures.contains("during_answered_pct")) {
            fprintf(stderr, "%s", output.constData());
            state.SkipWithError("the clients did not report");
            break;
        }
        for (auto it = figures.cbegin(); it != figures.cend(); ++it)
            state.counters[it.key().toStdString()] = it.value();
        state.counters["server_cpu_pct_during"] = (cpuEnd - cpuStart) * 100 * 1000 / floodMs;
        state.counters["server_before_MiB"] = double(rssBefore) / 1024;
        state.counters["server_peak_growth_MiB"] = double(peakResident - rssBefore) / 1024;
        state.counters["server_end_growth_MiB"] = double(rssAtEnd - rssBefore) / 1024;
        state.counters["server_settled_growth_MiB"] = double(rssSettled - rssBefore) / 1024;
        state.counters["queue_peak_KiB"] = double(peakQueued) / 1024;
        state.counters["drain_ms_after"] = double(drainMs);
        state.counters["server_longest_stall_ms_during"] = double(stallDuring);
        // What the listener did with the flood.
        state.counters["flood_discarded"] = double(server.datagramListener()->discarded());
        state.counters["flood_sessions_ended"] = server.datagramListener()->flooded();
    }
}
BENCHMARK(BM_FloodBesideBystander)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    QCoreApplication app(argc, argv);
    if (argc == 4 && QByteArray(argv[1]) == "--flood")
        return runClients(quint16(QByteArray(argv[2]).toUShort()), QByteArray(argv[3]) == "1");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
