/*
 * Creates, copies and classifies fields by their type code and handles the keys that field classes
 * have in common. create turns a code into an object, and clone uses the stored `t` to find the
 * class again, so both switches and the codes set by the constructors have to agree. The common
 * readers fill a field that already exists; the common writers begin an object or element that a
 * class completes with its own keys. The predicates work on the code, and a few also cast to the
 * class to look at one of its members.
 */
#include "model/omfield.h"

#include "model/omfields.h"
#include "model/serial.h"

// Leaves `id` and `t` at -1. No class has that code, so clone returns null for such a field.
omField::omField() = default;

// Does not set `t`; that is left to the constructor of the derived class.
omField::omField(int id, const QString &name)
    : id(id)
    , n(name)
{}

// The base versions read nothing and write an empty object or a null string, so a class that
// overrides none of the four carries no data.
void omField::fromJson(const QJsonObject &) {}

QJsonObject omField::toJson()
{
    return QJsonObject();
}

void omField::fromXml(const QDomElement &) {}

QString omField::toXml()
{
    return QString();
}

// Codes in the gaps, such as 6, 7 and 11 to 19, give null, so the result has to be checked before
// use. A new class needs a case here and in clone, and the same code set in its constructor.
omField *omField::create(int type, int id, const QString &name)
{
    switch (type) {
    case 1:
        return new omStringField(id, name);
    case 2:
        return new omNumberField(id, name);
    case 3:
        return new omDateField(id, name);
    case 4:
        return new omTextField(id, name);
    case 5:
        return new omTimeField(id, name);
    case 8:
        return new omRadioField(id, name);
    case 9:
        return new omCompositeField(id, name);
    case 10:
        return new omObjLinkField(id, name);
    case 20:
        return new omLabelField(id, name);
    case 21:
        return new omCombiField(id, name);
    case 22:
        return new omFileField(id, name);
    case 23:
        return new omPaintField(id, name);
    case 24:
        return new omCalcField(id, name);
    case 25:
        return new omPeriodField(id, name);
    case 26:
        return new omFieldLinkField(id, name);
    case 27:
        return new omSMSField(id, name);
    case 28:
        return new omExecField(id, name);
    case 29:
        return new omHintField(id, name);
    case 30:
        return new omConditionField(id, name);
    case 31:
        return new omGroupField(id, name);
    default:
        return nullptr;
    }
}

namespace {
// The copy is made only when the field really is of the class its code names, so a field whose
// `t` was changed afterwards is never copied through the wrong class.
template<class T> omField *copyAs(const omField *field)
{
    // A pointer dynamic_cast gives null on a mismatch instead of throwing. Copying through T takes
    // the members of the derived class along, which a copy through omField would lose.
    const T *typed = dynamic_cast<const T *>(field);
    return typed ? new T(*typed) : nullptr;
}
} // namespace

// Covers the same codes as create. A class listed only there could be made, but its copies would
// come out null.
omField *omField::clone(const omField *field)
{
    if (!field)
        return nullptr;
    switch (field->t) {
    case 1:
        return copyAs<omStringField>(field);
    case 2:
        return copyAs<omNumberField>(field);
    case 3:
        return copyAs<omDateField>(field);
    case 4:
        return copyAs<omTextField>(field);
    case 5:
        return copyAs<omTimeField>(field);
    case 8:
        return copyAs<omRadioField>(field);
    case 9:
        return copyAs<omCompositeField>(field);
    case 10:
        return copyAs<omObjLinkField>(field);
    case 20:
        return copyAs<omLabelField>(field);
    case 21:
        return copyAs<omCombiField>(field);
    case 22:
        return copyAs<omFileField>(field);
    case 23:
        return copyAs<omPaintField>(field);
    case 24:
        return copyAs<omCalcField>(field);
    case 25:
        return copyAs<omPeriodField>(field);
    case 26:
        return copyAs<omFieldLinkField>(field);
    case 27:
        return copyAs<omSMSField>(field);
    case 28:
        return copyAs<omExecField>(field);
    case 29:
        return copyAs<omHintField>(field);
    case 30:
        return copyAs<omConditionField>(field);
    case 31:
        return copyAs<omGroupField>(field);
    default:
        return nullptr;
    }
}

