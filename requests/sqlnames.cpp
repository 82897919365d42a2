/*
 * Turns request text into ids and writes ids back as table and column names. acceptField,
 * acceptColumn and acceptObject parse the text through parseInteger and then check the number
 * against the loaded model, while table and column build a name from the number alone.
 * Out-parameters are written only on success, so a caller must test the result before using them.
 */
#include "requests/sqlnames.h"

#include "model/omobject.h"

#include <limits>

ObjectLookup::ObjectLookup(Function function)
    : function(std::move(function))
{}

ObjectLookup ObjectLookup::fromList(const QList<omObject *> &objects)
{
    // Only a pointer is captured, so each lookup sees the list's current contents; null entries
    // are skipped.
    const QList<omObject *> *list = &objects;
    return ObjectLookup([list](int id) -> const omObject * {
        for (const omObject *object : *list) {
            if (object && object->id == id)
                return object;
        }
        return nullptr;
    });
}

const omObject *ObjectLookup::objectById(int id) const
{
    return function ? function(id) : nullptr;
}

namespace {

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

} // namespace

bool SqlNames::parseInteger(const QString &text, qlonglong *value)
{
    int begin = 0;
    int end = text.size();
    while (begin < end && isBlank(text.at(begin)))
        ++begin;
    while (end > begin && isBlank(text.at(end - 1)))
        --end;
    bool negative = false;
    if (begin < end && (text.at(begin) == QLatin1Char('-') || text.at(begin) == QLatin1Char('+'))) {
        negative = text.at(begin) == QLatin1Char('-');
        ++begin;
    }
    // 18 digits always fit in 64 bits; longer numbers are no id of this program.
    if (begin == end || end - begin > 18)
        return false;
    // The sign is applied last: "-42" gathers 4, then 42, and becomes -42. A sign with no digits
    // was already refused, because begin had reached end.
    qlonglong result = 0;
    for (int i = begin; i < end; ++i) {
        const ushort c = text.at(i).unicode();
        // Compared with ASCII codes because QChar::isDigit would also accept digits of other
        // scripts.
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + (c - '0');
    }
    *value = negative ? -result : result;
    return true;
}

bool SqlNames::parseInt(const QString &text, int *value)
{
    qlonglong v = 0;
    // The range is tested before the cast: 2147483648 parses as a qlonglong but is refused here.
    if (!parseInteger(text, &v) || v < std::numeric_limits<int>::min() ||
        v > std::numeric_limits<int>::max())
        return false;
    *value = static_cast<int>(v);
    return true;
}

int SqlNames::toInt(const QString &text)
{
    // The caller cannot tell refused text from a real 0.
    int value = 0;
    return parseInt(text, &value) ? value : 0;
}

QString SqlNames::cellText(const QVariant &value)
{
    return value.isNull() ? QString() : value.toString();
}

bool SqlNames::acceptField(const omObject *object, const QString &fieldId, int *id)
{
    qlonglong value = 0;
    if (!object || !parseInteger(fieldId, &value))
        return false;
    // 0 names the record id and needs no model lookup. For other values the range test must come
    // before the casts, since 4294967297 cut to 32 bits would be 1 and could match a real field.
    if (value != 0 &&
        (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max() ||
         !omObject::getField(object, static_cast<int>(value))))
        return false;
    *id = static_cast<int>(value);
    return true;
}

bool SqlNames::acceptColumn(const omObject *object, const QString &column, int *id)
{
    if (column.size() < 2 || column.at(0) != QLatin1Char('f'))
        return false;
    const QString digits = column.mid(1);
    // Exactly the form this program writes: "f" and the id's digits, nothing around them.
    for (const QChar c : digits) {
        // Without this test "f+12" or "f 12" would pass, because parseInteger allows a sign and
        // blanks.
        if (c.unicode() < '0' || c.unicode() > '9')
            return false;
    }
    return acceptField(object, digits, id);
}

const omObject *SqlNames::acceptObject(const ObjectLookup &objects, const QString &objectId)
{
    qlonglong value = 0;
    if (!parseInteger(objectId, &value) || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max())
        return nullptr;
    return objects.objectById(static_cast<int>(value));
}

bool SqlNames::acceptAlias(const omObject *object, const QString &alias)
{
    // The empty alias is refused first, or it would match an object whose table name is empty.
    if (!object || alias.isEmpty())
        return false;
    return alias == table(object) || alias == object->tableName();
}

QString SqlNames::table(const omObject *object)
{
    return QStringLiteral("t") + QString::number(object->id);
}

QString SqlNames::column(int fieldId)
{
    return QStringLiteral("f") + QString::number(fieldId);
}
