// The blocking SMTP client against a real server (aiosmtpd on 127.0.0.1: plain, STARTTLS and
// TLS, every authentication mechanism, messages parsed back with Python's email package) and
// against a scripted peer for the replies a real server will not give on demand.

#include "services/csmtp.h"
#include "services/ecsmtp.h"
#include "services/smtpconnection.h"
#include "tests/support/hanginglookup.h"
#include "tests/support/smtppeer.h"
#include "tests/support/smtpsink.h"

#include "core/clock.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using ClientSetup = std::function<void(CSmtp &)>;
// QTest columns hold their values in a QVariant, which takes a std::function only once the type is
// declared as a metatype. The column type, the rows and QFETCH in headerLines must all name
// ClientSetup itself: a bare lambda is a type of its own and would not match the column.
Q_DECLARE_METATYPE(ClientSetup)

namespace {

// The one account of the suite: makeClient logs in with it, the real servers are started with it,
// and the expected AUTH lines and the secrets searched for in the trace are computed from it.
// Changing either string therefore needs no other edit.
const char *const user = "mailer@zido.test";
const char *const password = "s3cret-Pa55";

// ---- Scripts of the fake peer ----

QJsonObject sendStep(const QStringList &pieces)
{
    // The pieces stay separate entries of the array, so a row can cut a reply at a chosen place,
    // even inside a reply code, and test how the client joins what it receives.
    return QJsonObject{{"send", QJsonArray::fromStringList(pieces)}};
}

QJsonObject sendStep(const QString &text)
{
    // Naming QStringList selects the overload above. Passing the text on as it is would call this
    // same function again without end.
    return sendStep(QStringList{text});
}

// One such step stands for one command line of the client. A script is a strict dialogue, so every
// command the client is expected to send, QUIT included, needs its own step in the right place.
QJsonObject recvStep(int lines = 1)
{
    return QJsonObject{{"recv", lines}};
}

// For steps that carry no text, such as {"close": 1} or {"drain": 1}; the value 1 is the same for
// each of them.
QJsonObject stepOf(const char *name)
{
    return QJsonObject{{QString::fromLatin1(name), 1}};
}

QByteArray script(const QJsonArray &steps)
{
    return QJsonDocument(steps).toJson(QJsonDocument::Compact);
}

// Greeting and EHLO with the given reply pieces.
QJsonArray opening(const QStringList &ehloReply)
{
    // Stops after the reply to EHLO, before any AUTH or MAIL. The caller appends the rest of the
    // dialogue, down to QUIT where the client is expected to send one.
    return QJsonArray{sendStep("220 fake.zido.test ESMTP\r\n"), recvStep(), sendStep(ehloReply)};
}

// MAIL, one RCPT and DATA accepted, the message read and accepted.
QJsonArray acceptOneMessage()
{
    // Fits a message with exactly one recipient. A second RCPT would be answered with the 354
    // meant for DATA and shift every later reply by one command.
    return QJsonArray{recvStep(),          sendStep("250 OK\r\n"),
                      recvStep(),          sendStep("250 OK\r\n"),
                      recvStep(),          sendStep("354 go ahead\r\n"),
                      stepOf("recv_data"), sendStep("250 queued as 1\r\n")};
}

// Joins two scripts into one flat list of steps. The + that QJsonArray brings along takes a single
// value, so without this overload the second script would end up as one nested array inside the
// first.
QJsonArray operator+(QJsonArray a, const QJsonArray &b)
{
    for (const QJsonValue &v : b)
        a.append(v);
    // The first operand was taken by value, so the scripts that rows share, such as "open" in
    // failuresDuringSend_data, stay as they were.
    return a;
}

// Builds a client without connecting it: the session begins with send() or connectServer().
// Security is 0 for plain, 1 for STARTTLS and 2 for TLS, as in the table of modes below. No
// recipient and no body are set, so each test adds the ones it needs; a test that wants another
// host calls setServer again and relies on the security type staying.
std::unique_ptr<CSmtp> makeClient(quint16 port, int security = 0, bool authenticate = false)
{
    auto client = std::make_unique<CSmtp>();
    client->setLocalHostName("client.zido.test");
    client->setServer("127.0.0.1", port, authenticate);
    client->securityType = security;
    client->setLogin(user);
    client->setPassword(password);
    client->setSenderMail("sender@zido.test");
    client->setSubject("Notification");
    return client;
}

// The error code a call throws, or 0.
int errorOf(const std::function<void()> &call)
{
    // Catches ECSmtp alone. Another kind of exception leaves the function and fails the test,
    // instead of being mistaken for success or for an SMTP code.
    try {
        call();
    } catch (const ECSmtp &e) {
        return e.getErrorNum();
    }
    return 0;
}

// What send() failed with, as describeFailure tells it; code 0 when it succeeded.
CSmtp::Failure failureOfSend(CSmtp &client)
{
    // The failure is described by the same client that threw, since the text may come from the
    // reply which that client received last.
    try {
        client.send();
    } catch (const ECSmtp &error) {
        return client.describeFailure(error);
    }
    return CSmtp::Failure();
}

// A file that cannot be opened reads as empty, so a wrong path shows up as a failed comparison in
// the test rather than as an error here.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns a null string when the file cannot be opened or is written short, which callers check
// with isEmpty(). The QFile closes, and so flushes, on leaving the function: the client can read
// the whole content from the returned path at once. A file of the same name from an earlier row is
// overwritten.
QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return QString();
    return path;
}

QByteArray headerOf(const QByteArray &eml)
{
    // Keeps the line end of the last header line and drops the empty line. For "A: b\r\n\r\nBody"
    // the separator is found at 4, and the first 6 bytes, "A: b\r\n", are returned.
    return eml.left(eml.indexOf("\r\n\r\n") + 2);
}

// Gives the first header of that name, whatever its letter case; later ones of the same name are
// not looked at. The "<missing>" result keeps an absent header apart from one that is present but
// empty, which the Bcc check depends on.
QString headerValue(const QJsonObject &parsed, const QString &name)
{
    // Headers arrive as [name, value] pairs rather than as a JSON object, so their order and
    // repeated names survive the parsing.
    for (const QJsonValue &pair : parsed.value("headers").toArray()) {
        if (pair.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
            return pair.toArray().at(1).toString();
    }
    return QStringLiteral("<missing>");
}

// Collects the SMTP trace while it lives.
struct TraceCapture
{
    // The collected text is static and would still hold the lines of an earlier capture, so it is
    // cleared first. Debug output of the category has to be switched on by a filter rule, or the
    // handler would receive nothing to collect.
    TraceCapture()
    {
        text().clear();
        QLoggingCategory::setFilterRules(QStringLiteral("zido.smtp.debug=true"));
        previous = qInstallMessageHandler(&TraceCapture::handler);
    }
    // Puts the earlier handler back and clears the filter rules, on an early return from a failed
    // check too. The collected text stays readable until the next capture starts.
    ~TraceCapture()
    {
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());
    }
    // A Qt message handler is a plain function without a user pointer, so the text it fills has to
    // be static. For the same reason two captures must not be alive at once.
    static QString &text()
    {
        static QString collected;
        return collected;
    }
    // Keeps the messages of the SMTP category and drops those of others while the capture lives;
    // nothing is passed on to the earlier handler. The category may be null, and it is compared as
    // a QByteArray because comparing the two C strings would compare their addresses.
    static void handler(QtMsgType, const QMessageLogContext &context, const QString &message)
    {
        if (context.category && QByteArray(context.category) == "zido.smtp")
            text() += message + QLatin1Char('\n');
    }
    // Null stands for Qt's default handler, so restoring it is right in either case.
    QtMessageHandler previous = nullptr;
};

} // namespace

// QtTest runs the private slots in the order they are declared, each once per row of its _data
// slot, with cleanup() after every row. Tests share the plain server, the temporary folder and the
// static settings of CSmtp and Clock. A test must therefore judge the server by what was added
// during its own run, and leave the settings to cleanup().
class tst_smtp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    // Real server.
    void deliveredOverEachSecurityAndMechanism_data();
    void deliveredOverEachSecurityAndMechanism();
    void wrongPasswordGivesErrorCode_data();
    void wrongPasswordGivesErrorCode();
    void certificateChecked_data();
    void certificateChecked();
    void storedBodyCannotEndDataEarly();
    void headerLines_data();
    void headerLines();
    void noBodySendsOneBlank();
    void attachmentsEncoded_data();
    void attachmentsEncoded();
    void secondSendReusesTheSession();

    // Scripted peer.
    void repliesReadToTheirFinalLine_data();
    void repliesReadToTheirFinalLine();
    void mechanismChoice_data();
    void mechanismChoice();
    void cramMd5AnswersTheRfcChallenge();
    void digestMd5Challenges_data();
    void digestMd5Challenges();
    void startTlsRequiredButNotOffered();
    void reply530EndsWithoutQuit();
    void destructorQuietWhenQuitFails_data();
    void destructorQuietWhenQuitFails();
    void failuresDuringSend_data();
    void failuresDuringSend();
    void checksBeforeMailFrom_data();
    void checksBeforeMailFrom();
    void dotStuffingOnTheWire();
    void serverSilentMidDataTimesOut();
    void failureAfterTheFinalDot_data();
    void failureAfterTheFinalDot();
    void nameLookupWaitEnds_data();
    void nameLookupWaitEnds();
    void hungResolverHoldsBoundedThreads_data();
    void hungResolverHoldsBoundedThreads();
    void portZeroUsesTheMailService();

    // postfix's smtp-sink as a second real server.
    void encodedMessageParsesBack_data();
    void encodedMessageParsesBack();
    void failuresNameTheFailure_data();
    void failuresNameTheFailure();

