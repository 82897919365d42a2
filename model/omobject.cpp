/*
 * Holds the description of one object, with its own properties, an ordered list of fields and a
 * set of initial rows, and moves it between memory, JSON and XML. Readers take the object's
 * properties first, then let omField::create build each field, fill its shared members and finally
 * call the field's own reader; writers mark the main field and then ask each field for its text or
 * JSON. The other methods search the field list, derive the table name, alignments and default
 * values, and take condition texts apart. Most searches accept a null object and follow list
 * order, so the order of fields matters.
 */
#include "model/omobject.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/usefulfunctions.h"
#include "model/omfields.h"
#include "model/serial.h"

#include <QJsonArray>
#include <QTime>

// An id or nid of -1 is replaced by 1, so an object created without numbers starts with 1 for
// both.
omObject::omObject(int id, const QString &name, int nid)
    : id(id == -1 ? 1 : id)
    , n(name)
    , nid(nid == -1 ? 1 : nid)
{}

// Sets d to 1 on the first field whose type may be the main one. Both writers call it before they
// write the fields, so saving changes the object. With no such field, getMainFieldId gives -1 and
// nothing is marked.
void omObject::markMainField()
{
    if (omField *main = getField(this, getMainFieldId(this)))
        main->d = 1;
}

// --- JSON ---------------------------------------------------------------------------------------

void omObject::fromJson(const QJsonObject &o)
{
    Serial::readInt(o, QStringLiteral("id"), id);
    n = Serial::toText(o.value(QLatin1String("n")));
    Serial::readInt(o, QStringLiteral("t"), t);
    Serial::readInt(o, QStringLiteral("sf"), sf);
    Serial::readInt(o, QStringLiteral("sf2"), sf2);
    // For s and s2 the presence of the key is the value, which is why toJson writes them only when
    // they are true. lp is different: its value is read, and a missing key keeps the current
    // setting.
    s = o.contains(QLatin1String("s"));
    s2 = o.contains(QLatin1String("s2"));
    if (o.contains(QLatin1String("lp")))
        lp = Serial::isTrue(o.value(QLatin1String("lp")));
    t_d = Serial::toText(o.value(QLatin1String("t_d")));
    pr = Serial::toText(o.value(QLatin1String("pr")));
    g = Serial::toText(o.value(QLatin1String("g")));

    const QJsonObject ff = o.value(QLatin1String("FF")).toObject();
    // Without a field section or its nid, reading ends here, so the IR rows are not read either.
    // The same holds below for an empty field list.
    if (ff.isEmpty() || !ff.contains(QLatin1String("nid")))
        return;
    nid = Serial::toInt(ff.value(QLatin1String("nid")));
    const QJsonArray fl = ff.value(QLatin1String("FL")).toArray();
    if (fl.isEmpty())
        return;

    for (const QJsonValue &item : fl) {
        const QJsonObject fo = item.toObject();
        if (!fo.contains(QLatin1String("id")))
            continue;
        const int fieldId = Serial::toInt(fo.value(QLatin1String("id")));
        int type = Serial::toInt(fo.value(QLatin1String("t")));
        // A type 1 field with sub 2 is read as type 4: {"t":1,"sub":2} creates the field class of
        // type 4. This must happen before create, which picks the class by type.
        if (type == 1 && fo.contains(QLatin1String("sub")) &&
            Serial::toInt(fo.value(QLatin1String("sub"))) == 2)
            type = 4;
        omField *field =
            omField::create(type, fieldId, Serial::toText(fo.value(QLatin1String("n"))));
        // An entry for which create gives no field is passed over; the remaining fields are still
        // read.
        if (!field)
            continue;
        // The shared members are filled first and the class's own reader runs second. The field is
        // then appended, so fields already in the list stay in front of it.
        omField::readJsonCommon(field, fo);
        field->fromJson(fo);
        fields << field;
    }

    const QJsonArray rows = o.value(QLatin1String("IR")).toArray();
    for (const QJsonValue &rowValue : rows) {
        Row row;
        const QJsonArray cells = rowValue.toArray();
        for (const QJsonValue &cellValue : cells) {
            const QJsonObject cell = cellValue.toObject();
            // The -1 default makes a cell without a usable fid recognisable, so that it is left
            // out while the rest of the row is kept.
            const int fid = Serial::toInt(cell.value(QLatin1String("fid")), -1);
            if (fid == -1)
                continue;
            row.insert(fid, Serial::toText(cell.value(QLatin1String("val"))));
        }
        ir << row;
    }
}

