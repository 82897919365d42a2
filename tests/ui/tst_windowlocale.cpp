// The window's dates, times and numbers follow the language of its settings, whatever the
// system's locale: a system locale of that language keeps its country's formats, any other
// gives way to the language's own.

#include "core/translator.h"
#include "ui/windowlocale.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QtTest>

Q_DECLARE_METATYPE(QLocale)

class tst_WindowLocale : public QObject
{
    Q_OBJECT

private slots:
    void writesInTheLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QLocale>("system");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("number");
        const QLocale c = QLocale::c();
        const QLocale us(QLocale::English, QLocale::UnitedStates);
        const QLocale gb(QLocale::English, QLocale::UnitedKingdom);
        const QLocale russia(QLocale::Russian, QLocale::Russia);
        const QLocale german(QLocale::German, QLocale::Germany);
        const QString ruNumber = QStringLiteral("1\u00a0234\u00a0567");
        QTest::newRow("ru, C system") << "ru" << c << "17.12.2026" << ruNumber;
        QTest::newRow("en, C system") << "en" << c << "12/17/2026"
                                      << "1,234,567";
        QTest::newRow("ru, American system") << "ru" << us << "17.12.2026" << ruNumber;
        QTest::newRow("en, Russian system") << "en" << russia << "12/17/2026"
                                            << "1,234,567";
        QTest::newRow("en, British system") << "en" << gb << "17/12/2026"
                                            << "1,234,567";
        QTest::newRow("ru, German system") << "ru" << german << "17.12.2026" << ruNumber;
        QTest::newRow("ru, Russian system") << "ru" << russia << "17.12.2026" << ruNumber;
        // A language without a table of its own shows the English texts, and English dates.
        QTest::newRow("de, German system") << "de" << german << "12/17/2026"
                                           << "1,234,567";
        QTest::newRow("empty, C system") << "" << c << "12/17/2026"
                                         << "1,234,567";
    }

    void writesInTheLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QLocale, system);
        QFETCH(QString, date);
        QFETCH(QString, number);
        const WindowLocale shown(language, system);
        const QDateTime at(QDate(2026, 12, 17), QTime(9, 5, 7));
        QCOMPARE(shown.date(at.date()), date);
        QCOMPARE(shown.dateTime(at), date + QStringLiteral(" 09:05"));
        QCOMPARE(shown.dateTimeSeconds(at), date + QStringLiteral(" 09:05:07"));
        QCOMPARE(shown.number(1234567), number);
        QCOMPARE(shown.dateTimeFormat(), shown.dateFormat() + QStringLiteral(" hh:mm"));
        // Four digits of the year, and the date reads back.
        QVERIFY(shown.dateFormat().contains(QLatin1String("yyyy")));
        QCOMPARE(shown.locale().toDate(date, shown.dateFormat()), at.date());
        // A month's name, where a format holds one, is the language's too.
        const QString month = shown.locale().toString(at.date(), QStringLiteral("MMMM"));
        QCOMPARE(month, language == QLatin1String("ru") ? QStringLiteral("декабря")
                                                        : QStringLiteral("December"));
    }

    // Without a locale of its own the window's is that of the Translator's language.
    void currentFollowsTheTranslator_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("date");
        QTest::newRow("ru") << "ru"
                            << "17.12.2026";
        QTest::newRow("en") << "en"
                            << "12/17/2026";
    }
    void currentFollowsTheTranslator()
    {
        QFETCH(QString, language);
        QFETCH(QString, date);
        QLocale::setDefault(QLocale::c());
        QCOMPARE(WindowLocale::current().date(QDate(2026, 12, 17)), QStringLiteral("12/17/2026"));
        Translator translator(language);
        QCOMPARE(WindowLocale::current().date(QDate(2026, 12, 17)), date);
    }

    // A date edit shows its date in the window's format, and its calendar names the months in
    // the window's language.
    void dateEdit_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("month");
        QTest::newRow("ru") << "ru"
                            << "17.12.2026" << QStringLiteral("декабрь");
        QTest::newRow("en") << "en"
                            << "12/17/2026"
                            << "December";
    }
    void dateEdit()
    {
        QFETCH(QString, language);
        QFETCH(QString, text);
        QFETCH(QString, month);
        QDateEdit edit;
        edit.setCalendarPopup(true);
        WindowLocale(language, QLocale::c()).apply(&edit);
        edit.setDate(QDate(2026, 12, 17));
        QCOMPARE(edit.text(), text);
        QVERIFY(edit.calendarWidget());
        QCOMPARE(edit.calendarWidget()->locale().standaloneMonthName(12), month);
    }
};

QTEST_MAIN(tst_WindowLocale)
#include "tst_windowlocale.moc"
