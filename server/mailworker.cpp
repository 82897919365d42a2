#include "server/mailworker.h"

#include "core/threadcrypto.h"
#include "services/csmtp.h"

#include <QDeadlineTimer>
#include <QList>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QtDebug>

namespace {

std::string utf8(const QString &text)
{
    return text.toUtf8().toStdString();
}

// A server's reply as the outcome keeps it: without the password, in clear or in the forms
// the authentication sent it (a server that echoes what it was sent must not put it in a log).
QString withoutPassword(QString text, const MailJob &job)
{
    if (job.password.isEmpty())
        return text;
    const QByteArray password = job.password.toUtf8();
    const QByteArray login = job.login.toUtf8();
    const QByteArray plain = login + '\0' + login + '\0' + password;
    for (const QByteArray &secret : {password, password.toBase64(), plain.toBase64()})
        text.replace(QString::fromUtf8(secret), QStringLiteral("***"));
    return text;
}

// The process's workers, their abandoned threads and the send they use, under one mutex.
struct Registry
{
    QMutex mutex;
    QList<MailWorker::Link *> links;
    QList<QThread *> abandoned;
    MailWorker::Send send;
    std::atomic<int> stopBound{MailWorker::stopBoundMs};
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

// Deletes the abandoned threads that have ended; the registry's mutex is held.
void reapAbandoned(Registry &r)
{
    for (int i = r.abandoned.size() - 1; i >= 0; --i) {
        QThread *thread = r.abandoned.at(i);
        if (thread->wait(0)) {
            r.abandoned.removeAt(i);
            delete thread;
        }
    }
}

// What a cancelled send still reports, and what the stop keeps for its owner: a delivery
// (unrecorded, its e-mail would go out again) and a failure that may have delivered. A send
// that certainly did not deliver leaves its record as it was.
bool mustReachOwner(const MailOutcome &outcome)
{
    return outcome.delivered || outcome.deliveryUnknown;
}

} // namespace

struct MailWorker::Link
{
    // Set by stop() or cancelAll(): every wait of the send in progress ends.
    std::atomic<bool> cancel{false};
    // Guards `receiver` and `outcomes`: a send asks the worker to take its outcome only while
    // the worker has not stopped.
    QMutex mutex;
    MailWorker *receiver = nullptr;
    // The mailbox: outcomes the worker has not taken yet.
    QList<MailOutcome> outcomes;
    // Under the registry's mutex: the worker's thread while it is registered, and the end of
    // the stop's wait that cancelAll() set.
    QThread *thread = nullptr;
    bool hasDeadline = false;
    QDeadlineTimer deadline;
};

MailWorker::MailWorker(QObject *parent)
    : QObject(parent)
    , link(std::make_shared<Link>())
{
    qRegisterMetaType<MailOutcome>("MailOutcome");
    link->receiver = this;
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    r.links.append(link.get());
}

MailWorker::~MailWorker()
{
    stop();
}

void MailWorker::setSend(Send send)
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    r.send = std::move(send);
}

int MailWorker::stopBound()
{
    return registry().stopBound.load();
}

void MailWorker::setStopBound(int ms)
{
    registry().stopBound.store(ms > 0 ? ms : stopBoundMs);
}

void MailWorker::cancelAll()
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    const QDeadlineTimer deadline(stopBound());
    for (Link *each : qAsConst(r.links)) {
        each->cancel.store(true);
        // Its event loop ends once the send in progress has (queued sends do not start).
        if (each->thread)
            each->thread->quit();
        if (!each->hasDeadline) {
            each->hasDeadline = true;
            each->deadline = deadline;
        }
    }
}

int MailWorker::abandonedRunning()
{
    Registry &r = registry();
    QMutexLocker lock(&r.mutex);
    reapAbandoned(r);
    return r.abandoned.size();
}

bool MailWorker::enqueue(const MailJob &job)
{
    if (stopped || queue.size() >= queueLimit)
        return false;
    if (!thread) {
        thread = new QThread(this);
        thread->setObjectName(QStringLiteral("mail"));
        // Its TLS sessions leave nothing behind once stop() has waited for it.
        releaseCryptoStateWhenFinished(thread);
        runner = new QObject;
        runner->moveToThread(thread);
        // Deleted in its thread as the thread finishes, also when the thread was abandoned.
        connect(thread, &QThread::finished, runner.data(), &QObject::deleteLater);
        thread->start();
        Registry &r = registry();
        QMutexLocker lock(&r.mutex);
        link->thread = thread;
        // A worker that starts sending after cancelAll() is cancelled too.
        if (link->cancel.load())
            thread->quit();
    }
    queue.enqueue(job);
    if (!busy)
        startNext();
    checkInvariants();
    return true;
}

bool MailWorker::threadEnded() const
{
    return !thread || thread->isFinished();
}

bool MailWorker::isPending(int formId, int recordId) const
{
    if (busy && current.formId == formId && current.recordId == recordId)
        return true;
    for (const MailJob &job : queue) {
        if (job.formId == formId && job.recordId == recordId)
            return true;
    }
    return false;
}

