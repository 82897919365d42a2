/*
 * Keeps the last request in one atomic flag shared across threads.
 */
#include "platform/keepawake.h"

#include <atomic>

namespace {
std::atomic<bool> requested{false};
}

void KeepAwake::setPreventSleep(bool on)
{
    requested.store(on);
}

bool KeepAwake::preventSleep()
{
    return requested.load();
}
