#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// A gate that holds the calls of a stand-in (a hanging name lookup, a stuck send) in the threads
// that make them: each waits until release() opens it, or until its bound has passed, so that a
// fault fails a test instead of holding it. Shared with every held call, so that a call still
// held when its stand-in dies keeps the gate alive. Counts the calls begun and ended.
class HeldGate
{
public:
    static std::shared_ptr<HeldGate> make() { return std::make_shared<HeldGate>(); }

    // Waits in the calling thread; true when the gate was opened, false at the bound.
    bool hold(int boundMs)
    {
        ++entered;
        std::unique_lock<std::mutex> lock(mutex);
        const bool released =
            opened.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return open; });
        ++left;
        return released;
    }
    // Lets every held call (and every later one) through.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }

    std::atomic<int> entered{0};
    std::atomic<int> left{0};

private:
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};
