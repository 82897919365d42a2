#pragma once

// The e-mail notifications of one project server. A notification rule (a form of type 6) names
// an object and in it a date field, a time field ("HHmm"), subject, body and recipient fields, a
// done field with the value that marks a record as handled, a result field, and the account to
// send from. Every record of today whose time is still ahead and whose done field does not hold
// the done value is kept in a schedule keyed by its time text; each tick of a 30-second timer
// sends the records of the minutes since the last tick through the blocking SMTP client, writes
// the outcome into the record and tells the clients that view the object (code 23, action 10).
// A client may ask for one record to go out at once (request 45).
//
// Owned by the project server (a child of it, so it lives in the server's thread), which
// forwards its slots here. Everything runs in that thread; the SMTP dialogue blocks it, each
// message bounded by the SMTP client's time-outs.
//
// States:
//   idle       no valid rule was found by the last rebuild (or none ran): `objects` and
//              `records` are empty; the timer may exist and run, its ticks find nothing.
//   scheduling rebuildAll() found valid rules: `objects` lists their objects, `records` holds
//              the due records of today, the timer runs.
// Transitions:
//   idle/scheduling -> rebuildAll()                         scheduling (or idle without rules)
//   scheduling      -> rebuildObject(id): that object's entries replaced by a fresh query
//   scheduling      -> tick(): the entries of the minutes from the last tick's minute up to now
//                      leave the schedule and are sent, earlier minutes first, within a minute
//                      the entry added last first
//   any             -> sendNow(text): the named record moved to the current minute, then tick()
// Invariants (checkInvariants): every key of `records` is a valid "HHmm" time; `objects` holds
// no id twice; an entry's form id is never negative; the timer runs whenever `objects` is not
// empty, and then `lastTick` is valid.
//
// Outcome of a send: on success the done field gets the done value and the result field
// "<date time> — <reply>"; on a failure only the result field is written (the reply, or the
// SMTP client's error text when the server gave none), so the record stays open for request 45
// or a later schedule. The account password goes only to the SMTP client, never to a log.

#include "core/types.h"

#include <QDateTime>
#include <QList>
#include <QMultiHash>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>

class RequestHost;
class QTimer;
class omForm;
class omFormEmailNotify;

class EmailNotifications : public QObject
{
    Q_OBJECT
public:
    // (form id, record id)
    using Entry = QPair<int, int>;
    // The project's forms in form-list order.
    using FormList = std::function<QList<omForm *>()>;

    static constexpr int tickIntervalMs = 30000;
    static constexpr int formType = 6;

    EmailNotifications(RequestHost &host, FormList forms, QObject *parent = nullptr);
    ~EmailNotifications() override;

    // --- Accounts ---------------------------------------------------------------------------
    void setAccounts(const QList<emailAccount> &accounts) { accountList = accounts; }
    const QList<emailAccount> &accounts() const { return accountList; }
    // The first account whose address equals `address` exactly; an empty account when none.
    emailAccount findAccount(const QString &address) const;
    // The SMTP client's security type for an account's enc: 1 (SSL) gives 2 (TLS from the
    // first byte), 2 (TLS) gives 1 (STARTTLS), anything else 0.
    static int securityTypeFor(int enc);
    // The login of an account: the local part of its address for hosts whose name contains
    // "gmail" or "yandex" (case-sensitive), else the whole address.
    static QString loginFor(const emailAccount &account);

    // --- The schedule -----------------------------------------------------------------------
    // Rebuilds the whole schedule from every valid rule and starts the timer when one exists.
    void rebuildAll();
    // Rebuilds the schedule of one object after its records changed.
    void rebuildObject(int objectId);
    // Adds one rule's due records of today; false when its query failed.
    bool scheduleRule(const omFormEmailNotify &rule);
    // Sends the records of the minutes from the last tick's minute up to now.
    void tick();
    // Request 45: "formId||;recordId" goes out now (with the current minute's records).
    // Anything but two parts does nothing.
    void sendNow(const QString &text);
    // Writes the outcome of one send into the record and notifies the object's viewers.
    void markSent(int formId, int recordId, const QString &reply, bool delivered);

    const QMultiHash<QString, Entry> &scheduled() const { return records; }
    const QList<int> &scheduledObjects() const { return objects; }
    bool timerRunning() const;
    // Makes the timer when missing and (re)starts it.
    void startTimer();

private:
    void sendEntry(const Entry &entry);
    void log(const QString &text) const;
    void checkInvariants() const;

    RequestHost &host;
    FormList forms;
    QList<emailAccount> accountList;
    // Time text of a record as stored ("HHmm") -> (form id, record id); several per minute.
    QMultiHash<QString, Entry> records;
    // Objects with at least one valid rule, each once, in the order first met.
    QList<int> objects;
    QTimer *timer = nullptr;
    // When the last tick began (or the timer first started): the next tick takes every
    // minute from this one's on, so a minute without a tick of its own is not lost.
    QDateTime lastTick;
};
