/*
 * Holds the field settings of a table form: one class per type code, each able to read and write
 * itself as JSON and as XML. A setting is created by type and id from the class table, and then
 * its reader fills in the rest; the readers of the classes below do not check the type again. Most
 * classes handle the shared head first and add their own keys after it, with small helpers where
 * two classes have the same keys. In many of them f acts as a switch: while it is 0, the filter
 * values that depend on it are neither read nor written. The field link passes all its work to a
 * shared helper.
 */
#include "forms/omformlinkfield.h"

#include "forms/formxml.h"
#include "forms/settingparts.h"
#include "model/serial.h"

using FormXml::frag;
using SettingParts::bracketed;
using SettingParts::FiniPairs;

namespace {

// These two keys serve both formats. l counts by its presence, f by its number.
const QString kL = QStringLiteral("l");
const QString kF = QStringLiteral("f");

} // namespace

// --- omFormLinkField ----------------------------------------------------------------------------

omFormLinkField::omFormLinkField() = default;

// Each derived constructor passes its own code here, and it has to equal the code of that class in
// the table below. The string setting, for example, passes 1 and is listed under 1.
omFormLinkField::omFormLinkField(int type)
    : t(type)
{}

namespace {

// The classes of the family by type code: the factory and the clone both follow this table.
const SettingParts::SettingClass<omFormLinkField> classes[] = {
    SettingParts::settingClass<omFormLinkStringField, omFormLinkField>(1),
    SettingParts::settingClass<omFormLinkNumberField, omFormLinkField>(2),
    SettingParts::settingClass<omFormLinkDateField, omFormLinkField>(3),
    SettingParts::settingClass<omFormLinkTextField, omFormLinkField>(4),
    SettingParts::settingClass<omFormLinkTimeField, omFormLinkField>(5),
    SettingParts::settingClass<omFormLinkRadioField, omFormLinkField>(8),
    SettingParts::settingClass<omFormLinkCompositeField, omFormLinkField>(9),
    SettingParts::settingClass<omFormLinkObjField, omFormLinkField>(10),
    SettingParts::settingClass<omFormLinkCombiField, omFormLinkField>(21),
    SettingParts::settingClass<omFormLinkFileField, omFormLinkField>(22),
    SettingParts::settingClass<omFormLinkCalcField, omFormLinkField>(24),
    SettingParts::settingClass<omFormLinkPeriodField, omFormLinkField>(25),
    SettingParts::settingClass<omFormLinkFLinkField, omFormLinkField>(26),
    SettingParts::settingClass<omFormLinkHintField, omFormLinkField>(29),
};

} // namespace

// A new setting class can be created only once it has a row in the table, whatever its constructor
// does.
omFormLinkField *omFormLinkField::create(int type, int id)
{
    return SettingParts::create(classes, type, id);
}

// Uses the same table as create, so one new row serves creating and copying alike.
omFormLinkField *omFormLinkField::clone(const omFormLinkField *setting)
{
    return SettingParts::clone(classes, setting);
}

// The base versions of the four operations do nothing: the readers ignore their input and the
// writers return an empty object or text. A class that forgets to override one would lose its
// values without any error.
void omFormLinkField::fromJson(const QJsonObject &) {}

QJsonObject omFormLinkField::toJson()
{
    return QJsonObject();
}

void omFormLinkField::fromXml(const QDomElement &) {}

QString omFormLinkField::toXml()
{
    return QString();
}

QJsonObject omFormLinkField::jsonHead() const
{
    return SettingParts::jsonHead(*this);
}

// The returned text is a tag still open for attributes. The caller appends its own and then closes
// the tag.
QString omFormLinkField::xmlHead() const
{
    return SettingParts::xmlHead(*this);
}

// Takes only l from the input; id and t were fixed when the setting was created. An l of 0 also
// sets it, since the value is not looked at.
void omFormLinkField::readJsonHead(const QJsonObject &json)
{
    l = json.contains(kL);
}

void omFormLinkField::readXmlHead(const QDomElement &element)
{
    l = element.hasAttribute(kL);
}

// --- String and text ----------------------------------------------------------------------------

