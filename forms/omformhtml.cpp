/*
 * Reads and writes an HTML form as JSON and as XML; type, id and name appear in both outputs but
 * come from the constructor, so neither reader touches them.
 */
#include "forms/omformhtml.h"

#include "forms/formxml.h"
#include "model/serial.h"

using FormXml::frag;

omFormHtml::omFormHtml()
    : omFormHtml(1, QString())
{}

omFormHtml::omFormHtml(int id, const QString &name)
    : omForm(id, name, -1)
{
    t = TypeHtml;
}

void omFormHtml::fromJson(const QJsonObject &json)
{
    Serial::readText(json, QStringLiteral("pr"), pr);
    Serial::readText(json, QStringLiteral("g"), g);
    Serial::readInt(json, QStringLiteral("v"), v);
    Serial::readText(json, QStringLiteral("src"), src);
}

QJsonObject omFormHtml::toJson()
{
    QJsonObject o;
    o.insert(QStringLiteral("t"), t);
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("n"), n);
    // Empty texts are left out, whereas v is written even at its default of 1.
    if (!pr.isEmpty())
        o.insert(QStringLiteral("pr"), pr);
    if (!g.isEmpty())
        o.insert(QStringLiteral("g"), g);
    o.insert(QStringLiteral("v"), v);
    if (!src.isEmpty())
        o.insert(QStringLiteral("src"), src);
    return o;
}

// v keeps the value it had before the call, which is 1 on a newly built form.
void omFormHtml::fromXml(const QDomElement &element)
{
    Serial::readAttrText(element, QStringLiteral("pr"), pr);
    Serial::readAttrText(element, QStringLiteral("g"), g);
    Serial::readAttrBase64(element, QStringLiteral("src"), src);
}

QString omFormHtml::toXml()
{
    QString s = QStringLiteral("<FR ") + frag("t", t) + frag("id", id) + frag("n", n) +
                FormXml::text("pr", pr) + FormXml::text("g", g);
    // Base64 keeps the quotes and angle brackets of the HTML source from breaking the attribute.
    if (!src.isEmpty())
        s += FormXml::base64Frag("src", src);
    return s + QStringLiteral("></FR>");
}
