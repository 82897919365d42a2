#include "core/settingswriter.h"

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct SettingsWriter::Link
{
    std::mutex mutex;
    SettingsWriter *owner = nullptr; // cleared by the writer's destructor
    // Edits asked or under way that hold the writer's values; under the queues' lock.
    int edits = 0;
};

namespace {

using Links = QList<std::shared_ptr<SettingsWriter::Link>>;

struct FileQueue
{
    SettingsEdit::Values queued; // asked, waiting for the next edit
    Links queuedBy;
    SettingsEdit::Values writing; // held by the edit under way
    Links writingBy;
    bool running = false;
};

struct Queues
{
    std::mutex mutex;
    std::condition_variable idle;
    QHash<QString, FileQueue> files;
    int running = 0;
};

// Never destroyed: a thread still writing at the process's static destruction finds it.
Queues &queues()
{
    static Queues *all = new Queues;
    return *all;
}

void merge(SettingsEdit::Values &into, const SettingsEdit::Values &values)
{
    for (const auto &value : values) {
        auto it = std::find_if(into.begin(), into.end(),
                               [&value](const auto &held) { return held.first == value.first; });
        if (it != into.end())
            it->second = value.second;
        else
            into.append(value);
    }
}

void tell(const Links &links, const QString &path, bool ok, const QString &why)
{
    for (const auto &link : links) {
        // Under the link's lock the writer cannot be destroyed before the call is queued; once
        // queued, its destruction drops the call.
        const std::lock_guard<std::mutex> hold(link->mutex);
        SettingsWriter *owner = link->owner;
        if (!owner)
            continue;
        QMetaObject::invokeMethod(
            owner,
            [owner, path, ok, why] {
                if (ok)
                    emit owner->written(path);
                else
                    emit owner->failed(path, why);
            },
            Qt::QueuedConnection);
    }
}

void drain(const QString &path)
{
    Queues &all = queues();
    std::unique_lock<std::mutex> lock(all.mutex);
    for (;;) {
        FileQueue &file = all.files[path];
        if (file.queued.isEmpty()) {
            all.files.remove(path);
            --all.running;
            all.idle.notify_all();
            return;
        }
        file.writing = file.queued;
        file.queued.clear();
        Links by = file.queuedBy;
        file.queuedBy.clear();
        const SettingsEdit::Values values = file.writing;
        lock.unlock();
        QString why;
        const bool ok = SettingsEdit::write(path, values, &why);
        tell(by, path, ok, why);
        lock.lock();
        // The queue's entry stays while its thread runs (running is set), so it is the same.
        all.files[path].writing.clear();
        // Told before counted done, so that finish() finds the outcome queued.
        for (const auto &link : by)
            --link->edits;
        all.idle.notify_all();
    }
}

void drainAll()
{
    SettingsWriter::waitForAll();
}

} // namespace

SettingsWriter::SettingsWriter(QObject *parent)
    : QObject(parent)
    , link(std::make_shared<Link>())
{
    link->owner = this;
    static std::once_flag atExit;
    std::call_once(atExit, [] { qAddPostRoutine(drainAll); });
}

SettingsWriter::~SettingsWriter()
{
    const std::lock_guard<std::mutex> hold(link->mutex);
    link->owner = nullptr;
}

void SettingsWriter::write(const QString &path, const SettingsEdit::Values &values)
{
    Queues &all = queues();
    const std::lock_guard<std::mutex> lock(all.mutex);
    FileQueue &file = all.files[path];
    merge(file.queued, values);
    if (!file.queuedBy.contains(link)) {
        file.queuedBy.append(link);
        ++link->edits;
    }
    if (file.running)
        return;
    file.running = true;
    ++all.running;
    std::thread(drain, path).detach();
}

bool SettingsWriter::finish(int ms)
{
    {
        Queues &all = queues();
        std::unique_lock<std::mutex> lock(all.mutex);
        const auto done = [this] { return link->edits == 0; };
        if (ms < 0)
            all.idle.wait(lock, done);
        else if (!all.idle.wait_for(lock, std::chrono::milliseconds(ms), done))
            return false;
    }
    // The outcomes are queued to this writer by now: delivered here instead of by the loop.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    return true;
}

QVariant SettingsWriter::pending(const QString &path, const QString &key)
{
    Queues &all = queues();
    const std::lock_guard<std::mutex> lock(all.mutex);
    const auto file = all.files.constFind(path);
    if (file == all.files.cend())
        return QVariant();
    for (const SettingsEdit::Values *values : {&file->queued, &file->writing})
        for (const auto &value : *values)
            if (value.first == key)
                return value.second;
    return QVariant();
}

bool SettingsWriter::waitForAll(int ms)
{
    Queues &all = queues();
    std::unique_lock<std::mutex> lock(all.mutex);
    const auto none = [&all] { return all.running == 0; };
    if (ms < 0) {
        all.idle.wait(lock, none);
        return true;
    }
    return all.idle.wait_for(lock, std::chrono::milliseconds(ms), none);
}
