// Ten LAN datagram clients of one project ask for the same 44 MiB office template at the same
// moment (the arguments: clients, MiB), incompressible, so that it is as large on the wire (some
// 46 000 datagrams each), and more than the project's send budget holds at once. The stand-in
// clients run in child processes, so that the server's process holds only the server: the
// downloaders in one, a bystander in another (so that the downloaders' reassembly does not
// delay its readings). The downloaders have been working a while, so their send interval has
// come down to 1 ms (a fresh session's 16 ms would make each answer take 12 minutes whatever the
// server does); each pings once a second, as a client keeps its session alive. A client that has
// its answer keeps it, asking nothing more: the answers kept for resends are the ones the later
// clients wait for.
//
// Reported: the templates received whole (each compared with the file), the sessions the server
// ended, the seconds until the last one was whole, the most the project held against its budget
// at once (queued, kept for resends, being built) and the budget, the bystander's ping round
// trips (every 20 ms), how late the paced datagrams left at most (the project's thread held up),
// and the server's peak resident memory.

#include "platform/memorypolicy.h"
#include "server/answerbuilder.h"
#include "server/dbmanager.h"
#include "server/sendqueue.h"
#include "server/virtclient.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/noise.h"
#include "tools/zidoclient/clientsession.h"

#include "bench/benchproject.h"
#include "bench/childruns.h"
#include "bench/processfigures.h"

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
constexpr int limitMs = 600000;

void spin(const std::function<bool()> &done, int ms)
{
    ProcessFigures::spin(done, ms, 5);
}

// Logs the sessions in and waits for "go" on the standard input; false when not all logged in.
bool logIn(std::vector<std::unique_ptr<ClientSession>> &sessions, int count, quint16 port,
           std::function<void(int i, const ClientSession::Answer &a)> answered)
{
    // Shared with the sessions, which outlive this function.
    auto loggedIn = std::make_shared<int>(0);
    for (int i = 0; i < count; ++i) {
        sessions.push_back(std::make_unique<ClientSession>());
        ClientSession *c = sessions.back().get();
        c->maxRetransmits = 20;
        QObject::connect(c, &ClientSession::encrypted, c, [c] {
            c->sendLogin(ClientSession::loginRequest(QStringLiteral("bench"), QString(),
                                                     QStringLiteral("6.0.6")));
        });
        QObject::connect(c, &ClientSession::answerReceived, c,
                         [loggedIn, answered, i](const ClientSession::Answer &a) {
                             if (a.code == 2)
                                 ++*loggedIn;
                             else
                                 answered(i, a);
                         });
        c->connectToServer(QHostAddress::LocalHost, port);
    }
    spin([&] { return *loggedIn == count; }, 60000);
    ProcessFigures::waitForGo(*loggedIn);
    return *loggedIn == count;
}

// A child of downloaders sessions: each asks for the template at "go" and pings once a second,
// as a client keeps its session alive. Prints the figures once every one has its answer.
int runDownloaders(quint16 port, const QByteArray &digest, int downloaders, int fileBytes)
{
    std::vector<std::unique_ptr<ClientSession>> sessions;
    int whole = 0;
    int wrong = 0;
    int ended = 0;
    std::vector<quint8> asked(size_t(downloaders), 0);
    QElapsedTimer clock;
    qint64 lastWholeMs = 0;
    logIn(sessions, downloaders, port, [&](int i, const ClientSession::Answer &a) {
        if (a.code == 3 && a.payload.startsWith("16||;")) {
            ++ended;
        } else if (a.code == 20 && a.clientPN == asked[size_t(i)]) {
            // The answer's header, then the file.
            const QByteArray got =
                QCryptographicHash::hash(a.payload.right(fileBytes), QCryptographicHash::Sha256);
            ++(got == digest ? whole : wrong);
            lastWholeMs = clock.elapsed();
        }
    });
    QTimer alive;
    QObject::connect(&alive, &QTimer::timeout, &alive, [&] {
        for (auto &session : sessions)
            session->sendPing("alive");
    });
    alive.start(1000);
    clock.start();
    for (int i = 0; i < downloaders; ++i)
        asked[size_t(i)] = sessions[size_t(i)]->sendRequest(20, "5||;||;large.docx||;1");
    spin([&] { return whole + wrong + ended >= downloaders; }, limitMs);
    printf("whole %d wrong %d ended %d last_ms %lld\n", whole, wrong, ended, lastWholeMs);
    fflush(stdout);
    for (auto &session : sessions)
        session->sendPacket(packetUdp(105, 0, 0, session->clientId, {}));
    spin([] { return false; }, 300);
    return 0;
}

