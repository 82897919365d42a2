/*
 * Supplies a compact JSON structure and the SQL that creates and fills a matching SQLite database,
 * the two tied together only by ids: object N is table tN and its field M is column fM, so a
 * change to an object or field in one function needs the same change in the other.
 */
#pragma once

// The project of the record-write tests: its structure and its database.

#include "tests/support/projectfixture.h"

namespace RecordWritesFixture {

using ProjectFixture::field;

// 1 Users; 5 Orders: 1 Name, 2 Number (autonumber), 3 Line (autonumber per 4), 4 Group,
// 5 Customer (link to 6); 6 Customers: 1 Name, 2 Last order; 8 Notes: 1 Order, 2 Text.
inline QByteArray structureJson()
{
    const QJsonArray users{field(1, 1, "Login", {{"sub", 1}}),
                           field(2, 1, "Password", {{"sub", 6}})};
    // The value of max_dep is a field id within this object, whereas oid is an object id, so
    // renumbering Group or Customers means changing it here too.
    const QJsonArray orders{field(1, 1, "Name"), field(2, 2, "Number", {{"ni", 1}}),
                            field(3, 2, "Line", {{"ni", 1}, {"max_dep", 4}}), field(4, 1, "Group"),
                            field(5, 10, "Customer", {{"oid", 6}})};
    const QJsonArray customers{field(1, 1, "Name"), field(2, 1, "Last order")};
    const QJsonArray notes{field(1, 1, "Order"), field(2, 1, "Text")};
    QJsonObject ordersObject = ProjectFixture::object(5, "Orders", orders);
    ordersObject.insert("pr", "Sales.");
    // The ids in seq are those of the objects in OL, in the same order; an added object belongs in
    // both.
    const QJsonObject root{
        {"ver", "6.0"},
        {"OO",
         QJsonObject{{"seq", "1,5,6,8"},
                     {"OL", QJsonArray{ProjectFixture::object(1, "Users", users), ordersObject,
                                       ProjectFixture::object(6, "Customers", customers),
                                       ProjectFixture::object(8, "Notes", notes)}}}}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

inline QStringList databaseStatements()
{
    // Row order fixes the f0 keys: admin is 1 and clerk 2, Acme is 1 and Bolt 2. Tables t5 and t8
    // start empty, so the first order or note inserted without an explicit key gets f0 = 1.
    return {"CREATE TABLE t1 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, f2 TEXT)",
            "CREATE TABLE t5 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, f2 TEXT, f3 TEXT, "
            "f4 TEXT, f5 TEXT)",
            "CREATE TABLE t6 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, f2 TEXT)",
            "CREATE TABLE t8 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, f2 TEXT)",
            "INSERT INTO t1 (f1, f2) VALUES ('admin', 'a'), ('clerk', 'c')",
            "INSERT INTO t6 (f1, f2) VALUES ('Acme', ''), ('Bolt', '')"};
}

} // namespace RecordWritesFixture
