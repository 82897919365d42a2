#pragma once

#include "server/fileframe.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>

class QTcpServer;
class QTcpSocket;

// The file server proper: a TCP listener whose connections exchange frames (server/fileframe.h)
// of JSON requests on the files attached to records (server/attachedfiles.h). It lives in the
// thread that made it (FileThread's), where all its sockets and every request run, one request
// at a time, with blocking file access.
//
// A request is served only for a project that the filter accepts (the window's set of served
// projects) and whose folder exists under the projects root; any other "db" is answered as a
// missing file. The protocol carries no credentials: every store and delete is written to the
// text log "FileServer" with the peer's address, as are refused frames and ignored requests.
//
// Memory bound. What the server buffers for all its connections together stays within
// maxBufferedBytes. Each connection holds an allowance, the most its socket may buffer of
// incoming bytes (the socket's read buffer size), and its outgoing bytes (an answer not yet
// taken by the peer):
//   - a new connection gets idleAllowance, enough for the size of a frame and small requests;
//   - a frame whose size is read raises the allowance to 4 + that size until the frame is
//     complete, then it returns to idleAllowance (or to what the socket already holds, if more);
//   - an answer counts as outgoing until the peer has taken it; while a connection has outgoing
//     bytes its further requests wait in its buffer.
// A connection whose allowance or answer does not fit beside the others' is closed with a log
// line, as is one that announces a frame above FileFrame::maxBodySize. A closed connection's
// allowance and outgoing bytes are free at once.
// Invariants (checked in debug builds): the sums kept equal the connections' own numbers, they
// stay within maxBufferedBytes, and no socket holds more incoming bytes than its allowance.
class FileServer : public QObject
{
    Q_OBJECT
public:
    using ProjectFilter = std::function<bool(const QString &db)>;

    // Most bytes buffered for all connections together.
    static constexpr qint64 maxBufferedBytes = 256LL * 1024 * 1024;
    // Incoming bytes a connection may buffer while no frame size is known.
    static constexpr qint64 idleAllowance = 16 * 1024;

    FileServer(const QString &root, ProjectFilter servedProjects, QObject *parent = nullptr);
    ~FileServer() override;

    bool listen(const QHostAddress &address = QHostAddress::Any, quint16 port = 0);
    quint16 serverPort() const;

    // The answer body to one request body; empty when the request gets no answer. peer names
    // the client in the log.
    QByteArray handleRequest(const QByteArray &json, const QString &peer);

    // Bytes the connections' sockets hold now (incoming not yet read, answers not yet sent),
    // and the most they held at any time; both may be read from any thread.
    qint64 bufferedBytes() const { return m_buffered.load(); }
    qint64 peakBufferedBytes() const { return m_peakBuffered.load(); }

    // Name of the text log of stores and deletes.
    static QString logName();

public slots:
    void newConnection();
    void fileSocketReadyRead();

private:
    struct Connection
    {
        FileFrame::Reader reader;
        qint64 allowance = 0; // the socket's read buffer size
        qint64 outgoing = 0;  // answer bytes the socket has not yet sent
        qint64 buffered = 0;  // incoming + outgoing bytes at the last count
    };

    void readFrames(QTcpSocket *socket);
    void answersWritten(QTcpSocket *socket);
    // Sets the connection's allowance; false when it does not fit beside the others'.
    bool setAllowance(QTcpSocket *socket, Connection &connection, qint64 allowance);
    void countBuffered(QTcpSocket *socket, Connection &connection);
    void drop(QTcpSocket *socket, const QString &why);
    void forget(QObject *socket);
    qint64 reserved() const { return allowanceTotal + outgoingTotal; }
    void checkInvariants() const;

    QString root;
    ProjectFilter served;
    QTcpServer *server = nullptr;
    QHash<QObject *, Connection> connections;
    qint64 allowanceTotal = 0;
    qint64 outgoingTotal = 0;
    QObject *reading = nullptr; // the connection whose frames are being read
    std::atomic<qint64> m_buffered{0};
    std::atomic<qint64> m_peakBuffered{0};
};
