/*
 * Reads, writes and copies a results form and answers lookups on its parts. A read goes in a fixed
 * order: the form's own values, the field settings in FF, the result part RF with its columns,
 * then the post-calculated columns in PC, and it can stop between these steps. Settings are built
 * by type code, while the columns of RL and PC join their lists only when their own read succeeds.
 * Both readers append without emptying the lists, so they expect a newly built form. The condition
 * methods leave the parsing to ConditionText and store no result in the form.
 */
#include "forms/omformres.h"

#include "forms/conditiontext.h"
#include "forms/formparts.h"
#include "forms/formread.h"
#include "forms/formxml.h"
#include "model/omfield.h"
#include "model/omobject.h"
#include "model/serial.h"

#include "core/constants.h"

#include <QJsonArray>

using FormXml::frag;

omFormRes::omFormRes()
    : omFormRes(1, QString(), -1)
{}

omFormRes::omFormRes(int id, const QString &name, int oid)
    : omForm(id, name, oid)
{
    // t belongs to the base class, so it cannot stand in the initializer list and is set once
    // omForm is built.
    t = TypeResults;
}

// The class declares no copy constructor, so the implicit one runs and the lists are copied the
// way OwnedList copies them. A raw pointer added as a member would be shared by both forms. The
// caller owns the result.
omFormRes *omFormRes::deepCopy() const
{
    return new omFormRes(*this);
}

// A field link needs a second code, innerType, to name the setting it wraps. Both readers pass the
// "it" value here before the new setting reads its own entry.
omFormResField *omFormRes::makeSetting(int type, int id, int innerType)
{
    return FormParts::makeSetting<omFormResField, omFormResFLinkField>(type, id, innerType);
}

void omFormRes::fromJson(const QJsonObject &json)
{
    Serial::readText(json, QStringLiteral("pr"), pr);
    Serial::readText(json, QStringLiteral("g"), g);
    // The presence of the key sets the flag, so "hrc": 0 also reads as true. toJson therefore
    // writes the key only when hrc is set.
    hrc = json.contains(QStringLiteral("hrc"));
    FormRead::readInts(json, QStringLiteral("btn"), btn);
    FormRead::readInts(json, QStringLiteral("etabs"), etabs, true);

    const QJsonArray ff = json.value(QStringLiteral("FF")).toArray();
    // Without settings the read ends here and neither RF nor PC is looked at. The XML reader
    // differs: it stops for a missing FF element but goes on past an empty one.
    if (ff.isEmpty())
        return;
    for (const QJsonValue &value : ff) {
        const QJsonObject element = value.toObject();
        omFormResField *setting = makeSetting(FormRead::intOrNone(element, QStringLiteral("t")),
                                              FormRead::intOrNone(element, QStringLiteral("id")),
                                              FormRead::intOrNone(element, QStringLiteral("it")));
        // Null means that the code has no setting class, as with 5 for time. The entry is dropped
        // and the following ones are still read.
        if (!setting)
            continue;
        setting->fromJson(element);
        FF.append(setting);
    }

    const QJsonObject rf = json.value(QStringLiteral("RF")).toObject();
    // nrfid serves as the mark that a result part is there. When it is absent, PC is not read
    // either, although it lies outside RF.
    if (!rf.contains(QStringLiteral("nrfid")))
        return;
    Serial::readInt(rf, QStringLiteral("nrfid"), nrfid);
    Serial::readInt(rf, QStringLiteral("rt"), rt);
    Serial::readText(rf, QStringLiteral("pcf"), pcf);
    for (const QJsonValue &value : rf.value(QStringLiteral("RL")).toArray()) {
        // The unique_ptr holds the column until its read succeeds, so a rejected entry is
        // destroyed at the end of the turn and leaves no gap in RL.
        auto column = std::make_unique<omFormResResField>(this);
        if (column->fromJson(value.toObject()))
            RL.append(std::move(column));
    }
    for (const QJsonValue &value : json.value(QStringLiteral("PC")).toArray()) {
        auto post = std::make_unique<omFormResPostCalc>(this);
        if (post->fromJson(value.toObject()))
            PC.append(std::move(post));
    }
}

// t, id, n and oid are written here but not read back by fromJson. nrfid is written whatever its
// value, because the reader needs it to go on to the columns.
QJsonObject omFormRes::toJson()
{
    QJsonObject o;
    o.insert(QStringLiteral("t"), t);
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("n"), n);
    o.insert(QStringLiteral("oid"), oid);
    if (!pr.isEmpty())
        o.insert(QStringLiteral("pr"), pr);
    if (!g.isEmpty())
        o.insert(QStringLiteral("g"), g);
    if (hrc)
        o.insert(QStringLiteral("hrc"), 1);
    o.insert(QStringLiteral("btn"), Serial::joinInts(btn));
    o.insert(QStringLiteral("etabs"), Serial::joinInts(etabs));
    QJsonArray ff;
    for (omFormResField *setting : FF)
        ff.append(setting->toJson());
    o.insert(QStringLiteral("FF"), ff);
    QJsonObject rf;
    rf.insert(QStringLiteral("nrfid"), nrfid);
    rf.insert(QStringLiteral("rt"), rt);
    if (!pcf.isEmpty())
        rf.insert(QStringLiteral("pcf"), pcf);
    QJsonArray rl;
    for (const omFormResResField *column : RL)
        rl.append(column->toJson());
    rf.insert(QStringLiteral("RL"), rl);
    o.insert(QStringLiteral("RF"), rf);
    QJsonArray pc;
    for (const omFormResPostCalc *post : PC)
        pc.append(post->toJson());
    o.insert(QStringLiteral("PC"), pc);
    return o;
}

