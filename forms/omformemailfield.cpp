#include "forms/omformemailfield.h"

#include "forms/formxml.h"
#include "forms/settingparts.h"
#include "model/serial.h"

using FormXml::frag;
using SettingParts::copyAs;

namespace {

const QString kL = QStringLiteral("l");
const QString kF = QStringLiteral("f");
const QString kFini = QStringLiteral("fini");
const QString kGoto = QStringLiteral("goto");

} // namespace

omFormEmailField::omFormEmailField() = default;

omFormEmailField::omFormEmailField(int type)
    : t(type)
{}

omFormEmailField *omFormEmailField::create(int type, int id)
{
    switch (type) {
    case 1:
        return new omFormEmailStringField(id);
    case 2:
        return new omFormEmailNumberField(id);
    case 3:
        return new omFormEmailDateField(id);
    case 5:
        return new omFormEmailTimeField(id);
    case 8:
        return new omFormEmailRadioField(id);
    case 9:
        return new omFormEmailCompositeField(id);
    case 10:
        return new omFormEmailObjField(id);
    default:
        return nullptr;
    }
}

omFormEmailField *omFormEmailField::clone(const omFormEmailField *setting)
{
    if (!setting)
        return nullptr;
    switch (setting->t) {
    case 1:
        return copyAs<omFormEmailStringField>(setting);
    case 2:
        return copyAs<omFormEmailNumberField>(setting);
    case 3:
        return copyAs<omFormEmailDateField>(setting);
    case 5:
        return copyAs<omFormEmailTimeField>(setting);
    case 8:
        return copyAs<omFormEmailRadioField>(setting);
    case 9:
        return copyAs<omFormEmailCompositeField>(setting);
    case 10:
        return copyAs<omFormEmailObjField>(setting);
    default:
        return nullptr;
    }
}

void omFormEmailField::fromJson(const QJsonObject &) {}

QJsonObject omFormEmailField::toJson()
{
    return QJsonObject();
}

void omFormEmailField::fromXml(const QDomElement &) {}

QJsonObject omFormEmailField::jsonHead() const
{
    return SettingParts::jsonHead(*this);
}

QString omFormEmailField::xmlHead() const
{
    return SettingParts::xmlHead(*this);
}

omFormEmailStringField::omFormEmailStringField(int id)
    : omFormEmailField(1)
{
    this->id = id;
}

void omFormEmailStringField::fromJson(const QJsonObject &json)
{
    l = json.contains(kL);
    Serial::readInt(json, kF, f);
}

QJsonObject omFormEmailStringField::toJson()
{
    QJsonObject o = jsonHead();
    if (f != 0)
        o.insert(kF, f);
    return o;
}

void omFormEmailStringField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
    Serial::readAttrInt(element, kF, f);
}

omFormEmailNumberField::omFormEmailNumberField(int id)
    : omFormEmailField(2)
{
    this->id = id;
}

void omFormEmailNumberField::fromJson(const QJsonObject &json)
{
    l = json.contains(kL);
}

QJsonObject omFormEmailNumberField::toJson()
{
    return jsonHead();
}

void omFormEmailNumberField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
}

omFormEmailDateField::omFormEmailDateField(int id)
    : omFormEmailField(3)
{
    this->id = id;
}

void omFormEmailDateField::fromJson(const QJsonObject &json)
{
    l = json.contains(kL);
}

QJsonObject omFormEmailDateField::toJson()
{
    return jsonHead();
}

void omFormEmailDateField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
}

omFormEmailTimeField::omFormEmailTimeField(int id)
    : omFormEmailField(5)
{
    this->id = id;
}

void omFormEmailTimeField::fromJson(const QJsonObject &json)
{
    l = json.contains(kL);
}

QJsonObject omFormEmailTimeField::toJson()
{
    return jsonHead();
}

void omFormEmailTimeField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
}

omFormEmailRadioField::omFormEmailRadioField(int id)
    : omFormEmailField(8)
{
    this->id = id;
}

void omFormEmailRadioField::fromJson(const QJsonObject &json)
{
    l = json.contains(kL);
    Serial::readInt(json, kF, f);
    if (f != 0)
        Serial::readText(json, kFini, fini);
}

QJsonObject omFormEmailRadioField::toJson()
{
    QJsonObject o = jsonHead();
    if (f != 0) {
        o.insert(kF, f);
        if (!fini.isEmpty())
            o.insert(kFini, fini);
    }
    return o;
}

void omFormEmailRadioField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
    Serial::readAttrInt(element, kF, f);
    if (f != 0)
        Serial::readAttrText(element, kFini, fini);
}

QString omFormEmailRadioField::toXml() const
{
    QString s = xmlHead();
    if (f != 0)
        s += frag("f", f) + FormXml::text("fini", fini);
    return s + QStringLiteral("/>");
}

omFormEmailCompositeField::omFormEmailCompositeField(int id)
    : omFormEmailField(9)
{
    this->id = id;
}

void omFormEmailCompositeField::fromJson(const QJsonObject &json)
{
    l = json.contains(kL);
    Serial::readInt(json, kF, f);
}

QJsonObject omFormEmailCompositeField::toJson()
{
    QJsonObject o = jsonHead();
    if (f != 0)
        o.insert(kF, f);
    return o;
}

void omFormEmailCompositeField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
    Serial::readAttrInt(element, kF, f);
}

omFormEmailObjField::omFormEmailObjField(int id)
    : omFormEmailField(10)
{
    this->id = id;
}

void omFormEmailObjField::fromJson(const QJsonObject &json)
{
    l = json.contains(kL);
    Serial::readInt(json, kGoto, goto_);
    Serial::readInt(json, kF, f);
    if (f != 0)
        Serial::readText(json, kFini, fini);
}

QJsonObject omFormEmailObjField::toJson()
{
    QJsonObject o = jsonHead();
    if (goto_ != -1)
        o.insert(kGoto, goto_);
    if (f != 0) {
        o.insert(kF, f);
        if (!fini.isEmpty())
            o.insert(kFini, fini);
    }
    return o;
}

void omFormEmailObjField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
    Serial::readAttrInt(element, kF, f);
    Serial::readAttrInt(element, kGoto, goto_);
    if (f == 0)
        return;
    Serial::readAttrText(element, kFini, fini);
    QString user = element.attribute(QStringLiteral("fini_usr"));
    if (user.isEmpty())
        return;
    // A user reference: the value names a field of the logged-in user's record.
    if (user.startsWith(QLatin1Char('[')))
        user.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    fini = QStringLiteral("[~User.%1]").arg(user);
}

QString omFormEmailObjField::toXml() const
{
    QString s = xmlHead() + FormXml::intUnless("goto", goto_, -1);
    if (f != 0)
        s += frag("f", f) + FormXml::text("fini", fini);
    return s + QStringLiteral("/>");
}