namespace {

// The string and text settings share their keys: "ini" and "f".
void readIni(const QJsonObject &o, QString &ini, int &f)
{
    // ini is read whatever f says, unlike the filter texts of the classes further down, which
    // depend on f.
    Serial::readText(o, QStringLiteral("ini"), ini);
    Serial::readInt(o, kF, f);
}

// Leaves out an empty ini and an f of 0, each on its own: ini "x" with f 0 gives only the ini key.
void writeIni(QJsonObject &o, const QString &ini, int f)
{
    if (!ini.isEmpty())
        o.insert(QStringLiteral("ini"), ini);
    if (f != 0)
        o.insert(kF, f);
}

void readIni(const QDomElement &e, QString &ini, int &f)
{
    Serial::readAttrText(e, QStringLiteral("ini"), ini);
    Serial::readAttrInt(e, kF, f);
}

// The 0 given for f is the value that writeIni leaves out as well, which keeps the two formats in
// step.
QString iniXml(const QString &ini, int f)
{
    return FormXml::text("ini", ini) + FormXml::intUnless("f", f, 0);
}

} // namespace

omFormLinkStringField::omFormLinkStringField(int id)
    : omFormLinkField(1)
{
    // The member belongs to the base class, so it cannot stand in the initializer list, and the
    // parameter of the same name hides it, hence this->.
    this->id = id;
}

void omFormLinkStringField::fromJson(const QJsonObject &json)
{
    readJsonHead(json);
    readIni(json, ini, f);
}

QJsonObject omFormLinkStringField::toJson()
{
    QJsonObject o = jsonHead();
    writeIni(o, ini, f);
    return o;
}

void omFormLinkStringField::fromXml(const QDomElement &element)
{
    readXmlHead(element);
    readIni(element, ini, f);
}

QString omFormLinkStringField::toXml()
{
    return xmlHead() + iniXml(ini, f) + QStringLiteral("/>");
}

omFormLinkTextField::omFormLinkTextField(int id)
    : omFormLinkField(4)
{
    this->id = id;
}

// Same keys and helpers as the string setting; only the type code 4 tells the two apart in the
// output.
void omFormLinkTextField::fromJson(const QJsonObject &json)
{
    readJsonHead(json);
    readIni(json, ini, f);
}

QJsonObject omFormLinkTextField::toJson()
{
    QJsonObject o = jsonHead();
    writeIni(o, ini, f);
    return o;
}

void omFormLinkTextField::fromXml(const QDomElement &element)
{
    readXmlHead(element);
    readIni(element, ini, f);
}

QString omFormLinkTextField::toXml()
{
    return xmlHead() + iniXml(ini, f) + QStringLiteral("/>");
}

// --- Number -------------------------------------------------------------------------------------

omFormLinkNumberField::omFormLinkNumberField(int id)
    : omFormLinkField(2)
{
    this->id = id;
}

void omFormLinkNumberField::fromJson(const QJsonObject &json)
{
    readJsonHead(json);
    // f has to be read before the test below, because the test looks at the member and not at the
    // input.
    Serial::readInt(json, kF, f);
    if (f != 0)
        FiniPairs{fini1_t, fini1_v, fini2_t, fini2_v}.read(json);
    // Unlike f, these two are given a definite value on every read: a missing key sets them to -1,
    // even if the setting held another number before.
    c_oid = json.contains(QStringLiteral("c_oid")) ? Serial::toInt(json.value("c_oid")) : -1;
    c_fid = json.contains(QStringLiteral("c_fid")) ? Serial::toInt(json.value("c_fid")) : -1;
    tot = json.contains(QStringLiteral("tot"));
}

QJsonObject omFormLinkNumberField::toJson()
{
    QJsonObject o = jsonHead();
    // With f at 0 the four filter values stay in memory but are not written, so they are lost on a
    // save and load.
    if (f != 0) {
        o.insert(kF, f);
        FiniPairs{fini1_t, fini1_v, fini2_t, fini2_v}.write(o);
    }
    // c_fid goes out only together with c_oid. With c_oid 12 and c_fid 3 both are written; with
    // c_oid -1 and c_fid 3 neither is, and the next read yields -1 for both.
    if (c_oid != -1) {
        o.insert(QStringLiteral("c_oid"), c_oid);
        o.insert(QStringLiteral("c_fid"), c_fid);
    }
    // Written only when on, because the reader takes any tot key as true, even one with the value
    // 0.
    if (tot)
        o.insert(QStringLiteral("tot"), 1);
    return o;
}

