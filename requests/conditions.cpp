/*
 * Translates a filter text into an SQL condition with its bound values. buildWhere() splits the
 * text into items, has the field names accepted through SqlNames and joins the results with AND;
 * buildCondition() picks the builder for a kind, and link chains and tag lists call back into it.
 * A fragment has three outcomes that must be kept apart: text with values, empty text for "no
 * condition", and a rejection, which discards the whole filter. Values travel as placeholders,
 * except record ids, which are printed from parsed integers.
 */
#include "requests/conditions.h"

#include "core/constants.h"
#include "model/omobject.h"

#include <QLocale>

#include <cmath>

namespace {

const QString stepSeparator = QStringLiteral("||*");
const QString stepPartSeparator = QStringLiteral("||^");
const QString listItemSeparator = QStringLiteral("##");

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// Empty text counts as blank too, which is what lets one side of a range be left open.
bool isBlankText(const QString &text)
{
    for (const QChar c : text) {
        if (!isBlank(c))
            return false;
    }
    return true;
}

// QChar::isDigit would also accept the digits of other scripts, which are not wanted in a number
// here.
bool isAsciiDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

// An optionally signed decimal with "." as the point, bound the way SQLite reads the same
// number written as a literal: an integer without a point, a real with one.
bool parseNumber(const QString &text, QVariant *value)
{
    int i = 0;
    if (i < text.size() && (text.at(i) == QLatin1Char('-') || text.at(i) == QLatin1Char('+')))
        ++i;
    int digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (isAsciiDigit(c)) {
            ++digits;
        } else if (c == QLatin1Char('.') && !point) {
            point = true;
        } else {
            return false;
        }
    }
    // Refuses texts without a digit, such as "", "-" and ".".
    if (digits == 0)
        return false;
    // Eighteen digits always fit a signed 64-bit integer, whose largest value has nineteen. Thus
    // "12" binds as an integer, while "12.0" and a twenty-digit number go on to become reals.
    if (!point && digits <= 18) {
        qlonglong integer = 0;
        if (!SqlNames::parseInteger(text, &integer))
            return false;
        *value = integer;
        return true;
    }
    bool ok = false;
    // The C locale keeps "." as the decimal point whatever the user's settings. A text with
    // hundreds of digits can overflow to infinity, which the next check refuses.
    const double real = QLocale::c().toDouble(text, &ok);
    if (!ok || !std::isfinite(real))
        return false;
    *value = real;
    return true;
}

// One side of a number range: blanks, an operator, blanks, a number, blanks.
bool parseComparison(const QString &text, QString *op, QVariant *number)
{
    // Two-character operators first, so that "<=" is not read as "<" and "=5".
    static const char *const operators[] = {"==", "!=", "<>", "<=", ">=", "=", "<", ">"};
    int i = 0;
    while (i < text.size() && isBlank(text.at(i)))
        ++i;
    const QStringRef rest = text.midRef(i);
    for (const char *candidate : operators) {
        const QLatin1String token(candidate);
        // The first operator that matches decides; no other is tried if the operand is bad. " >= 5
        // " gives ">=" and 5, while "=<5" is read as "=" with operand "<5" and refused. The
        // operator comes from the table above and not from the text, since it is placed in the SQL
        // itself.
        if (rest.startsWith(token)) {
            *op = token;
            QString operand = rest.mid(token.size()).toString();
            while (!operand.isEmpty() && isBlank(operand.at(0)))
                operand.remove(0, 1);
            while (!operand.isEmpty() && isBlank(operand.at(operand.size() - 1)))
                operand.chop(1);
            return parseNumber(operand, number);
        }
    }
    // A side without an operator, such as "5", is refused.
    return false;
}

// Text and values are appended together, so the n-th placeholder keeps the n-th value. The joiner
// goes only between conditions. No brackets are added: a caller that joins with OR must bracket
// the group itself.
void appendCondition(SqlFragment &target, const SqlFragment &condition, const QString &joiner)
{
    if (!target.text.isEmpty())
        target.text += joiner;
    target.text += condition.text;
    target.values += condition.values;
}

// "((col == '-1') OR (col IS NULL))": records whose link field points to no record.
SqlFragment emptyLink(const QString &qualifiedColumn)
{
    SqlFragment fragment;
    fragment.text = QStringLiteral("((") + qualifiedColumn + QStringLiteral(" == '-1') OR (") +
                    qualifiedColumn + QStringLiteral(" IS NULL))");
    return fragment;
}

