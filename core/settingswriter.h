#pragma once

// Changes to an INI settings file made off the thread that asks for them: write() returns at
// once, and a SettingsEdit on a thread of the writers' own makes the change, however long that
// edit waits for its turn (up to SettingsEdit's own limits) and its sync and rename take. For
// values that a thread which serves others (a project's server thread) keeps, where waiting on
// another program or the disk would hold up everybody it serves.
//
// One queue per file, shared by every writer of the process. Its states:
//   idle     nothing asked for the file.
//   queued   write(): the values wait in the queue (a key asked again keeps its place and takes
//            the later value) and a thread is started for the file when none runs.
//   writing  the thread takes everything queued and makes one edit of it; what is asked
//            meanwhile waits in the queue for the next edit, made once this one is done. With
//            the queue empty the thread ends: idle.
// So the edits of a file are made one after another in the order they were asked, and a key's
// later value is never written over by an earlier one. From write() until its edit is done
// (written or failed), pending() answers the value asked: what the file will hold, for a
// reader that must not see the value before it.
// Outcome: written(path) or failed(path, why) on every writer whose values the edit held,
// queued to the writer's own thread; a writer destroyed before that is told nothing, and its
// values are written all the same. Edits are never tried again: the next write() of the key is.
// finish() is that outcome at once, for an owner that must know it before going on (a stop that
// completes what it asked): it waits until every edit that holds this writer's values is done,
// then delivers their outcomes there and then, in the writer's thread; each outcome is delivered
// once, by finish() or by the event loop, whichever comes first.
// waitForAll() waits until every queue is idle; the application's end (the QCoreApplication
// destroyed) does it, so what was asked is written before the process ends.

#include "core/settingsedit.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

class SettingsWriter : public QObject
{
    Q_OBJECT
public:
    explicit SettingsWriter(QObject *parent = nullptr);
    ~SettingsWriter() override;

    // Queues the values (keys with their group, "Properties/LMI") for the file at path.
    void write(const QString &path, const SettingsEdit::Values &values);

    // Waits until the edits that hold this writer's values are done, at most ms (negative: for
    // as long as they take), and delivers their outcomes now; whether they were done (when not,
    // nothing is delivered now). Called in the writer's own thread.
    bool finish(int ms = -1);

    // The value of key last asked for the file, while its edit is not done; else invalid.
    static QVariant pending(const QString &path, const QString &key);
    // Waits until every file's queue is idle, at most ms (negative: for as long as the edits
    // take); whether they are.
    static bool waitForAll(int ms = -1);

    // What the writer's outcomes reach while it lives; shared with the threads that write.
    struct Link;

signals:
    void written(const QString &path);
    void failed(const QString &path, const QString &why);

private:
    std::shared_ptr<Link> link;
};
