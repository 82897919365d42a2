/*
 * Moves a table form between memory, JSON and XML and answers lookups over its field settings and
 * child entries. Both readers take the form's own values first, then build each setting through
 * makeSetting, let it read its own element and append it to FF, and fill CC last. The writers go
 * the other way and ask each setting and child for its part. Type, id, name and oid are written
 * but not read back, so the constructor must have set them. Both formats use the same keys, so a
 * new value needs its line in all four methods.
 */
#include "forms/omformlink.h"

#include "forms/formparts.h"
#include "forms/formread.h"
#include "forms/formxml.h"
#include "model/serial.h"

#include <QJsonArray>

using FormXml::frag;

omFormLink::omFormLink()
    : omFormLink(1, QString(), -1)
{}

omFormLink::omFormLink(int id, const QString &name, int oid)
    : omForm(id, name, oid)
{
    t = TypeTable;
}

// The implicit copy constructor does the work. Changing a setting in the copy leaves this form
// alone, and the caller owns the returned form.
omFormLink *omFormLink::deepCopy() const
{
    return new omFormLink(*this);
}

omFormLinkField *omFormLink::fieldById(int id) const
{
    return FormParts::byId(FF, id);
}

// Searches in CC order, so of two children with the same c_oid the first is returned. The result
// is null when nothing matches and otherwise stays owned by the form.
omFormChild *omFormLink::childByObjectId(int oid) const
{
    for (omFormChild *child : CC) {
        if (child->c_oid == oid)
            return child;
    }
    return nullptr;
}

QList<omFormLinkField *> omFormLink::fieldsByType(int type) const
{
    return fieldsByTypes({type});
}

QList<omFormLinkField *> omFormLink::fieldsByTypes(const QList<int> &types) const
{
    return FormParts::byTypes(FF, types);
}

// Supplies the shared template with the family's base class and with the field link, the one
// setting class here that holds an inner setting.
omFormLinkField *omFormLink::makeSetting(int type, int id, int innerType)
{
    return FormParts::makeSetting<omFormLinkField, omFormLinkFLinkField>(type, id, innerType);
}

void omFormLink::fromJson(const QJsonObject &json)
{
    Serial::readText(json, QStringLiteral("pr"), pr);
    Serial::readText(json, QStringLiteral("g"), g);
    Serial::readText(json, QStringLiteral("tsd"), tsd);
    // A missing key leaves lp as it is, unlike the flags below, which a missing key clears.
    if (json.contains(QStringLiteral("lp")))
        lp = Serial::isTrue(json.value(QStringLiteral("lp")));
    Serial::readInt(json, QStringLiteral("view"), view);
    Serial::readInt(json, QStringLiteral("tt"), tt);
    Serial::readInt(json, QStringLiteral("cfid"), cfid);
    Serial::readInt(json, QStringLiteral("rfid"), rfid);
    Serial::readInt(json, QStringLiteral("vfid"), vfid);
    // For these six only the presence of the key counts: an "sc" of false still turns sc on. A
    // missing key clears the flag, so sc, sr, ec and er, which start as true in a new form, become
    // false when the input does not name them.
    hrc = json.contains(QStringLiteral("hrc"));
    sc = json.contains(QStringLiteral("sc"));
    sr = json.contains(QStringLiteral("sr"));
    ec = json.contains(QStringLiteral("ec"));
    er = json.contains(QStringLiteral("er"));
    gv = json.contains(QStringLiteral("gv"));
    FormRead::readInts(json, QStringLiteral("btn"), btn);
    FormRead::readInts(json, QStringLiteral("etabs"), etabs, true);
    FormRead::readInts(json, QStringLiteral("tabs"), tabs, true);

    const QJsonArray ff = json.value(QStringLiteral("FF")).toArray();
    // With FF missing or empty the reading ends here, and CC is not looked at.
    if (ff.isEmpty())
        return;
    for (const QJsonValue &value : ff) {
        const QJsonObject element = value.toObject();
        omFormLinkField *setting = makeSetting(FormRead::intOrNone(element, QStringLiteral("t")),
                                               FormRead::intOrNone(element, QStringLiteral("id")),
                                               FormRead::intOrNone(element, QStringLiteral("it")));
        // A skipped element does not stop the rest, so FF can end up shorter than the input array.
        if (!setting)
            continue;
        setting->fromJson(element);
        // FF is not cleared first, so a second read into the same form adds its settings behind
        // the earlier ones.
        FF.append(setting);
    }
    for (const QJsonValue &value : json.value(QStringLiteral("CC")).toArray()) {
        auto *child = new omFormChild;
        child->fromJson(value.toObject());
        CC.append(child);
    }
}