void BM_TenClientsAskOneLargeTemplate(benchmark::State &state)
{
    BenchProject project;
    if (!project.open(RecordWritesFixture::databaseStatements())) {
        state.SkipWithError("the project's database could not be written");
        return;
    }
    DBManager &server = *project.server;
    const int downloaders = int(state.range(0));
    const int fileBytes = int(state.range(1)) * 1024 * 1024;
    QByteArray bytes = incompressibleBytes(fileBytes);
    const QByteArray digest =
        project.writeTemplate(5, QStringLiteral("large.docx"), bytes); // the orders
    if (digest.isEmpty()) {
        state.SkipWithError("the template could not be written");
        return;
    }

    for (auto _ : state) {
        ChildRuns::Children children;
        qint64 peakHeld = 0;
        children.sample = [&] {
            peakHeld =
                qMax(peakHeld, server.datagramQueue()->totalBytes() + server.keptAnswerBytes() +
                                   server.answerBuilder()->inFlightBytes());
        };
        const int downloading =
            children.start({QStringLiteral("--clients"), QString::number(server.datagramPort()),
                            QString::fromLatin1(digest), QString::number(downloaders),
                            QString::number(fileBytes)});
        const int bystander =
            children.start({QStringLiteral("--clients"), QString::number(server.datagramPort())});
        children.waitForLines("ready", 60000);
        // Clients that have worked a while: one datagram a millisecond.
        for (int id = 0; id < 256; ++id)
            if (VirtClient *client = server.lanClientById(quint8(id)))
                client->sendInterval = 1;
        const qint64 rssBefore = ProcessFigures::residentKiB();
        children.write(bystander, "go\n");
        children.write(downloading, "go\n");
        children.wait([&] { return children.hasLine(downloading, "whole"); }, limitMs + 10000);
        children.finish(20000);
        const QMap<QByteArray, qint64> figures = children.figures({"whole", "pings"});
        // How late the paced datagrams left: the project's thread held up.
        const SendQueue::Lateness &late = server.datagramQueue()->lateness();
        state.counters["paced_late_max_ms"] = double(late.maxUs) / 1000;
        state.counters["templates_asked"] = downloaders;
        state.counters["templates_whole"] = double(figures.value("whole"));
        state.counters["templates_wrong"] = double(figures.value("wrong"));
        state.counters["sessions_ended_by_server"] = double(figures.value("ended"));
        state.counters["seconds_until_last_whole"] = double(figures.value("last_ms")) / 1000;
        state.counters["held_peak_MiB"] = double(peakHeld) / 1048576;
        state.counters["budget_MiB"] = double(server.datagramQueue()->totalLimit) / 1048576;
        ChildRuns::reportPings(state, figures);
        state.counters["server_before_MiB"] = double(rssBefore) / 1024;
        state.counters["server_peak_MiB"] = double(children.peakResidentKiB) / 1024;
    }
}
BENCHMARK(BM_TenClientsAskOneLargeTemplate)
    ->ArgNames({"clients", "MiB"})
    ->Args({10, 44})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    QCoreApplication app(argc, argv);
    if (argc == 6 && QByteArray(argv[1]) == "--clients")
        return runDownloaders(quint16(QByteArray(argv[2]).toUShort()),
                              QByteArray::fromHex(QByteArray(argv[3])), QByteArray(argv[4]).toInt(),
                              QByteArray(argv[5]).toInt());
    if (argc == 3 && QByteArray(argv[1]) == "--clients")
        return ChildRuns::runPingingBystander(quint16(QByteArray(argv[2]).toUShort()), pingEveryMs,
                                              100, limitMs + 20000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
