/*
 * Gives three kinds of fields their type codes and moves their own members to and from JSON and
 * XML. Each writer first calls a shared helper, which puts out common members chosen by a mask,
 * and then adds the members of its class; the readers here take in just those of the class. The
 * masks can differ between the JSON and XML writers of one class, so check both when changing one.
 * Several members are left out at a neutral value, so the readers must cope with missing keys.
 */
#include "model/omactionfields.h"

#include "model/serial.h"

// --- omSMSField ---------------------------------------------------------------------------------

omSMSField::omSMSField(int id, const QString &name)
    : omField(id, name)
{
    t = 27;
    d = 2;
}

// Nothing is required: the results of the reads are ignored, so a missing key is not reported.
void omSMSField::fromJson(const QJsonObject &o)
{
    Serial::readText(o, QStringLiteral("rp"), rp);
    Serial::readText(o, QStringLiteral("rg"), rg);
    Serial::readInt(o, QStringLiteral("ttf"), ttf);
    Serial::readInt(o, QStringLiteral("dateFid"), dateFid);
    Serial::readInt(o, QStringLiteral("timeFid"), timeFid);
    Serial::readInt(o, QStringLiteral("resFid"), resFid);
}

QJsonObject omSMSField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o, CommonPr | CommonGr);
    if (!rp.isEmpty())
        o.insert(QStringLiteral("rp"), rp);
    if (!rg.isEmpty())
        o.insert(QStringLiteral("rg"), rg);
    // -1 stands for "not set" in the four numbers from here on, and such a number gets no key. 0
    // is written like other values.
    if (ttf != -1)
        o.insert(QStringLiteral("ttf"), ttf);
    if (dateFid != -1)
        o.insert(QStringLiteral("dateFid"), dateFid);
    if (timeFid != -1)
        o.insert(QStringLiteral("timeFid"), timeFid);
    if (resFid != -1)
        o.insert(QStringLiteral("resFid"), resFid);
    return o;
}

void omSMSField::fromXml(const QDomElement &e)
{
    Serial::readAttrText(e, QStringLiteral("rp"), rp);
    Serial::readAttrText(e, QStringLiteral("rg"), rg);
    Serial::readAttrInt(e, QStringLiteral("ttf"), ttf);
    Serial::readAttrInt(e, QStringLiteral("dateFid"), dateFid);
    Serial::readAttrInt(e, QStringLiteral("timeFid"), timeFid);
    Serial::readAttrInt(e, QStringLiteral("resFid"), resFid);
}

QString omSMSField::toXml()
{
    // The mask asks for CommonGr alone, while toJson also asks for CommonPr.
    QString s = writeXmlCommon(this, CommonGr);
    if (!rp.isEmpty())
        s += Serial::attr(QStringLiteral("rp"), rp);
    if (!rg.isEmpty())
        s += Serial::attr(QStringLiteral("rg"), rg);
    if (ttf != -1)
        s += Serial::attr(QStringLiteral("ttf"), ttf);
    if (dateFid != -1)
        s += Serial::attr(QStringLiteral("dateFid"), dateFid);
    if (timeFid != -1)
        s += Serial::attr(QStringLiteral("timeFid"), timeFid);
    if (resFid != -1)
        s += Serial::attr(QStringLiteral("resFid"), resFid);
    return s + QLatin1String("/>");
}

// --- omExecField --------------------------------------------------------------------------------

omExecField::omExecField(int id, const QString &name)
    : omField(id, name)
{
    t = 28;
    d = 2;
}

void omExecField::fromJson(const QJsonObject &o)
{
    // Presence alone decides: "cons": 0 gives true, and a missing key sets cons to false even if
    // it was true before.
    cons = o.contains(QLatin1String("cons"));
    Serial::readInt(o, QStringLiteral("lc"), lc);
    Serial::readInt(o, QStringLiteral("mode"), mode);
}

QJsonObject omExecField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o, CommonPr | CommonGr | CommonSl);
    // Written only when true, because the reader would take a 0 as true.
    if (cons)
        o.insert(QStringLiteral("cons"), 1);
    if (lc != 0)
        o.insert(QStringLiteral("lc"), lc);
    // Written even when 0, unlike lc, so the output states the mode explicitly.
    o.insert(QStringLiteral("mode"), mode);
    return o;
}

