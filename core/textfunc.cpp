/*
 * Spells numbers, money amounts, dates, times and periods in the words of a chosen language. Fixed
 * lists of translation keys are translated once per language into word tables, which are loaded on
 * first use and kept until destruct(). A number is cut into groups of three digits; triadWords()
 * words one group, wholeInWords() joins the groups, and numberInWords() parses the text and picks
 * the wording by function id. The helpers put a blank before each word they add and let empty
 * table entries through, so the text-building methods at the end of the path trim or collapse the
 * blanks.
 */
#include "core/textfunc.h"

#include "core/translator.h"

#include <QDate>
#include <QLocale>
#include <QTime>

namespace {

// The list is indexed by plural class 0 to 5. Classes 2, 3 and 4 share one key, so the stem "cent"
// gives cent0, cent1, cent234 three times, and cent5.
QStringList sixForms(const QString &stem)
{
    const QString many = stem + QLatin1String("234");
    return {stem + QLatin1Char('0'), stem + QLatin1Char('1'), many, many, many,
            stem + QLatin1Char('5')};
}

// An empty key stays empty, so the filler at index 0 is not turned into a bare suffix that would
// then be looked up and printed.
QStringList withSuffix(const QStringList &keys, const QString &suffix)
{
    QStringList out;
    for (const QString &key : keys)
        out << (key.isEmpty() ? key : key + suffix);
    return out;
}

// The list starts at "one", so number n sits at index n - 1 here; the tables built from it put an
// empty entry in front to make index and number equal.
const QStringList &unitNames()
{
    static const QStringList names = {
        QStringLiteral("one"),      QStringLiteral("two"),       QStringLiteral("three"),
        QStringLiteral("four"),     QStringLiteral("five"),      QStringLiteral("six"),
        QStringLiteral("seven"),    QStringLiteral("eight"),     QStringLiteral("nine"),
        QStringLiteral("ten"),      QStringLiteral("eleven"),    QStringLiteral("twelve"),
        QStringLiteral("thirteen"), QStringLiteral("fourteen"),  QStringLiteral("fifteen"),
        QStringLiteral("sixteen"),  QStringLiteral("seventeen"), QStringLiteral("eighteen"),
        QStringLiteral("nineteen")};
    return names;
}

// The index is the day of the month: 0 is empty and 1 to 31 are the ordinals. The order of the
// appends matters, because the position is the number.
QStringList ordinalKeys()
{
    QStringList keys = {QString(),
                        QStringLiteral("first"),
                        QStringLiteral("second"),
                        QStringLiteral("third"),
                        QStringLiteral("fourth"),
                        QStringLiteral("fifth"),
                        QStringLiteral("sixth"),
                        QStringLiteral("seventh"),
                        QStringLiteral("eighth"),
                        QStringLiteral("ninth"),
                        QStringLiteral("tenth"),
                        QStringLiteral("eleventh"),
                        QStringLiteral("twelfth"),
                        QStringLiteral("thirteenth"),
                        QStringLiteral("fourteenth"),
                        QStringLiteral("fifteenth"),
                        QStringLiteral("sixteenth"),
                        QStringLiteral("seventeenth"),
                        QStringLiteral("eighteenth"),
                        QStringLiteral("nineteenth"),
                        QStringLiteral("twentieth")};
    // Indexes 21 to 29 are composed from entries 1 to 9 already in the list, so 23 becomes
    // "twenty-third".
    for (int i = 1; i <= 9; ++i)
        keys << QStringLiteral("twenty-") + keys.at(i);
    keys << QStringLiteral("thirtieth") << QStringLiteral("thirty-first");
    return keys;
}

QStringList monthKeys()
{
    return {QStringLiteral("January"), QStringLiteral("February"), QStringLiteral("March"),
            QStringLiteral("April"),   QStringLiteral("May"),      QStringLiteral("June"),
            QStringLiteral("July"),    QStringLiteral("August"),   QStringLiteral("September"),
            QStringLiteral("October"), QStringLiteral("November"), QStringLiteral("December")};
}

// Translation keys of every word table, in table order.
QVector<QStringList> tableKeys()
{
    static const QStringList digits = {
        QStringLiteral("one"),   QStringLiteral("two"),   QStringLiteral("three"),
        QStringLiteral("four"),  QStringLiteral("five"),  QStringLiteral("six"),
        QStringLiteral("seven"), QStringLiteral("eight"), QStringLiteral("nine")};

    // The position of a list here is its Table value, so adding or moving a list means changing
    // that enumeration in step. The first ten lists must also follow the order of the units,
    // because unitTable() computes their position.
    QVector<QStringList> keys;
    for (const char *stem : {"billion", "million", "thousand", "senior", "junior", "euro", "cent",
                             "int", "ten", "hundred"})
        keys << sixForms(QString::fromLatin1(stem));

    // Index 0 is empty, so a number without hundreds adds no word.
    QStringList hundreds = {QString()};
    for (const QString &d : digits)
        hundreds << d + QStringLiteral(" hundred");
    keys << hundreds;

    // Indexed by the tens digit. Entries 0 and 1 are empty because 1 to 19 have their own words in
    // the units tables.
    keys << QStringList{QString(),
                        QString(),
                        QStringLiteral("twenty"),
                        QStringLiteral("thirty"),
                        QStringLiteral("forty"),
                        QStringLiteral("fifty"),
                        QStringLiteral("sixty"),
                        QStringLiteral("seventy"),
                        QStringLiteral("eighty"),
                        QStringLiteral("ninety")};

    // Only one and two have feminine keys of their own; mid(2) continues with "three", which lands
    // at index 3.
    QStringList feminine = {QString(), QStringLiteral("oneW"), QStringLiteral("twoW")};
    feminine << unitNames().mid(2);
    keys << feminine;

    // Indexes 1 to 19 are the number words and index 20 holds "zero", where loadWordTables()
    // fetches it. Index 0 stays empty so that a round number such as 40 gets no units word.
    QStringList units = {QString()};
    units << unitNames() << QStringLiteral("zero");
    keys << units;

    QStringList hundredsOrdinal = {QString()};
    for (const QString &d : digits)
        hundredsOrdinal << d + QStringLiteral("HundredG");
    keys << hundredsOrdinal;

    keys << QStringList{QString(),
                        QStringLiteral("tenthG"),
                        QStringLiteral("twentiethG"),
                        QStringLiteral("thirtiethG"),
                        QStringLiteral("fortiethG"),
                        QStringLiteral("fiftiethG"),
                        QStringLiteral("sixtiethG"),
                        QStringLiteral("seventiethG"),
                        QStringLiteral("eightiethG"),
                        QStringLiteral("ninetiethG")};

    keys << withSuffix(ordinalKeys(), QStringLiteral("G")) << ordinalKeys();
    keys << monthKeys() << withSuffix(monthKeys(), QStringLiteral("G"));
    for (const char *stem :
         {"years", "months", "days", "hour", "hours", "trillion", "quadrillion", "quintillion"})
        keys << sixForms(QString::fromLatin1(stem));
    return keys;
}

// Runs of blanks become one blank.
QString collapseBlanks(QString text)
{
    // One pass only halves a longer run, four blanks becoming two, so the replacement repeats
    // until no pair is left.
    while (text.contains(QLatin1String("  ")))
        text.replace(QLatin1String("  "), QLatin1String(" "));
    return text;
}

QString capitalised(QString text)
{
    if (!text.isEmpty())
        text[0] = text.at(0).toUpper();
    return text;
}

bool isSpanish(const QString &language)
{
    return language == QLatin1String("es2") || language == QLatin1String("es_la");
}

// The value split at the locale's decimal separator (or at "."), empty parts dropped.
QStringList decimalParts(const QString &value)
{
    const QString separator = QLocale().decimalPoint();
    return value.split(value.contains(separator) ? separator : QStringLiteral("."),
                       Qt::SkipEmptyParts);
}

// The constants are 64-bit unsigned, so the products are computed in that width; 10^18 would not
// fit in 32 bits.
constexpr quint64 thousand = 1000;
constexpr quint64 million = 1000 * thousand;
constexpr quint64 billion = 1000 * million;
constexpr quint64 trillion = 1000 * billion;
constexpr quint64 quadrillion = 1000 * trillion;
constexpr quint64 quintillion = 1000 * quadrillion;

} // namespace

