#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

// A scripted HTTP/1.1 responder on 127.0.0.1 for the answers a real server does not give on
// demand (redirections, 429, bodies in unusual XML forms, no answer at all). Each complete
// request is recorded and answered with the next scripted answer, in order; when the script is
// used up the last answer repeats. An answer that is empty text is never sent: the connection
// stays open and silent. Runs in the test's thread and event loop.
class ScriptedHttp : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray target;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    explicit ScriptedHttp(QObject *parent = nullptr);
    ~ScriptedHttp() override;

    bool listen();
    quint16 port() const { return server.serverPort(); }
    QString baseUrl() const;

    // A full answer: status line, headers (Content-Length added) and body.
    static QByteArray answer(int status, const QByteArray &reason, const QByteArray &body,
                             const QList<QByteArray> &headers = {});
    void setScript(const QList<QByteArray> &answers);

    QList<Request> requests() const { return seen; }

signals:
    void requestSeen();

private:
    void onConnection();
    void onData(QTcpSocket *socket);

    QTcpServer server;
    QList<QByteArray> script;
    int next = 0;
    QList<Request> seen;
    QMap<QTcpSocket *, QByteArray> pending;
};