QJsonObject omObject::toJson()
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("n"), n);
    o.insert(QStringLiteral("t"), t);
    o.insert(QStringLiteral("lp"), lp);
    if (!t_d.isEmpty())
        o.insert(QStringLiteral("t_d"), t_d);
    if (!pr.isEmpty())
        o.insert(QStringLiteral("pr"), pr);
    if (!g.isEmpty())
        o.insert(QStringLiteral("g"), g);
    // These keys are nested: s needs sf, sf2 needs sf, and s2 needs sf2. With sf at -1 none of the
    // four is written, even if sf2 is set.
    if (sf != -1) {
        o.insert(QStringLiteral("sf"), sf);
        if (s)
            o.insert(QStringLiteral("s"), true);
        if (sf2 != -1) {
            o.insert(QStringLiteral("sf2"), sf2);
            if (s2)
                o.insert(QStringLiteral("s2"), true);
        }
    }
    // Must come before the loop, since each field writes itself with the d it has at that moment.
    markMainField();

    QJsonArray fl;
    for (omField *field : qAsConst(fields))
        fl.append(field->toJson());
    QJsonObject ff;
    ff.insert(QStringLiteral("nid"), nid);
    ff.insert(QStringLiteral("FL"), fl);
    o.insert(QStringLiteral("FF"), ff);

    if (!ir.isEmpty()) {
        QJsonArray rows;
        for (const Row &row : qAsConst(ir)) {
            QJsonArray cells;
            for (auto it = row.constBegin(); it != row.constEnd(); ++it) {
                QJsonObject cell;
                cell.insert(QStringLiteral("fid"), it.key());
                cell.insert(QStringLiteral("val"), it.value());
                cells.append(cell);
            }
            rows.append(cells);
        }
        o.insert(QStringLiteral("IR"), rows);
    }
    return o;
}

// --- XML ----------------------------------------------------------------------------------------

void omObject::fromXml(const QDomElement &e)
{
    Serial::readAttrInt(e, QStringLiteral("id"), id);
    Serial::readAttrText(e, QStringLiteral("n"), n);
    // An element without t is given its type by eq_link: present means 2, a link object, and
    // absent means 1.
    if (!Serial::readAttrInt(e, QStringLiteral("t"), t))
        t = e.hasAttribute(QStringLiteral("eq_link")) ? 2 : 1;
    Serial::readAttrInt(e, QStringLiteral("sf"), sf);
    Serial::readAttrInt(e, QStringLiteral("sf2"), sf2);
    s = e.hasAttribute(QStringLiteral("s"));
    s2 = e.hasAttribute(QStringLiteral("s2"));
    if (e.hasAttribute(QStringLiteral("lp")))
        lp = Serial::attrInt(e, QStringLiteral("lp")) != 0;
    Serial::readAttrText(e, QStringLiteral("t_d"), t_d);
    Serial::readAttrText(e, QStringLiteral("pr"), pr);
    Serial::readAttrText(e, QStringLiteral("g"), g);

    const QDomElement ff = e.firstChildElement(QStringLiteral("FF"));
    // As in JSON, a missing FF or nid ends the reading before the IR rows. Here, though, an FF
    // without fields does not stop them from being read.
    if (ff.isNull() || !ff.hasAttribute(QStringLiteral("nid")))
        return;
    nid = Serial::attrInt(ff, QStringLiteral("nid"));

    for (QDomNode node = ff.firstChild(); !node.isNull(); node = node.nextSibling()) {
        // Text and comment nodes become null elements, which have no attributes, so the test below
        // skips them too.
        const QDomElement fe = node.toElement();
        if (!fe.hasAttribute(QStringLiteral("t")) || !fe.hasAttribute(QStringLiteral("id")))
            continue;
        int type = Serial::attrInt(fe, QStringLiteral("t"));
        const int fieldId = Serial::attrInt(fe, QStringLiteral("id"));
        if (type == 1 && fe.hasAttribute(QStringLiteral("sub")) &&
            Serial::attrInt(fe, QStringLiteral("sub")) == 2)
            type = 4;
        omField *field = omField::create(type, fieldId, fe.attribute(QStringLiteral("n")));
        if (!field)
            continue;
        omField::readXmlCommon(field, fe);
        field->fromXml(fe);
        fields << field;
    }

    const QDomElement irElement = e.firstChildElement(QStringLiteral("IR"));
    for (QDomNode node = irElement.firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement rowElement = node.toElement();
        if (!rowElement.hasAttribute(QStringLiteral("v")))
            continue;
        // toXml stores a row as base64 of entries such as "3:abc;;5:x"; here they are split at
        // ";;" into the values for fields 3 and 5.
        const QString text = Serial::decodeIfBase64(rowElement.attribute(QStringLiteral("v")));
        Row row;
        const QStringList parts = text.split(QStringLiteral(";;"), Qt::SkipEmptyParts);
        for (const QString &part : parts) {
            // Only the first colon separates id and value, so a value may contain more of them:
            // "7:10:30" gives field 7 the text "10:30".
            const int colon = part.indexOf(QLatin1Char(':'));
            if (colon < 0)
                continue;
            bool ok = false;
            // The ok flag tells a failed conversion from a genuine 0; an entry whose id is not a
            // whole decimal number is skipped.
            const int fid = part.left(colon).toInt(&ok, 10);
            if (!ok)
                continue;
            row.insert(fid, part.mid(colon + 1));
        }
        ir << row;
    }
}

