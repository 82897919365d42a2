#pragma once

// What a folder holds, for comparing a folder with another (a restore with what was packed).
// Header-only.

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QString>

namespace FolderTree {

// Every file below root, hidden ones included: relative path (with "/") -> content.
inline QMap<QString, QByteArray> contents(const QString &root)
{
    QMap<QString, QByteArray> contents;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            contents.insert(QDir(root).relativeFilePath(path), file.readAll());
    }
    return contents;
}

} // namespace FolderTree
