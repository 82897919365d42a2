#include "core/settingswriter.h"

SettingsWriter::SettingsWriter() = default;

SettingsWriter::~SettingsWriter()
{
    // Never cut: a write given up midway would leave its turn to nobody and the file unchanged
    // for no reason.
    if (worker.joinable())
        worker.join();
}

bool SettingsWriter::start(const QString &path, const SettingsEdit::Values &values, Done done)
{
    if (busy)
        return false;
    busy = true;
    pending = std::move(done);
    const quint64 which = ++serial;
    result = std::make_shared<Result>();
    worker = std::thread([this, path, values, which, out = result] {
        out->written = SettingsEdit::write(path, values, &out->why);
        // Delivered in the owner's thread; an end already delivered by finish() (a later
        // serial, or none writing) is passed over there.
        QMetaObject::invokeMethod(
            this, [this, which] { deliver(which); }, Qt::QueuedConnection);
    });
    return true;
}

void SettingsWriter::finish()
{
    if (busy)
        deliver(serial);
}

void SettingsWriter::deliver(quint64 which)
{
    if (!busy || which != serial)
        return;
    if (worker.joinable())
        worker.join();
    busy = false;
    const Done done = std::move(pending);
    pending = nullptr;
    const std::shared_ptr<Result> ended = result;
    if (done)
        done(ended->written, ended->why);
}
