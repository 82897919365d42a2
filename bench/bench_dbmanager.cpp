// Project server: loading the large demo project (100000 orders, made once by make_demo_project
// from the same build) up to DbLoadFinished and the stop, and routing a batch request through
// processRequest on that project to its answer datagrams.

#include "bench/largedemo.h"
#include "core/projectsettings.h"
#include "core/settings.h"
#include "platform/memorypolicy.h"
#include "server/dbmanager.h"
#include "server/packetcodec.h"
#include "server/packetudp.h"
#include "server/virtclient.h"
#include "sqlitecipher/sqlitecipherdriver.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QTemporaryDir *programDir = nullptr;
bool largeProjectReady = false;

bool makeLargeProject()
{
    programDir = new QTemporaryDir;
    return LargeDemo::make(*programDir, 120000);
}

void BM_LoadLargeProject(benchmark::State &state)
{
    if (!largeProjectReady) {
        state.SkipWithError("make_demo_project could not build the large demo project");
        return;
    }
    const dbOwn project = ProjectSettings::read(LargeDemo::folder(*programDir));
    Settings settings;
    for (auto _ : state) {
        DBManager server(project, fileStorage(), 0, settings);
        server.Load();
        if (!server.databaseLoaded()) {
            state.SkipWithError("the large demo project did not load");
            return;
        }
        server.preparingToDie();
    }
}
BENCHMARK(BM_LoadLargeProject)->Unit(benchmark::kMillisecond);

// A batch of `commands` list commands of a LAN datagram client on the loaded large demo
// project - 20-row pages of Orders at different offsets - answered and cut into datagrams as
// the listener would send them. answer_kB is the size of one batch's answer.
void BM_BatchRouting(benchmark::State &state)
{
    if (!largeProjectReady) {
        state.SkipWithError("make_demo_project could not build the large demo project");
        return;
    }
    const dbOwn project = ProjectSettings::read(LargeDemo::folder(*programDir));
    Settings settings;
    DBManager server(project, fileStorage(), 0, settings);
    server.Load();
    if (!server.databaseLoaded()) {
        state.SkipWithError("the large demo project did not load");
        return;
    }
    server.addLanClient(5, new VirtClient(5, QStringLiteral("127.0.0.1"), 5000, &server));
    qint64 datagrams = 0;
    QByteArray lastAnswer;
    server.setDatagramTap([&](DBManager::DatagramPath, const packetUdp &packet, const QString &,
                              quint16, quint8 interval, const QList<quint16> &parts) {
        datagrams += packet.toDatagrams(interval, 50, parts).size();
        lastAnswer = packet.payload;
    });
    const QString columns = QStringLiteral("4||.0||:4||.1||:4||.4||:4||.5||:4||.6||:4||.7");
    QStringList commands;
    for (int i = 0; i < state.range(0); ++i)
        commands << QStringList{QStringLiteral("4"),
                                QStringLiteral("L"),
                                QStringLiteral("t4"),
                                columns,
                                QString(),
                                QStringLiteral("20||,%1").arg(i * 997 % 99000),
                                QString()}
                        .join(QStringLiteral("||;"));
    const QByteArray payload = commands.join(QStringLiteral("|||")).toUtf8();
    server.processRequest(5, false, 4, 1, payload);
    // Each page has 20 rows of "ORD-" numbers: an answer without them is an error answer.
    if (lastAnswer.count("ORD-") < 20 * int(state.range(0))) {
        state.SkipWithError(("the batch was not answered with pages: " + lastAnswer.left(80))
                                .toStdString()
                                .c_str());
        server.preparingToDie();
        return;
    }
    for (auto _ : state)
        server.processRequest(5, false, 4, 1, payload);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["answer_kB"] = lastAnswer.size() / 1024.0;
    benchmark::DoNotOptimize(datagrams);
    server.preparingToDie();
}
BENCHMARK(BM_BatchRouting)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

qint64 statusKiB(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first().toLongLong();
    return 0;
}

// A small request whose payload inflates to N MiB, taken as the datagram listener takes it
// (inflated with the cap, then handled), on the loaded demo project. peak_over_N is the rise of
// the process's peak resident memory over N; kept_MiB what stays resident afterwards.
void BM_InflatingRequestMemory(benchmark::State &state)
{
    if (!largeProjectReady) {
        state.SkipWithError("make_demo_project could not build the large demo project");
        return;
    }
    const dbOwn project = ProjectSettings::read(LargeDemo::folder(*programDir));
    Settings settings;
    DBManager server(project, fileStorage(), 0, settings);
    server.Load();
    server.addLanClient(5, new VirtClient(5, QStringLiteral("127.0.0.1"), 5000, &server));
    server.setDatagramTap([](DBManager::DatagramPath, const packetUdp &, const QString &, quint16,
                             quint8, const QList<quint16> &) {});
    const qint64 n = state.range(0);
    const QByteArray wire = PacketCodec::compress(QByteArray("4||;L||;t4||;4||.0||;||;20||,0||;") +
                                                  QByteArray(int(n << 20), 'a'));
    double peakOverN = 0, keptMiB = 0;
    for (auto _ : state) {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5"); // resets the peak to the current resident size
        clear.close();
        const qint64 before = statusKiB("VmRSS:");
        server.processRequest(5, false, 4, 1, PacketCodec::uncompress(wire));
        const qint64 peak = statusKiB("VmHWM:");
        const qint64 after = statusKiB("VmRSS:");
        peakOverN = double(peak - before) / 1024.0 / double(n);
        keptMiB = double(after - before) / 1024.0;
    }
    state.counters["wire_KiB"] = wire.size() / 1024.0;
    state.counters["peak_over_N"] = peakOverN;
    state.counters["kept_MiB"] = keptMiB;
    server.preparingToDie();
}
BENCHMARK(BM_InflatingRequestMemory)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    QCoreApplication app(argc, argv);
    SQLiteCipherDriver::registerDriver();
    registerSharedMetaTypes();
    largeProjectReady = makeLargeProject();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete programDir;
    return 0;
}
