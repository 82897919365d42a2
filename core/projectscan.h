#pragma once

// The scan of the projects folder ("Project" of the program folder) that the window lists.
//
// Every folder in it (hidden ones and "." / ".." excepted), by name, is one of:
//   project      its settings file "Zodi6_0.ini" is read and says "Type" 2 in group
//                "Properties";
//   unreadable   it may hold a project but the manager cannot read it: the folder cannot be
//                listed or entered (a permission, a folder that is not one), or its settings file
//                is there but cannot be read; the entry carries what, where and the system's
//                error number, and the message that tells it (ProjectAccess::loadFailure);
//   not listed   no settings file, or another "Type" (a folder of other files).
// The entries come sorted by name. The scan only reads; it never makes or changes a file.

#include "core/projectaccess.h"

#include <QList>
#include <QString>

#include <optional>

class ProjectScan
{
public:
    struct Entry
    {
        QString name;
        bool readable = true;
        // For an unreadable folder: what cannot be read, its path and the system's error.
        ProjectAccess::Part part = ProjectAccess::Part::Folder;
        QString path;
        int error = 0;
        // The text that tells it (empty for a readable project).
        QString message() const;
    };

    // The listed folders of root, sorted by name; none when root cannot be listed.
    static QList<Entry> scan(const QString &root);
    // The one folder name of root, as the scan would list it; nothing when it is not listed.
    static std::optional<Entry> look(const QString &root, const QString &name);
};
