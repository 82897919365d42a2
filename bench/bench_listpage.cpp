// The server-side cost of one list page of 500 rows from the 100 000-order demo project, from
// the request text to the compressed datagrams of the answer, in process, against the bare SQL
// query of the same page, in one run. Counters: handler_ms (whole request, compression
// included: what the client receives), bare_ms (the page's SELECT alone), compress_ms (the
// answer's compression and cutting into datagrams), ratio (whole request / bare query),
// ratio_uncompressed (whole request without compression / bare query).
//
// BM_AnswerCompression compresses the answers of the same three pages at several zlib levels
// with the codec's kept per-thread state, and with qCompress (a new state per answer) for
// comparison (argument 0); size_vs_9 is the compressed size against level 9's.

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
#include <QElapsedTimer>
#include <QMap>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QTemporaryDir *programDir = nullptr;
bool projectReady = false;
// The last answer payload of each page, for BM_AnswerCompression.
QMap<QString, QByteArray> answers;

bool makeProject()
{
    programDir = new QTemporaryDir;
    return LargeDemo::make(*programDir, 300000);
}

struct Page
{
    const char *name;
    QString filter; // conditions on Orders (object 4)
    QString order;
    QString bareTail; // the same filter and order written out for the bare query
};

// Orders: 1 Number, 4 Date, 5 Quantity, 6 Price, 7 Amount. Page 101 (rows 50000..50499) or,
// with a filter, the first page.
void BM_ListPage(benchmark::State &state, const Page &page, int offset)
{
    if (!projectReady) {
        state.SkipWithError("make_demo_project could not build the large demo project");
        return;
    }
    dbOwn project = ProjectSettings::read(LargeDemo::folder(*programDir));
    Settings settings;
    DBManager server(project, fileStorage(), 0, settings);
    server.Load();
    if (!server.databaseLoaded()) {
        state.SkipWithError("the large demo project did not load");
        return;
    }
    server.addLanClient(5, new VirtClient(5, QStringLiteral("127.0.0.1"), 5000, &server));
    qint64 compressNs = 0;
    qint64 answerBytes = 0;
    bool measuring = true; // false once the loop ends: the goodbye is no answer
    server.setDatagramTap([&](DBManager::DatagramPath, const packetUdp &packet, const QString &,
                              quint16, quint8 interval, const QList<quint16> &parts) {
        QElapsedTimer t;
        t.start();
        const auto datagrams = packet.toDatagrams(interval, 50, parts);
        benchmark::DoNotOptimize(datagrams);
        compressNs += t.nsecsElapsed();
        answerBytes = packet.payload.size();
        if (measuring)
            answers[QString::fromLatin1(page.name)] = packet.payload;
    });
    const QString columns = QStringLiteral("4||.0||:4||.1||:4||.4||:4||.5||:4||.6||:4||.7");
    const QByteArray request = QStringList{QStringLiteral("4"),
                                           QStringLiteral("L"),
                                           QStringLiteral("t4"),
                                           columns,
                                           page.filter,
                                           QStringLiteral("500||,%1").arg(offset),
                                           page.order}
                                   .join(QStringLiteral("||;"))
                                   .toUtf8();
    const QString bare = QStringLiteral("SELECT t4.f0, t4.f1, t4.f4, t4.f5, t4.f6, t4.f7 FROM t4") +
                         page.bareTail + QStringLiteral(" LIMIT 500 OFFSET %1").arg(offset);

    qint64 handlerNs = 0;
    qint64 bareNs = 0;
    qint64 rows = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        server.processRequest(5, false, 4, 1, request);
        handlerNs += t.nsecsElapsed();

        t.restart();
        QSqlQuery q(server.database());
        q.setForwardOnly(true);
        q.exec(bare);
        QStringList cells;
        rows = 0;
        while (q.next()) {
            for (int i = 0; i < 6; ++i)
                cells << q.value(i).toString();
            ++rows;
        }
        benchmark::DoNotOptimize(cells);
        bareNs += t.nsecsElapsed();
    }
    const double n = double(state.iterations());
    state.counters["handler_ms"] = handlerNs / n / 1e6;
    state.counters["bare_ms"] = bareNs / n / 1e6;
    state.counters["compress_ms"] = compressNs / n / 1e6;
    state.counters["ratio"] = double(handlerNs) / double(bareNs);
    state.counters["ratio_uncompressed"] = double(handlerNs - compressNs) / double(bareNs);
    state.counters["rows"] = double(rows);
    measuring = false;
    state.counters["answer_kB"] = answerBytes / 1024.0;
    server.preparingToDie();
}

const Page unordered{"no filter, no order", QString(), QString(), QString()};
const Page byDate{"ordered by date (BINARY) and number (LOCALE)", QString(),
                  QStringLiteral("1:4:DESC||:0:1:ASC"),
                  QStringLiteral(" ORDER BY t4.f4 COLLATE BINARY DESC, f1 COLLATE LOCALE ASC")};
const Page filtered{"text filter, ordered by quantity", QStringLiteral("1||,1||.ORD-05*"),
                    QStringLiteral("1:5:ASC"),
                    QStringLiteral(" WHERE UPPER(t4.f1) LIKE 'ORD-05%' ORDER BY t4.f5 COLLATE "
                                   "BINARY ASC")};

// level 0 stands for qCompress at level 9 (a new zlib state for every answer).
void BM_AnswerCompression(benchmark::State &state)
{
    const int level = int(state.range(0));
    if (answers.isEmpty()) {
        state.SkipWithError("run the list-page benchmarks first (no answers captured)");
        return;
    }
    qint64 bytes = 0, bytes9 = 0, plain = 0;
    for (const QByteArray &a : qAsConst(answers)) {
        bytes9 += qCompress(a, 9).size();
        plain += a.size();
    }
    for (auto _ : state) {
        bytes = 0;
        for (const QByteArray &a : qAsConst(answers)) {
            const QByteArray c = level == 0 ? qCompress(a, 9) : PacketCodec::compress(a, level);
            bytes += c.size();
            benchmark::DoNotOptimize(c);
        }
    }
    state.counters["answers"] = double(answers.size()); // Time is for all of them
    state.counters["size_vs_9"] = double(bytes) / double(bytes9);
    state.counters["kB_per_answer"] = double(bytes) / answers.size() / 1024.0;
    state.counters["plain_kB"] = double(plain) / answers.size() / 1024.0;
}

} // namespace

BENCHMARK_CAPTURE(BM_ListPage, unordered_page_101, unordered, 50000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_ListPage, ordered_page_101, byDate, 50000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(BM_ListPage, filtered_first_page, filtered, 0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

BENCHMARK(BM_AnswerCompression)
    ->Arg(0)
    ->Arg(9)
    ->Arg(6)
    ->Arg(5)
    ->Arg(4)
    ->Arg(3)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    QCoreApplication app(argc, argv);
    SQLiteCipherDriver::registerDriver();
    registerSharedMetaTypes();
    projectReady = makeProject();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete programDir;
    return 0;
}
