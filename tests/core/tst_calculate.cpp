// The formula evaluator under a pinned Russian locale: dates as dd.MM.yyyy, "," as the locale's
// decimal separator.

#include "core/calculator.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"

#include <QLocale>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// The slots share one evaluator, built in initTestCase under the Russian locale and released in
// cleanupTestCase. Formula tests look at two results: the returned text and an error flag passed
// by reference. An empty text with the flag clear means no value; with the flag set, a malformed
// formula.
class tst_Calculate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void calculate_data();
    void calculate();
    void signsOfComputedValues_data();
    void signsOfComputedValues();
    void agreesWithPythonArithmetic_data();
    void agreesWithPythonArithmetic();
    void fixedText_data();
    void fixedText();
    void argumentErrorStopsEvaluation();
    void dateDifference_data();
    void dateDifference();
    void dateDifferenceErrors();
    void concurrentCalls();

private:
    std::unique_ptr<Translator> translator;
    std::unique_ptr<usefulFunctions> uf;
};

void tst_Calculate::initTestCase()
{
    // QLocale::setDefault affects only QLocale objects made after it, so it has to come before the
    // translator and the evaluator are built.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    translator = std::make_unique<Translator>(QStringLiteral("ru"));
    translator->setupLanguages();
    uf = std::make_unique<usefulFunctions>();
    // The date rows are written in this format; if the locale did not take effect, the run stops
    // here instead of failing in each of them.
    QCOMPARE(uf->dateFormat, QStringLiteral("dd.MM.yyyy"));
}

void tst_Calculate::cleanupTestCase()
{
    // Released in the reverse order of creation, so the translator outlives the evaluator.
    uf.reset();
    translator.reset();
    QLocale::setDefault(QLocale::c());
}

void tst_Calculate::calculate_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<int>("precision");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("error");

    // Rows that expect a set flag pass true as the last argument; the others leave it out. The
    // text is read as UTF-8 because one formula has a Cyrillic name.
    auto row = [](const char *name, const char *formula, int precision, const char *expected,
                  bool error = false) {
        QTest::newRow(name) << QString::fromUtf8(formula) << precision
                            << QString::fromUtf8(expected) << error;
    };

    // Arithmetic order: "*" "/" before "+" "-", each left to right.
    row("product before sum", "2+3*4", 2, "14.00");
    row("groups", "(2+3)*(4-1)", 2, "15.00");
    row("subtraction left to right", "1-2-3", 2, "-4.00");
    row("division left to right", "8/2/2", 2, "2.00");
    row("negative right factor", "2*-3+1", 2, "-5.00");
    row("two negative factors", "-5*-2", 2, "10.00");
    row("minus a negative group", "2-(-3)", 2, "5.00");
    row("blanks around operators", "2 * 3", 2, "6.00");
    // The value of a group is put where the group stood, with no multiplication implied: 2
    // followed by 3 reads as 23.
    row("group takes its place", "2(3)", 2, "23.00");
    row("product with negative value after minus", "5-3*-2", 2, "11.00");
    row("product with negative value after plus", "1+2*-3", 2, "-5.00");

    // Precision and rounding (intermediate values carry 9 decimals).
    row("third times three", "1/3*3", 2, "1.00");
    // 1/3 is cut to 0.333333333, and three times that is 0.999999999. The row before hides this,
    // as two decimals round it to 1.00.
    row("third times three at 9 decimals", "1/3*3", 9, "0.999999999");
    row("half rounds away from zero", "7/2", 0, "4");
    row("2.6 rounds up", "2.4+0.2", 0, "3");
    row("2.5 rounds up", "2.5", 0, "3");
    row("-2.5 rounds away from zero", "-2.5", 0, "-3");
    // The double nearest to 1.005 lies slightly below it, so rounding the binary value would give
    // 1.00. The expected 1.01 needs rounding on the decimal digits as written.
    row("decimal tie as written", "1.005", 2, "1.01");
    row("negative zero loses its sign", "-0.001", 2, "0.00");
    row("large whole number in full", "1000000*1000000", 0, "1000000000000");

    // Empty result with the flag clear: no value.
    row("division by zero", "10/0", 2, "");
    row("text alone", "abc", 2, "");
    row("closing parenthesis alone", "2+3)", 2, "");
    // The minus splits the text into "1e" and "5+2"; as "1e" is no number, there is no value, and
    // scientific notation is not accepted.
    row("exponent minus is an operator", "1e-5+2", 2, "");
    row("time alone", "10:30", 2, "");
    row("bare argument list", "(1;2)", 2, "");
    row("three arguments for POW", "POW(2;3;4)", 2, "");
    row("blank ends the name", "POW (2;3)", 2, "");
    row("unknown function", "FOO(2)", 2, "");
    row("FRAC of text", "FRAC(abc;2)", 2, "");

    // A multiplicative operand that is not a number counts as 0.
    row("text times two", "abc*2", 2, "0.00");

    // Empty result with the flag set: the formula is malformed.
    row("reference left", "[a]+1", 2, "", true);
    row("open parenthesis without close", "3*(1+1", 2, "", true);
    row("number minus date", "5-01.01.2021", 2, "", true);
    row("date plus date", "01.01.2021+01.01.2021", 2, "", true);
    row("time minus date", "10:30-01.01.2021", 2, "", true);

    // Math functions.
    row("sqrt", "sqrt(2)", 2, "1.41");
    row("INT truncates toward zero", "INT(-3.7)", 2, "-3.00");
    // 5000000000 is above 2147483647, the largest 32-bit int, so truncation through an int would
    // fail here.
    row("INT beyond 32 bits", "INT(5000000000.7)", 0, "5000000000");
    row("ABS", "ABS(2-5)*2", 2, "6.00");
    row("POW", "POW(2;10)", 2, "1024.00");
    row("nested functions", "SQRT(POW(3;2)+POW(4;2))", 2, "5.00");
    row("LN", "LN(1)", 2, "0.00");
    // FRAC gives the first decimals, as many as its second argument says, as a whole number: 12.25
    // gives 25. In the next row the digits "05" become 5.
    row("FRAC two decimals", "FRAC(12.25;2)", 2, "25.00");
    row("FRAC leading zero dropped", "FRAC(12.05;2)", 2, "5.00");
    row("FRAC of a negative value", "FRAC(-12.25;2)", 2, "25.00");
    row("FRAC with no decimals", "FRAC(12.25;0)", 2, "0.00");
    row("FRAC of a whole number", "FRAC(12;2)", 2, "0.00");
    row("function name in Cyrillic is no function", "ДВА(2)", 2, "");

    // Dates and times.
    row("date plus days", "01.01.2021+10", 2, "11.01.2021");
    row("days plus date", "10+01.01.2021", 2, "11.01.2021");
    // 2021 is no leap year, so the day before 1 March is the 28th.
    row("date minus a day", "01.03.2021-1", 2, "28.02.2021");
    row("date minus date", "10.01.2021-01.01.2021", 2, "9.00");
    row("earlier date minus later date", "01.01.2021-10.01.2021", 2, "-9.00");
    row("days truncated toward zero", "01.01.2021+1.9", 2, "02.01.2021");
    row("time difference in minutes", "10:30-09:15", 2, "75.00");
    // A time counts as minutes since midnight, and the sum stays a number: 10:30 is 630, plus 15
    // is 645, not 10:45.
    row("time plus minutes", "10:30+15", 2, "645.00");
    row("date alone unchanged", "01.01.2021", 2, "01.01.2021");

    // Numbers in the locale's form.
    row("locale number unchanged", "2,5", 2, "2,5");
    row("locale number in a sum", "2,5+1", 2, "3.50");
}

