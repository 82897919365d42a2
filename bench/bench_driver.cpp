// Cost of the "KSQLITE" driver over the raw SQLite API on the same database and statements:
// 100000 single-row selects by primary key, and one scan of 100000 rows. Prints the ratio
// driver / raw of each pair after the runs.
//
// Requests as the project server's request code makes them: for each one a new QSqlQuery,
// prepare of the statement's text, the bound id, exec and the rows read; a one-row select by id
// and a 20-row page from an id on, 10000 requests a run, and the one-row select with an
// authorizer set for each request, through the driver or on the handle.
//
// The same loops also run through QSqlQuery over an in-memory driver that serves prebuilt rows
// of the same values without any database: what Qt's SQL layer itself costs (QSqlQuery::next
// and value, the QVariant copies and conversions). No driver can get below raw SQLite plus that.

#include "sqlitecipher/sqlitecipherdriver.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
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

void selectByKeyLoop(benchmark::State &state, QSqlQuery &q)
{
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

void selectByKeyDriver(benchmark::State &state, bool forwardOnly)
{
    const QString name = QStringLiteral("key");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), name);
        openDriver(db, state);
        QSqlQuery q(db);
        q.setForwardOnly(forwardOnly);
        selectByKeyLoop(state, q);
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

constexpr int requestCount = 10000;
const char requestRow[] = "SELECT \"id\", \"n\", \"r\", \"s\" FROM \"t\" WHERE \"id\" = ?";
const char requestPage[] = "SELECT \"id\", \"n\", \"r\", \"s\" FROM \"t\" WHERE \"id\" >= ? "
                           "ORDER BY \"id\" LIMIT 20";

// An authorizer that allows everything, as one that hides a column of another table.
int allowAll(void *, int, const char *, const char *, const char *, const char *)
{
    return SQLITE_OK;
}

// Arguments: the locking mode (as openDriver), the rows a request reads (1 or 20), and the
// authorizer each request sets for its statements and removes after them: 0 none, 1 through
// the driver in a scope (SQLiteCipherDriver::setAuthorizer), 2 on the handle directly
// (sqlite3_set_authorizer, which expires every prepared statement of the connection).
void BM_RequestQueries_Driver(benchmark::State &state)
{
    const int rows = int(state.range(1));
    const int authorizer = int(state.range(2));
    const QString sql = QLatin1String(rows == 1 ? requestRow : requestPage);
    const QString name = QStringLiteral("requests");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), name);
        openDriver(db, state);
        for (auto _ : state) {
            unsigned seed = 1;
            qint64 sum = 0;
            int read = 0;
            for (int i = 0; i < requestCount; ++i) {
                auto *driver = static_cast<SQLiteCipherDriver *>(db.driver());
                sqlite3 *handle = driver->handle().value<sqlite3 *>();
                if (authorizer == 1)
                    driver->setAuthorizer(&allowAll, nullptr, 1);
                else if (authorizer == 2)
                    sqlite3_set_authorizer(handle, &allowAll, nullptr);
                QSqlQuery q(db);
                q.setForwardOnly(true);
                if (!q.prepare(sql)) {
                    state.SkipWithError("prepare failed");
                    break;
                }
                q.addBindValue(qMin(nextId(seed), rowCount - rows + 1));
                if (!q.exec()) {
                    state.SkipWithError("exec failed");
                    break;
                }
                while (q.next()) {
                    sum += q.value(0).toLongLong() + q.value(1).toLongLong();
                    sum += qint64(q.value(2).toDouble());
                    sum += q.value(3).toString().size();
                    ++read;
                }
                q.finish();
                if (authorizer == 1)
                    driver->setAuthorizer(nullptr, nullptr, 0);
                else if (authorizer == 2)
                    sqlite3_set_authorizer(handle, nullptr, nullptr);
            }
            if (read != requestCount * rows)
                state.SkipWithError("wrong row count");
            benchmark::DoNotOptimize(sum);
        }
    }
    QSqlDatabase::removeDatabase(name);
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

void scanLoop(benchmark::State &state, QSqlQuery &q)
{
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

void scanDriver(benchmark::State &state, bool forwardOnly)
{
    const QString name = QStringLiteral("scan");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), name);
        openDriver(db, state);
        QSqlQuery q(db);
        q.setForwardOnly(forwardOnly);
        scanLoop(state, q);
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

// The rows of table t as values, row after row, for the in-memory driver.
const QVector<QVariant> &memoryRows()
{
    static const QVector<QVariant> rows = [] {
        QVector<QVariant> values;
        values.reserve(rowCount * 4);
        for (int i = 1; i <= rowCount; ++i) {
            values.append(QVariant(qint64(i)));
            values.append(QVariant(qint64(i) * 7));
            values.append(QVariant(i / 3.0));
            values.append(QVariant(QStringLiteral("row number %1").arg(i)));
        }
        return values;
    }();
    return rows;
}

