// One evaluation with post-conditions (code 28) of a results form over the customers of the
// 100 000-order demo project, in process from the command to the answer text, against the plain
// SQL that computes the same cells. The form: per customer the sum of its orders' quantities (a
// linked sum, with its total), twice that sum (a post-calculation, with its total), and only the
// customers who ordered more than 3200 (a post-condition: about half of them). Counters:
// handler_ms, sql_ms, ratio (handler / plain SQL), rows.
//
// BM_ResultsThenListPages: what a results list over more records than travel as bound values
// leaves to the requests after it. The customers are made 6 000 (the demo's 800 and 5 200
// without orders); one results list (code 27) of the same form, whose totals restrict their
// terms to the ids of all 6 000 rows (a temporary table of the connection), is followed by
// 100 list pages of 50 orders (code 4, offsets 0 to 4 950), each through the project server's
// request routing. Counters per round: results_ms, pages_ms (the 100 pages), prepared (the
// statements the connection prepared in the round, SQLiteCipherDriver::statementsPrepared),
// pages_prepared (of them, in the pages), kept (the statements the connection keeps after it).

#include "bench/largedemo.h"
#include "core/projectsettings.h"
#include "core/settings.h"
#include "core/usefulfunctions.h"
#include "platform/memorypolicy.h"
#include "requests/germ.h"
#include "server/dbmanager.h"
#include "server/packetudp.h"
#include "server/virtclient.h"
#include "services/zidozip.h"
#include "sqlitecipher/sqlitecipherdriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

QTemporaryDir *programDir = nullptr;
bool projectReady = false;

QString projectDir()
{
    return LargeDemo::folder(*programDir);
}

