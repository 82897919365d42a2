// Numbers, money, dates, times and periods in words, with the real Russian and English tables.
// The locale is pinned to Russian (decimal separator ",", group separator a no-break space).

#include "core/textfunc.h"
#include "core/translator.h"
#include "tests/support/numberwords.h"

#include <QLocale>
#include <QtTest>

#include <memory>

namespace {
// The Russian locale set in initTestCase groups digits with this character. Expected values add it
// by name because an ordinary space looks the same in the source but compares unequal.
const QString nbsp = QString(QChar(0x00A0));

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}
} // namespace

// Checks TextFunc against expected strings, mostly from tables: Qt Test runs a slot such as
// pluralClass once per row that pluralClass_data adds. initTestCase runs before the other slots
// and cleanupTestCase after them. In between, the slots rely on two pieces of shared state, the
// default QLocale and a live Translator. No test hands the Translator to TextFunc, so a slot that
// destroys it must build it again before it ends.
class tst_TextFunc : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void pluralClass_data();
    void pluralClass();
    void ordinalSuffix();
    void periodInWords_data();
    void periodInWords();
    void dateInWords_data();
    void dateInWords();
    void yearInWords_data();
    void yearInWords();
    void numberInWords_data();
    void numberInWords();
    void numbersAgainstReference_data();
    void numbersAgainstReference();
    void triadInWords();
    void timeInWords_data();
    void timeInWords();
    void padNumber_data();
    void padNumber();
    void monthNamesAndZero();
    void functionTable();
    void withoutTranslator();

private:
    // Owned here so that it outlives the single slots. A TextFunc is made without any reference to
    // it, yet its words depend on this object being alive, as withoutTranslator shows.
    std::unique_ptr<Translator> translator;
};

void tst_TextFunc::initTestCase()
{
    // The default locale is process-wide. Rows such as "2,5" and the grouped "234,56" are written
    // for its comma and would depend on the machine without this line.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    translator = std::make_unique<Translator>(QStringLiteral("ru"));
    translator->setupLanguages();
}

void tst_TextFunc::cleanupTestCase()
{
    translator.reset();
    // Sets the C locale rather than bringing back the one in force before initTestCase.
    QLocale::setDefault(QLocale::c());
}

void tst_TextFunc::pluralClass_data()
{
    // The column type must match both the type streamed into a row and the one named in QFETCH.
    // That is why plain literals are wrapped in qint64() below.
    QTest::addColumn<qint64>("number");
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("expected");

    // Zero has a class of its own in Russian, apart from the 5 that 11 and 112 get.
    QTest::newRow("0") << qint64(0) << "ru" << 0;
    QTest::newRow("1") << qint64(1) << "ru" << 1;
    QTest::newRow("4 takes the 234 form") << qint64(4) << "ru" << 4;
    QTest::newRow("11") << qint64(11) << "ru" << 5;
    QTest::newRow("21") << qint64(21) << "ru" << 1;
    // The last two digits decide first: 112 leaves 12, which belongs with 11 in class 5. Its last
    // digit 2 alone would have put it in class 4.
    QTest::newRow("112") << qint64(112) << "ru" << 5;
    QTest::newRow("101") << qint64(101) << "ru" << 1;
    // In C++ -21 % 10 is -1, so the sign has to be dropped before the last digit is looked at. 21
    // then gives class 1.
    QTest::newRow("negative by magnitude") << qint64(-21) << "ru" << 1;
    // The numbers are codes per language, not a shared scale: one is 0 here but 1 in English, and
    // two is 5 here.
    QTest::newRow("es2 one") << qint64(1) << "es2" << 0;
    QTest::newRow("es2 two") << qint64(2) << "es2" << 5;
    QTest::newRow("en one") << qint64(1) << "en" << 1;
    // English looks at the whole number, so 21 is not singular although it ends in 1. Russian
    // gives 21 class 1.
    QTest::newRow("en 21 is plural") << qint64(21) << "en" << 0;
}

void tst_TextFunc::pluralClass()
{
    QFETCH(qint64, number);
    QFETCH(QString, language);
    QFETCH(int, expected);
    QCOMPARE(TextFunc::pluralClass(number, language), expected);
}