private:
    bool realServerAvailable();
    void requireRealServer();
    QJsonObject lastMessage(const SmtpPeer &peer);

    // The reason why aiosmtpd cannot be used, shown as the skip message; empty when it is there.
    QString missing;
    // The test authority that signs the servers' certificates, kept so that cleanup() can trust it
    // again after a row has taken it away.
    QString caFile;
    std::unique_ptr<SmtpPeer> plainServer; // shared by the message cases
    // Shared by all cases and removed with the test object. Cases that use the same file name
    // overwrite each other's file, so none may count on a file written by an earlier one.
    QTemporaryDir files;
};

// A check that fails here makes QtTest leave out every test. That fits the Python interpreter and
// the certificate, which are required; a missing aiosmtpd is merely noted, so that the scripted
// cases still run.
void tst_smtp::initTestCase()
{
    QVERIFY(!qEnvironmentVariableIsEmpty("ZIDO_SOURCE_DIR"));
    QVERIFY(QFile::exists(SmtpPeer::python()));
    missing = SmtpPeer::aiosmtpdMissing();
    caFile = SmtpPeer::fixtureDir() + QStringLiteral("/ca.crt");
    QVERIFY(QFile::exists(caFile));
    // A static setting that holds for every client of the process, so that clients made later
    // accept the test certificates without further setup.
    CSmtp::setExtraTrustedCaFile(caFile.toStdString());
    // No wait of a faulty case may hold the suite for minutes.
    CSmtp::setWaitCapMs(15000);
    QVERIFY(files.isValid());
}

// Runs after a failed or skipped row as well. A failing QVERIFY returns at once, so a test that
// put back the trusted authority, the wait cap or the clock in its own last lines could leak them
// into the next row.
void tst_smtp::cleanup()
{
    CSmtp::setExtraTrustedCaFile(caFile.toStdString());
    CSmtp::setWaitCapMs(15000);
    Clock::reset();
}

bool tst_smtp::realServerAvailable()
{
    return missing.isEmpty();
}

// Skips only when the Debian package is truly absent.
void tst_smtp::requireRealServer()
{
    if (!realServerAvailable())
        QSKIP(qPrintable(missing));
    // Started at first need and then kept, which saves a Python start per row. Its lists of
    // messages and commands grow from test to test, so the tests note the counts beforehand or
    // look at the last message.
    if (!plainServer) {
        plainServer = std::make_unique<SmtpPeer>();
        QVERIFY2(plainServer->startReal("plain", {"LOGIN"}, user, password),
                 qPrintable(plainServer->errors()));
    }
}

// With no message at all this gives an empty object, whose values read as empty strings, so the
// test fails on a comparison instead of on last() of an empty list.
QJsonObject tst_smtp::lastMessage(const SmtpPeer &peer)
{
    const QList<QJsonObject> list = peer.messages();
    return list.isEmpty() ? QJsonObject() : list.last();
}

// ---- Real server -------------------------------------------------------------------------------

void tst_smtp::deliveredOverEachSecurityAndMechanism_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("security");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("mechanism");
    // STARTTLS connects by name and the other two modes by address, so both ways of matching a
    // certificate against the host are used.
    const struct
    {
        const char *mode;
        int security;
        const char *host;
    } modes[] = {{"plain", 0, "127.0.0.1"}, {"starttls", 1, "localhost"}, {"tls", 2, "127.0.0.1"}};
    for (const auto &m : modes) {
        // Each server offers a single mechanism. With several on offer the client would follow its
        // own preference, and the less preferred ones would go untested. Three modes by four
        // mechanisms make 12 rows.
        for (const char *mechanism : {"LOGIN", "PLAIN", "CRAM-MD5", "DIGEST-MD5"}) {
            QTest::addRow("%s %s", m.mode, mechanism)
                << m.mode << m.security << m.host << mechanism;
        }
    }
}

void tst_smtp::deliveredOverEachSecurityAndMechanism()
{
    QFETCH(QString, mode);
    QFETCH(int, security);
    QFETCH(QString, host);
    QFETCH(QString, mechanism);
    if (!realServerAvailable())
        QSKIP(qPrintable(missing));
    SmtpPeer server;
    QVERIFY2(server.startReal(mode, {mechanism}, user, password), qPrintable(server.errors()));

    // 7 has no factor in common with 256, so every 256 bytes run through all byte values, among
    // them NUL, CR, LF and the dot. 1000 bytes are 333 groups of three and one byte over, so the
    // Base64 text needs padding too.
    QByteArray binary;
    for (int i = 0; i < 1000; ++i)
        binary.append(char((i * 7) & 0xff));
    const QByteArray text = QByteArray("Zeile eins\r\nzweite Zeile: äöü\r\n");
    const QString binaryPath = writeFile(files, "data.bin", binary);
    const QString textPath = writeFile(files, QString::fromUtf8("отчёт май.txt"), text);
    QVERIFY(!binaryPath.isEmpty() && !textPath.isEmpty());

    // Day, hour, minute and second are mostly single digits, which brings out missing zero padding
    // in the Date header. The time is local, and the comparison below is by epoch seconds, so the
    // zone offset written into the header has to be right as well.
    const QDateTime sentAt(QDate(2026, 3, 7), QTime(8, 5, 9));
    Clock::setNow(sentAt);
    // Declared outside the client's block, so that it also records the QUIT which the client sends
    // as it is destroyed.
    TraceCapture trace;
    {
        auto client = makeClient(server.port(), security, true);
        // Replaces the address set by makeClient with the host of the row, which is the name that
        // the certificate is checked against in the encrypted modes.
        client->setServer(host.toStdString(), server.port(), true);
        client->setSenderName("Zido Server");
        client->setSubject("Weekly report");
        client->setCharSet("UTF-8");
        client->addRecipient("first@zido.test", "First");
        client->addRecipient("second@zido.test");
        client->addCc("copy@zido.test", "Copy");
        client->addBcc("hidden@zido.test");
        client->addMessageLine("Привет, мир!");
        client->addMessageLine("Second line");
        client->addAttachment(binaryPath.toStdString());
        client->addAttachment(textPath.toStdString());
        const int code = errorOf([&] { client->send(); });
        QVERIFY2(code == 0, ECSmtp::errorText(code).c_str());
        // After a finished send the last reply is the one to the end of data, so a 250 here means
        // that the server took the message.
        QVERIFY(client->lastReplyOk);
        QVERIFY(QByteArray::fromStdString(client->lastReply).startsWith("250 "));
    } // QUIT

    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    const QJsonObject meta = messages[0].value("meta").toObject();
    QCOMPARE(meta.value("mail_from").toString(), QStringLiteral("sender@zido.test"));
    // The envelope lists To, Cc and Bcc recipients in that order, the hidden one included.
    // Delivery depends on this list, while the headers below are only what the readers see.
    QCOMPARE(meta.value("rcpt_tos").toArray().toVariantList(),
             QVariantList(
                 {"first@zido.test", "second@zido.test", "copy@zido.test", "hidden@zido.test"}));
    QCOMPARE(meta.value("mechanism").toString(), mechanism);
    QCOMPARE(meta.value("login").toString(), QString::fromLatin1(user));
    QCOMPARE(meta.value("tls").toBool(), security != 0);
    QCOMPARE(server.commands().constLast(), QStringLiteral("QUIT"));

    const QJsonObject parsed = SmtpPeer::parseMail(messages[0].value("eml").toString());
    QVERIFY(!parsed.isEmpty());
    QCOMPARE(parsed.value("defects").toArray().size(), 0);
    QCOMPARE(headerValue(parsed, "From"), QStringLiteral("Zido Server <sender@zido.test>"));
    // The email package writes addresses in its own form, with a blank after the name. On the wire
    // the name stands right before the bracket, which headerLines checks.
    QCOMPARE(headerValue(parsed, "To"),
             QStringLiteral("First <first@zido.test>, second@zido.test"));
    QCOMPARE(headerValue(parsed, "Cc"), QStringLiteral("Copy <copy@zido.test>"));
    // Empty, not "<missing>": the Bcc line is sent, but it gives no address away.
    QCOMPARE(headerValue(parsed, "Bcc"), QString());
    QCOMPARE(headerValue(parsed, "Subject"), QStringLiteral("Weekly report"));
    QCOMPARE(headerValue(parsed, "X-Priority"), QStringLiteral("3 (Normal)"));
    QCOMPARE(parsed.value("date_epoch").toVariant().toLongLong(), sentAt.toSecsSinceEpoch());
    QCOMPARE(parsed.value("text").toString().replace("\r\n", "\n"),
             QString::fromUtf8("Привет, мир!\nSecond line"));
    const QJsonArray attachments = parsed.value("attachments").toArray();
    QCOMPARE(attachments.size(), 2);
    QCOMPARE(attachments[0].toObject().value("filename").toString(), QStringLiteral("data.bin"));
    QCOMPARE(QByteArray::fromBase64(attachments[0].toObject().value("data").toString().toLatin1()),
             binary);
    QCOMPARE(attachments[1].toObject().value("filename").toString(),
             QString::fromUtf8("отчёт май.txt"));
    QCOMPARE(QByteArray::fromBase64(attachments[1].toObject().value("data").toString().toLatin1()),
             text);

    // The trace shows the dialogue but no credential and no authentication exchange.
    const QString traced = TraceCapture::text();
    QVERIFY(traced.contains("MAIL FROM:<sender@zido.test>"));
    // The form of the PLAIN mechanism: user, NUL, user, NUL, password. Starting from a QByteArray
    // makes each + append, the NUL characters included; between a C string and a char it would be
    // pointer arithmetic.
    const QByteArray plainCredentials = QByteArray(user) + '\0' + user + '\0' + password;
    // Covers the password as it is, the Base64 forms sent by LOGIN and PLAIN, and "334 ", which
    // begins each server challenge. A trace of the challenge-response mechanisms would be caught
    // by that last one.
    for (const QByteArray &secret :
         {QByteArray(password), QByteArray(password).toBase64(), plainCredentials.toBase64(),
          QByteArray(user).toBase64(), QByteArray("334 ")}) {
        QVERIFY2(!traced.contains(QString::fromLatin1(secret)), secret.constData());
    }
}