// Missing keys give `d` 2, `tab` 0 and `gr` -1, not the 1 that `d` and `tab` have in a new field.
// The id and the name are not read here, because create takes them, nor is `t`. A null field is
// ignored.
void omField::readJsonCommon(omField *field, const QJsonObject &o)
{
    if (!field)
        return;
    field->d = o.contains(QLatin1String("d")) ? Serial::toInt(o.value(QLatin1String("d"))) : 2;
    field->tab =
        o.contains(QLatin1String("tab")) ? Serial::toInt(o.value(QLatin1String("tab"))) : 0;
    // Read here but not written by the common writers; a class that keeps `f` writes it itself,
    // some of them with keys that depend on it.
    Serial::readInt(o, QStringLiteral("f"), field->f);
    field->pr = Serial::toText(o.value(QLatin1String("pr")));
    field->gr = o.contains(QLatin1String("gr")) ? Serial::toInt(o.value(QLatin1String("gr"))) : -1;
    Serial::readText(o, QStringLiteral("tip"), field->tip);
    // True whenever the key is there, whatever its value, which is why the writer inserts it only
    // for a true `sl`.
    field->sl = o.contains(QLatin1String("sl"));
}

void omField::readXmlCommon(omField *field, const QDomElement &e)
{
    if (!field)
        return;
    field->d = e.hasAttribute(QStringLiteral("d")) ? Serial::attrInt(e, QStringLiteral("d")) : 2;
    field->tab = Serial::attrInt(e, QStringLiteral("tab"));
    Serial::readAttrInt(e, QStringLiteral("f"), field->f);
    field->pr = e.attribute(QStringLiteral("pr"));
    field->gr =
        e.hasAttribute(QStringLiteral("gr")) ? Serial::attrInt(e, QStringLiteral("gr")) : -1;
    // The tip is the one common text that the XML writer encodes as base64; `pr` is read as it
    // stands.
    field->tip = Serial::decodeIfBase64(e.attribute(QStringLiteral("tip")));
    field->sl = e.hasAttribute(QStringLiteral("sl"));
}

// Changes the stored name, not just the output: 5" becomes 5''. A second call finds no double
// quote and changes nothing.
void omField::replaceQuotesInName(omField *field)
{
    if (field->n.contains(QLatin1Char('"')))
        field->n.replace(QLatin1Char('"'), QLatin1String("''"));
}

// The field must not be null here, unlike in the readers.
void omField::writeJsonCommon(omField *field, QJsonObject &o, int keys)
{
    replaceQuotesInName(field);
    o.insert(QStringLiteral("id"), field->id);
    o.insert(QStringLiteral("t"), field->t);
    o.insert(QStringLiteral("d"), field->d);
    o.insert(QStringLiteral("tab"), field->tab);
    o.insert(QStringLiteral("n"), field->n);
    // `keys` is a bit mask: CommonPr | CommonSl is 0x9 and lets only `pr` and `sl` through. A
    // selected key is still left out when its member is empty, -1 or false.
    if ((keys & CommonPr) && !field->pr.isEmpty())
        o.insert(QStringLiteral("pr"), field->pr);
    if ((keys & CommonGr) && field->gr != -1)
        o.insert(QStringLiteral("gr"), field->gr);
    if ((keys & CommonTip) && !field->tip.isEmpty())
        o.insert(QStringLiteral("tip"), field->tip);
    if ((keys & CommonSl) && field->sl)
        o.insert(QStringLiteral("sl"), true);
}

QString omField::xmlHead(const omField *field)
{
    // Each arg() fills the lowest marker left. The four values are integers and cannot bring in a
    // "%" marker of their own, as a name could.
    return QStringLiteral("<F id=\"%1\" t=\"%2\" d=\"%3\" tab=\"%4\"")
        .arg(field->id)
        .arg(field->t)
        .arg(field->d)
        .arg(field->tab);
}

// Returns the start of an element that is still open; the caller appends its attributes and then
// the closing.
QString omField::writeXmlCommon(omField *field, int keys)
{
    replaceQuotesInName(field);
    QString s = xmlHead(field);
    // Names and prefixes are escaped like every other text, so that any name reads back.
    s += Serial::attr(QStringLiteral("n"), field->n);
    if ((keys & CommonPr) && !field->pr.isEmpty())
        s += Serial::attr(QStringLiteral("pr"), field->pr);
    if ((keys & CommonGr) && field->gr != -1)
        s += Serial::attr(QStringLiteral("gr"), field->gr);
    if ((keys & CommonTip) && !field->tip.isEmpty())
        s += Serial::base64Attr(QStringLiteral("tip"), field->tip);
    if ((keys & CommonSl) && field->sl)
        s += QLatin1String(" sl=\"1\"");
    return s;
}

// Joined without a separator, so a prefix has to carry its own: "A-" and "Size" give "A-Size".
QString omField::fullName() const
{
    return pr + n;
}

