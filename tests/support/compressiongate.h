#pragma once

// The compressions of packet payloads while it lives: how many, how many large (from 256 KiB on,
// the size the answer builder makes in its workers) and how many of those ran on the thread that
// made the gate (the project's thread, in the tests). Gated from `gatedFrom` bytes on, a worker
// thread compressing such a payload is held until `gate` is released (counted in `held`); the
// gate's end releases every worker still held and unhooks, so a failing test lets them go.

#include "server/packetudp.h"

#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <limits>

class CompressionGate
{
public:
    static constexpr qint64 largeBytes = 256 * 1024;

    explicit CompressionGate(qint64 gatedFrom = std::numeric_limits<qint64>::max())
    {
        packetUdp::setCompressHook([this, gatedFrom](qint64 bytes) {
            ++count;
            if (bytes >= largeBytes) {
                ++large;
                if (QThread::currentThread() == ownThread)
                    ++onOwnThread;
            }
            // Never on the own thread: nothing would release it.
            if (bytes >= gatedFrom && QThread::currentThread() != ownThread) {
                ++held;
                gate.acquire();
            }
        });
    }
    ~CompressionGate()
    {
        packetUdp::setCompressHook(nullptr);
        gate.release(1000);
    }
    CompressionGate(const CompressionGate &) = delete;
    CompressionGate &operator=(const CompressionGate &) = delete;

    QSemaphore gate;
    std::atomic<int> count{0};
    std::atomic<int> large{0};
    std::atomic<int> onOwnThread{0};
    std::atomic<int> held{0};

private:
    QThread *const ownThread = QThread::currentThread();
};