void omFormLinkNumberField::fromXml(const QDomElement &element)
{
    readXmlHead(element);
    Serial::readAttrInt(element, kF, f);
    // The same switch as in JSON: attributes of the filter pairs are ignored while f is 0.
    if (f != 0)
        FiniPairs{fini1_t, fini1_v, fini2_t, fini2_v}.read(element);
    c_oid = element.hasAttribute(QStringLiteral("c_oid")) ? Serial::attrInt(element, "c_oid") : -1;
    c_fid = element.hasAttribute(QStringLiteral("c_fid")) ? Serial::attrInt(element, "c_fid") : -1;
    tot = element.hasAttribute(QStringLiteral("tot"));
}

// Follows the conditions of toJson one by one; a changed condition there has to be changed here
// too, or the formats carry different settings.
QString omFormLinkNumberField::toXml()
{
    QString s = xmlHead();
    if (f != 0)
        s += frag("f", f) + FiniPairs{fini1_t, fini1_v, fini2_t, fini2_v}.xml();
    if (c_oid != -1)
        s += frag("c_oid", c_oid) + frag("c_fid", c_fid);
    s += FormXml::flag("tot", tot);
    return s + QStringLiteral("/>");
}

// --- Calc ---------------------------------------------------------------------------------------

omFormLinkCalcField::omFormLinkCalcField(int id)
    : omFormLinkField(24)
{
    this->id = id;
}

// Works like the number setting but without c_oid and c_fid, so those keys are ignored if they
// occur in the input.
void omFormLinkCalcField::fromJson(const QJsonObject &json)
{
    readJsonHead(json);
    Serial::readInt(json, kF, f);
    if (f != 0)
        FiniPairs{fini1_t, fini1_v, fini2_t, fini2_v}.read(json);
    tot = json.contains(QStringLiteral("tot"));
}

QJsonObject omFormLinkCalcField::toJson()
{
    QJsonObject o = jsonHead();
    // The filter values follow f, while tot is written independently of it: f 0 with tot on gives
    // the head and tot alone.
    if (f != 0) {
        o.insert(kF, f);
        FiniPairs{fini1_t, fini1_v, fini2_t, fini2_v}.write(o);
    }
    if (tot)
        o.insert(QStringLiteral("tot"), 1);
    return o;
}

void omFormLinkCalcField::fromXml(const QDomElement &element)
{
    readXmlHead(element);
    Serial::readAttrInt(element, kF, f);
    if (f != 0)
        FiniPairs{fini1_t, fini1_v, fini2_t, fini2_v}.read(element);
    tot = element.hasAttribute(QStringLiteral("tot"));
}

// The tag begun by xmlHead is finished only in the last line, so further attributes must be added
// before it.
QString omFormLinkCalcField::toXml()
{
    QString s = xmlHead();
    if (f != 0)
        s += frag("f", f) + FiniPairs{fini1_t, fini1_v, fini2_t, fini2_v}.xml();
    s += FormXml::flag("tot", tot);
    return s + QStringLiteral("/>");
}

// --- Date ---------------------------------------------------------------------------------------

omFormLinkDateField::omFormLinkDateField(int id)
    : omFormLinkField(3)
{
    this->id = id;
}

void omFormLinkDateField::fromJson(const QJsonObject &json)
{
    readJsonHead(json);
    Serial::readInt(json, kF, f);
    // The two bounds are read only for an active f. If f is 0 they keep whatever the setting
    // already held.
    if (f != 0) {
        Serial::readText(json, QStringLiteral("f_l"), f_l);
        Serial::readText(json, QStringLiteral("f_u"), f_u);
    }
}

