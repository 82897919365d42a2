/*
 * Joins SQL text and bound values in step: text and values are appended together, so the order of
 * the markers stays the order of the values.
 */
#include "requests/sqlfragment.h"

#include <QSqlQuery>

SqlFragment SqlFragment::rejection()
{
    SqlFragment fragment;
    fragment.rejected = true;
    return fragment;
}

SqlFragment SqlFragment::whereTail(const SqlFragment &conditions)
{
    if (conditions.rejected || conditions.text.isEmpty())
        return conditions;
    SqlFragment tail;
    tail.text = QStringLiteral(" WHERE ") + conditions.text;
    tail.values = conditions.values;
    return tail;
}

void SqlFragment::append(const SqlFragment &other)
{
    if (other.rejected)
        rejected = true;
    text += other.text;
    values += other.values;
}

void SqlFragment::bindTo(QSqlQuery &query) const
{
    // addBindValue continues after what is already bound, so values for earlier markers must be
    // bound before this call.
    for (const QVariant &value : values)
        query.addBindValue(value);
}
