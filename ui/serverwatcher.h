#pragma once

#include "server/serverstate.h"

#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>

class DBManager;

// What the window knows of one project server: the server's own snapshot, taken in the server's
// thread each time the server reports a change, and carried to the window by queued signals.
// serial tells apart the successive servers of one project, so that a late report of a stopped
// server is ignored.
struct ServerSnapshot : ServerState
{
    quint64 serial = 0;
};
Q_DECLARE_METATYPE(ServerSnapshot)

// A child of one project server that lives in the server's thread. It listens to the server's
// state signals (direct connections, so it runs in that thread while the server is between
// steps), takes a snapshot of the server's state there and re-emits the signal with the
// snapshot. The window connects to these signals (queued) and never reads the server itself.
//
// The pacing values of datagram clients change with every ping and every internet packet: the
// watcher keeps the latest values of each client and reports them paramsReportMs after the first
// change since the last report, so that clients pinging without pause never pile up reports that
// the window cannot work off (it would answer nothing else meanwhile, Exit and a stop by signal
// included). The values of a client that leaves are forgotten with it, so that a client given
// its id next starts without them.
class ServerWatcher : public QObject
{
    Q_OBJECT
public:
    // Made in the GUI thread before the server moves to its thread; becomes the server's child
    // and moves with it.
    ServerWatcher(DBManager *server, quint64 serial);

    // The server's state now; call only in the server's thread. Without clients the client list
    // is left empty (see DBManager::snapshot).
    ServerSnapshot take(bool withClients = true) const;

    static void registerMetaType();

    static constexpr int paramsReportMs = 200;

signals:
    void statusChanged(ServerSnapshot state);
    void loadFinished(ServerSnapshot state);
    void hostConnecting(ServerSnapshot state, int connecting);
    void clientsChanged(ServerSnapshot state);
    // The latest values of each client that changed since the last report: the snapshot is the
    // header only.
    void clientParamsChanged(ServerSnapshot header, uchar clientId, bool inetClient,
                             uchar sendInterval, uchar pingTime);
    void finished(ServerSnapshot state);

private:
    void reportParams();
    // Drops the waiting values of clients no longer in the state's client list.
    void forgetLeftClients(const ServerState &state);

    DBManager *server;
    quint64 serial;
    // By (client id, internet client): send interval and ping time not reported yet.
    QMap<QPair<uchar, bool>, QPair<uchar, uchar>> pendingParams;
    QTimer paramsTimer{this};
};
