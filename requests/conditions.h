#pragma once

// The condition text of a client's list or query request turned into the conditions of a
// WHERE clause (without the word WHERE), with every value the client wrote bound to a marker.
//
// Condition text: items separated by "||:", each "kind[||.subkind]||,A||.B". The kind is a
// field type code (or 100, a position request, or 102, a record-id list); A is the field id
// (the record ids for 102), B the value in the form the kind reads:
//   1, 9 and others   text match, a prefix match when B ends in "*"; 1 and 9 on UPPER(column)
//   1 with subkind 8  tags: B is a ","-separated list, any tag matches
//   2, 24             numbers: "cmp;cmp", each side empty or an operator and a number
//   3                 days: "first;last", either empty, Julian day numbers
//   8, 10             equality; for 10 the value "-1" selects records without a link
//   21                list items: "mode||+item##item", mode 0 any item, else all items
//   26                a field of a linked object, reached in steps separated by "||*", each
//                     "linkField||^linkedObject||^field||^type||^value"
//
// The builders are stateless and never touch the database. An item naming a field or object
// that the model does not hold, or holding a number or operator that does not parse, rejects
// the whole fragment; an item of the wrong shape is skipped.

#include "requests/sqlfragment.h"
#include "requests/sqlnames.h"

class omObject;

class Conditions
{
public:
    // The conditions of `text` on `object`, whose table the caller names `alias`, joined with
    // " AND ". A position item (kind 100) adds no condition: it sets positionFlag to 0 and
    // positionRecordId to its record id (the caller sets both to -1 first; the last item wins).
    static SqlFragment buildWhere(const ObjectLookup &objects, const omObject *object,
                                  const QString &alias, const QString &text, int &positionFlag,
                                  int &positionRecordId);

    // The condition of one field: `column` is "f" and a field id of `object` (ignored by kind
    // 26, which takes its fields from the value). Empty when the value yields no condition.
    static SqlFragment buildCondition(const ObjectLookup &objects, int kind, const QString &column,
                                      const QString &value, const QString &alias,
                                      const omObject *object);
};
