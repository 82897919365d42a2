/*
 * Turns the three kinds of computed parts into JSON and XML and back, and picks names and
 * conditions out of the texts they hold. A column's reader makes one term for each item under
 * "CA", lets the term read that item and keeps it only if that succeeds; the column's writers call
 * the terms' writers in list order. The two formats do not mirror each other: flags and condition
 * text are coded differently, so a reader and its writer must be changed as a pair. Readers fill
 * the object in place, so one that returns false may leave it partly filled.
 */
#include "forms/omformresresfield.h"

#include "forms/conditiontext.h"
#include "forms/formread.h"
#include "forms/formxml.h"
#include "model/serial.h"

#include <QJsonArray>

#include <algorithm>

using FormXml::frag;

// --- Source term --------------------------------------------------------------------------------

omFormResResFieldCalc::omFormResResFieldCalc(QObject *parent)
    : CopyableObject(parent)
{}

// The three ids are required and read in this order, stopping at the first failure. With oid
// present and lfid missing, oid may already be overwritten when false comes back.
bool omFormResResFieldCalc::fromJson(const QJsonObject &json)
{
    if (!Serial::readInt(json, QStringLiteral("oid"), oid) ||
        !Serial::readInt(json, QStringLiteral("lfid"), lfid) ||
        !Serial::readInt(json, QStringLiteral("sfid"), sfid))
        return false;
    // Presence alone counts: "plus": 0 also gives true. A missing key gives false, although a new
    // term starts with true.
    plus = json.contains(QStringLiteral("plus"));
    Serial::readText(json, QStringLiteral("cond"), cond);
    Serial::readText(json, QStringLiteral("date_f"), date_f);
    return true;
}

QJsonObject omFormResResFieldCalc::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("oid"), oid);
    o.insert(QStringLiteral("lfid"), lfid);
    o.insert(QStringLiteral("sfid"), sfid);
    // Written only when true, because fromJson would take even a written 0 as true.
    if (plus)
        o.insert(QStringLiteral("plus"), 1);
    if (!cond.isEmpty())
        o.insert(QStringLiteral("cond"), cond);
    if (!date_f.isEmpty())
        o.insert(QStringLiteral("date_f"), date_f);
    return o;
}

bool omFormResResFieldCalc::fromXml(const QDomElement &element)
{
    if (!Serial::readAttrInt(element, QStringLiteral("oid"), oid) ||
        !Serial::readAttrInt(element, QStringLiteral("lfid"), lfid) ||
        !Serial::readAttrInt(element, QStringLiteral("sfid"), sfid))
        return false;
    // As in JSON, the attribute's value is not looked at, so plus="0" reads as true.
    plus = element.hasAttribute(QStringLiteral("plus"));
    // XML carries the condition text in base64, JSON carries it plain. This line and the
    // base64Frag call in toXml have to agree.
    Serial::readAttrBase64(element, QStringLiteral("cond"), cond);
    Serial::readAttrText(element, QStringLiteral("date_f"), date_f);
    return true;
}

QString omFormResResFieldCalc::toXml() const
{
    QString s = QStringLiteral("<S ") + frag("oid", oid) + frag("lfid", lfid) + frag("sfid", sfid) +
                FormXml::flag("plus", plus);
    if (!cond.isEmpty())
        s += FormXml::base64Frag("cond", cond);
    return s + FormXml::text("date_f", date_f) + QStringLiteral("/>");
}

QStringList omFormResResFieldCalc::conditions() const
{
    return ConditionText::list(cond);
}

bool omFormResResFieldCalc::hasMalformedConditions() const
{
    return ConditionText::isMalformedList(cond);
}

// Given "[Start] [End]", the result is "End". The empty list is tested first because last() must
// not be called on one.
QString omFormResResFieldCalc::dateFieldRef() const
{
    const QStringList names = ConditionText::bracketed(date_f);
    return names.isEmpty() ? QString() : names.last();
}

// --- Result column ------------------------------------------------------------------------------

omFormResResField::omFormResResField(QObject *parent)
    : CopyableObject(parent)
{}

// The copy constructor does the work. The result has no parent, so the caller has to delete it or
// give it an owner.
omFormResResField *omFormResResField::deepCopy() const
{
    return new omFormResResField(*this);
}

// Only id and n are required. The terms are appended to what CA already holds, so reading twice
// into one object would add them twice.
bool omFormResResField::fromJson(const QJsonObject &json)
{
    if (!Serial::readInt(json, QStringLiteral("id"), id) ||
        !Serial::readText(json, QStringLiteral("n"), n))
        return false;
    Serial::readText(json, QStringLiteral("pr"), pr);
    Serial::readInt(json, QStringLiteral("dec"), dec);
    // A flag by presence, as with plus in a term; the XML reader treats l differently.
    l = json.contains(QStringLiteral("l"));
    tot = Serial::toInt(json.value(QStringLiteral("tot")));
    Serial::readInt(json, QStringLiteral("cd"), cd);
    Serial::readInt(json, QStringLiteral("cp"), cp);
    for (const QJsonValue &value : json.value(QStringLiteral("CA")).toArray()) {
        // The unique_ptr owns the term until it is appended. A term that fails to read is
        // destroyed at the end of the turn, which also takes it off this object's list of
        // children.
        auto term = std::make_unique<omFormResResFieldCalc>(this);
        // An item that is not an object turns into an empty one, lacks "oid" and is skipped. Three
        // items with one bad one give two terms, and the column still reads as good.
        if (term->fromJson(value.toObject()))
            CA.append(std::move(term));
    }
    return true;
}

