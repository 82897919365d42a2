#pragma once

// A burst of record inserts as a client sends it, for the project of the record-write tests
// (tests/requests/recordwritesfixture.h): insert i stores the customer "Row <i>", so the rows
// stored show which requests ran, and in what order.

#include "server/packettcp.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <functional>

namespace InsertBurst {

// Packet number of insert i: 1..255, wrapping.
inline quint8 packetNumber(int i)
{
    return quint8(i % 255 + 1);
}

// The frame of insert i (request code 9, or 107 with 9 in the subcode through the relay).
inline QByteArray frame(int i, quint8 clientId, qint8 code = 9, qint8 subcode = 0)
{
    return packetTcp(code, subcode, packetNumber(i), clientId,
                     QStringLiteral("6||;t6||;1||,Row %1||;||;Row %1").arg(i).toUtf8())
        .toFrame();
}

// The frames of inserts 0..count-1, one after the other.
inline QByteArray frames(int count, quint8 clientId, qint8 code = 9, qint8 subcode = 0)
{
    QByteArray burst;
    for (int i = 0; i < count; ++i)
        burst += frame(i, clientId, code, subcode);
    return burst;
}

inline QStringList names(int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(QStringLiteral("Row %1").arg(i));
    return list;
}

// The rows of the burst in Customers, in the order stored.
inline QStringList stored(const QSqlDatabase &db)
{
    QStringList list;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT f1 FROM t6 WHERE f1 LIKE 'Row %' ORDER BY f0")))
        return list;
    while (q.next())
        list.append(q.value(0).toString());
    return list;
}

// A condition for a wait: at least `count` rows of the burst stored. The table is counted at
// most every lookMs, since a wait looks at every event, and a count of a long burst's rows at
// each of its many events would take the time of the server that stores them.
inline std::function<bool()> storedAtLeast(const QSqlDatabase &db, int count, int lookMs = 50)
{
    QElapsedTimer sinceLook;
    bool reached = false;
    return [db, count, lookMs, sinceLook, reached]() mutable {
        if (!reached && (!sinceLook.isValid() || sinceLook.elapsed() >= lookMs)) {
            sinceLook.start();
            QSqlQuery q(db);
            reached = q.exec(QStringLiteral("SELECT count(*) FROM t6 WHERE f1 LIKE 'Row %'")) &&
                      q.next() && q.value(0).toInt() >= count;
        }
        return reached;
    };
}

} // namespace InsertBurst
