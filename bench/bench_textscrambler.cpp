/*
 * Times text scrambling, decompression and MD5 hashing. The cases share no state: each prepares
 * its input before the timed loop, so key setup and packing are not counted. The bounded and the
 * plain decompression unpack the same data, so the gap between them is the price of the bound.
 */
#include "core/boundedzip.h"
#include "core/fixedkeys.h"
#include "core/md5.h"
#include "core/textscrambler.h"

#include <benchmark/benchmark.h>

static void BM_UnscrambleShortText(benchmark::State &state)
{
    const TextScrambler s(FixedKeys::scramblerKey);
    const QString b64 = s.scrambleText(QStringLiteral("SELECT f0 FROM t12 WHERE f3 = ?"));
    for (auto _ : state)
        benchmark::DoNotOptimize(s.unscrambleText(b64));
}
BENCHMARK(BM_UnscrambleShortText);

static void BM_ScrambleBytes(benchmark::State &state)
{
    const TextScrambler s(FixedKeys::scramblerKey);
    // A size that is no multiple of 16 is rounded down, so the rate is taken from data.size() and
    // not from the argument.
    const QByteArray data = QByteArray("0123456789abcdef").repeated(int(state.range(0)) / 16);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.scrambleBytes(data));
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_ScrambleBytes)->Arg(64)->Arg(100 * 1024);

static void BM_UncompressBounded(benchmark::State &state)
{
    const QByteArray packed = qCompress(QByteArray("row||,value||:").repeated(80000), 9);
    for (auto _ : state)
        benchmark::DoNotOptimize(qUncompressBounded(packed, 64 << 20));
    // The rate counts unpacked bytes: the row has 14 characters, so 14 * 80000 = 1120000, well
    // under the 64 MiB limit.
    state.SetBytesProcessed(state.iterations() * 14 * 80000);
}
BENCHMARK(BM_UncompressBounded);

static void BM_QUncompress(benchmark::State &state)
{
    const QByteArray packed = qCompress(QByteArray("row||,value||:").repeated(80000), 9);
    for (auto _ : state)
        benchmark::DoNotOptimize(qUncompress(packed));
    state.SetBytesProcessed(state.iterations() * 14 * 80000);
}
BENCHMARK(BM_QUncompress);

static void BM_Md5(benchmark::State &state)
{
    const QByteArray data(int(state.range(0)), 'x');
    for (auto _ : state) {
        // A new object for each digest, as finalize() ends one; its setup is part of the time,
        // which shows most at 64 bytes.
        MD5 md5;
        md5.update(reinterpret_cast<const unsigned char *>(data.constData()),
                   unsigned(data.size()));
        md5.finalize();
        benchmark::DoNotOptimize(md5.hex_digest());
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(64 * 1024);

BENCHMARK_MAIN();