QJsonObject omFormResResField::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("n"), n);
    if (!pr.isEmpty())
        o.insert(QStringLiteral("pr"), pr);
    if (dec != 0)
        o.insert(QStringLiteral("dec"), dec);
    if (l)
        o.insert(QStringLiteral("l"), 1);
    if (tot != 0)
        o.insert(QStringLiteral("tot"), tot);
    // Both are written even at their starting value 1, unlike dec and tot, which are left out at
    // 0.
    o.insert(QStringLiteral("cd"), cd);
    o.insert(QStringLiteral("cp"), cp);
    QJsonArray terms;
    for (const omFormResResFieldCalc *term : CA)
        terms.append(term->toJson());
    // Written even when there are no terms, as an empty array.
    o.insert(QStringLiteral("CA"), terms);
    return o;
}

bool omFormResResField::fromXml(const QDomElement &element)
{
    if (!Serial::readAttrInt(element, QStringLiteral("id"), id) ||
        !Serial::readAttrText(element, QStringLiteral("n"), n))
        return false;
    Serial::readAttrText(element, QStringLiteral("pr"), pr);
    Serial::readAttrInt(element, QStringLiteral("dec"), dec);
    // Here a missing "l" means true and a present one counts by its value: no attribute gives
    // true, l="1" true, l="0" false. In JSON a missing "l" means false.
    l = !element.hasAttribute(QStringLiteral("l")) ||
        Serial::attrInt(element, QStringLiteral("l")) != 0;
    tot = Serial::attrInt(element, QStringLiteral("tot"));
    Serial::readAttrInt(element, QStringLiteral("cd"), cd);
    Serial::readAttrInt(element, QStringLiteral("cp"), cp);
    const QDomElement terms = element.firstChildElement(QStringLiteral("CA"));
    // Tag names are not checked: each child element of "CA" is tried as a term, and the ones
    // without the three ids are dropped.
    for (const QDomElement &e : FormRead::childElements(terms)) {
        auto term = std::make_unique<omFormResResFieldCalc>(this);
        if (term->fromXml(e))
            CA.append(std::move(term));
    }
    return true;
}

QString omFormResResField::toXml() const
{
    // "l" is written as 1 or 0 in either case, since leaving it out for false would read back as
    // true.
    QString s = QStringLiteral("<C ") + frag("id", id) + frag("n", n) + FormXml::text("pr", pr) +
                FormXml::intUnless("dec", dec, 0) + frag("l", l ? 1 : 0) +
                FormXml::intUnless("tot", tot, 0) + frag("cd", cd) + frag("cp", cp) +
                QStringLiteral("><CA>");
    for (const omFormResResFieldCalc *term : CA)
        s += term->toXml();
    return s + QStringLiteral("</CA></C>");
}

// No separator is added: pr "Net" and n "Sum" give "NetSum", so a space between them has to be
// part of pr or n.
QString omFormResResField::fullName() const
{
    return pr + n;
}

// --- Post-calculated column ---------------------------------------------------------------------

omFormResPostCalc::omFormResPostCalc(QObject *parent)
    : CopyableObject(parent)
{}

// Needs id and n, as a result column does, but has no terms and no l, cd or cp.
bool omFormResPostCalc::fromJson(const QJsonObject &json)
{
    if (!Serial::readInt(json, QStringLiteral("id"), id) ||
        !Serial::readText(json, QStringLiteral("n"), n))
        return false;
    Serial::readText(json, QStringLiteral("pr"), pr);
    Serial::readInt(json, QStringLiteral("dec"), dec);
    tot = Serial::toInt(json.value(QStringLiteral("tot")));
    Serial::readText(json, QStringLiteral("fla"), fla);
    return true;
}

QJsonObject omFormResPostCalc::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("n"), n);
    if (!pr.isEmpty())
        o.insert(QStringLiteral("pr"), pr);
    if (dec != 0)
        o.insert(QStringLiteral("dec"), dec);
    if (tot != 0)
        o.insert(QStringLiteral("tot"), tot);
    if (!fla.isEmpty())
        o.insert(QStringLiteral("fla"), fla);
    return o;
}

bool omFormResPostCalc::fromXml(const QDomElement &element)
{
    if (!Serial::readAttrInt(element, QStringLiteral("id"), id) ||
        !Serial::readAttrText(element, QStringLiteral("n"), n))
        return false;
    Serial::readAttrText(element, QStringLiteral("pr"), pr);
    Serial::readAttrInt(element, QStringLiteral("dec"), dec);
    tot = Serial::attrInt(element, QStringLiteral("tot"));
    // The formula is plain attribute text in XML, not base64 like the cond of a term.
    Serial::readAttrText(element, QStringLiteral("fla"), fla);
    return true;
}

QString omFormResPostCalc::toXml() const
{
    return QStringLiteral("<PC ") + frag("id", id) + frag("n", n) + FormXml::text("pr", pr) +
           FormXml::intUnless("dec", dec, 0) + FormXml::intUnless("tot", tot, 0) +
           FormXml::text("fla", fla) + QStringLiteral("/>");
}

QString omFormResPostCalc::fullName() const
{
    return pr + n;
}

QStringList omFormResPostCalc::formulaRefs() const
{
    QStringList names = ConditionText::bracketed(fla);
    // Keeps the first of equal names, so "[Sum]*[Qty]+[Sum]" gives Sum, Qty.
    names.removeDuplicates();
    // remove_if only moves the kept names to the front, in their order, and returns the new end;
    // erase then cuts off the leftovers behind it.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const QString &name) { return name.contains(QLatin1Char('(')); }),
                names.end());
    return names;
}
