// LAN TCP clients ask for large templates while a LAN datagram client of the same project pings
// every 20 ms: what the TCP answers cost the project's other clients. BM_TcpTemplateBesideDtls
// with (clients, kind): kind 0 is a 32 MiB text template (it compresses some tenfold, and costs
// the compressor time), kind 1 a 44 MiB incompressible one. The stand-in clients run in child
// processes, so that the server's process holds only the server: the TCP downloaders in one,
// the bystander in another. Each downloader asks once and reads its answer as it comes.
//
// Reported: the templates received whole (each compared with the file), the seconds until the
// last one was whole, the bystander's ping round trips (p50, p99, max, and how many took more
// than 100 ms or never came back), and the server's peak resident memory (the kernel's
// high-water mark, started anew just before the requests).

#include "platform/memorypolicy.h"
#include "server/dbmanager.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/noise.h"
#include "tools/zidoclient/clientsession.h"

#include "bench/benchproject.h"
#include "bench/processfigures.h"
#include "bench/tcpdownloaders.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int pingEveryMs = 20;
constexpr int lateMs = 100;
constexpr int limitMs = 300000;
constexpr int textBytes = 32 * 1024 * 1024;
constexpr int randomBytes = 44 * 1024 * 1024;

using ProcessFigures::hasLine;
using ProcessFigures::peakResidentKiB;
using ProcessFigures::resetPeakResident;
using ProcessFigures::residentKiB;

void spin(const std::function<bool()> &done, int ms)
{
    ProcessFigures::spin(done, ms, 5);
}

// A child of one datagram session, the bystander: from "go" on it pings every pingEveryMs, each
// ping carrying its time, until its standard input closes; then it prints the round trips.
int runBystander(quint16 port)
{
    ClientSession bystander;
    bool loggedIn = false;
    std::vector<qint64> pingsUs;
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
                             pingsUs.push_back(clock.nsecsElapsed() / 1000 -
                                               a.payload.mid(1).toLongLong());
                     });
    bystander.connectToServer(QHostAddress::LocalHost, port);
    spin([&] { return loggedIn; }, 60000);
    if (!loggedIn)
        return 1;
    ProcessFigures::waitForGo(1);
    QTimer pinger;
    QObject::connect(&pinger, &QTimer::timeout, &bystander, [&] {
        ++sent;
        bystander.sendPing("t" + QByteArray::number(clock.nsecsElapsed() / 1000));
    });
    pinger.start(pingEveryMs);
    ProcessFigures::serveUntilInputCloses(limitMs + 20000, 5);
    pinger.stop();
    spin([] { return false; }, 300); // the last echoes
    std::sort(pingsUs.begin(), pingsUs.end());
    auto at = [&](double q) {
        return pingsUs.empty() ? 0 : pingsUs[size_t(q * double(pingsUs.size() - 1))];
    };
    const int late = int(std::count_if(pingsUs.begin(), pingsUs.end(),
                                       [](qint64 us) { return us > lateMs * 1000; }));
    printf("pings %d sent %d late %d ping50 %lld ping99 %lld pingmax %lld\n", int(pingsUs.size()),
           sent, late + sent - int(pingsUs.size()), at(0.5), at(0.99), at(1.0));
    fflush(stdout);
    bystander.sendPacket(packetUdp(105, 0, 0, bystander.clientId, {}));
    spin([] { return false; }, 300);
    return 0;
}

QByteArray textTemplate(int size)
{
    QByteArray lines;
    lines.reserve(size);
    for (int line = 0; lines.size() < size; ++line)
        lines += "Customer " + QByteArray::number(line % 9973) + ", order " +
                 QByteArray::number(line) + ", amount " + QByteArray::number(line * 7919 % 100000) +
                 "\n";
    lines.truncate(size);
    return lines;
}

