#pragma once

// A project server's table of datagram clients (the LAN datagram clients, or the internet
// clients behind the relay) by client id, which can also find a client by its peer's address
// and port without a walk over the table: each datagram sent and each event of the listener
// names its peer that way, and a walk comparing address texts cost every datagram a pass over
// every session.
//
// The table holds pointers it does not own (the project server owns the clients). A table made
// with PeerIndex::ByAddress keeps the index; one without it (the internet clients, whose
// address is the relay's) answers idAt with 0.
//
// Index: the address and port a client had when it was inserted (a client's address and port
// never change after its login), its id under that key. When two clients are inserted under
// one key (a test's table; the project server ends a session before it logs another in from the
// same peer), the later one is found; removing either leaves the key to the other one.
// Invariants (checkInvariants, debug builds): with an index, `keyOf` holds the key of every
// client of `clients` (a null one aside) and of nothing else; every entry of `byPeer` names an
// id whose key it is, and every key of `keyOf` has an entry there; without an index both are
// empty.
//
// Reading is QHash's (value, contains, keys, size, iteration by const_iterator and the table
// as a const QHash); changes go through insert, remove and take, which keep the index, so that
// no change of the table can leave it behind.

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

class VirtClient;

class ClientTable
{
public:
    using Map = QHash<quint8, VirtClient *>;
    using const_iterator = Map::const_iterator;
    enum class PeerIndex { None, ByAddress };

    explicit ClientTable(PeerIndex index = PeerIndex::None)
        : indexed(index == PeerIndex::ByAddress)
    {}

    VirtClient *value(quint8 id) const { return clients.value(id); }
    bool contains(quint8 id) const { return clients.contains(id); }
    QList<quint8> keys() const { return clients.keys(); }
    int size() const { return clients.size(); }
    bool isEmpty() const { return clients.isEmpty(); }
    const_iterator begin() const { return clients.cbegin(); }
    const_iterator end() const { return clients.cend(); }
    const_iterator cbegin() const { return clients.cbegin(); }
    const_iterator cend() const { return clients.cend(); }
    operator const Map &() const { return clients; }

    // Inserts (or replaces) the client of the id, indexed by its address and port now.
    void insert(quint8 id, VirtClient *client);
    // Removes the id's client; the number removed (0 or 1), as QHash's.
    int remove(quint8 id);
    VirtClient *take(quint8 id);

    // The id of the client at the address (as the client holds it, without "::ffff:") and
    // port; 0 when none (or the table keeps no index).
    quint8 idAt(const QString &address, quint16 port) const
    {
        return indexed ? byPeer.value(qMakePair(address, port), 0) : 0;
    }

private:
    using Key = QPair<QString, quint16>;
    void unindex(quint8 id);
    void checkInvariants() const;

    bool indexed;
    Map clients;
    QHash<Key, quint8> byPeer;
    QHash<quint8, Key> keyOf;
};
