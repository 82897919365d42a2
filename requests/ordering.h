#pragma once

// The order text of a client's list or query request turned into the tail of a SELECT: the
// joins that sorting by a linked object's field needs, the caller's WHERE clause and the
// ORDER BY clause.
//
// Order text: one or two keys separated by "||:", each "collation:field:direction" or
// "collation:field:direction:linkedObject:linkedField" (empty parts ignored). A non-zero
// collation sorts "BINARY", anything else "LOCALE"; the direction is ASC or DESC in any case.
// With five parts the field is a link field of the alias's object and the key sorts by the
// linked object's field, joined on the record id.
//
// A key whose table would join twice under one name (a link to the alias's own object, or two
// keys through one linked object) gets the join name "lk1" or "lk2", so the statement stays
// unambiguous.

#include "requests/sqlfragment.h"
#include "requests/sqlnames.h"

class omObject;

class Ordering
{
public:
    // whereTail is empty or " WHERE " and the conditions (SqlFragment::whereTail of
    // Conditions::buildWhere), and its values stay the result's values in order. An empty
    // order text, or one of the wrong shape, gives whereTail unchanged; a rejected whereTail
    // stays rejected.
    static SqlFragment buildOrderBy(const ObjectLookup &objects, const omObject *object,
                                    const QString &alias, const QString &orderText,
                                    const SqlFragment &whereTail);
};
