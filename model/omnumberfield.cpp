/*
 * Stores a number field as JSON and XML, with the mode ni deciding which of its other values
 * count. Mode 0 carries the default value niv, mode 1 may carry max_dep, and any other mode
 * carries neither. The readers therefore need ni before they look at the rest.
 */
#include "model/omnumberfield.h"

#include "model/serial.h"

#include <QtGlobal>

omNumberField::omNumberField(int id, const QString &name)
    : omField(id, name)
{
    t = 2;
}

void omNumberField::fromJson(const QJsonObject &o)
{
    Serial::readInt(o, QStringLiteral("dec"), dec);
    // Read before niv and max_dep, because the two tests below branch on it; a missing ni leaves
    // the default mode 0.
    Serial::readInt(o, QStringLiteral("ni"), ni);
    if (ni == 0)
        Serial::readDouble(o, QStringLiteral("niv"), niv);
    if (ni == 1)
        Serial::readInt(o, QStringLiteral("max_dep"), max_dep);
    Serial::readText(o, QStringLiteral("suf"), suf);
    Serial::readText(o, QStringLiteral("copy"), copy);
}

QJsonObject omNumberField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o);
    if (ni != 0)
        o.insert(QStringLiteral("ni"), ni);
    // In mode 0 niv is written even when it is 0; ni itself is left out, as its absence already
    // means mode 0.
    if (ni == 0)
        o.insert(QStringLiteral("niv"), niv);
    if (ni == 1 && max_dep != -1)
        o.insert(QStringLiteral("max_dep"), max_dep);
    if (dec != 0)
        o.insert(QStringLiteral("dec"), dec);
    if (!suf.isEmpty())
        o.insert(QStringLiteral("suf"), suf);
    if (!copy.isEmpty())
        o.insert(QStringLiteral("copy"), copy);
    return o;
}

void omNumberField::fromXml(const QDomElement &e)
{
    Serial::readAttrInt(e, QStringLiteral("dec"), dec);
    Serial::readAttrInt(e, QStringLiteral("ni"), ni);
    if (ni == 0)
        Serial::readAttrDouble(e, QStringLiteral("niv"), niv);
    if (ni == 1)
        Serial::readAttrInt(e, QStringLiteral("max_dep"), max_dep);
    Serial::readAttrText(e, QStringLiteral("suf"), suf);
    Serial::readAttrText(e, QStringLiteral("copy"), copy);
}

QString omNumberField::toXml()
{
    QString s = writeXmlCommon(this);
    if (dec != 0)
        s += Serial::attr(QStringLiteral("dec"), dec);
    if (ni != 0) {
        s += Serial::attr(QStringLiteral("ni"), ni);
        if (ni == 1 && max_dep != -1)
            s += Serial::attr(QStringLiteral("max_dep"), max_dep);
    } else {
        // More than six decimals: fixed notation, so that the decimals survive; otherwise the
        // general form with six significant digits (whole numbers always in full).
        const QString value =
            dec > 6 ? QString::number(niv, 'f', qMin(dec, maxDecimals)) : Serial::numberText(niv);
        // Only the digits of niv are bounded: a dec of 250 is still stored as 250, while the text
        // gets 100 decimals. JSON needs no such step, since niv is stored there as a number.
        s += Serial::attr(QStringLiteral("niv"), value);
    }
    if (!suf.isEmpty())
        s += Serial::attr(QStringLiteral("suf"), suf);
    if (!copy.isEmpty())
        s += Serial::attr(QStringLiteral("copy"), copy);
    return s + QLatin1String("/>");
}
