/*
 * Looks up texts through Translator and checks what comes back for loaded, missing and unknown
 * languages. While a Translator lives, the static tr goes through it in the current language, and
 * translate takes the language as an argument. setupLanguages has to come first, because only
 * languages in its list get a table; tables other than the current one's are loaded at the first
 * lookup that needs them. Where no translation is found, the key itself is returned, so many
 * checks compare a text with itself. The tests build their own Translator on the stack, which
 * keeps loaded tables from carrying over.
 */
#include "core/translator.h"

#include <QBuffer>
#include <QFile>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

class tst_translator : public QObject
{
    Q_OBJECT
private slots:
    void russianTranslation();
    void missingKeyReturnsKey();
    void languageList();
    void knownLanguagesWithoutTable_data();
    void knownLanguagesWithoutTable();
    void unknownLanguageAddsNoTable();
    void explicitAndEmptyLanguage();
    void placeholderReordering();
    void noInstanceReturnsText();
    void switchingLanguage();
    void readTableRules();
    void concurrentLookupsWhileLoading();
};

void tst_translator::russianTranslation()
{
    Translator t(QStringLiteral("ru"));
    t.setupLanguages();
    QCOMPARE(Translator::tr(QStringLiteral("Error")), QStringLiteral("Ошибка"));
    // A plain literal must reach this translator, not QObject's tr(const char *).
    QCOMPARE(Translator::tr("Error"), QStringLiteral("Ошибка"));
    QCOMPARE(Translator::tr(QStringLiteral("CreateN")), QStringLiteral("Создание"));
    QCOMPARE(Translator::tr(QStringLiteral("JanuaryG")), QStringLiteral("января"));
    QCOMPARE(Translator::tr(QStringLiteral("Zido versions")), QStringLiteral("Версии Зидо"));
}

void tst_translator::missingKeyReturnsKey()
{
    Translator t(QStringLiteral("ru"));
    t.setupLanguages();
    QCOMPARE(Translator::tr(QStringLiteral("No such key at all")),
             QStringLiteral("No such key at all"));
    // Keys are case-sensitive and blanks are part of them.
    QCOMPARE(Translator::tr(QStringLiteral("error")), QStringLiteral("error"));
    QCOMPARE(Translator::tr(QStringLiteral("Error ")), QStringLiteral("Error "));
    // A null text is a key like any other missing one and comes back unchanged.
    QCOMPARE(Translator::tr(QString()), QString());
}

void tst_translator::languageList()
{
    Translator t(QStringLiteral("en"));
    t.setupLanguages();
    // The order counts as well as the content: of the 15 places, index 1 is "ru", 5 is "uzl" and 9
    // is "esl", and the others are filled with "en".
    const QStringList expected = {"en", "ru",  "en", "en", "en", "uzl", "en", "en",
                                  "en", "esl", "en", "en", "en", "en",  "en"};
    QCOMPARE(t.languageList(), expected);
    QVERIFY(t.hasTable(QStringLiteral("en")));
    // Setup loads the table of the current language only; being in the list isn't enough to load
    // "ru".
    QVERIFY(!t.hasTable(QStringLiteral("ru")));
}

void tst_translator::knownLanguagesWithoutTable_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("uzl") << QStringLiteral("uzl");
    QTest::newRow("esl") << QStringLiteral("esl");
}

void tst_translator::knownLanguagesWithoutTable()
{
    QFETCH(QString, language);
    Translator t(language);
    t.setupLanguages();
    // The empty table is kept, so the missing file is not looked for again.
    QVERIFY(t.hasTable(language));
    QCOMPARE(Translator::tr(QStringLiteral("Error")), QStringLiteral("Error"));
    // Asks again with the language named, so both ways of looking up meet the empty table and fall
    // back to the key.
    QCOMPARE(t.translate(QStringLiteral("Error"), language), QStringLiteral("Error"));
    QVERIFY(t.hasTable(language));
}

void tst_translator::unknownLanguageAddsNoTable()
{
    Translator t(QStringLiteral("en"));
    t.setupLanguages();
    // "de" isn't in the list, so the key comes back and no table is stored. Otherwise each made-up
    // language name would leave an entry behind.
    QCOMPARE(t.translate(QStringLiteral("Error"), QStringLiteral("de")), QStringLiteral("Error"));
    QVERIFY(!t.hasTable(QStringLiteral("de")));
    // Exact, case-sensitive comparison with the list.
    QCOMPARE(t.translate(QStringLiteral("Error"), QStringLiteral("RU")), QStringLiteral("Error"));
    QVERIFY(!t.hasTable(QStringLiteral("RU")));

    // Before setupLanguages the list is empty: nothing is known, nothing loads.
    Translator fresh(QStringLiteral("ru"));
    QCOMPARE(Translator::tr(QStringLiteral("Error")), QStringLiteral("Error"));
    // Naming a language in the constructor loads nothing by itself, not even for "ru", which has a
    // table.
    QVERIFY(!fresh.hasTable(QStringLiteral("ru")));
}

void tst_translator::explicitAndEmptyLanguage()
{
    Translator t(QStringLiteral("en"));
    t.setupLanguages();
    // Asks for a language other than the current one, which loads its table on demand.
    QCOMPARE(t.translate(QStringLiteral("Error"), QStringLiteral("ru")), QStringLiteral("Ошибка"));
    QVERIFY(t.hasTable(QStringLiteral("ru")));
    // An empty language means the current one, still "en" although "ru" was used just before.
    QCOMPARE(t.translate(QStringLiteral("Error"), QString()), QStringLiteral("Error"));
    // The English text differs from its key here, so this proves that the English table was read
    // and the key wasn't merely handed back.
    QCOMPARE(t.translate(QStringLiteral("years1"), QString()), QStringLiteral("year"));
}

