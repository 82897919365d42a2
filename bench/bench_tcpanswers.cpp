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
// high-water mark, started anew just before the requests). With readKiBps each downloader reads
// at most that fast, steadily (ten slow readers: what their answers hold stays within the
// project's budget). BM_TcpBurstBesideDtls: one TCP client sends thousands of list pages at once
// and reads nothing for a while, beside the same bystander.

#include "platform/localtimezone.h"
#include "platform/memorypolicy.h"
#include "server/dbmanager.h"
#include "tests/requests/recordwritesfixture.h"
#include "tests/support/noise.h"
#include "tools/zidoclient/clientsession.h"

#include "bench/benchproject.h"
#include "bench/childruns.h"
#include "bench/tcpdownloaders.h"
#include "server/tcpclient.h"
#include "server/tcpserver.h"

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
constexpr int burstOrders = 20000;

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

// What the server holds for answers: queued datagrams, kept answers, the builder's and what the
// TCP connections hold unsent.
qint64 heldBytes(DBManager &server)
{
    qint64 bytes = server.datagramQueue()->totalBytes() + server.keptAnswerBytes() +
                   server.answerBuilder()->inFlightBytes();
    if (server.tcpListener())
        for (TcpClient *connection : server.tcpListener()->connections())
            bytes += connection->heldBytes();
    return bytes;
}

void reportServer(benchmark::State &state, DBManager &server, const ChildRuns::Children &children,
                  qint64 rssBefore, qint64 peakHeld)
{
    // How late the paced datagrams left: the project's thread held up.
    state.counters["paced_late_max_ms"] = double(server.datagramQueue()->lateness().maxUs) / 1000;
    state.counters["server_longest_turn_ms"] = double(children.longestTurnMs);
    state.counters["held_peak_MiB"] = double(peakHeld) / 1048576;
    state.counters["budget_MiB"] = double(server.datagramQueue()->totalLimit) / 1048576;
    state.counters["server_before_MiB"] = double(rssBefore) / 1024;
    state.counters["server_peak_MiB"] = double(children.peakResidentKiB) / 1024;
}

// One round: the clients' child (its arguments) and the bystander, whose pings run from 500 ms
// before the clients' "go" until 500 ms after the clients' line `doneWord`; reports the server's
// figures and the bystander's, and gives back what the clients' child printed.
QMap<QByteArray, qint64> runBesideBystander(benchmark::State &state, DBManager &server,
                                            const QStringList &clientArguments,
                                            const char *doneWord)
{
    ChildRuns::Children children;
    qint64 peakHeld = 0;
    children.sample = [&] { peakHeld = qMax(peakHeld, heldBytes(server)); };
    const int clients = children.start(clientArguments);
    const int bystander =
        children.start({QStringLiteral("--bystander"), QString::number(server.datagramPort())});
    children.waitForLines("ready", 60000);
    const qint64 rssBefore = children.resetPeak();
    children.write(bystander, "go\n");
    children.wait([] { return false; }, 500);
    children.write(clients, "go\n");
    children.startTurns();
    children.wait([&] { return children.hasLine(clients, doneWord); }, limitMs + 10000);
    children.stopTurns();
    children.wait([] { return false; }, 500);
    children.finish(20000);
    const QMap<QByteArray, qint64> figures = children.figures({doneWord, "pings"});
    reportServer(state, server, children, rssBefore, peakHeld);
    ChildRuns::reportPings(state, figures);
    return figures;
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
    const qint64 readKiBps = state.range(2);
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
        const QMap<QByteArray, qint64> figures = runBesideBystander(
            state, server,
            {readKiBps > 0 ? QStringLiteral("--slowtcp") : QStringLiteral("--tcp"),
             QString::number(server.tcpPort()), QString::fromLatin1(digest),
             QString::number(downloaders), QString::number(fileBytes), QString::fromLatin1(name),
             QString::number(readKiBps * 1024)},
            "whole");
        state.counters["templates_asked"] = downloaders;
        state.counters["templates_whole"] = double(figures.value("whole"));
        state.counters["templates_wrong"] = double(figures.value("wrong"));
        state.counters["seconds_until_last_whole"] = double(figures.value("last_ms")) / 1000;
    }
}
BENCHMARK(BM_TcpTemplateBesideDtls)
    ->ArgNames({"clients", "random", "readKiBps"})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({3, 1, 0})
    ->Args({10, 1, 2048})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The orders of the burst: enough for pages of 500 at every offset.
QStringList burstStatements()
{
    QStringList s = RecordWritesFixture::databaseStatements();
    s << QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                        "i < %1) INSERT INTO t5 (f1, f2, f3, f4, f5) SELECT 'order' || i, i, "
                        "NULL, 'G' || (i % 3), '1' FROM n")
             .arg(burstOrders);
    return s;
}

// One TCP client sends `requests` list pages of 500 orders at once and reads nothing for 10 s,
// then reads every answer; a LAN datagram client pings every 20 ms meanwhile.
void BM_TcpBurstBesideDtls(benchmark::State &state)
{
    BenchProject project;
    if (!project.open(burstStatements())) {
        state.SkipWithError("the project's database could not be written");
        return;
    }
    DBManager &server = *project.server;
    const int requests = int(state.range(0));
    const QByteArray page = "5||;SL||;t5||;5||.0||:5||.1||:5||.4||;||;500||,1000||;1:0:ASC";

    for (auto _ : state) {
        const QMap<QByteArray, qint64> figures =
            runBesideBystander(state, server,
                               {QStringLiteral("--burst"), QString::number(server.tcpPort()),
                                QString::number(requests), QString::fromLatin1(page)},
                               "burst");
        state.counters["requests"] = requests;
        state.counters["sent_before_reading"] = double(figures.value("unread_sent"));
        state.counters["answered"] = double(figures.value("answered"));
        state.counters["answered_in_order"] = double(figures.value("inorder"));
        state.counters["answer_KiB_each"] = double(figures.value("answer_bytes")) /
                                            qMax<qint64>(1, figures.value("answered")) / 1024;
        state.counters["seconds_until_last"] = double(figures.value("last_ms")) / 1000;
    }
}
BENCHMARK(BM_TcpBurstBesideDtls)
    ->ArgNames({"requests"})
    ->Args({5000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    LocalTimeZone::readZoneOnce();
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (argc == 8 && mode == "--tcp")
        return runTcpDownloaders(
            quint16(QByteArray(argv[2]).toUShort()), QByteArray::fromHex(QByteArray(argv[3])),
            QByteArray(argv[4]).toInt(), QByteArray(argv[5]).toInt(), QByteArray(argv[6]), limitMs);
    if (argc == 8 && mode == "--slowtcp")
        return runSlowTcpDownloaders(
            quint16(QByteArray(argv[2]).toUShort()), QByteArray::fromHex(QByteArray(argv[3])),
            QByteArray(argv[4]).toInt(), QByteArray(argv[5]).toInt(), QByteArray(argv[6]),
            QByteArray(argv[7]).toLongLong(), limitMs);
    if (argc == 5 && mode == "--burst")
        return runTcpBurst(quint16(QByteArray(argv[2]).toUShort()), QByteArray(argv[3]).toInt(), 4,
                           QByteArray(argv[4]), 10000, limitMs);
    if (argc == 3 && mode == "--bystander")
        return ChildRuns::runPingingBystander(quint16(QByteArray(argv[2]).toUShort()), pingEveryMs,
                                              lateMs, limitMs + 20000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
