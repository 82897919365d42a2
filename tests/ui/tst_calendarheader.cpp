// The header of a date edit's calendar pop-up under the program's style and style sheet, as
// drawn: every month's name whole beside its menu arrow, the year whole, and the texts and
// arrows readable on the header's background, in both languages, at the smallest, the usual
// and large font sizes and densities, with the default colour, a darker blue and white.

#include "core/settings.h"
#include "resources/resources.h"
#include "ui/calendarheader.h"
#include "ui/stylesheet.h"
#include "ui/windowlocale.h"
#include "ui/zidostyle.h"

#include "tests/support/calendarlook.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QToolButton>
#include <QtTest>

#include <memory>

class tst_CalendarHeader : public QObject
{
    Q_OBJECT

    // A date edit with a calendar pop-up as the window makes its date filters: the header
    // fitted first, the style and style sheet of the settings installed afterwards.
    struct Edit
    {
        QDateEdit edit;
        QCalendarWidget *calendar = nullptr;
        QToolButton *month = nullptr;

        Edit(const QString &language, int fontSize, int density, const QString &color)
        {
            edit.setCalendarPopup(true);
            WindowLocale(language).apply(&edit);
            edit.setDate(QDate(2026, 12, 16));
            calendar = edit.calendarWidget();
            CalendarHeader::attach(calendar);
            month = calendar->findChild<QToolButton *>(QStringLiteral("qt_calendar_monthbutton"));
            const Settings defaults;
            const QString family = defaults.fontFamily;
            const int height = QFontMetrics(QFont(family, fontSize)).height();
            const QString light = Settings::mixedColorName(color);
            QApplication::setStyle(new ZidoStyle(QColor(color)));
            qApp->setStyleSheet(
                buildStyleSheet(family, fontSize, color, height, density, light, light));
        }
        ~Edit() { qApp->setStyleSheet(QString()); }

        // Opens the pop-up as a click on the edit's arrow does.
        bool open()
        {
            edit.show();
            if (!QTest::qWaitForWindowExposed(&edit))
                return false;
            QTest::mouseClick(&edit, Qt::LeftButton, Qt::NoModifier,
                              QPoint(edit.width() - 4, edit.height() / 2));
            return QTest::qWaitFor([this] { return calendar->isVisible(); });
        }

        // The faults of the header on each month of 2026.
        QStringList faults()
        {
            QStringList found;
            for (int m = 1; m <= 12; ++m) {
                calendar->setCurrentPage(2026, m);
                QCoreApplication::processEvents();
                const QString name = calendar->locale().standaloneMonthName(m);
                if (month->text() != name)
                    found << QStringLiteral("month %1 shows \"%2\", not \"%3\"")
                                 .arg(m)
                                 .arg(month->text(), name);
                for (const QString &f : CalendarLook::headerFaults(calendar))
                    found << QStringLiteral("month %1: %2").arg(m).arg(f);
            }
            return found;
        }
    };

private slots:
    void initTestCase() { zidoInitResources(); }

    void headerReadsWhole_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("fontSize");
        QTest::addColumn<int>("density");
        QTest::addColumn<QString>("color");
        const QList<QPair<int, int>> sizes{{6, 1}, {9, 3}, {11, 3}, {16, 5}, {24, 6}};
        for (const char *language : {"ru", "en"})
            for (const auto &size : sizes)
                for (const char *color : {"#b0c4de", "#4682b4", "#ffffff"})
                    QTest::addRow("%s %dpt density %d %s", language, size.first, size.second, color)
                        << QString::fromLatin1(language) << size.first << size.second
                        << QString::fromLatin1(color);
    }

    void headerReadsWhole()
    {
        QFETCH(QString, language);
        QFETCH(int, fontSize);
        QFETCH(int, density);
        QFETCH(QString, color);
        Edit e(language, fontSize, density, color);
        QVERIFY(e.month);
        QVERIFY(e.open());
        const QStringList faults = e.faults();
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        // One width for every month: the header does not move from page to page.
        QCOMPARE(e.month->width(), CalendarHeader::attach(e.calendar)->monthButtonWidth());
        e.calendar->window()->close();
    }

    // A change of language while the pop-up is open fits the button to the new names.
    void followsTheLocale_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("en to ru") << QStringLiteral("en") << QStringLiteral("ru");
        QTest::newRow("ru to en") << QStringLiteral("ru") << QStringLiteral("en");
    }

    void followsTheLocale()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        Edit e(from, 9, 3, QStringLiteral("#b0c4de"));
        QVERIFY(e.open());
        const int before = e.month->width();
        e.calendar->setLocale(WindowLocale::localeOf(to));
        QCoreApplication::processEvents();
        QCOMPARE(e.calendar->locale().language(), WindowLocale::localeOf(to).language());
        const QStringList faults = e.faults();
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        QCOMPARE(e.month->minimumWidth(), CalendarHeader::attach(e.calendar)->monthButtonWidth());
        QVERIFY(e.month->width() != before);
        e.calendar->window()->close();
    }

    // A larger font set while the pop-up is closed widens the button before it shows again.
    void followsTheFont()
    {
        Edit e(QStringLiteral("ru"), 9, 3, QStringLiteral("#b0c4de"));
        QVERIFY(e.open());
        const int before = e.month->width();
        e.calendar->window()->close();
        const Settings defaults;
        const int height = QFontMetrics(QFont(defaults.fontFamily, 16)).height();
        qApp->setStyleSheet(buildStyleSheet(defaults.fontFamily, 16, QStringLiteral("#b0c4de"),
                                            height, 3, QStringLiteral("#d7e1ee"),
                                            QStringLiteral("#d7e1ee")));
        QVERIFY(e.open());
        QVERIFY2(e.month->width() > before,
                 qPrintable(QStringLiteral("%1, was %2").arg(e.month->width()).arg(before)));
        const QStringList faults = e.faults();
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        e.calendar->window()->close();
    }

    void attachIsOncePerCalendar()
    {
        QCalendarWidget calendar;
        CalendarHeader *first = CalendarHeader::attach(&calendar);
        QVERIFY(first);
        QCOMPARE(CalendarHeader::attach(&calendar), first);
        QCOMPARE(calendar.findChildren<CalendarHeader *>().size(), 1);
        QVERIFY(!CalendarHeader::attach(nullptr));
    }
};

QTEST_MAIN(tst_CalendarHeader)
#include "tst_calendarheader.moc"
