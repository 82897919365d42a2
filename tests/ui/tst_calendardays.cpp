// The calendar pop-up of a date edit under the program's style and style sheet, as drawn, in the
// window's light palette and in a dark desktop palette (Qt's Fusion dark), in both languages, at
// the smallest, the usual and large font sizes and densities, with the default colour, a darker
// blue and white: every text of the pop-up (the header, the menu of months, the year's spin box,
// the day names, the week numbers, the days of the month, the weekend, today, the selected day, the
// days of the months before and after, the days out of range) at 4.5:1 or more on what is behind
// it, and every day's name whole in its column.

#include "core/settings.h"
#include "resources/resources.h"
#include "ui/calendardays.h"
#include "ui/calendarheader.h"
#include "ui/stylesheet.h"
#include "ui/windowlocale.h"
#include "ui/zidostyle.h"

#include "tests/support/calendarlook.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QMenu>
#include <QPainter>
#include <QSpinBox>
#include <QTableView>
#include <QTextCharFormat>
#include <QToolButton>
#include <QtTest>

#include <memory>

class tst_CalendarDays : public QObject
{
    Q_OBJECT

    // Qt's Fusion style in the dark palette a dark desktop gives it.
    static QPalette darkPalette()
    {
        QPalette p(QColor(53, 53, 53));
        p.setColor(QPalette::Window, QColor(53, 53, 53));
        p.setColor(QPalette::WindowText, Qt::white);
        p.setColor(QPalette::Base, QColor(42, 42, 42));
        p.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
        p.setColor(QPalette::ToolTipBase, QColor(53, 53, 53));
        p.setColor(QPalette::ToolTipText, Qt::white);
        p.setColor(QPalette::Text, Qt::white);
        p.setColor(QPalette::Button, QColor(53, 53, 53));
        p.setColor(QPalette::ButtonText, Qt::white);
        p.setColor(QPalette::BrightText, Qt::red);
        p.setColor(QPalette::Highlight, QColor(42, 130, 218));
        p.setColor(QPalette::HighlightedText, Qt::white);
        for (QPalette::ColorRole role :
             {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
            p.setColor(QPalette::Disabled, role, QColor(127, 127, 127));
        return p;
    }

    // A date edit with a calendar pop-up as the window makes its date filters (ui/mainwindow.cpp),
    // its range cut to 3 - 29 December 2026 so that the page of December shows days out of range,
    // and 16 December selected.
    struct Edit
    {
        QDateEdit edit;
        QCalendarWidget *calendar = nullptr;
        QTableView *grid = nullptr;

        Edit(const QString &language, int fontSize, int density, const QString &color, bool dark)
        {
            QApplication::setStyle(new ZidoStyle(QColor(color)));
            QApplication::setPalette(dark ? darkPalette()
                                          : QApplication::style()->standardPalette());
            edit.setCalendarPopup(true);
            WindowLocale(language).apply(&edit);
            edit.setDateRange(QDate(2026, 12, 3), QDate(2026, 12, 29));
            edit.setDate(QDate(2026, 12, 16));
            calendar = edit.calendarWidget();
            calendar->setFirstDayOfWeek(Qt::Monday);
            calendar->setGridVisible(true);
            CalendarHeader::attach(calendar);
            CalendarDays::attach(calendar);
            grid = calendar->findChild<QTableView *>(QStringLiteral("qt_calendar_calendarview"));
            const Settings defaults;
            const QString family = defaults.fontFamily;
            const int height = QFontMetrics(QFont(family, fontSize)).height();
            const QString light = Settings::mixedColorName(color);
            qApp->setStyleSheet(
                buildStyleSheet(family, fontSize, color, height, density, light, light));
        }
        ~Edit()
        {
            qApp->setStyleSheet(QString());
            QApplication::setPalette(QApplication::style()->standardPalette());
        }

        bool open()
        {
            edit.show();
            if (!QTest::qWaitForWindowExposed(&edit))
                return false;
            QTest::mouseClick(&edit, Qt::LeftButton, Qt::NoModifier,
                              QPoint(edit.width() - 4, edit.height() / 2));
            return QTest::qWaitFor([this] { return calendar->isVisible(); });
        }
    };

    // The width of the ink of text drawn alone in font, at dpi.
    static int inkWidth(const QString &text, const QFont &font, int dpi)
    {
        QImage image(8 * QFontMetrics(font).height() + 8 * text.size(),
                     2 * QFontMetrics(font).height(), QImage::Format_RGB32);
        image.setDotsPerMeterX(int(std::lround(dpi / 0.0254)));
        image.setDotsPerMeterY(int(std::lround(dpi / 0.0254)));
        image.fill(Qt::white);
        {
            QPainter p(&image);
            p.setFont(font);
            p.setPen(Qt::black);
            p.drawText(QRect(QPoint(0, 0), image.size()), Qt::AlignCenter, text);
        }
        return CalendarLook::inkOf(image, QColor(Qt::white)).box.width();
    }

    // What a cell of the grid shows, for the faults' lines.
    static QString kindOf(const QCalendarWidget *calendar, int row, int column, int firstDay,
                          const QDate &date)
    {
        if (row == 0 && column < firstDay)
            return QStringLiteral("corner");
        if (row == 0)
            return QStringLiteral("day name");
        if (column < firstDay)
            return QStringLiteral("week number");
        QStringList kind;
        if (date == calendar->selectedDate())
            kind << QStringLiteral("selected");
        if (date < calendar->minimumDate() || date > calendar->maximumDate())
            kind << QStringLiteral("out of range");
        if (date.month() != calendar->monthShown())
            kind << QStringLiteral("other month");
        if (date.dayOfWeek() >= Qt::Saturday)
            kind << QStringLiteral("weekend");
        if (date == QDate::currentDate())
            kind << QStringLiteral("today");
        return kind.isEmpty() ? QStringLiteral("day") : kind.join(QLatin1Char(' '));
    }

    // The least contrast seen of each kind of text, said at the end.
    static QMap<QString, double> &leastSeen()
    {
        static QMap<QString, double> seen;
        return seen;
    }

    // The faults of one text drawn in image over its background: none drawn, or fainter than 4.5:1.
    // The background is what most of the image shows.
    static void judge(QStringList &faults, const QString &what, const QImage &image,
                      bool expectsText = true)
    {
        const QColor background = CalendarLook::commonest(image);
        const CalendarLook::Ink ink = CalendarLook::inkOf(image, background);
        if (!ink.box.isEmpty()) {
            const QString kind = what.left(what.indexOf(QLatin1Char('"'))).trimmed();
            const QString key = QStringLiteral("%1 %2").arg(
                QString::fromLatin1(QTest::currentDataTag()).section(QLatin1Char(' '), 0, 0), kind);
            leastSeen()[key] = qMin(leastSeen().value(key, 21.0), ink.contrast);
        }
        if (ink.box.isEmpty()) {
            if (expectsText)
                faults << QStringLiteral("%1: no text drawn").arg(what);
            return;
        }
        if (ink.contrast < CalendarLook::leastTextContrast)
            faults << QStringLiteral("%1: contrast %2 on %3, at least 4.5")
                          .arg(what)
                          .arg(ink.contrast, 0, 'f', 2)
                          .arg(background.name());
    }

    // The grid's faults: every cell's text and every day name whole in its column.
    static QStringList gridFaults(Edit &e)
    {
        QStringList faults;
        QAbstractItemModel *model = e.grid->model();
        QWidget *viewport = e.grid->viewport();
        const QImage shown = viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const qreal ratio = shown.devicePixelRatio();
        const int margin =
            e.grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, e.grid) + 1;
        // The column of the first day of the week (after the week numbers, where shown), and the
        // first day the page shows: the first day of the week before the 1st, a week earlier when
        // the 1st is that day.
        const int firstDay =
            e.calendar->verticalHeaderFormat() == QCalendarWidget::NoVerticalHeader ? 0 : 1;
        const QDate first(e.calendar->yearShown(), e.calendar->monthShown(), 1);
        const int before = (first.dayOfWeek() - e.calendar->firstDayOfWeek() + 7) % 7;
        const QDate start = first.addDays(before == 0 ? -7 : -before);
        for (int row = 0; row < model->rowCount(); ++row)
            for (int column = 0; column < model->columnCount(); ++column) {
                const QModelIndex index = model->index(row, column);
                const QString text = index.data(Qt::DisplayRole).toString();
                const QDate date = start.addDays((row - 1) * 7 + column - firstDay);
                const QString what = QStringLiteral("%1 \"%2\" (row %3, column %4)")
                                         .arg(kindOf(e.calendar, row, column, firstDay, date), text)
                                         .arg(row)
                                         .arg(column);
                if (row > 0 && column >= firstDay && text != QString::number(date.day()))
                    faults << QStringLiteral("%1: the day %2 expected").arg(what).arg(date.day());
                // The cell within its grid lines.
                const QRect cell = e.grid->visualRect(index);
                const QRect inside(cell.topLeft() * ratio, cell.size() * ratio);
                judge(faults, what, shown.copy(inside), !text.isEmpty());
                if (row != 0 || column < firstDay)
                    continue;
                // The name in its column: the text and the delegate's margins within the cell, and
                // drawn as wide as the whole name is. Measured in the cell's font and in the
                // grid's, the wider (the delegate lays the text out in the one, the two measure
                // apart by a pixel or two).
                const QVariant fontData = index.data(Qt::FontRole);
                const QFont font = fontData.isValid() ? fontData.value<QFont>() : e.grid->font();
                const int needs = qMax(QFontMetrics(font).horizontalAdvance(text),
                                       e.grid->fontMetrics().horizontalAdvance(text)) +
                                  2 * margin;
                if (needs > cell.width())
                    faults << QStringLiteral("%1: needs %2 pixels, its cell has %3")
                                  .arg(what)
                                  .arg(needs)
                                  .arg(cell.width());
                const QImage image = shown.copy(inside);
                const CalendarLook::Ink ink =
                    CalendarLook::inkOf(image, CalendarLook::commonest(image));
                const int whole = inkWidth(text, font, e.grid->logicalDpiX());
                if (qAbs(ink.box.width() / ratio - whole) > 1)
                    faults << QStringLiteral("%1: drawn %2 pixels wide, whole it is %3 (cut)")
                                  .arg(what)
                                  .arg(ink.box.width() / ratio)
                                  .arg(whole);
            }
        return faults;
    }

    // The menu of months: every month's name on the menu, and the one under the mouse.
    static QStringList menuFaults(Edit &e)
    {
        QStringList faults;
        auto *month =
            e.calendar->findChild<QToolButton *>(QStringLiteral("qt_calendar_monthbutton"));
        QMenu *menu = month ? month->menu() : nullptr;
        if (!menu)
            return {QStringLiteral("the calendar has no menu of months")};
        menu->popup(month->mapToGlobal(QPoint(0, month->height())));
        if (!QTest::qWaitForWindowExposed(menu))
            return {QStringLiteral("the menu of months does not show")};
        const auto actions = menu->actions();
        for (QAction *action : actions) {
            if (action->isSeparator())
                continue;
            for (bool under : {false, true}) {
                if (under && !action->isEnabled())
                    continue;
                menu->setActiveAction(under ? action : nullptr);
                const QImage shown = menu->grab().toImage().convertToFormat(QImage::Format_RGB32);
                const QRect item = menu->actionGeometry(action);
                const qreal ratio = shown.devicePixelRatio();
                const QString what =
                    QStringLiteral("month menu \"%1\"%2%3")
                        .arg(action->text(),
                             action->isEnabled() ? QString() : QStringLiteral(" (out of range)"),
                             under ? QStringLiteral(" under the mouse") : QString());
                judge(faults, what, shown.copy(QRect(item.topLeft() * ratio, item.size() * ratio)));
            }
        }
        menu->hide();
        return faults;
    }

    // The year's spin box that the year button opens.
    static QStringList yearFaults(Edit &e)
    {
        auto *year = e.calendar->findChild<QToolButton *>(QStringLiteral("qt_calendar_yearbutton"));
        auto *spin = e.calendar->findChild<QSpinBox *>(QStringLiteral("qt_calendar_yearedit"));
        if (!year || !spin)
            return {QStringLiteral("the calendar has no year button")};
        QTest::mouseClick(year, Qt::LeftButton);
        if (!QTest::qWaitFor([spin] { return spin->isVisible(); }))
            return {QStringLiteral("the year's spin box does not show")};
        QStringList faults;
        const QImage shown = spin->grab().toImage().convertToFormat(QImage::Format_RGB32);
        judge(faults, QStringLiteral("year spin box \"%1\"").arg(spin->text()), shown);
        QTest::keyClick(spin, Qt::Key_Escape);
        return faults;
    }

    // The edit of the test row's columns (addRows()).
    static std::unique_ptr<Edit> editOfRow()
    {
        QFETCH(QString, language);
        QFETCH(bool, dark);
        QFETCH(int, fontSize);
        QFETCH(int, density);
        QFETCH(QString, color);
        return std::make_unique<Edit>(language, fontSize, density, color, dark);
    }

    static void addRows(bool allSizes)
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("fontSize");
        QTest::addColumn<int>("density");
        QTest::addColumn<QString>("color");
        QList<QPair<int, int>> sizes{{9, 3}};
        if (allSizes)
            sizes = {{6, 1}, {9, 3}, {11, 3}, {16, 5}, {24, 6}};
        for (bool dark : {false, true})
            for (const char *language : {"ru", "en"})
                for (const auto &size : sizes)
                    for (const char *color : {"#b0c4de", "#4682b4", "#ffffff"})
                        QTest::addRow("%s %s %dpt density %d %s", dark ? "dark" : "light", language,
                                      size.first, size.second, color)
                            << QString::fromLatin1(language) << dark << size.first << size.second
                            << QString::fromLatin1(color);
    }

private slots:
    void initTestCase() { zidoInitResources(); }

