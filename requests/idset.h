#pragma once

// A list of record ids that a statement restricts itself to, as an "IN" operand. Ids are parsed
// integers, never request text. Up to bindLimit distinct ids travel as bound values (as many as
// a link-path lookup binds; the statements using the operand bind few other values); a longer
// list is written once into a temporary table of the connection (the project file is not
// touched) and the operand selects from it, so a list of any length stays below SQLite's limit
// of bound values and is never cut short.
//
// State: the temporary table exists from the constructor until the destructor drops it; a
// statement that uses the operand must be finished before the IdSet goes away. ok() is false
// when the table could not be filled; the operand then matches nothing and the caller treats
// the statement as failed.

#include "requests/linkpaths.h"
#include "requests/sqlfragment.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class IdSet
{
public:
    // The distinct integer ids of texts (a text that is no integer is left out).
    static QList<qlonglong> idsOf(const QStringList &texts);

    IdSet(const QSqlDatabase &db, const QList<qlonglong> &ids);
    ~IdSet();
    IdSet(const IdSet &) = delete;
    IdSet &operator=(const IdSet &) = delete;

    // " IN (...)" with its values, to follow a column name.
    SqlFragment in() const;
    bool ok() const { return filled; }
    bool inTable() const { return !tableName.isEmpty(); }
    int size() const { return int(ids.size()); }

    static constexpr int bindLimit = LinkPath::lookupChunk;

private:
    QSqlDatabase db;
    QList<qlonglong> ids;
    QString tableName;
    bool filled = true;
};
