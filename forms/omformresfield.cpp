/*
 * Turns the field settings of a results form into JSON and XML and back. The type code leads
 * through one table to the class, for new settings and for copies, and the constructor fixes t and
 * id before a reader fills in the rest. Kinds with the same members share one implementation,
 * whose protected constructor takes the code: string with composite, number with calc, radio with
 * combi. Writers start from a common head and add their own members; where f governs extra
 * members, it is read before them. A field link does its work through the setting it wraps.
 */
#include "forms/omformresfield.h"

#include "forms/formxml.h"
#include "forms/settingparts.h"
#include "model/serial.h"

using FormXml::frag;
using SettingParts::bracketed;
using SettingParts::FiniPairs;

namespace {

// These names serve as JSON keys and as XML attributes. The XML writers spell "f" out as a
// literal, so a change of kF has to be made there too.
const QString kL = QStringLiteral("l");
const QString kF = QStringLiteral("f");

} // namespace

// --- omFormResField -----------------------------------------------------------------------------

omFormResField::omFormResField() = default;

// id stays at -1 here. The derived constructors set it in their bodies, since a base member cannot
// stand in their initializer lists, and write this->id because the parameter hides the member.
omFormResField::omFormResField(int type)
    : t(type)
{}

namespace {

// The classes of the family by type code: the factory and the clone both follow this table.
const SettingParts::SettingClass<omFormResField> classes[] = {
    SettingParts::settingClass<omFormResStringField, omFormResField>(1),
    SettingParts::settingClass<omFormResNumberField, omFormResField>(2),
    SettingParts::settingClass<omFormResDateField, omFormResField>(3),
    SettingParts::settingClass<omFormResRadioField, omFormResField>(8),
    SettingParts::settingClass<omFormResCompositeField, omFormResField>(9),
    SettingParts::settingClass<omFormResObjField, omFormResField>(10),
    SettingParts::settingClass<omFormResCombiField, omFormResField>(21),
    SettingParts::settingClass<omFormResCalcField, omFormResField>(24),
    SettingParts::settingClass<omFormResFLinkField, omFormResField>(26),
};

} // namespace

// A class is reached only through a row in the table above. A new kind without one gives null, and
// the form then skips its entries.
omFormResField *omFormResField::create(int type, int id)
{
    return SettingParts::create(classes, type, id);
}

// The row is found by t and not by the C++ class of the setting, so t must keep the code that the
// constructor gave it.
omFormResField *omFormResField::clone(const omFormResField *setting)
{
    return SettingParts::clone(classes, setting);
}

// The time, file and period settings do not override the JSON pair, so a JSON read of one of them
// ends here and changes nothing.
void omFormResField::fromJson(const QJsonObject &) {}

// For a time, file or period setting this gives an empty object, without even id and t.
QJsonObject omFormResField::toJson()
{
    return QJsonObject();
}

void omFormResField::fromXml(const QDomElement &) {}

QString omFormResField::toXml()
{
    return QString();
}

QJsonObject omFormResField::jsonHead() const
{
    return SettingParts::jsonHead(*this);
}

// The tag returned is still open: the caller adds its attributes and must end it with "/>".
QString omFormResField::xmlHead() const
{
    return SettingParts::xmlHead(*this);
}

// --- String and composite -----------------------------------------------------------------------

omFormResStringField::omFormResStringField(int id)
    : omFormResStringField(1, id)
{}

// Lets the composite setting reuse the string readers and writers; the two differ only in t, 9 or
// 1.
omFormResStringField::omFormResStringField(int type, int id)
    : omFormResField(type)
{
    this->id = id;
}

omFormResCompositeField::omFormResCompositeField(int id)
    : omFormResStringField(9, id)
{}

void omFormResStringField::fromJson(const QJsonObject &json)
{
    // Only the presence of the key counts, so "l": 0 reads as set.
    l = json.contains(kL);
    Serial::readInt(json, kF, f);
}

QJsonObject omFormResStringField::toJson()
{
    QJsonObject o = jsonHead();
    // 0 is the default of f, so leaving it out loses nothing when the object is read into a new
    // setting: f 3 is written, f 0 is not.
    if (f != 0)
        o.insert(kF, f);
    return o;
}

void omFormResStringField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
    Serial::readAttrInt(element, kF, f);
}

QString omFormResStringField::toXml()
{
    return xmlHead() + FormXml::intUnless("f", f, 0) + QStringLiteral("/>");
}

