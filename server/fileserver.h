#pragma once

#include "server/fileframe.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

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
class FileServer : public QObject
{
    Q_OBJECT
public:
    using ProjectFilter = std::function<bool(const QString &db)>;

    FileServer(const QString &root, ProjectFilter servedProjects, QObject *parent = nullptr);
    ~FileServer() override;

    bool listen(const QHostAddress &address = QHostAddress::Any, quint16 port = 0);
    quint16 serverPort() const;

    // The answer body to one request body; empty when the request gets no answer. peer names
    // the client in the log.
    QByteArray handleRequest(const QByteArray &json, const QString &peer);

    // Name of the text log of stores and deletes.
    static QString logName();

public slots:
    void newConnection();
    void fileSocketReadyRead();

private:
    void readFrames(QTcpSocket *socket);
    void forget(QObject *socket);

    QString root;
    ProjectFilter served;
    QTcpServer *server = nullptr;
    QHash<QObject *, FileFrame::Reader> readers;
};
