/*
 * Checks the tables en.lng and ru.lng twice over: as bytes in the source tree, and as the answers
 * Translator gives once its languages are set up. The source tree is found through the environment
 * variable ZIDO_SOURCE_DIR, so initTestCase demands it first. Most checks are data driven: a
 * function ending in _data fills a table of rows, and its namesake runs once for each row. The
 * lookup tests first build a Translator for one language and call setupLanguages, then ask for
 * words. A result equal to its key is read as a missing row wherever a different text is due.
 */
#include "core/translator.h"
#include "tests/support/numberwords.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

// Checks the language tables compiled into the program: their file format and that every word
// the program looks up is there.
class tst_languagetables : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void fileFormat_data();
    void fileFormat();
    void wordsOfTextFunctions();
    void russianRows_data();
    void russianRows();
    void englishRows_data();
    void englishRows();
    void englishShowsNoShortIds_data();
    void englishShowsNoShortIds();
    void numberAndOrdinalRows_data();
    void numberAndOrdinalRows();
    void everyLiteralTextHasARussianRow_data();
    void everyLiteralTextHasARussianRow();

private:
    QByteArray sourceFile(const QString &name);
};

// Reads without the Text flag, so the line ends arrive as they are stored and fileFormat can count
// them. A file that cannot be opened gives an empty array, which the caller has to test for.
QByteArray tst_languagetables::sourceFile(const QString &name)
{
    QFile f(qEnvironmentVariable("ZIDO_SOURCE_DIR") + "/resources/lang/" + name);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

void tst_languagetables::initTestCase()
{
    // Qt Test runs no test function after a failure here. Without the variable the paths would
    // start at the root of the disk, and the scan for literal texts would find nothing and be
    // skipped instead of failing.
    QVERIFY(!qEnvironmentVariableIsEmpty("ZIDO_SOURCE_DIR"));
}

void tst_languagetables::fileFormat_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("sections");
    // The number counts the parts between separator lines, so 3 means two separators in the
    // English table and 4 means three in the Russian one. Adding a section to a table means
    // changing its number here.
    QTest::newRow("en") << "en" << 3;
    QTest::newRow("ru") << "ru" << 4;
}

void tst_languagetables::fileFormat()
{
    QFETCH(QString, language);
    QFETCH(int, sections);
    const QByteArray source = sourceFile(language + ".lng");
    // An empty array stands for a file that is missing or cannot be read, and the checks below
    // would say nothing useful about it.
    QVERIFY(!source.isEmpty());
    QFile res(":/lang/lang/" + language + ".lng");
    Translator init; // registers the resources
    // The path under ":/" is looked up on this open, so the Translator above has to be constructed
    // before it.
    QVERIFY(res.open(QIODevice::ReadOnly));
    // The compiled table must equal the source byte for byte. This catches a program built with an
    // old table, and it lets the format checks below work on the source bytes and still hold for
    // the resource.
    QCOMPARE(res.readAll(), source);

    QVERIFY2(!source.startsWith("\xEF\xBB\xBF"), "byte-order mark");
    QVERIFY(source.endsWith("\r\n"));
    // Finds a bare line feed: "a\nb\r\n" has two "\n" but one "\r\n".
    QCOMPARE(source.count("\n"), source.count("\r\n"));
    // The count above misses a doubled carriage return, because "a\r\r\n" has one "\n" and one
    // "\r\n" and passes it.
    QVERIFY(!source.contains("\r\r"));
    const QString text = QString::fromUtf8(source);
    // fromUtf8 puts U+FFFD in place of bytes it cannot decode, and that character encodes to other
    // bytes than the bad ones, so the way back no longer gives the source.
    QCOMPARE(text.toUtf8(), source); // valid UTF-8

    QStringList lines = text.split("\r\n");
    // The text ends with "\r\n", so the split leaves an empty piece at the end. If it stayed, it
    // would be judged as a row with one part and fail.
    lines.removeLast();
    QSet<QString> keys;
    int separators = 0;
    for (const QString &line : qAsConst(lines)) {
        // A separator is a line of hyphens of whatever length: "---" has 3 hyphens and size 3. An
        // empty line would match too, 0 against 0, so it is kept out here and then fails as a row
        // without a bar.
        if (!line.isEmpty() && line.count('-') == line.size()) {
            ++separators;
            continue;
        }
        const QStringList parts = line.split('|');
        // A row is key, bar, translation. A bar inside either text would give three parts, so
        // neither may hold one.
        QVERIFY2(parts.size() == 2, qPrintable(line));
        QVERIFY2(!parts.at(0).isEmpty() && !parts.at(1).trimmed().isEmpty(), qPrintable(line));
        // Spaces at the ends are refused in the translation but not in the key, since a key has to
        // match the looked-up text exactly.
        QVERIFY2(parts.at(1) == parts.at(1).trimmed(), qPrintable(line));
        // The set is not emptied at a separator, so a key has to be unique in the whole table and
        // not just in its section.
        QVERIFY2(!keys.contains(parts.at(0)), qPrintable("duplicate key " + parts.at(0)));
        keys.insert(parts.at(0));
        // Placeholders must survive translation, each as often as in the key.
        for (int n = 1; n <= 9; ++n) {
            const QString ph = QStringLiteral("%") + QString::number(n);
            // For "%1 sen. %2 jun." against "%1 руб. %2 коп." the counts are 1 and 1 for both %1
            // and %2, and 0 and 0 for the rest. The order may differ, as languages place the
            // values differently.
            QVERIFY2(parts.at(0).count(ph) == parts.at(1).count(ph), qPrintable(line));
        }
    }
    QCOMPARE(separators, sections - 1);
}