// Turns ">=5;<10" into two comparisons joined by AND, with 5 and 10 bound in that order. A blank
// side is left out, and two blank sides give no condition.
SqlFragment numberRange(const QString &qualifiedColumn, const QString &value)
{
    const QStringList sides = value.split(QLatin1Char(';'));
    // Without exactly one semicolon the value yields no condition, while a side that cannot be
    // read further down rejects the filter.
    if (sides.size() != 2)
        return SqlFragment();
    SqlFragment fragment;
    for (const QString &side : sides) {
        if (isBlankText(side))
            continue;
        QString op;
        QVariant number;
        if (!parseComparison(side, &op, &number))
            return SqlFragment::rejection();
        SqlFragment comparison;
        // Numbers are stored as text: compare them as numbers, whatever the column's declared
        // type, or "10" would sort before "9" (an empty cell reads as 0).
        comparison.text = QStringLiteral("CAST(") + qualifiedColumn + QStringLiteral(" AS REAL) ") +
                          op + QStringLiteral(" ?");
        comparison.values << number;
        appendCondition(fragment, comparison, QStringLiteral(" AND "));
    }
    return fragment;
}

// Both ends are included: "100;200" becomes col >= 100 AND col <= 200, with the days bound. As in
// numberRange(), a blank side leaves that end open. Parts after the second are ignored.
SqlFragment dayRange(const QString &qualifiedColumn, const QString &value)
{
    const QStringList parts = value.split(QLatin1Char(';'));
    if (parts.size() < 2)
        return SqlFragment();
    static const char *const operators[] = {">=", "<="};
    SqlFragment fragment;
    for (int i = 0; i < 2; ++i) {
        if (isBlankText(parts.at(i)))
            continue;
        qlonglong day = 0;
        if (!SqlNames::parseInteger(parts.at(i), &day))
            return SqlFragment::rejection();
        SqlFragment bound;
        bound.text =
            qualifiedColumn + QLatin1Char(' ') + QLatin1String(operators[i]) + QStringLiteral(" ?");
        bound.values << day;
        appendCondition(fragment, bound, QStringLiteral(" AND "));
    }
    return fragment;
}

