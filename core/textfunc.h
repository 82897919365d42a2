#pragma once

// Numbers, money, dates, times and periods written in words, in the grammar of a language
// with cases, genders and several plural forms (Russian is fully translated, English partly).
// Every word comes from the Translator's language tables: the object asks for a fixed set of
// keys ("one", "twenty", "thousand234", "JanuaryG", "firstG", ...) and keeps the answers as
// word lists per language. A key a language does not translate comes back as the key.
//
// A TextFunc is built on the stack for one call and belongs to the thread that built it.
// Operations taking a language treat an empty code as the Translator's current language and
// load that language's words on first use.

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

// One entry of the table of template text functions: which function, whether its result
// starts with a capital letter, and its fixed language (empty: the current one).
struct TextFuncEntry
{
    int id = 0;
    bool capitalised = false;
    QString language;
};

class TextFunc : public QObject
{
public:
    // Unit words a group of three digits can carry (argument `unit` of triadInWords).
    enum Unit {
        NoUnit = 0,
        Billions = 1,
        Millions = 2,
        Thousands = 3,
        MajorCurrency = 4, // rubles, dollars
        MinorCurrency = 5, // kopecks, cents
        EuroUnit = 6,
        CentUnit = 7,
        Wholes = 8, // the word after the integer part of a decimal number
        Tenths = 9,
        Hundredths = 10,
        Trillions = 11,
        Quadrillions = 12,
        Quintillions = 13
    };

    // Ids of the text functions (argument `id` of numberInWords).
    enum Function {
        NumW = 0,
        MoneyW = 1,
        MoneyW2 = 2,
        Money = 3,
        Group = 4,
        NumW2 = 6,
        Euro = 7,
        EuroW = 8,
        EuroW2 = 9,
        Fill = 10,
        NumW3 = 11,
        Currency = 12,
        Coin = 13
    };

    explicit TextFunc(QObject *parent = nullptr);
    ~TextFunc() override;

    // Releases the word tables (the destructor calls it).
    void destruct();

    // Fills the word lists of the language from the translation tables.
    void loadWordTables(const QString &language);

    // A period as "<n> <word>" parts joined by a blank. Mode 3: days only; 2: years only;
    // 4: years and months that are not zero; else years, months and days that are not zero.
    QString periodInWords(const QString &language, int years, int months, qint64 days, int mode);

    // The date read with the format, in the language's date pattern ("3 сентября 2020 г.") or
    // in words; empty when the text is no valid date in that format.
    QString dateInWords(const QString &language, const QString &date, const QString &format,
                        bool inWords, bool genitive);

    // Plural class 0 to 5 of a count; forms 2 to 4 share the "234" words. Negative counts are
    // classed by their magnitude.
    static int pluralClass(qint64 number, const QString &language);

    // "st", "nd", "rd" or "th" for an English day number.
    static QString ordinalSuffix(uint day);

    // The year as a genitive ordinal, with a leading blank (" две тысячи девятнадцатого").
    QString yearInWords(const QString &language, int year);

    // Words of a three-digit group (0 to 999) and its unit word, each with a leading blank.
    QString triadInWords(const QString &language, int number, int unit, bool ordinal,
                         bool feminine);

    // The value (text, decimal separator of the locale or ".") written by text function id.
    // The whole part is read as a signed 64-bit number (a text outside that range counts as
    // 0); its words go up to the quintillions (10^18), which cover the whole range: the largest
    // whole part written is 9 223 372 036 854 775 807. English words take English plurals
    // ("one dollar", "one thousand one dollars", "01 cent").
    QString numberInWords(int id, const QString &language, const QString &value, bool capitalise);

    // Head of a template text function ("NumW(", "moneyW_RU(", ...) -> its entry.
    QHash<QString, TextFuncEntry> functionTable();

    // "HHmm" or "HH:mm" as hours and minutes ("10 часов 05 мин."); empty when it is neither.
    QString timeInWords(const QString &language, const QString &time, bool genitive);

    // Month names 1 to 12 (nominative and genitive); empty outside 1 to 12.
    QString monthName(const QString &language, int month);
    QString monthNameGenitive(const QString &language, int month);

    // The integer part of the value padded with leading zeros to width (at most 1024).
    static QString padNumber(const QString &value, int width);

    // The zero word, followed for units 4 to 7 by the unit's form-0 word ("ноль рублей").
    QString zeroUnitWords(const QString &language, int unit);

private:
    enum Table {
        // Six plural forms each; the first ten are the units 1 to 10 in order.
        BillionsTable,
        MillionsTable,
        ThousandsTable,
        MajorTable,
        MinorTable,
        EuroTable,
        CentTable,
        WholesTable,
        TenthsTable,
        HundredthsTable,
        HundredsWords,      // 0 empty, 1..9 "one hundred".."nine hundred"
        TensWords,          // 0, 1 empty, 2..9 "twenty".."ninety"
        UnitsFeminine,      // 0 empty, "oneW", "twoW", "three".."nineteen"
        UnitsWords,         // 0 empty, "one".."nineteen", 20 "zero"
        HundredsOrdinalG,   // 0 empty, "oneHundredG".."nineHundredG"
        TensOrdinalG,       // 0 empty, "tenthG".."ninetiethG"
        OrdinalsGenitive,   // 0 empty, "firstG".."thirty-firstG"
        OrdinalsNominative, // 0 empty, "first".."thirty-first"
        MonthsNominative,   // "January".."December"
        MonthsGenitive,     // "JanuaryG".."DecemberG"
        YearsTable,
        MonthsTable,
        DaysTable,
        HourTable,
        HoursTable,
        TrillionsTable, // six plural forms each, like the billions
        QuadrillionsTable,
        QuintillionsTable,
        TableCount
    };

    QString resolved(const QString &language) const;
    const QVector<QStringList> &wordsOf(const QString &language);
    QString word(const QString &language, Table table, int index);
    QString zeroWord(const QString &language);
    // count: the number the unit word counts (English takes its plural from it).
    QString triadWords(const QString &language, int number, int unit, bool ordinal, bool feminine,
                       bool zero, quint64 count);
    QString centsPattern(const QString &key, const QString &language, int cents);
    static Table unitTable(int unit);
    QString wholeInWords(const QString &language, quint64 number, int unit, bool feminine,
                         bool zero);
    static QString translated(const QString &key, const QString &language);

    QHash<QString, QVector<QStringList>> tables; // language -> the word lists of Table
    QHash<QString, QString> zeroWords;           // language -> the word for zero
    QHash<QString, TextFuncEntry> functions;
};
