#include "ui/serverwatcher.h"

#include "server/dbmanager.h"

ServerWatcher::ServerWatcher(DBManager *server, quint64 serial)
    : QObject(server)
    , server(server)
    , serial(serial)
{
    registerMetaType();
    // Same thread as the server, so these run at the moment of the signal, in that thread.
    connect(server, &DBManager::StatusChanged, this, [this] { emit statusChanged(take()); });
    connect(server, &DBManager::DbLoadFinished, this,
            [this](const QString &, bool) { emit loadFinished(take()); });
    connect(server, &DBManager::HostConnecting, this,
            [this](const QString &, int connecting) { emit hostConnecting(take(), connecting); });
    connect(server, &DBManager::ClientEnter, this, [this] { emit clientsChanged(take()); });
    connect(server, &DBManager::ClientExit, this, [this] { emit clientsChanged(take()); });
    connect(server, &DBManager::ClientParamsChanged, this,
            [this](const QString &, uchar id, bool inet, uchar sendInterval, uchar pingTime) {
                emit clientParamsChanged(take(false), id, inet, sendInterval, pingTime);
            });
    connect(server, &DBManager::Finished, this, [this] { emit finished(take()); });
}

ServerSnapshot ServerWatcher::take(bool withClients) const
{
    ServerSnapshot s;
    static_cast<ServerState &>(s) = server->snapshot(withClients);
    s.serial = serial;
    return s;
}

void ServerWatcher::registerMetaType()
{
    static const int id = qRegisterMetaType<ServerSnapshot>("ServerSnapshot");
    Q_UNUSED(id);
}