// The current language's tables are loaded at once; other languages follow when a word of theirs
// is first asked for.
TextFunc::TextFunc(QObject *parent)
    : QObject(parent)
{
    loadWordTables(resolved(QString()));
}

TextFunc::~TextFunc()
{
    destruct();
}

// Empties the caches but leaves the object usable: wordsOf() and functionTable() fill them again
// on the next call, with the translator's state at that time.
void TextFunc::destruct()
{
    tables.clear();
    zeroWords.clear();
    functions.clear();
}

// Without a Translator the key itself is the result. Empty keys return early, so the filler
// entries of the tables are not looked up.
QString TextFunc::translated(const QString &key, const QString &language)
{
    if (key.isEmpty())
        return key;
    Translator *translator = Translator::instance();
    return translator ? translator->translate(key, language) : key;
}

// An empty language means the translator's current one, or "en" when no Translator exists. The
// tables are stored under the resolved code, so methods that accept an empty language call this
// before using them.
QString TextFunc::resolved(const QString &language) const
{
    if (!language.isEmpty())
        return language;
    Translator *translator = Translator::instance();
    return translator ? translator->currentLanguage() : QStringLiteral("en");
}

// The words are copied per language code, so a later change in the translator's texts does not
// show until destruct() drops them.
void TextFunc::loadWordTables(const QString &language)
{
    static const QVector<QStringList> keys = tableKeys();
    QVector<QStringList> words;
    words.reserve(keys.size());
    for (const QStringList &tableKeys : keys) {
        QStringList list;
        for (const QString &key : tableKeys)
            list << translated(key, language);
        words << list;
    }
    // The units table ends with the word for zero; it is the one zero word of the language.
    zeroWords.insert(language, words.at(UnitsWords).value(20));
    tables.insert(language, words);
}

