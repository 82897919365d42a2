/*
 * Reads and writes the field settings of an e-mail notification rule. As in the balance settings,
 * create picks a class by type code and the constructor fixes id and t, so the readers handle the
 * rest. Every concrete class has the flag l, and its JSON writer starts from the common head; the
 * string, radio, composite and object classes add the mode f, and the radio and object classes
 * also an initial text. The object class alone has a target in goto and rewrites user references
 * while reading XML.
 */
#include "forms/omformemailfield.h"

#include "forms/formxml.h"
#include "forms/settingparts.h"
#include "model/serial.h"

using FormXml::frag;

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

namespace {

// The classes of the family by type code: the factory and the clone both follow this table.
const SettingParts::SettingClass<omFormEmailField> classes[] = {
    SettingParts::settingClass<omFormEmailStringField, omFormEmailField>(1),
    SettingParts::settingClass<omFormEmailNumberField, omFormEmailField>(2),
    SettingParts::settingClass<omFormEmailDateField, omFormEmailField>(3),
    SettingParts::settingClass<omFormEmailTimeField, omFormEmailField>(5),
    SettingParts::settingClass<omFormEmailRadioField, omFormEmailField>(8),
    SettingParts::settingClass<omFormEmailCompositeField, omFormEmailField>(9),
    SettingParts::settingClass<omFormEmailObjField, omFormEmailField>(10),
};

} // namespace

omFormEmailField *omFormEmailField::create(int type, int id)
{
    return SettingParts::create(classes, type, id);
}

// The class is chosen by the setting's t, not by its real type, so t must stay as the constructor
// set it.
omFormEmailField *omFormEmailField::clone(const omFormEmailField *setting)
{
    return SettingParts::clone(classes, setting);
}

void omFormEmailField::fromJson(const QJsonObject &) {}

// The base knows no keys, so a plain base setting gives an empty object; the subclasses that
// override this start from jsonHead instead.
QJsonObject omFormEmailField::toJson()
{
    return QJsonObject();
}

void omFormEmailField::fromXml(const QDomElement &) {}

QJsonObject omFormEmailField::jsonHead() const
{
    return SettingParts::jsonHead(*this);
}

// Gives the start of an element that is still open: both toXml methods append their attributes to
// it and then close it.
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
    // The flag is the presence of the key, whatever its value: "l": 0 gives true. A missing key
    // gives false, although a new setting starts with true.
    l = json.contains(kL);
    Serial::readInt(json, kF, f);
}

QJsonObject omFormEmailStringField::toJson()
{
    QJsonObject o = jsonHead();
    // Zero is the initial value of f and stands for no mode, so it is not written.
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

// This kind has no mode: an "f" in the input is ignored and the member keeps its value. The date
// and time settings work the same way.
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
    // The text belongs to a mode, so f has to be read first. With f 0 a "fini" in the input is
    // passed over and the member stays as it was.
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

// Not virtual and not declared in the base, so it can be called only through a pointer or
// reference of this class.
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

// Takes a mode but no initial text, as the class has no member for one.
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
    // The target does not depend on the mode: it is written even when f is 0, and -1 means that
    // there is none.
    if (goto_ != -1)
        o.insert(kGoto, goto_);
    if (f != 0) {
        o.insert(kF, f);
        if (!fini.isEmpty())
            o.insert(kFini, fini);
    }
    return o;
}

// XML can carry the initial value in two attributes, fini and fini_usr, but the class has one
// member for it. A non-empty fini_usr is therefore folded into fini and wins over a plain text.
void omFormEmailObjField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
    Serial::readAttrInt(element, kF, f);
    Serial::readAttrInt(element, kGoto, goto_);
    // The mode and target are read by now; without a mode neither text attribute is looked at.
    if (f == 0)
        return;
    Serial::readAttrText(element, kFini, fini);
    // A missing attribute reads as an empty string, so missing and empty are treated alike and the
    // plain fini stays.
    QString user = element.attribute(QStringLiteral("fini_usr"));
    if (user.isEmpty())
        return;
    // A user reference: the value names a field of the logged-in user's record.
    if (user.startsWith(QLatin1Char('[')))
        user.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    // Both "[Dept]" and "Dept" become "[~User.Dept]". The result is an ordinary fini, so both
    // writers put it out under that key and no fini_usr is written.
    fini = QStringLiteral("[~User.%1]").arg(user);
}

QString omFormEmailObjField::toXml() const
{
    QString s = xmlHead() + FormXml::intUnless("goto", goto_, -1);
    if (f != 0)
        s += frag("f", f) + FormXml::text("fini", fini);
    return s + QStringLiteral("/>");
}
