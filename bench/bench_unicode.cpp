// Cost of the Unicode functions: one NOCASE comparison, one LIKE match, and SQL over a table of
// mixed-script or of ASCII texts (case mapping, unaccent, LIKE, sorting by NOCASE).

#include "sqlitecipher/unicodefunctions.h"

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <string>
#include <vector>

namespace {

// Pairs two words and a number that makes each text unique. As 7 and 12 share no factor, the
// second word also runs through the whole list: text 0 is "Straße Łódź 0", text 1 "Éclair fiancé
// 1".
std::vector<std::string> sampleTexts(int count)
{
    static const char *words[] = {"Straße", "Éclair", "Ørsted", "Łódź",  "ÆSOP",   "привет",
                                  "ЁЛКА",   "apple",  "Zebra",  "naïve", "fiancé", "Ω"};
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i)
        texts.push_back(std::string(words[i % 12]) + " " + words[(i * 7 + 3) % 12] + " " +
                        std::to_string(i));
    return texts;
}

void BM_NoCaseCompare(benchmark::State &state)
{
    const auto texts = sampleTexts(64);
    // The collation takes the encoding as the pointer's own value; it points to nothing.
    void *const utf8 = reinterpret_cast<void *>(SQLITE_UTF8);
    size_t i = 0;
    for (auto _ : state) {
        // Neighbours, also at the wrap from 63 to 0, differ from their first letter on, so this is
        // the cost of an early difference, not of a long common prefix.
        const std::string &a = texts[i % 64], &b = texts[(i + 1) % 64];
        benchmark::DoNotOptimize(
            unicodeNoCaseCollation(utf8, int(a.size()), a.data(), int(b.size()), b.data()));
        ++i;
    }
}
BENCHMARK(BM_NoCaseCompare);

void BM_LikeContains(benchmark::State &state)
{
    // Only the last word can match, and only if case and accent are both ignored, so the leading %
    // has to be tried along nearly the whole text.
    const std::string text = "Der Fluß an der Straße nach Łódź führt über die Brücke";
    const std::string pattern = "%brucke%";
    for (auto _ : state)
        benchmark::DoNotOptimize(unicodeLikeMatch(
            reinterpret_cast<const unsigned char *>(pattern.data()), int(pattern.size()),
            reinterpret_cast<const unsigned char *>(text.data()), int(text.size()), 0));
}
BENCHMARK(BM_LikeContains);

// Texts as a project's names and numbers mostly are: ASCII only.
std::vector<std::string> asciiTexts(int count)
{
    // With six words the second is always three places after the first, (i * 7 + 3) % 6 being (i +
    // 3) % 6: text 0 is "Order ACME Ltd 0".
    static const char *words[] = {"Order", "apple", "Zebra", "ACME Ltd", "invoice", "G1"};
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i)
        texts.push_back(std::string(words[i % 6]) + " " + words[(i * 7 + 3) % 6] + " " +
                        std::to_string(i));
    return texts;
}

// SQL over 10000 rows: the statement is run once per iteration. Argument 0: mixed-script texts,
// 1: ASCII texts.
void runSql(benchmark::State &state, const char *sql)
{
    // Must come before the open: unaccent is no SQLite built-in, and the statements are prepared
    // on the connection opened next.
    unicodeRegisterAutoExtension();
    sqlite3 *db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(x TEXT)", nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &insert, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const std::string &s : state.range(0) ? asciiTexts(10000) : sampleTexts(10000)) {
        // SQLITE_STATIC makes no copy, so the text must outlive the step. The loop keeps its
        // vector alive until it ends; the last binding survives the reset, so the insert must not
        // be stepped after the loop.
        sqlite3_bind_text(insert, 1, s.data(), int(s.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    for (auto _ : state) {
        // Reads the result to its end, so that every row is computed: 10000 rows for a plain
        // SELECT, one for a count(*).
        while (sqlite3_step(stmt) == SQLITE_ROW)
            benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
        sqlite3_reset(stmt);
    }
    // Finalized before the close, which SQLite refuses while a statement is still open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_SqlUpper(benchmark::State &state)
{
    runSql(state, "SELECT upper(x) FROM t");
}
BENCHMARK(BM_SqlUpper)->ArgName("ascii")->Arg(0)->Arg(1);

void BM_SqlUnaccent(benchmark::State &state)
{
    runSql(state, "SELECT unaccent(x) FROM t");
}
BENCHMARK(BM_SqlUnaccent)->ArgName("ascii")->Arg(0)->Arg(1);

void BM_SqlLike(benchmark::State &state)
{
    // Among the ASCII texts the first pattern never matches, so both are tried on every row.
    runSql(state, "SELECT count(*) FROM t WHERE x LIKE '%lodz%' OR x LIKE 'zebra%'");
}
BENCHMARK(BM_SqlLike)->ArgName("ascii")->Arg(0)->Arg(1);

// A list filter's form: the upper-cased column against a prefix.
void BM_SqlUpperLike(benchmark::State &state)
{
    runSql(state, "SELECT count(*) FROM t WHERE upper(x) LIKE 'ORDER%'");
}
BENCHMARK(BM_SqlUpperLike)->ArgName("ascii")->Arg(0)->Arg(1);

void BM_SqlOrderByNoCase(benchmark::State &state)
{
    // The column has no index, so each run sorts all rows anew through the collation.
    runSql(state, "SELECT x FROM t ORDER BY x COLLATE NOCASE");
}
BENCHMARK(BM_SqlOrderByNoCase)->ArgName("ascii")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
