/*
 * Reads a balance form and its parts from JSON or XML and writes them back in both formats. The
 * form's readers take the plain members first, then the lists FL, BOO and FIF, building entry
 * after entry and dropping those that lack required values. Reading appends to these lists, so a
 * second call on the same form would double the entries. The writers leave out a header text that
 * equals its translated default, and the readers put that default back, which works as long as
 * both use the same translation.
 */
#include "forms/omformbal.h"

#include "forms/formparts.h"
#include "forms/formread.h"
#include "forms/formxml.h"
#include "model/serial.h"

#include "core/translator.h"

#include <QJsonArray>

#include <algorithm>

using FormXml::frag;

namespace {

// The five headers with their English defaults, in the order they are read and written.
struct Header
{
    const char *key;
    const char *english;
    // Pointer to member, so that loops and index look-ups can reach the text in whichever form
    // they work on.
    QString omFormBal::*member;
};

// The readers and toXml pick entries by index 0 to 4, so a changed order would put texts into the
// wrong members.
const Header headers[] = {
    {"oh", "Operation", &omFormBal::oh}, {"dh", "Date", &omFormBal::dh},
    {"ih", "Income", &omFormBal::ih},    {"eh", "Expense", &omFormBal::eh},
    {"bh", "Balance", &omFormBal::bh},
};

QString translated(const char *english)
{
    return Translator::tr(QString::fromLatin1(english));
}

} // namespace

// --- Balance object -----------------------------------------------------------------------------

omFormBalObj::omFormBalObj() = default;

// False when oid or lfid cannot be read; the other members are optional. oid may already be set by
// then, so the caller has to discard the object, as omFormBal does.
bool omFormBalObj::fromJson(const QJsonObject &json)
{
    if (!Serial::readInt(json, QStringLiteral("oid"), oid) ||
        !Serial::readInt(json, QStringLiteral("lfid"), lfid))
        return false;
    Serial::readInt(json, QStringLiteral("ofid_d"), ofid_d);
    Serial::readInt(json, QStringLiteral("ofid_i"), ofid_i);
    Serial::readInt(json, QStringLiteral("ofid_e"), ofid_e);
    if (json.contains(QStringLiteral("ofid_ex"))) {
        for (const QJsonValue &value : json.value(QStringLiteral("ofid_ex")).toArray()) {
            const QJsonObject pair = value.toObject();
            if (pair.contains(QStringLiteral("fid")))
                ofid_ex.insert(Serial::toInt(pair.value(QStringLiteral("fid"))),
                               Serial::toInt(pair.value(QStringLiteral("oid"))));
        }
    }
    return true;
}

QJsonObject omFormBalObj::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("oid"), oid);
    o.insert(QStringLiteral("lfid"), lfid);
    o.insert(QStringLiteral("ofid_d"), ofid_d);
    o.insert(QStringLiteral("ofid_i"), ofid_i);
    o.insert(QStringLiteral("ofid_e"), ofid_e);
    QJsonArray ex;
    for (auto it = ofid_ex.cbegin(); it != ofid_ex.cend(); ++it)
        ex.append(
            QJsonObject{{QStringLiteral("fid"), it.key()}, {QStringLiteral("oid"), it.value()}});
    o.insert(QStringLiteral("ofid_ex"), ex);
    return o;
}

bool omFormBalObj::fromXml(const QDomElement &element)
{
    if (!Serial::readAttrInt(element, QStringLiteral("oid"), oid) ||
        !Serial::readAttrInt(element, QStringLiteral("lfid"), lfid))
        return false;
    Serial::readAttrInt(element, QStringLiteral("ofid_d"), ofid_d);
    Serial::readAttrInt(element, QStringLiteral("ofid_i"), ofid_i);
    Serial::readAttrInt(element, QStringLiteral("ofid_e"), ofid_e);
    if (element.hasAttribute(QStringLiteral("ofid_ex"))) {
        const QStringList pieces = element.attribute(QStringLiteral("ofid_ex"))
                                       .split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (const QString &piece : pieces) {
            const QStringList parts = piece.split(QLatin1Char(':'), Qt::SkipEmptyParts);
            // The text "5:12;7:3" maps 5 to 12 and 7 to 3. A piece such as "5:" leaves one part,
            // as empty parts are dropped, and is ignored. A part that is no number becomes 0.
            if (parts.size() == 2)
                ofid_ex.insert(parts.at(0).toInt(), parts.at(1).toInt());
        }
    }
    return true;
}

