#pragma once

// The locale of everything the window and its dialogs write themselves (dates, times, numbers):
// that of the language of the program settings ("Lg"), which the window's texts follow too,
// whatever locale the system runs in. A system locale of that very language (Russian in Ukraine,
// English in Great Britain) is kept, with its country's formats; any other system locale (the C
// locale of a service or a container, a German desktop) gives way to the language's own:
// "ru" Russian in Russia, every other code English in the United States (the texts of a
// language without a table are the English ones).
//
// Dates are the locale's short date format with a four-digit year ("yy" widened to "yyyy" where
// no "yyyy" is present); date-times are that date, a blank and "hh:mm" (the users' connection
// times), or "hh:mm:ss" (the monitor). Every text is made by the locale itself, so a name of a
// month or a day that a format holds is written in the window's language too.
//
// A value type: the window makes one when its language is set and hands copies to its views.

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>

class QDateEdit;

class WindowLocale
{
public:
    explicit WindowLocale(const QString &language = QStringLiteral("en"),
                          const QLocale &system = QLocale());
    // Of the Translator's current language (English when there is no Translator).
    static WindowLocale current();
    // The locale for a language code, as described above.
    static QLocale localeOf(const QString &language, const QLocale &system = QLocale());

    const QLocale &locale() const { return loc; }
    QString dateFormat() const { return dates; }
    QString dateTimeFormat() const;

    QString date(const QDate &day) const;
    // Date and "hh:mm".
    QString dateTime(const QDateTime &time) const;
    // Date and "hh:mm:ss".
    QString dateTimeSeconds(const QDateTime &time) const;
    QString number(qint64 value) const;

    // A date edit that shows its date in dateFormat() and its calendar pop-up, month and day
    // names included, in this locale.
    void apply(QDateEdit *edit) const;

private:
    QLocale loc;
    QString dates;
};