QString omObject::toXml()
{
    // The arg() call with several strings fills all places in one pass, so a name that happens to
    // contain "%3" is not taken for a place to fill.
    QString out = QStringLiteral("<O id=\"%1\" n=\"%2\" t=\"%3\" lp=\"%4\" ")
                      .arg(QString::number(id), Serial::escape(n), QString::number(t),
                           QString::number(lp ? 1 : 0));
    // Each attribute here is followed by a blank, as the opening above.
    auto add = [&out](const QString &name, const QString &value) {
        out += QStringLiteral("%1=\"%2\" ").arg(name, Serial::escape(value));
    };
    if (!t_d.isEmpty())
        add(QStringLiteral("t_d"), t_d);
    if (!pr.isEmpty())
        add(QStringLiteral("pr"), pr);
    if (!g.isEmpty())
        add(QStringLiteral("g"), g);
    if (sf != -1) {
        add(QStringLiteral("sf"), QString::number(sf));
        if (s)
            add(QStringLiteral("s"), QStringLiteral("1"));
        if (sf2 != -1) {
            add(QStringLiteral("sf2"), QString::number(sf2));
            if (s2)
                add(QStringLiteral("s2"), QStringLiteral("1"));
        }
    }
    out += QStringLiteral("><FF nid=\"%1\">").arg(nid);
    markMainField();
    for (omField *field : qAsConst(fields))
        out += field->toXml();
    out += QLatin1String("</FF>");

    if (!ir.isEmpty()) {
        out += QLatin1String("<IR>");
        for (const Row &row : qAsConst(ir)) {
            // A row without cells produces no element, whereas toJson writes it as an empty array.
            if (row.isEmpty())
                continue;
            QStringList entries;
            for (auto it = row.constBegin(); it != row.constEnd(); ++it)
                entries << QString::number(it.key()) + QLatin1Char(':') + it.value();
            // Base64 keeps quotes and angle brackets in the values from breaking the attribute, so
            // no escaping is needed here.
            out += QStringLiteral("<I v=\"%1\"/>")
                       .arg(Util::toBase64(entries.join(QStringLiteral(";;"))));
        }
        out += QLatin1String("</IR>");
    }
    return out + QLatin1String("</O>");
}

// --- Names --------------------------------------------------------------------------------------

QString omObject::fullName() const
{
    // No separator is put between the two, so any blank or mark must be part of pr.
    return pr + n;
}

// An ordinary object with id 5 gives "t5". A link object is named after the two objects it joins,
// smaller id first, so links to 7 and 3 give "t3_7" in either order. An empty text means that the
// name cannot be built: there are not exactly two in-link fields, or one of them has no target.
QString omObject::tableName() const
{
    if (t != 2)
        return QStringLiteral("t%1").arg(id);
    const QList<omField *> links = getInLinkFields(this);
    if (links.size() != 2)
        return QString();
    // The static casts rely on omField::isInLinkField accepting only omObjLinkField instances;
    // loosening that test would make them invalid. getInLinkFieldTo depends on it as well.
    const int a = static_cast<const omObjLinkField *>(links.at(0))->oid;
    const int b = static_cast<const omObjLinkField *>(links.at(1))->oid;
    if (a == -1 || b == -1)
        return QString();
    return QStringLiteral("t%1_%2").arg(qMin(a, b)).arg(qMax(a, b));
}

