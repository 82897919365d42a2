#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// postfix's smtp-sink as a second real SMTP server for the tests: started on 127.0.0.1 on a
// port the test picks, without AUTH, dumping every message it accepts into a file of its own
// in a temporary folder (-d). Extra options choose its behaviour: -8 (no 8BITMIME), -f RCPT
// (hard rejection), -r RCPT (soft rejection), -q RCPT or -q . (disconnect without a reply).
// The process is stopped when the object dies.
class SmtpSink
{
public:
    SmtpSink();
    ~SmtpSink();
    SmtpSink(const SmtpSink &) = delete;
    SmtpSink &operator=(const SmtpSink &) = delete;

    static QString program();
    // Empty when smtp-sink is installed; otherwise why not.
    static QString missing();

    // Starts the sink with the options and waits (bounded) until it accepts connections.
    bool start(const QStringList &options = QStringList());
    quint16 port() const { return listenPort; }
    QString errors() const { return errorText; }

    // The dumped messages, oldest first: smtp-sink's own header lines (X-Client-Addr ...
    // Received) followed by the message as received, with LF line ends.
    QStringList dumpFiles() const;
    static QByteArray read(const QString &path);
    // The value of one of smtp-sink's X-... lines in a dump ("X-Mail-Args").
    static QByteArray sinkField(const QByteArray &dump, const QByteArray &name);

private:
    QTemporaryDir dir;
    QProcess process;
    quint16 listenPort = 0;
    QString errorText;
};