// --- Number and calc ----------------------------------------------------------------------------

omFormResNumberField::omFormResNumberField(int id)
    : omFormResNumberField(2, id)
{}

omFormResNumberField::omFormResNumberField(int type, int id)
    : omFormResField(type)
{
    this->id = id;
}

omFormResCalcField::omFormResCalcField(int id)
    : omFormResNumberField(24, id)
{}

// Needs l and tot of the same read, so both readers call it last. With tot 2 and no l the total
// becomes 0 and is then not written; with tot 1 and no l it stays 1.
void omFormResNumberField::afterRead()
{
    if (!l && tot == 2)
        tot = 0;
}

// The shared readers call this virtually, so a calc setting read with tot 2 and no l keeps its 2.
void omFormResCalcField::afterRead() {}

void omFormResNumberField::fromJson(const QJsonObject &json)
{
    l = json.contains(kL);
    Serial::readInt(json, kF, f);
    // f has to be read before this test. FiniPairs works directly on the four members, which is
    // why a temporary is enough; with f 0 they keep the values they had.
    if (f != 0)
        FiniPairs{fini1_t, fini1_v, fini2_t, fini2_v}.read(json);
    // Assigned outright, so a total from before the read is replaced even when the key is absent.
    tot = Serial::toInt(json.value(QStringLiteral("tot")));
    afterRead();
}

QJsonObject omFormResNumberField::toJson()
{
    QJsonObject o = jsonHead();
    // Pairs that were set while f is 0 are left out, and a new setting read from the result has
    // the defaults instead.
    if (f != 0) {
        o.insert(kF, f);
        FiniPairs{fini1_t, fini1_v, fini2_t, fini2_v}.write(o);
    }
    // tot does not depend on f: with f 0 and tot 1 the object still gets "tot": 1.
    if (tot != 0)
        o.insert(QStringLiteral("tot"), tot);
    return o;
}

void omFormResNumberField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
    Serial::readAttrInt(element, kF, f);
    if (f != 0)
        FiniPairs{fini1_t, fini1_v, fini2_t, fini2_v}.read(element);
    tot = Serial::attrInt(element, QStringLiteral("tot"));
    afterRead();
}

QString omFormResNumberField::toXml()
{
    QString s = xmlHead();
    if (f != 0)
        s += frag("f", f) + FiniPairs{fini1_t, fini1_v, fini2_t, fini2_v}.xml();
    return s + FormXml::intUnless("tot", tot, 0) + QStringLiteral("/>");
}

// --- Date ---------------------------------------------------------------------------------------

omFormResDateField::omFormResDateField(int id)
    : omFormResField(3)
{
    this->id = id;
}

void omFormResDateField::fromJson(const QJsonObject &json)
{
    l = json.contains(kL);
}

// f can differ from 0 here when a field link has handed one over in setInner; it is left out all
// the same.
QJsonObject omFormResDateField::toJson()
{
    return jsonHead();
}

void omFormResDateField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
}

QString omFormResDateField::toXml()
{
    return xmlHead() + QStringLiteral("/>");
}

// --- Time, file, period -------------------------------------------------------------------------

omFormResXmlOnlyField::omFormResXmlOnlyField(int type, int id)
    : omFormResField(type)
{
    this->id = id;
}

// Reads l alone, since id and t come from the constructor and toXml writes no f.
void omFormResXmlOnlyField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
}

QString omFormResXmlOnlyField::toXml()
{
    return xmlHead() + QStringLiteral("/>");
}

omFormResTimeField::omFormResTimeField(int id)
    : omFormResXmlOnlyField(5, id)
{}
omFormResFileField::omFormResFileField(int id)
    : omFormResXmlOnlyField(22, id)
{}
omFormResPeriodField::omFormResPeriodField(int id)
    : omFormResXmlOnlyField(25, id)
{}

// --- Radio and combi ----------------------------------------------------------------------------

omFormResRadioField::omFormResRadioField(int id)
    : omFormResRadioField(8, id)
{}

omFormResRadioField::omFormResRadioField(int type, int id)
    : omFormResField(type)
{
    this->id = id;
}

omFormResCombiField::omFormResCombiField(int id)
    : omFormResRadioField(21, id)
{}

void omFormResRadioField::fromJson(const QJsonObject &json)
{
    l = json.contains(kL);
    Serial::readInt(json, kF, f);
    // fini counts only together with a mode: for f 0 a "fini" key in the input is ignored.
    if (f != 0)
        Serial::readText(json, QStringLiteral("fini"), fini);
}