// Serves memoryRows(): a reset (the scan) shows every row, an exec (the select by key) the row
// whose id is the bound value. Navigation is a change of position and nothing else.
class MemoryResult : public QSqlResult
{
public:
    explicit MemoryResult(const QSqlDriver *driver)
        : QSqlResult(driver)
        , values(memoryRows())
    {}

protected:
    QVariant data(int i) override
    {
        if (i < 0 || i >= 4 || at() < 0 || at() >= count)
            return QVariant();
        return values.at((first + at()) * 4 + i);
    }
    bool isNull(int i) override { return data(i).isNull(); }
    bool reset(const QString &) override { return show(0, rowCount); }
    bool prepare(const QString &) override { return true; }
    bool exec() override
    {
        const int id = boundValue(0).toInt();
        return id >= 1 && id <= rowCount ? show(id - 1, 1) : show(0, 0);
    }
    bool fetch(int i) override
    {
        if (i < 0 || i >= count)
            return false;
        setAt(i);
        return true;
    }
    bool fetchNext() override { return fetch(at() + 1); }
    bool fetchPrevious() override { return fetch(at() - 1); }
    bool fetchFirst() override { return fetch(0); }
    bool fetchLast() override { return fetch(count - 1); }
    int size() override { return -1; }
    int numRowsAffected() override { return 0; }
    QSqlRecord record() const override { return QSqlRecord(); }

private:
    bool show(int firstRow, int rows)
    {
        first = firstRow;
        count = rows;
        setAt(QSql::BeforeFirstRow);
        setSelect(true);
        setActive(true);
        return true;
    }

    const QVector<QVariant> &values;
    int first = 0;
    int count = 0;
};

class MemoryDriver : public QSqlDriver
{
public:
    MemoryDriver() { setOpen(true); }
    // The features of "KSQLITE", so that the SQL layer takes the same paths.
    bool hasFeature(DriverFeature feature) const override
    {
        switch (feature) {
        case Transactions:
        case BLOB:
        case Unicode:
        case PreparedQueries:
        case PositionalPlaceholders:
        case LastInsertId:
        case SimpleLocking:
        case LowPrecisionNumbers:
        case FinishQuery:
            return true;
        default:
            return false;
        }
    }
    bool open(const QString &, const QString &, const QString &, const QString &, int,
              const QString &) override
    {
        setOpen(true);
        return true;
    }
    void close() override { setOpen(false); }
    QSqlResult *createResult() const override { return new MemoryResult(this); }
};

void overMemory(benchmark::State &state, void (*loop)(benchmark::State &, QSqlQuery &))
{
    memoryRows();
    const QString name = QStringLiteral("memory");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(new MemoryDriver, name);
        db.open();
        QSqlQuery q(db);
        q.setForwardOnly(true);
        loop(state, q);
    }
    QSqlDatabase::removeDatabase(name);
}

void BM_SelectByKey_QtLayer(benchmark::State &state)
{
    overMemory(state, selectByKeyLoop);
}

void BM_Scan_QtLayer(benchmark::State &state)
{
    overMemory(state, scanLoop);
}

BENCHMARK(BM_SelectByKey_Raw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectByKey_Driver)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectByKey_DriverForwardOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestQueries_Driver)
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 20, 0})
    ->Args({1, 20, 0})
    ->Args({1, 1, 1})
    ->Args({1, 1, 2})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_Raw)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_Driver)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_DriverForwardOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectByKey_QtLayer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan_QtLayer)->Unit(benchmark::kMillisecond);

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
    // The in-memory run has no locking mode: it is set against the raw time of each.
    void printFloor(const std::string &layer, const std::string &raw) const
    {
        const auto l = times.find(layer + "/");
        if (l == times.end())
            return;
        for (const char *arg : {"0", "1"}) {
            const auto r = times.find(raw + "/" + arg);
            if (r == times.end() || r->second <= 0)
                continue;
            const double share = l->second / r->second;
            std::printf("%-34s / %-20s %-17s %.2f  (no driver below %.2f)\n", layer.c_str(),
                        raw.c_str(), *arg == '1' ? "exclusive lock" : "default locking", share,
                        1 + share);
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
    std::printf("\nQt SQL layer alone (in-memory rows, no SQLite) over raw SQLite time:\n");
    reporter.printFloor("BM_SelectByKey_QtLayer", "BM_SelectByKey_Raw");
    reporter.printFloor("BM_Scan_QtLayer", "BM_Scan_Raw");
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    delete tempDir;
    return 0;
}