// Builds the four keys of a counted word, so "thousand" gives thousand0, thousand1, thousand234
// and thousand5. The endings follow the Russian number forms: тысяча after one, тысячи after two
// to four, тысяч for zero and for five upwards.
static QStringList pluralKeys(const QString &stem)
{
    return {stem + "0", stem + "1", stem + "234", stem + "5"};
}

// Builds by hand the list of keys that wordsOfTextFunctions looks up. Nothing ties it to the code
// that uses the words, so a new word needs an entry here to be checked.
static QStringList textFunctionWords()
{
    QStringList keys;
    // Fifteen stems with four endings make 60 keys. A stem is not always a key of its own: "euro"
    // is one and is added further down.
    for (const char *stem : {"billion", "million", "thousand", "senior", "junior", "euro", "cent",
                             "int", "ten", "hundred", "years", "months", "days", "hour", "hours"})
        keys += pluralKeys(stem);
    // The position of a word is its value, from zero at 0 to nineteen at 19. The loop over the
    // hundreds below relies on this order.
    const QStringList units = {"zero",    "one",     "two",       "three",    "four",
                               "five",    "six",     "seven",     "eight",    "nine",
                               "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                               "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
    keys += units;
    // Russian has feminine forms for one and two, одна and две, which the plain keys "one" and
    // "two" do not give.
    keys << "oneW"
         << "twoW";
    const QStringList tens = {"twenty", "thirty",  "forty",  "fifty",
                              "sixty",  "seventy", "eighty", "ninety"};
    keys += tens;
    // mid(1, 9) takes "one" to "nine" and leaves out "zero". The word "two" gives the keys "two
    // hundred" (двести) and "twoHundredG", so 18 keys are added.
    for (const QString &u : units.mid(1, 9))
        keys << u + " hundred" << u + "HundredG";
    const QStringList ordinals = {
        "first",        "second",         "third",         "fourth",        "fifth",
        "sixth",        "seventh",        "eighth",        "ninth",         "tenth",
        "eleventh",     "twelfth",        "thirteenth",    "fourteenth",    "fifteenth",
        "sixteenth",    "seventeenth",    "eighteenth",    "nineteenth",    "twentieth",
        "twenty-first", "twenty-second",  "twenty-third",  "twenty-fourth", "twenty-fifth",
        "twenty-sixth", "twenty-seventh", "twenty-eighth", "twenty-ninth",  "thirtieth",
        "thirty-first"};
    // The list runs from first to thirty-first, as far as the days of a month go. Both forms are
    // needed in Russian: "first" is первое and "firstG" is первого.
    for (const QString &o : ordinals)
        keys << o << o + "G";
    // Round tens from forty upwards are listed in the G form alone. The entries with % are formats
    // whose placeholders are filled after the lookup.
    for (const char *t : {"fortiethG", "fiftiethG", "sixtiethG", "seventiethG", "eightiethG",
                          "ninetiethG", "twoThousandthG", "yearG", "monthG", "plus", "minus",
                          "min.", "%1 sen. %2 jun.", "%1 jun.", "%1 euro", "%1 %2, %3."})
        keys << t;
    // A month standing alone and a month within a date differ in Russian: "September" is Сентябрь,
    // "SeptemberG" is сентября.
    for (const char *m : {"January", "February", "March", "April", "May", "June", "July", "August",
                          "September", "October", "November", "December"})
        keys << m << QString(m) + "G";
    return keys;
}

void tst_languagetables::wordsOfTextFunctions()
{
    Translator t(QStringLiteral("ru"));
    t.setupLanguages();
    const QStringList keys = textFunctionWords();
    // These two keys are put together from pieces in textFunctionWords. If the joining goes wrong
    // there, the test fails here with a plain cause and not with a list of odd keys.
    QVERIFY(keys.contains("nineHundredG") && keys.contains("one hundred"));
    for (const QString &key : keys) {
        const QString ru = t.translate(key, "ru");
        // A key that comes back unchanged counts as a word without a row. The check with Cyrillic
        // letters then catches a row that was filled with Latin text.
        QVERIFY2(ru != key, qPrintable("no Russian row for " + key));
        // Russian words are written in Cyrillic (the formats keep their placeholders).
        if (!key.contains('%'))
            QVERIFY2(ru.at(0) >= QChar(0x400) && ru.at(0) <= QChar(0x4ff), qPrintable(key));
    }
}

// Spells out the expected Russian for a sample of rows. wordsOfTextFunctions sees that some
// Cyrillic word is there, while these rows also catch a wrong case, gender or number.
void tst_languagetables::russianRows_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("translation");
    QTest::newRow("zero") << "zero"
                          << "ноль";
    QTest::newRow("one") << "one"
                         << "один";
    QTest::newRow("one hundred") << "one hundred"
                                 << "сто";
    QTest::newRow("two hundred") << "two hundred"
                                 << "двести";
    // The feminine forms go with feminine nouns such as тысяча and копейка.
    QTest::newRow("oneW") << "oneW"
                          << "одна";
    QTest::newRow("twoW") << "twoW"
                          << "две";
    QTest::newRow("thousand0") << "thousand0"
                               << "тысяч";
    QTest::newRow("thousand1") << "thousand1"
                               << "тысяча";
    QTest::newRow("thousand234") << "thousand234"
                                 << "тысячи";
    QTest::newRow("senior234") << "senior234"
                               << "рубля";
    QTest::newRow("junior1") << "junior1"
                             << "копейка";
    QTest::newRow("euro5") << "euro5"
                           << "евро";
    QTest::newRow("int1") << "int1"
                          << "целая";
    QTest::newRow("ten234") << "ten234"
                            << "десятые";
    QTest::newRow("hundred5") << "hundred5"
                              << "сотых";
    QTest::newRow("years5") << "years5"
                            << "лет";
    QTest::newRow("months234") << "months234"
                               << "месяца";
    QTest::newRow("days1") << "days1"
                           << "день";
    QTest::newRow("hour234") << "hour234"
                             << "часа";
    // The stems "hour" and "hours" are two sets of forms, not singular and plural. In the second
    // set the word is already часа for one and часов for two to four, so the same ending gives
    // different words in each.
    QTest::newRow("hours1") << "hours1"
                            << "часа";
    QTest::newRow("hours234") << "hours234"
                              << "часов";
    QTest::newRow("January") << "January"
                             << "Январь";
    QTest::newRow("SeptemberG") << "SeptemberG"
                                << "сентября";
    QTest::newRow("first") << "first"
                           << "первое";
    QTest::newRow("third") << "third"
                           << "третье";
    QTest::newRow("twenty-first") << "twenty-first"
                                  << "двадцать первое";
    QTest::newRow("firstG") << "firstG"
                            << "первого";
    QTest::newRow("thirdG") << "thirdG"
                            << "третьего";
    QTest::newRow("twentiethG") << "twentiethG"
                                << "двадцатого";
    QTest::newRow("thirty-firstG") << "thirty-firstG"
                                   << "тридцать первого";
    QTest::newRow("fortiethG") << "fortiethG"
                               << "сорокового";
    QTest::newRow("ninetiethG") << "ninetiethG"
                                << "девяностого";
    QTest::newRow("twoThousandthG") << "twoThousandthG"
                                    << "двухтысячного";
    QTest::newRow("fiveHundredG") << "fiveHundredG"
                                  << "пятисотого";
    QTest::newRow("yearG") << "yearG"
                           << "года";
    QTest::newRow("monthG") << "monthG"
                            << "месяца";
    // A format comes back with its placeholders unfilled, so the expected text holds %1 and %2 as
    // well. The row name is just a label; the lookup uses the key in the first column.
    QTest::newRow("money") << "%1 sen. %2 jun."
                           << "%1 руб. %2 коп.";
    QTest::newRow("cents") << "%1 jun."
                           << "%1 коп.";
    QTest::newRow("euro format") << "%1 euro"
                                 << "%1 €";
    QTest::newRow("euro") << "euro"
                          << "евро";
    QTest::newRow("window text") << "Server projects management"
                                 << "Управление серверными проектами";
    QTest::newRow("Zido versions") << "Zido versions"
                                   << "Версии Зидо";
    QTest::newRow("onM") << "onM"
                         << "включен";
    QTest::newRow("server message") << "Record is locked by %1"
                                    << "Запись заблокирована пользователем %1";
    QTest::newRow("StopN") << "StopN"
                           << "Остановка";
    QTest::newRow("Delete account?") << "Delete account?"
                                     << "Удалить учетную запись?";
    // Said of a folder (папка, feminine), never with the file's pronoun.
    QTest::newRow("a folder's path too long")
        << "it is a folder whose path is longer than %1 bytes, which an archive cannot store"
        << "это папка, и ее путь длиннее %1 байт, а такой путь архив не может сохранить";
    QTest::newRow("a folder's name not UTF-8")
        << "it is a folder whose name is not UTF-8, which an archive cannot store"
        << "это папка, имя которой не в кодировке UTF-8, а такое имя архив не может сохранить";
    QTest::newRow("nothing in a folder packed") << "%1; nothing in it is packed"
                                                << "%1; ничего из нее не упаковано";
    // Said of a folder, a file or a database alike: no pronoun of one of them.
    QTest::newRow("left out of an archive") << "%1 is left out of the archive %2: %3"
                                            << "%1 не входит в архив %2: %3";
    // The compiler joins the neighbouring literals into one key. The lookup needs the exact text,
    // so the space after "then" at the seam has to stay.
    QTest::newRow("access advice")
        << "Let the user %1, who runs the manager, read and write it (chown or chmod), then "
           "Launch the project."
        << "Разрешите пользователю %1, от имени которого работает менеджер, чтение и запись "
           "(chown или chmod), затем запустите проект.";
}