QJsonObject omFormResRadioField::toJson()
{
    QJsonObject o = jsonHead();
    if (f != 0) {
        o.insert(kF, f);
        if (!fini.isEmpty())
            o.insert(QStringLiteral("fini"), fini);
    }
    return o;
}

void omFormResRadioField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
    Serial::readAttrInt(element, kF, f);
    if (f != 0)
        Serial::readAttrText(element, QStringLiteral("fini"), fini);
}

QString omFormResRadioField::toXml()
{
    QString s = xmlHead();
    if (f != 0)
        s += frag("f", f) + FormXml::text("fini", fini);
    return s + QStringLiteral("/>");
}

// --- Object link --------------------------------------------------------------------------------

omFormResObjField::omFormResObjField(int id)
    : omFormResField(10)
{
    this->id = id;
}

void omFormResObjField::fromJson(const QJsonObject &json)
{
    l = json.contains(kL);
    // goto is read whatever f is, as the writers also put it out independently of the mode.
    Serial::readInt(json, QStringLiteral("goto"), goto_);
    Serial::readInt(json, kF, f);
    if (f != 0) {
        Serial::readText(json, QStringLiteral("fini"), fini);
        // bracketed runs only when a text was read, so a fini_usr held from before is not put
        // through it a second time.
        if (Serial::readText(json, QStringLiteral("fini_usr"), fini_usr))
            fini_usr = bracketed(fini_usr);
    }
}

QJsonObject omFormResObjField::toJson()
{
    QJsonObject o = jsonHead();
    // -1 stands for no goto, so 0 is a value of its own and is written.
    if (goto_ != -1)
        o.insert(QStringLiteral("goto"), goto_);
    if (f != 0) {
        o.insert(kF, f);
        if (!fini.isEmpty())
            o.insert(QStringLiteral("fini"), fini);
        if (!fini_usr.isEmpty())
            o.insert(QStringLiteral("fini_usr"), fini_usr);
    }
    return o;
}

void omFormResObjField::fromXml(const QDomElement &element)
{
    l = element.hasAttribute(kL);
    Serial::readAttrInt(element, QStringLiteral("goto"), goto_);
    Serial::readAttrInt(element, kF, f);
    if (f != 0) {
        Serial::readAttrText(element, QStringLiteral("fini"), fini);
        // Has to match the step in fromJson. toXml writes the text as bracketed left it, so it
        // passes through bracketed again when read back.
        if (Serial::readAttrText(element, QStringLiteral("fini_usr"), fini_usr))
            fini_usr = bracketed(fini_usr);
    }
}

QString omFormResObjField::toXml()
{
    QString s = xmlHead() + FormXml::intUnless("goto", goto_, -1);
    if (f != 0)
        s += frag("f", f) + FormXml::text("fini", fini) + FormXml::text("fini_usr", fini_usr);
    return s + QStringLiteral("/>");
}

// --- Field link ---------------------------------------------------------------------------------

omFormResFLinkField::omFormResFLinkField(int id)
    : omFormResField(26)
{
    this->id = id;
}

// FieldLink is a short-lived helper over this setting and inner_, so the outcome stays in these
// two. A pointer to the previous inner setting is invalid afterwards. If that one had l set and f
// 2, the new setting and the wrapper both end up with l set and f 2.
omFormResField *omFormResFLinkField::setInner(omFormResField *setting)
{
    return SettingParts::FieldLink<omFormResField>{*this, inner_}.replace(setting);
}

// The inner setting must be in place before the read, because its class decides which members are
// taken. The form sees to this by giving makeSetting the "it" code first.
void omFormResFLinkField::fromJson(const QJsonObject &json)
{
    SettingParts::FieldLink<omFormResField>{*this, inner_}.read(json);
}

// The object carries code 26 with the inner code as "it", which lets the form rebuild the same
// wrapper and inner setting on reading.
QJsonObject omFormResFLinkField::toJson()
{
    return SettingParts::FieldLink<omFormResField>{*this, inner_}.json();
}

void omFormResFLinkField::fromXml(const QDomElement &element)
{
    SettingParts::FieldLink<omFormResField>{*this, inner_}.read(element);
}

QString omFormResFLinkField::toXml()
{
    return SettingParts::FieldLink<omFormResField>{*this, inner_}.xml();
}
