#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

// One connected client as the window shows it: copied from the server's client record.
struct ClientState
{
    quint8 id = 0;
    bool internet = false; // reached through the relay (id range of its own)
    bool tcp = false;      // a LAN client of the TCP listener (no ping/send values)
    int os = 1;
    QString device;  // "[W] computer" and the like
    QString name;    // login, else "(os user)", else empty
    QString address; // "address:port" (datagrams) or "address|port" (TCP)
    QDateTime connectedAt;
    QString version;
    quint8 pingTime = 0;
    quint8 sendInterval = 0;
};

// What a project server shows of itself to the window: a value copied in the server's thread
// (DBManager::snapshot) and carried to the window by queued signals, so that the window never
// reads the server's members.
struct ServerState
{
    QString name;
    int status = 0;        // 0 stopped, 1 connected to the relay, 2 automatic reconnection
    bool dbLoaded = false; // database opened, structure read and database locked
    int clients = 0;       // internet clients plus the LAN clients of the server's transport
    bool datagramMode = true;
    // Status 0 because the relays that answered last all refused the project (at a start as
    // after a loss); the project is served on for its LAN clients.
    bool relayRefused = false;
    // Why the last load failed (what, where, the system's cause, what to do); empty otherwise.
    QString loadFailure;
    // The clients counted above: the LAN table of the transport mode, then the internet ones.
    // Empty in a header-only snapshot.
    QList<ClientState> clientList;

    // Gives the datagram client `id` of the list (LAN or internet) new ping/send values, as a
    // header-only report of them leaves the list as it was.
    void setClientParams(quint8 id, bool internet, quint8 sendInterval, quint8 pingTime)
    {
        for (ClientState &c : clientList) {
            if (c.id == id && c.internet == internet && !c.tcp) {
                c.sendInterval = sendInterval;
                c.pingTime = pingTime;
                return;
            }
        }
    }
};