// A refused login has no single code. LOGIN and CRAM-MD5 fail with 406 at their last answer and
// DIGEST-MD5 with 306. PLAIN sends its credentials within the AUTH command, so a wrong password
// gives the same 302 as a server that refuses the command itself, as in mechanismChoice.
void tst_smtp::wrongPasswordGivesErrorCode_data()
{
    QTest::addColumn<QString>("mechanism");
    QTest::addColumn<int>("code");
    QTest::newRow("LOGIN") << "LOGIN" << 406;
    QTest::newRow("PLAIN") << "PLAIN" << 302;
    QTest::newRow("CRAM-MD5") << "CRAM-MD5" << 406;
    QTest::newRow("DIGEST-MD5") << "DIGEST-MD5" << 306;
}

void tst_smtp::wrongPasswordGivesErrorCode()
{
    QFETCH(QString, mechanism);
    QFETCH(int, code);
    if (!realServerAvailable())
        QSKIP(qPrintable(missing));
    SmtpPeer server;
    QVERIFY2(server.startReal("plain", {mechanism}, user, password), qPrintable(server.errors()));
    auto client = makeClient(server.port(), 0, true);
    client->setPassword("wrong password");
    client->addRecipient("to@zido.test");
    QCOMPARE(errorOf([&] { client->send(); }), code);
    // Still tells of the refused login, although the session was ended with QUIT after it and that
    // command had a reply of its own.
    QVERIFY(!client->lastReplyOk);
    QVERIFY(server.messages().isEmpty());
    // The session was ended politely: the server was in a state to answer QUIT.
    QTRY_COMPARE_WITH_TIMEOUT(server.commands().constLast(), QStringLiteral("QUIT"), 5000);
}

// 414 stands for a certificate of another host and for an unknown authority alike, at once on TLS
// or after STARTTLS. The last two rows connect by name and by address to the same "localhost"
// certificate, so the refusals above them cannot come from a client that refuses everything.
void tst_smtp::certificateChecked_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("security");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<bool>("trustTestAuthority");
    QTest::addColumn<int>("code");
    QTest::newRow("TLS, certificate of another host") << "tls" << 2 << "127.0.0.1"
                                                      << "otherhost" << true << 414;
    QTest::newRow("STARTTLS, certificate of another host") << "starttls" << 1 << "localhost"
                                                           << "otherhost" << true << 414;
    QTest::newRow("TLS, authority not trusted") << "tls" << 2 << "localhost"
                                                << "localhost" << false << 414;
    QTest::newRow("TLS by host name") << "tls" << 2 << "localhost"
                                      << "localhost" << true << 0;
    QTest::newRow("STARTTLS by address") << "starttls" << 1 << "127.0.0.1"
                                         << "localhost" << true << 0;
}

void tst_smtp::certificateChecked()
{
    QFETCH(QString, mode);
    QFETCH(int, security);
    QFETCH(QString, host);
    QFETCH(QString, certificate);
    QFETCH(bool, trustTestAuthority);
    QFETCH(int, code);
    if (!realServerAvailable())
        QSKIP(qPrintable(missing));
    SmtpPeer server;
    QVERIFY2(server.startReal(mode, {"LOGIN"}, user, password, certificate),
             qPrintable(server.errors()));
    // Takes the test authority away for this row; cleanup() gives it back.
    if (!trustTestAuthority)
        CSmtp::setExtraTrustedCaFile(std::string());
    auto client = makeClient(server.port(), security, true);
    client->setServer(host.toStdString(), server.port(), true);
    client->addRecipient("to@zido.test");
    QCOMPARE(errorOf([&] { client->send(); }), code);
    // A refused certificate must stop the message as well as raise the code.
    QCOMPARE(server.messages().size(), code == 0 ? 1 : 0);
    // A refused certificate ends the session before any credential is sent.
    if (code != 0)
        QVERIFY(!server.commands().contains("AUTH"));
}

void tst_smtp::storedBodyCannotEndDataEarly()
{
    requireRealServer();
    const int before = plainServer->messages().size();
    const int commandsBefore = plainServer->commands().size();
    // If the line with the single dot went out as it is, the server would end the message there
    // and run the rest as commands: a second sender, a second recipient and another message. The
    // count of messages, the recipients and the command list below would each show it.
    const std::string smuggled = "Dear user,\r\n.\r\nRSET\r\nMAIL FROM:<evil@zido.test>\r\n"
                                 "RCPT TO:<victim@zido.test>\r\nDATA\r\nspam";
    {
        auto client = makeClient(plainServer->port());
        client->addRecipient("to@zido.test");
        client->addMessageLine(smuggled);
        client->addMessageLine(".");
        // Bare LF line ends count as well: a dot between them has to be doubled just like one
        // between CR LF pairs.
        client->addMessageLine("\n.\n");
        QCOMPARE(errorOf([&] { client->send(); }), 0);
    }
    const QList<QJsonObject> messages = plainServer->messages();
    QCOMPARE(messages.size(), before + 1);
    const QJsonObject meta = messages.last().value("meta").toObject();
    QCOMPARE(meta.value("rcpt_tos").toArray().toVariantList(), QVariantList({"to@zido.test"}));
    const QJsonObject parsed = SmtpPeer::parseMail(messages.last().value("eml").toString());
    // The server takes the added dots away again, so the reader gets the text as it was stored,
    // with its single-dot lines.
    QCOMPARE(parsed.value("text").toString().replace("\r\n", "\n"),
             QStringLiteral("Dear user,\n.\nRSET\nMAIL FROM:<evil@zido.test>\n"
                            "RCPT TO:<victim@zido.test>\nDATA\nspam\n.\n\n.\n\n"));
    QTRY_COMPARE_WITH_TIMEOUT(plainServer->commands().mid(commandsBefore),
                              QStringList({"EHLO", "MAIL", "RCPT", "DATA", "QUIT"}), 5000);
}

// Each row prepares a client, names text that the header must hold byte for byte and, optionally,
// text that must not occur anywhere in the message. The raw bytes are compared because a parser
// would hide doubled blanks, the order of lines and line ends.
void tst_smtp::headerLines_data()
{
    QTest::addColumn<ClientSetup>("setup");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("absent");
    auto to = [](CSmtp &c) { c.addRecipient("to@zido.test"); };
    // An empty subject is sent as one blank, which together with the blank after the colon makes
    // two.
    QTest::newRow("empty subject") << ClientSetup([&](CSmtp &c) {
        to(c);
        c.setSubject("");
    }) << QByteArray("Subject:  \r\n")
                                   << QByteArray();
    QTest::newRow("empty sender name")
        << ClientSetup(to) << QByteArray("From:  <sender@zido.test>\r\n") << QByteArray();
    QTest::newRow("sender name") << ClientSetup([&](CSmtp &c) {
        to(c);
        c.setSenderName("Zido Server");
    }) << QByteArray("From: Zido Server <sender@zido.test>\r\n")
                                 << QByteArray();
    // A recipient's name is written directly before the bracket and several recipients are joined
    // by a bare comma. Without a name only the bracketed address remains.
    QTest::newRow("recipient without a name")
        << ClientSetup(to) << QByteArray("To: <to@zido.test>\r\n") << QByteArray();
    QTest::newRow("two named recipients") << ClientSetup([](CSmtp &c) {
        c.addRecipient("a@zido.test", "A");
        c.addRecipient("b@zido.test", "B");
    }) << QByteArray("To: A<a@zido.test>,B<b@zido.test>\r\n")
                                          << QByteArray();
    QTest::newRow("Cc list") << ClientSetup([&](CSmtp &c) {
        to(c);
        c.addCc("c@zido.test", "C");
        c.addCc("d@zido.test");
    }) << QByteArray("Cc: C<c@zido.test>,<d@zido.test>\r\n")
                             << QByteArray();
    QTest::newRow("Bcc without an address") << ClientSetup([&](CSmtp &c) {
        to(c);
        c.addBcc("hidden@zido.test", "Hidden");
    }) << QByteArray("Bcc: \r\n") << QByteArray("hidden@zido.test");
    for (int priority : {1, 2, 3, 4, 5}) {
        // Only 2 and 4 have a line of their own. 1, 3 and 5 go out as "3 (Normal)", so the highest
        // and the lowest value do not reach the receiver as such.
        const QByteArray line = priority == 2   ? "X-Priority: 2 (High)\r\n"
                                : priority == 4 ? "X-Priority: 4 (Low)\r\n"
                                                : "X-Priority: 3 (Normal)\r\n";
        QTest::addRow("priority %d", priority) << ClientSetup([=](CSmtp &c) {
            to(c);
            c.setPriority(priority);
        }) << line << QByteArray();
    }
    // This row is about the absent text; the MIME-Version line merely fills the column for the
    // line that must be there.
    QTest::newRow("no X-Mailer by default")
        << ClientSetup(to) << QByteArray("MIME-Version: 1.0\r\n") << QByteArray("X-Mailer");
    QTest::newRow("X-Mailer") << ClientSetup([&](CSmtp &c) {
        to(c);
        c.setXMailer("Zido manager");
    }) << QByteArray("X-Mailer: Zido manager\r\n")
                              << QByteArray();
    QTest::newRow("read receipt to Reply-To")
        << ClientSetup([&](CSmtp &c) {
               to(c);
               c.setReplyTo("replies@zido.test");
               c.setReadReceipt(true);
           })
        << QByteArray(
               "Reply-To: replies@zido.test\r\nDisposition-Notification-To: replies@zido.test\r\n")
        << QByteArray();
    // The receipt goes to the Reply-To address when there is one and to the sender otherwise;
    // asking for a receipt does not bring in a Reply-To line.
    QTest::newRow("read receipt to the sender") << ClientSetup([&](CSmtp &c) {
        to(c);
        c.setReadReceipt(true);
    }) << QByteArray("Disposition-Notification-To: sender@zido.test\r\n")
                                                << QByteArray("Reply-To");
    QTest::newRow("line breaks removed from the subject") << ClientSetup([&](CSmtp &c) {
        to(c);
        c.setSubject("Hello\r\nBcc: evil@zido.test\nX");
    }) << QByteArray("Subject: HelloBcc: evil@zido.testX\r\n")
                                                          << QByteArray("\nBcc: evil");
    QTest::newRow("plain text charset")
        << ClientSetup([&](CSmtp &c) {
               to(c);
               c.setCharSet("UTF-8");
           })
        << QByteArray("Content-type: text/plain; charset=\"UTF-8\"\r\n"
                      "Content-Transfer-Encoding: 7bit\r\n\r\n")
        << QByteArray();
    QTest::newRow("default charset")
        << ClientSetup(to) << QByteArray("charset=\"US-ASCII\"\r\n") << QByteArray();
}

