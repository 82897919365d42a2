#pragma once

// Keeping the system awake while the manager serves projects. Linux has no per-process
// execution state of that kind, so this layer only remembers the request; it never fails.
class KeepAwake
{
public:
    // Asks the system to stay awake (true) or lets it sleep again (false).
    static void setPreventSleep(bool on);
    static bool preventSleep();
};
