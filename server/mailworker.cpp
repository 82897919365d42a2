#include "server/mailworker.h"

#include "core/threadcrypto.h"
#include "services/csmtp.h"

#include <QMetaObject>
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

} // namespace

MailWorker::MailWorker(QObject *parent)
    : QObject(parent)
    , cancel(std::make_shared<std::atomic<bool>>(false))
{
    qRegisterMetaType<MailOutcome>("MailOutcome");
}

MailWorker::~MailWorker()
{
    stop();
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
        thread->start();
    }
    queue.enqueue(job);
    if (!busy)
        startNext();
    checkInvariants();
    return true;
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
    const std::shared_ptr<std::atomic<bool>> flag = cancel;
    // The runner's thread sends; the outcome is posted back to this object's thread. This
    // object outlives the thread (stop() waits for it), and a posted outcome dies with it.
    QMetaObject::invokeMethod(runner, [this, job, flag] {
        const MailOutcome outcome = run(job, flag.get());
        QMetaObject::invokeMethod(
            this, [this, outcome] { delivered(outcome); }, Qt::QueuedConnection);
    });
}

void MailWorker::delivered(const MailOutcome &outcome)
{
    if (stopped)
        return;
    busy = false;
    emit finished(outcome);
    if (!busy)
        startNext();
    checkInvariants();
}

void MailWorker::stop()
{
    if (stopped)
        return;
    stopped = true;
    queue.clear();
    busy = false;
    cancel->store(true);
    if (thread) {
        thread->quit();
        if (!thread->wait(stopBoundMs)) {
            qWarning("mail worker: a cancelled send has not ended within %d ms; waiting for it",
                     stopBoundMs);
            thread->wait();
        }
        delete runner;
        runner = nullptr;
    }
    checkInvariants();
}

MailOutcome MailWorker::run(const MailJob &job, const std::atomic<bool> *cancelFlag)
{
    MailOutcome outcome;
    outcome.formId = job.formId;
    outcome.recordId = job.recordId;
    outcome.attempt = job.attempt;
    outcome.requested = job.requested;
    outcome.account = job.senderMail;
    outcome.host = job.host;
    // Port 0 is the service's own.
    outcome.port = job.port == 0 ? quint16(25) : job.port;
    outcome.address = job.address;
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