void tst_languagetables::russianRows()
{
    QFETCH(QString, key);
    QFETCH(QString, translation);
    // tr is static and takes no language, so it answers by what this object has set up.
    // Constructing the Translator and calling setupLanguages therefore have to come before the
    // comparison.
    Translator t(QStringLiteral("ru"));
    t.setupLanguages();
    QCOMPARE(Translator::tr(key), translation);
}

// Many keys are ids rather than English words, so the English table has to turn them into readable
// text too. The sample covers ids, plural forms, dates and money.
void tst_languagetables::englishRows_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("translation");
    QTest::newRow("Rainbow") << "Rainbow"
                             << "Rainbow";
    QTest::newRow("onM") << "onM"
                         << "on";
    QTest::newRow("offN") << "offN"
                          << "off";
    QTest::newRow("localW") << "localW"
                            << "local";
    QTest::newRow("UsersG") << "UsersG"
                            << "Users";
    // English has one form for one and another for the rest: years0 gives "years", years1 gives
    // "year", and days234 gives "days".
    QTest::newRow("years0") << "years0"
                            << "years";
    QTest::newRow("years1") << "years1"
                            << "year";
    QTest::newRow("days234") << "days234"
                             << "days";
    QTest::newRow("billion1") << "billion1"
                              << "billion";
    // Words of scale do not take an "s" after a number, so thousand5 is "thousand" while years0 is
    // "years".
    QTest::newRow("thousand5") << "thousand5"
                               << "thousand";
    // The keys "senior" and "junior" name the larger and the smaller unit of money, and the
    // language picks the currency: dollar and cent here, рубль and копейка in the Russian rows.
    QTest::newRow("senior1") << "senior1"
                             << "dollar";
    QTest::newRow("senior234") << "senior234"
                               << "dollars";
    QTest::newRow("junior1") << "junior1"
                             << "cent";
    QTest::newRow("junior0") << "junior0"
                             << "cents";
    // English months do not change within a date, so the G form gives the plain name.
    QTest::newRow("DecemberG") << "DecemberG"
                               << "December";
    QTest::newRow("twentiethG") << "twentiethG"
                                << "twentieth";
    // The hyphen belongs to the key; the text shown has a space in its place.
    QTest::newRow("twenty-firstG") << "twenty-firstG"
                                   << "twenty first";
    QTest::newRow("thirty-firstG") << "thirty-firstG"
                                   << "thirty first";
    QTest::newRow("twoThousandthG") << "twoThousandthG"
                                    << "two thousandth";
    QTest::newRow("nineHundredG") << "nineHundredG"
                                  << "nine hundredth";
    QTest::newRow("DateInwords") << "DateInwords"
                                 << "ДатаПрописью";
    QTest::newRow("money") << "%1 sen. %2 jun."
                           << "$ %1 %2 cents";
    QTest::newRow("cents") << "%1 jun."
                           << "%1 cents.";
    // For ordinary English text the right answer equals the key, so these rows cannot use the
    // unchanged-key test that finds missing Russian rows.
    QTest::newRow("plain text is its own") << "Error"
                                           << "Error";
    QTest::newRow("date pattern kept") << "%1 %2, %3."
                                       << "%1 %2, %3.";
}