void tst_TextFunc::ordinalSuffix()
{
    // Entry n - 1 belongs to day n. 11, 12 and 13 take "th" in spite of their last digits, while
    // 21, 22 and 23 go back to "st", "nd" and "rd". The last entry, for 32, lies past any month
    // and falls back to "th" instead of "nd".
    const QStringList expected = {"st", "nd", "rd", "th", "th", "th", "th", "th", "th", "th", "th",
                                  "th", "th", "th", "th", "th", "th", "th", "th", "th", "st", "nd",
                                  "rd", "th", "th", "th", "th", "th", "th", "th", "st", "th"};
    for (uint day = 1; day <= 32; ++day)
        QCOMPARE(TextFunc::ordinalSuffix(day), expected.at(int(day) - 1));
}

// The mode decides which parts are written and what a zero becomes. Mode 1 leaves out zero parts,
// mode 3 writes days even when they are 0, mode 2 writes zero years, and mode 4 leaves out the
// days.
void tst_TextFunc::periodInWords_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("years");
    QTest::addColumn<int>("months");
    QTest::addColumn<qint64>("days");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("expected");

    QTest::newRow("ru full") << "ru" << 1 << 2 << qint64(5) << 1 << text("1 год 2 месяца 5 дней");
    // Each noun follows its own count: 5 takes "лет", 11 takes "месяцев", and 21 takes the
    // singular "день".
    QTest::newRow("ru plural forms")
        << "ru" << 5 << 11 << qint64(21) << 1 << text("5 лет 11 месяцев 21 день");
    // Days are not converted into months or years, so 430 stays 430.
    QTest::newRow("ru days only") << "ru" << 0 << 0 << qint64(430) << 3 << text("430 дней");
    QTest::newRow("ru zero days in mode 3") << "ru" << 0 << 0 << qint64(0) << 3 << text("0 дней");
    // An empty period gives empty text in mode 1, unlike the "0 дней" of mode 3. QString compares
    // null and empty as equal, so the row accepts either.
    QTest::newRow("ru zero period") << "ru" << 0 << 0 << qint64(0) << 1 << QString();
    QTest::newRow("ru zero years in mode 2") << "ru" << 0 << 0 << qint64(0) << 2 << text("0 лет");
    QTest::newRow("ru mode 4 drops days") << "ru" << 0 << 3 << qint64(12) << 4 << text("3 месяца");
    // Twelve days hold no whole month, and with the days dropped nothing is left to write.
    QTest::newRow("ru mode 4 under a month") << "ru" << 0 << 0 << qint64(12) << 4 << QString();
    QTest::newRow("en full") << "en" << 1 << 2 << qint64(5) << 1 << text("1 year 2 months 5 days");
    QTest::newRow("en 21 days") << "en" << 0 << 0 << qint64(21) << 3 << text("21 days");
    // An empty language stands for the current one, which is Russian because of the Translator
    // made in initTestCase.
    QTest::newRow("current language") << "" << 2 << 0 << qint64(0) << 1 << text("2 года");
}

void tst_TextFunc::periodInWords()
{
    QFETCH(QString, language);
    QFETCH(int, years);
    QFETCH(int, months);
    QFETCH(qint64, days);
    QFETCH(int, mode);
    QFETCH(QString, expected);
    TextFunc words;
    QCOMPARE(words.periodInWords(language, years, months, days, mode), expected);
}