    void cleanupTestCase()
    {
        for (auto it = leastSeen().cbegin(); it != leastSeen().cend(); ++it)
            qInfo("least contrast as drawn, %s: %.2f", qPrintable(it.key()), it.value());
    }

    void everyTextReads_data() { addRows(true); }

    void everyTextReads()
    {
        const std::unique_ptr<Edit> edit = editOfRow();
        Edit &e = *edit;
        QVERIFY(e.grid);
        QVERIFY(e.open());
        QCOMPARE(e.calendar->selectedDate(), QDate(2026, 12, 16));
        // The grid and the menu of months with days and months out of range; the header with its
        // arrows enabled (a disabled arrow is drawn faint on purpose) and the year's box over the
        // whole range.
        QStringList faults = gridFaults(e);
        faults << menuFaults(e);
        e.calendar->setDateRange(QDate(1900, 1, 1), QDate(2100, 12, 31));
        QCoreApplication::processEvents();
        for (const QString &f : CalendarLook::headerFaults(e.calendar))
            faults << QStringLiteral("header: %1").arg(f);
        faults << yearFaults(e);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        e.calendar->window()->close();
    }

    // The weekend's red is the darkest it needs to be on what the grid draws it on, and the pop-up
    // shows it: the Saturday and Sunday numbers and names are drawn in it.
    void weekendKeepsItsRed_data() { addRows(false); }

