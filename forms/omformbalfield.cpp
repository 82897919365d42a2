/*
 * Turns the filter settings of a balance form into JSON or XML and back. A setting starts in
 * create, which picks the class from a table by type code; that class's constructor fixes id and
 * t, and the readers then fill in just f and the texts. The concrete classes hold no format logic:
 * each passes its members to the shared helpers, with a null pointer where it has no fini_usr.
 */
#include "forms/omformbalfield.h"

#include "forms/formxml.h"
#include "forms/settingparts.h"
#include "model/serial.h"

using FormXml::frag;

namespace {

const QString kF = QStringLiteral("f");
const QString kFini = QStringLiteral("fini");
const QString kFiniUsr = QStringLiteral("fini_usr");

// The scheme every concrete setting follows; user is null for the settings without fini_usr.
void readTexts(const QJsonObject &o, int &f, QString &fini, QString *user)
{
    Serial::readInt(o, kF, f);
    // Stops before the texts, so they keep what they held: empty in a new setting, the old text in
    // one that is read again.
    if (f == 0)
        return;
    Serial::readText(o, kFini, fini);
    if (user)
        Serial::readText(o, kFiniUsr, *user);
}

// With f 2, fini "a" and an empty user text, the object gets id, t, f and fini; an empty text
// leaves no key.
QJsonObject writeTexts(int id, int t, int f, const QString &fini, const QString *user)
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("t"), t);
    if (f != 0) {
        o.insert(kF, f);
        if (!fini.isEmpty())
            o.insert(kFini, fini);
        if (user && !user->isEmpty())
            o.insert(kFiniUsr, *user);
    }
    return o;
}

void readTexts(const QDomElement &e, int &f, QString &fini, QString *user)
{
    Serial::readAttrInt(e, kF, f);
    if (f == 0)
        return;
    Serial::readAttrText(e, kFini, fini);
    if (user)
        Serial::readAttrText(e, kFiniUsr, *user);
}

// The pieces are joined without separators, so each must bring its own spacing. Unlike the JSON
// writer, this one leaves empty texts to FormXml::text.
QString textsXml(int id, int t, int f, const QString &fini, const QString *user)
{
    QString s = QStringLiteral("<F ") + frag("id", id) + frag("t", t);
    if (f != 0) {
        s += frag("f", f) + FormXml::text("fini", fini);
        if (user)
            s += FormXml::text("fini_usr", *user);
    }
    return s + QStringLiteral("/>");
}

} // namespace

omFormBalField::omFormBalField() = default;

omFormBalField::omFormBalField(int type)
    : t(type)
{}

namespace {

// The classes of the family by type code: the factory and the clone both follow this table.
const SettingParts::SettingClass<omFormBalField> classes[] = {
    SettingParts::settingClass<omFormBalStringField, omFormBalField>(1),
    SettingParts::settingClass<omFormBalRadioField, omFormBalField>(8),
    SettingParts::settingClass<omFormBalCompositeField, omFormBalField>(9),
    SettingParts::settingClass<omFormBalObjField, omFormBalField>(10),
};

} // namespace

// A new kind needs a row in the table as well as a class; a code without a row, such as 2, gives
// null.
omFormBalField *omFormBalField::create(int type, int id)
{
    return SettingParts::create(classes, type, id);
}

omFormBalField *omFormBalField::clone(const omFormBalField *setting)
{
    return SettingParts::clone(classes, setting);
}

void omFormBalField::fromJson(const QJsonObject &) {}

// A plain base setting yields an empty object, without even id and t.
QJsonObject omFormBalField::toJson()
{
    return QJsonObject();
}

void omFormBalField::fromXml(const QDomElement &) {}

QString omFormBalField::toXml()
{
    return QString();
}

// The code given to the base must match this class's row in the table, because clone relies on the
// code too.
omFormBalStringField::omFormBalStringField(int id)
    : omFormBalField(1)
{
    // The parameter hides the member, so without this-> the id would be assigned to itself.
    this->id = id;
}

void omFormBalStringField::fromJson(const QJsonObject &json)
{
    readTexts(json, f, fini, &fini_usr);
}

QJsonObject omFormBalStringField::toJson()
{
    return writeTexts(id, t, f, fini, &fini_usr);
}

void omFormBalStringField::fromXml(const QDomElement &element)
{
    readTexts(element, f, fini, &fini_usr);
}

QString omFormBalStringField::toXml()
{
    return textsXml(id, t, f, fini, &fini_usr);
}

omFormBalRadioField::omFormBalRadioField(int id)
    : omFormBalField(8)
{
    this->id = id;
}

void omFormBalRadioField::fromJson(const QJsonObject &json)
{
    // The null pointer makes the helper skip fini_usr, even if the input has that key.
    readTexts(json, f, fini, nullptr);
}

QJsonObject omFormBalRadioField::toJson()
{
    return writeTexts(id, t, f, fini, nullptr);
}

void omFormBalRadioField::fromXml(const QDomElement &element)
{
    readTexts(element, f, fini, nullptr);
}

QString omFormBalRadioField::toXml()
{
    return textsXml(id, t, f, fini, nullptr);
}

omFormBalCompositeField::omFormBalCompositeField(int id)
    : omFormBalField(9)
{
    this->id = id;
}

void omFormBalCompositeField::fromJson(const QJsonObject &json)
{
    readTexts(json, f, fini, nullptr);
}

QJsonObject omFormBalCompositeField::toJson()
{
    return writeTexts(id, t, f, fini, nullptr);
}

void omFormBalCompositeField::fromXml(const QDomElement &element)
{
    readTexts(element, f, fini, nullptr);
}

QString omFormBalCompositeField::toXml()
{
    return textsXml(id, t, f, fini, nullptr);
}

omFormBalObjField::omFormBalObjField(int id)
    : omFormBalField(10)
{
    this->id = id;
}

void omFormBalObjField::fromJson(const QJsonObject &json)
{
    readTexts(json, f, fini, &fini_usr);
}

QJsonObject omFormBalObjField::toJson()
{
    return writeTexts(id, t, f, fini, &fini_usr);
}

void omFormBalObjField::fromXml(const QDomElement &element)
{
    readTexts(element, f, fini, &fini_usr);
}

QString omFormBalObjField::toXml()
{
    return textsXml(id, t, f, fini, &fini_usr);
}
