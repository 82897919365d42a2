#pragma once

// The files that make a folder a project, as the tools that write into project folders test
// for them before they replace anything.

#include <QDir>
#include <QFileInfo>
#include <QString>

namespace ProjectFolder {

inline QString databaseName()
{
    return QStringLiteral("Zodi6_0.kdb");
}
inline QString structureName()
{
    return QStringLiteral("Zodi6_0.rst");
}
inline QString settingsName()
{
    return QStringLiteral("Zodi6_0.ini");
}

// The first file of a project (its database, structure or settings file) that the folder
// holds; empty when it holds none.
inline QString projectFileIn(const QString &folder)
{
    for (const QString &name : {databaseName(), structureName(), settingsName()})
        if (QFileInfo::exists(QDir(folder).filePath(name)))
            return name;
    return QString();
}

} // namespace ProjectFolder
