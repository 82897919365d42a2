#pragma once

#include <QElapsedTimer>

// What one read notification of a socket may serve before the reader returns to its thread's
// event loop: at most maxItems datagrams or frames, and no more once sliceMs have passed. Every
// reader of a project server's thread takes one per notification, so that under steady load the
// thread's timers, queued calls and its stop still run between two batches.
//
// A datagram socket notifies again while datagrams are left unread; a stream socket does not
// for bytes already in its buffer, so a stream reader that stops on its budget calls itself
// again through the event loop.
//
// Between two items a reader lets what is due in the send queue leave (SendQueue::serviceDue):
// the queue's timer would run only after the batch, and behind a stream reader's next batch when
// that one is due first, so a ping echo or a paced datagram would wait two slices.
class ReadBudget
{
public:
    static constexpr int maxItems = 64;
    static constexpr qint64 sliceMs = 20;

    ReadBudget() { timer.start(); }

    // Whether one more item may be served; counts it.
    bool take()
    {
        if (served >= maxItems || (served > 0 && timer.elapsed() >= sliceMs))
            return false;
        ++served;
        return true;
    }

    int count() const { return served; }

private:
    QElapsedTimer timer;
    int served = 0;
};
