#pragma once

// One change of a settings file (SettingsEdit::write) made in a worker thread, for a thread that
// must not wait on the file: a project's server thread, which serves every client. The edit
// waits only within its own bounds (settingsedit.h: it fails when another program keeps the
// file's lock stallLimitMs with nothing written, or after waitLimitMs without a turn while
// others keep writing), never within a shorter limit that other writers and the syncs of a busy
// machine cross in normal work.
//
// States:
//   idle     no write; start() begins one.
//   writing  the worker makes the edit (writing() holds); start() is refused.
//   ended    the worker is done; its end (written, or why not, naming the file) is delivered
//            once to the callback given to start(): by an event of the owning thread's event
//            loop, or at once by finish(), whichever comes first. Then idle again, so the
//            callback may start the next write.
// finish() waits for the worker in the calling thread (within the edit's bounds) and delivers
// the end there and then. The destructor waits for the worker too, so that the write is never
// cut midway, and drops the callback. Belongs to the thread that makes it.

#include "core/settingsedit.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <thread>

class SettingsWriter : public QObject
{
public:
    using Done = std::function<void(bool written, const QString &why)>;

    SettingsWriter();
    ~SettingsWriter() override;
    SettingsWriter(const SettingsWriter &) = delete;
    SettingsWriter &operator=(const SettingsWriter &) = delete;

    // Starts the edit of `path` that sets the values; false (nothing started) while another
    // write of this object runs.
    bool start(const QString &path, const SettingsEdit::Values &values, Done done);
    bool writing() const { return busy; }
    // The write in flight completed and delivered now; nothing when none runs.
    void finish();

private:
    struct Result
    {
        bool written = false;
        QString why;
    };
    void deliver(quint64 which);

    std::thread worker;
    std::shared_ptr<Result> result;
    Done pending;
    quint64 serial = 0;
    bool busy = false;
};