bool makeProject()
{
    programDir = new QTemporaryDir;
    if (!LargeDemo::make(*programDir, 300000))
        return false;
    // The demo's structure with the results form 60 over Customers (2).
    QFile file(LargeDemo::sourceDir() + QStringLiteral("/tools/demo/structure.json"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonObject structure = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonObject term{{"oid", 4}, {"lfid", 2}, {"sfid", 5}, {"plus", 1}};
    const QJsonObject column{{"id", 1},  {"n", "Ordered"}, {"dec", 0}, {"l", 1},
                             {"tot", 1}, {"cd", 1},        {"cp", 1},  {"CA", QJsonArray{term}}};
    const QJsonObject post{
        {"id", 1}, {"n", "Twice"}, {"dec", 0}, {"tot", 1}, {"fla", "[Ordered]*2"}};
    const QJsonObject form{{"t", 2},
                           {"id", 60},
                           {"n", "Turnover"},
                           {"oid", 2},
                           {"FF", QJsonArray{QJsonObject{{"t", 1}, {"id", 1}}}},
                           {"RF", QJsonObject{{"nrfid", 1},
                                              {"rt", 1},
                                              {"pcf", "[Ordered]>3200"},
                                              {"RL", QJsonArray{column}}}},
                           {"PC", QJsonArray{post}}};
    QJsonArray vf = structure.value(QStringLiteral("VF")).toArray();
    vf.append(form);
    structure.insert(QStringLiteral("VF"), vf);
    return zidoZip::writeCompressedText(QDir(projectDir()).filePath(QStringLiteral("Zodi6_0.rst")),
                                        QString::fromUtf8(QJsonDocument(structure).toJson()));
}

void BM_ResultsForm(benchmark::State &state)
{
    if (!projectReady) {
        state.SkipWithError("the large demo project with its results form could not be made");
        return;
    }
    Settings settings;
    DBManager server(ProjectSettings::read(projectDir()), fileStorage(), 0, settings);
    server.Load();
    if (!server.databaseLoaded()) {
        state.SkipWithError("the large demo project did not load");
        return;
    }
    server.addLanClient(5, new VirtClient(5, QStringLiteral("127.0.0.1"), 5000, &server));
    server.setDatagramTap([](DBManager::DatagramPath, const packetUdp &, const QString &, quint16,
                             quint8, const QList<quint16> &) {});
    const QString command = QStringList{QStringLiteral("2"),
                                        QStringLiteral("60"),
                                        QStringLiteral("2||.0||:2||.1||:2||.2"),
                                        QString(),
                                        QStringLiteral("Id||:Name||:City||:Ordered||:Twice"),
                                        QString(),
                                        QString(),
                                        QString(),
                                        QStringLiteral("4:2"),
                                        QString(),
                                        QString()}
                                .join(QStringLiteral("||;"));
    const QString plain = QStringLiteral("SELECT c.f0, c.f1, c.f2, s.q, s.q * 2, c.f4 FROM t2 c "
                                         "JOIN (SELECT f2, SUM(f5) AS q FROM t4 "
                                         "GROUP BY f2) s ON s.f2 = c.f0 WHERE s.q > 3200");
    qint64 handlerNs = 0;
    qint64 sqlNs = 0;
    qint64 rows = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        {
            Germ batch(&server, 5, false, 1, 28, {command}, {}, -1);
            benchmark::DoNotOptimize(batch.recId);
        }
        handlerNs += t.nsecsElapsed();

        t.restart();
        QSqlQuery q(server.database());
        q.setForwardOnly(true);
        q.exec(plain);
        QStringList cells;
        // The totals and the sum item from the same rows.
        double ordered = 0;
        double credit = 0;
        rows = 0;
        while (q.next()) {
            for (int i = 0; i < 5; ++i)
                cells << q.value(i).toString();
            ordered += q.value(3).toDouble();
            credit += q.value(5).toDouble();
            ++rows;
        }
        benchmark::DoNotOptimize(cells);
        benchmark::DoNotOptimize(ordered);
        benchmark::DoNotOptimize(credit);
        sqlNs += t.nsecsElapsed();
    }
    const double n = double(state.iterations());
    state.counters["handler_ms"] = handlerNs / n / 1e6;
    state.counters["sql_ms"] = sqlNs / n / 1e6;
    state.counters["ratio"] = double(handlerNs) / double(sqlNs);
    state.counters["rows"] = double(rows);
    server.preparingToDie();
}

constexpr int customerCount = 6000;

void BM_ResultsThenListPages(benchmark::State &state)
{
    if (!projectReady) {
        state.SkipWithError("the large demo project with its results form could not be made");
        return;
    }
    Settings settings;
    DBManager server(ProjectSettings::read(projectDir()), fileStorage(), 0, settings);
    server.Load();
    if (!server.databaseLoaded()) {
        state.SkipWithError("the large demo project did not load");
        return;
    }
    {
        QSqlQuery q(server.database());
        if (!q.exec(QStringLiteral("SELECT count(*) FROM t2")) || !q.next()) {
            state.SkipWithError("the customers could not be counted");
            return;
        }
        const int missing = customerCount - q.value(0).toInt();
        q.finish();
        if (missing > 0 &&
            !q.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                   "WHERE i < %1) INSERT INTO t2 (f1, f2, f4, f5) SELECT "
                                   "'Extra customer ' || i, 'Nowhere', '1000.00', 1 FROM n")
                        .arg(missing))) {
            state.SkipWithError("the customers could not be added");
            return;
        }
    }
    server.addLanClient(5, new VirtClient(5, QStringLiteral("127.0.0.1"), 5000, &server));
    int answers = 0;
    server.setDatagramTap([&](DBManager::DatagramPath, const packetUdp &, const QString &, quint16,
                              quint8, const QList<quint16> &) { ++answers; });
    const auto *driver = static_cast<const SQLiteCipherDriver *>(server.database().driver());
    const QByteArray results = QStringList{QStringLiteral("2"),
                                           QStringLiteral("60"),
                                           QStringLiteral("2||.0||:2||.1||:2||.2"),
                                           QStringLiteral("Id||:Name||:City||:Ordered||:Twice"),
                                           QString(),
                                           QStringLiteral("20||,0"),
                                           QString(),
                                           QStringLiteral("4:2"),
                                           QString(),
                                           QString()}
                                   .join(QStringLiteral("||;"))
                                   .toUtf8();
    const auto page = [](int offset) {
        return QStringList{QStringLiteral("4"),
                           QStringLiteral("L"),
                           QStringLiteral("t4"),
                           QStringLiteral("4||.0||:4||.1||:4||.4||:4||.5||:4||.6||:4||.7"),
                           QString(),
                           QStringLiteral("50||,%1").arg(offset),
                           QString()}
            .join(QStringLiteral("||;"))
            .toUtf8();
    };
    QList<QByteArray> pages;
    for (int i = 0; i < 100; ++i)
        pages << page(i * 50);

    qint64 resultsNs = 0;
    qint64 pagesNs = 0;
    quint64 prepared = 0;
    quint64 pagesPrepared = 0;
    for (auto _ : state) {
        answers = 0;
        const quint64 start = driver->statementsPrepared();
        QElapsedTimer t;
        t.start();
        server.processRequest(5, false, 27, 1, results);
        resultsNs += t.nsecsElapsed();
        const quint64 afterResults = driver->statementsPrepared();
        t.restart();
        for (const QByteArray &request : qAsConst(pages))
            server.processRequest(5, false, 4, 1, request);
        pagesNs += t.nsecsElapsed();
        prepared += driver->statementsPrepared() - start;
        pagesPrepared += driver->statementsPrepared() - afterResults;
        if (answers < 101) {
            state.SkipWithError("a request was not answered");
            break;
        }
    }
    const double n = double(state.iterations());
    state.counters["results_ms"] = resultsNs / n / 1e6;
    state.counters["pages_ms"] = pagesNs / n / 1e6;
    state.counters["prepared"] = double(prepared) / n;
    state.counters["pages_prepared"] = double(pagesPrepared) / n;
    state.counters["kept"] = driver->cachedStatementCount();
    server.preparingToDie();
}

} // namespace

BENCHMARK(BM_ResultsForm)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ResultsThenListPages)->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    QCoreApplication app(argc, argv);
    SQLiteCipherDriver::registerDriver();
    registerSharedMetaTypes();
    usefulFunctions functions;
    projectReady = makeProject();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete programDir;
    return 0;
}