// Lists the excluded codes, so a code without a class, such as 6, counts as exportable.
bool omField::isExportable(int type)
{
    switch (type) {
    case 20:
    case 23:
    case 27:
    case 29:
    case 30:
    case 31:
        return false;
    default:
        return true;
    }
}

// Excludes 26 on top of the six codes that isExportable rejects.
bool omField::canBeMainField(int type)
{
    return type != 26 && isExportable(type);
}

bool omField::isNotType20_23_30_31(int type)
{
    return type != 20 && type != 23 && type != 30 && type != 31;
}

bool omField::isNotType22_23_29_30_31(int type)
{
    return type != 22 && type != 23 && type != 29 && type != 30 && type != 31;
}

// Adds 4 and 20 to the codes excluded by the function it calls, so a change there also changes
// this result.
bool omField::isNotType4_20_22_23_29_30_31(int type)
{
    return type != 4 && type != 20 && isNotType22_23_29_30_31(type);
}

bool omField::isNotType23_29_30_31(int type)
{
    return type != 23 && type != 29 && type != 30 && type != 31;
}

bool omField::isNotType20_22_23_29_30_31() const
{
    return t != 20 && isNotType22_23_29_30_31(t);
}

// Lists the accepted codes, so an unknown or new code is refused until it is added.
bool omField::isFormulaArgument(int type)
{
    return type == 2 || type == 3 || type == 5 || type == 10 || type == 24;
}

bool omField::isFilterable() const
{
    return t == 1 || t == 2 || t == 3 || t == 8 || t == 10;
}

bool omField::isType1_2_3_4_5_8_10_21(int type)
{
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 8:
    case 10:
    case 21:
        return true;
    default:
        return false;
    }
}

bool omField::isType1_2_3_5_8_9_10_22_24(int type)
{
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 5:
    case 8:
    case 9:
    case 10:
    case 22:
    case 24:
        return true;
    default:
        return false;
    }
}

bool omField::isType2_8_9_10OrCalcRes1(const omField *field)
{
    if (!field)
        return false;
    switch (field->t) {
    case 2:
    case 8:
    case 9:
    case 10:
        return true;
    // A calculation counts only with `res` 1; one with `res` 2 gives false. The null test also
    // covers a field whose `t` is 24 but whose class is another.
    case 24: {
        const auto *calc = dynamic_cast<const omCalcField *>(field);
        return calc && calc->res == 1;
    }
    default:
        return false;
    }
}

bool omField::isType1_4_9_10_20_21_22_25_27_28OrRadio(const omField *field, bool flag)
{
    if (!field)
        return false;
    switch (field->t) {
    case 1:
    case 4:
    case 9:
    case 10:
    case 20:
    case 21:
    case 22:
    case 25:
    case 27:
    case 28:
        return true;
    // Without `flag` any field of type 8 passes; with it only one whose `v` is 1. The other listed
    // types ignore `flag`.
    case 8: {
        if (!flag)
            return true;
        const auto *radio = dynamic_cast<const omRadioField *>(field);
        return radio && radio->v == 1;
    }
    default:
        return false;
    }
}

// Null, another type and a class that does not fit the code all give false, so callers need no
// test of their own.
bool omField::isInLinkField(const omField *field)
{
    if (!field || field->t != 10)
        return false;
    const auto *link = dynamic_cast<const omObjLinkField *>(field);
    return link && link->in_link;
}

// Types 4 and 28 each have their own `lc`, so each needs a cast to its class before the member can
// be read.
bool omField::isTextOrExecWithLc0(const omField *field)
{
    if (!field)
        return false;
    if (field->t == 4) {
        const auto *text = dynamic_cast<const omTextField *>(field);
        return text && text->lc == 0;
    }
    if (field->t == 28) {
        const auto *exec = dynamic_cast<const omExecField *>(field);
        return exec && exec->lc == 0;
    }
    return false;
}

// Form type 1 accepts the widest set and the other two accept parts of it. Field types 4 and 5,
// for example, fit none, and an unknown form type accepts nothing.
bool omField::fitsFormType(int formType, int fieldType)
{
    switch (formType) {
    case 1:
        switch (fieldType) {
        case 1:
        case 2:
        case 3:
        case 8:
        case 9:
        case 10:
        case 21:
        case 22:
        case 24:
        case 26:
            return true;
        default:
            return false;
        }
    case 2:
        // Form type 2 takes the set of form type 1 without 22: field type 24 fits both, while 22
        // fits only form type 1. A code added to the first list is accepted here too.
        return fieldType != 22 && fitsFormType(1, fieldType);
    case 3:
        return fieldType == 1 || fieldType == 8 || fieldType == 9 || fieldType == 10;
    default:
        return false;
    }
}
