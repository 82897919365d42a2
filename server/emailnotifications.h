#pragma once

// The e-mail notifications of one project server. A notification rule (a form of type 6) names
// an object and in it a date field, a time field ("HHmm"), subject, body and recipient fields, a
// done field with the value that marks a record as handled, a result field, and the account to
// send from. Every record of today whose time is still ahead and whose done field does not hold
// the done value is kept in a schedule keyed by its date and minute; each tick of a 30-second
// timer hands the records of the minutes since the last tick to the mail worker (a thread of
// its own, one send at a time), and each outcome that comes back is written into the record and
// told to the clients that view the object (code 23, action 10). A client may ask for one
// record to go out at once (request 45).
//
// Owned by the project server (a child of it, so it lives in the server's thread), which
// forwards its slots here. The schedule, the database and the notifications are served in that
// thread; only the SMTP dialogue runs in the worker, so no client waits on an SMTP server.
//
// States:
//   idle       no valid rule was found by the last rebuild (or none ran): `objects` is empty;
//              the timer may exist and run, its ticks find nothing.
//   scheduling rebuildAll() found valid rules: `objects` lists their objects, `records` holds
//              the due records of `day`, the timer runs.
//   stopped    stop() ran (the server is going down): the timer is stopped, the worker has
//              ended, or has abandoned a send that its cancel did not reach within the
//              worker's bound (its record left open, said in the text log whatever the "log"
//              setting); ticks and requests send nothing. Before stop() returns (and the
//              server closes the database), a delivery that ended during the stop, or before
//              it with its outcome not yet taken, is recorded as any delivery is (so it does
//              not go out again at the next start); a send whose delivery the stop made
//              unknown (cut off after the end of the message, or abandoned) leaves its record
//              open and says in the text log, whatever the "log" setting, that its e-mail may
//              go out a second time.
// Transitions:
//   idle/scheduling -> rebuildAll()                         scheduling (or idle without rules)
//   scheduling      -> rebuildObject(id): that object's entries of today replaced by a query
//   scheduling      -> tick(): the entries of the minutes from the last tick's minute up to now
//                      (earlier minutes first, within a minute the entry added last first) and
//                      the retries that are due go to the worker; on the first tick of a new day
//                      the walk first ends the old day, then builds the new day's schedule from
//                      the new day's first walked minute, so no reminder leaves on another date
//   any             -> sendNow(text): the named record moved to the current minute, then tick()
//                      (it goes out whatever its done field holds; a scheduled entry goes out
//                      only while its record is still not done: a rebuild made while an earlier
//                      send of it was in the worker may have put it back in the schedule)
//   send refused    -> the worker's queue is full: the entry waits in `deferred` with the try
//                      it was (no try used, nothing written) and goes first at the next tick
//   worker outcome  -> markSent(); a transient failure (4xx, the network, a time-out) is tried
//                      again after 1, 5 and 15 minutes on the same day, a scheduled record while
//                      it is still not done and dated today, one asked for by request 45 while
//                      it is still not done (whatever its date); a 5xx is final. A time-out or
//                      a dropped connection after the end of the message is tried again too (as
//                      mail servers do), its result text saying that the delivery is unknown.
//                      A failure also goes to the monitor (monitorRecord), to the text log
//                      whatever the "log" setting, and to standard output
//   any             -> stop()                               stopped
// Invariants (checkInvariants): every entry's form id is not negative; `objects` holds no id
// twice; the timer runs whenever `objects` is not empty and the notifications are not stopped,
// and then `lastTick` is valid; every retry is due on a valid date and has an attempt above 1;
// a deferred entry has an attempt of at least 1 and is deferred once.
//
// Outcome of a send: on success the done field gets the done value and the result field
// "<date time> — <reply>"; on a failure the result field gets "<date time> — <failure text>"
// (failureText: recipient, account, server and port, the cause in words and what the server
// said, and whether it is tried again), and a done field that held the done value (an earlier
// success, sent again by request 45) is emptied, so the record never shows as done beside a
// failure and stays open for a retry, request 45 or a later schedule. The account password
// goes only to the SMTP client, never to a log, the monitor or a record. A rule whose account
// is not among the accounts (or has no "@") sends nothing and tells the monitor, per record.