// --- Queries ------------------------------------------------------------------------------------

omField *omObject::fieldById(int fieldId) const
{
    return getField(this, fieldId);
}

// Returns the field held in the object's list, not a copy, so changes through the pointer change
// the object. If an id occurs twice, the first field wins; null means no object or no match.
omField *omObject::getField(const omObject *obj, int fieldId)
{
    if (!obj)
        return nullptr;
    for (omField *field : obj->fields) {
        if (field->id == fieldId)
            return field;
    }
    return nullptr;
}

omField *omObject::getFieldByFullName(const omObject *obj, const QString &fullName)
{
    if (!obj)
        return nullptr;
    for (omField *field : obj->fields) {
        if (field->fullName() == fullName)
            return field;
    }
    return nullptr;
}

// The main field is not stored but found anew on each call: the first field in list order whose
// type canBeMainField accepts. Reordering fields can therefore change it. The result is -1 if
// there is none.
int omObject::getMainFieldId(const omObject *obj)
{
    if (!obj)
        return -1;
    for (const omField *field : obj->fields) {
        if (omField::canBeMainField(field->t))
            return field->id;
    }
    return -1;
}

omField *omObject::getFirstNonLabelField(const omObject *obj)
{
    if (!obj)
        return nullptr;
    for (omField *field : obj->fields) {
        if (field->t != 20)
            return field;
    }
    return nullptr;
}

QList<omField *> omObject::getFieldsByType(const omObject *obj, int type)
{
    QList<omField *> out;
    if (!obj)
        return out;
    for (omField *field : obj->fields) {
        if (field->t == type)
            out << field;
    }
    return out;
}

QList<omField *> omObject::getFieldsByTypes(const omObject *obj, const QList<int> &types)
{
    QList<omField *> out;
    if (!obj)
        return out;
    for (omField *field : obj->fields) {
        if (types.contains(field->t))
            out << field;
    }
    return out;
}

QList<omField *> omObject::getFieldsExceptType(const omObject *obj, int type)
{
    QList<omField *> out;
    if (!obj)
        return out;
    for (omField *field : obj->fields) {
        if (field->t != type)
            out << field;
    }
    return out;
}

QList<omField *> omObject::getInLinkFields(const omObject *obj)
{
    QList<omField *> out;
    if (!obj)
        return out;
    for (omField *field : obj->fields) {
        if (omField::isInLinkField(field))
            out << field;
    }
    return out;
}

omField *omObject::getInLinkFieldTo(const omObject *obj, int objectId)
{
    const QList<omField *> links = getInLinkFields(obj);
    for (omField *field : links) {
        if (static_cast<const omObjLinkField *>(field)->oid == objectId)
            return field;
    }
    return nullptr;
}

// Unlike getInLinkFieldTo, this returns every type 10 field that points to the object, whether or
// not in_link is set. Both the type number and the class are checked before oid is used.
QList<omField *> omObject::getObjLinkFieldsTo(const omObject *obj, int objectId)
{
    QList<omField *> out;
    if (!obj)
        return out;
    for (omField *field : obj->fields) {
        const auto *link = dynamic_cast<const omObjLinkField *>(field);
        if (field->t == 10 && link && link->oid == objectId)
            out << field;
    }
    return out;
}

QList<int> omObject::getFieldIds(const omObject *obj)
{
    QList<int> out;
    if (!obj)
        return out;
    for (const omField *field : obj->fields)
        out << field->id;
    return out;
}

QList<int> omObject::getFieldIdsByType(const omObject *obj, int type)
{
    QList<int> out;
    const QList<omField *> typed = getFieldsByType(obj, type);
    for (const omField *field : typed)
        out << field->id;
    return out;
}

bool omObject::hasFieldOfType(const omObject *obj, int type)
{
    if (!obj)
        return false;
    for (const omField *field : obj->fields) {
        if (field->t == type)
            return true;
    }
    return false;
}

int omObject::fieldCount(const omObject *obj, bool withLabels)
{
    if (!obj)
        return 0;
    if (withLabels)
        return obj->fields.size();
    return getFieldsExceptType(obj, 20).size();
}