void tst_Calculate::calculate()
{
    QFETCH(QString, formula);
    QFETCH(int, precision);
    QFETCH(QString, expected);
    QFETCH(bool, error);

    // Has to start as false, because the evaluator sets the flag but does not clear it.
    bool flag = false;
    const QString result = uf->calculate(formula, precision, flag);
    QCOMPARE(result, expected);
    QCOMPARE(flag, error);
}

// A minus (or a plus) meeting a value that a group or a product made negative.
void tst_Calculate::signsOfComputedValues_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<QString>("expected");
    // The formula is also the name of its row, so a failure shows it directly.
    auto row = [](const char *formula, const char *expected) {
        QTest::newRow(formula) << QString::fromLatin1(formula) << QString::fromLatin1(expected);
    };
    // The group gives -4, the minus before it turns that into 4, and 3*4 is 12.
    row("3*-(1-5)", "12.00");
    row("3/-(1-5)", "0.75");
    row("-(1-5)*3", "12.00");
    // The product is finished first, sign by sign: 5*-2 is -10, times -3 is 30, and 1-30 is -29.
    // Attaching the first minus to the 5 must not change that.
    row("1-5*-2*-3", "-29.00");
    row("1 - 5 * -2 * -3", "-29.00");
    row("2*-3*-4", "24.00");
    row("2 * (0-3)", "-6.00");
    row("2 / (0-4)", "-0.50");
    row("2 + (0-3)", "-1.00");
    row("2 - (0-3)", "5.00");
    row("2 - -3", "5.00");
    // The first minus subtracts and the other two are signs that cancel out, which leaves 1-3.
    row("1---3", "-2.00");
    row("--3+1", "4.00");
    row(" - 3 + 1", "-2.00");
    row("-(0-3)+1", "4.00");
    // The group is -3 and its sign minus makes it 3, so 2-3 gives -1.
    row("2--(0-3)", "-1.00");
    row("1+-(0-4)", "5.00");
    row("2*--3", "6.00");
    row("(0-2)*(0-3)", "6.00");
    row("-(-(-2))", "-2.00");
    row("ABS(0-2)*-(1-2)", "2.00");
    // INT(-3.7) is -3, the second minus makes it 3, and 2-3 is -1.
    row("2--INT(-3.7)", "-1.00");
    row("1-(-SQRT(4))", "3.00");
    row("POW(-(0-2);2)", "4.00");
    row("SQRT(--4)", "2.00");
}