QJsonObject omFormLinkDateField::toJson()
{
    QJsonObject o = jsonHead();
    if (f != 0) {
        o.insert(kF, f);
        // Either bound may be missing: with f_l filled and f_u empty, only f and f_l are written.
        if (!f_l.isEmpty())
            o.insert(QStringLiteral("f_l"), f_l);
        if (!f_u.isEmpty())
            o.insert(QStringLiteral("f_u"), f_u);
    }
    return o;
}

void omFormLinkDateField::fromXml(const QDomElement &element)
{
    readXmlHead(element);
    Serial::readAttrInt(element, kF, f);
    if (f != 0) {
        Serial::readAttrText(element, QStringLiteral("f_l"), f_l);
        Serial::readAttrText(element, QStringLiteral("f_u"), f_u);
    }
}

QString omFormLinkDateField::toXml()
{
    QString s = xmlHead();
    // f has to be tested here as well, since otherwise bounds left in memory from an earlier
    // filter would get into the XML.
    if (f != 0)
        s += frag("f", f) + FormXml::text("f_l", f_l) + FormXml::text("f_u", f_u);
    return s + QStringLiteral("/>");
}

// --- Radio and combi ----------------------------------------------------------------------------

namespace {

// Shared by the radio and combi settings. fini is looked at only after f has been read and is not
// 0.
void readFini(const QJsonObject &o, QString &fini, int &f)
{
    Serial::readInt(o, kF, f);
    if (f != 0)
        Serial::readText(o, QStringLiteral("fini"), fini);
}

void writeFini(QJsonObject &o, const QString &fini, int f)
{
    // An inactive filter writes nothing at all, so a fini still held in memory is dropped from the
    // output.
    if (f == 0)
        return;
    o.insert(kF, f);
    if (!fini.isEmpty())
        o.insert(QStringLiteral("fini"), fini);
}

void readFini(const QDomElement &e, QString &fini, int &f)
{
    Serial::readAttrInt(e, kF, f);
    if (f != 0)
        Serial::readAttrText(e, QStringLiteral("fini"), fini);
}

// Returns an empty text for f 0, so callers can add the result without a test of their own.
QString finiXml(const QString &fini, int f)
{
    return f == 0 ? QString() : frag("f", f) + FormXml::text("fini", fini);
}

} // namespace

omFormLinkRadioField::omFormLinkRadioField(int id)
    : omFormLinkField(8)
{
    this->id = id;
}

void omFormLinkRadioField::fromJson(const QJsonObject &json)
{
    readJsonHead(json);
    readFini(json, fini, f);
}

QJsonObject omFormLinkRadioField::toJson()
{
    QJsonObject o = jsonHead();
    writeFini(o, fini, f);
    return o;
}

void omFormLinkRadioField::fromXml(const QDomElement &element)
{
    readXmlHead(element);
    readFini(element, fini, f);
}

QString omFormLinkRadioField::toXml()
{
    return xmlHead() + finiXml(fini, f) + QStringLiteral("/>");
}

omFormLinkCombiField::omFormLinkCombiField(int id)
    : omFormLinkField(21)
{
    this->id = id;
}

// Keys and rules are those of the radio setting, so a change to the fini helpers affects both
// classes.
void omFormLinkCombiField::fromJson(const QJsonObject &json)
{
    readJsonHead(json);
    readFini(json, fini, f);
}

QJsonObject omFormLinkCombiField::toJson()
{
    QJsonObject o = jsonHead();
    writeFini(o, fini, f);
    return o;
}

void omFormLinkCombiField::fromXml(const QDomElement &element)
{
    readXmlHead(element);
    readFini(element, fini, f);
}

QString omFormLinkCombiField::toXml()
{
    return xmlHead() + finiXml(fini, f) + QStringLiteral("/>");
}

// --- Composite ----------------------------------------------------------------------------------

omFormLinkCompositeField::omFormLinkCompositeField(int id)
    : omFormLinkField(9)
{
    this->id = id;
}

