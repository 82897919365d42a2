#pragma once

// The recycle bin. On Linux this is the freedesktop.org trash of the user (or of the volume),
// reached through Qt; the trash folder follows XDG_DATA_HOME.

#include <QString>

class Trash
{
public:
    // Moves the file or folder at path to the trash. False when it does not exist or cannot
    // be moved. Paths of any length are accepted.
    static bool moveToTrash(const QString &path);
};
