// E-mail notifications of a loaded project server: the schedule a rebuild makes, the ticks that
// send through a real SMTP server (aiosmtpd on 127.0.0.1), the outcome written into the record,
// request 45, the accounts, and the change notification a viewing client gets over DTLS.

#include "core/clock.h"
#include "core/logger.h"
#include "core/translator.h"
#include "services/csmtp.h"
#include "tests/support/dtlstestclient.h"
#include "tests/support/hanginglookup.h"
#include "tests/support/latesend.h"
#include "tests/support/loadedserver.h"
#include "tests/support/peerprocess.h"
#include "tests/support/smtppeer.h"
#include "tests/support/smtpsink.h"
#include "tests/support/stucksend.h"

#include <QtTest>

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSqlQuery>

#include <memory>

namespace {

using ProjectFixture::field;

const char *const mailUser = "notify@zido.test";
const char *const mailPassword = "Mail-Pa55-never-logged";
const int ruleId = 12;        // on Reminders (3), through the account
const int unknownRuleId = 14; // on Calls (4), through an account that is not set up
const int noAtRuleId = 15;    // on Visits (5), through an account without "@"
// Contact 4: an address that holds place-holders of QString::arg.
const char *const placeHolderAddress = "sales%1dept%5@example.org";

QJsonArray reminderFields()
{
    return {field(1, 1, "Title"),   field(2, 3, "Date"),  field(3, 5, "Time"),
            field(4, 1, "Subject"), field(5, 1, "Body"),  field(6, 10, "Recipient", {{"oid", 2}}),
            field(7, 1, "Done"),    field(8, 1, "Result")};
}

QJsonObject rule(int id, int oid, const QString &account)
{
    return {{"t", 6},
            {"id", id},
            {"n", "Notify"},
            {"oid", oid},
            {"emailServer", account},
            {"recipientFid", 6},
            {"emailFid", 2},
            {"subjectFid", 4},
            {"bodyFid", 5},
            {"doneFid", 7},
            {"doneValue", "sent"},
            {"dateFid", 2},
            {"timeFid", 3},
            {"resultFid", 8}};
}

// 1 Users; 2 Contacts (Name, Email); 3 Reminders, 4 Calls, 5 Visits: the same fields, each with
// one rule (that of Reminders through `account`).
QByteArray structureJson(const QString &account = mailUser)
{
    const QJsonArray users{field(1, 1, "Login", {{"sub", 1}}),
                           field(2, 1, "Password", {{"sub", 6}})};
    const QJsonArray contacts{field(1, 1, "Name"), field(2, 1, "Email")};
    const QJsonObject root{
        {"ver", "6.0"},
        {"OO",
         QJsonObject{{"seq", "1,2,3,4,5"},
                     {"OL", QJsonArray{ProjectFixture::object(1, "Users", users),
                                       ProjectFixture::object(2, "Contacts", contacts),
                                       ProjectFixture::object(3, "Reminders", reminderFields()),
                                       ProjectFixture::object(4, "Calls", reminderFields()),
                                       ProjectFixture::object(5, "Visits", reminderFields())}}}},
        {"VF", QJsonArray{rule(ruleId, 3, account), rule(unknownRuleId, 4, "missing@zido.test"),
                          rule(noAtRuleId, 5, "localmailer")}}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

QStringList databaseStatements()
{
    QStringList list{"CREATE TABLE t1 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, f2 TEXT)",
                     "CREATE TABLE t2 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, f2 TEXT)",
                     "INSERT INTO t1 (f1, f2) VALUES ('admin', 'a'), ('clerk', 'c')",
                     "INSERT INTO t2 (f1, f2) VALUES ('Ann', 'ann@zido.test'), "
                     "('Bob', 'bob@zido.test'), ('Refused', 'refused@zido.test'), "
                     "('Percent', '" +
                         QString(placeHolderAddress) + "')"};
    for (int table = 3; table <= 5; ++table)
        list << QStringLiteral("CREATE TABLE t%1 (f0 INTEGER PRIMARY KEY AUTOINCREMENT, f1 TEXT, "
                               "f2 TEXT, f3 TEXT, f4 TEXT, f5 TEXT, f6 TEXT, f7 TEXT, f8 TEXT)")
                    .arg(table);
    return list;
}

QDateTime at(const QString &hhmmss, int dayOffset = 0)
{
    return QDateTime(QDate(2026, 3, 10).addDays(dayOffset), QTime::fromString(hhmmss, "HH:mm:ss"));
}

// The schedule's key of a stored time of today.
QDateTime minute(const QString &hhmm, int dayOffset = 0)
{
    return QDateTime(Clock::today().addDays(dayOffset), QTime::fromString(hhmm, "HHmm"));
}

QString headerValue(const QJsonObject &parsed, const QString &name)
{
    for (const QJsonValue &pair : parsed.value("headers").toArray())
        if (pair.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
            return pair.toArray().at(1).toString();
    return QString();
}

// In the tests of a stop during a send: how long the stop may wait for the cancelled send, and
// the SMTP client's waits (and the stand-in sends' own bounds), far longer. A stop that returns
// without abandoning the send (MailWorker::abandonedRunning() 0) has seen it end before the
// send's own waits could, so by its cancel, however busy the machine; neither bound is reached
// when the cancel works.
constexpr int stopGuardMs = 20000;
constexpr int sendWaitMs = 60000;

} // namespace

class tst_emailnotifications : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void scheduledByRebuild_data();
    void scheduledByRebuild();
    void sentAtItsMinuteNewestFirst();
    void minutesWithoutTickAreSent();
    void accountProblemsSendNothing_data();
    void accountProblemsSendNothing();
    void refusedRecipientStaysOpen();
    void requestSendsNow_data();
    void requestSendsNow();
    void securityAndLogin_data();
    void securityAndLogin();
    void securityOverTheWire_data();
    void securityOverTheWire();
    void insertedOverDtlsIsSentAndViewerTold();
    void passwordNeverLogged();
    void sentOnItsOwnDate_data();
    void sentOnItsOwnDate();
    void failedSendRetriedWhenTransient_data();
    void failedSendRetriedWhenTransient();
    void retrySucceedsOnceTheServerIsBack();
    void burstBeyondTheQueueAllSent();
    void timeOutAfterTheFinalDotRetried();
    void clientsServedWhileSendWaits_data();
    void clientsServedWhileSendWaits();
    void sentOnceWhenRebuiltDuringItsSend();
    void failureNamesAccountServerAndCause_data();
    void failureNamesAccountServerAndCause();
    void mailNowRetriedAfterAFailureThatMayPass_data();
    void mailNowRetriedAfterAFailureThatMayPass();
    void failureTextInTheManagersLanguage_data();
    void failureTextInTheManagersLanguage();
    void stopLeavesAStuckSendsRecordOpen();
    void sendEndingDuringTheStop_data();
    void sendEndingDuringTheStop();

private:
    bool loadWith(quint16 port, int enc = 0, const QString &host = "127.0.0.1",
                  const QString &password = mailPassword, bool logOn = true,
                  const QString &accountAddress = mailUser);
    int insert(int table, const QString &time, int recipient = 1, const QString &done = "open",
               int dayOffset = 0, const QString &subject = "Subject", const QString &body = "Body");
    QString column(int table, int recordId, int fieldId);
    int rcptCount(const SmtpPeer &peer) const;
    QString logText() const;
    // Waits (bounded) until every e-mail handed to the mail worker has its outcome written.
    bool settled();
    // The done and result fields of a Reminders record as a stopped server left them in the
    // project's database ("<null>" for NULL; empty when it cannot be read).
    QStringList storedOutcome(const QString &project, int recordId) const;

    LoadedServer f;
    std::unique_ptr<SmtpPeer> smtp;
    QString missing;
    QString projectName;
    int loads = 0;
};

void tst_emailnotifications::initTestCase()
{
    QVERIFY(f.prepare());
    missing = SmtpPeer::aiosmtpdMissing();
    CSmtp::setExtraTrustedCaFile((SmtpPeer::fixtureDir() + "/ca.crt").toStdString());
    CSmtp::setWaitCapMs(10000);
    if (missing.isEmpty()) {
        smtp = std::make_unique<SmtpPeer>();
        QVERIFY2(smtp->startReal("plain", {"LOGIN", "PLAIN"}, mailUser, mailPassword, "localhost",
                                 {"--refuse", "refused@zido.test"}),
                 qPrintable(smtp->errors()));
    }
}

void tst_emailnotifications::init()
{
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    Clock::setNow(at("08:00:00"));
    QVERIFY(loadWith(smtp->port()));
}

void tst_emailnotifications::cleanup()
{
    f.stop();
    Clock::reset();
    CSmtp::setWaitCapMs(10000);
    MailWorker::setStopBound(0);
}

void tst_emailnotifications::cleanupTestCase()
{
    f.stop();
    smtp.reset();
}

bool tst_emailnotifications::loadWith(quint16 port, int enc, const QString &host,
                                      const QString &password, bool logOn,
                                      const QString &accountAddress)
{
    emailAccount account;
    account.email = accountAddress;
    account.sender = "Zido notices";
    account.smtp = host;
    account.enc = enc;
    account.password = password;
    account.port = port;
    emailAccount noAt = account;
    noAt.email = "localmailer";
    f.settings.emailAccounts = {account, noAt};
    f.settings.log = logOn;
    // A fresh project each time: its database is written anew.
    projectName = QStringLiteral("Mailing%1").arg(++loads);
    return f.load(projectName, structureJson(accountAddress), databaseStatements());
}

int tst_emailnotifications::insert(int table, const QString &time, int recipient,
                                   const QString &done, int dayOffset, const QString &subject,
                                   const QString &body)
{
    QSqlQuery q(f.server->database());
    if (!q.prepare(QStringLiteral("INSERT INTO t%1 (f1, f2, f3, f4, f5, f6, f7) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?)")
                       .arg(table)))
        return -1;
    q.addBindValue(QStringLiteral("Title %1").arg(time));
    q.addBindValue(QString::number(Clock::today().addDays(dayOffset).toJulianDay()));
    q.addBindValue(time);
    q.addBindValue(subject);
    q.addBindValue(body);
    q.addBindValue(QString::number(recipient));
    q.addBindValue(done.isNull() ? QVariant(QVariant::String) : QVariant(done));
    if (!q.exec())
        return -1;
    return q.lastInsertId().toInt();
}

QString tst_emailnotifications::column(int table, int recordId, int fieldId)
{
    QSqlQuery q(f.server->database());
    if (!q.exec(QStringLiteral("SELECT f%1 FROM t%2 WHERE f0 = %3")
                    .arg(fieldId)
                    .arg(table)
                    .arg(recordId)) ||
        !q.next())
        return "<no row>";
    return q.value(0).isNull() ? QStringLiteral("<null>") : q.value(0).toString();
}

int tst_emailnotifications::rcptCount(const SmtpPeer &peer) const
{
    return peer.commands().count("RCPT");
}

bool tst_emailnotifications::settled()
{
    return QTest::qWaitFor(
        [this] { return f.server && f.server->emailNotifications().sending() == 0; }, 15000);
}

QStringList tst_emailnotifications::storedOutcome(const QString &project, int recordId) const
{
    const QString connection = QStringLiteral("stored-outcome");
    QStringList fields;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("KSQLITE"), connection);
        db.setDatabaseName(
            QDir(f.projectsRoot()).filePath(project + QStringLiteral("/Zodi6_0.kdb")));
        QSqlQuery q(db);
        if (db.open() &&
            q.exec(QStringLiteral("SELECT f7, f8 FROM t3 WHERE f0 = %1").arg(recordId)) && q.next())
            for (int i = 0; i < 2; ++i)
                fields << (q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString());
    }
    QSqlDatabase::removeDatabase(connection);
    return fields;
}

