#pragma once

#include <QString>

// The program folder: where the settings file, the logs, "Project", "Backup" and the client
// program live. Resolved in one place so tests can point it at a temporary folder.
class Paths
{
public:
    // The program folder, without a trailing separator. Order: a folder set by
    // setProgramDir(), else the environment variable ZIDO_PROGRAM_DIR, else the folder of the
    // running executable (QCoreApplication::applicationDirPath(), or the current folder when no
    // application object exists).
    static QString programDir();

    // Overrides the program folder for this process; an empty text removes the override.
    static void setProgramDir(const QString &dir);

    // programDir() + "/" + name.
    static QString inProgramDir(const QString &name);

    // A name that can only mean one entry of a folder: not empty, not "." or "..", and without
    // "/", "\" or NUL. Names from clients and settings pass this before they are joined to a
    // folder.
    static bool isPlainName(const QString &name);
};