// True when the object has exactly one file field (type 22) and all its other fields are in-link
// fields. The first field of another kind settles the answer as false, and an object without
// fields gives false because the count stays 0.
bool omObject::isSingleFileObject(const omObject *obj)
{
    if (!obj)
        return false;
    int files = 0;
    for (const omField *field : obj->fields) {
        if (field->t == 22)
            ++files;
        else if (!omField::isInLinkField(field))
            return false;
    }
    return files == 1;
}

// True for an object with two file fields, or with one beside ordinary fields; false when there is
// no file field at all.
bool omObject::hasFileFieldsBeyondSingle(const omObject *obj)
{
    return hasFieldOfType(obj, 22) && !isSingleFileObject(obj);
}

QStringList omObject::splitTd(const omObject *obj)
{
    QStringList out;
    if (!obj)
        return out;
    // Empty parts are dropped before trimming: "a,, b" gives "a" and "b", while a part made only
    // of blanks stays as an empty text.
    const QStringList parts = obj->t_d.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &part : parts)
        out << part.trimmed();
    return out;
}

// --- Display ------------------------------------------------------------------------------------

Qt::Alignment omObject::alignmentForType(int type)
{
    if (type == 3 || type == 8)
        return Qt::AlignCenter;
    if (type == 2)
        return Qt::AlignRight | Qt::AlignVCenter;
    return Qt::AlignLeft | Qt::AlignVCenter;
}

// Works on a field rather than a bare type, so it can look at a calculated field's result type and
// at the object behind a link. Without a field the answer is left.
Qt::Alignment omObject::alignmentForField(const omField *field, const omObject *linked)
{
    const Qt::Alignment left = Qt::AlignLeft | Qt::AlignVCenter;
    const Qt::Alignment right = Qt::AlignRight | Qt::AlignVCenter;
    if (!field)
        return left;
    const int type = field->t;
    if (type == 5)
        return Qt::AlignCenter;
    if (type <= 4)
        return type == 2 ? right : type == 3 ? Qt::Alignment(Qt::AlignCenter) : left;
    if (type == 24) {
        const auto *calc = dynamic_cast<const omCalcField *>(field);
        // A calculated field is centred when its res is 2 and right-aligned otherwise.
        return calc && calc->res == 2 ? Qt::Alignment(Qt::AlignCenter) : right;
    }
    if (type == 8)
        return Qt::AlignCenter;
    if (type == 10) {
        // A link is aligned like the main field of the object it points to. The nested call passes
        // no linked object, so if that main field is itself a link the result is left and the
        // recursion ends after one step.
        const omField *main = getField(linked, getMainFieldId(linked));
        return main ? alignmentForField(main, nullptr) : left;
    }
    return left;
}