// The date goes in as text with its format. With inWords false a language pattern with digits is
// filled in; with inWords true Russian spells out day and year, while English keeps digits and
// adds a suffix to the day.
void tst_TextFunc::dateInWords_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("date");
    QTest::addColumn<bool>("inWords");
    QTest::addColumn<bool>("genitive");
    QTest::addColumn<QString>("expected");

    // The day loses its leading zero: "03" becomes 3.
    QTest::newRow("ru pattern") << "ru"
                                << "03.09.2020" << false << false << text("3 сентября 2020 г.");
    QTest::newRow("en pattern") << "en"
                                << "03.09.2020" << false << false << text("September 3, 2020.");
    QTest::newRow("ru in words") << "ru"
                                 << "03.09.2026" << true << false
                                 << text("Третье сентября две тысячи двадцать шестого года");
    // The genitive flag changes the day alone, "Третье" to "Третьего". The month and the year are
    // in the genitive in both rows.
    QTest::newRow("ru in words genitive")
        << "ru"
        << "03.09.2026" << true << true
        << text("Третьего сентября две тысячи двадцать шестого года");
    // In a compound day only the last word is an ordinal: 31 is "Тридцать первое". The year 2000
    // is one word, not "две тысячи" with an ending.
    QTest::newRow("ru year 2000") << "ru"
                                  << "31.12.2000" << true << false
                                  << text("Тридцать первое декабря двухтысячного года");
    QTest::newRow("ru in words 1900")
        << "ru"
        << "20.10.1900" << true << false << text("Двадцатое октября одна тысяча девятисотого года");
    QTest::newRow("en 1st") << "en"
                            << "01.09.2020" << true << false << text("1st day of September, 2020");
    QTest::newRow("en 2nd") << "en"
                            << "02.09.2020" << true << false << text("2nd day of September, 2020");
    QTest::newRow("en 3rd") << "en"
                            << "03.09.2020" << true << false << text("3rd day of September, 2020");
    // 11 ends in 1 but takes "th", the same exception that ordinalSuffix checks.
    QTest::newRow("en 11th") << "en"
                             << "11.09.2020" << true << false
                             << text("11th day of September, 2020");
    QTest::newRow("en 22nd") << "en"
                             << "22.09.2020" << true << false
                             << text("22nd day of September, 2020");
    // The text fits the format, but February has no 31st day. The result is empty, not a date
    // moved into March.
    QTest::newRow("invalid date") << "ru"
                                  << "31.02.2020" << false << false << QString();
    QTest::newRow("invalid date in words") << "ru"
                                           << "31.02.2020" << true << false << QString();
}

void tst_TextFunc::dateInWords()
{
    QFETCH(QString, language);
    QFETCH(QString, date);
    QFETCH(bool, inWords);
    QFETCH(bool, genitive);
    QFETCH(QString, expected);
    TextFunc words;
    QCOMPARE(words.dateInWords(language, date, QStringLiteral("dd.MM.yyyy"), inWords, genitive),
             expected);
}

// Expected years are in the genitive, as they stand before "года" in dateInWords. Everything
// before the last word stays a cardinal, so 1999 ends in "девяносто девятого".
void tst_TextFunc::yearInWords_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<QString>("expected");

    QTest::newRow("2000") << 2000 << text("двухтысячного");
    QTest::newRow("2019") << 2019 << text("две тысячи девятнадцатого");
    QTest::newRow("1999") << 1999 << text("одна тысяча девятьсот девяносто девятого");
    QTest::newRow("2020") << 2020 << text("две тысячи двадцатого");
    // The thousands stay cardinal and the hundred becomes the ordinal: 2100 is 2 thousand and 100,
    // "две тысячи" and "сотого".
    QTest::newRow("2100") << 2100 << text("две тысячи сотого");
    // Only the last word is an ordinal when the hundreds are followed by 1 to 19.
    QTest::newRow("1905") << 1905 << text("одна тысяча девятьсот пятого");
    QTest::newRow("1500") << 1500 << text("одна тысяча пятисотого");
    QTest::newRow("1600") << 1600 << text("одна тысяча шестисотого");
    QTest::newRow("1700") << 1700 << text("одна тысяча семисотого");
    QTest::newRow("1800") << 1800 << text("одна тысяча восьмисотого");
    QTest::newRow("1900") << 1900 << text("одна тысяча девятисотого");
    QTest::newRow("2111") << 2111 << text("две тысячи сто одиннадцатого");
}

void tst_TextFunc::yearInWords()
{
    QFETCH(int, year);
    QFETCH(QString, expected);
    TextFunc words;
    const QString result = words.yearInWords(QStringLiteral("ru"), year);
    // The leading space is part of the result. It is checked on its own because simplified() below
    // strips it before the comparison.
    QVERIFY(result.startsWith(QLatin1Char(' ')));
    QCOMPARE(result.simplified(), expected);
}

