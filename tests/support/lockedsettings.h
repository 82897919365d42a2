#pragma once

// A settings file whose lock another program keeps without writing anything (a hung or stopped
// program). While it lives, every edit of the file waits a second of the Clock a try (no real
// time) and so fails at once, at the stall limit; the messages that go through the message hook
// are recorded ("title|text"). Header-only.

#include "core/clock.h"
#include "core/messagehook.h"
#include "core/settingsedit.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class LockedSettings
{
public:
    explicit LockedSettings(const QString &path)
    {
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        SettingsEdit::setWaitHook([] { Clock::advance(1000); });
        MessageHook::setHandler([this](const QString &title, const QString &text) {
            told << title + QLatin1Char('|') + text;
        });
    }
    ~LockedSettings()
    {
        MessageHook::setHandler({});
        SettingsEdit::setWaitHook({});
        Clock::reset();
        if (fd >= 0)
            ::close(fd);
    }
    LockedSettings(const LockedSettings &) = delete;
    LockedSettings &operator=(const LockedSettings &) = delete;

    // Whether the lock is held.
    bool isLocked() const { return locked; }
    QStringList told;

private:
    int fd = -1;
    bool locked = false;
};