void omFormLinkCompositeField::fromJson(const QJsonObject &json)
{
    readJsonHead(json);
    // f is no switch in this class: c_oid, fla and post_fla are read and written whatever its
    // value.
    Serial::readInt(json, kF, f);
    // A missing key resets c_oid to -1, the value that the writers leave out.
    c_oid = json.contains(QStringLiteral("c_oid")) ? Serial::toInt(json.value("c_oid")) : -1;
    Serial::readText(json, QStringLiteral("fla"), fla);
    Serial::readText(json, QStringLiteral("post_fla"), post_fla);
}

QJsonObject omFormLinkCompositeField::toJson()
{
    QJsonObject o = jsonHead();
    if (f != 0)
        o.insert(kF, f);
    if (c_oid != -1)
        o.insert(QStringLiteral("c_oid"), c_oid);
    if (!fla.isEmpty())
        o.insert(QStringLiteral("fla"), fla);
    if (!post_fla.isEmpty())
        o.insert(QStringLiteral("post_fla"), post_fla);
    return o;
}

void omFormLinkCompositeField::fromXml(const QDomElement &element)
{
    readXmlHead(element);
    Serial::readAttrInt(element, kF, f);
    c_oid = element.hasAttribute(QStringLiteral("c_oid")) ? Serial::attrInt(element, "c_oid") : -1;
    // Both texts are base64 in XML but plain in JSON, so reader and writer of each format must
    // change together.
    Serial::readAttrBase64(element, QStringLiteral("fla"), fla);
    Serial::readAttrBase64(element, QStringLiteral("post_fla"), post_fla);
}

QString omFormLinkCompositeField::toXml()
{
    // This setting's writer has always put one further blank before each of its fragments.
    const QString gap = QStringLiteral(" ");
    // The head is built by hand because xmlHead would not give the wider spacing. A change to the
    // shared head therefore has to be repeated here.
    QString s = QStringLiteral("<F ") + frag("id", id) + frag("t", t);
    if (l)
        s += gap + frag("l", 1);
    if (f != 0)
        s += gap + frag("f", f);
    if (c_oid != -1)
        s += gap + frag("c_oid", c_oid);
    if (!fla.isEmpty())
        s += gap + FormXml::base64Frag("fla", fla);
    if (!post_fla.isEmpty())
        s += gap + FormXml::base64Frag("post_fla", post_fla);
    return s + QStringLiteral("/>");
}

// --- Object link --------------------------------------------------------------------------------

omFormLinkObjField::omFormLinkObjField(int id)
    : omFormLinkField(10)
{
    this->id = id;
}

void omFormLinkObjField::fromJson(const QJsonObject &json)
{
    readJsonHead(json);
    Serial::readText(json, QStringLiteral("ini"), ini);
    // bracketed is applied only when a text was actually read. The writers put out the bracketed
    // text as it stands, so after a save and load it passes through bracketed once more.
    if (Serial::readText(json, QStringLiteral("ini_usr"), ini_usr))
        ini_usr = bracketed(ini_usr);
    Serial::readInt(json, QStringLiteral("goto"), goto_);
    Serial::readInt(json, kF, f);
    // ini, ini_usr and goto were read above regardless of f; the filter values here count only
    // when f is not 0.
    if (f != 0) {
        Serial::readText(json, QStringLiteral("fini"), fini);
        if (Serial::readText(json, QStringLiteral("fini_usr"), fini_usr))
            fini_usr = bracketed(fini_usr);
        // Decided by presence, and only inside this branch: with f at 0 femp keeps its earlier
        // value.
        femp = json.contains(QStringLiteral("femp"));
    }
}

QJsonObject omFormLinkObjField::toJson()
{
    QJsonObject o = jsonHead();
    if (!ini.isEmpty())
        o.insert(QStringLiteral("ini"), ini);
    if (!ini_usr.isEmpty())
        o.insert(QStringLiteral("ini_usr"), ini_usr);
    // -1 marks goto as not set. 0 is an ordinary value here and is written.
    if (goto_ != -1)
        o.insert(QStringLiteral("goto"), goto_);
    if (f != 0) {
        o.insert(kF, f);
        if (!fini.isEmpty())
            o.insert(QStringLiteral("fini"), fini);
        if (!fini_usr.isEmpty())
            o.insert(QStringLiteral("fini_usr"), fini_usr);
        if (femp)
            o.insert(QStringLiteral("femp"), true);
    }
    return o;
}

