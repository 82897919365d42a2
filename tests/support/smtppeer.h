#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// SMTP peers for the tests, each a /usr/bin/python3 process on 127.0.0.1 that prints the port
// it listens on and ends when its standard input closes (so a crashed test leaves none behind):
// the real server (aiosmtpd, tests/support/smtp_server.py) and the scripted fake
// (tests/support/smtp_fake_server.py). What the peer saw is written to a temporary folder.
class SmtpPeer
{
public:
    SmtpPeer();
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer &) = delete;
    SmtpPeer &operator=(const SmtpPeer &) = delete;

    // The interpreter of the distribution (not whatever python3 is first on PATH).
    static QString python();
    // tests/support and tests/fixtures/smtp of the source tree.
    static QString supportDir();
    static QString fixtureDir();
    // Empty when aiosmtpd can be imported; otherwise why not.
    static QString aiosmtpdMissing();

    // The real server: mode "plain", "starttls" or "tls"; mechanisms offered; credentials.
    // certName names the fixture pair ("localhost" or "otherhost").
    bool startReal(const QString &mode, const QStringList &mechanisms, const QString &user,
                   const QString &password, const QString &certName = QStringLiteral("localhost"),
                   const QStringList &extraArgs = QStringList());
    // The fake: steps as the JSON array the script reads.
    bool startFake(const QByteArray &scriptJson, quint16 port = 0);
    // Fake steps: the greeting and EHLO of `name` (no AUTH), MAIL FROM and RCPT TO accepted,
    // DATA answered with 354 and the message read up to its final dot.
    static QJsonArray stepsToTheFinalDot(const QString &name);
    // The same, then `dataEndReply`, and QUIT answered.
    static QJsonArray acceptingSteps(const QString &name, const QString &dataEndReply);
    static QByteArray script(const QJsonArray &steps);

    quint16 port() const { return listenPort; }
    QString outDir() const { return dir.path(); }
    QString errors() const { return errorText; }

    // Real server: the accepted messages, in order: {"meta": envelope JSON, "eml": path}.
    QList<QJsonObject> messages() const;
    // Real server: the command verbs received, in order.
    QStringList commands() const;
    // Fake: the bytes received, and those bytes split into lines (without CR LF).
    QByteArray received() const;
    QStringList receivedLines() const;
    // Waits (bounded) until the peer process has ended.
    bool waitForEnd(int ms = 5000);

    // Parses a recorded message with Python's email package (tests/support/parse_mail.py).
    static QJsonObject parseMail(const QString &emlPath);

private:
    bool start(const QStringList &args);

    QTemporaryDir dir;
    QProcess process;
    quint16 listenPort = 0;
    QString errorText;
};