void tst_smtp::headerLines()
{
    QFETCH(ClientSetup, setup);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, absent);
    requireRealServer();
    const int before = plainServer->messages().size();
    {
        auto client = makeClient(plainServer->port());
        // Runs after the defaults of makeClient, so a row can replace the subject or the sender
        // name, and before the body line that every row shares.
        setup(*client);
        client->addMessageLine("Body");
        QCOMPARE(errorOf([&] { client->send(); }), 0);
    }
    const QList<QJsonObject> messages = plainServer->messages();
    QCOMPARE(messages.size(), before + 1);
    const QByteArray eml = readFile(messages.last().value("eml").toString());
    // headerOf() stops before the empty line. It is put back here because the charset row expects
    // its two lines to be the last of the header, with the empty line after them.
    const QByteArray header = headerOf(eml) + "\r\n";
    QVERIFY2(header.contains(line), header.constData());
    // Searches the whole message and not just its header, so a hidden recipient's address may not
    // turn up in the body either.
    if (!absent.isEmpty())
        QVERIFY2(!eml.contains(absent), eml.constData());
    // Fits a line such as "Date: 07 Mar 2026 08:05:09 +0100", without a weekday. With the
    // multi-line option $ matches before the LF, so the CR has to be in the pattern.
    QVERIFY(
        QRegularExpression("^Date: \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r$",
                           QRegularExpression::MultilineOption)
            .match(QString::fromLatin1(header))
            .hasMatch());
}

void tst_smtp::noBodySendsOneBlank()
{
    requireRealServer();
    {
        auto client = makeClient(plainServer->port());
        client->addRecipient("to@zido.test");
        QCOMPARE(errorOf([&] { client->send(); }), 0);
    }
    const QByteArray eml = readFile(lastMessage(*plainServer).value("eml").toString());
    // Skips the four bytes of the empty line. What follows is the single blank with its line end,
    // then the line end that goes out ahead of the final dot and counts as part of the message.
    QCOMPARE(eml.mid(eml.indexOf("\r\n\r\n") + 4), QByteArray(" \r\n\r\n"));
}

// The sizes pick the edges of Base64: 54 bytes are 18 full groups without padding, 1 byte needs
// two padding characters and 0 bytes give no line at all. A backslash is an ordinary character in
// a Linux file name, so the last row creates one file, and the client cuts the name as it would a
// Windows path.
void tst_smtp::attachmentsEncoded_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sentName");
    QTest::newRow("54 bytes") << 54 << "report.bin"
                              << "report.bin";
    QTest::newRow("empty file") << 0 << "empty.txt"
                                << "empty.txt";
    QTest::newRow("one byte") << 1 << "one.bin"
                              << "one.bin";
    QTest::newRow("several flushed blocks") << 20000 << "big.bin"
                                            << "big.bin";
    QTest::newRow("name cut at a backslash") << 10 << "dir\\sub\\name.txt"
                                             << "name.txt";
}

void tst_smtp::attachmentsEncoded()
{
    QFETCH(int, size);
    QFETCH(QString, name);
    QFETCH(QString, sentName);
    requireRealServer();
    QByteArray content;
    // 31 is odd, so the content runs through all 256 byte values before it repeats.
    for (int i = 0; i < size; ++i)
        content.append(char((i * 31 + 7) & 0xff));
    const QString path = writeFile(files, name, content);
    QVERIFY(!path.isEmpty());
    {
        auto client = makeClient(plainServer->port());
        client->addRecipient("to@zido.test");
        client->addMessageLine("See attached.");
        client->addAttachment(path.toStdString()); // cut at its "/" as well
        QCOMPARE(errorOf([&] { client->send(); }), 0);
    }
    const QJsonObject message = lastMessage(*plainServer);
    const QByteArray eml = readFile(message.value("eml").toString());
    // Even a plain ASCII name is sent encoded: "report.bin" becomes =?UTF-8?B?cmVwb3J0LmJpbg==?=.
    const QByteArray encodedName = "=?UTF-8?B?" + sentName.toUtf8().toBase64() + "?=";
    QVERIFY(eml.contains("Content-Disposition: attachment; filename=\"" + encodedName + "\"\r\n"));
    const QByteArray partStart = "Content-Transfer-Encoding: base64\r\nContent-Disposition: "
                                 "attachment; filename=\"" +
                                 encodedName + "\"\r\n\r\n";
    const QByteArray lines = eml.mid(eml.indexOf(partStart) + partStart.size());
    // 54 bytes make 72 Base64 characters, which stay on one line. The line end of that line and
    // two more stand before the boundary.
    if (size == 54)
        QVERIFY(lines.startsWith(content.toBase64() + "\r\n\r\n\r\n--__MESSAGE__ID__"));
    // Without content the closing boundary follows the part's header after just two line ends, and
    // no empty Base64 line is counted as data.
    if (size == 0)
        QVERIFY(lines.startsWith("\r\n\r\n--__MESSAGE__ID__54yg6f6h6y456345--\r\n"));
    const QJsonObject parsed = SmtpPeer::parseMail(message.value("eml").toString());
    QCOMPARE(parsed.value("defects").toArray().size(), 0);
    const QJsonArray attachments = parsed.value("attachments").toArray();
    QCOMPARE(attachments.size(), 1);
    QCOMPARE(attachments[0].toObject().value("filename").toString(), sentName);
    // The type is the same for every attachment and does not depend on the file name, so the .txt
    // rows expect it too.
    QCOMPARE(attachments[0].toObject().value("content_type").toString(),
             QStringLiteral("application/x-msdownload"));
    QCOMPARE(QByteArray::fromBase64(attachments[0].toObject().value("data").toString().toLatin1()),
             content);
}

void tst_smtp::secondSendReusesTheSession()
{
    requireRealServer();
    const int before = plainServer->messages().size();
    const int commandsBefore = plainServer->commands().size();
    {
        auto client = makeClient(plainServer->port());
        client->addRecipient("to@zido.test");
        client->addMessageLine("first");
        QCOMPARE(errorOf([&] { client->send(); }), 0);
        // Empties the recipients and the text but keeps the connection. If the first recipient
        // stayed, the second message would show two RCPT commands in the list below, and a new
        // connection would show a second EHLO.
        client->clearMessage();
        client->addRecipient("other@zido.test");
        client->addMessageLine("second");
        QCOMPARE(errorOf([&] { client->send(); }), 0);
    }
    QCOMPARE(plainServer->messages().size(), before + 2);
    QTRY_COMPARE_WITH_TIMEOUT(
        plainServer->commands().mid(commandsBefore),
        QStringList({"EHLO", "MAIL", "RCPT", "DATA", "MAIL", "RCPT", "DATA", "QUIT"}), 5000);
}

// ---- Scripted peer -----------------------------------------------------------------------------

void tst_smtp::repliesReadToTheirFinalLine_data()
{
    // A reply ends at the line whose code is not followed by a hyphen. The rows split it where a
    // simple reader would go wrong: between lines with AUTH in the middle, within a code as "25"
    // and "0-AUTH", and at a last line that is just "250" with no text. Had the client stopped
    // early, it would have missed the AUTH line and not logged in.
    QTest::addColumn<QStringList>("ehlo");
    QTest::addColumn<QStringList>("sentAfterEhlo");
    QTest::newRow("multi-line EHLO over several receives, AUTH in the middle")
        << QStringList{"250-fake.zido.test\r\n", "250-AUTH LOGIN PLAIN\r\n", "250 OK\r\n"}
        << QStringList{"AUTH LOGIN", QByteArray(user).toBase64(), QByteArray(password).toBase64()};
    QTest::newRow("a line cut inside its code")
        << QStringList{"250-fake.zido.test\r\n25", "0-AUTH PLAIN\r\n250 OK\r\n"}
        << QStringList{"AUTH PLAIN " +
                       (QByteArray(user) + '\0' + user + '\0' + password).toBase64()};
    QTest::newRow("three digits and CR LF end the reply")
        << QStringList{"250-fake.zido.test\r\n250-AUTH LOGIN\r\n", "250\r\n"}
        << QStringList{"AUTH LOGIN", QByteArray(user).toBase64(), QByteArray(password).toBase64()};
}