// The reference points into the cache that destruct() clears, so take the word from it at once and
// do not keep it.
const QVector<QStringList> &TextFunc::wordsOf(const QString &language)
{
    auto it = tables.constFind(language);
    if (it == tables.constEnd()) {
        loadWordTables(language);
        it = tables.constFind(language);
    }
    return it.value();
}

// An index outside the list gives an empty string, which the callers' blank handling absorbs. The
// table value gets no such tolerance and must name an existing list.
QString TextFunc::word(const QString &language, Table table, int index)
{
    return wordsOf(language).at(table).value(index);
}

QString TextFunc::zeroWord(const QString &language)
{
    // Called for its side effect: it loads the language, and with it the zero word read on the
    // next line.
    wordsOf(language);
    return zeroWords.value(language);
}

// Gives the index into a six-form list. Apart from the two languages handled first, the last two
// digits decide: below 20 the number itself counts, capped at 5, and from 20 on the last digit
// does. So 11 and 112 give 5, 21 gives 1, 24 gives 4, and 100 gives 0.
int TextFunc::pluralClass(qint64 number, const QString &language)
{
    // Subtracting in unsigned arithmetic also works for the lowest qint64, whose positive value
    // does not fit in the signed type.
    const quint64 magnitude = number < 0 ? 0 - quint64(number) : quint64(number);
    if (language == QLatin1String("es2"))
        return magnitude == 1 ? 0 : 5;
    // English has one singular: 21 days, not 21 day.
    if (language == QLatin1String("en"))
        return magnitude == 1 ? 1 : 0;
    const int r = int(magnitude % 100);
    return r >= 20 ? qMin(r % 10, 5) : qMin(r, 5);
}

QString TextFunc::ordinalSuffix(uint day)
{
    // The days are listed one by one because 11, 12 and 13 take "th" although they end in 1, 2 and
    // 3.
    switch (day) {
    case 1:
    case 21:
    case 31:
        return QStringLiteral("st");
    case 2:
    case 22:
        return QStringLiteral("nd");
    case 3:
    case 23:
        return QStringLiteral("rd");
    default:
        return QStringLiteral("th");
    }
}

