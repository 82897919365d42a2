#pragma once

// The change notification: after a committed insert (9), edit (10) or deletion of records (11),
// every other client viewing the object's list gets a packet of code 23 with packet number 0
// whose payload is a compact JSON object of five strings, keys in this order: "action",
// "objId", "recKey", "time" ("HH:mm:ss", local), "user".

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QTime>

class ChangeNotify
{
public:
    using Client = QPair<quint8, bool>; // client id, came through the relay

    // Every client subscribed to objId except the requester (same id and same relay flag).
    static QList<Client> recipients(const QHash<Client, int> &subscriptions, int objId,
                                    const Client &requester);
    // Every client subscribed to objId (for a change no client asked for).
    static QList<Client> recipients(const QHash<Client, int> &subscriptions, int objId);
    static QString payload(int action, int objId, const QString &recKey, const QTime &time,
                           const QString &user);
    // The text-log line of the command: "AddRecord END, notify 2 users" and the like.
    static QString logLine(int action, int recipients);
};
