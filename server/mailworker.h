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
//            thread has ended; enqueue() refuses.
// Transitions:
//   Idle     -> enqueue(job)                          Sending
//   Sending  -> enqueue(job)                          Sending (job queued, or refused when full)
//   Sending  -> outcome arrives (finished emitted)    Sending with the next job, or Idle
//   any      -> stop() / destructor                   Stopped (no finished after it)
// Invariants (checkInvariants): Stopped has no queue and no current job; a queued job implies
// a current one; the queue holds at most `queueLimit` jobs.
//
// The name lookup of the SMTP host (the system's resolver, which nothing can cut short) runs in
// a thread of its own that the SMTP client only waits for: stop() does not wait for the lookup.
// An abandoned lookup ends on its own later and reports to nobody (see SmtpConnection).

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>

#include <atomic>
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
    // How long stop() waits for a cancelled send to wind down before it says so in the log
    // (every wait of a send ends within 100 ms of the cancel).
    static constexpr int stopBoundMs = 2000;

    explicit MailWorker(QObject *parent = nullptr);
    ~MailWorker() override;

    // False (and nothing happens) when stopped or when the queue is full.
    bool enqueue(const MailJob &job);
    // Jobs not yet reported: the one being sent and the queued ones.
    int pending() const { return queue.size() + (busy ? 1 : 0); }
    bool isPending(int formId, int recordId) const;
    bool isStopped() const { return stopped; }
    void stop();

    // Runs one job with the SMTP client in the calling thread (the worker's); `cancel` ends it.
    static MailOutcome run(const MailJob &job, const std::atomic<bool> *cancel);

signals:
    void finished(const MailOutcome &outcome);

private:
    void startNext();
    void delivered(const MailOutcome &outcome);
    void checkInvariants() const;

    QThread *thread = nullptr;
    QObject *runner = nullptr; // lives in `thread`
    QQueue<MailJob> queue;
    MailJob current;
    bool busy = false;
    bool stopped = false;
    std::shared_ptr<std::atomic<bool>> cancel;
};