// Modes 2 and 3 give years or days alone, even when the value is 0. Mode 4 joins years and months,
// other modes all three, and both leave out parts that are not positive, so a period of zeros
// gives an empty string.
QString TextFunc::periodInWords(const QString &language, int years, int months, qint64 days,
                                int mode)
{
    const QString lang = resolved(language);
    const QString yearsPart =
        QStringLiteral("%1 %2").arg(years).arg(word(lang, YearsTable, pluralClass(years, lang)));
    // The month count indexes the forms directly, clamped to 0 to 5, so 7 and 11 both take form 5.
    const QString monthsPart =
        QStringLiteral("%1 %2").arg(months).arg(word(lang, MonthsTable, qBound(0, months, 5)));
    const QString daysPart =
        QStringLiteral("%1 %2").arg(days).arg(word(lang, DaysTable, pluralClass(days, lang)));

    QStringList parts;
    switch (mode) {
    case 3:
        parts << daysPart;
        break;
    case 2:
        parts << yearsPart;
        break;
    case 4:
        if (years > 0)
            parts << yearsPart;
        if (months > 0)
            parts << monthsPart;
        break;
    default:
        if (years > 0)
            parts << yearsPart;
        if (months > 0)
            parts << monthsPart;
        if (days > 0)
            parts << daysPart;
        break;
    }
    return parts.join(QLatin1Char(' '));
}

// A date that does not match the format gives an empty string. Otherwise there are three wordings:
// the translated pattern with figures, the English "22nd day of" form, and an ordinal day followed
// by the year in words.
QString TextFunc::dateInWords(const QString &language, const QString &dateText,
                              const QString &format, bool inWords, bool genitive)
{
    const QString lang = resolved(language);
    const QDate date = QDate::fromString(dateText, format);
    if (!date.isValid())
        return {};
    const QString month = monthNameGenitive(lang, date.month());
    if (!inWords)
        return translated(QStringLiteral("%1 %2, %3."), lang)
            .arg(month, QString::number(date.day()), QString::number(date.year()));
    if (lang == QLatin1String("en"))
        return QStringLiteral("%1%2 day of %3, %4")
            .arg(QString::number(date.day()), ordinalSuffix(uint(date.day())), month,
                 QString::number(date.year()));

    const QString day =
        capitalised(word(lang, genitive ? OrdinalsGenitive : OrdinalsNominative, date.day()));
    // No blank is added between month and year because yearInWords() starts with one.
    const QString text = day + QLatin1Char(' ') + month + yearInWords(lang, date.year()) +
                         QLatin1Char(' ') + translated(QStringLiteral("yearG"), lang);
    return collapseBlanks(text);
}

// The thousands are worded as a cardinal and the rest as a genitive ordinal: 1905 gives group 1
// with its thousand word, then 905 with "fifth" as the ordinal. The result starts with a blank and
// may hold doubled ones, which dateInWords() collapses.
QString TextFunc::yearInWords(const QString &language, int year)
{
    const QString lang = resolved(language);
    // For 2000 the remainder is 0 and would add no ordinal word, so the whole year has a key of
    // its own.
    if (year == 2000)
        return QLatin1Char(' ') + translated(QStringLiteral("twoThousandthG"), lang);
    QString text;
    if (year / 1000 != 0)
        text += triadWords(lang, year / 1000, Thousands, false, false, false,
                           quint64(qAbs(year / 1000)));
    text += triadWords(lang, year % 1000, NoUnit, true, false, false, quint64(qAbs(year % 1000)));
    return text;
}

QString TextFunc::triadInWords(const QString &language, int number, int unit, bool ordinal,
                               bool feminine)
{
    return triadWords(resolved(language), number, unit, ordinal, feminine, true,
                      quint64(qAbs(number % 1000)));
}

// The caller must pass a unit that has a table; triadWords() and zeroUnitWords() check the range
// first, since NoUnit has none.
TextFunc::Table TextFunc::unitTable(int unit)
{
    switch (unit) {
    case Trillions:
        return TrillionsTable;
    case Quadrillions:
        return QuadrillionsTable;
    case Quintillions:
        return QuintillionsTable;
    default: // Billions to Hundredths are the first ten tables, in order
        return Table(unit - 1);
    }
}

