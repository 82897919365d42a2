#include "ui/calendardays.h"

#include <QAbstractItemModel>
#include <QCalendarWidget>
#include <QEvent>
#include <QFontMetricsF>
#include <QStyle>
#include <QTableView>
#include <QTextCharFormat>

#include <cmath>

namespace {
const char gridName[] = "qt_calendar_calendarview";

double luminance(const QColor &c)
{
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}
} // namespace

CalendarDays::CalendarDays(QCalendarWidget *calendar)
    : QObject(calendar)
    , calendar(calendar)
    , grid(calendar->findChild<QTableView *>(QLatin1String(gridName)))
{
    setObjectName(QStringLiteral("calendarDays"));
    calendar->installEventFilter(this);
    if (grid)
        grid->installEventFilter(this);
}

CalendarDays *CalendarDays::attach(QCalendarWidget *calendar)
{
    if (!calendar)
        return nullptr;
    auto *days = calendar->findChild<CalendarDays *>(QStringLiteral("calendarDays"),
                                                     Qt::FindDirectChildrenOnly);
    if (!days)
        days = new CalendarDays(calendar);
    days->fit();
    return days;
}

double CalendarDays::contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

QColor CalendarDays::weekendColor(const QList<QColor> &backgrounds)
{
    const auto least = [&](const QColor &c) {
        double worst = 21.0;
        for (const QColor &b : backgrounds)
            worst = qMin(worst, contrast(c, b));
        return worst;
    };
    // From the usual red a step darker and a step lighter at a time, the first that reads: on
    // light backgrounds a darker red, on dark ones a lighter.
    QColor best(Qt::red);
    double bestLeast = least(best);
    for (int step = 0; step <= 255; ++step) {
        for (const QColor &c : {QColor(255 - step, 0, 0), QColor(255, step, step)}) {
            const double l = least(c);
            if (l >= chosenContrast)
                return c;
            if (l > bestLeast) {
                best = c;
                bestLeast = l;
            }
        }
    }
    // No red reads on all of them (backgrounds both light and dark): the one that reads best.
    return best;
}

int CalendarDays::columnWidth() const
{
    if (!grid || !grid->model())
        return 0;
    grid->ensurePolished();
    const QAbstractItemModel *model = grid->model();
    // The names are the texts of the first row (the days of the week, whatever the locale);
    // each in the font the grid draws it in, with the delegate's margin at either side and the
    // grid's line.
    const int margin = grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 1;
    // The cell's font (the model's) and the grid's measure a name apart by a pixel or two; the
    // delegate lays the name out in the grid's, so the wider of the two.
    const QFontMetricsF gridMetrics(grid->font());
    qreal widest = 0;
    for (int column = 0; column < model->columnCount(); ++column) {
        const QModelIndex index = model->index(0, column);
        const QString name = index.data(Qt::DisplayRole).toString();
        const QVariant font = index.data(Qt::FontRole);
        if (font.isValid())
            widest = qMax(widest, QFontMetricsF(font.value<QFont>()).horizontalAdvance(name));
        widest = qMax(widest, gridMetrics.horizontalAdvance(name));
    }
    return int(std::ceil(widest)) + 2 * margin + (grid->showGrid() ? 1 : 0);
}

void CalendarDays::fit()
{
    if (!grid || fitting)
        return;
    fitting = true;
    grid->ensurePolished();
    const QPalette palette = grid->palette();
    QList<QColor> backgrounds;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        for (QPalette::ColorRole role : {QPalette::Base, QPalette::AlternateBase, QPalette::Window})
            backgrounds << palette.color(group, role);
    const QColor weekend = weekendColor(backgrounds);
    // The weekend is what has a colour of its own.
    for (int day = Qt::Monday; day <= Qt::Sunday; ++day) {
        QTextCharFormat format = calendar->weekdayTextFormat(Qt::DayOfWeek(day));
        if (!format.hasProperty(QTextFormat::ForegroundBrush) ||
            format.foreground().color() == weekend)
            continue;
        format.setForeground(weekend);
        calendar->setWeekdayTextFormat(Qt::DayOfWeek(day), format);
    }
    const int columns = grid->model() ? grid->model()->columnCount() : 0;
    const int width = columns * columnWidth() + 2 * grid->frameWidth();
    if (grid->minimumWidth() != width)
        grid->setMinimumWidth(width);
    fitting = false;
}

bool CalendarDays::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
        if (watched == calendar)
            fit();
        break;
    case QEvent::LocaleChange:
    case QEvent::FontChange:
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
        fit();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
