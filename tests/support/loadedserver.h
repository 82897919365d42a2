#pragma once

// A project server loaded in process, for the tests of the server and of the request processor.
// Header-only, like ProjectFixture, so that only tests that link the server compile it.
//
// Use: prepare() once (initTestCase): a temporary program folder with its "Project" folder,
// the "KSQLITE" driver and the shared meta types. Then load() per test or once: the project is
// written under projectsRoot() (ProjectFixture's structure and database unless given) and a
// DBManager loads it. While loaded, every datagram the server sends (LAN or relay path) is
// captured in `sent` instead of leaving; serve() opens the listeners on loopback for real
// clients instead. stop() (or the destructor) ends the server.

#include "core/logger.h"
#include "core/paths.h"
#include "core/settings.h"
#include "server/dbmanager.h"
#include "server/dtlsserver.h"
#include "server/packetudp.h"
#include "server/virtclient.h"
#include "sqlitecipher/sqlitecipherdriver.h"
#include "tests/support/projectfixture.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QTemporaryDir>

// One datagram the server sent, as its datagram tap saw it.
struct SentDatagram
{
    DBManager::DatagramPath path;
    qint8 code;
    qint8 subcode;
    quint8 clientPN;
    quint8 clientId;
    QByteArray payload;
    QString address;
    quint16 port;
    quint8 interval;
    QList<quint16> parts;
};

class LoadedServer
{
public:
    LoadedServer() = default;
    ~LoadedServer() { stop(); }
    LoadedServer(const LoadedServer &) = delete;
    LoadedServer &operator=(const LoadedServer &) = delete;

    // The program folder is the temporary folder itself, or `programFolder` (a file system of
    // the test's own mounted in it, say).
    bool prepare(const QString &programFolder = QString())
    {
        if (!dir.isValid())
            return false;
        programDir = programFolder.isEmpty() ? dir.path() : programFolder;
        Paths::setProgramDir(programDir);
        // The user's trash is the one in XDG_DATA_HOME only when the home folder is on the file
        // system of the removed files (the temporary folder may be a tmpfs of its own).
        qputenv("HOME", dir.path().toLocal8Bit());
        qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
        SQLiteCipherDriver::registerDriver();
        registerSharedMetaTypes();
        // No relay endpoint unless a test starts a stand-in relay of its own: a relay that
        // happens to run on this machine never meets the tests' servers.
        settings.relayDtls.clear();
        return QDir().mkpath(projectsRoot());
    }

    QString projectsRoot() const { return QDir(programDir).filePath(QStringLiteral("Project")); }

    // The properties of a project with users object 1.
    static dbOwn projectNamed(const QString &name)
    {
        dbOwn project;
        project.name = name;
        project.usersObjId = 1;
        return project;
    }

    static QByteArray defaultStructure()
    {
        return QJsonDocument(ProjectFixture::structure()).toJson(QJsonDocument::Compact);
    }

    // A server of the project that has loaded nothing yet, its datagrams captured.
    DBManager *create(const dbOwn &project)
    {
        stop();
        server = new DBManager(project, fileStorage(), 0, settings);
        sent.clear();
        server->setDatagramTap([this](DBManager::DatagramPath path, const packetUdp &p,
                                      const QString &address, quint16 port, quint8 interval,
                                      const QList<quint16> &parts) {
            sent.append({path, p.code, p.subcode, p.clientPN, p.clientId, p.payload, address, port,
                         interval, parts});
        });
        return server;
    }

    // Writes the project and loads a server for it; false when a step fails.
    bool load(const dbOwn &project, const QByteArray &structureJson = defaultStructure(),
              const QStringList &statements = ProjectFixture::defaultStatements())
    {
        stop();
        const QString folder =
            ProjectFixture::write(projectsRoot(), project.name, structureJson, false);
        if (!ProjectFixture::writeDatabase(QDir(folder).filePath(QStringLiteral("Zodi6_0.kdb")),
                                           statements))
            return false;
        create(project)->Load();
        return server->databaseLoaded();
    }
    bool load(const QString &name, const QByteArray &structureJson = defaultStructure(),
              const QStringList &statements = ProjectFixture::defaultStatements())
    {
        return load(projectNamed(name), structureJson, statements);
    }

    // Listens on loopback for real clients: datagrams leave for real, every client may log in
    // (under its computer name) and the listener does not pace its parts.
    bool serve()
    {
        server->setDatagramTap(nullptr);
        server->setUsersOid(-1);
        server->work();
        if (!server->datagramListener() || server->datagramPort() == 0)
            return false;
        server->datagramQueue()->paced = false;
        return true;
    }

    // A LAN datagram client as its login leaves it (the server is its parent).
    VirtClient *addLanClient(quint8 id, const QString &login = QString())
    {
        auto *client = new VirtClient(id, QStringLiteral("127.0.0.1"), quint16(4000 + id), server);
        client->login = login;
        server->addLanClient(id, client);
        return client;
    }

    // The captured datagrams of one path, in order.
    QList<SentDatagram> sentOn(DBManager::DatagramPath path) const
    {
        QList<SentDatagram> on;
        for (const SentDatagram &d : sent)
            if (d.path == path)
                on.append(d);
        return on;
    }

    // The loaded project's text log; empty when it has none.
    QByteArray textLog() const
    {
        QFile log(Logger::logFilePath(server->projectName()));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }
    void clearTextLog() const { QFile::remove(Logger::logFilePath(server->projectName())); }

    // Ends a LAN client's session as the window's "Disconnect" does: the notice, then the
    // session cleaned (with the notice already sent).
    bool disconnectAsTheWindowDoes(quint8 id) const
    {
        return QMetaObject::invokeMethod(
                   server, "send", Qt::DirectConnection, Q_ARG(uchar, id), Q_ARG(bool, false),
                   Q_ARG(uchar, 0), Q_ARG(Enums::RCode, Enums::RCode(3)),
                   Q_ARG(QString, QStringLiteral("16||;The session is ended"))) &&
               QMetaObject::invokeMethod(server, "cleanLANClients", Qt::DirectConnection,
                                         Q_ARG(QList<quint8>, {id}), Q_ARG(bool, true));
    }

    void stop()
    {
        if (!server)
            return;
        server->setDatagramTap(nullptr);
        server->preparingToDie();
        delete server;
        server = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QTemporaryDir dir;
    QString programDir;
    Settings settings;
    DBManager *server = nullptr;
    QList<SentDatagram> sent;
};
