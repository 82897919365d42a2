#include "core/translator.h"

#include <benchmark/benchmark.h>

// A lookup of a translated key, of a key without translation, and of an unknown language:
// each is a mutex and two hash lookups once the table is loaded.
static void BM_TrHit(benchmark::State &state)
{
    static Translator t(QStringLiteral("ru"));
    t.setupLanguages();
    const QString key = QStringLiteral("Record is locked by %1");
    for (auto _ : state)
        benchmark::DoNotOptimize(Translator::tr(key));
}
BENCHMARK(BM_TrHit)->ThreadRange(1, 4);

static void BM_TrMiss(benchmark::State &state)
{
    static Translator t(QStringLiteral("ru"));
    t.setupLanguages();
    const QString key = QStringLiteral("A text nobody translated");
    for (auto _ : state)
        benchmark::DoNotOptimize(Translator::tr(key));
}
BENCHMARK(BM_TrMiss);

static void BM_LoadRussianTable(benchmark::State &state)
{
    Translator t(QStringLiteral("ru"));
    for (auto _ : state) {
        Translator::Table table;
        Translator::loadLanguage(table, QStringLiteral("ru"));
        benchmark::DoNotOptimize(table.size());
    }
}
BENCHMARK(BM_LoadRussianTable);

BENCHMARK_MAIN();
