// The relay connection against the stand-in relay on loopback: how long a launch holds the
// server's thread (the handshakes start launchSpacingMs apart on a timer), and the time from the
// launch to the connected state with three endpoints that accept at once.
//
// Large answers to internet clients: a project server docked at the stand-in relay (in a child
// process, so that its reading is not held by the server), and internet clients in another
// child, speaking TCP frames to the relay's client port. Each asks for an incompressible office
// template of the given size at the same moment (the arguments: clients, MiB), after they have
// worked a while (their send interval at 1 ms). Reported: the templates received whole (each
// compared with the file), the seconds until the last one was whole (or the limit), the
// relay's resident memory at the start and once the answers are through, and what the relay
// received from the project: the most datagrams within any 50 ms and any second, the resend
// requests it sent and the messages it gave up.

#include "platform/memorypolicy.h"
#include "server/dbmanager.h"
#include "server/relayconnection.h"
#include "server/virtclient.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/noise.h"
#include "tests/support/standinrelay/standinrelay.h"

#include "bench/benchproject.h"
#include "bench/childruns.h"
#include "bench/processfigures.h"
#include "bench/tcpdownloaders.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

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

constexpr int largeLimitMs = 240000;

// The child of the stand-in relay: prints its ports, serves until its standard input closes,
// then prints its resident memory.
int runRelay()
{
    StandInRelay relay;
    const QHostAddress local(QStringLiteral("127.0.0.1"));
    if (!relay.listenDtls({local}) || !relay.listenClients(local))
        return 1;
    printf("relay 0 dtls %d clients %d rss_start %lld\n", relay.dtlsPort(), relay.clientPort(),
           ProcessFigures::residentKiB());
    fflush(stdout);
    ProcessFigures::serveUntilInputCloses(largeLimitMs + 60000, 20);
    printf("relayend 0 rss_end %lld most_in_50ms %d most_in_1s %d resends %d given_up %d\n",
           ProcessFigures::residentKiB(), relay.mostArrivalsWithin(50000),
           relay.mostArrivalsWithin(1000000), relay.resendRequests, relay.givenUp);
    fflush(stdout);
    return 0;
}

void BM_InternetClientsAskLargeTemplates(benchmark::State &state)
{
    const int clients = int(state.range(0));
    const int fileBytes = int(state.range(1)) * 1024 * 1024;
    for (auto _ : state) {
        ChildRuns::Children children;
        const int relayChild = children.start({QStringLiteral("--relay")});
        children.wait([&] { return children.hasLine(relayChild, "relay"); }, 20000);
        const QMap<QByteArray, qint64> ports = children.figures({"relay"});
        if (ports.value("dtls") == 0 || ports.value("clients") == 0) {
            state.SkipWithError("no stand-in relay");
            return;
        }
        BenchProject project;
        project.settings.relayDtls = QStringList{QStringLiteral("127.0.0.1")};
        project.settings.relayTcp.clear();
        project.settings.udp = quint16(ports.value("dtls"));
        project.settings.tcp = false;
        project.settings.wait = 2;
        if (!project.open(RecordWritesFixture::databaseStatements())) {
            state.SkipWithError("the project's database could not be written");
            return;
        }
        DBManager &server = *project.server;
        QByteArray bytes = incompressibleBytes(fileBytes);
        const QByteArray digest =
            project.writeTemplate(5, QStringLiteral("large.docx"), bytes); // the orders
        if (digest.isEmpty()) {
            state.SkipWithError("the template could not be written");
            return;
        }
        children.wait([&] { return server.relayConnection()->status() == 1; }, 20000);
        if (server.relayConnection()->status() != 1) {
            state.SkipWithError("the project did not dock");
            return;
        }
        const int clientsChild = children.start(
            {QStringLiteral("--inet-clients"), QString::number(ports.value("clients")),
             QString::fromLatin1(digest), QString::number(clients), QString::number(fileBytes)});
        children.wait([&] { return children.hasLine(clientsChild, "ready"); }, 60000);
        // Clients that have worked a while: one datagram a millisecond.
        for (int id = 0; id < 256; ++id)
            if (VirtClient *client = server.midClientById(quint8(id)))
                client->sendInterval = 1;
        children.write(clientsChild, "go\n");
        children.wait([&] { return children.hasLine(clientsChild, "whole"); },
                      largeLimitMs + 20000);
        children.finish(20000);
        const QMap<QByteArray, qint64> figures = children.figures({"whole", "relay", "relayend"});
        state.counters["templates_asked"] = clients;
        state.counters["templates_whole"] = double(figures.value("whole"));
        state.counters["templates_wrong"] = double(figures.value("wrong"));
        state.counters["seconds_until_last_whole"] = double(figures.value("last_ms")) / 1000;
        state.counters["relay_start_MiB"] = double(figures.value("rss_start")) / 1024;
        state.counters["relay_end_MiB"] = double(figures.value("rss_end")) / 1024;
        // What the relay received from the project: datagrams within any 50 ms and any second.
        state.counters["relay_most_in_50ms"] = double(figures.value("most_in_50ms"));
        state.counters["relay_most_in_1s"] = double(figures.value("most_in_1s"));
        state.counters["relay_resend_requests"] = double(figures.value("resends"));
        state.counters["relay_given_up"] = double(figures.value("given_up"));
    }
}
BENCHMARK(BM_InternetClientsAskLargeTemplates)
    ->ArgNames({"clients", "MiB"})
    ->Args({5, 12})
    ->Args({1, 12})
    ->Args({1, 44})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    QCoreApplication app(argc, argv);
    if (argc == 2 && QByteArray(argv[1]) == "--relay")
        return runRelay();
    if (argc == 6 && QByteArray(argv[1]) == "--inet-clients")
        // The internet clients: TCP sessions at the relay's client port.
        return runTcpDownloaders(
            quint16(QByteArray(argv[2]).toUShort()), QByteArray::fromHex(QByteArray(argv[3])),
            QByteArray(argv[4]).toInt(), QByteArray(argv[5]).toInt(), "large.docx", largeLimitMs);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