#include "core/types.h"
#include "server/mailworker.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMultiMap>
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
    // Tries of one e-mail after a transient failure: the first and three retries.
    static constexpr int maxAttempts = 4;
    // Minutes after the failed attempt (1, 2 or 3) before the next one.
    static int retryDelayMinutes(int failedAttempt);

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
    // Sends the records of the minutes from the last tick's minute up to now, and the retries
    // that are due.
    void tick();
    // Request 45: "formId||;recordId" goes out now (with the current minute's records).
    // Anything but two parts does nothing.
    void sendNow(const QString &text);
    // Writes the outcome of one send into the record and notifies the object's viewers.
    void markSent(int formId, int recordId, const QString &reply, bool delivered);
    // What a failed send tells the user, in the manager's language: "E-mail to <recipient> not
    // sent: account <address>, server <host>, port <port>: <cause>[: <what the server
    // said>][, delivery unknown ...]; tried again at HH:mm" (or "; not tried again" when
    // `retryAt` is not valid).
    static QString failureText(const MailOutcome &result, const QDateTime &retryAt);
    // The server goes down: the timer stops and a send in progress is cancelled, waited for at
    // most MailWorker::stopBound() after its cancel, else abandoned; what the worker's stop
    // found of it is recorded or logged (above) before this returns.
    void stop();

    // Minute (its start, local time) -> (form id, record id); several per minute.
    const QMultiMap<QDateTime, Entry> &scheduled() const { return records; }
    const QList<int> &scheduledObjects() const { return objects; }
    // When the entry is tried again, and which try that is; an invalid time when no retry waits.
    QDateTime retryAt(const Entry &entry) const { return retries.value(entry).due; }
    int retryAttempt(const Entry &entry) const { return retries.value(entry).attempt; }
    // E-mails the worker's full queue refused, waiting for the next tick.
    int deferredCount() const { return deferred.size(); }
    // E-mails handed to the worker whose outcome has not come back yet.
    int sending() const { return worker.pending(); }
    bool timerRunning() const;
    // Makes the timer when missing and (re)starts it.
    void startTimer();

signals:
    // A line for the window's monitor: a send that failed.
    void monitorRecord(QString event, QString info);

private:
    struct Retry
    {
        QDateTime due;
        int attempt = 0;        // the try that is due
        bool requested = false; // request 45 asked for the failed send
    };
    // A send the worker refused (its queue full), as it was asked for.
    struct Deferred
    {
        Entry entry;
        int attempt = 1;
        // Request 45: its first try goes out whatever its done field holds, its retries
        // while the record is not done.
        bool requested = false;
    };

    // The start of the minute of `time`.
    static QDateTime minuteOf(const QDateTime &time);
    // From when a rebuild at this moment schedules records: now, but for the first rebuild of
    // a new day the first of its minutes that the next tick still walks.
    QDateTime rebuildFrom() const;
    bool scheduleRuleFrom(const omFormEmailNotify &rule, const QDateTime &from);
    // Removes and returns the entries of the minutes from `first` to `last`, in sending order;
    // entries before `first` are dropped (their minute is gone).
    QList<Entry> takeDue(const QDateTime &first, const QDateTime &last);
    void sendEntry(const Deferred &job);
    // Whether the record's done field does not hold the done value; with `today`, also whether
    // its date is today (a record that waits for a retry).
    bool stillOpen(const omFormEmailNotify &rule, int recordId, bool today) const;
    void outcome(const MailOutcome &result);
    void log(const QString &text) const;
    void checkInvariants() const;

    RequestHost &host;
    FormList forms;
    QList<emailAccount> accountList;
    QMultiMap<QDateTime, Entry> records;
    QHash<Entry, Retry> retries;
    QList<Deferred> deferred;
    // The day whose records the last rebuild scheduled.
    QDate day;
    // The record request 45 sends while its tick runs: sent whatever its done field holds.
    Entry requested{-1, -1};
    bool stopped = false;
    MailWorker worker;
    // Objects with at least one valid rule, each once, in the order first met.
    QList<int> objects;
    QTimer *timer = nullptr;
    // When the last tick began (or the timer first started): the next tick takes every
    // minute from this one's on, so a minute without a tick of its own is not lost.
    QDateTime lastTick;
};
