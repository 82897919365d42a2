/*
 * Moves date and time fields between memory and their JSON and XML forms. In a time field `v`
 * decides which extra key travels: `ivl` for 2, `list` for 3 and neither for other values. The
 * readers must therefore fetch `v` before they look at those keys. The limits are held as QTime
 * and converted at the border, while the list entries and `ini` stay as text.
 */
#include "model/omdatetimefields.h"

#include "core/constants.h"
#include "model/serial.h"

// --- omDateField --------------------------------------------------------------------------------

omDateField::omDateField(int id, const QString &name)
    : omField(id, name)
{
    t = 3;
}

void omDateField::fromJson(const QJsonObject &o)
{
    Serial::readInt(o, QStringLiteral("f"), f);
    Serial::readInt(o, QStringLiteral("v"), v);
    Serial::readText(o, QStringLiteral("copy"), copy);
}

QJsonObject omDateField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o);
    // Written even at 0, while `f` and `copy` are left out at 0 or empty.
    o.insert(QStringLiteral("v"), v);
    if (f != 0)
        o.insert(QStringLiteral("f"), f);
    if (!copy.isEmpty())
        o.insert(QStringLiteral("copy"), copy);
    return o;
}

void omDateField::fromXml(const QDomElement &e)
{
    Serial::readAttrInt(e, QStringLiteral("f"), f);
    Serial::readAttrInt(e, QStringLiteral("v"), v);
    Serial::readAttrText(e, QStringLiteral("copy"), copy);
}

QString omDateField::toXml()
{
    QString s = writeXmlCommon(this);
    s += Serial::attr(QStringLiteral("v"), v);
    if (f != 0)
        s += Serial::attr(QStringLiteral("f"), f);
    if (!copy.isEmpty())
        s += Serial::attr(QStringLiteral("copy"), copy);
    return s + QLatin1String("/>");
}

// --- omTimeField --------------------------------------------------------------------------------

omTimeField::omTimeField(int id, const QString &name)
    : omField(id, name)
{
    t = 5;
}

void omTimeField::fromJson(const QJsonObject &o)
{
    Serial::readInt(o, QStringLiteral("f"), f);
    // Has to precede the tests of `v` below, which would otherwise use the old value: a new field
    // has `v` 0 and would skip both "ivl" and "list".
    Serial::readInt(o, QStringLiteral("v"), v);
    Serial::readTime(o, QStringLiteral("min"), min);
    Serial::readTime(o, QStringLiteral("max"), max);
    // Surrounding spaces are dropped, so " 0900 " is stored as "0900".
    if (Serial::readText(o, QStringLiteral("ini"), ini))
        ini = ini.trimmed();
    if (v == 2)
        Serial::readInt(o, QStringLiteral("ivl"), ivl);
    // Without the key the stored list stays as it is; a key with empty text empties it. Empty
    // entries are dropped, so "0800,,1200" gives two entries.
    if (v == 3 && o.contains(QLatin1String("list")))
        list = Serial::toText(o.value(QLatin1String("list")))
                   .split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QJsonObject omTimeField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o);
    o.insert(QStringLiteral("v"), v);
    // An untouched field writes "0000" and "2359", its default limits.
    o.insert(QStringLiteral("min"), min.toString(Str::timeFormat()));
    o.insert(QStringLiteral("max"), max.toString(Str::timeFormat()));
    if (v == 2)
        o.insert(QStringLiteral("ivl"), ivl);
    // Written even when the list is empty, so that reading it back clears the list instead of
    // keeping an older one.
    if (v == 3)
        o.insert(QStringLiteral("list"), list.join(QLatin1Char(',')));
    if (!ini.isEmpty())
        o.insert(QStringLiteral("ini"), ini);
    if (f != 0)
        o.insert(QStringLiteral("f"), f);
    return o;
}

void omTimeField::fromXml(const QDomElement &e)
{
    Serial::readAttrInt(e, QStringLiteral("f"), f);
    Serial::readAttrInt(e, QStringLiteral("v"), v);
    Serial::readAttrTime(e, QStringLiteral("min"), min);
    Serial::readAttrTime(e, QStringLiteral("max"), max);
    // As in fromJson, an "ivl" sent with another `v` is ignored and the stored interval stays.
    if (v == 2)
        Serial::readAttrInt(e, QStringLiteral("ivl"), ivl);
    if (v == 3 && e.hasAttribute(QStringLiteral("list")))
        list = e.attribute(QStringLiteral("list")).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

QString omTimeField::toXml()
{
    QString s = writeXmlCommon(this);
    if (f != 0)
        s += Serial::attr(QStringLiteral("f"), f);
    s += Serial::attr(QStringLiteral("v"), v);
    s += Serial::attr(QStringLiteral("min"), min.toString(Str::timeFormat()));
    s += Serial::attr(QStringLiteral("max"), max.toString(Str::timeFormat()));
    // At most one of the two is written, and neither for a `v` other than 2 or 3.
    if (v == 2)
        s += Serial::attr(QStringLiteral("ivl"), ivl);
    else if (v == 3)
        s += Serial::attr(QStringLiteral("list"), list.join(QLatin1Char(',')));
    return s + QLatin1String("/>");
}
