/*
 * Converts one child entry of a table form between its members and a JSON object or a C element.
 * Both formats use the same keys and the same rules about what is left out, so a change to one
 * reader or writer has to be made in the other pair as well.
 */
#include "forms/omformchild.h"

#include "forms/formxml.h"
#include "model/serial.h"

using FormXml::frag;

omFormChild::omFormChild() = default;

void omFormChild::fromJson(const QJsonObject &json)
{
    Serial::readText(json, QStringLiteral("n"), n);
    Serial::readInt(json, QStringLiteral("c_oid"), c_oid);
    Serial::readInt(json, QStringLiteral("rel"), rel);
    Serial::readInt(json, QStringLiteral("goto"), goto_);
    Serial::readInt(json, QStringLiteral("d_oid"), d_oid);
    Serial::readInt(json, QStringLiteral("don_coid"), don_coid);
    Serial::readInt(json, QStringLiteral("df_oid"), df_oid);
    // Presence alone counts: a "ctrl" of 0 still gives true, and a missing key gives false.
    ctrl = json.contains(QStringLiteral("ctrl"));
}

QJsonObject omFormChild::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("n"), n);
    o.insert(QStringLiteral("c_oid"), c_oid);
    o.insert(QStringLiteral("rel"), rel);
    if (ctrl)
        o.insert(QStringLiteral("ctrl"), 1);
    if (goto_ != -1)
        o.insert(QStringLiteral("goto"), goto_);
    // d_oid decides for all three ids: at -1 the other two are dropped even if set, otherwise they
    // are written even when they are -1.
    if (d_oid != -1) {
        o.insert(QStringLiteral("d_oid"), d_oid);
        o.insert(QStringLiteral("don_coid"), don_coid);
        o.insert(QStringLiteral("df_oid"), df_oid);
    }
    return o;
}

void omFormChild::fromXml(const QDomElement &element)
{
    Serial::readAttrText(element, QStringLiteral("n"), n);
    Serial::readAttrInt(element, QStringLiteral("c_oid"), c_oid);
    Serial::readAttrInt(element, QStringLiteral("rel"), rel);
    Serial::readAttrInt(element, QStringLiteral("goto"), goto_);
    Serial::readAttrInt(element, QStringLiteral("d_oid"), d_oid);
    Serial::readAttrInt(element, QStringLiteral("don_coid"), don_coid);
    Serial::readAttrInt(element, QStringLiteral("df_oid"), df_oid);
    ctrl = element.hasAttribute(QStringLiteral("ctrl"));
}

QString omFormChild::toXml() const
{
    QString s = QStringLiteral("<C ") + frag("n", n) + frag("c_oid", c_oid) + frag("rel", rel) +
                FormXml::flag("ctrl", ctrl) + FormXml::intUnless("goto", goto_, -1);
    // The arg calls apply to this literal alone, so a percent sign in n is not taken for a
    // placeholder.
    if (d_oid != -1)
        s += QStringLiteral("d_oid=\"%1\" don_coid=\"%2\" df_oid=\"%3\"")
                 .arg(d_oid)
                 .arg(don_coid)
                 .arg(df_oid);
    return s + QStringLiteral("/>");
}