void tst_smtp::repliesReadToTheirFinalLine()
{
    QFETCH(QStringList, ehlo);
    QFETCH(QStringList, sentAfterEhlo);
    SmtpPeer peer;
    // The shape of the dialogue follows from the row. LOGIN takes three exchanges, for the
    // command, the user and the password, while PLAIN puts everything into one line.
    const bool login = sentAfterEhlo.first() == "AUTH LOGIN";
    QJsonArray steps = opening(ehlo);
    if (login) {
        steps = steps + QJsonArray{recvStep(), sendStep("334 VXNlcm5hbWU6\r\n"),
                                   recvStep(), sendStep("334 UGFzc3dvcmQ6\r\n"),
                                   recvStep(), sendStep("235 2.7.0 OK\r\n")};
    } else {
        steps = steps + QJsonArray{recvStep(), sendStep("235 2.7.0 OK\r\n")};
    }
    steps = steps + QJsonArray{recvStep(), sendStep("221 bye\r\n")};
    QVERIFY2(peer.startFake(script(steps)), qPrintable(peer.errors()));
    {
        auto client = makeClient(peer.port(), 0, true);
        // Connects and logs in without a message, so the replies to EHLO and AUTH are tested
        // alone. QUIT follows from the destructor at the end of the block, before the peer is
        // waited for.
        QCOMPARE(errorOf([&] { client->connectServer("127.0.0.1", peer.port(), 0, true); }), 0);
        QVERIFY(client->lastReplyOk);
        // The reply is kept whole, with its line end, and holds nothing of the replies before it.
        QCOMPARE(client->lastReply, std::string("235 2.7.0 OK\r\n"));
    }
    QVERIFY(peer.waitForEnd());
    // Compares the complete dialogue, so an extra command or a repeated login would fail here.
    QCOMPARE(peer.receivedLines(),
             QStringList{"EHLO client.zido.test"} + sentAfterEhlo + QStringList{"QUIT"});
}

// The client's preference is LOGIN, PLAIN, CRAM-MD5, DIGEST-MD5, whatever order the server lists
// them in. The peer refuses each attempt, and since every mechanism has its own code for that,
// 303, 302, 304 and 305 also tell which one was tried. With no known mechanism the client gives up
// with 417.
void tst_smtp::mechanismChoice_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<int>("code");
    QTest::newRow("all four: LOGIN") << "AUTH DIGEST-MD5 CRAM-MD5 PLAIN LOGIN"
                                     << "AUTH LOGIN" << 303;
    QTest::newRow("PLAIN and CRAM-MD5: PLAIN") << "AUTH PLAIN CRAM-MD5"
                                               << "AUTH PLAIN " << 302;
    QTest::newRow("CRAM-MD5 and DIGEST-MD5: CRAM-MD5") << "AUTH DIGEST-MD5 CRAM-MD5"
                                                       << "AUTH CRAM-MD5" << 304;
    QTest::newRow("only DIGEST-MD5") << "AUTH DIGEST-MD5"
                                     << "AUTH DIGEST-MD5" << 305;
    QTest::newRow("only GSSAPI: none") << "AUTH GSSAPI"
                                       << "QUIT" << 417;
    QTest::newRow("AUTH=LOGIN form") << "AUTH=LOGIN"
                                     << "AUTH LOGIN" << 303;
}

void tst_smtp::mechanismChoice()
{
    QFETCH(QString, offered);
    QFETCH(QString, sent);
    QFETCH(int, code);
    SmtpPeer peer;
    QJsonArray steps = opening({"250-fake.zido.test\r\n250-" + offered + "\r\n250 OK\r\n"});
    // With 417 no AUTH command is sent, so the script goes straight on to QUIT. A step for AUTH
    // would swallow that QUIT and leave the peer waiting.
    if (code != 417)
        steps = steps + QJsonArray{recvStep(), sendStep("504 5.5.4 not today\r\n")};
    steps = steps + QJsonArray{recvStep(), sendStep("221 bye\r\n")};
    QVERIFY2(peer.startFake(script(steps)), qPrintable(peer.errors()));
    // Still alive when the peer has ended: the QUIT seen below comes from the failed connectServer
    // itself and not from the destructor.
    auto client = makeClient(peer.port(), 0, true);
    QCOMPARE(errorOf([&] { client->connectServer("127.0.0.1", peer.port()); }), code);
    QVERIFY(peer.waitForEnd());
    const QStringList lines = peer.receivedLines();
    QVERIFY2(lines.size() >= 2, qPrintable(lines.join('|')));
    QVERIFY2(lines[1].startsWith(sent), qPrintable(lines[1]));
    QCOMPARE(lines.last(), QStringLiteral("QUIT"));
}

void tst_smtp::cramMd5AnswersTheRfcChallenge()
{
    // RFC 2195: user "tim", password "tanstaaftanstaaf".
    SmtpPeer peer;
    const QByteArray challenge("<1896.697170952@postoffice.reston.mci.net>");
    QJsonArray steps = opening({"250-fake.zido.test\r\n250 AUTH CRAM-MD5\r\n"}) +
                       QJsonArray{recvStep(), sendStep("334 " + challenge.toBase64() + "\r\n"),
                                  recvStep(), sendStep("235 OK\r\n"),
                                  recvStep(), sendStep("221 bye\r\n")};
    QVERIFY2(peer.startFake(script(steps)), qPrintable(peer.errors()));
    {
        auto client = makeClient(peer.port(), 0, true);
        QCOMPARE(errorOf([&] {
                     // The credentials given here take the place of those set by makeClient, for
                     // this published example only holds for its own user and password.
                     client->connectServer("127.0.0.1", peer.port(), 0, true, "tim",
                                           "tanstaaftanstaaf");
                 }),
                 0);
    }
    QVERIFY(peer.waitForEnd());
    QCOMPARE(peer.receivedLines().value(2),
             QStringLiteral("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"));
}

// A challenge without a realm is answered without one, not with an empty realm. The nonce cannot
// be left out: without it the client stops with 207 before it sends any answer.
void tst_smtp::digestMd5Challenges_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("expectedStart");
    QTest::newRow("without realm") << QByteArray("nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\"") << 0
                                   << QByteArray("charset=utf-8,username=\"mailer@zido.test\","
                                                 "nonce=\"OA6MG9tEQGm2hh\",nc=00000001,cnonce=\"");
    QTest::newRow("with realm") << QByteArray("realm=\"zido.test\",nonce=\"abc\",qop=\"auth\"") << 0
                                << QByteArray("charset=utf-8,username=\"mailer@zido.test\","
                                              "realm=\"zido.test\",nonce=\"abc\",nc=00000001");
    QTest::newRow("without nonce")
        << QByteArray("realm=\"zido.test\",qop=\"auth\"") << 207 << QByteArray();
}

void tst_smtp::digestMd5Challenges()
{
    QFETCH(QByteArray, challenge);
    QFETCH(int, code);
    QFETCH(QByteArray, expectedStart);
    // The client nonce is the current time in hexadecimal seconds. Fixing the clock at 0x5f5e100,
    // which is 100000000, makes it the "5f5e100" expected below.
    Clock::setNow(QDateTime::fromSecsSinceEpoch(0x5f5e100));
    SmtpPeer peer;
    QJsonArray steps = opening({"250-fake.zido.test\r\n250 AUTH DIGEST-MD5\r\n"}) +
                       QJsonArray{recvStep(), sendStep("334 " + challenge.toBase64() + "\r\n")};
    // A usable challenge leads to two more exchanges: the computed response, then an empty line
    // that acknowledges the server's own proof. After a bad challenge the next line is QUIT.
    if (code == 0) {
        steps = steps + QJsonArray{recvStep(), sendStep("334 cnNwYXV0aD0x\r\n"), recvStep(),
                                   sendStep("235 OK\r\n")};
    }
    steps = steps + QJsonArray{recvStep(), sendStep("221 bye\r\n")};
    QVERIFY2(peer.startFake(script(steps)), qPrintable(peer.errors()));
    {
        auto client = makeClient(peer.port(), 0, true);
        QCOMPARE(errorOf([&] { client->connectServer("127.0.0.1", peer.port()); }), code);
    }
    QVERIFY(peer.waitForEnd());
    const QStringList lines = peer.receivedLines();
    if (code != 0) {
        QCOMPARE(lines, QStringList({"EHLO client.zido.test", "AUTH DIGEST-MD5", "QUIT"}));
        return;
    }
    const QByteArray response = QByteArray::fromBase64(lines.value(2).toLatin1());
    QVERIFY2(response.startsWith(expectedStart), response.constData());
    // The digest URI is built from the host that was connected to. The response value itself is
    // not compared here; the real server checks it in the delivery test.
    QVERIFY(response.contains(",cnonce=\"5f5e100\",digest-uri=\"smtp/127.0.0.1\",response="));
    QVERIFY(response.endsWith(",qop=auth"));
    QCOMPARE(lines.value(3), QString()); // the empty final step
    QCOMPARE(lines.last(), QStringLiteral("QUIT"));
}

void tst_smtp::startTlsRequiredButNotOffered()
{
    SmtpPeer peer;
    QVERIFY(peer.startFake(script(opening({"250-fake.zido.test\r\n250 AUTH LOGIN\r\n"}) +
                                  QJsonArray{recvStep(), sendStep("221 bye\r\n")})));
    auto client = makeClient(peer.port(), 1, true);
    // STARTTLS was asked for and is not on offer, so the client stops with 416. It sends no AUTH,
    // because falling back to plain text would expose the password. The missing recipient does not
    // matter, as the session is opened before the message is checked.
    QCOMPARE(errorOf([&] { client->send(); }), 416);
    QVERIFY(peer.waitForEnd());
    QCOMPARE(peer.receivedLines(), QStringList({"EHLO client.zido.test", "QUIT"}));
}

