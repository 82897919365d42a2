// Project server: loading the large demo project (100000 orders, made once by make_demo_project
// from the same build) up to DbLoadFinished and the stop, and routing a batch request through
// processRequest to its answer datagrams.

#include "core/paths.h"
#include "core/projectsettings.h"
#include "core/settings.h"
#include "server/dbmanager.h"
#include "server/packetudp.h"
#include "server/virtclient.h"
#include "sqlitecipher/sqlitecipherdriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QTemporaryDir *programDir = nullptr;
bool largeProjectReady = false;

bool makeLargeProject()
{
    programDir = new QTemporaryDir;
    Paths::setProgramDir(programDir->path());
    const QString tool =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("make_demo_project"));
    const QString fixtures =
        qEnvironmentVariable("ZIDO_SOURCE_DIR", QStringLiteral(ZIDO_BENCH_SOURCE_DIR)) +
        QStringLiteral("/tools/demo");
    QProcess p;
    p.start(tool, {QStringLiteral("--fixtures"), fixtures, QStringLiteral("--out"),
                   programDir->filePath(QStringLiteral("Project/Large")),
                   QStringLiteral("--orders"), QStringLiteral("100000")});
    return p.waitForFinished(120000) && p.exitCode() == 0;
}

void BM_LoadLargeProject(benchmark::State &state)
{
    if (!largeProjectReady) {
        state.SkipWithError("make_demo_project could not build the large demo project");
        return;
    }
    const dbOwn project =
        ProjectSettings::read(programDir->filePath(QStringLiteral("Project/Large")));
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

// A batch of `commands` list commands of a LAN datagram client, cut into datagrams as the
// listener would send them.
void BM_BatchRouting(benchmark::State &state)
{
    Settings settings;
    dbOwn project;
    project.name = QStringLiteral("Bench");
    DBManager server(project, fileStorage(), 0, settings);
    server.addLanClient(5, new VirtClient(5, QStringLiteral("127.0.0.1"), 5000, &server));
    qint64 datagrams = 0;
    server.setDatagramTap([&datagrams](DBManager::DatagramPath, const packetUdp &packet,
                                       const QString &, quint16, quint8 interval,
                                       const QList<quint16> &parts) {
        datagrams += packet.toDatagrams(interval, 50, parts).size();
    });
    QStringList commands;
    for (int i = 0; i < state.range(0); ++i)
        commands << QStringLiteral("%1||;L||;0||;||;").arg(i + 1);
    const QByteArray payload = commands.join(QStringLiteral("|||")).toUtf8();
    for (auto _ : state)
        server.processRequest(5, false, 4, 1, payload);
    state.SetItemsProcessed(state.iterations() * state.range(0));
    benchmark::DoNotOptimize(datagrams);
}
BENCHMARK(BM_BatchRouting)->Arg(1)->Arg(100);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SQLiteCipherDriver::registerDriver();
    largeProjectReady = makeLargeProject();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete programDir;
    return 0;
}