void omExecField::fromXml(const QDomElement &e)
{
    // The same presence rule as in JSON, so cons="0" would also read as true.
    cons = e.hasAttribute(QStringLiteral("cons"));
    Serial::readAttrInt(e, QStringLiteral("lc"), lc);
    Serial::readAttrInt(e, QStringLiteral("mode"), mode);
}

QString omExecField::toXml()
{
    QString s = writeXmlCommon(this, CommonPr | CommonGr | CommonSl);
    if (lc != 0)
        s += Serial::attr(QStringLiteral("lc"), lc);
    if (cons)
        s += QLatin1String(" cons=\"1\"");
    s += Serial::attr(QStringLiteral("mode"), mode);
    return s + QLatin1String("/>");
}

// --- omConditionField ---------------------------------------------------------------------------

omConditionField::omConditionField(int id, const QString &name)
    : omField(id, name)
{
    t = 30;
}

void omConditionField::fromJson(const QJsonObject &o)
{
    Serial::readText(o, QStringLiteral("cond"), cond);
    // Unlike cons in omExecField, a counts by its value, and a missing key leaves it as it was.
    if (o.contains(QLatin1String("a")))
        a = Serial::isTrue(o.value(QLatin1String("a")));
    // Has to come before the branches below, which go by the value it stores. If "et" is missing,
    // they go by the value et had.
    Serial::readInt(o, QStringLiteral("et"), et);
    // The members of the kind `et` selects are always read: an absent key gives empty text.
    if (et == 1) {
        ass_to = Serial::toText(o.value(QLatin1String("ass_to")));
        ass_val = Serial::toText(o.value(QLatin1String("ass_val")));
    } else if (et == 2) {
        b_m = Serial::toText(o.value(QLatin1String("b_m")));
    }
}

QJsonObject omConditionField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o, CommonPr);
    // JSON states a in both cases; toXml writes it only when false.
    o.insert(QStringLiteral("a"), a);
    if (!cond.isEmpty())
        o.insert(QStringLiteral("cond"), cond);
    o.insert(QStringLiteral("et"), et);
    // Only the members of the current kind are written, even when empty. With et 1, a text left in
    // b_m is not saved; with an et other than 1 or 2, none of the three is.
    if (et == 1) {
        o.insert(QStringLiteral("ass_to"), ass_to);
        o.insert(QStringLiteral("ass_val"), ass_val);
    } else if (et == 2) {
        o.insert(QStringLiteral("b_m"), b_m);
    }
    return o;
}

void omConditionField::fromXml(const QDomElement &e)
{
    // The XML form carries `cond` in the attribute "fla".
    Serial::readAttrBase64(e, QStringLiteral("fla"), cond);
    // toXml leaves "a" out when it is true, so a missing attribute must not be read as false; a
    // then keeps the value it had.
    if (e.hasAttribute(QStringLiteral("a")))
        a = Serial::attrInt(e, QStringLiteral("a")) != 0;
    Serial::readAttrInt(e, QStringLiteral("et"), et);
    if (et == 1) {
        // attribute() gives an empty string for a missing attribute, so an old text does not
        // survive the read.
        ass_to = e.attribute(QStringLiteral("ass_to"));
        ass_val = e.attribute(QStringLiteral("ass_val"));
    } else if (et == 2) {
        b_m = e.attribute(QStringLiteral("b_m"));
    }
}

QString omConditionField::toXml()
{
    // A mask of 0 asks the helper for none of the optional common members, while toJson asks for
    // CommonPr.
    QString s = writeXmlCommon(this, 0);
    if (!a)
        s += QLatin1String(" a=\"0\"");
    if (!cond.isEmpty())
        s += Serial::base64Attr(QStringLiteral("fla"), cond);
    s += Serial::attr(QStringLiteral("et"), et);
    if (et == 1) {
        s += Serial::attr(QStringLiteral("ass_to"), ass_to);
        s += Serial::attr(QStringLiteral("ass_val"), ass_val);
    } else if (et == 2) {
        s += Serial::attr(QStringLiteral("b_m"), b_m);
    }
    return s + QLatin1String("/>");
}
