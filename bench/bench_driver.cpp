// Cost of the "KSQLITE" driver over the raw SQLite API on the same database and statements:
// 100000 single-row selects by primary key, and one scan of 100000 rows. Prints the ratio
// driver / raw of each pair after the runs.

#include "sqlitecipher/sqlitecipherdriver.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace {

constexpr int rowCount = 100000;
const char selectById[] = "SELECT id, n, r, s FROM t WHERE id = ?";
const char selectAll[] = "SELECT id, n, r, s FROM t";

QTemporaryDir *tempDir = nullptr;
QString databasePath;

bool createDatabase()
{
    tempDir = new QTemporaryDir;
    databasePath = tempDir->filePath(QStringLiteral("bench.db"));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), QStringLiteral("setup"));
    db.setDatabaseName(databasePath);
    if (!db.open())
        return false;
    QSqlQuery q(db);
    if (!q.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT)"))
        return false;
    db.transaction();
    q.prepare("INSERT INTO t(id, n, r, s) VALUES(?, ?, ?, ?)");
    for (int i = 1; i <= rowCount; ++i) {
        q.addBindValue(i);
        q.addBindValue(i * 7);
        q.addBindValue(i / 3.0);
        q.addBindValue(QStringLiteral("row number %1").arg(i));
        if (!q.exec())
            return false;
    }
    return db.commit();
}

// The next id of a fixed pseudo-random walk over all rows.
inline int nextId(unsigned &state)
{
    state = state * 1103515245u + 12345u;
    return int((state >> 8) % rowCount) + 1;
}

// Argument 1 runs with "PRAGMA locking_mode = EXCLUSIVE", as the project server holds its
// database: SQLite then takes no file lock per statement, and the cost left is SQLite's and the
// driver's own work. Argument 0 is SQLite's default locking.
const char exclusiveMode[] = "PRAGMA locking_mode = EXCLUSIVE";

sqlite3 *openRaw(const benchmark::State &state)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(databasePath).constData(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr);
    if (state.range(0) == 1)
        sqlite3_exec(db, exclusiveMode, nullptr, nullptr, nullptr);
    return db;
}

void openDriver(QSqlDatabase &db, const benchmark::State &state)
{
    db.setDatabaseName(databasePath);
    db.open();
    if (state.range(0) == 1)
        QSqlQuery(db).exec(QLatin1String(exclusiveMode));
}

void BM_SelectByKey_Raw(benchmark::State &state)
{
    sqlite3 *db = openRaw(state);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, selectById, -1, &stmt, nullptr);
    for (auto _ : state) {
        unsigned seed = 1;
        qint64 sum = 0;
        for (int i = 0; i < rowCount; ++i) {
            sqlite3_reset(stmt);
            sqlite3_bind_int(stmt, 1, nextId(seed));
            if (sqlite3_step(stmt) == SQLITE_ROW) {
                sum += sqlite3_column_int64(stmt, 0) + sqlite3_column_int64(stmt, 1);
                sum += qint64(sqlite3_column_double(stmt, 2));
                sum += sqlite3_column_bytes(stmt, 3);
                benchmark::DoNotOptimize(sqlite3_column_text(stmt, 3));
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

void selectByKeyDriver(benchmark::State &state, bool forwardOnly)
{
    const QString name = QStringLiteral("key");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), name);
        openDriver(db, state);
        QSqlQuery q(db);
        q.setForwardOnly(forwardOnly);
        q.prepare(QLatin1String(selectById));
        for (auto _ : state) {
            unsigned seed = 1;
            qint64 sum = 0;
            for (int i = 0; i < rowCount; ++i) {
                q.bindValue(0, nextId(seed));
                q.exec();
                if (q.next()) {
                    sum += q.value(0).toLongLong() + q.value(1).toLongLong();
                    sum += qint64(q.value(2).toDouble());
                    sum += q.value(3).toString().size();
                }
            }
            benchmark::DoNotOptimize(sum);
        }
    }
    QSqlDatabase::removeDatabase(name);
}

void BM_SelectByKey_Driver(benchmark::State &state)
{
    selectByKeyDriver(state, false);
}

void BM_SelectByKey_DriverForwardOnly(benchmark::State &state)
{
    selectByKeyDriver(state, true);
}

void BM_Scan_Raw(benchmark::State &state)
{
    sqlite3 *db = openRaw(state);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, selectAll, -1, &stmt, nullptr);
    for (auto _ : state) {
        sqlite3_reset(stmt);
        qint64 sum = 0;
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            sum += sqlite3_column_int64(stmt, 0) + sqlite3_column_int64(stmt, 1);
            sum += qint64(sqlite3_column_double(stmt, 2));
            sum += sqlite3_column_bytes(stmt, 3);
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, 3));
            ++rows;
        }
        if (rows != rowCount)
            state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

void scanDriver(benchmark::State &state, bool forwardOnly)
{
    const QString name = QStringLiteral("scan");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), name);
        openDriver(db, state);
        QSqlQuery q(db);
        q.setForwardOnly(forwardOnly);
        for (auto _ : state) {
            q.exec(QLatin1String(selectAll));
            qint64 sum = 0;
            int rows = 0;
            while (q.next()) {
                sum += q.value(0).toLongLong() + q.value(1).toLongLong();
                sum += qint64(q.value(2).toDouble());
                sum += q.value(3).toString().size();
                ++rows;
            }
            if (rows != rowCount)
                state.SkipWithError("wrong row count");
            benchmark::DoNotOptimize(sum);
        }
    }
    QSqlDatabase::removeDatabase(name);
}

void BM_Scan_Driver(benchmark::State &state)
{
    scanDriver(state, false);
}

void BM_Scan_DriverForwardOnly(benchmark::State &state)
{
    scanDriver(state, true);
}

BENCHMARK(BM_SelectByKey_Raw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectByKey_Driver)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectByKey_DriverForwardOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_Raw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_Driver)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_DriverForwardOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Keeps the mean time of every run so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // With repetitions the median is kept, otherwise the single run.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const std::string name = run.run_name.function_name + "/" + run.run_name.args;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    times[name] = run.GetAdjustedRealTime();
                    medians.insert(name);
                }
            } else if (!medians.count(name)) {
                times[name] = run.GetAdjustedRealTime();
            }
        }
    }
    void printRatio(const std::string &driver, const std::string &raw) const
    {
        for (const char *arg : {"0", "1"}) {
            const auto d = times.find(driver + "/" + arg);
            const auto r = times.find(raw + "/" + arg);
            if (d == times.end() || r == times.end() || r->second <= 0)
                continue;
            std::printf("%-34s / %-20s %-17s %.2f\n", driver.c_str(), raw.c_str(),
                        *arg == '1' ? "exclusive lock" : "default locking", d->second / r->second);
        }
    }
    std::map<std::string, double> times;
    std::set<std::string> medians;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SQLiteCipherDriver::registerDriver();
    if (!createDatabase()) {
        std::fprintf(stderr, "could not create the benchmark database\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nDriver time over raw SQLite time:\n");
    reporter.printRatio("BM_SelectByKey_Driver", "BM_SelectByKey_Raw");
    reporter.printRatio("BM_SelectByKey_DriverForwardOnly", "BM_SelectByKey_Raw");
    reporter.printRatio("BM_Scan_Driver", "BM_Scan_Raw");
    reporter.printRatio("BM_Scan_DriverForwardOnly", "BM_Scan_Raw");
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    delete tempDir;
    return 0;
}
