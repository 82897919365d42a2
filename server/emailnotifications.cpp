#include "server/emailnotifications.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/logger.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "forms/omformemailnotify.h"
#include "model/omlinkfields.h"
#include "model/omobject.h"
#include "requests/changenotify.h"
#include "requests/displayvalues.h"
#include "requests/requesthost.h"

#include <QSet>
#include <QSqlQuery>
#include <QTime>
#include <QTimer>
#include <QVariant>

#include <cstdio>

namespace {

const QString timeFormat = QStringLiteral("HHmm");
// A tick never walks back further than one day of minutes.
constexpr int maxMinutesPerTick = 24 * 60;

const omFormEmailNotify *asRule(const omForm *form)
{
    return dynamic_cast<const omFormEmailNotify *>(form);
}

} // namespace

EmailNotifications::EmailNotifications(RequestHost &host, FormList forms, QObject *parent)
    : QObject(parent)
    , host(host)
    , forms(std::move(forms))
    , worker(this)
{
    connect(&worker, &MailWorker::finished, this, &EmailNotifications::outcome);
}

EmailNotifications::~EmailNotifications() = default;

// --- Accounts -----------------------------------------------------------------------------------

emailAccount EmailNotifications::findAccount(const QString &address) const
{
    if (address.isEmpty())
        return emailAccount();
    for (const emailAccount &account : accountList) {
        if (account.email == address)
            return account;
    }
    return emailAccount();
}

int EmailNotifications::securityTypeFor(int enc)
{
    switch (enc) {
    case 1:
        return 2;
    case 2:
        return 1;
    default:
        return 0;
    }
}

QString EmailNotifications::loginFor(const emailAccount &account)
{
    if (account.smtp.contains(QLatin1String("gmail")) ||
        account.smtp.contains(QLatin1String("yandex")))
        return account.email.left(account.email.indexOf(QLatin1Char('@')));
    return account.email;
}

// --- The schedule -------------------------------------------------------------------------------

int EmailNotifications::retryDelayMinutes(int failedAttempt)
{
    switch (failedAttempt) {
    case 1:
        return 1;
    case 2:
        return 5;
    default:
        return 15;
    }
}

QDateTime EmailNotifications::minuteOf(const QDateTime &time)
{
    const QTime t = time.time();
    return QDateTime(time.date(), QTime(t.hour(), t.minute()));
}

QDateTime EmailNotifications::rebuildFrom() const
{
    const QDateTime now = Clock::now();
    // The first rebuild of a new day (the window's midnight run, or the first tick after
    // midnight) takes the new day's minutes that the next tick still walks.
    if (day.isValid() && day < now.date() && lastTick.isValid() && lastTick <= now) {
        const QDateTime dayStart(now.date(), QTime(0, 0));
        const QDateTime walked = minuteOf(lastTick);
        return walked > dayStart ? walked : dayStart;
    }
    return now;
}

bool EmailNotifications::scheduleRule(const omFormEmailNotify &rule)
{
    return scheduleRuleFrom(rule, rebuildFrom());
}

bool EmailNotifications::scheduleRuleFrom(const omFormEmailNotify &rule, const QDateTime &from)
{
    const QDate today = Clock::today();
    QSqlQuery q(host.database());
    const QString statement = QStringLiteral("SELECT f0, f%2 FROM t%1 WHERE f%3 = %4 AND f%5 <> ?")
                                  .arg(rule.oid)
                                  .arg(rule.timeFid)
                                  .arg(rule.dateFid)
                                  .arg(today.toJulianDay())
                                  .arg(rule.doneFid);
    if (!q.prepare(statement))
        return false;
    q.addBindValue(rule.doneValue);
    if (!q.exec())
        return false;
    while (q.next()) {
        const int recordId = q.value(0).toInt();
        const QTime time = QTime::fromString(q.value(1).toString(), timeFormat);
        if (!time.isValid())
            continue;
        const QDateTime minute(today, time);
        if (minute.msecsTo(from) >= 1000)
            continue;
        const Entry entry(rule.id, recordId);
        if (!records.contains(minute, entry))
            records.insert(minute, entry);
    }
    if (host.logEnabled()) {
        QStringList keys;
        for (auto it = records.constBegin(); it != records.constEnd(); ++it)
            keys << it.key().time().toString(timeFormat);
        log(QStringLiteral("dbGetEmailNotificationsForToday %1").arg(keys.join(", ")));
    }
    return true;
}