// Words the last three digits of number, sign dropped, then the unit word if the unit has one. The
// zero flag allows a spoken zero for an empty group, and count is the whole amount, used for the
// English plural. The result starts with a blank when anything was added.
QString TextFunc::triadWords(const QString &lang, int number, int unit, bool ordinal, bool feminine,
                             bool zero, quint64 count)
{
    // The remainder is taken before the sign is turned, so the negation cannot overflow even for
    // the lowest int.
    const int c = number < 0 ? (-(number % 1000)) : number % 1000;
    const int h = c / 100;
    const int r = c % 100;
    const int t = r / 10;
    const int u = r % 10;
    const bool english = lang == QLatin1String("en");
    const bool spanish = isSpanish(lang);
    const bool feminineUnits = feminine || unit == Thousands || unit == MinorCurrency;
    const Table unitsTable = feminineUnits ? UnitsFeminine : UnitsWords;

    QString text;
    auto add = [&text](const QString &w) {
        text += QLatin1Char(' ');
        text += w;
    };

    // An empty group still reaches the unit word below; that is how 1000 in MajorCurrency ends
    // with the currency's name after the thousands.
    if (c == 0) {
        if (zero &&
            (unit == MinorCurrency || unit == Wholes || unit == Tenths || unit == Hundredths))
            add(zeroWord(lang));
    } else if (ordinal) {
        // Only the last spoken word becomes an ordinal: 900 uses the hundreds ordinal, 924 ends
        // with "fourth", and 990 ends with the tens ordinal.
        if (r == 0) {
            add(word(lang, HundredsOrdinalG, h));
        } else if (r <= 19) {
            // 1905: "девятьсот пятого" - only the last word is an ordinal.
            add(word(lang, HundredsWords, h));
            add(word(lang, OrdinalsGenitive, r));
        } else if (u > 0) {
            add(word(lang, HundredsWords, h));
            add(word(lang, TensWords, t));
            add(word(lang, OrdinalsGenitive, u));
        } else {
            add(word(lang, HundredsWords, h));
            add(word(lang, TensOrdinalG, t));
        }
    } else if (english) {
        // "one hundred and five", "twenty one": "and" joins the hundreds to the rest.
        add(word(lang, HundredsWords, h));
        if (h > 0 && r > 0)
            add(translated(QStringLiteral("and"), lang));
        if (r >= 20)
            add(word(lang, TensWords, t));
        add(word(lang, unitsTable, r >= 20 ? u : r));
    } else if (spanish) {
        // Exactly 100 has a short form that the hundreds table does not supply. Below that, 21 to
        // 29 are written as one word from "veinti" and the unit, while 45 is tens, "y" and unit.
        if (c == 100) {
            add(QStringLiteral("cien"));
        } else if (r <= 19) {
            add(word(lang, HundredsWords, h));
            add(word(lang, UnitsWords, r));
        } else if (h == 0 && t == 2) {
            add(u > 0 ? QStringLiteral("veinti") + word(lang, UnitsWords, u)
                      : word(lang, TensWords, t));
        } else {
            add(word(lang, HundredsWords, h));
            add(word(lang, TensWords, t));
            if (u > 0) {
                add(QStringLiteral("y"));
                add(word(lang, UnitsWords, u));
            }
        }
    } else {
        add(word(lang, HundredsWords, h));
        if (r >= 20)
            add(word(lang, TensWords, t));
        // Up to 19 the remainder is a single word, so it is the index itself; from 20 on the tens
        // are already added and only the last digit is left, with 0 giving an empty word.
        add(word(lang, unitsTable, r >= 20 ? u : r));
    }

    if (unit >= Billions && unit <= Quintillions) {
        // The same ladder as the general case of pluralClass(), applied to this group: 12 gives 5
        // and 32 gives 2. EuroUnit departs from it for 10 to 20, so 12 takes form 0 there.
        int form = r >= 20 ? qMin(r % 10, 5) : qMin(r, 5);
        if (unit == EuroUnit && r >= 10 && r <= 20)
            form = 0;
        // English plurals follow the whole count: one dollar, one thousand one dollars.
        if (english)
            form = count == 1 ? 1 : 0;
        const QString unitWord = word(lang, unitTable(unit), form);
        if (spanish && (unit == MinorCurrency || unit == Hundredths))
            text += QStringLiteral(" de ") + unitWord;
        else
            add(unitWord);
    }
    return text;
}

