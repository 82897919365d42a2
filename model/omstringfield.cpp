/*
 * Stores the two kinds of text field as JSON and as one XML element, and reads both forms back. An
 * empty text, a zero or an unset flag is left out, and the readers keep a number or text whose key
 * is missing. In omStringField the kind in `sub` decides which other keys exist, so the readers
 * take it before them. The id and name are not read here, as the constructors take them.
 */
#include "model/omstringfield.h"

#include "core/constants.h"
#include "model/serial.h"

// --- omStringField ------------------------------------------------------------------------------

omStringField::omStringField(int id, const QString &name)
    : omField(id, name)
{
    // The type code must match the class, because a copy of a field gets its class from `t`.
    t = 1;
}

void omStringField::fromJson(const QJsonObject &o)
{
    Serial::readText(o, QStringLiteral("def"), def);
    Serial::readInt(o, QStringLiteral("sub"), sub);
    // For kind 2 these keys are ignored even when present. A missing `sub` leaves the member as it
    // was, 1 in a new field, so they are then read.
    if (sub != 2) {
        Serial::readText(o, QStringLiteral("mask"), mask);
        Serial::readText(o, QStringLiteral("regex"), regex);
        // Presence alone sets the flag, whatever the value, and a missing key clears it.
        unq = o.contains(QLatin1String("unq"));
        if (sub != 6)
            afit = o.contains(QLatin1String("afit"));
    }
    int width = 0;
    // A width of 70000 is stored as 4464 (70000 - 65536), and a value that is not a whole number
    // as 0.
    if (Serial::readInt(o, QStringLiteral("cw"), width))
        cw = quint16(width); // the low 16 bits
    if (sub != 6)
        Serial::readInt(o, QStringLiteral("f"), f);
    Serial::readText(o, QStringLiteral("copy"), copy);
}

QJsonObject omStringField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o);
    if (!def.isEmpty())
        o.insert(QStringLiteral("def"), def);
    // Written even at its default, since the reader chooses the other keys by it.
    o.insert(QStringLiteral("sub"), sub);
    if (sub != 2) {
        if (!mask.isEmpty())
            o.insert(QStringLiteral("mask"), mask);
        if (!regex.isEmpty())
            o.insert(QStringLiteral("regex"), regex);
        // A false flag must be left out, not written as false: the reader looks only for the key.
        // For the same reason the text "1" here and the true of `afit` work alike.
        if (unq)
            o.insert(QStringLiteral("unq"), QStringLiteral("1"));
        if (sub != 6 && afit)
            o.insert(QStringLiteral("afit"), true);
    }
    if (cw != 0)
        o.insert(QStringLiteral("cw"), int(cw));
    if (!copy.isEmpty())
        o.insert(QStringLiteral("copy"), copy);
    if (sub != 6 && f != 0)
        o.insert(QStringLiteral("f"), f);
    return o;
}

void omStringField::fromXml(const QDomElement &e)
{
    Serial::readAttrBase64(e, QStringLiteral("def"), def);
    Serial::readAttrInt(e, QStringLiteral("sub"), sub);
    if (sub != 2) {
        // mask and regex are always stored in base64.
        if (e.hasAttribute(QStringLiteral("mask")))
            mask = Util::fromBase64(e.attribute(QStringLiteral("mask")));
        if (e.hasAttribute(QStringLiteral("regex")))
            regex = Util::fromBase64(e.attribute(QStringLiteral("regex")));
        unq = e.hasAttribute(QStringLiteral("unq"));
        if (sub != 6)
            afit = e.hasAttribute(QStringLiteral("afit"));
    }
    if (e.hasAttribute(QStringLiteral("cw"))) {
        bool ok = false;
        // Unlike the JSON reader, a number above 65535 or below 0 fails to convert and gives 0, so
        // 70000 reads as 0 here.
        const ushort width = e.attribute(QStringLiteral("cw")).toUShort(&ok, 10);
        cw = ok ? width : 0;
    }
    if (sub != 6)
        Serial::readAttrInt(e, QStringLiteral("f"), f);
    // Plain text, not base64, to match how toXml writes it.
    Serial::readAttrText(e, QStringLiteral("copy"), copy);
}

QString omStringField::toXml()
{
    // The common part leaves the element open. Each attribute brings its own leading blank, and
    // the closing "/>" must come last.
    QString s = writeXmlCommon(this);
    s += Serial::attr(QStringLiteral("sub"), sub);
    if (sub != 6 && f != 0)
        s += Serial::attr(QStringLiteral("f"), f);
    if (!def.isEmpty())
        s += Serial::base64Attr(QStringLiteral("def"), def);
    if (sub != 2) {
        if (sub != 6 && afit)
            s += QLatin1String(" afit=\"1\"");
        if (!mask.isEmpty())
            s += Serial::base64Attr(QStringLiteral("mask"), mask);
        if (!regex.isEmpty())
            s += Serial::base64Attr(QStringLiteral("regex"), regex);
        if (unq)
            s += QLatin1String(" unq=\"1\"");
    }
    if (cw != 0)
        s += Serial::attr(QStringLiteral("cw"), int(cw));
    if (!copy.isEmpty())
        s += Serial::attr(QStringLiteral("copy"), copy);
    return s + QLatin1String("/>");
}

// --- omTextField --------------------------------------------------------------------------------

omTextField::omTextField(int id, const QString &name)
    : omField(id, name)
{
    t = 4;
}

// This class has no `sub`, so no key depends on another and the order of reading is free.
void omTextField::fromJson(const QJsonObject &o)
{
    Serial::readText(o, QStringLiteral("def"), def);
    Serial::readInt(o, QStringLiteral("f"), f);
    Serial::readInt(o, QStringLiteral("lc"), lc);
    Serial::readText(o, QStringLiteral("copy"), copy);
}

QJsonObject omTextField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o);
    if (!def.isEmpty())
        o.insert(QStringLiteral("def"), def);
    if (lc != 0)
        o.insert(QStringLiteral("lc"), lc);
    if (!copy.isEmpty())
        o.insert(QStringLiteral("copy"), copy);
    if (f != 0)
        o.insert(QStringLiteral("f"), f);
    return o;
}

void omTextField::fromXml(const QDomElement &e)
{
    // `def` is the one attribute here that toXml writes in base64; a plain text that fails the
    // base64 test is kept as it stands.
    Serial::readAttrBase64(e, QStringLiteral("def"), def);
    Serial::readAttrInt(e, QStringLiteral("f"), f);
    Serial::readAttrInt(e, QStringLiteral("lc"), lc);
    Serial::readAttrText(e, QStringLiteral("copy"), copy);
}

QString omTextField::toXml()
{
    QString s = writeXmlCommon(this);
    if (f != 0)
        s += Serial::attr(QStringLiteral("f"), f);
    if (!def.isEmpty())
        s += Serial::base64Attr(QStringLiteral("def"), def);
    if (lc != 0)
        s += Serial::attr(QStringLiteral("lc"), lc);
    if (!copy.isEmpty())
        s += Serial::attr(QStringLiteral("copy"), copy);
    return s + QLatin1String("/>");
}