QString omFormBalObj::toXml() const
{
    QStringList pairs;
    for (auto it = ofid_ex.cbegin(); it != ofid_ex.cend(); ++it)
        pairs.append(QStringLiteral("%1:%2").arg(it.key()).arg(it.value()));
    // An empty map still writes an empty ofid_ex, which fromXml splits into no pieces.
    return QStringLiteral("<BO ") + frag("oid", oid) + frag("lfid", lfid) + frag("ofid_d", ofid_d) +
           frag("ofid_i", ofid_i) + frag("ofid_e", ofid_e) +
           frag("ofid_ex", pairs.join(QLatin1Char(';'))) + QStringLiteral("/>");
}

// --- Extra column -------------------------------------------------------------------------------

omFormBalExtraField::omFormBalExtraField() = default;

// The type comes before the id, unlike in the form constructors; both are int, so the compiler
// accepts swapped arguments.
omFormBalExtraField::omFormBalExtraField(int t, int id, const QString &h)
    : id(id)
    , t(t)
    , h(h)
{}

void omFormBalExtraField::fromJson(const QJsonObject &json)
{
    Serial::readInt(json, QStringLiteral("id"), id);
    Serial::readInt(json, QStringLiteral("t"), t);
    Serial::readText(json, QStringLiteral("h"), h);
}

QJsonObject omFormBalExtraField::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), id}, {QStringLiteral("t"), t}, {QStringLiteral("h"), h}};
}

// Empty because omFormBal::fromXml passes type, id and h to the constructor.
void omFormBalExtraField::fromXml(const QDomElement &) {}

QString omFormBalExtraField::toXml() const
{
    return QStringLiteral("<F ") + frag("id", id) + frag("t", t) + frag("h", h) +
           QStringLiteral("/>");
}

// --- Balance form -------------------------------------------------------------------------------

omFormBal::omFormBal()
    : omFormBal(1, QString(), -1)
{}

omFormBal::omFormBal(int id, const QString &name, int oid)
    : omForm(id, name, oid)
{
    // The base constructor leaves t at -1, and the writers put t into their output.
    t = TypeBalance;
    for (const Header &header : headers)
        this->*header.member = translated(header.english);
}

// Uses the oid as the wanted list position, clamped to the current size, and hands ownership to
// BOO. Objects arriving with oid 2, 0, 1 end up as 0, 1, 2, but this is no sort: 5 then 3 stays 5,
// 3, because 3 is clamped to 1. A negative oid goes to the front.
void omFormBal::insertBalanceObj(std::unique_ptr<omFormBalObj> object)
{
    const int position = std::clamp(object->oid, 0, BOO.size());
    BOO.insert(position, std::move(object));
}