// The unit and the feminine flag apply to the last three digits, while higher groups carry their
// own scale word. For 2005000 the groups are 2 millions and 5 thousands, and the closing call with
// 0 adds just the unit word.
QString TextFunc::wholeInWords(const QString &lang, quint64 n, int unit, bool feminine, bool zero)
{
    // The zero word is put in front here and the triad is called with its zero flag off, so zero
    // is not spoken twice for units such as Wholes.
    if (n == 0)
        return (zero ? QLatin1Char(' ') + zeroWord(lang) : QString()) +
               triadWords(lang, 0, unit, false, feminine, false, 0);
    // Largest first; the quintillions (n < 2^64 < 10^20) are the largest group there is.
    static const struct
    {
        quint64 scale;
        int unit;
    } groups[] = {{quintillion, Quintillions}, {quadrillion, Quadrillions}, {trillion, Trillions},
                  {billion, Billions},         {million, Millions},         {thousand, Thousands}};
    QString text;
    for (const auto &g : groups) {
        // The cast is harmless because the remainder is below 1000. Empty groups are skipped,
        // otherwise 1000000 would also name the thousands.
        const int group = int(n / g.scale % 1000);
        if (group != 0)
            text += triadWords(lang, group, g.unit, false, false, false, quint64(group));
    }
    // The full n goes along as count, so 1001 takes the English plural although its last group is
    // 1.
    text += triadWords(lang, int(n % thousand), unit, false, feminine, false, n);
    return text;
}

// Unlike wholeInWords(), the result has no leading blank, so callers that append it add one
// themselves.
QString TextFunc::zeroUnitWords(const QString &language, int unit)
{
    const QString lang = resolved(language);
    QString text = zeroWord(lang);
    if (unit >= MajorCurrency && unit <= CentUnit)
        text += QLatin1Char(' ') + word(lang, unitTable(unit), 0);
    return text;
}

QString TextFunc::centsPattern(const QString &key, const QString &lang, int cents)
{
    // A language whose singular reads apart ("01 cent.") gives it under the key + "1".
    if (pluralClass(cents, lang) == 1) {
        const QString singularKey = key + QLatin1Char('1');
        // Getting the key back unchanged means there is no text for the singular, and the general
        // pattern is used instead.
        const QString singular = translated(singularKey, lang);
        if (singular != singularKey)
            return singular;
    }
    return translated(key, lang);
}