// The value is a flag and a list of items. A flag other than 0 asks for all the items, 0 for at
// least one. An empty list leaves a single part after the split, and so no condition.
SqlFragment listItems(const QString &qualifiedColumn, const QString &value)
{
    const QStringList parts = value.split(Str::sepPlus(), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return SqlFragment();
    const bool all = SqlNames::toInt(parts.at(0)) != 0;
    const QStringList items = parts.at(1).split(listItemSeparator, Qt::SkipEmptyParts);
    SqlFragment fragment;
    for (QString item : items) {
        // Each end is checked by itself because splitting "#3##5#" leaves "#3" and "5#", which
        // become "#3#" and "#5#". The enclosing marks keep item 3 from matching 13 or 35.
        if (!item.startsWith(QLatin1Char('#')))
            item.prepend(QLatin1Char('#'));
        if (!item.endsWith(QLatin1Char('#')))
            item.append(QLatin1Char('#'));
        SqlFragment match;
        match.text = qualifiedColumn + QStringLiteral(" LIKE ?");
        match.values << QString(QLatin1Char('%') + item + QLatin1Char('%'));
        appendCondition(fragment, match, all ? QStringLiteral(" AND ") : QStringLiteral(" OR "));
    }
    // The brackets keep an OR list together once buildWhere() joins it to other conditions with
    // AND.
    if (!fragment.text.isEmpty())
        fragment.text = QLatin1Char('(') + fragment.text + QLatin1Char(')');
    return fragment;
}

SqlFragment equality(const QString &qualifiedColumn, const QString &value)
{
    SqlFragment fragment;
    fragment.text = qualifiedColumn + QStringLiteral(" == ?");
    // A null text would bind as NULL, which equals nothing; an empty value means "".
    fragment.values << (value.isNull() ? QStringLiteral("") : value);
    return fragment;
}

// A trailing "*" asks for a match at the start: "Ab*" binds "Ab%", while "Ab" binds "%Ab%" and
// matches anywhere. For kinds 1 and 9 only the column is put in upper case; the value is bound as
// it came.
SqlFragment textMatch(int kind, const QString &qualifiedColumn, const QString &value)
{
    SqlFragment fragment;
    const bool upper = kind == 1 || kind == 9;
    fragment.text =
        (upper ? QStringLiteral("UPPER(") + qualifiedColumn + QLatin1Char(')') : qualifiedColumn) +
        QStringLiteral(" LIKE ?");
    if (value.endsWith(QLatin1Char('*')))
        fragment.values << QString(value.chopped(1) + QLatin1Char('%'));
    else
        fragment.values << QString(QLatin1Char('%') + value + QLatin1Char('%'));
    return fragment;
}

// Kind 26: "link||^object||^field||^type||^value" steps separated by "||*". Every step but the
// last adds a sub-select of the linked object's record ids; the last one holds the condition on
// the linked field. Built as text in one pass, so a long chain costs no recursion.
SqlFragment linkSteps(const ObjectLookup &objects, const QString &value, const QString &alias,
                      const omObject *object)
{
    const QStringList steps = value.split(stepSeparator, Qt::SkipEmptyParts);
    QString opening;
    QString currentTable = alias;
    const omObject *current = object;
    for (int i = 0; i < steps.size(); ++i) {
        const QStringList parts = steps.at(i).split(stepPartSeparator);
        // A malformed first step leaves the value without a condition; a malformed later one
        // rejects it, since part of the chain has already been read.
        if (parts.size() != 5)
            return i == 0 ? SqlFragment() : SqlFragment::rejection();
        int linkFieldId = 0;
        // The link field must belong to the object reached so far, which moves on with each step.
        if (!SqlNames::acceptField(current, parts.at(0), &linkFieldId))
            return SqlFragment::rejection();
        const omObject *linked = SqlNames::acceptObject(objects, parts.at(1));
        if (!linked)
            return SqlFragment::rejection();
        const QString linkColumn = currentTable + QLatin1Char('.') + SqlNames::column(linkFieldId);
        const QString linkedTable = SqlNames::table(linked);
        // One bracket for each sub-select that earlier steps opened: in the third step i is 2, so
        // "))" ends the text.
        const QString closing(i, QLatin1Char(')'));

        // Steps before the last use only their link field and object. The linked table, which has
        // no alias in the sub-select, then qualifies the next step's column by its own name.
        if (i + 1 < steps.size()) {
            opening += linkColumn + QStringLiteral(" IN (SELECT f0 FROM ") + linkedTable +
                       QStringLiteral(" WHERE ");
            current = linked;
            currentTable = linkedTable;
            continue;
        }

        const int type = SqlNames::toInt(parts.at(3));
        // "Points to no record" is a property of the link column itself, so the last step needs no
        // sub-select here and its field part is not looked at.
        if (type == 10 && parts.at(4) == QLatin1String("-1")) {
            SqlFragment fragment = emptyLink(linkColumn);
            fragment.text = opening + fragment.text + closing;
            return fragment;
        }
        int fieldId = 0;
        if (!SqlNames::acceptField(linked, parts.at(2), &fieldId))
            return SqlFragment::rejection();
        const SqlFragment inner = Conditions::buildCondition(
            objects, type, SqlNames::column(fieldId), parts.at(4), linkedTable, linked);
        // An empty inner condition is refused as well, because "WHERE )" would not be valid SQL.
        // An example is a number range without its semicolon.
        if (inner.rejected || inner.text.isEmpty())
            return SqlFragment::rejection();
        SqlFragment fragment;
        fragment.text = opening + linkColumn + QStringLiteral(" IN (SELECT f0 FROM ") +
                        linkedTable + QStringLiteral(" WHERE ") + inner.text + QLatin1Char(')') +
                        closing;
        // The opening text holds no placeholders, so the inner values are the complete list.
        fragment.values = inner.values;
        return fragment;
    }
    // Reached only when the value holds no steps at all.
    return SqlFragment();
}

// Kind 102: " alias.f0 IN (ids)", the ids parsed and written back as numbers.
SqlFragment recordIdList(const QString &alias, const QString &ids)
{
    QStringList numbers;
    // An empty text gives "IN ()", which SQLite accepts and which matches no record, so an empty
    // id list selects nothing instead of everything.
    if (!ids.isEmpty()) {
        const QStringList pieces = ids.split(QLatin1Char(','));
        numbers.reserve(pieces.size());
        for (const QString &piece : pieces) {
            qlonglong id = 0;
            if (!SqlNames::parseInteger(piece, &id))
                return SqlFragment::rejection();
            numbers << QString::number(id);
        }
    }
    SqlFragment fragment;
    fragment.text = QLatin1Char(' ') + alias + QStringLiteral(".f0 IN (") +
                    numbers.join(QLatin1Char(',')) + QLatin1Char(')');
    return fragment;
}

// Kind 1 with sub-kind 8: "( tag OR tag ... )", each tag a text match of kind 1.
SqlFragment tagList(const ObjectLookup &objects, const QString &column, const QString &tags,
                    const QString &alias, const omObject *object)
{
    // "red,blue" becomes two LIKE tests on the upper-cased column joined by OR, with "%red%" and
    // "%blue%" bound. A text of commas alone gives an empty group and so no condition.
    SqlFragment group;
    for (const QString &tag : tags.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const SqlFragment match =
            Conditions::buildCondition(objects, 1, column, tag, alias, object);
        if (match.rejected)
            return match;
        appendCondition(group, match, QStringLiteral(" OR "));
    }
    if (!group.text.isEmpty())
        group.text = QStringLiteral("( ") + group.text + QStringLiteral(" )");
    return group;
}

} // namespace

