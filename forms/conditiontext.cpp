/*
 * Scans bracketed texts from left to right with index searches and decides whether a condition
 * list can be applied. A check of a whole list goes through list(), which cuts the text into
 * conditions, then through split(), which takes each one apart with the same operator match that
 * list() uses. Nothing is stored between calls, and bracketed() collects names without looking at
 * operators.
 */
#include "forms/conditiontext.h"

#include "core/constants.h"

namespace {

// The operator that the text begins with at position, or an empty text.
QString operatorAt(const QString &text, int position)
{
    // The list has to offer ">=" before ">" and "<=" before "<", since the first match wins:
    // "[a]>=5" would otherwise split into ">" and "=5".
    const QStringList operators = Util::comparisonOperators();
    for (const QString &op : operators) {
        if (text.midRef(position).startsWith(op))
            return op;
    }
    return QString();
}

} // namespace

QStringList ConditionText::list(const QString &text)
{
    QStringList conditions;
    int position = 0;
    while (position < text.size()) {
        const int open = text.indexOf(QLatin1Char('['), position);
        if (open < 0)
            break;
        const int close = text.indexOf(QLatin1Char(']'), open);
        if (close < 0)
            break;
        // The scan resumes after the "]", not after the comma, so a bracket pair inside a value is
        // checked for an operator too: "[a]=[b],[c]=1" yields an empty list.
        position = close + 1;
        if (operatorAt(text, position).isEmpty())
            return QStringList();
        const int comma = text.indexOf(QLatin1Char(','), close + 2);
        if (comma < 0) {
            conditions.append(text.mid(open).trimmed());
            break;
        }
        conditions.append(text.mid(open, comma - open).trimmed());
    }
    conditions.removeDuplicates();
    return conditions;
}

QStringList ConditionText::split(const QString &condition)
{
    const int open = condition.indexOf(QLatin1Char('['));
    const int close = open < 0 ? -1 : condition.indexOf(QLatin1Char(']'), open);
    if (close < 0)
        return {QString(), QString(), QString()};
    const QString op = operatorAt(condition, close + 1);
    // For "[a]>=5", close is 2 and the operator has two characters, so the value starts at index
    // 5.
    return {condition.mid(open + 1, close - open - 1), op, condition.mid(close + 1 + op.size())};
}

bool ConditionText::isMalformed(const QString &condition)
{
    const QStringList parts = split(condition);
    if (parts.at(0).isEmpty() || parts.at(0).contains(QLatin1Char('[')) || parts.at(1).isEmpty())
        return true;
    return !operatorAt(parts.at(2), 0).isEmpty();
}

bool ConditionText::isMalformedList(const QString &text)
{
    if (text.trimmed().isEmpty())
        return false;
    const QStringList conditions = list(text);
    if (conditions.isEmpty())
        return true;
    for (const QString &condition : conditions) {
        if (isMalformed(condition))
            return true;
    }
    return false;
}

QStringList ConditionText::bracketed(const QString &text)
{
    QStringList names;
    int position = 0;
    for (;;) {
        const int open = text.indexOf(QLatin1Char('['), position);
        if (open < 0)
            break;
        const int close = text.indexOf(QLatin1Char(']'), open);
        if (close < 0)
            break;
        names.append(text.mid(open + 1, close - open - 1));
        position = close + 1;
    }
    return names;
}