void tst_translator::placeholderReordering()
{
    Translator t(QStringLiteral("ru"));
    t.setupLanguages();
    const QString pattern = Translator::tr(QStringLiteral("%1 %2, %3."));
    QCOMPARE(pattern, QStringLiteral("%2 %1 %3 г."));
    // arg fills the lowest-numbered marker left, so callers pass month, day, year in that order
    // for any language. "%2 %1 %3 г." becomes "%2 сентября %3 г.", then "3 сентября %3 г.", and
    // last the year goes in.
    QCOMPARE(pattern.arg(QStringLiteral("сентября")).arg(3).arg(2020),
             QStringLiteral("3 сентября 2020 г."));
    QCOMPARE(t.translate(QStringLiteral("%1 %2, %3."), QStringLiteral("en")),
             QStringLiteral("%1 %2, %3."));
}

void tst_translator::noInstanceReturnsText()
{
    {
        // The inner block ends the translator's life, and its destructor must clear the instance
        // pointer, or tr would use a dead object.
        Translator t(QStringLiteral("ru"));
        t.setupLanguages();
        QCOMPARE(Translator::instance(), &t);
    }
    QCOMPARE(Translator::instance(), nullptr);
    QCOMPARE(Translator::tr(QStringLiteral("Error")), QStringLiteral("Error"));
}

void tst_translator::switchingLanguage()
{
    Translator t(QStringLiteral("en"));
    t.setupLanguages();
    QCOMPARE(Translator::tr(QStringLiteral("Error")), QStringLiteral("Error"));
    // Takes effect on a living translator: the next tr uses the Russian table without another
    // setupLanguages.
    t.setCurrentLanguage(QStringLiteral("ru"));
    QCOMPARE(t.currentLanguage(), QStringLiteral("ru"));
    QCOMPARE(Translator::tr(QStringLiteral("Error")), QStringLiteral("Ошибка"));
}

void tst_translator::readTableRules()
{
    // Covers the table format line by line: the text before the separator is the key, kept with
    // its blanks, and the text after it is the value, trimmed at both ends. Lines end in CR LF
    // except the last, which has no line end and must still be read.
    QByteArray text = "Plain|Translated  \r\n"
                      "Trailing |with key blank\r\n"
                      "------------------------------\r\n"
                      "a|b|c\r\n"
                      "no separator\r\n"
                      "\r\n"
                      "Twice|first\r\n"
                      "Twice|second\r\n"
                      "Empty|\r\n"
                      "|no key\r\n"
                      "Слово|  перевод\t\r\n"
                      "Last|no line end";
    QBuffer buffer(&text);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    Translator::Table table;
    Translator::readTable(table, buffer);

    QCOMPARE(table.value("Plain"), QStringLiteral("Translated"));
    QCOMPARE(table.value("Trailing "), QStringLiteral("with key blank"));
    QVERIFY(!table.contains("Trailing"));
    // Of two lines with the same key the later one wins.
    QCOMPARE(table.value("Twice"), QStringLiteral("second"));
    QVERIFY(table.contains("Empty"));
    // The default "x" would come back if the key were absent, so this tells an empty translation
    // from a missing one.
    QCOMPARE(table.value("Empty", "x"), QString());
    QCOMPARE(table.value(""), QStringLiteral("no key"));
    QCOMPARE(table.value(QStringLiteral("Слово")), QStringLiteral("перевод"));
    QCOMPARE(table.value("Last"), QStringLiteral("no line end"));
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        QVERIFY2(!it.key().startsWith("---"), qPrintable(it.key()));
        QVERIFY2(!it.key().contains('\r') && !it.value().contains('\r'), qPrintable(it.key()));
    }
    // Seven keys remain: the dashes, the empty line, the line without a separator and "a|b|c" with
    // two separators add nothing, and "Twice" counts once.
    QCOMPARE(table.size(), 7);
}

void tst_translator::concurrentLookupsWhileLoading()
{
    // Threads ask for a table that is not loaded yet while others look up the loaded one.
    Translator t(QStringLiteral("en"));
    t.setupLanguages();
    // Holds the threads back until they have been started, so that their first lookups of the
    // unloaded tables fall close together.
    std::atomic<bool> go{false};
    // The threads only count mismatches; the Qt Test check is made on the test's own thread after
    // they have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 8; ++n) {
        threads.emplace_back([&, n] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                // Threads 0, 2, 4 and 6 want the Russian table, which isn't loaded yet. The others
                // read the loaded English one and also ask for "uzl", whose empty table is added
                // meanwhile.
                if (n % 2 == 0) {
                    if (t.translate(QStringLiteral("Error"), QStringLiteral("ru")) !=
                        QStringLiteral("Ошибка"))
                        ++wrong;
                } else {
                    if (Translator::tr(QStringLiteral("years1")) != QStringLiteral("year"))
                        ++wrong;
                    if (t.translate(QStringLiteral("Error"), QStringLiteral("uzl")) !=
                        QStringLiteral("Error"))
                        ++wrong;
                }
            }
        });
    }
    go = true;
    // The threads hold references to t and the counters, so they must end before these go out of
    // scope.
    for (auto &th : threads)
        th.join();
    QCOMPARE(wrong.load(), 0);
    QVERIFY(t.hasTable(QStringLiteral("ru")));
}

QTEST_GUILESS_MAIN(tst_translator)
#include "tst_translator.moc"
