/*
 * Moves the two choice field classes between memory and their JSON and XML forms. The variants are
 * held as a list and travel as one comma-joined text, plain in JSON and base64 in XML. Each writer
 * lets omField put in the common keys first and then adds the keys of its class, while the readers
 * take only the class's own keys and `f`. A change to a key or to its condition has to be made in
 * the reader and the writer of that format together.
 */
#include "model/omchoicefields.h"

#include "model/serial.h"

// --- omRadioField -------------------------------------------------------------------------------

omRadioField::omRadioField(int id, const QString &name)
    : omField(id, name)
{
    // Must match the omRadioField case in omField::create and omField::clone: clone chooses the
    // class by `t` and returns null when the two disagree.
    t = 8;
}

void omRadioField::fromJson(const QJsonObject &o)
{
    Serial::readInt(o, QStringLiteral("v"), v);
    Serial::readInt(o, QStringLiteral("stl"), stl);
    // Always read; empty variants are kept, so an absent "var" gives one empty variant.
    var = Serial::toText(o.value(QLatin1String("var"))).split(QLatin1Char(','));
    Serial::readText(o, QStringLiteral("ini"), ini);
    // Presence counts, not the value: "f" sent as 0 still lets `fini` and `p_in` be read.
    if (Serial::readInt(o, QStringLiteral("f"), f)) {
        Serial::readText(o, QStringLiteral("fini"), fini);
        Serial::readText(o, QStringLiteral("p_in"), p_in);
    }
    Serial::readText(o, QStringLiteral("p_out"), p_out);
    Serial::readText(o, QStringLiteral("copy"), copy);
}

QJsonObject omRadioField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o);
    o.insert(QStringLiteral("v"), v);
    o.insert(QStringLiteral("stl"), stl);
    // Mirrors the split in fromJson: "a,,b" is read as "a", "" and "b" and goes out unchanged. The
    // comma is the separator, so a variant must not contain one.
    o.insert(QStringLiteral("var"), var.join(QLatin1Char(',')));
    if (!ini.isEmpty())
        o.insert(QStringLiteral("ini"), ini);
    if (f != 0) {
        o.insert(QStringLiteral("f"), f);
        // Written even when empty, unlike `p_in`.
        o.insert(QStringLiteral("fini"), fini);
        if (!p_in.isEmpty())
            o.insert(QStringLiteral("p_in"), p_in);
    }
    if (!p_out.isEmpty())
        o.insert(QStringLiteral("p_out"), p_out);
    if (!copy.isEmpty())
        o.insert(QStringLiteral("copy"), copy);
    return o;
}

void omRadioField::fromXml(const QDomElement &e)
{
    var = Serial::decodeIfBase64(e.attribute(QStringLiteral("var"))).split(QLatin1Char(','));
    Serial::readAttrInt(e, QStringLiteral("v"), v);
    Serial::readAttrInt(e, QStringLiteral("stl"), stl);
    if (Serial::readAttrInt(e, QStringLiteral("f"), f)) {
        // In the XML form "ini" carries `fini`; `ini` itself has no attribute.
        Serial::readAttrBase64(e, QStringLiteral("ini"), fini);
        Serial::readAttrText(e, QStringLiteral("p_in"), p_in);
    }
    Serial::readAttrText(e, QStringLiteral("p_out"), p_out);
    Serial::readAttrText(e, QStringLiteral("copy"), copy);
}

QString omRadioField::toXml()
{
    QString s = writeXmlCommon(this);
    s += Serial::base64Attr(QStringLiteral("var"), var.join(QLatin1Char(',')));
    s += Serial::attr(QStringLiteral("v"), v);
    s += Serial::attr(QStringLiteral("stl"), stl);
    if (f != 0) {
        s += Serial::attr(QStringLiteral("f"), f);
        s += Serial::base64Attr(QStringLiteral("ini"), fini);
        if (!p_in.isEmpty())
            s += Serial::attr(QStringLiteral("p_in"), p_in);
    }
    if (!p_out.isEmpty())
        s += Serial::attr(QStringLiteral("p_out"), p_out);
    if (!copy.isEmpty())
        s += Serial::attr(QStringLiteral("copy"), copy);
    // writeXmlCommon leaves the element open so that attributes can be appended; the closing has
    // to come last.
    return s + QLatin1String("/>");
}

// --- omCombiField -------------------------------------------------------------------------------

omCombiField::omCombiField(int id, const QString &name)
    : omField(id, name)
{
    t = 21;
}

void omCombiField::fromJson(const QJsonObject &o)
{
    // Here "a,,b" gives "a" and "b", and an empty text gives an empty list, where omRadioField
    // would hold one empty variant.
    var = Serial::toText(o.value(QLatin1String("var"))).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (Serial::readInt(o, QStringLiteral("f"), f)) {
        Serial::readText(o, QStringLiteral("ini"), ini);
        // Assigned only inside this branch, so a field read without "f" keeps its `logic`, which
        // is true for a new field.
        logic = Serial::isTrue(o.value(QLatin1String("logic")));
    }
}

QJsonObject omCombiField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o);
    o.insert(QStringLiteral("var"), var.join(QLatin1Char(',')));
    if (f != 0) {
        o.insert(QStringLiteral("f"), f);
        o.insert(QStringLiteral("ini"), ini);
        o.insert(QStringLiteral("logic"), logic);
    }
    return o;
}

void omCombiField::fromXml(const QDomElement &e)
{
    var = Serial::decodeIfBase64(e.attribute(QStringLiteral("var")))
              .split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (Serial::readAttrInt(e, QStringLiteral("f"), f)) {
        Serial::readAttrBase64(e, QStringLiteral("ini"), ini);
        // The attribute's presence alone means true, even with the value 0, so toXml leaves it out
        // for false. The JSON form carries the value itself.
        logic = e.hasAttribute(QStringLiteral("logic"));
    }
}

QString omCombiField::toXml()
{
    QString s = writeXmlCommon(this);
    s += Serial::base64Attr(QStringLiteral("var"), var.join(QLatin1Char(',')));
    if (f != 0) {
        s += Serial::attr(QStringLiteral("f"), f);
        s += Serial::base64Attr(QStringLiteral("ini"), ini);
        if (logic)
            s += QLatin1String(" logic=\"1\"");
    }
    return s + QLatin1String("/>");
}
