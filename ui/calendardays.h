#pragma once

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>

class QCalendarWidget;
class QTableView;

// Keeps the day grid of a calendar readable, whatever the palette (the window's light one, a
// dark desktop's) and the font:
//  - the weekend (the days the calendar shows in a colour of their own, Saturday and Sunday)
//    keeps its red, darkened (on a dark grid lightened) as far as it takes to stand at
//    chosenContrast on every background the grid draws a day or a day's name on: the days'
//    (Base), the row of day names and the week numbers' (AlternateBase) and the days out of
//    range (Window), in the grid's own palette, that is the style sheet's. Above the 4.5:1
//    (WCAG 2 contrast) a text needs, since antialiasing draws the thin strokes of a small
//    font lighter than their colour: so the weekend stands at 4.5:1 or more as drawn, at
//    the smallest font too;
//  - every column is at least as wide as the widest day name of the calendar's locale needs in
//    the grid's font with the margins the grid draws around a text, so that no name is cut
//    ("M…" for "Mon").
// The colours of the rest of the grid (its texts and backgrounds) are the style sheet's.
//
// Made by attach(), which fits the grid at once; owned by the calendar. The fit is made again
// when the calendar is shown and when the locale, font, palette or style of the calendar or
// of the grid changes (a style sheet set or changed). A calendar without its grid (another Qt)
// is left alone.
class CalendarDays : public QObject
{
    Q_OBJECT
public:
    // The fitter of calendar, made on the first call.
    static CalendarDays *attach(QCalendarWidget *calendar);

    // The red a weekend is drawn in: of the reds from the usual one (#ff0000) a step darker
    // and a step lighter at a time, the first that stands at chosenContrast or more on each of
    // backgrounds; where none does, the one whose least contrast is the greatest.
    static QColor weekendColor(const QList<QColor> &backgrounds);
    // The WCAG 2 contrast of two colours, 1 to 21.
    static double contrast(const QColor &a, const QColor &b);
    static constexpr double chosenContrast = 7.0;

    // The width a column of the grid needs for the widest day name (0 without a grid).
    int columnWidth() const;

    // Sets the weekend's colour and the grid's minimum width.
    void fit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit CalendarDays(QCalendarWidget *calendar);

    QCalendarWidget *calendar;
    QPointer<QTableView> grid;
    bool fitting = false;
};