QString tst_emailnotifications::logText() const
{
    QFile file(Logger::logFilePath(projectName));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// ---- The schedule ------------------------------------------------------------------------------

void tst_emailnotifications::scheduledByRebuild_data()
{
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("done");
    QTest::addColumn<int>("dayOffset");
    QTest::addColumn<QString>("rebuildAt");
    QTest::addColumn<bool>("scheduled");
    QTest::newRow("a second ahead") << "0930"
                                    << "open" << 0 << "09:29:59" << true;
    QTest::newRow("at its minute") << "0930"
                                   << "open" << 0 << "09:30:00" << true;
    QTest::newRow("a second past") << "0930"
                                   << "open" << 0 << "09:30:01" << false;
    QTest::newRow("three digits") << "930"
                                  << "open" << 0 << "08:00:00" << false;
    QTest::newRow("done value") << "0930"
                                << "sent" << 0 << "08:00:00" << false;
    QTest::newRow("done field empty (NULL)") << "0930" << QString() << 0 << "08:00:00" << false;
    QTest::newRow("tomorrow") << "0930"
                              << "open" << 1 << "08:00:00" << false;
    QTest::newRow("yesterday") << "0930"
                               << "open" << -1 << "08:00:00" << false;
}

void tst_emailnotifications::scheduledByRebuild()
{
    QFETCH(QString, time);
    QFETCH(QString, done);
    QFETCH(int, dayOffset);
    QFETCH(QString, rebuildAt);
    QFETCH(bool, scheduled);
    const int id = insert(3, time, 1, done, dayOffset);
    QVERIFY(id > 0);
    Clock::setNow(at(rebuildAt));
    f.server->checkEmailNotifications();
    EmailNotifications &mail = f.server->emailNotifications();
    QCOMPARE(mail.scheduled().contains(minute(time), {ruleId, id}), scheduled);
    QCOMPARE(mail.scheduledObjects(), (QList<int>{3, 4, 5}));
    QVERIFY(mail.timerRunning());
    // The rebuild of the one object after a write gives the same answer.
    f.server->UpdateEmailNotifRecords(3);
    QCOMPARE(mail.scheduled().contains(minute(time), {ruleId, id}), scheduled);
    QCOMPARE(mail.scheduled().size(), scheduled ? 1 : 0);
}

// ---- Sending -----------------------------------------------------------------------------------

void tst_emailnotifications::sentAtItsMinuteNewestFirst()
{
    const int first =
        insert(3, "0930", 1, "open", 0, "Первое напоминание", "Line one\n\nLine three");
    const int second = insert(3, "0930", 2, "open", 0, "Second", "Only line");
    Clock::setNow(at("09:29:00"));
    f.server->checkEmailNotifications();
    const int before = smtp->messages().size();

    Clock::setNow(at("09:29:40"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QCOMPARE(smtp->messages().size(), before);

    Clock::setNow(at("09:30:10"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    const QList<QJsonObject> messages = smtp->messages().mid(before);
    QCOMPARE(messages.size(), 2);
    // The record added last goes first.
    QCOMPARE(messages[0].value("meta").toObject().value("rcpt_tos").toArray(),
             QJsonArray{"bob@zido.test"});
    QCOMPARE(messages[1].value("meta").toObject().value("rcpt_tos").toArray(),
             QJsonArray{"ann@zido.test"});
    QCOMPARE(messages[1].value("meta").toObject().value("mail_from").toString(), QString(mailUser));
    QCOMPARE(messages[1].value("meta").toObject().value("login").toString(), QString(mailUser));
    const QJsonObject parsed = SmtpPeer::parseMail(messages[1].value("eml").toString());
    QCOMPARE(headerValue(parsed, "Subject"), QString::fromUtf8("Первое напоминание"));
    QCOMPARE(parsed.value("text").toString().replace("\r\n", "\n").trimmed(),
             QStringLiteral("Line one\n\nLine three"));

    for (int id : {first, second}) {
        QCOMPARE(column(3, id, 7), QStringLiteral("sent"));
        const QString result = column(3, id, 8);
        QVERIFY2(result.contains(QString::fromUtf8(" \u2014 250 ")), qPrintable(result));
    }
    QVERIFY(f.server->emailNotifications().scheduled().isEmpty());

    // The next tick of the same minute sends nothing again.
    Clock::setNow(at("09:30:40"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QCOMPARE(smtp->messages().size(), before + 2);
}

void tst_emailnotifications::minutesWithoutTickAreSent()
{
    const int early = insert(3, "0930", 1);
    const int late = insert(3, "0931", 2);
    Clock::setNow(at("09:29:50"));
    f.server->checkEmailNotifications();
    const int before = smtp->messages().size();
    // The thread was busy: the first tick comes two minutes later.
    Clock::setNow(at("09:32:10"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    const QList<QJsonObject> messages = smtp->messages().mid(before);
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0].value("meta").toObject().value("rcpt_tos").toArray(),
             QJsonArray{"ann@zido.test"});
    QCOMPARE(column(3, early, 7), QStringLiteral("sent"));
    QCOMPARE(column(3, late, 7), QStringLiteral("sent"));
}

void tst_emailnotifications::accountProblemsSendNothing_data()
{
    QTest::addColumn<int>("table");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("monitor");
    QTest::newRow("unknown account")
        << 4 << "email acc not found: missing@zido.test"
        << "not sent: no e-mail account has the address missing@zido.test";
    // Named by its name (the sender's), the address that is not one beside it.
    QTest::newRow("account without @")
        << 5
        << "not sent: the address localmailer of the account Zido notices is not an e-mail "
           "address"
        << "not sent: the address localmailer of the account Zido notices is not an e-mail "
           "address";
}

void tst_emailnotifications::accountProblemsSendNothing()
{
    QFETCH(int, table);
    QFETCH(QString, logLine);
    QFETCH(QString, monitor);
    // With the "log" setting off: a failure is in the text log all the same.
    QVERIFY(loadWith(smtp->port(), 0, "127.0.0.1", mailPassword, false));
    const int a = insert(table, "1000", 1);
    const int b = insert(table, "1000", 2);
    QSignalSpy monitored(f.server, &DBManager::AddMonitorRecord);
    Clock::setNow(at("09:59:30"));
    f.server->checkEmailNotifications();
    QCOMPARE(f.server->emailNotifications().scheduled().size(), 2);
    const int before = smtp->messages().size();
    const int logBefore = logText().count("email acc not found");
    Clock::setNow(at("10:00:05"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QCOMPARE(smtp->messages().size(), before);
    QCOMPARE(logText().count("email acc not found") - logBefore, table == 4 ? 2 : 0);
    QCOMPARE(logText().count(logLine), 2);
    for (int id : {a, b}) {
        QCOMPARE(column(table, id, 7), QStringLiteral("open"));
        QCOMPARE(column(table, id, 8), QStringLiteral("<null>"));
    }
    // The window's monitor tells each record apart.
    QCOMPARE(monitored.size(), 2);
    for (int k = 0; k < 2; ++k) {
        const QString event = monitored.at(k).at(1).value<monitorRecord>().event;
        QVERIFY2(event.contains(monitor), qPrintable(event));
        QVERIFY2(event.startsWith(QStringLiteral("E-mail of record %1 ").arg(k == 0 ? b : a)),
                 qPrintable(event));
    }
}

void tst_emailnotifications::refusedRecipientStaysOpen()
{
    const int id = insert(3, "0930", 3);
    Clock::setNow(at("09:29:30"));
    f.server->checkEmailNotifications();
    const int rcptBefore = rcptCount(*smtp);
    const int before = smtp->messages().size();

    Clock::setNow(at("09:30:02"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QTRY_COMPARE_WITH_TIMEOUT(rcptCount(*smtp), rcptBefore + 1, 3000);
    QCOMPARE(smtp->messages().size(), before);
    QCOMPARE(column(3, id, 7), QStringLiteral("open"));
    const QString result = column(3, id, 8);
    QVERIFY2(result.contains(QString::fromUtf8(" \u2014 E-mail to refused@zido.test not sent: ")),
             qPrintable(result));
    QVERIFY2(result.contains("the server refused the recipient: 550 5.1.1"), qPrintable(result));
    QVERIFY(result.contains("Recipient address rejected; not tried again"));

    // Neither the next tick of the minute nor a rebuild after the write tries it again...
    Clock::setNow(at("09:30:32"));
    f.server->UpdateEmailNotifRecords(3);
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    f.server->checkEmailNotifications();
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QTest::qWait(100);
    QCOMPARE(rcptCount(*smtp), rcptBefore + 1);
    // ... but the open record can be sent again on request.
    f.server->sendEmailNow(QStringLiteral("%1||;%2").arg(ruleId).arg(id));
    QTRY_COMPARE_WITH_TIMEOUT(rcptCount(*smtp), rcptBefore + 2, 3000);
}

void tst_emailnotifications::requestSendsNow_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("sends");
    QTest::newRow("form and record") << "%1||;%2" << true;
    QTest::newRow("empty parts dropped") << "||;%1||;||;%2||;" << true;
    QTest::newRow("one part") << "%1" << false;
    QTest::newRow("three parts") << "%1||;%2||;1" << false;
    QTest::newRow("not numbers") << "x||;y" << false;
}

void tst_emailnotifications::requestSendsNow()
{
    QFETCH(QString, text);
    QFETCH(bool, sends);
    const int id = insert(3, "1100", 2);
    Clock::setNow(at("09:00:00"));
    f.server->checkEmailNotifications();
    QCOMPARE(f.server->emailNotifications().scheduled().size(), 1);
    const int before = smtp->messages().size();
    const QString payload = text.contains("%2") ? text.arg(ruleId).arg(id)
                                                : (text.contains("%1") ? text.arg(ruleId) : text);
    f.server->processRequest(2, false, 45, 7, payload.toUtf8());
    QVERIFY(settled());
    QCOMPARE(smtp->messages().size(), before + (sends ? 1 : 0));
    QCOMPARE(column(3, id, 7), sends ? QStringLiteral("sent") : QStringLiteral("open"));
    // Sent now, it has left its later minute.
    QCOMPARE(f.server->emailNotifications().scheduled().size(), sends ? 0 : 1);
    Clock::setNow(at("11:00:05"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QCOMPARE(smtp->messages().size(), before + 1);
}

void tst_emailnotifications::securityAndLogin_data()
{
    QTest::addColumn<int>("enc");
    QTest::addColumn<int>("security");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("login");
    QTest::newRow("enc 0 plain") << 0 << 0 << "127.0.0.1"
                                 << "me@zido.test";
    QTest::newRow("enc 1 TLS from the first byte") << 1 << 2 << "smtp.gmail.com"
                                                   << "me";
    QTest::newRow("enc 2 STARTTLS") << 2 << 1 << "smtp.yandex.ru"
                                    << "me";
    QTest::newRow("enc 3 plain") << 3 << 0 << "SMTP.GMAIL.COM"
                                 << "me@zido.test";
    QTest::newRow("gmail inside the name") << 0 << 0 << "mx.gmail.example"
                                           << "me";
}

void tst_emailnotifications::securityAndLogin()
{
    QFETCH(int, enc);
    QFETCH(int, security);
    QFETCH(QString, host);
    QFETCH(QString, login);
    emailAccount account;
    account.email = "me@zido.test";
    account.smtp = host;
    account.enc = enc;
    QCOMPARE(EmailNotifications::securityTypeFor(enc), security);
    QCOMPARE(EmailNotifications::loginFor(account), login);
}

void tst_emailnotifications::securityOverTheWire_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("enc");
    QTest::addColumn<QString>("host");
    QTest::newRow("enc 1 on a TLS server") << "tls" << 1 << "127.0.0.1";
    QTest::newRow("enc 2 on a STARTTLS server") << "starttls" << 2 << "localhost";
}

void tst_emailnotifications::securityOverTheWire()
{
    QFETCH(QString, mode);
    QFETCH(int, enc);
    QFETCH(QString, host);
    SmtpPeer secure;
    QVERIFY2(secure.startReal(mode, {"LOGIN"}, mailUser, mailPassword),
             qPrintable(secure.errors()));
    f.stop();
    QVERIFY(loadWith(secure.port(), enc, host));
    const int id = insert(3, "0930", 1);
    Clock::setNow(at("09:29:30"));
    f.server->checkEmailNotifications();
    Clock::setNow(at("09:30:00"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QCOMPARE(column(3, id, 7), QStringLiteral("sent"));
    const QList<QJsonObject> messages = secure.messages();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].value("meta").toObject().value("tls").toBool(), true);
    QCOMPARE(messages[0].value("meta").toObject().value("login").toString(), QString(mailUser));
}

// ---- End to end
// ----------------------------------------------------------------------------------

void tst_emailnotifications::insertedOverDtlsIsSentAndViewerTold()
{
    QVERIFY(f.serve());
    DtlsTestClient writer;
    DtlsTestClient viewer;
    ClientSession::Answer answer;
    QVERIFY(writer.connectAndWait(f.server->datagramPort()));
    QVERIFY(writer.login(ClientSession::loginRequest("admin", "a", "6.0.6", "PC-A"), answer));
    QCOMPARE(answer.code, qint8(2));
    QVERIFY(viewer.connectAndWait(f.server->datagramPort()));
    QVERIFY(viewer.login(ClientSession::loginRequest("clerk", "c", "6.0.6", "PC-B"), answer));
    QCOMPARE(answer.code, qint8(2));
    quint8 pn = viewer.sendRequest(4, "3||;L||;0||;||;||;||;");
    QVERIFY(viewer.waitAnswer(4, pn, answer));

    Clock::setNow(at("09:29:30"));
    const QString day = QString::number(Clock::today().toJulianDay());
    const QByteArray insert = QStringLiteral("3||;t3||;1||,Call Ann||:2||,%1||:3||,0930||:"
                                             "4||,Call back||:5||,About the order||:6||,1||:"
                                             "7||,open||;||;Call Ann")
                                  .arg(day)
                                  .toUtf8();
    pn = writer.sendRequest(9, insert);
    QVERIFY(writer.waitAnswer(9, pn, answer));
    const int id = answer.payload.toInt();
    QVERIFY(id > 0);
    QVERIFY(f.server->emailNotifications().scheduled().contains(minute("0930"), {ruleId, id}));

    const int before = smtp->messages().size();
    const int seen = viewer.count(23);
    Clock::setNow(at("09:30:03"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    const QList<QJsonObject> messages = smtp->messages().mid(before);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages[0].value("meta").toObject().value("rcpt_tos").toArray(),
             QJsonArray{"ann@zido.test"});
    const QJsonObject parsed = SmtpPeer::parseMail(messages[0].value("eml").toString());
    QCOMPARE(headerValue(parsed, "Subject"), QStringLiteral("Call back"));
    QVERIFY(headerValue(parsed, "From").contains(mailUser));
    QCOMPARE(parsed.value("text").toString().trimmed(), QStringLiteral("About the order"));
    QCOMPARE(column(3, id, 7), QStringLiteral("sent"));

    // Both clients view or wrote the object; only the viewer is subscribed to it.
    QVERIFY(DtlsTestClient::waitFor([&] { return viewer.count(23) > seen; }));
    ClientSession::Answer notice;
    QVERIFY(viewer.waitAnswer(23, 0, notice, 5000, viewer.answers.size() - 1));
    const QJsonObject json = QJsonDocument::fromJson(notice.payload).object();
    QCOMPARE(json.value("action").toString(), QStringLiteral("10"));
    QCOMPARE(json.value("objId").toString(), QStringLiteral("3"));
    QCOMPARE(json.value("recKey").toString(), QStringLiteral("Call Ann"));
    QCOMPARE(json.value("user").toString(), QStringLiteral("Zido manager 6.0.6"));
    QCOMPARE(json.value("time").toString(), QStringLiteral("09:30:03"));
}

void tst_emailnotifications::passwordNeverLogged()
{
    // A send that succeeds and one that fails, with the "log" setting on.
    insert(3, "0930", 1);
    insert(3, "0930", 3);
    Clock::setNow(at("09:29:30"));
    f.server->checkEmailNotifications();
    Clock::setNow(at("09:30:00"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QVERIFY(logText().contains("SEND MAIL TO ann@zido.test via 127.0.0.1/"));
    f.stop();
    // Every file of the program folder: text logs, the project's data log, its database.
    int files = 0;
    QDirIterator it(f.dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(!file.readAll().contains(mailPassword), qPrintable(file.fileName()));
        ++files;
    }
    QVERIFY(files > 2);
}

// ---- Dates, retries and the worker
// ----------------------------------------------------------------

void tst_emailnotifications::sentOnItsOwnDate_data()
{
    // Reminders at 23:59 of the first day, 23:59 and 00:00 of the second; ticks at 23:58:30 and
    // on the second day, the window's midnight rebuild (or none) between them. The first day's
    // 23:59 goes out with the late tick (its minute had no tick of its own), the second day's
    // 00:00 with it, the second day's 23:59 only in its own minute.
    QTest::addColumn<QString>("midnightRebuild"); // time on the second day, or empty
    QTest::addColumn<QString>("secondTick");      // on the second day
    QTest::newRow("ticks only") << ""
                                << "00:00:30";
    QTest::newRow("midnight rebuild first") << "00:00:00"
                                            << "00:00:30";
    QTest::newRow("midnight rebuild late") << "00:00:20"
                                           << "00:00:30";
    QTest::newRow("rebuild a minute late") << "00:01:10"
                                           << "00:01:30";
    QTest::newRow("clock stepped to noon") << ""
                                           << "12:00:00";
}

void tst_emailnotifications::sentOnItsOwnDate()
{
    QFETCH(QString, midnightRebuild);
    QFETCH(QString, secondTick);
    const int oldDay = insert(3, "2359", 1, "open", 0, "Old day");
    const int newDay = insert(3, "2359", 2, "open", 1, "New day, late");
    const int newMidnight = insert(3, "0000", 2, "open", 1, "New day, midnight");
    Clock::setNow(at("23:58:00"));
    f.server->checkEmailNotifications();
    Clock::setNow(at("23:58:30"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    if (!midnightRebuild.isEmpty()) {
        Clock::setNow(at(midnightRebuild, 1));
        f.server->checkEmailNotifications();
    }
    Clock::setNow(at(secondTick, 1));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QCOMPARE(column(3, oldDay, 7), QStringLiteral("sent"));
    QCOMPARE(column(3, newMidnight, 7), QStringLiteral("sent"));
    // The second day's 23:59 waits for its own minute.
    QCOMPARE(column(3, newDay, 7), QStringLiteral("open"));
    EmailNotifications &mail = f.server->emailNotifications();
    QVERIFY(mail.scheduled().contains(QDateTime(at("23:59:00", 1)), {ruleId, newDay}));
    QCOMPARE(mail.scheduled().size(), 1);
    Clock::setNow(at("23:59:10", 1));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QCOMPARE(column(3, newDay, 7), QStringLiteral("sent"));
}

void tst_emailnotifications::failedSendRetriedWhenTransient_data()
{
    QTest::addColumn<QStringList>("sinkOptions");
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("retried");
    QTest::newRow("recipient refused (5xx)")
        << QStringList{"-f", "RCPT"} << "the server refused the recipient: 500 5.3.0" << false;
    QTest::newRow("recipient deferred (4xx)")
        << QStringList{"-r", "RCPT"} << "the server refused the recipient: 450 4.3.0" << true;
    QTest::newRow("dropped after RCPT")
        << QStringList{"-q", "RCPT"} << "the server closed the connection" << true;
    QTest::newRow("dropped after the final dot")
        << QStringList{"-q", "."}
        << "the server closed the connection, after the end of the message: delivery unknown"
        << true;
}

void tst_emailnotifications::failedSendRetriedWhenTransient()
{
    QFETCH(QStringList, sinkOptions);
    QFETCH(QString, result);
    QFETCH(bool, retried);
    if (!SmtpSink::missing().isEmpty())
        QSKIP(qPrintable(SmtpSink::missing()));
    SmtpSink sink;
    QVERIFY2(sink.start(sinkOptions), qPrintable(sink.errors()));
    f.stop();
    QVERIFY(loadWith(sink.port()));
    const int id = insert(3, "0930", 1);
    const EmailNotifications::Entry entry(ruleId, id);
    EmailNotifications &mail = f.server->emailNotifications();
    Clock::setNow(at("09:29:30"));
    f.server->checkEmailNotifications();

    QDateTime now = at("09:30:05");
    // The first try, then one after each gap; the result shows the last attempt.
    for (int attempt = 1; attempt <= EmailNotifications::maxAttempts; ++attempt) {
        Clock::setNow(now);
        f.server->timerEmailTimeout();
        QVERIFY(settled());
        const QString text = column(3, id, 8);
        QVERIFY2(text.contains(QStringLiteral("port %1: ").arg(sink.port()) + result),
                 qPrintable(text));
        const bool last = !retried || attempt == EmailNotifications::maxAttempts;
        QVERIFY2(text.endsWith(
                     last ? QStringLiteral("; not tried again")
                          : QStringLiteral("; tried again at ") +
                                now.addSecs(60 * EmailNotifications::retryDelayMinutes(attempt))
                                    .toString("HH:mm")),
                 qPrintable(text));
        // No reply that succeeded is named (the port, chosen by the system, may hold "354").
        const QString said = QString(text).remove(QStringLiteral("port %1: ").arg(sink.port()));
        QVERIFY2(!said.contains(" Ok") && !said.contains("354"), qPrintable(text));
        QCOMPARE(column(3, id, 7), QStringLiteral("open"));
        if (!retried || attempt == EmailNotifications::maxAttempts) {
            QVERIFY(!mail.retryAt(entry).isValid());
            break;
        }
        const QDateTime due = now.addSecs(60 * EmailNotifications::retryDelayMinutes(attempt));
        QCOMPARE(mail.retryAt(entry), due);
        QCOMPARE(mail.retryAttempt(entry), attempt + 1);
        // Nothing before its time.
        Clock::setNow(due.addSecs(-20));
        f.server->timerEmailTimeout();
        QCOMPARE(mail.sending(), 0);
        now = due.addSecs(10);
    }
    QCOMPARE(EmailNotifications::retryDelayMinutes(1), 1);
    QCOMPARE(EmailNotifications::retryDelayMinutes(2), 5);
    QCOMPARE(EmailNotifications::retryDelayMinutes(3), 15);
}

void tst_emailnotifications::retrySucceedsOnceTheServerIsBack()
{
    // A port where nothing listens yet.
    const quint16 port = freeLoopbackPort();
    QVERIFY(port != 0);
    f.stop();
    QVERIFY(loadWith(port));
    const int id = insert(3, "0930", 1);
    const int late = insert(3, "2355", 1);
    EmailNotifications &mail = f.server->emailNotifications();
    Clock::setNow(at("09:29:30"));
    f.server->checkEmailNotifications();
    Clock::setNow(at("09:30:05"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QVERIFY2(column(3, id, 8).contains(QStringLiteral("port %1: connection refused").arg(port)),
             qPrintable(column(3, id, 8)));
    QCOMPARE(mail.retryAt({ruleId, id}), at("09:31:05"));

    SmtpPeer peer;
    QVERIFY(peer.startFake(
        SmtpPeer::script(SmtpPeer::acceptingSteps("back.zido.test", "250 2.0.0 queued as 7\r\n")),
        port));
    Clock::setNow(at("09:31:10"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QCOMPARE(column(3, id, 7), QStringLiteral("sent"));
    QVERIFY2(column(3, id, 8).contains(QString::fromUtf8(" \u2014 250 2.0.0 queued as 7")),
             qPrintable(column(3, id, 8)));
    QVERIFY(!mail.retryAt({ruleId, id}).isValid());

    // A retry never crosses midnight: the 23:55 record's next try would fall on the next day.
    Clock::setNow(at("23:55:05"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QVERIFY(mail.retryAt({ruleId, late}).isValid()); // 23:56, still today
    Clock::setNow(at("23:56:10"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QVERIFY(!mail.retryAt({ruleId, late}).isValid()); // 5 minutes on is tomorrow
    QCOMPARE(column(3, late, 7), QStringLiteral("open"));
}

// More reminders in one minute than the mail thread takes: the ones its full queue refuses wait
// for the next tick as they are, without a failed try written or a retry used, and all go out.
void tst_emailnotifications::burstBeyondTheQueueAllSent()
{
    const int refused = 6;
    const int count = MailWorker::queueLimit + 1 + refused; // one in the thread, the rest queued
    QList<int> ids;
    for (int i = 0; i < count; ++i)
        ids.append(insert(3, "0930", 1 + i % 2, "open", 0, QStringLiteral("Burst %1").arg(i)));
    Clock::setNow(at("09:29:30"));
    f.server->checkEmailNotifications();
    const int before = smtp->messages().size();
    EmailNotifications &mail = f.server->emailNotifications();

    Clock::setNow(at("09:30:05"));
    f.server->timerEmailTimeout();
    QCOMPARE(mail.deferredCount(), refused);
    QVERIFY(QTest::qWaitFor([&] { return mail.sending() == 0; }, 60000));
    int open = 0;
    for (int id : ids) {
        if (column(3, id, 7) == QLatin1String("sent"))
            continue;
        ++open;
        QCOMPARE(column(3, id, 8), QStringLiteral("<null>"));
        QVERIFY(!mail.retryAt({ruleId, id}).isValid());
    }
    QCOMPARE(open, refused);
    QCOMPARE(smtp->messages().size(), before + count - refused);

    // The next tick, before any retry would be due, sends them.
    Clock::setNow(at("09:30:35"));
    f.server->timerEmailTimeout();
    QCOMPARE(mail.deferredCount(), 0);
    QVERIFY(settled());
    for (int id : ids)
        QCOMPARE(column(3, id, 7), QStringLiteral("sent"));
    QCOMPARE(smtp->messages().size(), before + count);
}

// No reply to the end of the message: the server may have taken it. The result says so and the
// retry stays.
void tst_emailnotifications::timeOutAfterTheFinalDotRetried()
{
    SmtpPeer peer;
    QJsonArray steps = SmtpPeer::stepsToTheFinalDot("slow.zido.test");
    steps.append(QJsonObject{{"drain", 1}});
    QVERIFY(peer.startFake(SmtpPeer::script(steps)));
    CSmtp::setWaitCapMs(500);
    f.stop();
    QVERIFY(loadWith(peer.port()));
    const int id = insert(3, "0930", 1);
    Clock::setNow(at("09:29:30"));
    f.server->checkEmailNotifications();
    Clock::setNow(at("09:30:05"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    const QString result = column(3, id, 8);
    QVERIFY2(result.contains(QStringLiteral("port %1: the server did not answer in time, after the "
                                            "end of the message: delivery unknown")
                                 .arg(peer.port())),
             qPrintable(result));
    QCOMPARE(column(3, id, 7), QStringLiteral("open"));
    EmailNotifications &mail = f.server->emailNotifications();
    QCOMPARE(mail.retryAt({ruleId, id}), at("09:31:05"));
    QCOMPARE(mail.retryAttempt({ruleId, id}), 2);
}

void tst_emailnotifications::clientsServedWhileSendWaits_data()
{
    QTest::addColumn<bool>("lookupHangs");
    QTest::newRow("SMTP server silent") << false;
    QTest::newRow("name lookup of the SMTP host hangs") << true;
}

void tst_emailnotifications::clientsServedWhileSendWaits()
{
    QFETCH(bool, lookupHangs);
    // An SMTP server that takes the connection and never says a word, or a name server that
    // never answers.
    SmtpPeer silent;
    QVERIFY(silent.startFake(
        QJsonDocument(QJsonArray{QJsonObject{{"drain", 1}}}).toJson(QJsonDocument::Compact)));
    std::unique_ptr<HangingLookup> lookup;
    if (lookupHangs)
        lookup = std::make_unique<HangingLookup>(sendWaitMs);
    CSmtp::setWaitCapMs(sendWaitMs);
    MailWorker::setStopBound(stopGuardMs);
    f.stop();
    QVERIFY(loadWith(silent.port(), 0, lookupHangs ? "mail.hangs.zido.test" : "127.0.0.1"));
    QVERIFY(f.serve());
    const int id = insert(3, "1100", 1);
    DtlsTestClient client;
    ClientSession::Answer answer;
    QVERIFY(client.connectAndWait(f.server->datagramPort()));
    QVERIFY(client.login(ClientSession::loginRequest("admin", "a", "6.0.6", "PC-A"), answer));
    QCOMPARE(answer.code, qint8(2));

    EmailNotifications &mail = f.server->emailNotifications();
    f.server->sendEmailNow(QStringLiteral("%1||;%2").arg(ruleId).arg(id));
    QCOMPARE(mail.sending(), 1);

    quint8 pn = client.sendRequest(4, "3||;L||;0||;||;||;||;");
    QVERIFY(client.waitAnswer(4, pn, answer));
    pn = client.sendRequest(6, QStringLiteral("1||;x||;0||;3||:%1").arg(id).toUtf8());
    QVERIFY(client.waitAnswer(6, pn, answer));
    QVERIFY(f.server->recordLocks().contains(QStringLiteral("3:%1").arg(id)));
    // Both answered while the send still waits for the greeting (or the lookup).
    QCOMPARE(mail.sending(), 1);
    QCOMPARE(column(3, id, 8), QStringLiteral("<null>"));
    if (lookup)
        QTRY_COMPARE(lookup->entered(), 1);

    // Stopping the project cancels the send instead of waiting out the SMTP time-out or the
    // resolver: the send ended within the stop (not abandoned at its bound, far below the
    // send's own waits), and the lookup still hangs.
    f.stop();
    QCOMPARE(MailWorker::abandonedRunning(), 0);
    QVERIFY2(!logText().contains(QStringLiteral("the stop did not wait for it")),
             qPrintable(logText()));
    if (lookup) {
        QCOMPARE(lookup->left(), 0);
        lookup->release();
        QTRY_COMPARE(lookup->left(), 1);
    }
}

// A record sent at once (request 45) while another client's write rebuilds the schedule: the
// rebuild still reads the record as open, since the send's outcome has not come back from the
// worker, and puts it back at its own minute. At that minute it is done and stays unsent.
void tst_emailnotifications::sentOnceWhenRebuiltDuringItsSend()
{
    const int id = insert(3, "1100", 2);
    Clock::setNow(at("09:00:00"));
    f.server->checkEmailNotifications();
    QCOMPARE(f.server->emailNotifications().scheduled().size(), 1);
    const int before = smtp->messages().size();
    f.server->sendEmailNow(QStringLiteral("%1||;%2").arg(ruleId).arg(id));
    f.server->UpdateEmailNotifRecords(3);
    QCOMPARE(f.server->emailNotifications().scheduled().size(), 1);
    QVERIFY(settled());
    QCOMPARE(column(3, id, 7), QStringLiteral("sent"));
    QCOMPARE(smtp->messages().size(), before + 1);
    Clock::setNow(at("11:00:05"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QCOMPARE(smtp->messages().size(), before + 1);
}

// A send that fails tells the user what, where and why, in the record's result, in the monitor
// and in the text log (with the "log" setting off): the recipient, the account, the server and
// its port, the cause in words and what the server said, and whether it is tried again. A
// record sent before (request 45 of a record whose done field holds the done value) no longer
// shows as done.
void tst_emailnotifications::failureNamesAccountServerAndCause_data()
{
    QTest::addColumn<QString>("peer"); // "none", "aiosmtpd", "smtp-sink", "echoing fake"
    QTest::addColumn<QStringList>("sinkOptions");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("enc");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("recipient");
    QTest::addColumn<QString>("cause");
    QTest::addColumn<bool>("retried");
    QTest::addColumn<QString>("account");
    const QString right = mailPassword;
    QTest::newRow("no server on the port")
        << "none" << QStringList() << "127.0.0.1" << 0 << right << 1 << "connection refused" << true
        << QString(mailUser);
    QTest::newRow("no such host") << "none" << QStringList() << "mail.nowhere.zido.test" << 0
                                  << right << 1 << "no such host" << true << QString(mailUser);
    QTest::newRow("wrong password")
        << "aiosmtpd" << QStringList() << "127.0.0.1" << 0 << "Wrong-Pa55-never-logged" << 1
        << "authentication refused: 535 5.7.8" << false << QString(mailUser);
    QTest::newRow("refused recipient")
        << "aiosmtpd" << QStringList() << "127.0.0.1" << 0 << right << 3
        << "the server refused the recipient: 550 5.1.1 <refused@zido.test>" << false
        << QString(mailUser);
    QTest::newRow("server drops the connection")
        << "smtp-sink" << QStringList{"-q", "RCPT"} << "127.0.0.1" << 0 << right << 1
        << "the server closed the connection" << true << QString(mailUser);
    // A server that repeats the credentials it was sent: they never reach the texts.
    QTest::newRow("refusal repeating the credentials")
        << "echoing fake" << QStringList() << "127.0.0.1" << 0 << right << 1
        << "authentication refused: 535 5.7.8 *** refused (password ***)" << false
        << QString(mailUser);
    QTest::newRow("TLS on a plain server")
        << "aiosmtpd" << QStringList() << "127.0.0.1" << 1 << right << 1 << "TLS failed: " << false
        << QString(mailUser);
    // Place-holders of QString::arg in the recipient's address, the account and the server's
    // reply are text like any other: each stands in every text as it came.
    QTest::newRow("place-holders, no server on the port")
        << "none" << QStringList() << "127.0.0.1" << 0 << right << 4 << "connection refused" << true
        << "demo%5@zido.local";
    QTest::newRow("place-holders in the reply too")
        << "place-holder fake" << QStringList() << "127.0.0.1" << 0 << right << 4
        << "authentication refused: 535 5.7.8 %1 refused %5 (%2)" << false << "demo%5@zido.local";
}

void tst_emailnotifications::failureNamesAccountServerAndCause()
{
    QFETCH(QString, peer);
    QFETCH(QStringList, sinkOptions);
    QFETCH(QString, host);
    QFETCH(int, enc);
    QFETCH(QString, password);
    QFETCH(int, recipient);
    QFETCH(QString, cause);
    QFETCH(bool, retried);
    QFETCH(QString, account);
    quint16 port = smtp->port();
    SmtpSink sink;
    RefusingPort refusing;
    if (peer == "smtp-sink") {
        if (!SmtpSink::missing().isEmpty())
            QSKIP(qPrintable(SmtpSink::missing()));
        QVERIFY2(sink.start(sinkOptions), qPrintable(sink.errors()));
        port = sink.port();
    } else if (peer == "none") {
        port = refusing.port();
        QVERIFY(port != 0);
    }
    SmtpPeer echoing;
    if (peer == "echoing fake") {
        const QByteArray plain = QByteArray(mailUser) + '\0' + mailUser + '\0' + mailPassword;
        const auto send = [](const QString &line) {
            return QJsonObject{{"send", QJsonArray{line}}};
        };
        const QJsonObject recv{{"recv", 1}};
        const QJsonArray steps{send("220 echo.zido.test ESMTP\r\n"),
                               recv,
                               send("250-echo.zido.test\r\n250 AUTH PLAIN\r\n"),
                               recv,
                               send(QStringLiteral("535 5.7.8 %1 refused (password %2)\r\n")
                                        .arg(QString::fromLatin1(plain.toBase64()), mailPassword)),
                               recv,
                               send("221 bye\r\n")};
        QVERIFY(echoing.startFake(SmtpPeer::script(steps)));
        port = echoing.port();
    } else if (peer == "place-holder fake") {
        const auto send = [](const QString &line) {
            return QJsonObject{{"send", QJsonArray{line}}};
        };
        const QJsonObject recv{{"recv", 1}};
        const QJsonArray steps{send("220 percent.zido.test ESMTP\r\n"),
                               recv,
                               send("250-percent.zido.test\r\n250 AUTH PLAIN\r\n"),
                               recv,
                               send("535 5.7.8 %1 refused %5 (%2)\r\n"),
                               recv,
                               send("221 bye\r\n")};
        QVERIFY(echoing.startFake(SmtpPeer::script(steps)));
        port = echoing.port();
    }
    // The name is looked up by a resolver of the test's that finds nothing at once.
    std::unique_ptr<HangingLookup> lookup;
    if (host != "127.0.0.1")
        lookup = std::make_unique<HangingLookup>(0);
    f.stop();
    QVERIFY(loadWith(port, enc, host, password, false, account));
    // Mailed before: its done field holds the done value. Dated yesterday.
    const int id = insert(3, "0930", recipient, "sent", -1);
    QSignalSpy monitor(f.server, &DBManager::AddMonitorRecord);
    Clock::setNow(at("09:40:00"));
    f.server->processRequest(2, false, 45, 7,
                             QStringLiteral("%1||;%2").arg(ruleId).arg(id).toUtf8());
    QVERIFY(settled());

    const QString address = recipient == 3   ? "refused@zido.test"
                            : recipient == 4 ? placeHolderAddress
                                             : "ann@zido.test";
    const QString expected = QStringLiteral("E-mail to %1 not sent: account %2, server %3, "
                                            "port %4: %5")
                                 .arg(address, account, host, QString::number(port), cause);
    const QString result = column(3, id, 8);
    QVERIFY2(result.contains(QString::fromUtf8(" \u2014 ") + expected), qPrintable(result));
    QVERIFY2(result.endsWith(retried ? "; tried again at 09:41" : "; not tried again"),
             qPrintable(result));
    QCOMPARE(column(3, id, 7), QString());
    QCOMPARE(f.server->emailNotifications().retryAt({ruleId, id}).isValid(), retried);

    const QString logged = logText();
    QVERIFY2(logged.contains(expected), qPrintable(logged));
    // The "log" setting is off: nothing but the failure.
    QVERIFY2(!logged.contains("SEND MAIL TO"), qPrintable(logged));

    QCOMPARE(monitor.size(), 1);
    const monitorRecord record = monitor.first().at(1).value<monitorRecord>();
    QCOMPARE(monitor.first().at(0).toString(), projectName);
    QVERIFY2(record.event.contains(expected), qPrintable(record.event));
    QCOMPARE(record.info, account);
    for (const QString &text : {result, logged, record.event})
        QVERIFY(!text.contains(password) && !text.contains(mailPassword));
}

// Request 45 follows the rule of a scheduled record: a failure that may pass is tried again
// after a minute (and 5 and 15), whatever the record's date, while the record is not done.
void tst_emailnotifications::mailNowRetriedAfterAFailureThatMayPass_data()
{
    QTest::addColumn<int>("dayOffset");
    QTest::addColumn<QString>("done");
    QTest::newRow("dated today, open") << 0 << "open";
    QTest::newRow("dated another day, sent before") << -3 << "sent";
}

void tst_emailnotifications::mailNowRetriedAfterAFailureThatMayPass()
{
    QFETCH(int, dayOffset);
    QFETCH(QString, done);
    RefusingPort refusing;
    const quint16 port = refusing.port();
    QVERIFY(port != 0);
    f.stop();
    QVERIFY(loadWith(port));
    const int id = insert(3, "0800", 1, done, dayOffset);
    const EmailNotifications::Entry entry(ruleId, id);
    EmailNotifications &mail = f.server->emailNotifications();
    Clock::setNow(at("17:41:08"));
    f.server->processRequest(2, false, 45, 7,
                             QStringLiteral("%1||;%2").arg(ruleId).arg(id).toUtf8());
    QVERIFY(settled());
    QVERIFY2(column(3, id, 8).contains("connection refused; tried again at 17:42"),
             qPrintable(column(3, id, 8)));
    QVERIFY(column(3, id, 7) != QLatin1String("sent"));
    QCOMPARE(mail.retryAt(entry), at("17:42:08"));
    QCOMPARE(mail.retryAttempt(entry), 2);

    // The server is up again before the retry is due.
    refusing.release();
    SmtpPeer peer;
    QVERIFY(peer.startFake(
        SmtpPeer::script(SmtpPeer::acceptingSteps("back.zido.test", "250 2.0.0 queued as 8\r\n")),
        port));
    Clock::setNow(at("17:42:45"));
    f.server->timerEmailTimeout();
    QVERIFY(settled());
    QCOMPARE(column(3, id, 7), QStringLiteral("sent"));
    QVERIFY2(column(3, id, 8).contains(QString::fromUtf8(" \u2014 250 2.0.0 queued as 8")),
             qPrintable(column(3, id, 8)));
    QVERIFY(!mail.retryAt(entry).isValid());
}

void tst_emailnotifications::failureTextInTheManagersLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    QTest::newRow("en") << "en"
                        << "E-mail to ann@zido.test not sent: account notify@zido.test, server "
                           "mail.zido.test, port 587: authentication refused: 535 5.7.8 No; "
                           "not tried again";
    QTest::newRow("ru") << "ru"
                        << QString::fromUtf8(
                               "Письмо для ann@zido.test не отправлено: учетная запись "
                               "notify@zido.test, сервер mail.zido.test, порт 587: сервер "
                               "отклонил вход (логин или пароль): 535 5.7.8 No; повторных "
                               "попыток не будет");
}

void tst_emailnotifications::failureTextInTheManagersLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, text);
    Translator translator(language);
    translator.setupLanguages();
    MailOutcome outcome;
    outcome.account = mailUser;
    outcome.host = "mail.zido.test";
    outcome.port = 587;
    outcome.address = "ann@zido.test";
    outcome.cause = "authentication refused";
    outcome.detail = "535 5.7.8 No";
    QCOMPARE(EmailNotifications::failureText(outcome, QDateTime()), text);
    outcome.cause = "connection refused";
    outcome.detail.clear();
    const QString retry = EmailNotifications::failureText(outcome, at("17:42:08"));
    QVERIFY2(retry.endsWith(language == "ru" ? QString::fromUtf8("в подключении отказано; "
                                                                 "повторная попытка в 17:42")
                                             : QString("connection refused; tried again at 17:42")),
             qPrintable(retry));
}

// A send blocked where its cancel does not reach: the server's stop returns without it, says in
// the project's text log (whatever the "log" setting) that its delivery is unknown and the
// e-mail may go out again, and the record stays as it was, open, also once the send ends
// afterwards.
void tst_emailnotifications::stopLeavesAStuckSendsRecordOpen()
{
    f.stop();
    QVERIFY(loadWith(smtp->port(), 0, "127.0.0.1", mailPassword, false));
    const QString name = projectName;
    const int id = insert(3, "0930", 1);
    MailWorker::setStopBound(150);
    StuckSend stuck;
    Clock::setNow(at("09:29:30"));
    f.server->checkEmailNotifications();
    Clock::setNow(at("09:30:02"));
    f.server->timerEmailTimeout();
    QTRY_COMPARE(stuck.entered(), 1);
    QCOMPARE(f.server->emailNotifications().sending(), 1);

    f.stop();
    // The stop returned while the send was still held.
    QCOMPARE(stuck.left(), 0);
    QCOMPARE(MailWorker::abandonedRunning(), 1);
    const QString logged = logText();
    const QString said =
        QStringLiteral("E-mail of record %1 to ann@zido.test: its send was still running 0.15 s "
                       "after the stop cancelled it, and the stop did not wait for it; whether it "
                       "is delivered is unknown, the record stays open, and the e-mail may go out "
                       "a second time")
            .arg(id);
    QVERIFY2(logged.contains(said), qPrintable(logged));

    // What the send gives once it ends goes nowhere.
    stuck.release();
    QTRY_COMPARE(MailWorker::abandonedRunning(), 0);
    MailWorker::setStopBound(0);
    QCOMPARE(storedOutcome(name, id), (QStringList{"open", "<null>"}));
}

// Request 45 sends a record due at 09:30 at 09:00; the server stops while the send is under way.
// A delivery that ends after the stop began (the SMTP server answered the end of the message as
// the cancel came) is recorded before the stop returns: the next start neither schedules nor
// sends it again. A send the stop cut off after the message's final dot (the real SMTP client,
// a peer that never answers the dot) may have delivered: the text log says so, whatever the
// "log" setting, and its record stays open, so the next start schedules it again, a known risk.
// Either way the stop stays within its bound.
void tst_emailnotifications::sendEndingDuringTheStop_data()
{
    QTest::addColumn<bool>("delivers");
    QTest::addColumn<QString>("language");
    QTest::newRow("delivered after the stop began") << true << "en";
    QTest::newRow("cut off after the final dot") << false << "en";
    QTest::newRow("cut off after the final dot, said in Russian") << false << "ru";
}

void tst_emailnotifications::sendEndingDuringTheStop()
{
    QFETCH(bool, delivers);
    QFETCH(QString, language);
    Translator translator(language);
    translator.setupLanguages();
    std::unique_ptr<LateSend> late;
    SmtpPeer peer;
    quint16 port = smtp->port();
    CSmtp::setWaitCapMs(sendWaitMs);
    MailWorker::setStopBound(stopGuardMs);
    if (delivers) {
        late = std::make_unique<LateSend>(true, 50, sendWaitMs);
    } else {
        QVERIFY2(peer.startFake(SmtpPeer::script(SmtpPeer::stepsToTheFinalDot("stalls.zido.test"))),
                 qPrintable(peer.errors()));
        port = peer.port();
    }
    f.stop();
    QVERIFY(loadWith(port, 0, "127.0.0.1", mailPassword, false));
    const QString name = projectName;
    const int id = insert(3, "0930", 1);
    Clock::setNow(at("09:00:00"));
    f.server->checkEmailNotifications();
    f.server->processRequest(2, false, 45, 7,
                             QStringLiteral("%1||;%2").arg(ruleId).arg(id).toUtf8());
    if (late)
        QTRY_COMPARE(late->entered(), 1);
    else
        QTRY_VERIFY_WITH_TIMEOUT(peer.receivedLines().contains(QStringLiteral(".")), 10000);
    QCOMPARE(f.server->emailNotifications().sending(), 1);

    // The stop waited for the send only until it ended by the cancel: not abandoned at its
    // bound, far below the send's own waits.
    f.stop();
    QCOMPARE(MailWorker::abandonedRunning(), 0);
    const QString logged = logText();
    const QString unknown =
        (language == "ru"
             ? QString::fromUtf8("Письмо записи %1 для ann@zido.test (учетная запись "
                                 "notify@zido.test, сервер 127.0.0.1, порт %2): остановка "
                                 "прервала его отправку после конца письма; доставлено ли "
                                 "письмо, неизвестно, запись остается открытой, и письмо может "
                                 "уйти второй раз")
             : QStringLiteral("E-mail of record %1 to ann@zido.test (account notify@zido.test, "
                              "server 127.0.0.1, port %2): the stop cut its send off after the "
                              "end of the message; whether it is delivered is unknown, the "
                              "record stays open, and the e-mail may go out a second time"))
            .arg(id)
            .arg(port);
    QVERIFY2(logged.contains(unknown) == !delivers, qPrintable(logged));
    const QStringList stored = storedOutcome(name, id);
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.first(), delivers ? QStringLiteral("sent") : QStringLiteral("open"));
    if (delivers)
        QVERIFY2(stored.last().endsWith(QString::fromUtf8(" \u2014 250 2.0.0 queued as 77")),
                 qPrintable(stored.last()));
    else
        QCOMPARE(stored.last(), QStringLiteral("<null>"));

    // The next start, on the same project.
    f.create(LoadedServer::projectNamed(name))->Load();
    QVERIFY(f.server->databaseLoaded());
    Clock::setNow(at("09:05:00"));
    f.server->checkEmailNotifications();
    EmailNotifications &mail = f.server->emailNotifications();
    QCOMPARE(mail.scheduled().contains(minute("0930"), {ruleId, id}), !delivers);
    if (!delivers)
        return;
    Clock::setNow(at("09:30:02"));
    f.server->timerEmailTimeout();
    QCOMPARE(mail.sending(), 0);
    QCOMPARE(late->entered(), 1);
}

QTEST_GUILESS_MAIN(tst_emailnotifications)
#include "tst_emailnotifications.moc"
