/*
 * Stores a type 22 field as JSON or XML. omObject reads the shared members before calling fromJson
 * or fromXml, so only f is read here; both writers leave out an f of 0.
 */
#include "model/omfilefield.h"

#include "model/serial.h"

omFileField::omFileField(int id, const QString &name)
    : omField(id, name)
{
    t = 22;
}

void omFileField::fromJson(const QJsonObject &o)
{
    Serial::readInt(o, QStringLiteral("f"), f);
}

QJsonObject omFileField::toJson()
{
    QJsonObject o;
    writeJsonCommon(this, o, CommonPr | CommonSl);
    if (f != 0)
        o.insert(QStringLiteral("f"), f);
    return o;
}

void omFileField::fromXml(const QDomElement &e)
{
    Serial::readAttrInt(e, QStringLiteral("f"), f);
}

QString omFileField::toXml()
{
    QString s = writeXmlCommon(this, CommonPr | CommonTip | CommonSl);
    if (f != 0)
        s += Serial::attr(QStringLiteral("f"), f);
    return s + QLatin1String("/>");
}
