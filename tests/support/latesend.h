#pragma once

#include "server/mailworker.h"

#include <QThread>

#include <QElapsedTimer>
#include <atomic>
#include <memory>

// An e-mail send of the mail workers that ends after its cancel, as a send does whose SMTP
// server answers the end of the message while the stop cancels it: installed for every send
// while the object lives, each send waits until it is cancelled (or until its bound has passed,
// so that a fault fails a test instead of holding it), then `afterMs` more, and reports its job
// delivered ("250 2.0.0 queued as 77"), or failed with its delivery unknown (the connection
// lost after the end of the message) when `delivers` is false. Counts the sends begun and
// ended; the destructor puts the real send back.
class LateSend
{
public:
    explicit LateSend(bool delivers, int afterMs = 50, int boundMs = 10000)
        : counts(std::make_shared<Counts>())
    {
        MailWorker::setSend([state = counts, delivers, afterMs,
                             boundMs](const MailJob &job, const std::atomic<bool> *cancel) {
            ++state->entered;
            QElapsedTimer waited;
            waited.start();
            while (!(cancel && cancel->load()) && waited.elapsed() < boundMs)
                QThread::msleep(5);
            QThread::msleep(afterMs);
            MailOutcome outcome = MailWorker::outcomeOf(job);
            outcome.delivered = delivers;
            if (delivers) {
                outcome.text = QStringLiteral("250 2.0.0 queued as 77");
            } else {
                outcome.transient = true;
                outcome.deliveryUnknown = true;
                outcome.cause = QStringLiteral("cancelled");
                outcome.text = QStringLiteral("time-out after the end of the message: delivery "
                                              "unknown (the message may have been delivered)");
            }
            ++state->left;
            return outcome;
        });
    }
    ~LateSend() { MailWorker::setSend(MailWorker::Send()); }
    LateSend(const LateSend &) = delete;
    LateSend &operator=(const LateSend &) = delete;

    int entered() const { return counts->entered; }
    int left() const { return counts->left; }

private:
    struct Counts
    {
        std::atomic<int> entered{0};
        std::atomic<int> left{0};
    };
    std::shared_ptr<Counts> counts;
};