void omFormRes::fromXml(const QDomElement &element)
{
    Serial::readAttrText(element, QStringLiteral("pr"), pr);
    Serial::readAttrText(element, QStringLiteral("g"), g);
    hrc = element.hasAttribute(QStringLiteral("hrc"));
    FormRead::readInts(element, QStringLiteral("btn"), btn);
    FormRead::readInts(element, QStringLiteral("etabs"), etabs, true);

    const QDomElement ff = element.firstChildElement(QStringLiteral("FF"));
    if (ff.isNull())
        return;
    for (const QDomElement &e : FormRead::childElements(ff)) {
        omFormResField *setting = makeSetting(FormRead::intOrNone(e, QStringLiteral("t")),
                                              FormRead::intOrNone(e, QStringLiteral("id")),
                                              FormRead::intOrNone(e, QStringLiteral("it")));
        if (!setting)
            continue;
        setting->fromXml(e);
        FF.append(setting);
    }

    const QDomElement rf = element.firstChildElement(QStringLiteral("RF"));
    if (rf.isNull() || !rf.hasAttribute(QStringLiteral("nrfid")))
        return;
    Serial::readAttrInt(rf, QStringLiteral("nrfid"), nrfid);
    Serial::readAttrInt(rf, QStringLiteral("rt"), rt);
    // XML carries pcf in Base64 while JSON carries it as plain text, so this call and the one in
    // toXml have to change together.
    Serial::readAttrBase64(rf, QStringLiteral("pcf"), pcf);
    // The columns are direct children of RF here, without the RL level that JSON has.
    for (const QDomElement &e : FormRead::childElements(rf)) {
        auto column = std::make_unique<omFormResResField>(this);
        if (column->fromXml(e))
            RL.append(std::move(column));
    }
    const QDomElement pc = element.firstChildElement(QStringLiteral("PC"));
    for (const QDomElement &e : FormRead::childElements(pc)) {
        auto post = std::make_unique<omFormResPostCalc>(this);
        if (post->fromXml(e))
            PC.append(std::move(post));
    }
}

// The FR tag stays open until the bracket just before FF, so a new attribute of the form has to be
// added ahead of it.
QString omFormRes::toXml()
{
    QString s = QStringLiteral("<FR ") + frag("t", t) + frag("id", id) + frag("n", n) +
                frag("oid", oid) + FormXml::text("pr", pr) + FormXml::text("g", g) +
                FormXml::flag("hrc", hrc) + frag("btn", Serial::joinInts(btn)) +
                frag("etabs", Serial::joinInts(etabs)) + QStringLiteral("><FF>");
    for (omFormResField *setting : FF)
        s += setting->toXml();
    s += QStringLiteral("</FF><RF ") + frag("nrfid", nrfid) + frag("rt", rt);
    if (!pcf.isEmpty())
        s += FormXml::base64Frag("pcf", pcf);
    s += QStringLiteral(">");
    for (const omFormResResField *column : RL)
        s += column->toXml();
    s += QStringLiteral("</RF><PC>");
    for (const omFormResPostCalc *post : PC)
        s += post->toXml();
    return s + QStringLiteral("</PC></FR>");
}

// The setting found stays owned by the form, so the caller must not delete it.
omFormResField *omFormRes::filterFieldById(int id) const
{
    return FormParts::byId(FF, id);
}

QList<omFormResField *> omFormRes::fieldsByType(int type) const
{
    return fieldsByTypes({type});
}

QList<omFormResField *> omFormRes::fieldsByTypes(const QList<int> &types) const
{
    return FormParts::byTypes(FF, types);
}

omFormResResField *omFormRes::resultFieldById(int id) const
{
    return FormParts::byId(RL, id);
}

// Goes through RL in order, so the first of several columns with the same full name wins.
omFormResResField *omFormRes::resultFieldByName(const QString &name) const
{
    for (omFormResResField *column : RL) {
        if (column->fullName() == name)
            return column;
    }
    return nullptr;
}

// Looks in PC alone: a result column of that name is not found here.
omFormResPostCalc *omFormRes::postCalcByName(const QString &name) const
{
    for (omFormResPostCalc *post : PC) {
        if (post->fullName() == name)
            return post;
    }
    return nullptr;
}

QStringList omFormRes::columnNames(const omObject *object) const
{
    QStringList names;
    // object may be null; the names then start with the result columns.
    if (object) {
        for (const omField *field : object->fields)
            names.append(field->fullName());
    }
    for (const omFormResResField *column : RL)
        names.append(column->fullName());
    for (const omFormResPostCalc *post : PC)
        names.append(post->fullName());
    return names;
}

QStringList omFormRes::splitCondition(const QString &condition) const
{
    return ConditionText::split(condition);
}

bool omFormRes::isMalformedCondition(const QString &condition)
{
    return ConditionText::isMalformed(condition);
}

// Works from pcf on each call, so a changed pcf counts at once. An empty list can mean no filter
// or a malformed one, and hasMalformedPostConditions tells the two apart.
QStringList omFormRes::postConditions() const
{
    return ConditionText::list(pcf);
}

bool omFormRes::hasMalformedPostConditions() const
{
    return ConditionText::isMalformedList(pcf);
}
