#pragma once

// An event-driven SMTP client on QSslSocket: one plain-text message through a server that
// speaks TLS from the first byte and offers AUTH LOGIN. It moves through fixed states as the
// replies arrive and reports the outcome once with SendStatus; after that it deletes itself.
//
// States (reply code that moves on -> command sent):
//   Init      220 -> EHLO                                   -> HandShake
//   HandShake 250 -> (TLS must be up) EHLO                  -> Auth
//   Auth      250 -> AUTH LOGIN                             -> User
//   User      334 -> Base64 user                            -> Pass
//   Pass      334 -> Base64 password                        -> Mail
//   Mail      235 -> MAIL FROM                              -> Rcpt
//   Rcpt      250 -> RCPT TO                                -> Data
//   Data      250 -> DATA                                   -> Body
//   Body      354 -> message, end of data                   -> Quit
//   Quit      250 -> QUIT (the message is accepted)         -> Close
//   Close     the QUIT reply (or the server closing): SendStatus(true), delete later.
// Any other reply, a socket error, a connection that ends early or TLS that does not come up
// reports SendStatus(false) and closes. Credentials never go out over an unencrypted socket.
// The message is "To", "From" and "Subject" (values without line breaks), an empty line and the
// body with CR LF line ends, each line that starts with "." sent with one more.
// Invariants (checkState): SendStatus is emitted at most once; after it the state is Close;
// from Auth on the socket is encrypted.

#include <QAbstractSocket>
#include <QObject>
#include <QString>

class QSslSocket;
class QTextStream;

class Smtp : public QObject
{
    Q_OBJECT

public:
    enum States { Init, HandShake, Auth, User, Pass, Mail, Rcpt, Data, Body, Quit, Close };

    Smtp(int formId, int recId, int timeout);
    ~Smtp() override;

    void setCredentials(const QString &user, const QString &pass, const QString &host, int port);
    void sendMail(const QString &to, const QString &subject, const QString &body);

    States currentState() const { return state; }

signals:
    void SendStatus(bool sent, int formId, int recId, const QString &response);

private slots:
    void stateChanged(QAbstractSocket::SocketState socketState);
    void errorReceived(QAbstractSocket::SocketError socketError);
    void disconnected();
    void connected();
    void readyRead();

private:
    void handleReply(const QString &code);
    void write(const QString &text);
    void fail(const QString &why);
    void finish(bool sent, const QString &text);
    void checkState() const;

    int timeout;
    QString message;
    QTextStream *textStream = nullptr;
    QSslSocket *socket = nullptr;
    QString rcpt;
    QString response;
    QString acceptedReply; // the reply to the end of data
    QString user;
    QString pass;
    QString host;
    int port = 0;
    States state = Init;
    int formId;
    int recId;
    bool reported = false;
};