void MailWorker::startNext()
{
    if (stopped || queue.isEmpty()) {
        busy = false;
        return;
    }
    current = queue.dequeue();
    busy = true;
    const MailJob job = current;
    const std::shared_ptr<Link> shared = link;
    // The runner's thread sends with copies only: the job, and the link it shares with this
    // object, so that it may outlive this object (an abandoned send). The outcome is posted
    // back to this object's thread while this object has not stopped; a posted outcome dies
    // with this object.
    QMetaObject::invokeMethod(runner, [job, shared] {
        Send send;
        {
            Registry &r = registry();
            QMutexLocker lock(&r.mutex);
            send = r.send;
        }
        const MailOutcome outcome = send ? send(job, &shared->cancel) : run(job, &shared->cancel);
        // Cancelled: only a delivery, or a failure that may have delivered, goes to the stop
        // (a send that certainly did not deliver leaves its record as it was). Read once, so
        // that a cancel that comes now leaves the outcome where the stop finds it.
        const bool cancelled = shared->cancel.load();
        if (cancelled && !mustReachOwner(outcome))
            return;
        QMutexLocker lock(&shared->mutex);
        shared->outcomes.append(outcome);
        if (MailWorker *receiver = shared->receiver; receiver && !cancelled)
            QMetaObject::invokeMethod(
                receiver, [receiver] { receiver->takeOutcomes(); }, Qt::QueuedConnection);
    });
}

void MailWorker::takeOutcomes()
{
    if (stopped)
        return; // the stop took them
    QList<MailOutcome> taken;
    {
        QMutexLocker lock(&link->mutex);
        taken.swap(link->outcomes);
    }
    if (taken.isEmpty())
        return;
    // One send at a time: the outcome of the one in progress.
    busy = false;
    for (const MailOutcome &outcome : qAsConst(taken))
        emit finished(outcome);
    if (!busy)
        startNext();
    checkInvariants();
}

bool MailWorker::stop()
{
    if (stopped)
        return abandoned.formId < 0;
    stopped = true;
    const MailJob sending = busy ? current : MailJob();
    queue.clear();
    busy = false;
    link->cancel.store(true);
    {
        QMutexLocker lock(&link->mutex);
        link->receiver = nullptr;
    }
    const int bound = stopBound();
    QDeadlineTimer deadline(bound);
    {
        Registry &r = registry();
        QMutexLocker lock(&r.mutex);
        r.links.removeAll(link.get());
        link->thread = nullptr;
        if (link->hasDeadline)
            deadline = link->deadline;
    }
    bool ended = true;
    if (thread) {
        thread->quit();
        if (thread->wait(deadline)) {
            // The runner was deleted as the thread finished.
            delete runner.data();
        } else {
            // The send does not see its cancel: it runs on by itself and reports to nobody.
            ended = false;
            abandoned = sending;
            qWarning("mail worker: the send of record %d (form %d) still runs %d ms after its "
                     "cancel; the stop goes on without it, the record stays open",
                     sending.recordId, sending.formId, bound);
            thread->setParent(nullptr);
            Registry &r = registry();
            QMutexLocker lock(&r.mutex);
            reapAbandoned(r);
            r.abandoned.append(thread);
        }
        thread = nullptr;
        runner = nullptr;
    }
    // What ended before the deadline and was not told, as far as it must reach the owner (a
    // failure that ended before the cancel, not taken yet, is dropped as a cancelled one is); an
    // abandoned send's outcome, if it ever comes, goes to nobody.
    QList<MailOutcome> left;
    {
        QMutexLocker lock(&link->mutex);
        left.swap(link->outcomes);
    }
    for (const MailOutcome &outcome : qAsConst(left))
        if (mustReachOwner(outcome))
            atStop.append(outcome);
    checkInvariants();
    return ended;
}

MailOutcome MailWorker::outcomeOf(const MailJob &job)
{
    MailOutcome outcome;
    outcome.formId = job.formId;
    outcome.recordId = job.recordId;
    outcome.attempt = job.attempt;
    outcome.requested = job.requested;
    outcome.account = job.senderMail;
    outcome.host = job.host;
    outcome.port = job.port;
    outcome.address = job.address;
    return outcome;
}

MailOutcome MailWorker::run(const MailJob &job, const std::atomic<bool> *cancelFlag)
{
    MailOutcome outcome = outcomeOf(job);
    // Port 0 is the service's own.
    if (outcome.port == 0)
        outcome.port = 25;
    CSmtp mail;
    mail.setCancelFlag(cancelFlag);
    try {
        mail.securityType = job.security;
        mail.setServer(utf8(job.host), job.port, true);
        mail.setSenderMail(utf8(job.senderMail));
        mail.setLogin(utf8(job.login));
        mail.setPassword(utf8(job.password));
        mail.setSenderName(utf8(job.senderName));
        mail.setPriority(3);
        mail.setSubject(utf8(job.subject));
        mail.addRecipient(utf8(job.address));
        mail.setCharSet("UTF-8");
        for (const QString &line : job.bodyLines)
            mail.addMessageLine(utf8(line));
        mail.send();
        outcome.delivered = mail.lastReplyOk;
        outcome.text = QString::fromUtf8(mail.lastReply.c_str()).trimmed();
    } catch (const ECSmtp &error) {
        const CSmtp::Failure failure = mail.describeFailure(error);
        outcome.transient = failure.transient;
        outcome.deliveryUnknown = failure.deliveryUnknown;
        outcome.text = withoutPassword(QString::fromStdString(failure.text), job);
        outcome.cause = QString::fromStdString(failure.cause);
        outcome.detail = withoutPassword(QString::fromStdString(failure.detail), job).simplified();
    }
    return outcome;
}

void MailWorker::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    Q_ASSERT(!stopped || (queue.isEmpty() && !busy));
    Q_ASSERT(queue.isEmpty() || busy);
    Q_ASSERT(queue.size() <= queueLimit);
#endif
}
