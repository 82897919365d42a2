// The relay connection against the stand-in relay on loopback: how long a launch holds the
// server's thread (the handshakes start launchSpacingMs apart on a timer), and the time from the
// launch to the connected state with three endpoints that accept at once.

#include "server/relayconnection.h"
#include "tests/support/standinrelay/standinrelay.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

namespace {

RelayConnection::Config configFor(const StandInRelay &relay)
{
    RelayConnection::Config c;
    c.name = QStringLiteral("Bench");
    c.endpointsDtls = QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"),
                                  QStringLiteral("127.0.0.3")};
    c.udpPort = relay.dtlsPort();
    c.waitMs = 30000;
    c.lanUdpPort = 4001;
    c.hostAddresses = [] { return QList<QHostAddress>{}; };
    return c;
}

// The server thread is held only by the launch itself: three associations, 1 ms each.
void BM_LaunchHoldsTheThread(benchmark::State &state)
{
    StandInRelay relay;
    relay.silentHello = QSet<QString>{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"),
                                      QStringLiteral("127.0.0.3")};
    if (!relay.listenDtls(StandInRelay::defaultAddresses())) {
        state.SkipWithError("no stand-in relay");
        return;
    }
    for (auto _ : state) {
        RelayConnection connection;
        connection.setConfig(configFor(relay));
        connection.launch();
        state.PauseTiming();
        connection.stop();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LaunchHoldsTheThread)->Unit(benchmark::kMillisecond);

// From the launch to status 1: handshakes, hellos, the choice and the dock.
void BM_LaunchToConnected(benchmark::State &state)
{
    StandInRelay relay;
    if (!relay.listenDtls(StandInRelay::defaultAddresses())) {
        state.SkipWithError("no stand-in relay");
        return;
    }
    for (auto _ : state) {
        RelayConnection connection;
        connection.launchSpacingMs = 0;
        connection.setConfig(configFor(relay));
        connection.launch();
        QElapsedTimer timer;
        timer.start();
        while (connection.status() != 1 && timer.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        if (connection.status() != 1)
            state.SkipWithError("not connected");
        state.PauseTiming();
        connection.stop();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LaunchToConnected)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
