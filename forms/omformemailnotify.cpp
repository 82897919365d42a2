/*
 * Holds an e-mail notification rule and converts it to and from JSON. The rule consists of texts,
 * tab and button lists, a set of field ids handled through one table, and a list of per-field
 * settings built by the omFormEmailField factory. An id of -1 means not set throughout.
 */
#include "forms/omformemailnotify.h"

#include "forms/formparts.h"
#include "forms/formread.h"
#include "model/serial.h"

#include <QJsonArray>

namespace {

// The integer members of a rule with their keys, in the order they are read.
struct IntKey
{
    const char *key;
    // A pointer to member, so one loop can read or write any of these fields through
    // this->*member.
    int omFormEmailNotify::*member;
};

// Reading and writing both loop over this table, so a new integer member needs one row here to be
// covered by both.
const IntKey intKeys[] = {
    {"recipientFid", &omFormEmailNotify::recipientFid},
    {"emailFid", &omFormEmailNotify::emailFid},
    {"subjectFid", &omFormEmailNotify::subjectFid},
    {"bodyFid", &omFormEmailNotify::bodyFid},
    {"doneFid", &omFormEmailNotify::doneFid},
    {"conditionFid", &omFormEmailNotify::conditionFid},
    {"dateFid", &omFormEmailNotify::dateFid},
    {"timeFid", &omFormEmailNotify::timeFid},
    {"resultFid", &omFormEmailNotify::resultFid},
};

} // namespace

omFormEmailNotify::omFormEmailNotify()
    : omFormEmailNotify(1, QString(), -1)
{}

// Sets t in the body, after the base has been built; the default constructor delegates here and so
// gets the same type.
omFormEmailNotify::omFormEmailNotify(int id, const QString &name, int oid)
    : omForm(id, name, oid)
{
    t = TypeEmailNotify;
}

// The ids for subject, done, condition and result may be missing, and the field settings are not
// checked.
bool omFormEmailNotify::isValid() const
{
    return !emailServer.isEmpty() && recipientFid != -1 && emailFid != -1 && bodyFid != -1 &&
           dateFid != -1 && timeFid != -1;
}

omFormEmailField *omFormEmailNotify::fieldById(int id) const
{
    return FormParts::byId(FF, id);
}

// Does not read t, id, n or oid, although toJson writes them: they must be set before, as the
// constructor does.
void omFormEmailNotify::fromJson(const QJsonObject &json)
{
    Serial::readText(json, QStringLiteral("pr"), pr);
    Serial::readText(json, QStringLiteral("g"), g);
    // Without the key, lp keeps its current value instead of becoming false.
    if (json.contains(QStringLiteral("lp")))
        lp = Serial::isTrue(json.value(QStringLiteral("lp")));
    FormRead::readInts(json, QStringLiteral("btn"), btn);
    FormRead::readInts(json, QStringLiteral("etabs"), etabs, true);
    FormRead::readInts(json, QStringLiteral("tabs"), tabs, true);
    Serial::readText(json, QStringLiteral("emailServer"), emailServer);
    Serial::readText(json, QStringLiteral("doneValue"), doneValue);
    Serial::readText(json, QStringLiteral("doneResultValue"), doneResultValue);
    for (const IntKey &key : intKeys)
        Serial::readInt(json, QLatin1String(key.key), this->*key.member);

    // A missing or non-array "FF" reads as an empty array. Settings are added to those already in
    // the list, so a second read does not replace them.
    for (const QJsonValue &value : json.value(QStringLiteral("FF")).toArray()) {
        const QJsonObject element = value.toObject();
        // An element that is not an object converts to an empty one and is dropped here too.
        if (!element.contains(QStringLiteral("id")) || !element.contains(QStringLiteral("t")))
            continue;
        const int id = Serial::toInt(element.value(QStringLiteral("id")));
        const int type = Serial::toInt(element.value(QStringLiteral("t")));
        if (id == -1 || type == -1)
            continue;
        // A code the factory does not know, such as 4, gives null and the entry is skipped.
        if (omFormEmailField *setting = omFormEmailField::create(type, id)) {
            setting->fromJson(element);
            FF.append(setting);
        }
    }
}

QJsonObject omFormEmailNotify::toJson()
{
    // Changes the stored setting, not just the output: after a write the first setting has l true.
    // The check is needed because first() must not be called on an empty list.
    if (!FF.isEmpty())
        FF.first()->l = true;
    QJsonObject o;
    o.insert(QStringLiteral("t"), t);
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("n"), n);
    o.insert(QStringLiteral("oid"), oid);
    o.insert(QStringLiteral("lp"), lp);
    if (!pr.isEmpty())
        o.insert(QStringLiteral("pr"), pr);
    if (!g.isEmpty())
        o.insert(QStringLiteral("g"), g);
    o.insert(QStringLiteral("btn"), Serial::joinInts(btn));
    o.insert(QStringLiteral("etabs"), Serial::joinInts(etabs));
    o.insert(QStringLiteral("tabs"), Serial::joinInts(tabs));
    if (!emailServer.isEmpty())
        o.insert(QStringLiteral("emailServer"), emailServer);
    if (!doneValue.isEmpty())
        o.insert(QStringLiteral("doneValue"), doneValue);
    if (!doneResultValue.isEmpty())
        o.insert(QStringLiteral("doneResultValue"), doneResultValue);
    for (const IntKey &key : intKeys) {
        if (this->*key.member != -1)
            o.insert(QLatin1String(key.key), this->*key.member);
    }
    QJsonArray ff;
    for (omFormEmailField *setting : FF)
        ff.append(setting->toJson());
    // The array is written even when it is empty, unlike the texts and ids above.
    o.insert(QStringLiteral("FF"), ff);
    return o;
}
