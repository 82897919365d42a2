/*
 * Turns order text into the joins, WHERE and ORDER BY of a statement that lists an object.
 * buildOrderBy first checks the shape of the text, where a misfit drops the ordering and returns
 * the caller's tail; then readKey checks names and direction against the model, where a misfit
 * rejects the statement. Accepted keys become terms, with a join for a key that sorts through a
 * link. The joins bring no bound values, so the caller's values keep their order.
 */
#include "requests/ordering.h"

#include "core/constants.h"
#include "model/omobject.h"

namespace {

// One key after its names were accepted. linked stays null for a key on the object's own field,
// which is how buildOrderBy tells whether to join.
struct SortKey
{
    QString collation;
    int fieldId = 0;
    QString direction;
    const omObject *linked = nullptr;
    int linkedFieldId = 0;
    // The name under which the linked table is joined.
    QString joinName;
};

// Reads one key whose shape has been checked; false when a name or the direction is refused.
bool readKey(const ObjectLookup &objects, const omObject *object, const QStringList &parts,
             SortKey *key)
{
    key->collation =
        SqlNames::toInt(parts.at(0)) != 0 ? QStringLiteral("BINARY") : QStringLiteral("LOCALE");
    // ASCII letters only: other letters that upper-case to them (the long s) are no direction.
    for (const QChar c : parts.at(2)) {
        if (c.unicode() > 127)
            return false;
    }
    const QString direction = parts.at(2).toUpper();
    if (direction != QLatin1String("ASC") && direction != QLatin1String("DESC"))
        return false;
    key->direction = direction;
    if (!SqlNames::acceptField(object, parts.at(1), &key->fieldId))
        return false;
    // Any count other than five sorts by the object's own field, so with four or six parts the
    // linked ones are ignored.
    if (parts.size() != 5)
        return true;
    // Sorting through a link needs a real link field, not the record id.
    if (key->fieldId == 0)
        return false;
    key->linked = SqlNames::acceptObject(objects, parts.at(3));
    return key->linked && SqlNames::acceptField(key->linked, parts.at(4), &key->linkedFieldId);
}

QString term(const QString &table, int fieldId, const SortKey &key)
{
    return (table.isEmpty() ? QString() : table + QLatin1Char('.')) + SqlNames::column(fieldId) +
           QStringLiteral(" COLLATE ") + key.collation + QLatin1Char(' ') + key.direction;
}

} // namespace

SqlFragment Ordering::buildOrderBy(const ObjectLookup &objects, const omObject *object,
                                   const QString &alias, const QString &orderText,
                                   const SqlFragment &whereTail)
{
    if (orderText.isEmpty() || whereTail.rejected)
        return whereTail;

    const QStringList keyTexts = orderText.split(Str::sepRow(), Qt::SkipEmptyParts);
    if (keyTexts.isEmpty() || keyTexts.size() > 2)
        return whereTail;
    QList<QStringList> keyParts;
    for (const QString &keyText : keyTexts) {
        const QStringList parts = keyText.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (parts.size() < 3)
            return whereTail;
        keyParts << parts;
    }

    if (!SqlNames::acceptAlias(object, alias))
        return SqlFragment::rejection();
    QList<SortKey> keys;
    for (const QStringList &parts : keyParts) {
        SortKey key;
        if (!readKey(objects, object, parts, &key))
            return SqlFragment::rejection();
        keys << key;
    }

    QString joins;
    QStringList terms;
    QString firstJoinTable;
    for (int i = 0; i < keys.size(); ++i) {
        SortKey &key = keys[i];
        if (!key.linked) {
            // The second key's column stands without the alias when neither key joins.
            const bool bare = i == 1 && !keys.at(0).linked;
            terms << term(bare ? QString() : alias, key.fieldId, key);
            continue;
        }
        const QString table = SqlNames::table(key.linked);
        // With alias t1, a first key that links to t1 itself is joined as lk1. If both keys go
        // through t3, the first keeps the name t3 and the second is joined as lk2.
        const bool clash = table == alias || (i == 1 && table == firstJoinTable);
        key.joinName = clash ? QStringLiteral("lk%1").arg(i + 1) : table;
        if (i == 0)
            firstJoinTable = table;
        // The key 1:5:asc:3:2 on alias t1 gives LEFT JOIN t3 ON t1.f5=t3.f0 and the term t3.f2
        // COLLATE BINARY ASC. The left join keeps records whose link is empty; an inner join would
        // drop them from the list.
        joins += QStringLiteral(" LEFT JOIN ") + table +
                 (clash ? QStringLiteral(" AS ") + key.joinName : QString()) +
                 QStringLiteral(" ON ") + alias + QLatin1Char('.') + SqlNames::column(key.fieldId) +
                 QLatin1Char('=') + key.joinName + QStringLiteral(".f0");
        terms << term(key.joinName, key.linkedFieldId, key);
    }

    SqlFragment tail;
    tail.text = joins + QLatin1Char(' ') + whereTail.text + QStringLiteral(" ORDER BY ") +
                terms.join(QStringLiteral(", "));
    tail.values = whereTail.values;
    return tail;
}
