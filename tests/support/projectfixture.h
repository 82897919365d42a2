#pragma once

// Project folders for tests of the project server: a database, a structure file and a
// properties file under <projects root>/<name>. Header-only, so that only tests that link the
// server (and with it the SQL driver and the compressed files) compile it.
//
// The "KSQLITE" driver must be registered before writeDatabase is used.

#include "services/zidozip.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>

namespace ProjectFixture {

inline QJsonObject field(int id, int type, const QString &name, const QJsonObject &extra = {})
{
    QJsonObject f = extra;
    f.insert(QStringLiteral("id"), id);
    f.insert(QStringLiteral("t"), type);
    f.insert(QStringLiteral("n"), name);
    f.insert(QStringLiteral("d"), 2);
    f.insert(QStringLiteral("tab"), 0);
    return f;
}

inline QJsonObject object(int id, const QString &name, const QJsonArray &fields)
{
    return QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("n"), name},
        {QStringLiteral("t"), 1},
        {QStringLiteral("FF"),
         QJsonObject{{QStringLiteral("nid"), fields.size() + 1}, {QStringLiteral("FL"), fields}}}};
}

// Users (1: Login, Password, Name, Department link) and Departments (2: Title), one table form.
inline QJsonObject structure()
{
    const QJsonArray users{
        field(1, 1, QStringLiteral("Login"), {{QStringLiteral("sub"), 1}}),
        field(2, 1, QStringLiteral("Password"), {{QStringLiteral("sub"), 6}}),
        field(3, 1, QStringLiteral("Name"), {{QStringLiteral("sub"), 1}}),
        field(4, 10, QStringLiteral("Department"), {{QStringLiteral("oid"), 2}}),
    };
    const QJsonArray departments{
        field(1, 1, QStringLiteral("Title"), {{QStringLiteral("sub"), 1}})};
    return QJsonObject{
        {QStringLiteral("ver"), QStringLiteral("6.0")},
        {QStringLiteral("OO"),
         QJsonObject{{QStringLiteral("seq"), QStringLiteral("1,2")},
                     {QStringLiteral("OL"),
                      QJsonArray{object(1, QStringLiteral("Users"), users),
                                 object(2, QStringLiteral("Departments"), departments)}}}},
        {QStringLiteral("VF"),
         QJsonArray{QJsonObject{{QStringLiteral("t"), 1},
                                {QStringLiteral("id"), 1},
                                {QStringLiteral("n"), QStringLiteral("Users")},
                                {QStringLiteral("oid"), 1}}}}};
}

inline bool writeStructureText(const QString &folder, const QByteArray &json)
{
    return zidoZip::writeCompressedText(QDir(folder).filePath(QStringLiteral("Zodi6_0.rst")),
                                        QString::fromUtf8(json));
}

// Runs the statements on a new database file; false when one fails.
inline bool writeDatabase(const QString &path, const QStringList &statements)
{
    const QString connection = QUuid::createUuid().toString();
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), connection);
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery q(db);
        for (const QString &s : statements)
            ok = ok && q.exec(s);
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

inline QStringList defaultStatements()
{
    return {QStringLiteral("CREATE TABLE t1 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, "
                           "f2 TEXT, f3 TEXT, f4 TEXT)"),
            QStringLiteral("CREATE TABLE t2 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT)"),
            QStringLiteral("INSERT INTO t2 (f1) VALUES ('Sales')"),
            QStringLiteral("INSERT INTO t1 (f1, f2, f3, f4) VALUES ('ann', 'secret', 'Ann', '1')")};
}

// Makes <root>/<name> with the database (when withDatabase), the structure as given and the
// properties ("Type" 2 and "UsersObj" 1 unless overridden). Returns the folder's path.
inline QString
write(const QString &root, const QString &name,
      const QByteArray &structureJson = QJsonDocument(structure()).toJson(QJsonDocument::Compact),
      bool withDatabase = true, const QVariantMap &properties = {})
{
    QDir(root).mkpath(name);
    const QString folder = QDir(root).filePath(name);
    if (withDatabase)
        writeDatabase(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")), defaultStatements());
    writeStructureText(folder, structureJson);
    QSettings ini(QDir(folder).filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Properties"));
    ini.setValue(QStringLiteral("Type"), 2);
    ini.setValue(QStringLiteral("UsersObj"), 1);
    for (auto it = properties.begin(); it != properties.end(); ++it)
        ini.setValue(it.key(), it.value());
    ini.endGroup();
    ini.sync();
    return folder;
}

} // namespace ProjectFixture