void tst_TextFunc::numberInWords_data()
{
    // The id column is an int, so each enumerator is cast; streaming the enum itself would not
    // match the column's type.
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("capitalise");
    QTest::addColumn<QString>("expected");

    using T = TextFunc;
    QTest::newRow("NumW 21") << int(T::NumW) << "ru"
                             << "21" << false << text("двадцать один");
    QTest::newRow("NumW capitalised") << int(T::NumW) << "ru"
                                      << "21" << true << text("Двадцать один");
    // NumW2 differs from NumW in gender: 21 ends in the feminine "одна" instead of "один".
    QTest::newRow("NumW2 21") << int(T::NumW2) << "ru"
                              << "21" << false << text("двадцать одна");
    QTest::newRow("NumW 0") << int(T::NumW) << "ru"
                            << "0" << false << text("ноль");
    QTest::newRow("NumW negative") << int(T::NumW) << "ru"
                                   << "-21" << false << text("минус двадцать один");
    QTest::newRow("NumW thousands") << int(T::NumW) << "ru"
                                    << "2021" << false << text("две тысячи двадцать один");
    // The digits split into 1, 000 and 005. An empty group of thousands is skipped whole, without
    // leaving a stray "тысяч".
    QTest::newRow("NumW millions, empty thousands")
        << int(T::NumW) << "ru"
        << "1000005" << false << text("один миллион пять");
    QTest::newRow("NumW beyond 32 bits") << int(T::NumW) << "ru"
                                         << "5000000000" << false << text("пять миллиардов");
    QTest::newRow("NumW beyond a thousand billions")
        << int(T::NumW) << "ru"
        << "1234567890123" << false
        << text("один триллион двести тридцать четыре миллиарда пятьсот шестьдесят семь "
                "миллионов восемьсот девяносто тысяч сто двадцать три");
    // This is 2^63 - 1, the top of the signed 64-bit range. It also puts a non-zero group at every
    // scale from quintillions down.
    QTest::newRow("NumW largest whole part")
        << int(T::NumW) << "ru"
        << "9223372036854775807" << false
        << text("девять квинтиллионов двести двадцать три квадриллиона триста семьдесят два "
                "триллиона тридцать шесть миллиардов восемьсот пятьдесят четыре миллиона "
                "семьсот семьдесят пять тысяч восемьсот семь");
    // This is -2^63, whose magnitude is one more than a signed 64-bit integer can hold. Negating
    // it in that type would overflow, so the sign and the magnitude need separate care.
    QTest::newRow("NumW smallest whole part")
        << int(T::NumW) << "en"
        << "-9223372036854775808" << false
        << text("minus nine quintillion two hundred and twenty three quadrillion three hundred "
                "and seventy two trillion thirty six billion eight hundred and fifty four "
                "million seven hundred and seventy five thousand eight hundred and eight");
    QTest::newRow("NumW beyond 64 bits reads as zero")
        << int(T::NumW) << "ru"
        << "9223372036854775808" << false << text("ноль");
    QTest::newRow("MoneyW trillions")
        << int(T::MoneyW) << "ru"
        << "2000000000000" << false << text("два триллиона рублей 00 коп.");
    // The number of decimals picks the noun: one digit gives tenths here, two give hundredths in
    // the next row. The comma comes from the locale, and the point is accepted as well.
    QTest::newRow("NumW3 tenths") << int(T::NumW3) << "ru"
                                  << "2,5" << false << text("две целые пять десятых");
    QTest::newRow("NumW3 hundredths of zero")
        << int(T::NumW3) << "ru"
        << "0.25" << false << text("ноль целых двадцать пять сотых");
    QTest::newRow("NumW3 long fraction") << int(T::NumW3) << "ru"
                                         << "1.125" << false << text("одна целая");
    // The fraction is read as hundredths, so .5 means 50 kopecks and not 5.
    QTest::newRow("MoneyW 2.5") << int(T::MoneyW) << "ru"
                                << "2.5" << false << text("два рубля 50 коп.");
    QTest::newRow("MoneyW locale separator") << int(T::MoneyW) << "ru"
                                             << "2,5" << false << text("два рубля 50 коп.");
    QTest::newRow("MoneyW 0") << int(T::MoneyW) << "ru"
                              << "0" << false << text("ноль рублей 00 коп.");
    // The whole part is 0, which as an integer has no sign. The minus must therefore be taken from
    // the full value, or it would be lost.
    QTest::newRow("MoneyW negative below one")
        << int(T::MoneyW) << "ru"
        << "-0.5" << false << text("минус ноль рублей 50 коп.");
    QTest::newRow("MoneyW thousand") << int(T::MoneyW) << "ru"
                                     << "1000" << true << text("Одна тысяча рублей 00 коп.");
    QTest::newRow("MoneyW large amount")
        << int(T::MoneyW) << "ru"
        << "3000000000.99" << false << text("три миллиарда рублей 99 коп.");
    QTest::newRow("MoneyW2 cents in words")
        << int(T::MoneyW2) << "ru"
        << "2.50" << false << text("два рубля пятьдесят копеек");
    // The two nouns differ in gender, so the same count 1 is "один" before "рубль" and "одна"
    // before "копейка".
    QTest::newRow("MoneyW2 one kopeck") << int(T::MoneyW2) << "ru"
                                        << "1.01" << false << text("один рубль одна копейка");
    QTest::newRow("MoneyW2 no cents") << int(T::MoneyW2) << "ru"
                                      << "3" << false << text("три рубля ноль копеек");
    // Only the thousands are joined by the no-break space; the spaces around "руб." and "коп." are
    // ordinary ones.
    QTest::newRow("Money") << int(T::Money) << "ru"
                           << "1234.5" << false << text("1") + nbsp + text("234 руб. 50 коп.");
    QTest::newRow("Money keeps the sign") << int(T::Money) << "ru"
                                          << "-5" << false << text("-5 руб. 00 коп.");
    QTest::newRow("Group keeps two decimals")
        << int(T::Group) << "ru"
        << "1234.56" << false << text("1") + nbsp + text("234,56");
    QTest::newRow("Euro") << int(T::Euro) << "ru"
                          << "5" << false << text("5 €");
    QTest::newRow("EuroW") << int(T::EuroW) << "ru"
                           << "21.5" << false << text("двадцать один евро 50 центов");
    QTest::newRow("EuroW2") << int(T::EuroW2) << "ru"
                            << "1.01" << false << text("один евро один цент");
    QTest::newRow("EuroW2 zero") << int(T::EuroW2) << "ru"
                                 << "0" << false << text("ноль евро ноль центов");
    QTest::newRow("currency") << int(T::Currency) << "ru"
                              << "2" << false << text("рубля");
    // The noun agrees with the hundredths, here 1, and ignores the whole part 2. The Currency row
    // above does the opposite.
    QTest::newRow("coin") << int(T::Coin) << "ru"
                          << "2.01" << false << text("копейка");
    QTest::newRow("Fill writes no words") << int(T::Fill) << "ru"
                                          << "5" << false << QString();
    // Text without a digit gives an empty result, so it can be told apart from a real 0, which
    // reads "ноль".
    QTest::newRow("no number") << int(T::NumW) << "ru"
                               << "." << false << QString();
    QTest::newRow("en hundred and five") << int(T::NumW) << "en"
                                         << "105" << false << text("one hundred and five");
    QTest::newRow("en twenty one") << int(T::NumW) << "en"
                                   << "21" << false << text("twenty one");
    QTest::newRow("en money in words") << int(T::MoneyW2) << "en"
                                       << "1.01" << false << text("one dollar one cent");
    QTest::newRow("en plural amount") << int(T::MoneyW) << "en"
                                      << "21" << false << text("twenty one dollars 00 cents.");
    // English plurals follow the whole count, not the Russian classes of its last digits.
    QTest::newRow("en one cent in digits") << int(T::MoneyW) << "en"
                                           << "1.01" << false << text("one dollar 01 cent.");
    QTest::newRow("en twenty one cents in digits")
        << int(T::MoneyW) << "en"
        << "1.21" << false << text("one dollar 21 cents.");
    // "and" joins a hundred to what follows it inside one group of three digits, as in 105. The
    // last group of 1001 has no hundreds, so the word does not appear.
    QTest::newRow("en thousand and one dollars")
        << int(T::MoneyW2) << "en"
        << "1001.01" << false << text("one thousand one dollars one cent");
    QTest::newRow("en twenty one cents in words")
        << int(T::MoneyW2) << "en"
        << "101.21" << false << text("one hundred and one dollars twenty one cents");
    // The English pattern puts the sign first and the cents as two digits with their own noun,
    // with no decimal point. 5.01 thus ends in "01 cent" and 5.02 in "02 cents".
    QTest::newRow("en money pattern one cent") << int(T::Money) << "en"
                                               << "5.01" << false << text("$ 5 01 cent");
    QTest::newRow("en money pattern cents") << int(T::Money) << "en"
                                            << "5.02" << false << text("$ 5 02 cents");
    QTest::newRow("en euros") << int(T::EuroW2) << "en"
                              << "1001.01" << false << text("one thousand one euros one cent");
    // The Russian abbreviation "коп." stays the same for any count, while "рубль" still follows
    // the 21.
    QTest::newRow("ru one kopeck in digits")
        << int(T::MoneyW) << "ru"
        << "21.01" << false << text("двадцать один рубль 01 коп.");
}

