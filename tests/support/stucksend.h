#pragma once

#include "server/mailworker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// An e-mail send of the mail workers that blocks where no cancel reaches it (as a blocking call
// of a library would): installed for every send while the object lives, it holds each send
// until release() (then it reports the job delivered) or until its bound has passed, so that a
// fault fails a test instead of holding it. The destructor releases every held send and puts
// the real send back; a held send's state lives as long as the send.
class StuckSend
{
public:
    explicit StuckSend(int boundMs = 30000)
        : gate(std::make_shared<Gate>())
    {
        MailWorker::setSend([state = gate, boundMs](const MailJob &job, const std::atomic<bool> *) {
            ++state->entered;
            {
                std::unique_lock<std::mutex> lock(state->mutex);
                state->opened.wait_for(lock, std::chrono::milliseconds(boundMs),
                                       [&] { return state->open; });
            }
            ++state->left;
            MailOutcome outcome;
            outcome.formId = job.formId;
            outcome.recordId = job.recordId;
            outcome.attempt = job.attempt;
            outcome.requested = job.requested;
            outcome.address = job.address;
            outcome.delivered = true;
            outcome.text = QStringLiteral("250 2.0.0 taken after the stop");
            return outcome;
        });
    }
    ~StuckSend()
    {
        MailWorker::setSend(MailWorker::Send());
        release();
    }
    StuckSend(const StuckSend &) = delete;
    StuckSend &operator=(const StuckSend &) = delete;

    void release()
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
        gate->opened.notify_all();
    }
    // Sends begun, and sends ended.
    int entered() const { return gate->entered; }
    int left() const { return gate->left; }

private:
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::atomic<int> entered{0};
        std::atomic<int> left{0};
    };
    std::shared_ptr<Gate> gate;
};
