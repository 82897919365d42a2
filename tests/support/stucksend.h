#pragma once

#include "server/mailworker.h"
#include "tests/support/heldgate.h"

#include <atomic>
#include <memory>

// An e-mail send of the mail workers that blocks where no cancel reaches it (as a blocking call
// of a library would): installed for every send while the object lives, it holds each send
// until release() (then it reports the job delivered) or until its bound has passed, so that a
// fault fails a test instead of holding it. The destructor releases every held send and puts
// the real send back; a held send's state lives as long as the send.
class StuckSend
{
public:
    explicit StuckSend(int boundMs = 30000)
        : gate(HeldGate::make())
    {
        MailWorker::setSend([state = gate, boundMs](const MailJob &job, const std::atomic<bool> *) {
            state->hold(boundMs);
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

    void release() { gate->release(); }
    // Sends begun, and sends ended.
    int entered() const { return gate->entered; }
    int left() const { return gate->left; }

private:
    std::shared_ptr<HeldGate> gate;
};
