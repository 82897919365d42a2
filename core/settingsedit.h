#pragma once

// A change to an INI settings file (QSettings' IniFormat: the manager's own "Zodi6_0.ini" and a
// project's) made in one step: a run killed, or the power lost, at any moment leaves the file
// as it was or as changed, and never a lock or a copy of the settings that a later run waits
// for or packs.
//
// QSettings does not write such a file itself here. Its writing takes a lock file beside the
// file ("NAME.lock", a QLockFile) and waits for it without bound; QLockFile takes a lock file it
// cannot read (an empty one, as a power cut before its write reached the disk leaves it), or one
// whose process number a live program of the same name has (a number used again after a
// restart), for a live lock until its time is 30 s old, so such a leftover held up every write,
// the nightly job's and a project's start among them, by up to 30 s. It also leaves the lock
// and its copy of the file ("NAME.XXXXXX") beside the file when the run is cut, and never syncs
// the folder after its rename.
//
// States and the steps between them:
//   open    the constructor: the file opened (made, empty, when missing) and locked exclusive
//           with flock, a lock the system drops with the process that holds it, so none is ever
//           stale; writers of the same file, in this process or another, take turns. While
//           another writer holds the lock the edit tries again every millisecond or two. A file
//           replaced meanwhile (another writer's edit written, the one way a writer replaces
//           it) is progress: the edit opens the file now in its place and waits on, however
//           many edits complete before its turn. The edit fails when no other edit of the file
//           completed for stallLimitMs while the lock stayed held (a program that keeps the
//           lock without writing: hung or stopped), or when it got no turn in waitLimitMs in
//           all (the limit given to the constructor, at most waitLimitMs), both measured by
//           Clock::elapsed(). Then the file's bytes, read through the file locked, are copied
//           into a private folder of the system's temporary folder, and settings() is a
//           QSettings over that copy: its lock and copies are made there, never beside the file.
//   failed  the file could not be opened, locked or read: settings() still answers (over an
//           empty copy, or nothing), commit() fails with errorString(), which names the file.
//   commit  commit(): the copy written out by QSettings and its bytes written over the file by
//           SafeFile::write (a new file beside it, synced, renamed over it, the folder synced);
//           nothing is written when they are the file's bytes already. Just before, the new
//           files of earlier writes of the file that a kill or a power cut left beside it
//           (SafeFile::isTempFileOf()) are removed: the lock on the file in place means no other
//           writer is making one (after the rename the next writer may already be).
//   done    the destructor: the private folder removed and the lock dropped. A file the edit
//           made and left empty is removed again.
// The private folder is named after the process ("zido-settings-PID-XXXXXX"): one that a kill
// left is removed by the first edit of a later process run by the same user once that process
// is gone (removeLeftovers()), so nothing of a killed run stays in the temporary folder. A
// folder of another user, one that is a link or no folder at all, is never touched.
// Edits of different files are independent; one edit belongs to one thread. The waits are
// those of the thread that makes the edit: up to the limits above.

#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class QSettings;
class QTemporaryDir;

// Why a change of a settings file was not written, in the parts a message lays out: `text` the
// whole sentence (SettingsEdit::errorString(), standard error's line); `lead` what could not be
// done, without the path (ending in a colon: the path follows); `path` what could not be read
// or written, in native separators: the settings file, its folder when the folder is what
// refused (the file could not be made in it, or the new file beside it), or the temporary
// folder of the edit's copy; `cause` the reason (the system's text), empty when the lead says
// all. All empty: nothing failed.
struct SettingsFailure
{
    QString text;
    QString lead;
    QString path;
    QString cause;
};

class SettingsEdit
{
public:
    // No other edit of the file completed for this long while its lock stayed held: the edit
    // fails, saying that another program keeps the file locked.
    static constexpr qint64 stallLimitMs = 10000;
    // An edit that has had no turn for this long in all, while others kept completing, fails.
    static constexpr qint64 waitLimitMs = 30000;
    // A settings file larger than this is refused as no settings file.
    static constexpr qint64 maxFileSize = 16 * 1024 * 1024;

    // waitMs: the longest the edit waits for its turn, bounded by waitLimitMs (and the stall
    // limit by it); 0 tries the lock once.
    explicit SettingsEdit(const QString &path, qint64 waitMs = waitLimitMs);
    ~SettingsEdit();
    SettingsEdit(const SettingsEdit &) = delete;
    SettingsEdit &operator=(const SettingsEdit &) = delete;

    // Whether the file is locked and its settings read.
    bool isOpen() const { return opened; }
    // The settings to read and change; the file itself changes only at commit().
    QSettings &settings();
    // Writes the changes over the file; false when it is not changed, errorString() saying why.
    bool commit();
    QString errorString() const { return error.text; }
    // The failure in its parts (see SettingsFailure).
    SettingsFailure failure() const { return error; }
    // How many times the lock was tried (1 when nobody held it).
    int lockTries() const { return tries; }
    // How many times the file was found replaced by another writer's edit before this one got
    // its turn.
    int replacements() const { return replaced; }
    // Removes the private folders that edits of processes now gone left in `folder` (a kill or
    // a power cut during an edit), those owned by the user `owner` only: by default the
    // effective user of this process. The first edit of a process does it in the system's
    // temporary folder. How many were removed.
    static int removeLeftovers(const QString &folder);
    static int removeLeftovers(const QString &folder, uint owner);

    // One edit that sets the keys (with their group, "Properties/td") to the values and
    // commits; false with *why (when given) when the file is not changed.
    using Values = QList<QPair<QString, QVariant>>;
    static bool write(const QString &path, const Values &values, QString *why = nullptr,
                      qint64 waitMs = waitLimitMs);
    // The same, with the failure in its parts in *failure (when given).
    static bool write(const QString &path, const Values &values, SettingsFailure *failure,
                      qint64 waitMs = waitLimitMs);

    // Test hook: called in place of the pause between two tries of a lock another holds (tests
    // move the Clock there and act as other writers); empty: the pause.
    static void setWaitHook(std::function<void()> hook);

private:
    bool lock(qint64 waitMs);
    void unlock();
    void fail(const QString &text, const QString &lead, const QString &what,
              const QString &cause = QString());

    QString path;
    SettingsFailure error;
    std::unique_ptr<QTemporaryDir> privateFolder;
    std::unique_ptr<QSettings> copy;
    QByteArray original;
    int fd = -1;
    int tries = 0;
    int replaced = 0;
    bool opened = false;
    bool made = false;
};