void tst_languagetables::englishRows()
{
    QFETCH(QString, key);
    QFETCH(QString, translation);
    Translator t(QStringLiteral("en"));
    t.setupLanguages();
    QCOMPARE(Translator::tr(key), translation);
}

void tst_languagetables::englishShowsNoShortIds_data()
{
    QTest::addColumn<QString>("key");
    for (const char *id : {"CreateN", "StartN", "EditN", "DeleteN", "StopN", "LaunchN", "GeneralN"})
        QTest::newRow(id) << QString(id);
    // Seven stems with four endings give 28 rows, beside the seven ids above.
    for (const char *stem : {"euro", "cent", "int", "ten", "hundred", "hour", "hours"})
        for (const QString &k : pluralKeys(stem))
            QTest::newRow(qPrintable(k)) << k;
}

void tst_languagetables::englishShowsNoShortIds()
{
    QFETCH(QString, key);
    Translator t(QStringLiteral("en"));
    t.setupLanguages();
    const QString en = Translator::tr(key);
    // An id that comes back unchanged would be shown to the user as it stands, "CreateN" for
    // example.
    QVERIFY2(en != key, qPrintable(key));
    // The first character has to be ASCII, so a Russian word in the English table fails. The test
    // for an empty text comes first because at(0) needs a character to read.
    QVERIFY2(!en.isEmpty() && en.at(0).unicode() < 0x80, qPrintable(en));
}