void EmailNotifications::rebuildAll()
{
    const QDateTime from = rebuildFrom();
    const QDate today = Clock::today();
    // Minutes of earlier days stay for the next tick's walk, which ends them.
    for (auto it = records.begin(); it != records.end();) {
        if (it.key().date() >= today)
            it = records.erase(it);
        else
            ++it;
    }
    objects.clear();
    for (const omForm *form : forms()) {
        const omFormEmailNotify *rule = asRule(form);
        if (form->t != formType || !rule || !rule->isValid())
            continue;
        if (!objects.contains(rule->oid))
            objects.append(rule->oid);
        scheduleRuleFrom(*rule, from);
    }
    day = today;
    if (!objects.isEmpty())
        startTimer();
    checkInvariants();
}

void EmailNotifications::rebuildObject(int objectId)
{
    if (host.logEnabled())
        log(QStringLiteral("UpdateEmailNotifRecords for %1").arg(objectId));
    if (!objects.contains(objectId))
        return;
    // The object's rules, valid or not: the entries of each leave today's schedule.
    const QList<omForm *> rules = host.formsOfTypeForObject(objectId, formType);
    if (rules.isEmpty())
        return;
    const QDateTime from = rebuildFrom();
    const QDate today = Clock::today();
    QSet<int> ids;
    for (const omForm *form : rules)
        ids.insert(form->id);
    for (auto it = records.begin(); it != records.end();) {
        if (ids.contains(it.value().first) && it.key().date() >= today)
            it = records.erase(it);
        else
            ++it;
    }
    for (const omForm *form : rules) {
        const omFormEmailNotify *rule = asRule(form);
        if (rule && rule->isValid())
            scheduleRuleFrom(*rule, from);
    }
    checkInvariants();
}

void EmailNotifications::startTimer()
{
    if (stopped)
        return;
    if (!timer) {
        timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, &EmailNotifications::tick);
    }
    if (!lastTick.isValid())
        lastTick = Clock::now();
    timer->start(tickIntervalMs);
}

bool EmailNotifications::timerRunning() const
{
    return timer && timer->isActive();
}

void EmailNotifications::stop()
{
    stopped = true;
    if (timer)
        timer->stop();
    // Whatever the "log" setting: a send the stop could not wait for may deliver later, and its
    // record stays open, so the e-mail may go out again.
    if (!worker.stop() && worker.abandonedJob().formId >= 0) {
        const MailJob &job = worker.abandonedJob();
        log(Translator::tr(QStringLiteral("E-mail of record %1 to %2: its send was still running "
                                          "%3 s after the stop cancelled it, and the stop did not "
                                          "wait for it; whether it is delivered is unknown, the "
                                          "record stays open, and the e-mail may go out a second "
                                          "time"))
                .arg(QString::number(job.recordId), job.address,
                     QString::number(MailWorker::stopBound() / 1000.0)));
    }
    // Sends that ended during the stop (or before it, their outcome not taken yet): a delivery
    // is recorded, so that it does not go out again; a delivery the stop cut off is unknown.
    for (const MailOutcome &result : worker.stopOutcomes()) {
        if (result.delivered) {
            if (host.logEnabled())
                log(QStringLiteral("sendFinished"));
            markSent(result.formId, result.recordId, result.text, true);
            continue;
        }
        // The record stays as it was: open.
        log(Translator::tr(QStringLiteral("E-mail of record %1 to %2 (account %3, server %4, port "
                                          "%5): the stop cut its send off after the end of the "
                                          "message; whether it is delivered is unknown, the "
                                          "record stays open, and the e-mail may go out a second "
                                          "time"))
                .arg(QString::number(result.recordId), result.address, result.account, result.host,
                     QString::number(result.port)));
    }
    checkInvariants();
}

QList<EmailNotifications::Entry> EmailNotifications::takeDue(const QDateTime &first,
                                                             const QDateTime &last)
{
    QList<Entry> due;
    for (auto it = records.begin(); it != records.end() && it.key() <= last;) {
        if (it.key() < first) {
            it = records.erase(it);
            continue;
        }
        const QDateTime key = it.key();
        due += records.values(key); // the entry added last comes first
        while (it != records.end() && it.key() == key)
            it = records.erase(it);
    }
    return due;
}

