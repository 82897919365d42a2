#pragma once

// The mail worker of one project server: a thread of its own that runs the blocking SMTP
// dialogues of the server's notification e-mails, so that the server's thread never waits on an
// SMTP server. The server thread hands it jobs (everything a send needs, copied: account,
// addresses, texts; no pointer into the server); the worker sends one at a time in the order
// given and reports each outcome back with the queued signal `finished`, delivered in the
// thread the MailWorker lives in (the server's).
//
// States:
//   Idle     the thread runs, no job is being sent, the queue is empty.
//   Sending  one job is in the thread (`current` set); up to `queueLimit` more wait in `queue`.
//   Stopped  stop() ran: the queue is dropped, a send in progress was cancelled (every wait of
//            the SMTP client, the one for the name lookup included, ends within 100 ms) and the
//            thread has ended, or, when it had not ended by the stop's deadline, was abandoned
//            (`abandonedJob()` names its record); enqueue() refuses. What the stop found of a
//            send that ended but was not told (stopOutcomes()) is its owner's to record.
// Transitions:
//   Idle     -> enqueue(job)                          Sending
//   Sending  -> enqueue(job)                          Sending (job queued, or refused when full)
//   Sending  -> outcome arrives (finished emitted)    Sending with the next job, or Idle
//   any      -> stop() / destructor                   Stopped (no finished after it)
//
// Outcomes. A send reports into the worker's mailbox (shared with its thread), and, while it is
// not cancelled, asks the worker to take it (finished). Once cancelled (stop(), cancelAll()), a
// send reports only what must not be lost: a delivery (unrecorded, its e-mail would go out
// again) and a failure whose delivery is unknown (the connection ended after the end of the
// message, the cancel's own end included); a cancelled send that certainly did not deliver
// reports nothing, and its record stays open. stop() waits for the send (bounded, below), then
// takes from the mailbox what must not be lost, whether it came after the stop began, after the
// cancel, or before them but not yet taken (a failure that certainly did not deliver is dropped
// there too, its record open). So a delivery is told, through finished or stopOutcomes(),
// whenever it ends before the stop's deadline.
// Invariants (checkInvariants): Stopped has no queue and no current job; a queued job implies
// a current one; the queue holds at most `queueLimit` jobs.
//
// The name lookup of the SMTP host (the system's resolver, which nothing can cut short) runs in
// a thread of its own that the SMTP client only waits for: stop() does not wait for the lookup.
// An abandoned lookup ends on its own later and reports to nobody (see SmtpConnection).
//
// Every wait of stop() is bounded: it waits for the cancelled send until its deadline
// (stopBound() after the cancel) and no longer. A send still running then (one blocked where
// the cancel cannot reach it) is abandoned: its thread leaves this object and runs on by itself
// with what it was given (copies, a cancel flag it shares), its outcome goes to nobody, and the
// thread is deleted once it has ended (abandonedRunning() counts those still running). The
// record of such a send is left as it was: open, for a later schedule or request 45.
//
// cancelAll() cancels the sends of every worker of the process at once and gives each the same
// deadline, so a program that stops many project servers one after the other waits at most
// stopBound() for all their sends together, not that bound once per server.

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QThread;

struct MailJob
{
    int formId = -1;
    int recordId = -1;
    int attempt = 1;        // 1 for the first try
    bool requested = false; // asked for by a client (request 45), not by the schedule
    // The account.
    QString host;
    quint16 port = 0;
    int security = 0; // the SMTP client's security type
    QString login;
    QString password;
    QString senderMail;
    QString senderName;
    // The message.
    QString address;
    QString subject;
    QStringList bodyLines;
};

struct MailOutcome
{
    int formId = -1;
    int recordId = -1;
    int attempt = 1;
    bool requested = false;
    bool delivered = false;
    bool transient = false; // a 4xx reply or the network: worth another try
    // Delivered: the server's reply to the end of data. Failed: what failed (the failing reply,
    // or the client's error text when the connection failed, dropped or TLS failed).
    QString text;
    // Where it went: the account's address, the SMTP server and port, the recipient.
    QString account;
    QString host;
    quint16 port = 0;
    QString address;
    // Failed: why, in words (an English key of the language tables, see CSmtp::Failure), what
    // the server said (never holding the account's password), and whether the server may have
    // taken the message before the connection failed.
    QString cause;
    QString detail;
    bool deliveryUnknown = false;
};
Q_DECLARE_METATYPE(MailOutcome)

class MailWorker : public QObject
{
    Q_OBJECT
public:
    static constexpr int queueLimit = 64;
    // How long after its cancel stop() waits for a send to wind down (every wait of a send of
    // the SMTP client ends within 100 ms of the cancel) before it abandons it: stopBoundMs
    // unless a test set another bound (0 or less puts stopBoundMs back).
    static constexpr int stopBoundMs = 2000;
    static int stopBound();
    static void setStopBound(int ms);

    // What sends a job: run() unless another is set. A test sets one that blocks where no
    // cancel reaches it; an empty function puts run() back.
    using Send = std::function<MailOutcome(const MailJob &job, const std::atomic<bool> *cancel)>;
    static void setSend(Send send);

    explicit MailWorker(QObject *parent = nullptr);
    ~MailWorker() override;

    // False (and nothing happens) when stopped or when the queue is full.
    bool enqueue(const MailJob &job);
    // Jobs not yet reported: the one being sent and the queued ones.
    int pending() const { return queue.size() + (busy ? 1 : 0); }
    bool isPending(int formId, int recordId) const;
    bool isStopped() const { return stopped; }
    // Whether no thread of this worker runs: none was started, or it has finished (a cancelled
    // send wound down); for tests that wait for that before a stop.
    bool threadEnded() const;
    // Cancels the send in progress and waits for it, bounded (above). True when the worker's
    // thread has ended; false when a send was abandoned (abandonedJob() tells which).
    bool stop();
    // The job whose send stop() abandoned; formId -1 when none was.
    const MailJob &abandonedJob() const { return abandoned; }
    // What stop() took from the mailbox, never told through finished: deliveries, and failures
    // whose delivery is unknown, of sends that ended before its deadline (above).
    const QList<MailOutcome> &stopOutcomes() const { return atStop; }

    // For the program's end: cancels the send of every worker that exists now (a cancelled
    // worker starts no further send until it is stopped); their stops wait at most stopBound()
    // from this moment.
    static void cancelAll();
    // Abandoned sends whose threads still run (those that have ended are deleted here).
    static int abandonedRunning();

    // Runs one job with the SMTP client in the calling thread (the worker's); `cancel` ends it.
    static MailOutcome run(const MailJob &job, const std::atomic<bool> *cancel);
    // The outcome of the job before its send tells anything: its record and attempt, and where
    // it goes (the job's port as it is); neither delivered nor failed.
    static MailOutcome outcomeOf(const MailJob &job);

    // Shared by the worker and the sends of its thread, so that an abandoned send outlives it.
    struct Link;

signals:
    void finished(const MailOutcome &outcome);

private:
    void startNext();
    // Takes the outcomes of the mailbox and tells them (finished).
    void takeOutcomes();
    void checkInvariants() const;

    QThread *thread = nullptr;
    QPointer<QObject> runner; // lives in `thread`, deleted as it finishes
    QQueue<MailJob> queue;
    MailJob current;
    MailJob abandoned;
    QList<MailOutcome> atStop;
    bool busy = false;
    bool stopped = false;
    std::shared_ptr<Link> link;
};
