#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTcpSocket>

// A stand-in for the client program's side of the file server: it connects over loopback and
// speaks the file frames (QDataStream version 15, big-endian: a quint64 count of JSON bytes,
// then a QByteArray of compact JSON). It writes and reads the frames on its own, without the
// server's code, so that tests check the wire format.
class FileServerClient
{
public:
    FileServerClient() = default;

    bool connectTo(quint16 port, int timeoutMs = 5000);
    bool isConnected() const;
    // Waits until the server has closed the connection.
    bool waitForDisconnected(int timeoutMs = 5000);

    // One frame around a JSON body (a count that disagrees with the body when count >= 0).
    static QByteArray frame(const QByteArray &json, qint64 count = -1);
    static QByteArray frame(const QJsonObject &request);

    // Request bodies with every value a JSON string.
    static QJsonObject getRequest(const QString &db, int objId, int rid, const QString &fn,
                                  bool thumbnail);
    static QJsonObject existRequest(const QString &db, int objId, int rid, const QString &names);
    static QJsonObject storeRequest(const QString &db, int objId, int rid, const QString &fn,
                                    const QByteArray &content);
    static QJsonObject deleteRequest(const QString &db, int objId, int rid, const QString &fn);

    // Writes bytes as they are (one write, flushed).
    void sendRaw(const QByteArray &bytes);
    // Sends bytes without waiting: they go out in pieces of 1 MiB while the event loop runs, so
    // a large block is never copied whole into the socket.
    void queueRaw(const QByteArray &bytes);
    void close() { socket.abort(); }
    // Sends one request and waits for one answer; an empty object when none came in time.
    QJsonObject request(const QJsonObject &request, int timeoutMs = 5000);

    // Waits until count answers have arrived in all (or the time is up) and returns the
    // answers not yet taken, oldest first.
    QList<QJsonObject> takeAnswers(int count, int timeoutMs = 5000);
    // True when no answer arrives within msecs.
    bool noAnswerWithin(int msecs);

    // Raw answer bodies, for checks on the text itself.
    QList<QByteArray> rawBodies;

private:
    void readFrames();

    void writeQueued();

    QTcpSocket socket;
    QList<QByteArray> queued; // blocks still to send, the first one from queuedOffset
    qint64 queuedOffset = 0;
    bool writingQueued = false;
    QByteArray buffer;
    QList<QJsonObject> answers;
};
