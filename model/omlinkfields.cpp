/*
 * Stores the two kinds of link field as JSON and XML. Values that make sense only together are
 * written together: def with oid, ini and p_in with f, and olfid with fidlo. An id of -1 means
 * that no target is set and is not written. What is read here also feeds omObject, which builds
 * the table name of a link object from the in_link and oid of its fields.
 */
#include "model/omlinkfields.h"

#include "model/serial.h"

// --- omObjLinkField -----------------------------------------------------------------------------

omObjLinkField::omObjLinkField(int id, const QString &name)
    : omField(id, name)
{
    t = 10;
}

void omObjLinkField::fromJson(const QJsonObject &o)
{
    Serial::readInt(o, QStringLiteral("oid"), oid);
    Serial::readText(o, QStringLiteral("def"), def);
    Serial::readInt(o, QStringLiteral("bl_fid"), bl_fid);
    // ini and p_in depend on f, so they are read only when f is present; toJson writes them under
    // the matching condition, f not 0.
    if (Serial::readInt(o, QStringLiteral("f"), f)) {
        Serial::readText(o, QStringLiteral("ini"), ini);
        Serial::readText(o, QStringLiteral("p_in"), p_in);
    }
    // The mere presence of the key sets the flag, whatever its value, so toJson must leave the key
    // out when the flag is off.
    in_link = o.contains(QLatin1String("in_link"));
    Serial::readText(o, QStringLiteral("p_out"), p_out);
    Serial::readText(o, QStringLiteral("copy"), copy);
}

QJsonObject omObjLinkField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o);
    // def is written even when empty, but only beside a target object; a def without oid is
    // dropped.
    if (oid != -1) {
        o.insert(QStringLiteral("oid"), oid);
        o.insert(QStringLiteral("def"), def);
    }
    if (bl_fid != -1)
        o.insert(QStringLiteral("bl_fid"), bl_fid);
    if (f != 0) {
        o.insert(QStringLiteral("f"), f);
        o.insert(QStringLiteral("ini"), ini);
        if (!p_in.isEmpty())
            o.insert(QStringLiteral("p_in"), p_in);
    }
    if (in_link)
        o.insert(QStringLiteral("in_link"), 1);
    if (!p_out.isEmpty())
        o.insert(QStringLiteral("p_out"), p_out);
    if (!copy.isEmpty())
        o.insert(QStringLiteral("copy"), copy);
    return o;
}

void omObjLinkField::fromXml(const QDomElement &e)
{
    // ini and def travel in base64 in XML, so they need the base64 reader; p_in, p_out and copy
    // are plain attributes.
    if (Serial::readAttrInt(e, QStringLiteral("f"), f)) {
        Serial::readAttrBase64(e, QStringLiteral("ini"), ini);
        Serial::readAttrText(e, QStringLiteral("p_in"), p_in);
    }
    Serial::readAttrText(e, QStringLiteral("p_out"), p_out);
    in_link = e.hasAttribute(QStringLiteral("in_link"));
    Serial::readAttrInt(e, QStringLiteral("oid"), oid);
    Serial::readAttrBase64(e, QStringLiteral("def"), def);
    Serial::readAttrInt(e, QStringLiteral("bl_fid"), bl_fid);
    Serial::readAttrText(e, QStringLiteral("copy"), copy);
}

QString omObjLinkField::toXml()
{
    QString s = writeXmlCommon(this);
    if (f != 0) {
        s += Serial::attr(QStringLiteral("f"), f);
        s += Serial::base64Attr(QStringLiteral("ini"), ini);
        if (!p_in.isEmpty())
            s += Serial::attr(QStringLiteral("p_in"), p_in);
    }
    if (!p_out.isEmpty())
        s += Serial::attr(QStringLiteral("p_out"), p_out);
    if (in_link)
        s += QLatin1String(" in_link=\"1\"");
    if (oid != -1) {
        s += Serial::attr(QStringLiteral("oid"), oid);
        s += Serial::base64Attr(QStringLiteral("def"), def);
    }
    if (bl_fid != -1)
        s += Serial::attr(QStringLiteral("bl_fid"), bl_fid);
    if (!copy.isEmpty())
        s += Serial::attr(QStringLiteral("copy"), copy);
    return s + QLatin1String("/>");
}

// --- omFieldLinkField ---------------------------------------------------------------------------

omFieldLinkField::omFieldLinkField(int id, const QString &name)
    : omField(id, name)
{
    t = 26;
}

void omFieldLinkField::fromJson(const QJsonObject &o)
{
    Serial::readInt(o, QStringLiteral("olfid"), olfid);
    Serial::readInt(o, QStringLiteral("fidlo"), fidlo);
    Serial::readText(o, QStringLiteral("p_out"), p_out);
}

QJsonObject omFieldLinkField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o);
    // Both ids are needed to find the value shown, so half a pair is not stored: olfid 4 with
    // fidlo -1 writes neither key.
    if (olfid != -1 && fidlo != -1) {
        o.insert(QStringLiteral("olfid"), olfid);
        o.insert(QStringLiteral("fidlo"), fidlo);
    }
    if (!p_out.isEmpty())
        o.insert(QStringLiteral("p_out"), p_out);
    return o;
}

void omFieldLinkField::fromXml(const QDomElement &e)
{
    Serial::readAttrInt(e, QStringLiteral("olfid"), olfid);
    Serial::readAttrInt(e, QStringLiteral("fidlo"), fidlo);
    Serial::readAttrText(e, QStringLiteral("p_out"), p_out);
}

QString omFieldLinkField::toXml()
{
    QString s = writeXmlCommon(this);
    if (olfid != -1 && fidlo != -1) {
        s += Serial::attr(QStringLiteral("olfid"), olfid);
        s += Serial::attr(QStringLiteral("fidlo"), fidlo);
    }
    if (!p_out.isEmpty())
        s += Serial::attr(QStringLiteral("p_out"), p_out);
    return s + QLatin1String("/>");
}
