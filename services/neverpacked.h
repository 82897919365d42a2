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
//   - the folder an interrupted restore leaves (restoreStaging(), or a name starting with it);
//   - a side file of a settings file (isSettingsSideFile(): of every name of settingsNames(), at
//     any depth): the lock QSettings kept beside it ("Zodi6_0.ini.lock", and the
//     ".lock.rmlock" of its stale-lock removal), the temporary copy it wrote before its rename
//     ("Zodi6_0.ini.XXXXXX", six letters or digits) and the new file SafeFile writes before its
//     rename (".Zodi6_0.ini.XXXXXXXX.part", eight hex digits). A run cut while it wrote the
//     settings leaves them; they are the settings file's, never a file of the project's own.
//     Earlier versions packed the temporary copies, so a restore passes over such a record
//     (it restores nothing of it) where it refuses the others.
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
    static QStringList settingsNames();
    // Whether an archive may never hold a path with this part.
    static bool matches(const QString &name);
    // Whether a file name is a side file of a SQLite database.
    static bool isSideFile(const QString &name);
    // Whether a file name is a lock or a temporary copy of a settings file (above).
    static bool isSettingsSideFile(const QString &name);
};
