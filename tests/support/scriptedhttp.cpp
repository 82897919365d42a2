/*
 * Collects what arrives on a connection in a buffer of that socket's own, cuts whole requests out
 * of it, records them and writes back the scripted answers. The script and its position belong to
 * the object, not to a connection, so requests on several connections draw from one sequence.
 * setScript() starts that sequence again but keeps the recorded requests. listen() must have
 * succeeded before baseUrl() gives a usable address.
 */
#include "scriptedhttp.h"

#include <QHostAddress>
#include <QTcpSocket>

ScriptedHttp::ScriptedHttp(QObject *parent)
    : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, &ScriptedHttp::onConnection);
}

ScriptedHttp::~ScriptedHttp()
{
    // The connections close with the server; nothing of this object is used by then.
    for (QTcpSocket *socket : server.findChildren<QTcpSocket *>())
        disconnect(socket, nullptr, this, nullptr);
}

bool ScriptedHttp::listen()
{
    return server.listen(QHostAddress::LocalHost, 0);
}

QString ScriptedHttp::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

QByteArray ScriptedHttp::answer(int status, const QByteArray &reason, const QByteArray &body,
                                const QList<QByteArray> &headers)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    for (const QByteArray &h : headers)
        out += h + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    return out + body;
}

void ScriptedHttp::setScript(const QList<QByteArray> &answers)
{
    script = answers;
    next = 0;
}

void ScriptedHttp::onConnection()
{
    while (QTcpSocket *socket = server.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // A later socket may get the same address as this key and would inherit half a request
            // left here.
            pending.remove(socket);
            socket->deleteLater();
        });
    }
}

void ScriptedHttp::onData(QTcpSocket *socket)
{
    QByteArray &buf = pending[socket];
    buf += socket->readAll();
    for (;;) {
        // One read may bring part of a request or several at once, so the loop goes on until no
        // complete one is left.
        const int end = buf.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Request req;
        const QList<QByteArray> lines = buf.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        req.method = first.value(0);
        req.target = first.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines[i].indexOf(':');
            if (colon > 0)
                req.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
        }
        const int length = req.headers.value("content-length", "0").toInt();
        // The body is not all there yet: nothing is taken from the buffer, and the next readyRead
        // parses the headers again.
        if (buf.size() < end + 4 + length)
            return;
        req.body = buf.mid(end + 4, length);
        buf.remove(0, end + 4 + length);
        seen.append(req);
        emit requestSeen();
        if (script.isEmpty())
            continue;
        // With two answers, requests 1, 2 and 3 get index 0, 1 and qMin(2, 1) = 1.
        const QByteArray reply = script.value(qMin(next, script.size() - 1));
        ++next;
        if (!reply.isEmpty())
            socket->write(reply);
    }
}