// The value is split into a whole part, the fraction as a number and the cents as two digits; the
// id then selects the wording. A value without any part, or an id not handled here, gives an empty
// string.
QString TextFunc::numberInWords(int id, const QString &language, const QString &value,
                                bool capitalise)
{
    const QString lang = resolved(language);
    const QStringList parts = decimalParts(value);
    if (parts.isEmpty())
        return {};

    const QString wholeText = parts.at(0).trimmed();
    bool ok = false;
    // A whole part that is no number or exceeds the qint64 range counts as 0.
    qint64 whole = wholeText.toLongLong(&ok);
    if (!ok)
        whole = 0;
    const QString fractionText = parts.size() == 2 ? parts.at(1) : QString();
    qint64 fraction = fractionText.toLongLong(&ok);
    if (!ok || fraction < 0)
        fraction = 0;
    // Cents are digits, not a rounded value: "12.5" gives "50" while fraction stays 5, "12.567"
    // gives "56", and no fraction gives "00".
    QString cents = fractionText.isEmpty()     ? QStringLiteral("00")
                    : fractionText.size() > 2  ? fractionText.left(2)
                    : fractionText.size() == 1 ? fractionText + QLatin1Char('0')
                                               : fractionText;
    int centsValue = cents.toInt(&ok);
    if (!ok || centsValue < 0)
        centsValue = 0;
    // "-0.5" is negative although its whole part reads as 0.
    const bool negative = whole < 0 || (wholeText.startsWith(QLatin1Char('-')) && fraction != 0);
    const quint64 magnitude = whole < 0 ? 0 - quint64(whole) : quint64(whole);

    QString text;
    // Cleared by the cases that write the sign themselves or name just a unit, so that "minus" is
    // not put in front of them.
    bool keepsMinus = true;
    switch (id) {
    case NumW:
    case NumW2:
        text = wholeInWords(lang, magnitude, NoUnit, id == NumW2, true);
        break;
    case NumW3:
        text = wholeInWords(lang, magnitude, Wholes, true, true);
        // One digit is read as tenths and two as hundredths, so "3.25" adds twenty-five
        // hundredths. A longer fraction is not spoken.
        if (fractionText.size() == 1 || fractionText.size() == 2)
            text += wholeInWords(lang, quint64(fraction),
                                 fractionText.size() == 1 ? Tenths : Hundredths, true, true);
        break;
    case Group: {
        keepsMinus = false;
        bool fixed = false;
        // Plain notation with a point is tried first, then the locale's own. The number of
        // decimals follows the input, so "1234.50" keeps both.
        double number = value.toDouble(&fixed);
        if (!fixed)
            number = QLocale().toDouble(value);
        text = QLocale().toString(number, 'f', fractionText.size());
        break;
    }
    case Money:
        keepsMinus = false;
        // The minus is joined to the figures by hand because magnitude is unsigned; this also
        // keeps it for "-0.5", whose whole part is 0.
        text = centsPattern(QStringLiteral("%1 sen. %2 jun."), lang, centsValue)
                   .arg((negative ? QStringLiteral("-") : QString()) +
                            QLocale().toString(qulonglong(magnitude)),
                        cents);
        break;
    case MoneyW:
    case MoneyW2:
        text = magnitude == 0 ? zeroUnitWords(lang, MajorCurrency)
                              : wholeInWords(lang, magnitude, MajorCurrency, false, false);
        if (id == MoneyW)
            text += QLatin1Char(' ') +
                    centsPattern(QStringLiteral("%1 jun."), lang, centsValue).arg(cents);
        else
            text += wholeInWords(lang, quint64(centsValue), MinorCurrency, false, true);
        break;
    case Euro:
        keepsMinus = false;
        text = translated(QStringLiteral("%1 euro"), lang).arg(value);
        break;
    case EuroW:
    case EuroW2:
        text = magnitude == 0 ? zeroUnitWords(lang, EuroUnit)
                              : wholeInWords(lang, magnitude, EuroUnit, false, false);
        if (id == EuroW)
            text += QLatin1Char(' ') + cents + QLatin1Char(' ') +
                    word(lang, CentTable, pluralClass(centsValue, lang));
        else if (centsValue == 0)
            text += QLatin1Char(' ') + zeroUnitWords(lang, CentUnit);
        else
            text += wholeInWords(lang, quint64(centsValue), CentUnit, false, false);
        break;
    case Currency:
        keepsMinus = false;
        // Gives the currency's name without the number. A magnitude of 2^63 turns negative in the
        // cast, but pluralClass() recovers the same magnitude.
        text = word(lang, MajorTable, pluralClass(qint64(magnitude), lang));
        break;
    case Coin:
        keepsMinus = false;
        text = word(lang, MinorTable, pluralClass(fraction, lang));
        break;
    default: // Fill is served by padNumber
        return {};
    }

    if (negative && keepsMinus)
        text = translated(QStringLiteral("minus"), lang) + QLatin1Char(' ') + text;
    // Trimming must come before capitalising, because the wording usually starts with a blank and
    // the first character would otherwise be that blank.
    text = collapseBlanks(text.trimmed());
    return capitalise ? capitalised(text) : text;
}