void BM_TcpTemplateBesideDtls(benchmark::State &state)
{
    BenchProject project;
    if (!project.open(RecordWritesFixture::databaseStatements())) {
        state.SkipWithError("the project's database could not be written");
        return;
    }
    DBManager &server = *project.server;
    const int downloaders = int(state.range(0));
    const bool text = state.range(1) == 0;
    const QByteArray name = text ? "text32.docx" : "large44.docx";
    const int fileBytes = text ? textBytes : randomBytes;
    QByteArray bytes = text ? textTemplate(fileBytes) : incompressibleBytes(fileBytes);
    const QByteArray digest =
        project.writeTemplate(5, QString::fromLatin1(name), bytes); // the orders
    if (digest.isEmpty()) {
        state.SkipWithError("the template could not be written");
        return;
    }

    for (auto _ : state) {
        QProcess downloading;
        QProcess bystander;
        downloading.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        bystander.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        downloading.start(QCoreApplication::applicationFilePath(),
                          {QStringLiteral("--tcp"), QString::number(server.tcpPort()),
                           QString::fromLatin1(digest), QString::number(downloaders),
                           QString::number(fileBytes), QString::fromLatin1(name)});
        bystander.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--bystander"), QString::number(server.datagramPort())});
        QByteArray output;
        QByteArray bystanderOutput;
        qint64 peakResident = 0;
        // The longest the event loop (the project's thread) went between two of the wait's
        // 5 ms slices, while the requests were served.
        QElapsedTimer sinceSlice;
        qint64 longestStallMs = -1;
        auto wait = [&](const std::function<bool()> &done, int ms) {
            spin(
                [&] {
                    if (longestStallMs >= 0)
                        longestStallMs = qMax(longestStallMs, sinceSlice.restart());
                    peakResident = qMax(peakResident, residentKiB());
                    output += downloading.readAllStandardOutput();
                    bystanderOutput += bystander.readAllStandardOutput();
                    return done();
                },
                ms);
        };
        wait([&] { return hasLine(output, "ready") && hasLine(bystanderOutput, "ready"); }, 60000);
        const qint64 rssBefore = residentKiB();
        resetPeakResident();
        bystander.write("go\n");
        // The bystander's pings run a moment before the request, and after its answer.
        wait([] { return false; }, 500);
        downloading.write("go\n");
        longestStallMs = 0;
        sinceSlice.start();
        wait([&] { return hasLine(output, "whole"); }, limitMs + 10000);
        const qint64 stallDuring = longestStallMs;
        longestStallMs = -1;
        wait([] { return false; }, 500);
        bystander.closeWriteChannel();
        wait([&] { return hasLine(bystanderOutput, "pings"); }, 10000);
        wait(
            [&] {
                return downloading.state() == QProcess::NotRunning &&
                       bystander.state() == QProcess::NotRunning;
            },
            10000);
        peakResident = qMax(peakResident, peakResidentKiB());
        const QMap<QByteArray, qint64> figures =
            ProcessFigures::figuresOf(output + bystanderOutput, {"whole", "pings"});
        // How late the paced datagrams left: the project's thread held up.
        state.counters["paced_late_max_ms"] =
            double(server.datagramQueue()->lateness().maxUs) / 1000;
        state.counters["server_longest_stall_ms"] = double(stallDuring);
        state.counters["templates_asked"] = downloaders;
        state.counters["templates_whole"] = double(figures.value("whole"));
        state.counters["templates_wrong"] = double(figures.value("wrong"));
        state.counters["seconds_until_last_whole"] = double(figures.value("last_ms")) / 1000;
        state.counters["bystander_pings"] = double(figures.value("sent"));
        state.counters["bystander_late_or_lost"] = double(figures.value("late"));
        state.counters["bystander_ping_p50_ms"] = double(figures.value("ping50")) / 1000;
        state.counters["bystander_ping_p99_ms"] = double(figures.value("ping99")) / 1000;
        state.counters["bystander_ping_max_ms"] = double(figures.value("pingmax")) / 1000;
        state.counters["server_before_MiB"] = double(rssBefore) / 1024;
        state.counters["server_peak_MiB"] = double(peakResident) / 1024;
    }
}
BENCHMARK(BM_TcpTemplateBesideDtls)
    ->ArgNames({"clients", "random"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({3, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    QCoreApplication app(argc, argv);
    if (argc == 7 && QByteArray(argv[1]) == "--tcp")
        return runTcpDownloaders(
            quint16(QByteArray(argv[2]).toUShort()), QByteArray::fromHex(QByteArray(argv[3])),
            QByteArray(argv[4]).toInt(), QByteArray(argv[5]).toInt(), QByteArray(argv[6]), limitMs);
    if (argc == 3 && QByteArray(argv[1]) == "--bystander")
        return runBystander(quint16(QByteArray(argv[2]).toUShort()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