QJsonObject omFormLink::toJson()
{
    // Writing changes the form: the first setting gets l and keeps it afterwards. If only the
    // second of two settings had l before, both have it now.
    if (!FF.isEmpty())
        FF.first()->l = true;
    QJsonObject o;
    o.insert(QStringLiteral("t"), t);
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("n"), n);
    o.insert(QStringLiteral("oid"), oid);
    o.insert(QStringLiteral("lp"), lp);
    o.insert(QStringLiteral("btn"), Serial::joinInts(btn));
    o.insert(QStringLiteral("etabs"), Serial::joinInts(etabs));
    o.insert(QStringLiteral("tabs"), Serial::joinInts(tabs));
    o.insert(QStringLiteral("view"), view);
    o.insert(QStringLiteral("tt"), tt);
    if (!pr.isEmpty())
        o.insert(QStringLiteral("pr"), pr);
    if (!g.isEmpty())
        o.insert(QStringLiteral("g"), g);
    if (!tsd.isEmpty())
        o.insert(QStringLiteral("tsd"), tsd);
    // A flag that is off has to be left out, not written as 0 or false, because fromJson tests
    // only for the key. For the same reason it makes no difference that hrc goes out as 1 and the
    // others as true.
    if (hrc)
        o.insert(QStringLiteral("hrc"), 1);
    // -1 stands for not set in these three and is also their initial value, so a new form that
    // reads no such key ends with -1 again.
    if (cfid != -1)
        o.insert(QStringLiteral("cfid"), cfid);
    if (rfid != -1)
        o.insert(QStringLiteral("rfid"), rfid);
    if (vfid != -1)
        o.insert(QStringLiteral("vfid"), vfid);
    const std::pair<const char *, bool> flags[] = {
        {"sc", sc}, {"sr", sr}, {"ec", ec}, {"er", er}, {"gv", gv}};
    for (const auto &flag : flags) {
        if (flag.second)
            o.insert(QLatin1String(flag.first), true);
    }
    QJsonArray ff;
    for (omFormLinkField *setting : FF)
        ff.append(setting->toJson());
    // FF is written even when it is empty, CC only when it has entries.
    o.insert(QStringLiteral("FF"), ff);
    if (!CC.isEmpty()) {
        QJsonArray cc;
        for (const omFormChild *child : CC)
            cc.append(child->toJson());
        o.insert(QStringLiteral("CC"), cc);
    }
    return o;
}

void omFormLink::fromXml(const QDomElement &element)
{
    Serial::readAttrText(element, QStringLiteral("pr"), pr);
    Serial::readAttrText(element, QStringLiteral("g"), g);
    Serial::readAttrText(element, QStringLiteral("tsd"), tsd);
    Serial::readAttrInt(element, QStringLiteral("view"), view);
    Serial::readAttrInt(element, QStringLiteral("tt"), tt);
    Serial::readAttrInt(element, QStringLiteral("cfid"), cfid);
    Serial::readAttrInt(element, QStringLiteral("rfid"), rfid);
    Serial::readAttrInt(element, QStringLiteral("vfid"), vfid);
    // Presence alone would not do here, since toXml writes lp in either state: 0 reads as off, 1
    // as on.
    if (element.hasAttribute(QStringLiteral("lp")))
        lp = Serial::attrInt(element, QStringLiteral("lp")) != 0;
    hrc = element.hasAttribute(QStringLiteral("hrc"));
    sc = element.hasAttribute(QStringLiteral("sc"));
    sr = element.hasAttribute(QStringLiteral("sr"));
    ec = element.hasAttribute(QStringLiteral("ec"));
    er = element.hasAttribute(QStringLiteral("er"));
    gv = element.hasAttribute(QStringLiteral("gv"));
    FormRead::readInts(element, QStringLiteral("btn"), btn);
    FormRead::readInts(element, QStringLiteral("etabs"), etabs, true);
    FormRead::readInts(element, QStringLiteral("tabs"), tabs, true);

    const QDomElement ff = element.firstChildElement(QStringLiteral("FF"));
    // Only a missing FF element ends the reading. An empty one, as toXml writes for a form without
    // settings, still leads on to CC.
    if (ff.isNull())
        return;
    for (const QDomElement &e : FormRead::childElements(ff)) {
        omFormLinkField *setting = makeSetting(FormRead::intOrNone(e, QStringLiteral("t")),
                                               FormRead::intOrNone(e, QStringLiteral("id")),
                                               FormRead::intOrNone(e, QStringLiteral("it")));
        if (!setting)
            continue;
        setting->fromXml(e);
        FF.append(setting);
    }
    const QDomElement cc = element.firstChildElement(QStringLiteral("CC"));
    for (const QDomElement &e : FormRead::childElements(cc)) {
        auto *child = new omFormChild;
        child->fromXml(e);
        CC.append(child);
    }
}

QString omFormLink::toXml()
{
    // Sets l on the first setting for good, just as toJson does.
    if (!FF.isEmpty())
        FF.first()->l = true;
    // The start tag stays open while the attributes are added and is closed just before FF. The
    // attributes come out in the order of this chain, so moving a term changes the text.
    QString s = QStringLiteral("<FR ") + frag("t", t) + frag("id", id) + frag("n", n) +
                frag("oid", oid) + frag("lp", lp ? 1 : 0) + FormXml::text("pr", pr) +
                FormXml::text("g", g) + FormXml::flag("hrc", hrc) +
                frag("btn", Serial::joinInts(btn)) + frag("etabs", Serial::joinInts(etabs)) +
                frag("tabs", Serial::joinInts(tabs)) + FormXml::text("tsd", tsd) +
                frag("view", view) + frag("tt", tt) + FormXml::intUnless("cfid", cfid, -1) +
                FormXml::intUnless("rfid", rfid, -1) + FormXml::intUnless("vfid", vfid, -1) +
                FormXml::flag("sc", sc) + FormXml::flag("sr", sr) + FormXml::flag("ec", ec) +
                FormXml::flag("er", er) + FormXml::flag("gv", gv);
    s += QStringLiteral("><FF>");
    for (omFormLinkField *setting : FF)
        s += setting->toXml();
    s += QStringLiteral("</FF>");
    if (!CC.isEmpty()) {
        s += QStringLiteral("<CC>");
        for (const omFormChild *child : CC)
            s += child->toXml();
        s += QStringLiteral("</CC>");
    }
    return s + QStringLiteral("</FR>");
}