void EmailNotifications::tick()
{
    // A stopped server (its database closed) sends nothing; the schedule waits for a rebuild.
    if (stopped || !host.databaseLoaded())
        return;
    const QDateTime now = Clock::now();
    // Every minute from the last tick's on: a minute whose tick came late is still served. A
    // clock set back, or no tick before, takes this minute alone.
    QDateTime first = minuteOf(lastTick.isValid() && lastTick <= now ? lastTick : now);
    if (first.secsTo(now) >= qint64(maxMinutesPerTick) * 60)
        first = minuteOf(now.addSecs(-qint64(maxMinutesPerTick - 1) * 60));

    // The old day's minutes first; on a new day its schedule follows from its first minute
    // that this walk covers (the rebuild reads lastTick, still the previous tick's).
    QList<Entry> due = takeDue(first, now);
    if (day.isValid() && day < now.date() && !objects.isEmpty())
        rebuildAll();
    due += takeDue(first, now);
    lastTick = now;

    // The sends the worker refused at the last tick go first, as the tries they were.
    QList<Deferred> jobs = deferred;
    deferred.clear();
    for (const Entry &entry : due) {
        retries.remove(entry); // the scheduled send takes the place of a retry
        jobs.append({entry, 1, entry == requested});
    }
    for (auto it = retries.begin(); it != retries.end();) {
        if (it->due.date() != now.date()) {
            it = retries.erase(it); // retries stay on their day
        } else if (it->due <= now) {
            jobs.append({it.key(), it->attempt, it->requested});
            it = retries.erase(it);
        } else {
            ++it;
        }
    }
    if (jobs.isEmpty()) {
        checkInvariants();
        return;
    }
    if (host.logEnabled())
        log(QStringLiteral("timerEmailTimeout, %1 objRecords").arg(jobs.size()));
    for (const Deferred &job : jobs)
        sendEntry(job);
    if (!deferred.isEmpty() && host.logEnabled())
        log(QStringLiteral("mail queue full, %1 e-mails wait for the next tick")
                .arg(deferred.size()));
    checkInvariants();
}