// Every number and ordinal row of both languages against the reference words of
// tests/fixtures/words (made from num2words by the generator beside them).
void tst_languagetables::numberAndOrdinalRows_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    // A row holds the language, the key and the expected words in that order, and has to have at
    // least these three fields, as at(2) reads the third.
    const QList<QStringList> rows = numberWordRows(QStringLiteral("word"));
    for (const QStringList &row : rows)
        QTest::addRow("%s %s", qPrintable(row.at(0)), qPrintable(row.at(1)))
            << row.at(0) << row.at(1) << row.at(2);
    // Guards the test itself: a reference list that is cut short would pass with most of the words
    // unchecked.
    QVERIFY(rows.size() > 200);
}

void tst_languagetables::numberAndOrdinalRows()
{
    QFETCH(QString, language);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    // The language comes from the row, so one test function serves both tables. It also goes to
    // translate below, which takes the language as an argument, unlike tr.
    Translator t(language);
    t.setupLanguages();
    QCOMPARE(t.translate(key, language), expected);
}

// Every text that a source file hands to the translator as a literal, Translator::tr(
// QStringLiteral("...")) with its pieces joined, has a row in the Russian table: a text without
// one shows in English in a Russian window or log. One row per source folder.
void tst_languagetables::everyLiteralTextHasARussianRow_data()
{
    QTest::addColumn<QString>("folder");
    // The folders are named relative to ZIDO_SOURCE_DIR and searched with their subfolders. A new
    // source folder is not checked until it is added here.
    for (const char *folder : {"core", "services", "server", "requests", "ui", "tools", "app"})
        QTest::newRow(folder) << QString::fromLatin1(folder);
}

