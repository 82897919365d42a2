#pragma once

#include <QHash>
#include <QString>

// The SQL statements built into the project server as heads, looked up by key (Str::keySI ...).
// The caller fills the %n placeholders with QString::arg and appends its own tail. Only names
// built from ids of the loaded model ("t"+id, "f"+id), marker lists ("?, ?") and integers the
// caller parsed itself go into the placeholders; request values are bound to the markers.
//
//   "S_I"  INSERT INTO %1 (%2) VALUES (%3)    table, column list, marker list
//   "S_U"  UPDATE %1 SET %2 WHERE f0 = %3      table, "fA = ?, fB = ?", record id (marker or int)
//   "S_D1" DELETE FROM %1 WHERE %2 = %3        table, column, value (marker or int)
//   "S_D2" DELETE FROM %1 WHERE f0 IN (%2)     table, list of record ids (markers or ints)
//   "S_S1" SELECT %2 FROM %1                   table, column list
//   "S_S2" SELECT f0, f%2 FROM t%1             object id, field id
//   "S_SC" SELECT COUNT(*) FROM %1             table
class StatementHeads
{
public:
    // Every head by its key.
    static QHash<QString, QString> all();
};
