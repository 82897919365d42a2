// The event-driven SMTP client against the real server over TLS: delivery with AUTH LOGIN and
// success reported only once QUIT is answered; TLS that does not come up, a wrong password or a
// refused recipient reported as failures, with no credential sent in the clear.

#include "services/smtp.h"
#include "tests/support/smtppeer.h"

#include <QJsonArray>
#include <QPointer>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QtTest>

namespace {

// Drives Smtp through whole mail sessions with a server started by SmtpPeer and judges each one by
// the SendStatus signal and by what the server recorded. initTestCase(), which Qt Test runs first,
// notes whether the server can be used and makes the fixture CA known to Qt before a client
// exists. Each test then starts its own server, creates a client, sets the credentials, sends one
// mail and waits in the event loop. The client deletes itself after reporting, so the tests hold
// it through a QPointer and never delete it.
const char *const user = "mailer@zido.test";
const char *const password = "s3cret-Pa55";

} // namespace

class tst_smtpsignal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void deliveredAfterQuitIsAnswered();
    void failuresReported_data();
    void failuresReported();

private:
    // Filled in initTestCase(). When not empty, it is the reason shown as both tests skip
    // themselves.
    QString missing;
};

void tst_smtpsignal::initTestCase()
{
    // A failure in initTestCase() keeps Qt Test from running the tests, so a missing setting shows
    // up here once and not as a failed session.
    QVERIFY(!qEnvironmentVariableIsEmpty("ZIDO_SOURCE_DIR"));
    missing = SmtpPeer::aiosmtpdMissing();
    const QList<QSslCertificate> ca =
        QSslCertificate::fromPath(SmtpPeer::fixtureDir() + QStringLiteral("/ca.crt"));
    // fromPath() returns an empty list for a missing or unreadable file and raises no error, so
    // the count is what catches it.
    QCOMPARE(ca.size(), 1);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // The fixture CA is added to the existing list, and the result becomes the default for
    // connections made later in this process. Without it the certificate check would fail even for
    // the right host.
    config.setCaCertificates(config.caCertificates() + ca);
    QSslConfiguration::setDefaultConfiguration(config);
}

void tst_smtpsignal::deliveredAfterQuitIsAnswered()
{
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    SmtpPeer server;
    QVERIFY2(server.startReal("tls", {"LOGIN"}, user, password), qPrintable(server.errors()));

    // The 7 and 42 come back as arguments 1 and 2 of the signal, which ties a report to its mail.
    QPointer<Smtp> client = new Smtp(7, 42, 10000);
    QSignalSpy status(client.data(), &Smtp::SendStatus);
    QStringList commandsAtStatus;
    // Copies the command list at the moment of the signal. Read after the wait, the list could
    // already hold a QUIT that came later than the report.
    connect(client.data(), &Smtp::SendStatus, this, [&] { commandsAtStatus = server.commands(); });
    client->setCredentials(user, password, "localhost", server.port());
    // The body is chosen to be awkward: a first line that looks like a header, lone dots that
    // would end DATA unless doubled, a line starting with two dots, and no line end at the close.
    client->sendMail("to@zido.test", QString::fromUtf8("Отчёт"),
                     QString::fromUtf8("Subject: not a header\nПривет\n.\n.\n..x\nlast"));
    QVERIFY(status.wait(20000));
    QCOMPARE(status.size(), 1);
    const QList<QVariant> args = status.takeFirst();
    QCOMPARE(args.at(0).toBool(), true);
    QCOMPARE(args.at(1).toInt(), 7);
    QCOMPARE(args.at(2).toInt(), 42);
    QVERIFY2(args.at(3).toString().startsWith("250 "), qPrintable(args.at(3).toString()));
    // Success is reported once the server has answered QUIT.
    QCOMPARE(commandsAtStatus,
             QStringList({"EHLO", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"}));
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), 5000); // it deletes itself

    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    const QJsonObject meta = messages[0].value("meta").toObject();
    QCOMPARE(meta.value("mail_from").toString(), QString::fromLatin1(user));
    QCOMPARE(meta.value("rcpt_tos").toArray().toVariantList(), QVariantList({"to@zido.test"}));
    QCOMPARE(meta.value("mechanism").toString(), QStringLiteral("LOGIN"));
    QVERIFY(meta.value("tls").toBool());
    const QJsonObject parsed = SmtpPeer::parseMail(messages[0].value("eml").toString());
    QCOMPARE(parsed.value("defects").toArray().size(), 0);
    // Line ends are reduced to LF before comparing. The dots are back as they were written, and
    // the expected text has a final line end because the last line is sent with one too.
    QCOMPARE(parsed.value("text").toString().replace("\r\n", "\n"),
             QString::fromUtf8("Subject: not a header\nПривет\n.\n.\n..x\nlast\n"));
}

void tst_smtpsignal::failuresReported_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<QString>("to");
    // Also a switch: a row that leaves it empty must end without a single command having reached
    // the server.
    QTest::addColumn<QString>("responseStart");
    QTest::newRow("certificate of another host") << "tls"
                                                 << "otherhost" << password << "to@zido.test"
                                                 << "";
    QTest::newRow("server without TLS") << "plain"
                                        << "localhost" << password << "to@zido.test"
                                        << "";
    QTest::newRow("wrong password") << "tls"
                                    << "localhost"
                                    << "wrong"
                                    << "to@zido.test"
                                    << "535";
    // The password is right, so the refusal comes after the login. Only the leading 5 is compared,
    // which accepts any permanent error code.
    QTest::newRow("refused recipient") << "tls"
                                       << "localhost" << password << "<>@@"
                                       << "5";
}

void tst_smtpsignal::failuresReported()
{
    QFETCH(QString, mode);
    QFETCH(QString, certificate);
    QFETCH(QString, pass);
    QFETCH(QString, to);
    QFETCH(QString, responseStart);
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    SmtpPeer server;
    // The server always gets the correct password; the client gets the one from the row, so the
    // two differ only where that is being tested.
    QVERIFY2(server.startReal(mode, {"LOGIN"}, user, password, certificate),
             qPrintable(server.errors()));
    QPointer<Smtp> client = new Smtp(1, 2, 10000);
    QSignalSpy status(client.data(), &Smtp::SendStatus);
    client->setCredentials(user, pass, "localhost", server.port());
    client->sendMail(to, "Subject", "Body");
    // The failure may be reported before wait() starts, and wait() only notices new signals, so
    // the count is looked at first.
    QVERIFY(status.count() == 1 || status.wait(20000));
    QCOMPARE(status.size(), 1);
    const QList<QVariant> args = status.takeFirst();
    QCOMPARE(args.at(0).toBool(), false);
    QVERIFY2(args.at(3).toString().startsWith(responseStart), qPrintable(args.at(3).toString()));
    QTRY_VERIFY_WITH_TIMEOUT(client.isNull(), 5000);
    QVERIFY(server.messages().isEmpty());
    // Without TLS nothing at all is said, least of all the credentials.
    if (responseStart.isEmpty())
        QCOMPARE(server.commands(), QStringList());
    // takeFirst() emptied the spy, so a second report sent before the client was deleted would be
    // counted here.
    QCOMPARE(status.size(), 0); // reported once
}

QTEST_GUILESS_MAIN(tst_smtpsignal)
#include "tst_smtpsignal.moc"
