// Nightly recalculation of a calculated field (Amount = [Quantity]*[Price]) over the 100000
// orders of the large demo project, every record written, against the same 100000 updates made
// by direct SQL statements in one transaction. Both report records per second.

#include "bench/largedemo.h"
#include "core/clock.h"
#include "core/projectsettings.h"
#include "core/settings.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "platform/memorypolicy.h"
#include "server/dbmanager.h"
#include "server/recalculation.h"
#include "sqlitecipher/sqlitecipherdriver.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Builds a temporary demo project, loads it into a server and times two ways of filling field f7
// of table t4. main prepares the driver and the project before the benchmark library runs, and
// both benchmarks then share the one server through a global. Each iteration blanks f7 with the
// clock paused and times only the filling. BM_RecalcField is registered first, so in a full run
// the values it leaves in f7 are the ones BM_DirectSqlUpdates reads and writes again.
constexpr int orders = LargeDemo::orders;
// These ids match the SQL below: table 4 is t4, field 7 is its f7.
constexpr int ordersId = 4;
constexpr int amountId = 7;

QTemporaryDir *programDir = nullptr;
DBManager *server = nullptr;

bool makeLargeProject()
{
    programDir = new QTemporaryDir;
    // A failure here leaves server null, which both benchmarks test for and report as an error.
    if (!LargeDemo::make(*programDir, 120000))
        return false;
    const QString folder = LargeDemo::folder(*programDir);
    // The job of the day counts as done, so loading does not recalculate.
    QSettings ini(ProjectSettings::fileName(folder), QSettings::IniFormat);
    ini.setValue(QStringLiteral("Properties/td"),
                 Clock::today().toString(QStringLiteral("yyyyMMdd")));
    // Puts the date on disk now, because ProjectSettings::read goes to the file while this
    // QSettings object is still open.
    ini.sync();
    // Static, so that it lives on after this function returns, as the server does.
    static Settings settings;
    server = new DBManager(ProjectSettings::read(folder), fileStorage(), 0, settings);
    server->Load();
    return server->databaseLoaded();
}

bool exec(const QString &sql)
{
    QSqlQuery q(server->database());
    return q.exec(sql);
}

void BM_RecalcField(benchmark::State &state)
{
    if (!server) {
        state.SkipWithError("the large demo project could not be made or loaded");
        return;
    }
    Recalculation &recalc = server->recalculation();
    if (!recalc.prepareRecalc(ordersId)) {
        state.SkipWithError("no plan");
        return;
    }
    recalc.recalcColumns = recalc.columnsOf({QStringLiteral("Quantity"), QStringLiteral("Price")});
    for (auto _ : state) {
        state.PauseTiming();
        // Untimed, so that each iteration starts with no record already holding its result.
        exec(QStringLiteral("UPDATE t4 SET f7=NULL"));
        state.ResumeTiming();
        if (!recalc.dbUpdateCalc(ordersId, amountId)) {
            state.SkipWithError("the recalculation failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * orders);
}
BENCHMARK(BM_RecalcField)->Unit(benchmark::kMillisecond);

// The same values written by one prepared UPDATE per record in one transaction.
void BM_DirectSqlUpdates(benchmark::State &state)
{
    if (!server) {
        state.SkipWithError("the large demo project could not be made or loaded");
        return;
    }
    // Must be filled before the loop, whose first step sets f7 to NULL in every row.
    QList<QPair<int, QString>> values;
    {
        QSqlQuery q(server->database());
        q.exec(QStringLiteral("SELECT f0, f7 FROM t4"));
        while (q.next())
            values.append({q.value(0).toInt(), q.value(1).toString()});
    }
    QSqlDatabase db = server->database();
    for (auto _ : state) {
        state.PauseTiming();
        exec(QStringLiteral("UPDATE t4 SET f7=NULL"));
        state.ResumeTiming();
        // Begin, prepare and commit are all inside the timed part, so the rate includes their
        // cost.
        db.transaction();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE t4 SET f7=? WHERE f0=?"));
        for (const auto &v : qAsConst(values)) {
            // Placeholders count from 0 in the order of the SQL text: f7 takes the pair's second
            // member, f0 its first.
            q.bindValue(0, v.second);
            q.bindValue(1, v.first);
            q.exec();
        }
        q.finish();
        db.commit();
    }
    state.SetItemsProcessed(state.iterations() * values.size());
}
BENCHMARK(BM_DirectSqlUpdates)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    MemoryPolicy::returnLargeBlocks(); // as the manager runs
    QCoreApplication app(argc, argv);
    SQLiteCipherDriver::registerDriver();
    registerSharedMetaTypes();
    Translator translator(QStringLiteral("en"));
    usefulFunctions uf;
    uf.dateFormat = QStringLiteral("dd.MM.yyyy");
    makeLargeProject();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (server) {
        server->preparingToDie();
        delete server;
    }
    // Comes after the server is deleted, since destroying the QTemporaryDir removes the folder
    // holding its database.
    delete programDir;
    return 0;
}
