#pragma once

// How the header of a calendar (its navigation bar: the arrows, the month button with its menu
// arrow, the year button) reads as drawn, judged from grabs of the bar: each text whole and
// apart from the arrow beside it, and every text and arrow at a contrast with the bar's
// background a reader needs. Header-only, for the tests of the window's calendars.

#include <QCalendarWidget>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QStringList>
#include <QToolButton>

#include <cmath>

namespace CalendarLook {

// The least contrast with its background of a text (WCAG 2, normal text) and of an arrow (a
// graphical object).
constexpr double leastTextContrast = 4.5;
constexpr double leastArrowContrast = 3.0;

// The relative luminance of a colour (WCAG 2).
inline double luminance(const QColor &c)
{
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// The contrast ratio of two colours, from 1 to 21 (WCAG 2).
inline double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// The colour most pixels of the image have.
inline QColor commonest(const QImage &image)
{
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return QColor::fromRgb(best);
}

// What is drawn over the background in an image: the box of the pixels that differ from it
// and the greatest contrast one of them has with it.
struct Ink
{
    QRect box;
    double contrast = 1.0;
};

// The pixels of image that differ from background; with before, only those where before shows
// the background (what was drawn between the two, beside what before held).
inline Ink inkOf(const QImage &image, const QColor &background, const QImage &before = QImage())
{
    Ink ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (p == background.rgb() ||
                (!before.isNull() && before.pixel(x, y) != background.rgb()))
                continue;
            ink.box |= QRect(x, y, 1, 1);
            ink.contrast = qMax(ink.contrast, contrast(QColor::fromRgb(p), background));
        }
    return ink;
}

// The width of the ink of text drawn alone in the font of w, as w draws it (at its resolution).
inline int textInkWidth(const QString &text, const QWidget *w)
{
    const QFontMetrics metrics = w->fontMetrics();
    QImage image(metrics.horizontalAdvance(text) + 4 * metrics.height(), 2 * metrics.height(),
                 QImage::Format_RGB32);
    image.setDotsPerMeterX(int(std::lround(w->logicalDpiX() / 0.0254)));
    image.setDotsPerMeterY(int(std::lround(w->logicalDpiY() / 0.0254)));
    image.fill(Qt::white);
    {
        QPainter p(&image);
        p.setFont(w->font());
        p.setPen(Qt::black);
        p.drawText(QRect(QPoint(0, 0), image.size()), Qt::AlignCenter, text);
    }
    return inkOf(image, QColor(Qt::white)).box.width();
}

// The faults of the header of calendar as it shows its page now, each said in a line: a text cut,
// elided, or touching the arrow beside it; a text or arrow fainter than its least contrast on
// the bar's background. The calendar must be shown.
inline QStringList headerFaults(QCalendarWidget *calendar)
{
    QStringList faults;
    auto *bar = calendar->findChild<QWidget *>(QStringLiteral("qt_calendar_navigationbar"));
    auto *month = calendar->findChild<QToolButton *>(QStringLiteral("qt_calendar_monthbutton"));
    auto *year = calendar->findChild<QToolButton *>(QStringLiteral("qt_calendar_yearbutton"));
    auto *prev = calendar->findChild<QToolButton *>(QStringLiteral("qt_calendar_prevmonth"));
    auto *next = calendar->findChild<QToolButton *>(QStringLiteral("qt_calendar_nextmonth"));
    if (!bar || !month || !year || !prev || !next)
        return {QStringLiteral("the calendar has no navigation bar")};
    const QImage shown = bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QColor background = commonest(shown);
    const auto part = [&](const QImage &image, const QWidget *w) {
        return image.copy(QRect(w->mapTo(bar, QPoint(0, 0)), w->size()));
    };

    // The month button without its name shows its arrow alone; the name is what its text adds.
    const QString name = month->text();
    const QRect where = month->geometry();
    month->setText(QString());
    const QImage bare = bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
    month->setText(name);
    const QString label = QStringLiteral("month \"%1\"").arg(name);
    if (month->geometry() != where)
        faults << QStringLiteral("%1: the button changes its size with its text").arg(label);
    const Ink arrow = inkOf(part(bare, month), background);
    const Ink text = inkOf(part(shown, month), background, part(bare, month));
    if (arrow.box.isEmpty())
        faults << QStringLiteral("%1: no menu arrow is drawn").arg(label);
    if (text.box.isEmpty()) {
        faults << QStringLiteral("%1: no name is drawn").arg(label);
        return faults;
    }
    const QFontMetrics metrics = month->fontMetrics();
    const int advance = metrics.horizontalAdvance(name);
    // Where the name starts, by its first letter's bearing, to where the arrow starts.
    const int origin = text.box.left() - qMax(0, metrics.leftBearing(name.at(0)));
    if (!arrow.box.isEmpty() && text.box.right() >= arrow.box.left())
        faults << QStringLiteral("%1: the name reaches to x %2, its arrow starts at %3")
                      .arg(label)
                      .arg(text.box.right())
                      .arg(arrow.box.left());
    else if (!arrow.box.isEmpty() && origin + advance > arrow.box.left())
        faults << QStringLiteral("%1: %2 pixels from x %3 to the arrow, the name needs %4")
                      .arg(label)
                      .arg(arrow.box.left() - origin)
                      .arg(origin)
                      .arg(advance);
    const auto whole = [&](const QString &what, const QWidget *w, const Ink &ink,
                           const QString &t) {
        const int needs = textInkWidth(t, w);
        if (ink.box.left() <= 0 || ink.box.right() >= w->width() - 1 ||
            qAbs(ink.box.width() - needs) > 1)
            faults << QStringLiteral("%1: drawn %2 wide from x %3 in %4, whole it is %5")
                          .arg(what)
                          .arg(ink.box.width())
                          .arg(ink.box.left())
                          .arg(w->width())
                          .arg(needs);
    };
    whole(label, month, text, name);

    const Ink yearText = inkOf(part(shown, year), background);
    const QString yearLabel = QStringLiteral("year \"%1\"").arg(year->text());
    if (yearText.box.isEmpty())
        faults << QStringLiteral("%1: not drawn").arg(yearLabel);
    else
        whole(yearLabel, year, yearText, year->text());

    struct Seen
    {
        QString what;
        Ink ink;
        double least;
    };
    const QList<Seen> seen{
        {label, text, leastTextContrast},
        {yearLabel, yearText, leastTextContrast},
        {QStringLiteral("%1, its arrow").arg(label), arrow, leastArrowContrast},
        {QStringLiteral("previous month's arrow"), inkOf(part(shown, prev), background),
         leastArrowContrast},
        {QStringLiteral("next month's arrow"), inkOf(part(shown, next), background),
         leastArrowContrast},
    };
    for (const Seen &s : seen) {
        if (s.ink.contrast < s.least)
            faults << QStringLiteral("%1: contrast %2 with the background %3, at least %4")
                          .arg(s.what)
                          .arg(s.ink.contrast, 0, 'f', 2)
                          .arg(background.name())
                          .arg(s.least, 0, 'f', 1);
    }
    return faults;
}

} // namespace CalendarLook
