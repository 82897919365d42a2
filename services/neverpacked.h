#pragma once

// What a project archive never holds, for the packer that leaves it out and for the restore
// and check that refuse an archive holding it: the one definition of both.
//
// A name (one part of a path, at any depth) is never packed when it is, with letter case
// ignored:
//   - one of names(): the settings file, the attached files, the cache, the activity log;
//   - a side file of a SQLite database: any name ending in one of sideSuffixes() ("-journal",
//     "-wal", "-shm"), whatever database it belongs to, since such a file is only ever part of
//     its database's state, never a file of its own;
//   - the folder an interrupted restore leaves (restoreStaging(), or a name starting with it).
// Letter case is ignored everywhere: a project folder may lie on a file system that ignores it
// (there "ZODI6_0.INI" is the settings file), and the packer leaves out the same names the
// restore refuses, so nothing it writes is ever refused.

#include <QString>
#include <QStringList>

class NeverPacked
{
public:
    static QStringList names();
    static QStringList sideSuffixes();
    static QString restoreStaging();
    // Whether an archive may never hold a path with this part.
    static bool matches(const QString &name);
    // Whether a file name is a side file of a SQLite database.
    static bool isSideFile(const QString &name);
};