// Each item holds a kind, optionally with a sub-kind, and a pair a and b, usually field and value.
// Items of the wrong shape are skipped, but a field that is not accepted or a rejected condition
// rejects the whole text, so a filter with that part missing is never returned.
SqlFragment Conditions::buildWhere(const ObjectLookup &objects, const omObject *object,
                                   const QString &alias, const QString &text, int &positionFlag,
                                   int &positionRecordId)
{
    if (text.isEmpty())
        return SqlFragment();
    // The alias is written into the SQL text and cannot be bound, so it has to be accepted first.
    if (!SqlNames::acceptAlias(object, alias))
        return SqlFragment::rejection();

    SqlFragment where;
    for (const QString &item : text.split(Str::sepRow(), Qt::SkipEmptyParts)) {
        const QStringList specs = item.split(Str::sepColumn());
        if (specs.size() != 2)
            continue;
        const QStringList kindSpec = specs.at(0).split(Str::sepDot());
        const int kind = SqlNames::toInt(kindSpec.at(0));
        const int subKind = kindSpec.size() > 1 ? SqlNames::toInt(kindSpec.at(1)) : 0;
        const QStringList fieldSpec = specs.at(1).split(Str::sepDot());
        if (fieldSpec.size() != 2)
            continue;
        const QString &a = fieldSpec.at(0);
        const QString &b = fieldSpec.at(1);

        // This kind adds no SQL; it only reports through the two reference parameters. They keep
        // the caller's values when no such item is present, and the last item wins when there are
        // several.
        if (kind == 100) {
            positionFlag = 0;
            positionRecordId = SqlNames::toInt(a);
            continue;
        }

        SqlFragment condition;
        // Kinds 102 and 26 are handled before the field check because they do not carry a field of
        // this object in a: 102 has its id list there, and 26 keeps its whole chain in b.
        if (kind == 102) {
            condition = recordIdList(alias, a);
        } else if (kind == 26) {
            condition = buildCondition(objects, kind, QString(), b, alias, object);
        } else {
            int fieldId = 0;
            if (!SqlNames::acceptField(object, a, &fieldId))
                return SqlFragment::rejection();
            const QString column = SqlNames::column(fieldId);
            if (kind == 1 && subKind == 8)
                condition = tagList(objects, column, b, alias, object);
            else if (kind == 10 && b == QLatin1String("-1"))
                condition = emptyLink(alias + QLatin1Char('.') + column);
            else
                condition = buildCondition(objects, kind, column, b, alias, object);
        }
        if (condition.rejected)
            return SqlFragment::rejection();
        // Skipping empty conditions avoids an AND with nothing beside it.
        if (!condition.text.isEmpty())
            appendCondition(where, condition, QStringLiteral(" AND "));
    }
    return where;
}

// Builds one condition for a column given without its alias. linkSteps() calls it with the linked
// table's name as alias and the linked object, so both are checked again here.
SqlFragment Conditions::buildCondition(const ObjectLookup &objects, int kind, const QString &column,
                                       const QString &value, const QString &alias,
                                       const omObject *object)
{
    if (!SqlNames::acceptAlias(object, alias))
        return SqlFragment::rejection();
    // Must come before the column check: buildWhere() passes an empty column for this kind.
    if (kind == 26)
        return linkSteps(objects, value, alias, object);

    int fieldId = 0;
    if (!SqlNames::acceptColumn(object, column, &fieldId))
        return SqlFragment::rejection();
    // The name is rebuilt from the accepted field id, so the caller's column text itself does not
    // reach the SQL.
    const QString qualified = alias + QLatin1Char('.') + SqlNames::column(fieldId);
    switch (kind) {
    case 2:
    case 24:
        return numberRange(qualified, value);
    case 3:
        return dayRange(qualified, value);
    case 21:
        return listItems(qualified, value);
    case 8:
    case 10:
        return equality(qualified, value);
    // Every kind not listed above, including 1 and 9, is treated as a text match.
    default:
        return textMatch(kind, qualified, value);
    }
}