void tst_smtp::reply530EndsWithoutQuit()
{
    SmtpPeer peer;
    QVERIFY(peer.startFake(script(
        opening({"250-fake.zido.test\r\n250 AUTH LOGIN\r\n"}) +
        QJsonArray{recvStep(), sendStep("530 5.7.0 Must issue a STARTTLS command first\r\n")})));
    auto client = makeClient(peer.port(), 0, true);
    client->addRecipient("to@zido.test");
    // The same 303 as for any refused AUTH LOGIN, but a 530 makes the client close the connection
    // at once. After the 504 in mechanismChoice it still sends QUIT.
    QCOMPARE(errorOf([&] { client->send(); }), 303);
    QCOMPARE(client->lastReply, std::string("530 5.7.0 Must issue a STARTTLS command first\r\n"));
    QVERIFY(!client->lastReplyOk);
    QVERIFY(peer.waitForEnd()); // the client closed the connection
    QCOMPARE(peer.receivedLines(), QStringList({"EHLO client.zido.test", "AUTH LOGIN"}));
}

// Three ways for QUIT to go wrong: an error reply, a closed connection and silence. In the last
// one just the wait cap brings the destructor back.
void tst_smtp::destructorQuietWhenQuitFails_data()
{
    QTest::addColumn<QJsonArray>("afterQuit");
    QTest::newRow("QUIT answered 554") << QJsonArray{sendStep("554 no\r\n")};
    QTest::newRow("connection closed instead") << QJsonArray{stepOf("close")};
    QTest::newRow("no answer at all") << QJsonArray{stepOf("drain")};
}

void tst_smtp::destructorQuietWhenQuitFails()
{
    QFETCH(QJsonArray, afterQuit);
    SmtpPeer peer;
    // The message itself is accepted in full, so the row's last steps meet nothing but the QUIT of
    // the destructor. An exception leaving a destructor would end the whole program.
    QVERIFY(peer.startFake(script(opening({"250 fake.zido.test\r\n"}) + acceptOneMessage() +
                                  QJsonArray{recvStep()} + afterQuit)));
    auto client = makeClient(peer.port());
    client->addRecipient("to@zido.test");
    QCOMPARE(errorOf([&] { client->send(); }), 0);
    // Only the wait for the answer to QUIT is capped short: the message before it is sent with
    // the usual waits, which a busy machine may need.
    CSmtp::setWaitCapMs(300);
    client.reset(); // must neither throw nor hang
    QVERIFY(peer.waitForEnd());
    QCOMPARE(peer.receivedLines().constLast(), QStringLiteral("QUIT"));
}

// Once EHLO has been accepted, a refusal is followed by a proper QUIT. After a bad greeting, a
// refused EHLO or a lost connection none is sent. In the last row the lines are empty because the
// received text includes the message with its date, so that case looks at the last line alone.
void tst_smtp::failuresDuringSend_data()
{
    QTest::addColumn<QJsonArray>("steps");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("lines");
    const QJsonArray open = opening({"250 fake.zido.test\r\n"});
    QTest::newRow("refused RCPT") << (open + QJsonArray{recvStep(), sendStep("250 OK\r\n"),
                                                        recvStep(),
                                                        sendStep("550 5.1.1 no such user\r\n"),
                                                        recvStep(), sendStep("221 bye\r\n")})
                                  << 309
                                  << QStringList{"EHLO client.zido.test",
                                                 "MAIL FROM:<sender@zido.test>",
                                                 "RCPT TO:<to@zido.test>", "QUIT"};
    QTest::newRow("dropped connection after MAIL FROM")
        << (open + QJsonArray{recvStep(), stepOf("close")}) << 400
        << QStringList{"EHLO client.zido.test", "MAIL FROM:<sender@zido.test>"};
    QTest::newRow("greeting other than 220")
        << QJsonArray{sendStep("554 go away\r\n"), recvStep()} << 402 << QStringList();
    QTest::newRow("EHLO refused") << QJsonArray{sendStep("220 hi\r\n"), recvStep(),
                                                sendStep("500 what\r\n"), recvStep()}
                                  << 301 << QStringList{"EHLO client.zido.test"};
    QTest::newRow("DATA refused") << (open + QJsonArray{recvStep(), sendStep("250 OK\r\n"),
                                                        recvStep(), sendStep("250 OK\r\n"),
                                                        recvStep(), sendStep("451 later\r\n"),
                                                        recvStep(), sendStep("221 bye\r\n")})
                                  << 307
                                  << QStringList{"EHLO client.zido.test",
                                                 "MAIL FROM:<sender@zido.test>",
                                                 "RCPT TO:<to@zido.test>", "DATA", "QUIT"};
    QTest::newRow("message refused at the end of data")
        << (open + QJsonArray{recvStep(), sendStep("250 OK\r\n"), recvStep(),
                              sendStep("250 OK\r\n"), recvStep(), sendStep("354 go\r\n"),
                              stepOf("recv_data"), sendStep("554 spam\r\n"), recvStep(),
                              sendStep("221 bye\r\n")})
        << 310 << QStringList();
}

void tst_smtp::failuresDuringSend()
{
    QFETCH(QJsonArray, steps);
    QFETCH(int, code);
    QFETCH(QStringList, lines);
    SmtpPeer peer;
    QVERIFY(peer.startFake(script(steps)));
    auto client = makeClient(peer.port());
    client->addRecipient("to@zido.test");
    client->addMessageLine("Body");
    QCOMPARE(errorOf([&] { client->send(); }), code);
    // A closed connection brings no new reply, so with 400 the flag may still describe the last
    // command that succeeded.
    QVERIFY(!client->lastReplyOk || code == 400);
    // The caller sees the reply that failed, not the answer to the QUIT behind it.
    if (code == 309)
        QCOMPARE(client->lastReply, std::string("550 5.1.1 no such user\r\n"));
    QVERIFY(peer.waitForEnd());
    if (code != 310)
        QCOMPARE(peer.receivedLines(), lines);
    else
        QCOMPARE(peer.receivedLines().constLast(), QStringLiteral("QUIT"));
}

// What can be known without the server, the sender and the attachments, is checked before MAIL
// FROM, so the server sees no half-begun message. A missing To recipient is noticed one step
// later, and a Cc address does not make up for it.
void tst_smtp::checksBeforeMailFrom_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("Cc only: 203 after MAIL FROM, no RCPT")
        << "cc only" << 203
        << QStringList{"EHLO client.zido.test", "MAIL FROM:<sender@zido.test>", "QUIT"};
    QTest::newRow("26215424 bytes: 405 before MAIL FROM")
        << "too big" << 405 << QStringList{"EHLO client.zido.test", "QUIT"};
    QTest::newRow("missing file: 404 before MAIL FROM")
        << "missing" << 404 << QStringList{"EHLO client.zido.test", "QUIT"};
    QTest::newRow("no sender: 201")
        << "no sender" << 201 << QStringList{"EHLO client.zido.test", "QUIT"};
}

void tst_smtp::checksBeforeMailFrom()
{
    QFETCH(QString, kind);
    QFETCH(int, code);
    QFETCH(QStringList, lines);
    SmtpPeer peer;
    QJsonArray steps = opening({"250 fake.zido.test\r\n"});
    // The one row that gets as far as MAIL FROM, so the one script that has to answer it.
    if (kind == "cc only")
        steps = steps + QJsonArray{recvStep(), sendStep("250 OK\r\n")};
    steps = steps + QJsonArray{recvStep(), sendStep("221 bye\r\n")};
    QVERIFY(peer.startFake(script(steps)));
    auto client = makeClient(peer.port());
    client->addMessageLine("Body");
    if (kind == "cc only") {
        client->addCc("copy@zido.test");
    } else {
        client->addRecipient("to@zido.test");
    }
    if (kind == "too big") {
        // Sparse files on the temporary folder: 13107712 + 13107712 = 26215424 bytes.
        for (const char *name : {"half1.bin", "half2.bin"}) {
            QFile file(files.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(13107712));
            client->addAttachment(file.fileName().toStdString());
        }
    }
    if (kind == "missing")
        client->addAttachment(files.filePath("no such file.txt").toStdString());
    if (kind == "no sender")
        client->setSenderMail("");
    QCOMPARE(errorOf([&] { client->send(); }), code);
    QVERIFY(peer.waitForEnd());
    QCOMPARE(peer.receivedLines(), lines);
}

void tst_smtp::dotStuffingOnTheWire()
{
    SmtpPeer peer;
    QVERIFY(peer.startFake(script(opening({"250 fake.zido.test\r\n"}) + acceptOneMessage() +
                                  QJsonArray{recvStep(), sendStep("221 bye\r\n")})));
    {
        auto client = makeClient(peer.port());
        client->addRecipient("to@zido.test");
        client->addMessageLine(".");
        client->addMessageLine(".hidden");
        client->addMessageLine("a.b");
        client->addMessageLine("x\r\n.\r\nQUIT");
        QCOMPARE(errorOf([&] { client->send(); }), 0);
    }
    QVERIFY(peer.waitForEnd());
    const QByteArray wire = peer.received();
    // The commands before the message contain no empty line, so the first one found is the end of
    // the message header.
    const QByteArray body = wire.mid(wire.indexOf("\r\n\r\n") + 4);
    // "." becomes ".." and ".hidden" becomes "..hidden", while "a.b" stays, as its dot does not
    // start a line. The dot line inside the fourth text is doubled too, although it was added as
    // part of one call. The first QUIT is message text, then comes the real end of data, and the
    // last QUIT is the command.
    QCOMPARE(body, QByteArray("..\r\n..hidden\r\na.b\r\nx\r\n..\r\nQUIT\r\n\r\n.\r\nQUIT\r\n"));
}