// Follows the JSON reader with the same bracketing and the same dependence on f, except that femp
// has no XML form and stays unchanged.
void omFormLinkObjField::fromXml(const QDomElement &element)
{
    readXmlHead(element);
    Serial::readAttrText(element, QStringLiteral("ini"), ini);
    if (Serial::readAttrText(element, QStringLiteral("ini_usr"), ini_usr))
        ini_usr = bracketed(ini_usr);
    Serial::readAttrInt(element, QStringLiteral("goto"), goto_);
    Serial::readAttrInt(element, kF, f);
    if (f != 0) {
        Serial::readAttrText(element, QStringLiteral("fini"), fini);
        if (Serial::readAttrText(element, QStringLiteral("fini_usr"), fini_usr))
            fini_usr = bracketed(fini_usr);
    }
}

QString omFormLinkObjField::toXml()
{
    QString s = xmlHead() + FormXml::text("ini", ini) + FormXml::text("ini_usr", ini_usr) +
                FormXml::intUnless("goto", goto_, -1);
    // Only f and the two fini texts depend on the switch; ini, ini_usr and goto are already in the
    // text by now.
    if (f != 0)
        s += frag("f", f) + FormXml::text("fini", fini) + FormXml::text("fini_usr", fini_usr);
    return s + QStringLiteral("/>");
}

// --- Time, file, period, hint -------------------------------------------------------------------

omFormLinkPlainField::omFormLinkPlainField(int type, int id)
    : omFormLinkField(type)
{
    // Base of the time, file, period and hint settings, which differ only in the code they pass up
    // and hold nothing beyond the head.
    this->id = id;
}

void omFormLinkPlainField::fromJson(const QJsonObject &json)
{
    readJsonHead(json);
}

QJsonObject omFormLinkPlainField::toJson()
{
    return jsonHead();
}

void omFormLinkPlainField::fromXml(const QDomElement &element)
{
    readXmlHead(element);
}

QString omFormLinkPlainField::toXml()
{
    // With nothing to add, the open tag from xmlHead is closed at once.
    return xmlHead() + QStringLiteral("/>");
}

omFormLinkTimeField::omFormLinkTimeField(int id)
    : omFormLinkPlainField(5, id)
{}
omFormLinkFileField::omFormLinkFileField(int id)
    : omFormLinkPlainField(22, id)
{}
omFormLinkPeriodField::omFormLinkPeriodField(int id)
    : omFormLinkPlainField(25, id)
{}
omFormLinkHintField::omFormLinkHintField(int id)
    : omFormLinkPlainField(29, id)
{}

// --- Field link ---------------------------------------------------------------------------------

omFormLinkFLinkField::omFormLinkFLinkField(int id)
    : omFormLinkField(26)
{
    this->id = id;
}

// Replacing the inner setting goes through the same helper as reading and writing, so the rules
// for inner_ are kept in one place for this class.
omFormLinkField *omFormLinkFLinkField::setInner(omFormLinkField *setting)
{
    return SettingParts::FieldLink<omFormLinkField>{*this, inner_}.replace(setting);
}

// The head is not read here by readJsonHead; the helper receives the whole setting along with
// inner_. The form has already passed the element's "it" value to makeSetting before this call.
void omFormLinkFLinkField::fromJson(const QJsonObject &json)
{
    SettingParts::FieldLink<omFormLinkField>{*this, inner_}.read(json);
}

QJsonObject omFormLinkFLinkField::toJson()
{
    return SettingParts::FieldLink<omFormLinkField>{*this, inner_}.json();
}

void omFormLinkFLinkField::fromXml(const QDomElement &element)
{
    SettingParts::FieldLink<omFormLinkField>{*this, inner_}.read(element);
}

// The helper produces the complete text, so nothing is appended here, unlike in the other classes.
QString omFormLinkFLinkField::toXml()
{
    return SettingParts::FieldLink<omFormLinkField>{*this, inner_}.xml();
}
