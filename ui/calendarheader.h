#pragma once

#include <QObject>
#include <QPointer>

class QCalendarWidget;
class QToolButton;

// Keeps the month of a calendar's header whole: the month button (the name of the month shown,
// with the arrow of its menu of months) is at least as wide as the button needs for the widest
// month name of the calendar's locale, in the button's own font and under the style and style
// sheet in force, arrow included. So no month's name is cut or covered by its arrow, and the
// header keeps its width from month to month.
//
// Made by attach(), which fits the button at once; owned by the calendar. The fit follows what
// it depends on: it is made again when the calendar is shown (a style sheet or a font set while
// the pop-up was closed) and when the locale, font or style of the calendar or of the button
// changes. A calendar without a month button (another Qt) is left alone. The colours of the
// header are the style sheet's.
class CalendarHeader : public QObject
{
    Q_OBJECT
public:
    // The fitter of calendar, made on the first call.
    static CalendarHeader *attach(QCalendarWidget *calendar);

    // The width the month button needs for the widest name of the calendar's locale (0 without a
    // month button).
    int monthButtonWidth() const;

    // Sets the month button's minimum width to monthButtonWidth().
    void fit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit CalendarHeader(QCalendarWidget *calendar);

    QCalendarWidget *calendar;
    QPointer<QToolButton> month;
    bool fitting = false;
};