void EmailNotifications::sendNow(const QString &text)
{
    const QStringList parts = text.split(Str::sepField(), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return;
    const Entry entry(parts.at(0).toInt(), parts.at(1).toInt());
    for (auto it = records.begin(); it != records.end();) {
        if (it.value() == entry)
            it = records.erase(it);
        else
            ++it;
    }
    retries.remove(entry);
    for (auto it = deferred.begin(); it != deferred.end();) {
        if (it->entry == entry)
            it = deferred.erase(it);
        else
            ++it;
    }
    if (entry.first < 0 || stopped)
        return;
    records.insert(minuteOf(Clock::now()), entry);
    requested = entry;
    tick();
    requested = Entry(-1, -1);
}

// --- One e-mail ---------------------------------------------------------------------------------

void EmailNotifications::sendEntry(const Deferred &job)
{
    const Entry &entry = job.entry;
    const int attempt = job.attempt;
    const omFormEmailNotify *rule = asRule(host.formById(entry.first));
    if (!rule)
        return;
    // Already on its way (request 45 while the worker sends it, or a late retry).
    if (worker.isPending(entry.first, entry.second))
        return;
    // A retry not done meanwhile, of a scheduled record still on its day; a scheduled send not
    // done meanwhile (its schedule entry may come from a rebuild made while an earlier send of
    // it was in the worker).
    if (attempt > 1 ? !stillOpen(*rule, entry.second, !job.requested)
                    : !job.requested && !stillOpen(*rule, entry.second, false))
        return;
    // Refused once already in this tick (the same entry twice in the walk): it waits.
    for (const Deferred &waiting : deferred)
        if (waiting.entry == entry)
            return;
    const emailAccount account = findAccount(rule->emailServer);
    // An account the rule names but the manager cannot send from: the window's monitor says so.
    if (account.email.isEmpty()) {
        // Whatever the "log" setting, as every failure.
        log(QStringLiteral("email acc not found: %1").arg(rule->emailServer));
        // The rule names its account by the account's address.
        emit monitorRecord(Translator::tr(QStringLiteral("E-mail of record %1 not sent: no "
                                                         "e-mail account has the address %2"))
                               .arg(QString::number(entry.second), rule->emailServer),
                           rule->emailServer);
        return;
    }
    if (!account.email.contains(QLatin1Char('@'))) {
        // The account by its name (the sender's name) where it has one, and the address that
        // is not one.
        const QString text =
            account.sender.isEmpty()
                ? Translator::tr(QStringLiteral("E-mail of record %1 not sent: the account's "
                                                "address %2 is not an e-mail address"))
                      .arg(QString::number(entry.second), account.email)
                : Translator::tr(QStringLiteral("E-mail of record %1 not sent: the address %2 of "
                                                "the account %3 is not an e-mail address"))
                      .arg(QString::number(entry.second), account.email, account.sender);
        // Whatever the "log" setting, as every failure.
        log(text);
        emit monitorRecord(text, account.email);
        return;
    }
    const omObject *object = host.objectById(rule->oid);
    const auto *recipientField =
        dynamic_cast<const omObjLinkField *>(omObject::getField(object, rule->recipientFid));
    const omObject *recipients = recipientField ? host.objectById(recipientField->oid) : nullptr;
    if (!object || !recipients)
        return;

    QSqlQuery q(host.database());
    if (!q.exec(QStringLiteral("SELECT f%3, f%4, f%5 FROM t%1 WHERE t%1.f0==%2")
                    .arg(rule->oid)
                    .arg(entry.second)
                    .arg(rule->subjectFid)
                    .arg(rule->bodyFid)
                    .arg(rule->recipientFid)) ||
        !q.next())
        return;
    const auto lookup = [this](int id) { return host.objectById(id); };
    const QString subject = DisplayValues::fieldValueText(
        q.value(0).toString(), object, omObject::getField(object, rule->subjectFid), lookup);
    const QString body = DisplayValues::fieldValueText(
        q.value(1).toString(), object, omObject::getField(object, rule->bodyFid), lookup);
    const int recipientId = q.value(2).toInt();
    q.finish();
    if (recipientId < 1)
        return;
    if (!q.exec(QStringLiteral("SELECT f%2 FROM t%1 WHERE t%1.f0==%3")
                    .arg(recipients->id)
                    .arg(rule->emailFid)
                    .arg(recipientId)) ||
        !q.next())
        return;
    const QString address = q.value(0).toString();
    q.finish();

    if (host.logEnabled())
        log(QStringLiteral("SEND MAIL TO %1 via %2/%3/%4")
                .arg(address, account.smtp, QString::number(account.port),
                     QString::number(account.enc)));

    MailJob mail;
    mail.formId = entry.first;
    mail.recordId = entry.second;
    mail.attempt = attempt;
    mail.requested = job.requested;
    mail.host = account.smtp;
    mail.port = account.port;
    mail.security = securityTypeFor(account.enc);
    mail.login = loginFor(account);
    mail.password = account.password;
    mail.senderMail = account.email;
    mail.senderName = account.sender;
    mail.address = address;
    mail.subject = subject;
    mail.bodyLines = body.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    // A full queue is no failed try: the send waits for the next tick as it is.
    if (!worker.enqueue(mail) && !stopped)
        deferred.append(job);
}

bool EmailNotifications::stillOpen(const omFormEmailNotify &rule, int recordId, bool today) const
{
    QSqlQuery q(host.database());
    QString statement = QStringLiteral("SELECT f0 FROM t%1 WHERE f0 = %2 AND f%3 <> ?")
                            .arg(rule.oid)
                            .arg(recordId)
                            .arg(rule.doneFid);
    if (today)
        statement +=
            QStringLiteral(" AND f%1 = %2").arg(rule.dateFid).arg(Clock::today().toJulianDay());
    if (!q.prepare(statement))
        return false;
    q.addBindValue(rule.doneValue);
    return q.exec() && q.next();
}

void EmailNotifications::outcome(const MailOutcome &result)
{
    if (stopped)
        return;
    const Entry entry(result.formId, result.recordId);
    QDateTime retryDue;
    if (!result.delivered && result.transient && result.attempt < maxAttempts) {
        const QDateTime now = Clock::now();
        const QDateTime due = now.addSecs(qint64(retryDelayMinutes(result.attempt)) * 60);
        // Tried again on the same day only, unless sent or rescheduled meanwhile.
        if (due.date() == now.date()) {
            retries.insert(entry, Retry{due, result.attempt + 1, result.requested});
            retryDue = due;
        }
    }
    QString reply = result.text;
    if (!result.delivered) {
        // Whatever the "log" setting: the user is to learn what failed, where and why.
        reply = failureText(result, retryDue);
        log(reply);
        std::fputs(("Error: " + reply + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
        std::fflush(stdout);
        emit monitorRecord(reply, result.account);
    }
    if (host.logEnabled())
        log(QStringLiteral("sendFinished"));
    markSent(result.formId, result.recordId, reply, result.delivered);
    checkInvariants();
}

QString EmailNotifications::failureText(const MailOutcome &result, const QDateTime &retryAt)
{
    QString why = Translator::tr(result.cause.isEmpty() ? result.text : result.cause);
    if (!result.detail.isEmpty())
        why += QStringLiteral(": ") + result.detail;
    if (result.deliveryUnknown)
        why += Translator::tr(QStringLiteral(", after the end of the message: delivery unknown "
                                             "(the message may have been delivered)"));
    QString text =
        Translator::tr(QStringLiteral("E-mail to %1 not sent: account %2, server %3, "
                                      "port %4: %5"))
            .arg(result.address, result.account, result.host, QString::number(result.port), why);
    if (retryAt.isValid())
        text += QStringLiteral("; ") + Translator::tr(QStringLiteral("tried again at %1"))
                                           .arg(retryAt.toString(QStringLiteral("HH:mm")));
    else
        text += QStringLiteral("; ") + Translator::tr(QStringLiteral("not tried again"));
    return text;
}

void EmailNotifications::markSent(int formId, int recordId, const QString &reply, bool delivered)
{
    const omFormEmailNotify *rule = asRule(host.formById(formId));
    if (!rule)
        return;
    const usefulFunctions *functions = usefulFunctions::instance();
    const QString stamp = Clock::now().toString(functions ? functions->dateTimeFormat
                                                          : DisplayValues::dateFormat() +
                                                                QStringLiteral(" hh:mm:ss"));
    const QString result = QStringLiteral("%1 \u2014 %2").arg(stamp, reply.simplified());

    QSqlQuery q(host.database());
    // A failed send leaves the record open: a done field that holds the done value (from an
    // earlier send of the record) is emptied, any other value stays.
    const QString statement =
        delivered ? QStringLiteral("UPDATE t%1 SET f%2 = ?, f%3 = ? WHERE f0 = %4")
                        .arg(rule->oid)
                        .arg(rule->doneFid)
                        .arg(rule->resultFid)
                        .arg(recordId)
                  : QStringLiteral("UPDATE t%1 SET f%2 = CASE WHEN f%2 = ? THEN '' ELSE f%2 END, "
                                   "f%3 = ? WHERE f0 = %4")
                        .arg(rule->oid)
                        .arg(rule->doneFid)
                        .arg(rule->resultFid)
                        .arg(recordId);
    if (!q.prepare(statement))
        return;
    q.addBindValue(rule->doneValue);
    q.addBindValue(result);
    if (!q.exec())
        return;
    q.finish();

    const omObject *object = host.objectById(rule->oid);
    if (!object)
        return;
    if (!q.exec(QStringLiteral("SELECT f%2 FROM t%1 WHERE f0==%3")
                    .arg(rule->oid)
                    .arg(omObject::getMainFieldId(object))
                    .arg(recordId)))
        return;
    const QString stored = q.next() ? q.value(0).toString() : QString();
    q.finish();
    const QString recKey =
        DisplayValues::fieldValueText(stored, object, omObject::getFirstNonLabelField(object),
                                      [this](int id) { return host.objectById(id); });

    const QString text =
        ChangeNotify::payload(10, rule->oid, recKey, Clock::now().time(), Const::programTitle());
    for (const RequestHost::ClientKey &client :
         ChangeNotify::recipients(host.subscriptions(), rule->oid))
        host.answer(client.first, client.second, 0, 23, text);
}

// --- Helpers ------------------------------------------------------------------------------------

void EmailNotifications::log(const QString &text) const
{
    Logger::write(host.projectName(), text);
}

void EmailNotifications::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    for (auto it = records.constBegin(); it != records.constEnd(); ++it) {
        Q_ASSERT(it.key().isValid() && it.key().time().second() == 0);
        Q_ASSERT(it.value().first >= 0);
    }
    for (auto it = retries.constBegin(); it != retries.constEnd(); ++it)
        Q_ASSERT(it->due.isValid() && it->attempt > 1 && it.key().first >= 0);
    QSet<Entry> waiting;
    for (const Deferred &job : deferred) {
        Q_ASSERT(job.attempt >= 1 && job.entry.first >= 0 && !waiting.contains(job.entry));
        waiting.insert(job.entry);
    }
    Q_ASSERT(QSet<int>(objects.begin(), objects.end()).size() == objects.size());
    Q_ASSERT(objects.isEmpty() || stopped || timerRunning());
    Q_ASSERT(!timerRunning() || lastTick.isValid());
#endif
}
