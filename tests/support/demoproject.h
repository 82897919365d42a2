#pragma once

// Copies of the demo project (tools/demo, built beside the manager by make_demo_project) for
// tests that need its records: the Orders object (id 4) with its links to Customers (2) and
// Products (3), the calculated Amount (field 7) and the period Age (field 8). A copy may get
// more fields on Orders (their columns are added to the table) and setup statements.
// Header-only; the "KSQLITE" driver must be registered first.

#include "tests/support/projectfixture.h"

#include "core/clock.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>

namespace DemoProject {

constexpr int ordersId = 4;

// The demo project as the build made it; empty when it has not been built.
inline QString builtFolder()
{
    const QDir dir(qEnvironmentVariable("ZIDO_BINARY_DIR") + QStringLiteral("/bin/Project/Demo"));
    return dir.exists(QStringLiteral("Zodi6_0.kdb")) ? dir.path() : QString();
}

// The build's make_demo_project; empty when it has not been built.
inline QString makerPath()
{
    const QString tool =
        qEnvironmentVariable("ZIDO_BINARY_DIR") + QStringLiteral("/bin/make_demo_project");
    return QFile::exists(tool) ? tool : QString();
}

// Makes a demo project with that many orders in the folder; false when the tool fails.
inline bool build(const QString &folder, int orders)
{
    QProcess make;
    make.start(makerPath(),
               {QStringLiteral("--fixtures"),
                qEnvironmentVariable("ZIDO_SOURCE_DIR") + QStringLiteral("/tools/demo"),
                QStringLiteral("--out"), folder, QStringLiteral("--orders"),
                QString::number(orders)});
    return make.waitForFinished(300000) && make.exitStatus() == QProcess::NormalExit &&
           make.exitCode() == 0;
}

// The readable structure of the demo project.
inline QJsonObject structure()
{
    QFile file(qEnvironmentVariable("ZIDO_SOURCE_DIR") +
               QStringLiteral("/tools/demo/structure.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The structure with these fields on Orders: a field with the id of an existing one replaces
// it, any other is appended.
inline QJsonObject withOrderFields(QJsonObject root, const QJsonArray &fields)
{
    QJsonObject objects = root.value(QStringLiteral("OO")).toObject();
    QJsonArray list = objects.value(QStringLiteral("OL")).toArray();
    for (int i = 0; i < list.size(); ++i) {
        QJsonObject object = list.at(i).toObject();
        if (object.value(QStringLiteral("id")).toInt() != ordersId)
            continue;
        QJsonObject ff = object.value(QStringLiteral("FF")).toObject();
        QJsonArray fl = ff.value(QStringLiteral("FL")).toArray();
        int nid = ff.value(QStringLiteral("nid")).toInt();
        for (const QJsonValue &value : fields) {
            const int id = value.toObject().value(QStringLiteral("id")).toInt();
            bool replaced = false;
            for (int f = 0; f < fl.size(); ++f) {
                if (fl.at(f).toObject().value(QStringLiteral("id")).toInt() == id) {
                    fl[f] = value;
                    replaced = true;
                }
            }
            if (!replaced)
                fl.append(value);
            nid = qMax(nid, id + 1);
        }
        ff.insert(QStringLiteral("FL"), fl);
        ff.insert(QStringLiteral("nid"), nid);
        object.insert(QStringLiteral("FF"), ff);
        list[i] = object;
    }
    objects.insert(QStringLiteral("OL"), list);
    root.insert(QStringLiteral("OO"), objects);
    return root;
}

// Copies the built demo project to <root>/<name> with the structure given, a TEXT column on
// Orders for every field id in newColumns and the setup statements run on the copy. With
// stampToday the nightly job counts as done today. False when a step fails.
inline bool copy(const QString &root, const QString &name, const QJsonObject &structure,
                 const QList<int> &newColumns = {}, const QStringList &setup = {},
                 bool stampToday = true)
{
    const QString from = builtFolder();
    if (from.isEmpty())
        return false;
    QDir(QDir(root).filePath(name)).removeRecursively();
    if (!QDir(root).mkpath(name))
        return false;
    const QDir to(QDir(root).filePath(name));
    for (const QString &file : {QStringLiteral("Zodi6_0.kdb"), QStringLiteral("Zodi6_0.ini")})
        if (!QFile::copy(QDir(from).filePath(file), to.filePath(file)))
            return false;
    QFile::setPermissions(to.filePath(QStringLiteral("Zodi6_0.kdb")),
                          QFile::ReadOwner | QFile::WriteOwner);
    QStringList statements;
    for (int id : newColumns)
        statements << QStringLiteral("ALTER TABLE t%1 ADD COLUMN f%2 TEXT").arg(ordersId).arg(id);
    statements << setup;
    if (!statements.isEmpty() &&
        !ProjectFixture::writeDatabase(to.filePath(QStringLiteral("Zodi6_0.kdb")), statements))
        return false;
    if (!ProjectFixture::writeStructureText(
            to.path(), QJsonDocument(structure).toJson(QJsonDocument::Compact)))
        return false;
    QSettings ini(to.filePath(QStringLiteral("Zodi6_0.ini")), QSettings::IniFormat);
    if (stampToday)
        ini.setValue(QStringLiteral("Properties/td"),
                     Clock::today().toString(QStringLiteral("yyyyMMdd")));
    else
        ini.remove(QStringLiteral("Properties/td"));
    ini.sync();
    return ini.status() == QSettings::NoError;
}

} // namespace DemoProject
