/*
 * Relays the signals of one project server, adding a copy of its state made at that moment.
 * Status, load, host and client changes go straight through take and out again, while pacing
 * values wait in pendingParams until paramsTimer fires and reportParams sends them. Values still
 * waiting when the server finishes are dropped.
 */
#include "ui/serverwatcher.h"

#include "server/dbmanager.h"

#include <algorithm>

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
    connect(server, &DBManager::ClientExit, this, [this] {
        const ServerSnapshot state = take();
        forgetLeftClients(state);
        emit clientsChanged(state);
    });
    connect(server, &DBManager::ClientParamsChanged, this,
            [this](const QString &, uchar id, bool inet, uchar sendInterval, uchar pingTime) {
                // A second change of the same client replaces the first. With inet in the key, an
                // internet client and another one with the same id keep separate entries.
                pendingParams.insert({id, inet}, {sendInterval, pingTime});
                // A running timer is left alone: restarting it would put the report off for as
                // long as changes keep coming. Changes at 0, 50 and 190 ms go out together at
                // about 200.
                if (!paramsTimer.isActive())
                    paramsTimer.start();
            });
    connect(server, &DBManager::Finished, this, [this] {
        paramsTimer.stop();
        pendingParams.clear();
        emit finished(take());
    });
    paramsTimer.setSingleShot(true);
    paramsTimer.setInterval(paramsReportMs);
    connect(&paramsTimer, &QTimer::timeout, this, &ServerWatcher::reportParams);
}

void ServerWatcher::reportParams()
{
    const ServerSnapshot header = take(false);
    for (auto it = pendingParams.cbegin(); it != pendingParams.cend(); ++it)
        emit clientParamsChanged(header, it.key().first, it.key().second, it.value().first,
                                 it.value().second);
    pendingParams.clear();
}

void ServerWatcher::forgetLeftClients(const ServerState &state)
{
    // A client that left keeps no values waiting: the next client given its id would show them.
    for (auto it = pendingParams.begin(); it != pendingParams.end();) {
        // A tcp client with the same id and internet flag does not keep the entry.
        const bool present =
            std::any_of(state.clientList.cbegin(), state.clientList.cend(), [&](const auto &c) {
                return c.id == it.key().first && c.internet == it.key().second && !c.tcp;
            });
        it = present ? std::next(it) : pendingParams.erase(it);
    }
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
    // Queued signals need the type registered; the static makes later calls do nothing.
    static const int id = qRegisterMetaType<ServerSnapshot>("ServerSnapshot");
    Q_UNUSED(id);
}