// Gives the text a new value starts with, or an empty text if the field has none. The raw flag
// changes only dates and times, and emptyForNumbering only numbers whose ni is not 0. Each case
// checks the class as well as t, so a field whose type number does not fit its class yields an
// empty text.
QString omObject::defaultValue(const omField *field, bool raw, bool emptyForNumbering)
{
    if (!field)
        return QString();
    switch (field->t) {
    case 1:
        if (const auto *string = dynamic_cast<const omStringField *>(field))
            return string->def;
        return QString();
    case 4:
        if (const auto *text = dynamic_cast<const omTextField *>(field))
            return text->def;
        return QString();
    case 2: {
        const auto *number = dynamic_cast<const omNumberField *>(field);
        if (!number)
            return QString();
        // The decimals are held between 0 and maxDecimals, so a negative dec counts as 0: niv 2.5
        // gives "2.50" with dec 2.
        if (number->ni == 0)
            return QString::number(number->niv, 'f',
                                   qBound(0, number->dec, omNumberField::maxDecimals));
        return emptyForNumbering ? QString() : QStringLiteral("0");
    }
    case 3: {
        const auto *date = dynamic_cast<const omDateField *>(field);
        if (!date || date->v != 0)
            return QString();
        const QDate today = Clock::today();
        // The raw form of a date is its Julian day number as text, so 1 January 2000 is "2451545";
        // the display form uses the configured format, or dd.MM.yyyy if there is no
        // usefulFunctions instance.
        if (raw)
            return QString::number(today.toJulianDay());
        const usefulFunctions *uf = usefulFunctions::instance();
        return today.toString(uf ? uf->dateFormat : QStringLiteral("dd.MM.yyyy"));
    }
    case 5: {
        const auto *time = dynamic_cast<const omTimeField *>(field);
        if (!time || time->v != 0)
            return QString();
        QTime value =
            time->ini.isEmpty() ? QTime() : QTime::fromString(time->ini, QStringLiteral("HH:mm"));
        // An empty or unreadable ini falls back to the current time, which the bounds below then
        // limit in the same way.
        if (!value.isValid())
            value = Clock::now().time();
        // Comparing whole seconds ignores milliseconds, so a current time of 18:00:00.400 does not
        // count as later than a max of 18:00. With ini "07:30" and a min of 08:00 the result is
        // 08:00; min is applied last and so wins if the bounds cross.
        const auto seconds = [](const QTime &tm) { return tm.msecsSinceStartOfDay() / 1000; };
        // A bound that is not a valid time bounds nothing.
        if (time->max.isValid() && seconds(value) > seconds(time->max))
            value = time->max;
        if (time->min.isValid() && seconds(value) < seconds(time->min))
            value = time->min;
        return value.toString(raw ? Str::timeFormat() : QStringLiteral("HH:mm"));
    }
    case 8: {
        const auto *radio = dynamic_cast<const omRadioField *>(field);
        if (!radio || radio->var.isEmpty())
            return QString();
        // Without a preset the first choice is the default; a preset is returned as it stands,
        // without a check that it is among the choices.
        return radio->ini.isEmpty() ? radio->var.first() : radio->ini;
    }
    case 10:
        if (const auto *link = dynamic_cast<const omObjLinkField *>(field))
            return link->def;
        return QString();
    default:
        return QString();
    }
}

// --- Conditions ---------------------------------------------------------------------------------

namespace {
// Returns the operator that starts exactly at the position, or an empty text, also at the end of
// the text. The first match in the list wins, so an operator that begins with another one has to
// stand before it in comparisonOperators; otherwise ">=" would be read as ">".
QString operatorAt(const QString &text, int position)
{
    const QStringList operators = Util::comparisonOperators();
    const QStringRef rest = text.midRef(position);
    for (const QString &op : operators) {
        if (rest.startsWith(op))
            return op;
    }
    return QString();
}
} // namespace

// Cuts a comma-separated text into conditions of the form [name]operator value: "[A]=1,[B]=2"
// gives "[A]=1" and "[B]=2". A bracket pair not directly followed by an operator makes the whole
// result empty, while a missing bracket only ends the search and keeps what was found. Repeated
// conditions are returned once.
QStringList omObject::splitConditions(const QString &text)
{
    QStringList out;
    int pos = 0;
    while (pos < text.size()) {
        const int open = text.indexOf(QLatin1Char('['), pos);
        if (open < 0)
            break;
        const int close = text.indexOf(QLatin1Char(']'), open + 1);
        if (close < 0)
            break;
        if (operatorAt(text, close + 1).isEmpty())
            return QStringList();
        // The search starts behind the closing bracket and the first character of the operator, so
        // a comma inside the name does not end the condition, but the first one in the value does.
        const int comma = text.indexOf(QLatin1Char(','), close + 2);
        if (comma < 0) {
            out << text.mid(open).trimmed();
            break;
        }
        out << text.mid(open, comma - open).trimmed();
        pos = close + 1;
    }
    out.removeDuplicates();
    return out;
}

// Splits one condition into name, operator and value: "[Price]>=10" gives "Price", ">=" and "10".
// The list is empty if a bracket is missing and has three entries otherwise, so callers must check
// its size before using it. Text in front of the first bracket is ignored.
QStringList omObject::parseCondition(const QString &text)
{
    const int open = text.indexOf(QLatin1Char('['));
    if (open < 0)
        return QStringList();
    const int close = text.indexOf(QLatin1Char(']'), open + 1);
    if (close < 0)
        return QStringList();
    // Without an operator op is empty, and everything behind the bracket becomes the value.
    const QString op = operatorAt(text, close + 1);
    QString value = text.mid(close + 1 + op.size());
    // Brackets are removed from the value, so "[A]=[B]" ends with the plain value "B".
    value.remove(QLatin1Char('['));
    value.remove(QLatin1Char(']'));
    return {text.mid(open + 1, close - open - 1), op, value};
}
