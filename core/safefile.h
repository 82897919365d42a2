#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Whole-file writes that either succeed or leave the old file as it was. The content goes to a
// new file beside the target (same folder, so the same file system), every write, the flush and
// the sync to disk are checked, and only then is the new file renamed over the target in one
// step; the folder is then synced, so that the rename itself survives a power loss. On any
// failure before the rename (a full disk above all) the new file is removed and the target
// keeps its old content, or stays missing. A replaced file keeps its permissions.
//
// Steps of write(), each followed by the step hook (tests kill the process there):
//   created   the new file ".NAME.XXXXXXXX.part" (8 hex digits) made beside the target;
//   written   the content written and flushed;
//   synced    the new file synced to disk;
//   renamed   the new file renamed over the target;
//   folder    the folder synced. A folder that cannot be synced fails the write (the new content
//             is then in place, but a power loss may still bring back the old one).
// A run killed before "renamed" leaves the target as it was and the new file beside it; one
// killed after leaves the new content. tempFileName() tells the new file's form.
//
// Stateless; safe from any thread. Writers of the same target at the same time each write their
// own new file; the last rename wins.
class SafeFile
{
public:
    enum class Step { Created, Written, Synced, Renamed, FolderSynced };

    // False when the content could not be written whole; *error (when given) then says why, and
    // *failedPath (when given) names what refused: the target's folder when the new file beside
    // the target could not be made, written, synced or closed, or the folder not synced; the
    // target itself when the rename over it failed.
    static bool write(const QString &path, const QByteArray &content, QString *error = nullptr,
                      QString *failedPath = nullptr);

    // Whether name is of the form of the new file write() makes beside a target named target.
    static bool isTempFileOf(const QString &name, const QString &target);

    // Test hook: called after each step with the target's path; nullptr removes it.
    static void setStepHook(std::function<void(Step step, const QString &path)> hook);
};