void tst_TextFunc::numberInWords()
{
    QFETCH(int, id);
    QFETCH(QString, language);
    QFETCH(QString, value);
    QFETCH(bool, capitalise);
    QFETCH(QString, expected);
    TextFunc words;
    QCOMPARE(words.numberInWords(id, language, value, capitalise), expected);
}

// Whole numbers up to the largest 64-bit one, in both languages, against the reference words
// of tests/fixtures/words (made from num2words by the generator beside them).
void tst_TextFunc::numbersAgainstReference_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    const QList<QStringList> rows = numberWordRows(QStringLiteral("number"));
    // A row holds the language, the digits and the expected words, in that order. The first two
    // form the row's name, so a failure shows which number it was.
    for (const QStringList &row : rows)
        QTest::addRow("%s %s", qPrintable(row.at(0)), qPrintable(row.at(1)))
            << row.at(0) << row.at(1) << row.at(2);
    // Makes a missing or cut-down fixture fail here instead of passing with few rows.
    QVERIFY(rows.size() > 300);
}

void tst_TextFunc::numbersAgainstReference()
{
    QFETCH(QString, language);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    TextFunc words;
    QCOMPARE(words.numberInWords(TextFunc::NumW, language, value, false), expected);
}

// Checks one group of three digits with its unit. The results are simplified first, so these
// checks say nothing about surrounding spaces.
void tst_TextFunc::triadInWords()
{
    TextFunc words;
    const QString ru = QStringLiteral("ru");
    QCOMPARE(words.triadInWords(ru, 21, TextFunc::Thousands, false, false).simplified(),
             text("двадцать одна тысяча"));
    QCOMPARE(words.triadInWords(ru, 2, TextFunc::Millions, false, false).simplified(),
             text("два миллиона"));
    // A zero count of the minor unit is spelled out, while a zero group of the major unit just
    // below gives the noun alone. The noun alone is what an amount such as two trillion needs
    // after its last empty group: "два триллиона рублей".
    QCOMPARE(words.triadInWords(ru, 0, TextFunc::MinorCurrency, false, false).simplified(),
             text("ноль копеек"));
    QCOMPARE(words.triadInWords(ru, 0, TextFunc::MajorCurrency, false, false).simplified(),
             text("рублей"));
    QCOMPARE(words.triadInWords(ru, 11, TextFunc::EuroUnit, false, false).simplified(),
             text("одиннадцать евро"));
    // The fourth argument turns the last word into a genitive ordinal, as years need; "триста
    // сорок" stays cardinal.
    QCOMPARE(words.triadInWords(ru, 342, TextFunc::NoUnit, true, false).simplified(),
             text("триста сорок второго"));
}

