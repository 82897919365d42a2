#pragma once

// The next free number of an autonumber field (a number field numbered automatically, counted
// within the records that share the value of its group field).
//
// A proposed number is free when no record of the whole table holds it, whatever the group. A
// taken number is replaced by the largest number of the group plus one (1 for an empty group).
// Numbers are compared as numbers, whether the column holds them as text or as numbers, and
// whole numbers are written in full, so a corrected number is never one already taken by the
// form of its text.

#include <QSqlDatabase>
#include <QString>
#include <QVariant>

class AutoNumber
{
public:
    // The number to use for the field: the proposed text when it is free (or when it cannot be
    // checked), otherwise the next number of the group. table and the column of fieldId and
    // groupFieldId are names the caller accepted from the loaded model; both values are bound.
    // groupFieldId -1: no group. Group value "-1": records with an empty or NULL group belong
    // to the group too.
    static QString next(const QSqlDatabase &db, const QString &table, int fieldId,
                        const QString &proposed, int groupFieldId, const QString &groupValue);

    // The text of a computed number: a whole number in full ("1000000"), any other with up to
    // 15 significant digits; "1" for a value that is no number (NULL).
    static QString format(const QVariant &value);
};