void omFormBal::fromJson(const QJsonObject &json)
{
    Serial::readText(json, QStringLiteral("pr"), pr);
    Serial::readText(json, QStringLiteral("g"), g);
    hrc = json.contains(QStringLiteral("hrc"));
    // An absent key gives the translated default, even over an earlier text; a present but empty
    // text stays empty.
    auto header = [&json](int index) {
        const Header &h = headers[index];
        const QString key = QLatin1String(h.key);
        return json.contains(key) ? Serial::toText(json.value(key)) : translated(h.english);
    };
    oh = header(0);
    ov = json.contains(QStringLiteral("ov"));
    dh = header(1);
    dsa = json.contains(QStringLiteral("dsa"));
    ih = header(2);
    eh = header(3);
    bh = header(4);
    bv = json.contains(QStringLiteral("bv"));

    const QJsonObject ff = json.value(QStringLiteral("FF")).toObject();
    // Without nid the reading ends here, so FL, BOO and FIF stay as they were. A missing FF reads
    // as an empty object and ends it too.
    if (!ff.contains(QStringLiteral("nid")))
        return;
    nid = Serial::toInt(ff.value(QStringLiteral("nid")));
    for (const QJsonValue &value : ff.value(QStringLiteral("FL")).toArray()) {
        const QJsonObject element = value.toObject();
        const int id = FormRead::intOrNone(element, QStringLiteral("id"));
        if (!element.contains(QStringLiteral("t")))
            continue;
        const int type = Serial::toInt(element.value(QStringLiteral("t")));
        if (id == -1 || type == -1)
            continue;
        auto *extra =
            new omFormBalExtraField(type, id, Serial::toText(element.value(QStringLiteral("h"))));
        extra->fromJson(element);
        FL.append(extra);
    }
    for (const QJsonValue &value : json.value(QStringLiteral("BOO")).toArray()) {
        auto object = std::make_unique<omFormBalObj>();
        // A refused object is freed when the pointer goes out of scope.
        if (object->fromJson(value.toObject()))
            insertBalanceObj(std::move(object));
    }
    for (const QJsonValue &value : json.value(QStringLiteral("FIF")).toArray()) {
        const QJsonObject element = value.toObject();
        const int id = FormRead::intOrNone(element, QStringLiteral("id"));
        if (!element.contains(QStringLiteral("t")))
            continue;
        const int type = Serial::toInt(element.value(QStringLiteral("t")));
        if (id == -1 || type == -1)
            continue;
        if (omFormBalField *setting = omFormBalField::create(type, id)) {
            setting->fromJson(element);
            FIF.append(setting);
        }
    }
}

QJsonObject omFormBal::toJson()
{
    QJsonObject o;
    // fromJson does not read t, id, n and oid back; omForm::create needs them as arguments before
    // the form exists.
    o.insert(QStringLiteral("t"), t);
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("n"), n);
    o.insert(QStringLiteral("oid"), oid);
    if (!pr.isEmpty())
        o.insert(QStringLiteral("pr"), pr);
    if (!g.isEmpty())
        o.insert(QStringLiteral("g"), g);
    if (hrc)
        o.insert(QStringLiteral("hrc"), 1);
    for (const Header &header : headers) {
        const QString &value = this->*header.member;
        if (value != translated(header.english))
            o.insert(QLatin1String(header.key), value);
    }
    // The flags are written only when set, because the readers go by the key's presence: even
    // "ov": 0 would read as true.
    if (ov)
        o.insert(QStringLiteral("ov"), 1);
    if (dsa)
        o.insert(QStringLiteral("dsa"), 1);
    if (bv)
        o.insert(QStringLiteral("bv"), 1);
    QJsonArray fl;
    for (const omFormBalExtraField *extra : FL)
        fl.append(extra->toJson());
    // nid is written whatever its value, since fromJson stops at an FF without it.
    o.insert(QStringLiteral("FF"),
             QJsonObject{{QStringLiteral("nid"), nid}, {QStringLiteral("FL"), fl}});
    QJsonArray boo;
    for (const omFormBalObj *object : BOO)
        boo.append(object->toJson());
    o.insert(QStringLiteral("BOO"), boo);
    QJsonArray fif;
    for (omFormBalField *setting : FIF)
        fif.append(setting->toJson());
    o.insert(QStringLiteral("FIF"), fif);
    return o;
}