void tst_TextFunc::timeInWords_data()
{
    QTest::addColumn<QString>("time");
    QTest::addColumn<bool>("genitive");
    QTest::addColumn<QString>("expected");

    QTest::newRow("with colon") << "10:05" << false << text("10 часов 05 мин.");
    QTest::newRow("without colon") << "1005" << false << text("10 часов 05 мин.");
    // The hour keeps its leading zero, yet the noun follows its value 1.
    QTest::newRow("one hour") << "01:30" << false << text("01 час 30 мин.");
    // The genitive changes the noun of the hours, "часа" instead of "час" for 21. The abbreviated
    // minutes have no form to change.
    QTest::newRow("genitive") << "21:00" << true << text("21 часа 00 мин.");
    QTest::newRow("invalid hour") << "25:00" << false << QString();
    QTest::newRow("not a time") << "abc" << false << QString();
}

void tst_TextFunc::timeInWords()
{
    QFETCH(QString, time);
    QFETCH(bool, genitive);
    QFETCH(QString, expected);
    TextFunc words;
    QCOMPARE(words.timeInWords(QStringLiteral("ru"), time, genitive), expected);
}

void tst_TextFunc::padNumber_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("expected");

    QTest::newRow("wide enough") << "12" << 2 << "12";
    QTest::newRow("padded") << "5" << 3 << "005";
    // The fraction is cut off, not rounded: 7,5 becomes 7 and then fills up to four characters.
    QTest::newRow("locale decimal separator") << "7,5" << 4 << "0007";
    QTest::newRow("fixed decimal point") << "7.5" << 4 << "0007";
    // The minus counts towards the width and stays in front of the zeros, so width 4 leaves three
    // digits.
    QTest::newRow("negative") << "-5" << 4 << "-005";
    QTest::newRow("beyond 32 bits") << "5000000000" << 12 << "005000000000";
    QTest::newRow("no number") << "." << 3 << "";
}

