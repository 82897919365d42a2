#pragma once

#include <QString>

// What a project server shows of itself to the window: a value copied in the server's thread
// (DBManager::snapshot) and carried to the window by queued signals, so that the window never
// reads the server's members.
struct ServerState
{
    QString name;
    int status = 0;        // 0 stopped, 1 connected to the relay, 2 automatic reconnection
    bool dbLoaded = false; // database opened, structure read and database locked
    int clients = 0;       // internet clients plus the LAN clients of the server's transport
};