// Maps the opening text of a template function, bracket included, to its id, its capitalisation
// and its language. The bracket keeps "NumW(" distinct from "NumW2(". The map is kept once built,
// so languages added later appear only after destruct().
QHash<QString, TextFuncEntry> TextFunc::functionTable()
{
    if (!functions.isEmpty())
        return functions;
    struct Head
    {
        const char *head;
        int id;
        bool capitalised;
    };
    static const Head common[] = {
        {"NumW(", NumW, true},          {"numW(", NumW, false},      {"NumW2(", NumW2, true},
        {"numW2(", NumW2, false},       {"NumW3(", NumW3, true},     {"numW3(", NumW3, false},
        {"Group(", Group, false},       {"Money(", Money, true},     {"MoneyW(", MoneyW, true},
        {"moneyW(", MoneyW, false},     {"MoneyW2(", MoneyW2, true}, {"moneyW2(", MoneyW2, false},
        {"Euro(", Euro, true},          {"EuroW(", EuroW, true},     {"euroW(", EuroW, false},
        {"EuroW2(", EuroW2, true},      {"euroW2(", EuroW2, false},  {"Fill(", Fill, false},
        {"currency(", Currency, false}, {"coin(", Coin, false}};
    static const Head perLanguage[] = {
        {"NumW_%1(", NumW, true},       {"numW_%1(", NumW, false},
        {"NumW2_%1(", NumW2, true},     {"numW2_%1(", NumW2, false},
        {"NumW3_%1(", NumW3, true},     {"numW3_%1(", NumW3, false},
        {"Group_%1(", Group, false},    {"Money_%1(", Money, false},
        {"MoneyW_%1(", MoneyW, true},   {"moneyW_%1(", MoneyW, false},
        {"MoneyW2_%1(", MoneyW2, true}, {"moneyW2_%1(", MoneyW2, false},
        {"Euro_%1(", Euro, true},       {"EuroW_%1(", EuroW, true},
        {"euroW_%1(", EuroW, false},    {"EuroW2_%1(", EuroW2, true},
        {"euroW2_%1(", EuroW2, false},  {"currency_%1(", Currency, false},
        {"coin_%1(", Coin, false}};

    // An empty language in the entry stands for the current one, which resolved() fills in when
    // the function runs.
    for (const Head &h : common)
        functions.insert(QString::fromLatin1(h.head), {h.id, h.capitalised, QString()});
    Translator *translator = Translator::instance();
    const QStringList languages = translator ? translator->languageList() : QStringList();
    for (const QString &code : languages) {
        // The code is upper case in the name and lower case in the entry: "ru" gives "NumW_RU("
        // with language "ru".
        for (const Head &h : perLanguage)
            functions.insert(QString::fromLatin1(h.head).arg(code.toUpper()),
                             {h.id, h.capitalised, code.toLower()});
    }
    return functions;
}

// Accepts "0930" as well as "09:30"; other text gives an empty string. Hours and minutes stay as
// two-digit figures, and the hour word follows the plural class of the hour.
QString TextFunc::timeInWords(const QString &language, const QString &text, bool genitive)
{
    const QString lang = resolved(language);
    QTime time = QTime::fromString(text, QStringLiteral("HHmm"));
    if (!time.isValid())
        time = QTime::fromString(text, QStringLiteral("HH:mm"));
    if (!time.isValid())
        return {};
    const QString hours =
        word(lang, genitive ? HoursTable : HourTable, pluralClass(time.hour(), lang));
    return collapseBlanks(QStringLiteral("%1 %2 %3 %4")
                              .arg(time.toString(QStringLiteral("HH")), hours,
                                   time.toString(QStringLiteral("mm")),
                                   translated(QStringLiteral("min."), lang)));
}

// Months count from 1 while the table starts with January at 0; a month outside 1 to 12 gives an
// empty string.
QString TextFunc::monthName(const QString &language, int month)
{
    return word(resolved(language), MonthsNominative, month - 1);
}

QString TextFunc::monthNameGenitive(const QString &language, int month)
{
    return word(resolved(language), MonthsGenitive, month - 1);
}

// A value that already fills the width is returned untouched, fraction included. A shorter one is
// reduced to its whole part and padded with zeros: "7.5" at width 5 gives "00007".
QString TextFunc::padNumber(const QString &value, int width)
{
    // A template asking for a huge width must not make us allocate without bound.
    width = qMin(width, 1024);
    if (value.size() >= width)
        return value;
    const QStringList parts = decimalParts(value);
    if (parts.isEmpty())
        return {};
    const qint64 number = parts.at(0).trimmed().toLongLong();
    // The sign takes one place of the width and stands before the zeros, so "-7" at width 4 gives
    // "-007".
    if (number < 0)
        return QLatin1Char('-') +
               QString::number(0 - quint64(number)).rightJustified(width - 1, QLatin1Char('0'));
    return QString::number(number).rightJustified(width, QLatin1Char('0'));
}
