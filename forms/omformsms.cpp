/*
 * Carries the settings of an SMS form between its members and JSON or XML. Type, id, name and
 * object come from the constructors: the writers put them out, but the readers here do not take
 * them in, so they must be set beforehand. The writers leave out a setting that is -1, and the
 * readers pass over a missing one without reporting it.
 */
#include "forms/omformsms.h"

#include "forms/formxml.h"
#include "model/serial.h"

using FormXml::frag;
using FormXml::intUnless;

// Delegates to the other constructor so that the type code is set in one place.
omFormSMS::omFormSMS()
    : omFormSMS(1, QString(), -1)
{}

omFormSMS::omFormSMS(int id, const QString &name, int oid)
    : omForm(id, name, oid)
{
    // Assigned in the body because t is a member of the base class and cannot stand in this
    // initializer list.
    t = TypeSms;
}

void omFormSMS::fromJson(const QJsonObject &json)
{
    Serial::readText(json, QStringLiteral("pr"), pr);
    Serial::readText(json, QStringLiteral("g"), g);
    Serial::readInt(json, QStringLiteral("ttf"), ttf);
    // roid opens the way to its two fields: with "rpfid": 4 but no "roid", the 4 is ignored.
    if (Serial::readInt(json, QStringLiteral("roid"), roid)) {
        Serial::readInt(json, QStringLiteral("rpfid"), rpfid);
        Serial::readInt(json, QStringLiteral("rgfid"), rgfid);
    }
    Serial::readInt(json, QStringLiteral("textFid"), textFid);
    Serial::readInt(json, QStringLiteral("dateFid"), dateFid);
    Serial::readInt(json, QStringLiteral("timeFid"), timeFid);
    Serial::readInt(json, QStringLiteral("resFid"), resFid);
}

QJsonObject omFormSMS::toJson()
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
    // Captures o by reference, so each call adds to the object being returned, or adds nothing for
    // -1.
    auto put = [&o](const char *key, int value) {
        if (value != -1)
            o.insert(QLatin1String(key), value);
    };
    put("ttf", ttf);
    // Mirrors the reader, which would skip these two without roid. With roid 3, rpfid 8 and rgfid
    // -1, just "roid" and "rpfid" are written.
    if (roid != -1) {
        put("roid", roid);
        put("rpfid", rpfid);
        put("rgfid", rgfid);
    }
    put("textFid", textFid);
    put("dateFid", dateFid);
    put("timeFid", timeFid);
    put("resFid", resFid);
    return o;
}

void omFormSMS::fromXml(const QDomElement &element)
{
    Serial::readAttrText(element, QStringLiteral("pr"), pr);
    Serial::readAttrText(element, QStringLiteral("g"), g);
    Serial::readAttrInt(element, QStringLiteral("ttf"), ttf);
    if (Serial::readAttrInt(element, QStringLiteral("roid"), roid)) {
        Serial::readAttrInt(element, QStringLiteral("rpfid"), rpfid);
        Serial::readAttrInt(element, QStringLiteral("rgfid"), rgfid);
    }
    Serial::readAttrInt(element, QStringLiteral("textFid"), textFid);
    Serial::readAttrInt(element, QStringLiteral("dateFid"), dateFid);
    Serial::readAttrInt(element, QStringLiteral("timeFid"), timeFid);
    Serial::readAttrInt(element, QStringLiteral("resFid"), resFid);
}

QString omFormSMS::toXml()
{
    QString s = QStringLiteral("<FR ") + frag("t", t) + frag("id", id) + frag("n", n) +
                frag("oid", oid) + FormXml::text("pr", pr) + FormXml::text("g", g) +
                intUnless("ttf", ttf, -1);
    // roid is known not to be -1 here, so it needs no intUnless; its two fields can still be -1
    // and do.
    if (roid != -1)
        s += frag("roid", roid) + intUnless("rpfid", rpfid, -1) + intUnless("rgfid", rgfid, -1);
    s += intUnless("textFid", textFid, -1) + intUnless("dateFid", dateFid, -1) +
         intUnless("timeFid", timeFid, -1) + intUnless("resFid", resFid, -1);
    return s + QStringLiteral("></FR>");
}