void tst_Calculate::signsOfComputedValues()
{
    QFETCH(QString, formula);
    QFETCH(QString, expected);
    bool flag = false;
    QCOMPARE(uf->calculate(formula, 2, flag), expected);
    QVERIFY(!flag);
}

// Seeded random formulas of numbers, operators, parentheses, unary minus and functions, with
// the values Python computes from their syntax trees (tests/fixtures/formulas, made by the
// generator beside them).
void tst_Calculate::agreesWithPythonArithmetic_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<int>("precision");
    QTest::addColumn<QString>("expected");
    // The fixture is found through the environment. Without ZIDO_SOURCE_DIR the path starts at the
    // root directory, and the check on opening it is what reports that.
    QFile f(qEnvironmentVariable("ZIDO_SOURCE_DIR") + "/tests/fixtures/formulas/formulas.tsv");
    QVERIFY(f.open(QIODevice::ReadOnly));
    int line = 0;
    for (const QByteArray &bytes : f.readAll().split('\n')) {
        ++line;
        const QStringList cells = QString::fromLatin1(bytes).split('\t');
        // A row needs exactly three tab-separated cells: formula, precision and expected text.
        // Other lines, such as the empty piece after a final line end, add no row but are still
        // counted.
        if (cells.size() == 3)
            QTest::addRow("line %d", line) << cells.at(0) << cells.at(1).toInt() << cells.at(2);
    }
    // Splitting gives one piece more than there are line ends, so 5000 line ends make 5001. A
    // shortened fixture fails here instead of quietly testing less; a change in its length has to
    // be made here too.
    QCOMPARE(line, 5001);
}

void tst_Calculate::agreesWithPythonArithmetic()
{
    QFETCH(QString, formula);
    QFETCH(int, precision);
    QFETCH(QString, expected);
    bool flag = false;
    QCOMPARE(uf->calculate(formula, precision, flag), expected);
    QVERIFY(!flag);
}

void tst_Calculate::fixedText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("expected");

    // Rounding the last 9 up carries through every digit and adds one in front, so the text grows
    // from 9.99 to 10.00.
    QTest::newRow("carry through nines") << 9.995 << 2 << QStringLiteral("10.00");
    QTest::newRow("negative carry") << -0.5 << 0 << QStringLiteral("-1");
    QTest::newRow("below half") << 0.49 << 0 << QStringLiteral("0");
    QTest::newRow("padding") << 2.5 << 3 << QStringLiteral("2.500");
    // 1e21 does not fit a 64-bit integer, so the digits cannot come from a conversion through one.
    QTest::newRow("no exponent") << 1e21 << 0 << QStringLiteral("1000000000000000000000");
    QTest::newRow("negative decimals count as 0") << 2.4 << -1 << QStringLiteral("2");
}

void tst_Calculate::fixedText()
{
    QFETCH(double, value);
    QFETCH(int, decimals);
    QFETCH(QString, expected);
    QCOMPARE(Calculator::fixedText(value, decimals), expected);
}

void tst_Calculate::argumentErrorStopsEvaluation()
{
    // A flagged argument of a multi-argument group ends the evaluation at once.
    bool flag = false;
    // The first argument is a number minus a date, which is malformed. The group must not go on to
    // compute POW from what is left.
    QCOMPARE(uf->calculate(QStringLiteral("POW(5-01.01.2021;2)"), 2, flag), QString());
    QVERIFY(flag);

    // The flag is only ever set, never cleared: the caller owns it.
    flag = true;
    // The result is left unread; only the flag matters, which a valid formula must not reset.
    uf->calculate(QStringLiteral("1+1"), 2, flag);
    QVERIFY(flag);
}

