// Cost of page encryption: the same workload on a plain and on a keyed database, both
// through the codec VFS, reported as keyed/plain ratios (counters *_ratio).
//   write: 100 000 rows inserted in transactions of 1 000
//   scan:  a full scan of the table from a fresh connection
//   point: 10 000 reads by primary key, at random
// The *_aes_floor counters give the ratio that the AES runs alone would cost: the plain time
// plus, for every page the keyed run read from the file, one 4 KiB AES-256-CBC decryption
// as OpenSSL does it on this machine. No codec can read below it.

#include "sqlitecipher/codec.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <openssl/evp.h>
#include <random>
#include <sqlite3.h>
#include <vector>

namespace {

constexpr int kRows = 100000;
constexpr int kBatch = 1000;
constexpr int kPointReads = 10000;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

sqlite3 *openDb(const QString &path, bool keyed)
{
    sqlite3 *db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    if (keyed)
        sqlite3_key(db, "bench-password", 14);
    return db;
}

double writeRows(const QString &path, bool keyed)
{
    sqlite3 *db = openDb(path, keyed);
    sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, amount INTEGER)", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, printf('name of row %08d, some text', ?), ?)",
                       -1, &insert, nullptr);
    const auto start = Clock::now();
    for (int row = 1; row <= kRows;) {
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kBatch; ++i, ++row) {
            sqlite3_bind_int(insert, 1, row);
            sqlite3_bind_int(insert, 2, row);
            sqlite3_bind_int(insert, 3, row * 7 % 1000);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double t = seconds(start);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return t;
}

// Pages the connection read from the file (the engine's cache misses).
int pagesRead(sqlite3 *db)
{
    int current = 0, highest = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
    return current;
}

// Seconds of one 4 KiB AES-256-CBC decryption through EVP, over 4 MiB of pages.
double aesPageSeconds()
{
    constexpr int kPages = 1024, kRuns = 20000;
    std::vector<unsigned char> pages(std::size_t(kPages) * 4096, 0x5a);
    const unsigned char key[32] = {1}, iv[16] = {2};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < kRuns; ++i) {
            unsigned char *page = pages.data() + std::size_t(i % kPages) * 4096;
            EVP_Cipher(ctx, page, page, 4096);
        }
        best = std::min(best, seconds(start) / kRuns);
    }
    EVP_CIPHER_CTX_free(ctx);
    return best;
}

// A fresh connection each time: its page cache is empty, so every page passes the codec.
double scanRows(const QString &path, bool keyed, long long &sum, int &pages)
{
    sqlite3 *db = openDb(path, keyed);
    sqlite3_stmt *scan = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, name, amount FROM t", -1, &scan, nullptr);
    const auto start = Clock::now();
    while (sqlite3_step(scan) == SQLITE_ROW)
        sum += sqlite3_column_int64(scan, 2) + sqlite3_column_bytes(scan, 1);
    const double t = seconds(start);
    pages = pagesRead(db);
    sqlite3_finalize(scan);
    sqlite3_close(db);
    return t;
}

double pointReads(const QString &path, bool keyed, long long &sum, int &pages)
{
    sqlite3 *db = openDb(path, keyed);
    sqlite3_stmt *point = nullptr;
    sqlite3_prepare_v2(db, "SELECT name, amount FROM t WHERE id = ?", -1, &point, nullptr);
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pick(1, kRows);
    const auto start = Clock::now();
    for (int i = 0; i < kPointReads; ++i) {
        sqlite3_bind_int(point, 1, pick(random));
        if (sqlite3_step(point) == SQLITE_ROW)
            sum += sqlite3_column_int64(point, 1);
        sqlite3_reset(point);
    }
    const double t = seconds(start);
    pages = pagesRead(db);
    sqlite3_finalize(point);
    sqlite3_close(db);
    return t;
}

// Best of several runs per phase: the machine may be shared, and the minimum is the cost
// least disturbed by others.
struct Best
{
    double write = 1e9, scan = 1e9, point = 1e9;
};

void BM_CodecKeyedVsPlain(benchmark::State &state)
{
    codecRegisterVfs();
    constexpr int kReadRounds = 7;
    Best plain, keyed;
    long long sum = 0;
    int scanPages = 0, pointPages = 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        const QString paths[2] = {dir.filePath("plain.db"), dir.filePath("keyed.db")};
        const bool keyedFirst = state.iterations() % 2 == 0; // alternate the order
        for (const bool k : {keyedFirst, !keyedFirst}) {
            Best &best = k ? keyed : plain;
            best.write = std::min(best.write, writeRows(paths[k], k));
        }
        for (int round = 0; round < kReadRounds; ++round) {
            for (const bool k : {round % 2 == 0, round % 2 != 0}) {
                Best &best = k ? keyed : plain;
                best.scan = std::min(best.scan, scanRows(paths[k], k, sum, scanPages));
                best.point = std::min(best.point, pointReads(paths[k], k, sum, pointPages));
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    if (sum == 0)
        state.SkipWithError("the workload read nothing");
    state.counters["write_ratio"] = keyed.write / plain.write;
    state.counters["scan_ratio"] = keyed.scan / plain.scan;
    state.counters["point_ratio"] = keyed.point / plain.point;
    state.counters["read_ratio"] = (keyed.scan + keyed.point) / (plain.scan + plain.point);
    const double aes = aesPageSeconds();
    state.counters["scan_aes_floor"] = (plain.scan + scanPages * aes) / plain.scan;
    state.counters["point_aes_floor"] = (plain.point + pointPages * aes) / plain.point;
    state.counters["read_aes_floor"] =
        (plain.scan + plain.point + (scanPages + pointPages) * aes) / (plain.scan + plain.point);
    state.counters["scan_pages"] = scanPages;
    state.counters["point_pages"] = pointPages;
    state.counters["aes_page_us"] = aes * 1e6;
    state.counters["plain_write_ms"] = plain.write * 1e3;
    state.counters["keyed_write_ms"] = keyed.write * 1e3;
    state.counters["plain_scan_ms"] = plain.scan * 1e3;
    state.counters["keyed_scan_ms"] = keyed.scan * 1e3;
    state.counters["plain_point_ms"] = plain.point * 1e3;
    state.counters["keyed_point_ms"] = keyed.point * 1e3;
}
BENCHMARK(BM_CodecKeyedVsPlain)->Unit(benchmark::kMillisecond)->Iterations(3);

// The per-page transform alone, 4 KiB pages.
void BM_PageTransform(benchmark::State &state)
{
    codecRegisterVfs();
    QTemporaryDir dir;
    const QString path = dir.filePath("p.db");
    // Measured through the VFS: a full-page read of a keyed file per iteration.
    sqlite3 *db = openDb(path, true);
    sqlite3_exec(db,
                 "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                 "WHERE i < 2000) INSERT INTO t SELECT randomblob(1000) FROM n",
                 nullptr, nullptr, nullptr);
    sqlite3_file *file = nullptr;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
    static char page[4096];
    sqlite3_int64 index = 0;
    for (auto _ : state) {
        file->pMethods->xRead(file, page, 4096, 4096 * (1 + index++ % 400));
        benchmark::DoNotOptimize(page);
    }
    sqlite3_close(db);
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_PageTransform);

} // namespace

BENCHMARK_MAIN();
