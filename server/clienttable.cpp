/*
 * Keeps three maps in step: id to client, id to peer key, and peer key to id. Each change first
 * takes the id out of the index, so that a replaced client's key does not linger, then alters the
 * table and checks the invariants. Removal uses the key copied at insertion and never reads the
 * client object.
 */
#include "server/clienttable.h"

#include "server/virtclient.h"

void ClientTable::insert(quint8 id, VirtClient *client)
{
    unindex(id);
    clients.insert(id, client);
    if (indexed && client) {
        const Key key(client->address, client->port);
        keyOf.insert(id, key);
        byPeer.insert(key, id);
    }
    checkInvariants();
}

int ClientTable::remove(quint8 id)
{
    unindex(id);
    const int removed = clients.remove(id);
    checkInvariants();
    return removed;
}

VirtClient *ClientTable::take(quint8 id)
{
    unindex(id);
    VirtClient *client = clients.take(id);
    checkInvariants();
    return client;
}

void ClientTable::unindex(quint8 id)
{
    const auto own = keyOf.find(id);
    if (own == keyOf.end())
        return;
    const Key key = own.value();
    keyOf.erase(own);
    // With ids 3 and 7 inserted under one key, the key names 7: removing 3 ends here, removing 7
    // hands the key back to 3 below.
    if (byPeer.value(key, 0) != id)
        return;
    byPeer.remove(key);
    // Another client inserted under the same key takes it back.
    for (auto it = keyOf.cbegin(); it != keyOf.cend(); ++it)
        if (it.value() == key) {
            byPeer.insert(key, it.key());
            break;
        }
}

void ClientTable::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    Q_ASSERT(indexed || (byPeer.isEmpty() && keyOf.isEmpty()));
    Q_ASSERT(keyOf.size() <= clients.size());
    for (auto it = keyOf.cbegin(); it != keyOf.cend(); ++it) {
        Q_ASSERT(clients.contains(it.key()));
        Q_ASSERT(byPeer.contains(it.value()));
    }
    for (auto it = byPeer.cbegin(); it != byPeer.cend(); ++it)
        Q_ASSERT(keyOf.value(it.value()) == it.key());
    if (indexed)
        for (auto it = clients.cbegin(); it != clients.cend(); ++it)
            Q_ASSERT(!it.value() || keyOf.contains(it.key()));
#endif
}