void tst_smtp::serverSilentMidDataTimesOut()
{
    CSmtp::setWaitCapMs(400);
    SmtpPeer peer;
    QVERIFY(peer.startFake(
        script(opening({"250 fake.zido.test\r\n"}) +
               QJsonArray{recvStep(), sendStep("250 OK\r\n"), recvStep(), sendStep("250 OK\r\n"),
                          recvStep(), sendStep("354 go\r\n"), stepOf("drain")})));
    auto client = makeClient(peer.port());
    client->addRecipient("to@zido.test");
    client->addMessageLine("Body");
    // The counter belongs to the whole process and earlier cases have raised it, so the difference
    // is what counts.
    const int expiredBefore = SmtpConnection::expiredWaits();
    QCOMPARE(errorOf([&] { client->send(); }), 402);
    // One capped wait for the reply to the end of data, and no QUIT sent into the message
    // text with another wait behind it, also as the client goes.
    client.reset();
    QCOMPARE(SmtpConnection::expiredWaits() - expiredBefore, 1);
    QVERIFY(peer.waitForEnd());
    QVERIFY(!peer.receivedLines().contains("QUIT"));
    // The client sent its message completely, up to the final dot, before it began the wait that
    // ran out.
    QCOMPARE(peer.receivedLines().constLast(), QStringLiteral("."));
}

// Once the end of data has gone out, a connection that fails before its reply leaves the
// delivery unknown, and the failure says so; a reply, or a failure before the dot, does not.
void tst_smtp::failureAfterTheFinalDot_data()
{
    QTest::addColumn<QJsonArray>("tail");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("unknown");
    QTest::addColumn<QString>("text");
    const QString unknownText = QStringLiteral(
        " after the end of the message: delivery unknown (the message may have been delivered)");
    // Accepts DATA and reads the text up to the final dot without replying. What happens from that
    // point on is the difference between the rows.
    const QJsonArray data{recvStep(), sendStep("354 go\r\n"), stepOf("recv_data")};
    QTest::newRow("silent after the final dot")
        << (data + QJsonArray{stepOf("drain")}) << 402 << true
        << QStringLiteral("Server not responding") + unknownText;
    QTest::newRow("closed after the final dot")
        << (data + QJsonArray{stepOf("close")}) << 400 << true
        << QStringLiteral("Server has closed the connection") + unknownText;
    // No 354 arrives, so the message and its dot are never sent. The code is 402 as in the first
    // row, but the delivery is known to have failed.
    QTest::newRow("silent after DATA")
        << QJsonArray{stepOf("drain")} << 402 << false << QStringLiteral("Server not responding");
    // A reply settles the matter even if it is a refusal: the text is the server's own line
    // without its line end, and nothing is said of an unknown delivery.
    QTest::newRow("deferred at the end of data")
        << (data +
            QJsonArray{sendStep("451 4.3.0 try later\r\n"), recvStep(), sendStep("221 bye\r\n")})
        << 310 << false << QStringLiteral("451 4.3.0 try later");
}

void tst_smtp::failureAfterTheFinalDot()
{
    QFETCH(QJsonArray, tail);
    QFETCH(int, code);
    QFETCH(bool, unknown);
    QFETCH(QString, text);
    CSmtp::setWaitCapMs(400);
    SmtpPeer peer;
    // MAIL and the single RCPT are accepted here, so each tail starts at the DATA command.
    QVERIFY(peer.startFake(
        script(opening({"250 fake.zido.test\r\n"}) +
               QJsonArray{recvStep(), sendStep("250 OK\r\n"), recvStep(), sendStep("250 OK\r\n")} +
               tail)));
    auto client = makeClient(peer.port());
    client->addRecipient("to@zido.test");
    client->addMessageLine("Body");
    const CSmtp::Failure failure = failureOfSend(*client);
    QCOMPARE(failure.code, code);
    QCOMPARE(failure.deliveryUnknown, unknown);
    QCOMPARE(QString::fromStdString(failure.text), text);
    // Worth another try, as mail servers do: a second copy is better than none.
    QVERIFY(failure.transient);
}

// The system's resolver cannot be cut short: the client waits for it in a thread of its own,
// so that the connect time-out and a cancel end the wait.
void tst_smtp::nameLookupWaitEnds_data()
{
    QTest::addColumn<int>("lookupBoundMs");
    QTest::addColumn<int>("capMs");
    QTest::addColumn<int>("cancelAfterMs"); // -1: no cancel
    QTest::addColumn<int>("code");
    QTest::newRow("name not found") << 0 << 15000 << -1 << 105;
    QTest::newRow("lookup outlasts the connect time-out") << 30000 << 300 << -1 << 105;
    QTest::newRow("cancelled while the lookup hangs") << 30000 << 15000 << 200 << 402;
}

void tst_smtp::nameLookupWaitEnds()
{
    QFETCH(int, lookupBoundMs);
    QFETCH(int, capMs);
    QFETCH(int, cancelAfterMs);
    QFETCH(int, code);
    HangingLookup lookup(lookupBoundMs);
    CSmtp::setWaitCapMs(capMs);
    std::atomic<bool> cancel{false};
    auto client = makeClient(25);
    // A name in place of the address from makeClient, so that there is something to look up. Port
    // 25 is never contacted, since no row gets an address.
    client->setServer("mail.zido.test", 25, false);
    client->setCancelFlag(&cancel);
    client->addRecipient("to@zido.test");
    client->addMessageLine("Body");
    std::thread canceller;
    // Cancels from outside while send() blocks this thread. The flag is declared before the client
    // and so outlives it, as the client keeps just a pointer to it.
    if (cancelAfterMs >= 0)
        canceller = std::thread([&cancel, cancelAfterMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
            cancel = true;
        });
    const int expiredBefore = SmtpConnection::expiredWaits();
    const CSmtp::Failure failure = failureOfSend(*client);
    // The wait ended by the lookup's answer, the time-out or the cancel, never by waiting out a
    // lookup that hangs: that one is still held.
    const int leftAtTheEnd = lookup.left();
    // Read before the checks, and before the lookup is released, so that the numbers describe the
    // moment at which send() returned.
    const int expired = SmtpConnection::expiredWaits() - expiredBefore;
    // Has to come before the first QCOMPARE: a failed one returns from the function, and
    // destroying a thread that is still joinable ends the program.
    if (canceller.joinable())
        canceller.join();
    QCOMPARE(failure.code, code);
    QVERIFY(failure.transient);
    QCOMPARE(lookup.entered(), 1);
    // 1 where the lookup answered by itself, 0 where send() returned while the lookup was still
    // hanging.
    QCOMPARE(leftAtTheEnd, lookupBoundMs == 0 ? 1 : 0);
    // Just the row that ran into the time-out counts as an expired wait. A cancel or an answer
    // ends the wait early and leaves the counter alone.
    QCOMPARE(expired, lookupBoundMs > 0 && cancelAfterMs < 0 ? 1 : 0);
    if (code == 105)
        QCOMPARE(QString::fromStdString(failure.text),
                 QStringLiteral("Unable to determine remote server"));
    // The abandoned lookup ends on its own, reporting to nobody.
    lookup.release();
    // Waits for the abandoned thread to finish, so that it does not run on into the next row.
    QTRY_COMPARE(lookup.left(), 1);
}

