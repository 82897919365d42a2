/*
 * Keeps an open handle for each served folder under its name and compares the handles with what
 * now lies at a path. check turns the comparison into marks, while replaced and holderOf ask the
 * handles directly and leave the marks alone.
 */
#include "ui/servedfolders.h"

#include "platform/folderhandle.h"

#include <QDir>

ServedFolders::ServedFolders() = default;
ServedFolders::~ServedFolders() = default;

void ServedFolders::hold(const QString &name, const QString &folder)
{
    auto handle = std::make_shared<FolderHandle>();
    if (handle->open(folder))
        handles.insert(name, handle);
    else
        handles.remove(name);
}

void ServedFolders::release(const QString &name)
{
    handles.remove(name);
}

void ServedFolders::check(const QString &root, const QStringList &listed)
{
    // Marks are rebuilt from nothing, so one given through setMark lasts only until the next
    // check.
    marks.clear();
    const QDir dir(root);
    for (auto it = handles.cbegin(); it != handles.cend(); ++it) {
        const QString &name = it.key();
        if (!listed.contains(name))
            marks.insert(name, Mark::Gone);
        else if (it.value()->where(dir.filePath(name)) == FolderHandle::Where::Other)
            marks.insert(name, Mark::Replaced);
    }
}

void ServedFolders::setMark(const QString &name, Mark m)
{
    if (m == Mark::None)
        marks.remove(name);
    else
        marks.insert(name, m);
}

bool ServedFolders::replaced(const QString &name, const QString &path) const
{
    const auto it = handles.constFind(name);
    return it != handles.cend() && it.value()->where(path) == FolderHandle::Where::Other;
}

QString ServedFolders::holderOf(const QString &path, const QString &name) const
{
    // The name itself is skipped, so a folder never counts as held by another because of its own
    // handle; an empty result means no other holder.
    for (auto it = handles.cbegin(); it != handles.cend(); ++it)
        if (it.key() != name && it.value()->where(path) == FolderHandle::Where::Same)
            return it.key();
    return QString();
}
