// Formula evaluation speed: formulas per second for typical calculated-field formulas, the
// baseline for the nightly recalculation of computed fields.

#include "core/translator.h"
#include "core/usefulfunctions.h"

#include <QLocale>
#include <QString>

#include <benchmark/benchmark.h>

namespace {

usefulFunctions &utility()
{
    static Translator *translator = [] {
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        auto *t = new Translator(QStringLiteral("ru"));
        t->setupLanguages();
        return t;
    }();
    static usefulFunctions uf;
    (void)translator;
    return uf;
}

// "[Price]*[Qty]*(1-[Discount]/100)" with its three references substituted, as the caller
// hands it over.
void BM_CalculateThreeReferences(benchmark::State &state)
{
    usefulFunctions &uf = utility();
    const QString formula = QStringLiteral("125.50*3*(1-15/100)");
    for (auto _ : state) {
        bool error = false;
        benchmark::DoNotOptimize(uf.calculate(formula, 2, error));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CalculateThreeReferences);

// The same formula including the substitution of the three references, as the recalculation
// of one record does it.
void BM_SubstituteAndCalculate(benchmark::State &state)
{
    usefulFunctions &uf = utility();
    const QString formula = QStringLiteral("[Price]*[Qty]*(1-[Discount]/100)");
    for (auto _ : state) {
        QString text = formula;
        text.replace(QLatin1String("[Price]"), QLatin1String("125.50"));
        text.replace(QLatin1String("[Qty]"), QLatin1String("3"));
        text.replace(QLatin1String("[Discount]"), QLatin1String("15"));
        bool error = false;
        benchmark::DoNotOptimize(uf.calculate(text, 2, error));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubstituteAndCalculate);

// A formula with math functions and a multi-argument group.
void BM_CalculateWithFunctions(benchmark::State &state)
{
    usefulFunctions &uf = utility();
    const QString formula = QStringLiteral("SQRT(POW(3;2)+POW(4;2))+ABS(2-7)");
    for (auto _ : state) {
        bool error = false;
        benchmark::DoNotOptimize(uf.calculate(formula, 2, error));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CalculateWithFunctions);

// Date arithmetic of a due-date field.
void BM_CalculateDate(benchmark::State &state)
{
    usefulFunctions &uf = utility();
    const QString formula = QStringLiteral("01.03.2021+30-5");
    for (auto _ : state) {
        bool error = false;
        benchmark::DoNotOptimize(uf.calculate(formula, 0, error));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CalculateDate);

// A period field: builds its word tables on every call.
void BM_DateDifference(benchmark::State &state)
{
    usefulFunctions &uf = utility();
    const QString expression = QStringLiteral("15.03.2021-10.01.2020");
    for (auto _ : state) {
        bool error = false;
        benchmark::DoNotOptimize(
            uf.dateDifference(QStringLiteral("ru"), expression, 1, QString(), error));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DateDifference);

} // namespace

BENCHMARK_MAIN();
