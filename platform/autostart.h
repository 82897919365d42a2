#pragma once

#include <QString>

// Starting the program at log-in. Stands in for a value under the current user's Run key: an
// XDG autostart entry "<name>.desktop" in $XDG_CONFIG_HOME/autostart (or ~/.config/autostart)
// whose Exec line runs the given command. Other entries of that folder are never touched.
class Autostart
{
public:
    static QString entryPath(const QString &name);
    // True when the entry for name exists.
    static bool contains(const QString &name);
    // Writes the entry; command is the Run value (the quoted program path). Returns false when
    // the entry could not be written.
    static bool set(const QString &name, const QString &command);
    // Removes the entry; true when it is gone afterwards.
    static bool remove(const QString &name);
    // The Exec line written for a Run value (exposed for tests).
    static QString execLine(const QString &command);
};
