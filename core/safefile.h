#pragma once

#include <QByteArray>
#include <QString>

// Whole-file writes that either succeed or leave the old file as it was. The content goes to a
// new file beside the target (same folder, so the same file system), every write, the flush and
// the sync to disk are checked, and only then is the new file renamed over the target in one
// step. On any failure (a full disk above all) the new file is removed and the target keeps its
// old content, or stays missing. A replaced file keeps its permissions.
//
// Stateless; safe from any thread. Writers of the same target at the same time each write their
// own new file; the last rename wins.
class SafeFile
{
public:
    // False when the content could not be written whole; *error (when given) then says why.
    static bool write(const QString &path, const QByteArray &content, QString *error = nullptr);
};
