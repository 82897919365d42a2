/*
 * Measures the month button by putting the twelve month names on it in turn, and makes the largest
 * width its minimum. attach() finds or creates the calendar's fitter and fits at once; later fits
 * come through eventFilter(), which watches the calendar and the button. A flag keeps fit() from
 * being entered again while a fit is running.
 */
#include "ui/calendarheader.h"

#include <QCalendarWidget>
#include <QEvent>
#include <QLocale>
#include <QToolButton>

namespace {
const char monthButtonName[] = "qt_calendar_monthbutton";
}

CalendarHeader::CalendarHeader(QCalendarWidget *calendar)
    : QObject(calendar)
    , calendar(calendar)
    , month(calendar->findChild<QToolButton *>(QLatin1String(monthButtonName)))
{
    // attach() finds an existing fitter by this name among the calendar's direct children, so both
    // must use the same string.
    setObjectName(QStringLiteral("calendarHeader"));
    calendar->installEventFilter(this);
    if (month)
        month->installEventFilter(this);
}

CalendarHeader *CalendarHeader::attach(QCalendarWidget *calendar)
{
    if (!calendar)
        return nullptr;
    auto *header = calendar->findChild<CalendarHeader *>(QStringLiteral("calendarHeader"),
                                                         Qt::FindDirectChildrenOnly);
    if (!header)
        header = new CalendarHeader(calendar);
    header->fit();
    return header;
}

int CalendarHeader::monthButtonWidth() const
{
    if (!month)
        return 0;
    // The button's own size hint for each name: its text, padding and arrow as the style and
    // the style sheet measure them. The button shows its month again afterwards.
    month->ensurePolished();
    // The button is its own measuring tool: the loop overwrites its text, so the shown month has
    // to be saved first.
    const QString shown = month->text();
    const QLocale locale = calendar->locale();
    int width = 0;
    for (int m = 1; m <= 12; ++m) {
        month->setText(locale.standaloneMonthName(m, QLocale::LongFormat));
        width = qMax(width, month->sizeHint().width());
    }
    month->setText(shown);
    return width;
}

void CalendarHeader::fit()
{
    if (!month || fitting)
        return;
    fitting = true;
    const int width = monthButtonWidth();
    // An unchanged width is not set again, which spares a needless layout pass.
    if (month->minimumWidth() != width)
        month->setMinimumWidth(width);
    fitting = false;
}

bool CalendarHeader::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
        if (watched == calendar)
            fit();
        break;
    case QEvent::LocaleChange:
    case QEvent::FontChange:
    case QEvent::StyleChange:
        fit();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
