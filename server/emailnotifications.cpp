#include "server/emailnotifications.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/logger.h"
#include "core/usefulfunctions.h"
#include "forms/omformemailnotify.h"
#include "model/omlinkfields.h"
#include "model/omobject.h"
#include "requests/changenotify.h"
#include "requests/displayvalues.h"
#include "requests/requesthost.h"
#include "services/csmtp.h"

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

std::string utf8(const QString &text)
{
    return text.toUtf8().toStdString();
}

const omFormEmailNotify *asRule(const omForm *form)
{
    return dynamic_cast<const omFormEmailNotify *>(form);
}

} // namespace

EmailNotifications::EmailNotifications(RequestHost &host, FormList forms, QObject *parent)
    : QObject(parent)
    , host(host)
    , forms(std::move(forms))
{}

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

bool EmailNotifications::scheduleRule(const omFormEmailNotify &rule)
{
    const qint64 today = Clock::today().toJulianDay();
    QSqlQuery q(host.database());
    const QString statement = QStringLiteral("SELECT f0, f%2 FROM t%1 WHERE f%3 = %4 AND f%5 <> ?")
                                  .arg(rule.oid)
                                  .arg(rule.timeFid)
                                  .arg(rule.dateFid)
                                  .arg(today)
                                  .arg(rule.doneFid);
    if (!q.prepare(statement))
        return false;
    q.addBindValue(rule.doneValue);
    if (!q.exec())
        return false;
    const QTime now = Clock::now().time();
    while (q.next()) {
        const int recordId = q.value(0).toInt();
        const QString timeText = q.value(1).toString();
        const QTime time = QTime::fromString(timeText, timeFormat);
        if (!time.isValid() || time.msecsTo(now) >= 1000)
            continue;
        const Entry entry(rule.id, recordId);
        if (!records.contains(timeText, entry))
            records.insert(timeText, entry);
    }
    if (host.logEnabled()) {
        QStringList keys;
        for (auto it = records.constBegin(); it != records.constEnd(); ++it)
            keys << it.key();
        log(QStringLiteral("dbGetEmailNotificationsForToday %1").arg(keys.join(", ")));
    }
    return true;
}

void EmailNotifications::rebuildAll()
{
    records.clear();
    objects.clear();
    for (const omForm *form : forms()) {
        const omFormEmailNotify *rule = asRule(form);
        if (form->t != formType || !rule || !rule->isValid())
            continue;
        if (!objects.contains(rule->oid))
            objects.append(rule->oid);
        scheduleRule(*rule);
    }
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
    // The object's rules, valid or not: the entries of each leave the schedule.
    const QList<omForm *> rules = host.formsOfTypeForObject(objectId, formType);
    if (rules.isEmpty())
        return;
    QSet<int> ids;
    for (const omForm *form : rules)
        ids.insert(form->id);
    for (auto it = records.begin(); it != records.end();) {
        if (ids.contains(it.value().first))
            it = records.erase(it);
        else
            ++it;
    }
    for (const omForm *form : rules) {
        const omFormEmailNotify *rule = asRule(form);
        if (rule && rule->isValid())
            scheduleRule(*rule);
    }
    checkInvariants();
}

void EmailNotifications::startTimer()
{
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

void EmailNotifications::tick()
{
    // A stopped server (its database closed) sends nothing; the schedule waits for a rebuild.
    if (!host.databaseLoaded())
        return;
    const QDateTime now = Clock::now();
    // Every minute from the last tick's on: a minute whose tick came late (the thread was busy
    // sending) is still served. A clock set back, or no tick before, takes this minute alone.
    QDateTime minute = lastTick.isValid() && lastTick <= now ? lastTick : now;
    minute = minute.addSecs(-minute.time().second()).addMSecs(-minute.time().msec());
    if (minute.secsTo(now) >= qint64(maxMinutesPerTick) * 60)
        minute = now.addSecs(-qint64(maxMinutesPerTick - 1) * 60);
    lastTick = now;

    QList<Entry> due;
    for (; minute <= now; minute = minute.addSecs(60)) {
        const QString key = minute.time().toString(timeFormat);
        due += records.values(key); // the entry added last comes first
        records.remove(key);
    }
    if (due.isEmpty()) {
        checkInvariants();
        return;
    }
    if (host.logEnabled())
        log(QStringLiteral("timerEmailTimeout, %1 objRecords").arg(due.size()));
    for (const Entry &entry : due)
        sendEntry(entry);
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
    if (entry.first < 0)
        return;
    records.insert(Clock::now().time().toString(timeFormat), entry);
    tick();
}

// --- One e-mail ---------------------------------------------------------------------------------

void EmailNotifications::sendEntry(const Entry &entry)
{
    const omFormEmailNotify *rule = asRule(host.formById(entry.first));
    if (!rule)
        return;
    const emailAccount account = findAccount(rule->emailServer);
    if (account.email.isEmpty()) {
        if (host.logEnabled())
            log(QStringLiteral("email acc not found: %1").arg(rule->emailServer));
        return;
    }
    if (!account.email.contains(QLatin1Char('@')))
        return;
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
                .arg(address, account.smtp)
                .arg(account.port)
                .arg(account.enc));

    CSmtp mail;
    bool delivered = false;
    QString failure;
    try {
        mail.securityType = securityTypeFor(account.enc);
        mail.setServer(utf8(account.smtp), account.port, true);
        mail.setSenderMail(utf8(account.email));
        mail.setLogin(utf8(loginFor(account)));
        mail.setPassword(utf8(account.password));
        mail.setSenderName(utf8(account.sender));
        mail.setPriority(3);
        mail.setSubject(utf8(subject));
        mail.addRecipient(utf8(address));
        mail.setCharSet("UTF-8");
        for (const QString &line : body.split(QLatin1Char('\n'), Qt::KeepEmptyParts))
            mail.addMessageLine(utf8(line));
        mail.send();
        delivered = mail.lastReplyOk;
    } catch (const ECSmtp &error) {
        failure = QString::fromStdString(error.errorText());
        std::fputs(("Error: " + error.errorText() + ".\n").c_str(), stdout);
        std::fflush(stdout);
        if (host.logEnabled())
            log(failure);
    }
    if (host.logEnabled())
        log(QStringLiteral("sendFinished"));
    QString reply = QString::fromUtf8(mail.lastReply.c_str()).trimmed();
    if (!delivered && reply.isEmpty())
        reply = failure;
    markSent(entry.first, entry.second, reply, delivered);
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
    // A failed send leaves the done field alone, so the record is still open.
    const QString statement = delivered
                                  ? QStringLiteral("UPDATE t%1 SET f%2 = ?, f%3 = ? WHERE f0 = %4")
                                        .arg(rule->oid)
                                        .arg(rule->doneFid)
                                        .arg(rule->resultFid)
                                        .arg(recordId)
                                  : QStringLiteral("UPDATE t%1 SET f%2 = ? WHERE f0 = %3")
                                        .arg(rule->oid)
                                        .arg(rule->resultFid)
                                        .arg(recordId);
    if (!q.prepare(statement))
        return;
    if (delivered)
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
        Q_ASSERT(QTime::fromString(it.key(), timeFormat).isValid());
        Q_ASSERT(it.value().first >= 0);
    }
    Q_ASSERT(QSet<int>(objects.begin(), objects.end()).size() == objects.size());
    Q_ASSERT(objects.isEmpty() || timerRunning());
    Q_ASSERT(!timerRunning() || lastTick.isValid());
#endif
}
