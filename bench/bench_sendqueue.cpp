// The cost of one enqueue into a lane that already holds many datagrams, with pacing on, as a
// flooding client meets it: a lane holds a long answer of N parts still waiting, and each
// iteration queues one small message of the client protocol (an answer of one datagram, an
// acknowledgement or a ping echo, tagged as the servers tag them) while the head of the lane
// leaves, so the lane keeps its length. The clock is injected: the queue never waits.
//   data/N:  an answer of one datagram (a fresh message each time)
//   ack/N:   an acknowledgement of a request number that changes each time
//   flood/N: acknowledgements only, nothing leaving: the lane as a flood before login leaves it
// The counter `waiting` is what the lane holds at the end.

#include "server/packetudp.h"
#include "server/sendqueue.h"
#include "server/sendtag.h"
#include "tests/support/noise.h"

#include "platform/memorypolicy.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

struct Fixture
{
    SendQueue queue;
    qint64 now = 1000000;
    qint64 written = 0;

    Fixture()
    {
        queue.clock = [this] { return now; };
        queue.releaseMemory = [] {};
    }

    SendQueue::Writer writer()
    {
        return [this](const QByteArray &d) {
            written += d.size();
            return true;
        };
    }

    // A lane holding `waiting` datagrams of long answers, 1000 parts a message at most.
    void fill(const QString &lane, int waiting)
    {
        packetUdp::setPartSize(100);
        for (int left = waiting; left > 0;) {
            const int parts = qMin(left, 1000);
            QByteArray payload(parts * 100 - 50, Qt::Uninitialized);
            for (int i = 0; i < payload.size(); ++i)
                payload[i] = char((i * 7919 + parts) >> 3);
            const packetUdp answer(44, 0, 1, 0, payload);
            auto source = answer.datagramSource(16, 50);
            QList<quint16> numbers = packetUdp::selectParts(source->count(), {});
            queue.enqueue(lane, source, numbers, 16, writer(), sendTagFor(answer));
            left -= source->count();
        }
        packetUdp::setPartSize(1000);
    }

    // Moves the clock past the lane's pause and writes its head.
    void step()
    {
        now = qMax(now, queue.nextDeadline());
        queue.serviceDue();
    }
};

void enqueueOne(benchmark::State &state, qint8 code, bool leaves)
{
    Fixture f;
    const QString lane = QStringLiteral("L1:10.0.0.1:4000");
    f.fill(lane, int(state.range(0)));
    quint8 pn = 0;
    for (auto _ : state) {
        const packetUdp packet(code, 0, ++pn, 0, QByteArrayLiteral("110"));
        auto source = packet.datagramSource(1, 50);
        const QList<quint16> numbers{0};
        benchmark::DoNotOptimize(
            f.queue.enqueue(lane, source, numbers, 1, f.writer(), sendTagFor(packet)));
        if (leaves)
            f.step();
    }
    state.counters["waiting"] = f.queue.queuedDatagrams(lane);
    state.SetItemsProcessed(state.iterations());
}

void data(benchmark::State &state)
{
    enqueueOne(state, 44, true);
}
void ack(benchmark::State &state)
{
    enqueueOne(state, 110, true);
}
void flood(benchmark::State &state)
{
    enqueueOne(state, 110, false);
}

// One answer of N parts (1000 bytes each, as a large template leaves) queued on an empty lane,
// and kept for resends as the server keeps it: the work of the project's thread when a large
// answer joins its client's lane. The lane is dropped between iterations, untimed.
void longAnswer(benchmark::State &state)
{
    Fixture f;
    const QString lane = QStringLiteral("L1:10.0.0.1:4000");
    packetUdp answer(20, 0, 1, 0, incompressibleBytes(int(state.range(0)) * 1000 - 50));
    answer.compress();
    for (auto _ : state) {
        auto source = answer.datagramSource(1, 50);
        const QList<quint16> numbers = packetUdp::selectParts(source->count(), {});
        benchmark::DoNotOptimize(
            f.queue.enqueue(lane, source, numbers, 1, f.writer(), sendTagFor(answer)));
        f.queue.setRetained(lane, answer.heldBytes(), answer.serial());
        state.PauseTiming();
        f.queue.drop(lane);
        f.queue.setRetained(lane, 0);
        state.ResumeTiming();
    }
    state.counters["parts"] = double(answer.datagramSource(1, 50)->count());
}

} // namespace

BENCHMARK(longAnswer)->Arg(46000)->Unit(benchmark::kMillisecond);
BENCHMARK(data)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(ack)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(flood)->Arg(10)->Arg(1000)->Arg(100000)->Iterations(20000);

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