namespace {

// Threads of this process, as the kernel lists them.
int taskCount()
{
    // The folder holds one entry per thread, the main one included. "." and ".." have to be left
    // out or the count would be two too high.
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

} // namespace

// A resolver that never answers, with sends retried again and again: a later attempt for a host
// waits for the lookup already under way instead of starting one more, and no more than a fixed
// number of lookup threads exist however many hosts are tried.
void tst_smtp::hungResolverHoldsBoundedThreads_data()
{
    // 40 attempts on one host must share a single lookup. With 12 hosts each is tried five times,
    // which tests the limit on threads as well as the sharing.
    QTest::addColumn<int>("hosts");
    QTest::addColumn<int>("attempts");
    QTest::newRow("one host, many retries") << 1 << 40;
    QTest::newRow("many hosts, many retries") << 12 << 60;
}

void tst_smtp::hungResolverHoldsBoundedThreads()
{
    QFETCH(int, hosts);
    QFETCH(int, attempts);
    // Lookup threads are counted for the whole process, and those of an earlier row may still be
    // ending. Starting from zero is what makes the exact counts below valid.
    QTRY_COMPARE(SmtpConnection::lookupThreads(), 0);
    const int tasksBefore = taskCount();
    HangingLookup lookup;
    int unresolved = 0;
    for (int i = 0; i < attempts; ++i) {
        // A new connection for every attempt, as in real retries, so lookups can be shared only
        // through state that outlives a connection.
        SmtpConnection connection;
        try {
            connection.open("host" + std::to_string(i % hosts) + ".hangs.zido.test", 25, 20);
        } catch (const ECSmtp &error) {
            // Adds 1 for the expected code and 0 for another one. An attempt that succeeds or
            // fails differently leaves the total short of the number of attempts.
            unresolved += error.getErrorNum() == 105;
        }
        QVERIFY(SmtpConnection::lookupThreads() <= SmtpConnection::maxLookupThreads);
    }
    QCOMPARE(unresolved, attempts);
    // One lookup per host until the limit is reached. Hosts beyond it get no thread and still fail
    // with 105, which the count of unresolved attempts has shown.
    const int started = qMin(hosts, SmtpConnection::maxLookupThreads);
    QCOMPARE(lookup.entered(), started);
    QCOMPARE(SmtpConnection::lookupThreads(), started);
    // An upper bound and not an exact number, since threads that have nothing to do with lookups
    // may have ended in the meantime.
    QVERIFY2(taskCount() <= tasksBefore + started,
             qPrintable(QStringLiteral("%1 threads, %2 before").arg(taskCount()).arg(tasksBefore)));
    // Once the resolver answers, the threads end and a later lookup starts afresh.
    lookup.release();
    QTRY_COMPARE(SmtpConnection::lookupThreads(), 0);
    QTRY_COMPARE(lookup.left(), started);
}

void tst_smtp::portZeroUsesTheMailService()
{
    {
        // Tries whether this process may bind the port. The block ends before the peer starts,
        // because the probe would otherwise hold the port that the peer needs.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 25))
            QSKIP("port 25 on 127.0.0.1 cannot be bound here (needs root and a free port)");
    }
    SmtpPeer peer;
    QVERIFY(peer.startFake(script(opening({"250 fake.zido.test\r\n"}) +
                                  QJsonArray{recvStep(), sendStep("221 bye\r\n")}),
                           25));
    QCOMPARE(peer.port(), quint16(25));
    {
        // Port 0 is given both here and to connectServer. Receiving the EHLO at all proves that it
        // was turned into port 25, where the peer listens.
        auto client = makeClient(0);
        QCOMPARE(errorOf([&] { client->connectServer("127.0.0.1", 0, 0, false); }), 0);
    }
    QVERIFY(peer.waitForEnd());
    QCOMPARE(peer.receivedLines(), QStringList({"EHLO client.zido.test", "QUIT"}));
}

// ---- Encoded messages and honest failures, on both real servers --------------------------------

namespace {

// Long enough that its Base64 form does not fit into one encoded word, which may be 75 characters
// at most. The header has to be folded into several, without cutting a two-byte letter in half.
const QString cyrillicSubject = QString::fromUtf8(
    "Напоминание: встреча с заказчиком в переговорной комнате номер два, не опаздывайте");
const QString cyrillicName = QString::fromUtf8("Сервер Зидо");
// Joins the awkward cases: a line that starts with a dot, an empty line and a character of four
// UTF-8 bytes. It has no line end at its end, which is why the test strips those before it
// compares.
const QString cyrillicBody = QString::fromUtf8("Привет, мир!\n.точка в начале\n\nЕщё строка 😀 end");

// Every header line of a message (up to its first empty line), LF or CR LF ended.
QList<QByteArray> headerLinesOf(QByteArray message)
{
    // Works on its own copy. Bringing the line ends to LF first lets one search find the empty
    // line in the files of both servers.
    message.replace("\r\n", "\n");
    return message.left(message.indexOf("\n\n")).split('\n');
}

} // namespace

// The transfer encoding depends on text and server together. ASCII goes as 7bit everywhere, other
// text as 8bit if the server offers 8BITMIME, and as base64 if it does not or if a line is too
// long for 8bit.
void tst_smtp::encodedMessageParsesBack_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("cyrillic");
    QTest::addColumn<QByteArray>("transfer");
    QTest::addColumn<bool>("longLine");
    QTest::newRow("aiosmtpd, UTF-8 text")
        << "aiosmtpd" << QStringList() << true << QByteArray("8bit") << false;
    QTest::newRow("aiosmtpd, ASCII text")
        << "aiosmtpd" << QStringList() << false << QByteArray("7bit") << false;
    QTest::newRow("smtp-sink, 8BITMIME")
        << "smtp-sink" << QStringList() << true << QByteArray("8bit") << false;
    QTest::newRow("smtp-sink, without 8BITMIME")
        << "smtp-sink" << QStringList{"-8"} << true << QByteArray("base64") << false;
    QTest::newRow("smtp-sink, ASCII text")
        << "smtp-sink" << QStringList{"-8"} << false << QByteArray("7bit") << false;
    // 8bit allows lines of 998 bytes at most.
    QTest::newRow("aiosmtpd, a UTF-8 line of 1200 bytes")
        << "aiosmtpd" << QStringList() << true << QByteArray("base64") << true;
}

void tst_smtp::encodedMessageParsesBack()
{
    QFETCH(QString, server);
    QFETCH(QStringList, options);
    QFETCH(bool, cyrillic);
    QFETCH(QByteArray, transfer);
    QFETCH(bool, longLine);
    const QString subject = cyrillic ? cyrillicSubject : QStringLiteral("Weekly report, as ever");
    const QString name = cyrillic ? cyrillicName : QStringLiteral("Zido Server");
    QString body = cyrillic ? cyrillicBody : QStringLiteral("Plain\n.dot\nlines");
    // Each of these letters takes two bytes in UTF-8, so 600 of them make a line of 1200 bytes,
    // over the limit although it has fewer than 998 characters.
    if (longLine)
        body += '\n' + QString(600, QChar(0x044F));

    // Declared outside the branch so that the sink keeps running through the send and until its
    // dump has been read; in the aiosmtpd rows it is simply not started.
    SmtpSink sink;
    quint16 port = 0;
    if (server == "aiosmtpd") {
        requireRealServer();
        port = plainServer->port();
    } else {
        if (!SmtpSink::missing().isEmpty())
            QSKIP(qPrintable(SmtpSink::missing()));
        QVERIFY2(sink.start(options), qPrintable(sink.errors()));
        port = sink.port();
    }
    {
        auto client = makeClient(port);
        client->setSenderName(name.toStdString());
        client->setSubject(subject.toStdString());
        client->setCharSet("UTF-8");
        client->addRecipient("to@zido.test");
        // split() keeps empty parts, so the empty line within the body is added as a message line
        // of its own.
        for (const QString &line : body.split('\n'))
            client->addMessageLine(line.toStdString());
        const int code = errorOf([&] { client->send(); });
        QVERIFY2(code == 0, ECSmtp::errorText(code).c_str());
    }

    QString eml;
    QByteArray mailArgs;
    if (server == "aiosmtpd") {
        eml = lastMessage(*plainServer).value("eml").toString();
    } else {
        // The sink writes its dump in a process of its own, which may finish after send() has
        // returned.
        QTRY_COMPARE_WITH_TIMEOUT(sink.dumpFiles().size(), 1, 5000);
        eml = sink.dumpFiles().constFirst();
        mailArgs = SmtpSink::sinkField(SmtpSink::read(eml), "X-Mail-Args");
        // The sink notes the arguments of MAIL FROM. BODY=8BITMIME has to be declared exactly when
        // the text is sent as 8bit.
        QCOMPARE(mailArgs.contains("BODY=8BITMIME"), transfer == "8bit");
    }
    const QByteArray raw = readFile(eml);
    for (const QByteArray &line : headerLinesOf(raw)) {
        if (line.startsWith("Received:") || line.startsWith("X-") || line.startsWith('\t'))
            continue; // the sink's own lines
        // Only the encoded headers must keep to 78 characters a line; the rows with ASCII headers
        // are exempt.
        QVERIFY2(line.size() <= 78 || !cyrillic, line.constData());
        QVERIFY2(QString::fromLatin1(line).toLatin1() == line && !line.contains('\x80'),
                 line.constData());
    }
    // Encoded words appear only where they are needed. An ASCII subject has to stay readable in
    // the raw message, whichever line end the server stores.
    QCOMPARE(raw.contains("=?UTF-8?B?"), cyrillic);
    if (!cyrillic)
        QVERIFY(raw.contains("Subject: " + subject.toUtf8() + "\r\n") ||
                raw.contains("Subject: " + subject.toUtf8() + "\n"));

    const QJsonObject parsed = SmtpPeer::parseMail(eml);
    QVERIFY(!parsed.isEmpty());
    QCOMPARE(parsed.value("defects").toArray().size(), 0);
    QCOMPARE(headerValue(parsed, "Subject"), subject);
    QCOMPARE(headerValue(parsed, "From"), name + QStringLiteral(" <sender@zido.test>"));
    QCOMPARE(headerValue(parsed, "Content-Transfer-Encoding"), QString::fromLatin1(transfer));
    QVERIFY(headerValue(parsed, "Content-Type").contains("charset=\"UTF-8\""));
    // The end of data adds a line end of its own, the sink's dump one more.
    QString text = parsed.value("text").toString().replace("\r\n", "\n");
    while (text.endsWith('\n'))
        text.chop(1);
    QCOMPARE(text, body);
}

// The sink's options choose the failure and the command it strikes at: -f rejects for good, -r
// defers, -q drops the connection and -Q answers 421 first. A 5xx reply is final, while 4xx
// replies and lost connections are worth another try.
void tst_smtp::failuresNameTheFailure_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("transient");
    QTest::newRow("recipient refused")
        << QStringList{"-f", "RCPT"} << 309 << "500 5.3.0 Error: command failed" << false;
    QTest::newRow("recipient deferred")
        << QStringList{"-r", "RCPT"} << 309 << "450 4.3.0 Error: command failed" << true;
    QTest::newRow("dropped after RCPT")
        << QStringList{"-q", "RCPT"} << 400 << "Server has closed the connection" << true;
    QTest::newRow("dropped after the final dot")
        << QStringList{"-q", "."} << 400 << "Server has closed the connection" << true;
    QTest::newRow("421 after MAIL FROM")
        << QStringList{"-Q", "MAIL"} << 300 << "421 4.0.0 Server closing connection" << true;
}

void tst_smtp::failuresNameTheFailure()
{
    QFETCH(QStringList, options);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(bool, transient);
    if (!SmtpSink::missing().isEmpty())
        QSKIP(qPrintable(SmtpSink::missing()));
    SmtpSink sink;
    QVERIFY2(sink.start(options), qPrintable(sink.errors()));
    auto client = makeClient(sink.port());
    client->addRecipient("to@zido.test");
    client->addMessageLine("Body");
    const CSmtp::Failure failure = failureOfSend(*client);
    QCOMPARE(failure.code, code);
    // Compares just the beginning, because a connection lost after the final dot adds a note on
    // the unknown delivery to the same text.
    QVERIFY2(QString::fromStdString(failure.text).startsWith(text), failure.text.c_str());
    QCOMPARE(failure.transient, transient);
    // Never the success reply that came before the failure.
    QVERIFY2(failure.text.find("Ok") == std::string::npos, failure.text.c_str());
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc file has to be
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_smtp)
#include "tst_smtp.moc"
