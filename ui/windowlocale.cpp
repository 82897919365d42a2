/*
 * Turns dates, times and numbers into text with one locale and one date pattern, both set at
 * construction. The constructor gets the locale from localeOf and derives the pattern from it; the
 * formatting methods and apply then use that pair, so written dates and date edits agree.
 */
#include "ui/windowlocale.h"

#include "core/translator.h"

#include <QCalendarWidget>
#include <QDateEdit>

WindowLocale::WindowLocale(const QString &language, const QLocale &system)
    : loc(localeOf(language, system))
    , dates(loc.dateFormat(QLocale::ShortFormat))
{
    // "M/d/yy" becomes "M/d/yyyy". Without the check, "dd.MM.yyyy" would end up with eight y's.
    if (!dates.contains(QLatin1String("yyyy"), Qt::CaseInsensitive))
        dates.replace(QLatin1String("yy"), QLatin1String("yyyy"));
}

WindowLocale WindowLocale::current()
{
    const Translator *t = Translator::instance();
    return WindowLocale(t ? t->currentLanguage() : QStringLiteral("en"));
}

QLocale WindowLocale::localeOf(const QString &language, const QLocale &system)
{
    const bool russian = language == QLatin1String("ru");
    const QLocale::Language wanted = russian ? QLocale::Russian : QLocale::English;
    // The code "de" on a British system keeps the British formats, since every code but "ru" asks
    // for English.
    if (system.language() == wanted)
        return system;
    return russian ? QLocale(QLocale::Russian, QLocale::Russia)
                   : QLocale(QLocale::English, QLocale::UnitedStates);
}

QString WindowLocale::dateTimeFormat() const
{
    return dates + QStringLiteral(" hh:mm");
}

QString WindowLocale::date(const QDate &day) const
{
    return loc.toString(day, dates);
}

QString WindowLocale::dateTime(const QDateTime &time) const
{
    return loc.toString(time, dateTimeFormat());
}

QString WindowLocale::dateTimeSeconds(const QDateTime &time) const
{
    return loc.toString(time, dates + QStringLiteral(" hh:mm:ss"));
}

QString WindowLocale::number(qint64 value) const
{
    return loc.toString(value);
}

void WindowLocale::apply(QDateEdit *edit) const
{
    edit->setLocale(loc);
    edit->setDisplayFormat(dates);
    // Null while the edit's calendar pop-up is off, so turn that on before calling apply.
    if (QCalendarWidget *calendar = edit->calendarWidget())
        calendar->setLocale(loc);
}