void tst_languagetables::everyLiteralTextHasARussianRow()
{
    QFETCH(QString, folder);
    Translator t(QStringLiteral("ru"));
    t.setupLanguages();
    // Group 1 takes one or more string literals with blanks or line breaks between them. Inside a
    // literal a backslash takes the next character along, so an escaped quote does not end it. A
    // call that passes a variable does not match and is left out of the check.
    const QRegularExpression call(QStringLiteral(
        R"re(Translator::tr\(\s*QStringLiteral\(((?:\s*"(?:[^"\\]|\\.)*")+)\s*\))re"));
    // Applied to group 1, this takes the inside of one literal at a time. The source text "a " "b"
    // gives the pieces a, with its space, and b, which join to a b, as the compiler would join
    // them.
    const QRegularExpression piece(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
    QStringList missing;
    int texts = 0;
    QDirIterator it(qEnvironmentVariable("ZIDO_SOURCE_DIR") + QLatin1Char('/') + folder,
                    {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(path));
        const QString source = QString::fromUtf8(f.readAll());
        for (auto m = call.globalMatch(source); m.hasNext();) {
            QString text;
            for (auto p = piece.globalMatch(m.next().captured(1)); p.hasNext();)
                text += p.next().captured(1);
            // The file holds the escape as two characters, a backslash and an n, while the running
            // program looks up a real line feed. This and the next line undo the two escapes
            // handled here, so the lookup sees the text the program uses.
            text.replace(QLatin1String("\\n"), QLatin1String("\n"));
            text.replace(QLatin1String("\\\""), QLatin1String("\""));
            ++texts;
            // The texts are gathered and reported together after the loop. A check at this place
            // would stop at the first missing row and hide the others.
            if (Translator::tr(text) == text)
                missing << QStringLiteral("%1: \"%2\"").arg(it.fileName(), text);
        }
    }
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
    // A folder without such a call is shown as skipped, not passed, so a pattern that no longer
    // fits the sources can be noticed.
    if (texts == 0)
        QSKIP("no literal text handed to the translator in this folder");
}

// Starts a QCoreApplication without a GUI, so the test needs no display.
QTEST_GUILESS_MAIN(tst_languagetables)
#include "tst_languagetables.moc"