    void weekendKeepsItsRed()
    {
        const std::unique_ptr<Edit> edit = editOfRow();
        Edit &e = *edit;
        QVERIFY(e.open());
        const QPalette palette = e.grid->palette();
        const QColor red = CalendarDays::weekendColor({palette.color(QPalette::Base),
                                                       palette.color(QPalette::AlternateBase),
                                                       palette.color(QPalette::Window)});
        QVERIFY2(red.red() > 0 && red.green() == 0 && red.blue() == 0, qPrintable(red.name()));
        for (Qt::DayOfWeek day : {Qt::Saturday, Qt::Sunday})
            QCOMPARE(e.calendar->weekdayTextFormat(day).foreground().color(), red);
        QCOMPARE(
            e.calendar->weekdayTextFormat(Qt::Monday).hasProperty(QTextFormat::ForegroundBrush),
            false);
        e.calendar->window()->close();
    }

    // The choice of the weekend's red: the usual red where it reads, else the nearest that does, at
    // the contrast chosen.
    void weekendColor_data()
    {
        QTest::addColumn<QStringList>("backgrounds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("white") << QStringList{"#ffffff"} << "#b60000";
        QTest::newRow("the default colour's grid and white")
            << QStringList{"#d7e1ee", "#ffffff"} << "#940000";
        QTest::newRow("a darker blue's grid and white")
            << QStringList{"#a2c0d9", "#ffffff"} << "#670000";
        QTest::newRow("black: lighter") << QStringList{"#000000"} << "#ff5e5e";
        QTest::newRow("dark grey: lighter") << QStringList{"#353535"} << "#ffafaf";
    }

    void weekendColor()
    {
        QFETCH(QStringList, backgrounds);
        QFETCH(QString, expected);
        QList<QColor> colors;
        for (const QString &b : backgrounds)
            colors << QColor(b);
        const QColor red = CalendarDays::weekendColor(colors);
        for (const QColor &b : colors)
            QVERIFY2(CalendarDays::contrast(red, b) >= CalendarDays::chosenContrast,
                     qPrintable(QStringLiteral("%1 on %2").arg(red.name(), b.name())));
        QCOMPARE(red.name(), expected);
    }

    // A change of language while the pop-up is open fits the columns to the new names.
    void followsTheLocale()
    {
        Edit e(QStringLiteral("ru"), 9, 3, QStringLiteral("#b0c4de"), false);
        QVERIFY(e.open());
        e.calendar->setLocale(WindowLocale::localeOf(QStringLiteral("en")));
        QCoreApplication::processEvents();
        const QStringList faults = gridFaults(e);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        e.calendar->window()->close();
    }

    void attachIsOncePerCalendar()
    {
        QCalendarWidget calendar;
        CalendarDays *first = CalendarDays::attach(&calendar);
        QVERIFY(first);
        QCOMPARE(CalendarDays::attach(&calendar), first);
        QCOMPARE(calendar.findChildren<CalendarDays *>().size(), 1);
        QVERIFY(!CalendarDays::attach(nullptr));
    }
};

QTEST_MAIN(tst_CalendarDays)
#include "tst_calendardays.moc"
