/*
 * Turns four kinds of form layout fields into JSON and XML and back. Each constructor sets the
 * type number that omObject uses to tell fields apart; the shared members are read first by
 * omObject, and the fromJson and fromXml methods here then add what is particular to the class.
 * The writers leave out empty texts, so a reader must cope with a missing key. The two formats
 * differ in how they carry some texts: label names and the fla formulas are base64 in XML, while
 * fla is plain text in JSON.
 */
#include "model/omlayoutfields.h"

#include "core/constants.h"
#include "model/serial.h"

// --- omLabelField -------------------------------------------------------------------------------

omLabelField::omLabelField(int id, const QString &name)
    : omField(id, Serial::decodeIfBase64(name))
{
    t = 20;
    d = 2;
}

void omLabelField::fromJson(const QJsonObject &o)
{
    // The name is not read here: omObject hands it to omField::create, and the constructor has
    // already decoded it if it was base64.
    Serial::readText(o, QStringLiteral("col"), col);
}

QJsonObject omLabelField::toJson()
{
    QJsonObject o;
    // This has to run before the encoded name is inserted: QJsonObject::insert replaces the value
    // of an existing key, so the later base64 form is the one that stays.
    writeJsonCommon(this, o, CommonPr | CommonGr | CommonSl);
    // The reader decodes a name that looks like base64, so such a name is stored encoded and
    // reads back as itself; every other name stays readable as it is.
    if (Util::isBase64(n))
        o.insert(QStringLiteral("n"), Util::toBase64(n));
    if (!col.isEmpty())
        o.insert(QStringLiteral("col"), col);
    return o;
}

void omLabelField::fromXml(const QDomElement &e)
{
    Serial::readAttrText(e, QStringLiteral("col"), col);
}

// Built on xmlHead rather than writeXmlCommon so that the name can be written encoded; the shared
// members pr, gr and sl are therefore added by hand.
QString omLabelField::toXml()
{
    // The name travels in base64 here, so its double quotes are kept.
    QString s = xmlHead(this);
    // Every name is encoded here, not just one that looks like base64: "Total" is written as
    // "VG90YWw=", and the constructor turns it back when the field is read.
    s += Serial::base64Attr(QStringLiteral("n"), n);
    if (!pr.isEmpty())
        s += Serial::attr(QStringLiteral("pr"), pr);
    if (gr != -1)
        s += Serial::attr(QStringLiteral("gr"), gr);
    if (!col.isEmpty())
        s += Serial::attr(QStringLiteral("col"), col);
    if (sl)
        s += QLatin1String(" sl=\"1\"");
    return s + QLatin1String("/>");
}

// --- omPaintField -------------------------------------------------------------------------------

omPaintField::omPaintField(int id, const QString &name)
    : omField(id, name)
{
    t = 23;
}

void omPaintField::fromJson(const QJsonObject &o)
{
    Serial::readText(o, QStringLiteral("col"), col);
    Serial::readText(o, QStringLiteral("fla"), fla);
}

QJsonObject omPaintField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o, CommonPr | CommonTip);
    if (!col.isEmpty())
        o.insert(QStringLiteral("col"), col);
    if (!fla.isEmpty())
        o.insert(QStringLiteral("fla"), fla);
    return o;
}

void omPaintField::fromXml(const QDomElement &e)
{
    Serial::readAttrText(e, QStringLiteral("col"), col);
    // cond and val belong to fid and are read only when fid is there; otherwise they keep their
    // defaults, 5 and an empty text.
    if (Serial::readAttrInt(e, QStringLiteral("fid"), fid)) {
        Serial::readAttrInt(e, QStringLiteral("cond"), cond);
        Serial::readAttrText(e, QStringLiteral("val"), val);
    }
    // Must stay paired with base64Attr in toXml; the JSON form of the same text is not encoded.
    Serial::readAttrBase64(e, QStringLiteral("fla"), fla);
}

QString omPaintField::toXml()
{
    QString s = writeXmlCommon(this, CommonPr | CommonTip);
    if (!col.isEmpty())
        s += Serial::attr(QStringLiteral("col"), col);
    if (!fla.isEmpty())
        s += Serial::base64Attr(QStringLiteral("fla"), fla);
    return s + QLatin1String("/>");
}

// --- omHintField --------------------------------------------------------------------------------

omHintField::omHintField(int id, const QString &name)
    : omField(id, name)
{
    t = 29;
}

void omHintField::fromJson(const QJsonObject &o)
{
    Serial::readText(o, QStringLiteral("fla"), fla);
}

QJsonObject omHintField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o, CommonPr);
    if (!fla.isEmpty())
        o.insert(QStringLiteral("fla"), fla);
    return o;
}

void omHintField::fromXml(const QDomElement &e)
{
    Serial::readAttrBase64(e, QStringLiteral("fla"), fla);
}

QString omHintField::toXml()
{
    QString s = writeXmlCommon(this, CommonPr);
    if (!fla.isEmpty())
        s += Serial::base64Attr(QStringLiteral("fla"), fla);
    return s + QLatin1String("/>");
}

// --- omGroupField -------------------------------------------------------------------------------

omGroupField::omGroupField(int id, const QString &name)
    : omField(id, name)
{
    t = 31;
}

void omGroupField::fromJson(const QJsonObject &o)
{
    Serial::readText(o, QStringLiteral("col"), col);
    Serial::readText(o, QStringLiteral("cnd_bg"), cnd_bg);
    Serial::readText(o, QStringLiteral("cnd_bl"), cnd_bl);
    Serial::readText(o, QStringLiteral("cnd_hd"), cnd_hd);
}

QJsonObject omGroupField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o, CommonPr);
    if (!col.isEmpty())
        o.insert(QStringLiteral("col"), col);
    if (!cnd_bg.isEmpty())
        o.insert(QStringLiteral("cnd_bg"), cnd_bg);
    if (!cnd_bl.isEmpty())
        o.insert(QStringLiteral("cnd_bl"), cnd_bl);
    if (!cnd_hd.isEmpty())
        o.insert(QStringLiteral("cnd_hd"), cnd_hd);
    return o;
}

// The three cnd_ texts are plain attributes in XML, unlike the fla of the paint and hint fields,
// so reader and writer both use the plain text helpers.
void omGroupField::fromXml(const QDomElement &e)
{
    Serial::readAttrText(e, QStringLiteral("col"), col);
    Serial::readAttrText(e, QStringLiteral("cnd_bg"), cnd_bg);
    Serial::readAttrText(e, QStringLiteral("cnd_bl"), cnd_bl);
    Serial::readAttrText(e, QStringLiteral("cnd_hd"), cnd_hd);
}

QString omGroupField::toXml()
{
    QString s = writeXmlCommon(this, CommonPr);
    if (!col.isEmpty())
        s += Serial::attr(QStringLiteral("col"), col);
    if (!cnd_bg.isEmpty())
        s += Serial::attr(QStringLiteral("cnd_bg"), cnd_bg);
    if (!cnd_bl.isEmpty())
        s += Serial::attr(QStringLiteral("cnd_bl"), cnd_bl);
    if (!cnd_hd.isEmpty())
        s += Serial::attr(QStringLiteral("cnd_hd"), cnd_hd);
    return s + QLatin1String("/>");
}
