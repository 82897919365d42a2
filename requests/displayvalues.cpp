/*
 * Turns a stored value into readable text by the type of its field. fieldValueText starts a walk
 * that formats numbers, dates, times and choice lists at once, and for link fields calls itself
 * with the same value on a field of the linked object until a plain field is reached. The set of
 * passed steps belongs to one call, so nothing is kept between calls.
 */
#include "requests/displayvalues.h"

#include "core/usefulfunctions.h"
#include "model/omcomputedfields.h"
#include "model/omlinkfields.h"
#include "model/omnumberfield.h"
#include "model/omobject.h"

#include <QDate>
#include <QLocale>
#include <QPair>
#include <QSet>
#include <QTime>

namespace {

using Step = QPair<const omObject *, const omField *>;

// Plain numeric text is tried first, then the notation of the default locale; text that neither
// reads shows as zero. With 1 decimal, "1234.5" becomes "1.234,5" under a German locale. A
// negative count of decimals is taken as 0.
QString numberText(const QString &value, int decimals)
{
    bool ok = false;
    double number = QLocale::c().toDouble(value, &ok);
    if (!ok)
        number = QLocale().toDouble(value, &ok);
    if (!ok)
        number = 0.0;
    return QLocale().toString(number, 'f', qMax(0, decimals));
}

// "0" stands for no date and gives an empty text. "2451545" is 1 January 2000, written in
// dateFormat(); text that is no whole number comes back unchanged.
QString dateText(const QString &value)
{
    if (value == QLatin1String("0"))
        return QString();
    bool ok = false;
    const qint64 day = value.toLongLong(&ok, 10);
    if (!ok)
        return value;
    return QDate::fromJulianDay(day).toString(DisplayValues::dateFormat());
}

// "0930" becomes "09:30"; text that is no valid time, such as "2561", is returned as stored.
QString timeText(const QString &value)
{
    const QTime time = QTime::fromString(value, QStringLiteral("HHmm"));
    return time.isValid() ? time.toString(QStringLiteral("HH:mm")) : value;
}

QString choiceListText(QString value)
{
    // The double marks must go first, while they still show where one item ends and the next
    // begins: "#a##b#" becomes "#a, b#" and then "a, b".
    value.replace(QStringLiteral("##"), QStringLiteral(", "));
    value.remove(QLatin1Char('#'));
    return value;
}

// `passed` holds the (object, field) steps of the walk so far; a step met again is a ring.
QString walk(const QString &value, const omObject *object, const omField *field,
             const DisplayValues::ObjectLookup &objectById, QSet<Step> &passed)
{
    if (value.isEmpty() || !object || !field)
        return value;
    const Step step{object, field};
    if (passed.contains(step))
        return value;
    // Recorded before the recursion, so that a ring ends: if the main fields of two objects link
    // to each other, the third step equals the first and the stored value is returned.
    passed.insert(step);

    switch (field->t) {
    case 2:
        if (const auto *number = dynamic_cast<const omNumberField *>(field))
            return numberText(value, number->dec);
        return value;
    case 3:
        return dateText(value);
    case 5:
        return timeText(value);
    case 10: {
        const auto *link = dynamic_cast<const omObjLinkField *>(field);
        // Without a lookup function, or when the cast fails, `linked` is null and the value stays
        // as stored.
        const omObject *linked = link && objectById ? objectById(link->oid) : nullptr;
        const omField *main = omObject::getField(linked, omObject::getMainFieldId(linked));
        if (!linked || !main)
            return value;
        return walk(value, linked, main, objectById, passed);
    }
    case 21:
        return choiceListText(value);
    case 24:
        if (const auto *calc = dynamic_cast<const omCalcField *>(field))
            return calc->res == 2 ? dateText(value) : numberText(value, calc->dec);
        return value;
    case 26: {
        const auto *fieldLink = dynamic_cast<const omFieldLinkField *>(field);
        if (!fieldLink)
            return value;
        // Two hops: `olfid` names an object link field of this same object, that link's `oid`
        // gives the linked object, and `fidlo` is the field shown there. The value itself is not
        // looked up again, only its formatting field changes.
        const auto *link =
            dynamic_cast<const omObjLinkField *>(omObject::getField(object, fieldLink->olfid));
        const omObject *linked = link && objectById ? objectById(link->oid) : nullptr;
        const omField *shown = omObject::getField(linked, fieldLink->fidlo);
        if (!linked || !shown)
            return value;
        return walk(value, linked, shown, objectById, passed);
    }
    default:
        return value;
    }
}

} // namespace

namespace DisplayValues {

QString fieldValueText(const QString &value, const omObject *object, const omField *field,
                       const ObjectLookup &objectById)
{
    QSet<Step> passed;
    return walk(value, object, field, objectById, passed);
}

QString dateFormat()
{
    // Both a missing utility object and an empty format in it lead to the format derived from the
    // locale.
    if (const usefulFunctions *functions = usefulFunctions::instance()) {
        if (!functions->dateFormat.isEmpty())
            return functions->dateFormat;
    }
    return usefulFunctions::deriveDateFormat(QLocale().dateFormat(QLocale::ShortFormat));
}

} // namespace DisplayValues