// The mode chooses the parts shown: 1 gives years, months and days, 2 years only, 3 the total in
// days, 4 years and months. The later date stands on the left of the minus.
void tst_Calculate::dateDifference_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("expression");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("expected");

    QTest::newRow("years months days")
        << "ru"
        << "15.03.2021-10.01.2020" << 1 << QStringLiteral("1 год 2 месяца 5 дней");
    // From 10.01.2020 to 10.01.2021 is 366 days, as 2020 is a leap year; 64 more lead to
    // 15.03.2021, which makes 430.
    QTest::newRow("days only") << "ru"
                               << "15.03.2021-10.01.2020" << 3 << QStringLiteral("430 дней");
    QTest::newRow("years only") << "ru"
                                << "15.03.2021-10.01.2020" << 2 << QStringLiteral("1 год");
    QTest::newRow("years and months")
        << "ru"
        << "15.03.2021-10.01.2020" << 4 << QStringLiteral("1 год 2 месяца");
    // Day 1 minus day 31 is -30. Borrowing January's 31 days gives 1, where February's 28 would
    // leave a negative count.
    QTest::newRow("borrowed month is January")
        << "ru"
        << "01.03.2021-31.01.2021" << 1 << QStringLiteral("1 месяц 1 день");
    // One month is borrowed for the days, so 3-3-1 gives -1, and the year is broken up into twelve
    // months to make 11. The years fall to 0 and are left out of the text.
    QTest::newRow("borrow through the year")
        << "ru"
        << "05.03.2021-10.03.2020" << 1 << QStringLiteral("11 месяцев 26 дней");
    // When the left date is the earlier one, the text the caller passed for this case is returned
    // instead of a period.
    QTest::newRow("negative period") << "ru"
                                     << "10.01.2021-15.03.2021" << 1 << QStringLiteral("раньше");
    // A single requested part is written even when it is 0, whereas the next row, with all parts
    // at 0, expects an empty text.
    QTest::newRow("same day, years only")
        << "ru"
        << "10.01.2021-10.01.2021" << 2 << QStringLiteral("0 лет");
    QTest::newRow("same day, all parts") << "ru"
                                         << "10.01.2021-10.01.2021" << 1 << QString();
    QTest::newRow("english") << "en"
                             << "15.03.2021-10.01.2020" << 1
                             << QStringLiteral("1 year 2 months 5 days");
    // No date on one side means no value, but not an error: the flag stays clear, unlike in
    // dateDifferenceErrors.
    QTest::newRow("a side that is no date") << "ru"
                                            << "15.03.2021-abc" << 1 << QString();
}

void tst_Calculate::dateDifference()
{
    QFETCH(QString, language);
    QFETCH(QString, expression);
    QFETCH(int, mode);
    QFETCH(QString, expected);

    bool flag = false;
    QCOMPARE(uf->dateDifference(language, expression, mode, QStringLiteral("раньше"), flag),
             expected);
    QVERIFY(!flag);
}

void tst_Calculate::dateDifferenceErrors()
{
    bool flag = false;
    // A single date has no minus to split at, so there are no two sides to compare and the flag is
    // set.
    QCOMPARE(uf->dateDifference(QStringLiteral("ru"), QStringLiteral("15.03.2021"), 1,
                                QStringLiteral("neg"), flag),
             QString());
    QVERIFY(flag);

    // Cleared by hand, or the second check would pass on the flag left from the first.
    flag = false;
    // A bracketed reference still standing in the expression is an error here, as it is in
    // calculate.
    QCOMPARE(uf->dateDifference(QStringLiteral("ru"), QStringLiteral("[d]-01.01.2021"), 1,
                                QStringLiteral("neg"), flag),
             QString());
    QVERIFY(flag);
}

void tst_Calculate::concurrentCalls()
{
    // Project servers evaluate formulas from their own threads at the same time.
    const usefulFunctions &shared = *uf;
    // The threads count failures because QCOMPARE inside the lambda would only return from the
    // lambda. The main thread checks the total.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&shared, &mismatches] {
            for (int i = 0; i < 300; ++i) {
                bool flag = false;
                // The root is 5, but a date as a factor is not a number and counts as 0, hence
                // "0.00". The three calls mix functions, date arithmetic and period texts.
                if (shared.calculate(QStringLiteral("SQRT(POW(3;2)+POW(4;2))*01.01.2021"), 2,
                                     flag) != QStringLiteral("0.00") ||
                    shared.calculate(QStringLiteral("01.01.2021+10"), 2, flag) !=
                        QStringLiteral("11.01.2021") ||
                    shared.dateDifference(QStringLiteral("ru"),
                                          QStringLiteral("15.03.2021-10.01.2020"), 3, QString(),
                                          flag) != QString::fromUtf8("430 дней"))
                    ++mismatches;
            }
        });
    }
    // Joining comes before the total is read and before the counter goes out of scope; destroying
    // a std::thread that is still joinable would end the program.
    for (auto &thread : threads)
        thread.join();
    QCOMPARE(mismatches.load(), 0);
}

QTEST_GUILESS_MAIN(tst_Calculate)
#include "tst_calculate.moc"