void omFormBal::fromXml(const QDomElement &element)
{
    Serial::readAttrText(element, QStringLiteral("pr"), pr);
    Serial::readAttrText(element, QStringLiteral("g"), g);
    hrc = element.hasAttribute(QStringLiteral("hrc"));
    auto header = [&element](int index) {
        const Header &h = headers[index];
        const QString name = QLatin1String(h.key);
        return element.hasAttribute(name) ? element.attribute(name) : translated(h.english);
    };
    oh = header(0);
    ov = element.hasAttribute(QStringLiteral("ov"));
    dh = header(1);
    dsa = element.hasAttribute(QStringLiteral("dsa"));
    ih = header(2);
    eh = header(3);
    bh = header(4);
    bv = element.hasAttribute(QStringLiteral("bv"));

    const QDomElement ff = element.firstChildElement(QStringLiteral("FF"));
    // Unlike in JSON, a missing FF does not end the reading: BOO and FIF are still read. Only an
    // FF that is there but has no nid does.
    if (!ff.isNull()) {
        if (!ff.hasAttribute(QStringLiteral("nid")))
            return;
        nid = Serial::attrInt(ff, QStringLiteral("nid"));
        for (const QDomElement &e : FormRead::childElements(ff)) {
            const int id = FormRead::intOrNone(e, QStringLiteral("id"));
            const int type = FormRead::intOrNone(e, QStringLiteral("t"));
            if (id == -1 || type == -1)
                continue;
            FL.append(new omFormBalExtraField(type, id, e.attribute(QStringLiteral("h"))));
        }
    }
    const QDomElement boo = element.firstChildElement(QStringLiteral("BOO"));
    for (const QDomElement &e : FormRead::childElements(boo)) {
        auto object = std::make_unique<omFormBalObj>();
        if (object->fromXml(e))
            insertBalanceObj(std::move(object));
    }
    const QDomElement fif = element.firstChildElement(QStringLiteral("FIF"));
    for (const QDomElement &e : FormRead::childElements(fif)) {
        const int type = FormRead::intOrNone(e, QStringLiteral("t"));
        if (type == -1)
            continue;
        // A missing id is passed on as -1 here, where fromJson skips the entry, so the outcome
        // rests with create.
        if (omFormBalField *setting =
                omFormBalField::create(type, FormRead::intOrNone(e, QStringLiteral("id")))) {
            setting->fromXml(e);
            FIF.append(setting);
        }
    }
}

QString omFormBal::toXml()
{
    QString s = QStringLiteral("<FR ") + frag("t", t) + frag("id", id) + frag("n", n) +
                frag("oid", oid) + FormXml::text("pr", pr) + FormXml::text("g", g) +
                FormXml::flag("hrc", hrc);
    // Compares with the default instead of testing for emptiness as is done for pr and g, so an
    // empty header is written as an empty attribute and reads back empty.
    auto header = [this](int index) {
        const Header &h = headers[index];
        const QString &value = this->*h.member;
        return value == translated(h.english) ? QString() : frag(h.key, value);
    };
    s += header(0) + FormXml::flag("ov", ov) + header(1) + FormXml::flag("dsa", dsa) + header(2) +
         header(3) + header(4) + FormXml::flag("bv", bv);
    // The leading ">" closes the FR start tag. Trimming takes away the blank that frag appends, so
    // a nid of 3 gives nid="3" directly before the closing ">".
    s += QStringLiteral("><FF ") + frag("nid", nid).trimmed() + QStringLiteral(">");
    for (const omFormBalExtraField *extra : FL)
        s += extra->toXml();
    s += QStringLiteral("</FF><BOO>");
    for (const omFormBalObj *object : BOO)
        s += object->toXml();
    s += QStringLiteral("</BOO><FIF>");
    for (omFormBalField *setting : FIF)
        s += setting->toXml();
    return s + QStringLiteral("</FIF></FR>");
}

// Takes a position in BOO, not an oid, and gives null outside the list.
omFormBalObj *omFormBal::balanceObjAt(int index) const
{
    return index >= 0 && index < BOO.size() ? BOO.at(index) : nullptr;
}

// Searches by value, since insertBalanceObj may place an object elsewhere than at its oid: a lone
// object with oid 5 sits at index 0, so balanceObjAt(5) is null while this is true for 5.
bool omFormBal::hasBalanceObject(int oid) const
{
    return std::any_of(BOO.cbegin(), BOO.cend(),
                       [oid](const omFormBalObj *object) { return object->oid == oid; });
}

// Repeated ids are not refused while reading, so the first in list order wins.
omFormBalExtraField *omFormBal::extraFieldById(int id) const
{
    return FormParts::byId(FL, id);
}

// Looks in FIF only: an id present in FL alone gives null.
omFormBalField *omFormBal::fieldById(int id) const
{
    return FormParts::byId(FIF, id);
}