void tst_TextFunc::padNumber()
{
    QFETCH(QString, value);
    QFETCH(int, width);
    QFETCH(QString, expected);
    QCOMPARE(TextFunc::padNumber(value, width), expected);
}

void tst_TextFunc::monthNamesAndZero()
{
    TextFunc words;
    const QString ru = QStringLiteral("ru");
    QCOMPARE(words.monthName(ru, 1), text("Январь"));
    QCOMPARE(words.monthNameGenitive(ru, 9), text("сентября"));
    // Months count from 1 to 12. Numbers just outside, 0 here and 13 below, give empty text
    // instead of reading past the names.
    QCOMPARE(words.monthName(ru, 0), QString());
    QCOMPARE(words.monthNameGenitive(ru, 13), QString());
    QCOMPARE(words.monthNameGenitive(QStringLiteral("en"), 9), text("September"));
    QCOMPARE(words.zeroUnitWords(ru, TextFunc::MajorCurrency), text("ноль рублей"));
    QCOMPARE(words.zeroUnitWords(ru, TextFunc::CentUnit), text("ноль центов"));
    // Zero is followed by a noun for currency and coin units, but a scale such as thousands adds
    // none.
    QCOMPARE(words.zeroUnitWords(ru, TextFunc::Thousands), text("ноль"));
}

void tst_TextFunc::functionTable()
{
    TextFunc words;
    // The keys include the opening bracket, so a name matches only where it is written as a call.
    // The case of the first letter is part of the key: "NumW(" and "numW(" are separate entries
    // with the same function but a different capitalised flag.
    const QHash<QString, TextFuncEntry> table = words.functionTable();
    QCOMPARE(table.value(QStringLiteral("NumW(")).id, int(TextFunc::NumW));
    QVERIFY(table.value(QStringLiteral("NumW(")).capitalised);
    QVERIFY(!table.value(QStringLiteral("numW(")).capitalised);
    // A name without a language suffix leaves the language empty, which means the current one, as
    // in the last row of periodInWords_data.
    QVERIFY(table.value(QStringLiteral("NumW(")).language.isEmpty());
    QCOMPARE(table.value(QStringLiteral("Fill(")).id, int(TextFunc::Fill));

    const TextFuncEntry ru = table.value(QStringLiteral("moneyW_RU("));
    QCOMPARE(ru.id, int(TextFunc::MoneyW));
    QVERIFY(!ru.capitalised);
    QCOMPARE(ru.language, QStringLiteral("ru"));
    // The flag does not simply mirror the first letter: this name starts with a capital and is
    // still not marked.
    QVERIFY(!table.value(QStringLiteral("Money_EN(")).capitalised);
    QVERIFY(table.contains(QStringLiteral("coin_UZL(")));
    // Fill writes no words and so has no variants per language. That is why the count below is 20
    // plain names but 19 for each language, 96 in total.
    QVERIFY(!table.contains(QStringLiteral("Fill_RU(")));
    // 20 common heads and 19 per distinct language (en, ru, uzl, esl).
    QCOMPARE(table.size(), 20 + 19 * 4);
}

void tst_TextFunc::withoutTranslator()
{
    // Without a Translator every word is its key; nothing crashes.
    translator.reset();
    {
        TextFunc words;
        // The key is the stem "years" followed by the plural class, which is 1 for a count of 1.
        // With no table to look it up in, the key itself comes out.
        QCOMPARE(words.periodInWords(QString(), 1, 0, 0, 1), QStringLiteral("1 years1"));
        QCOMPARE(words.numberInWords(TextFunc::NumW, QString(), QStringLiteral("2"), false),
                 QStringLiteral("two"));
    }
    // Puts back the state that initTestCase left, after the inner block has destroyed its
    // TextFunc. A slot added after this one would otherwise get keys instead of words.
    translator = std::make_unique<Translator>(QStringLiteral("ru"));
    translator->setupLanguages();
}

// Starts a QCoreApplication without the GUI part, so the test needs no display. The .moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_TextFunc)
#include "tst_textfunc.moc"
