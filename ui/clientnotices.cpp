/*
 * Delivers notices by calling the project's server by method name, and follows a farewell with a
 * delayed disconnect. send() stores the clients and server of a farewell under a new serial and
 * starts a timer that carries only that serial. cleanNow() takes the entry out by it, looks the
 * server up again and splits the clients by kind. Serials only grow, so the pending list stays
 * sorted.
 */
#include "ui/clientnotices.h"

#include "core/types.h"

#include <QTimer>

ClientNotices::ClientNotices(std::function<QObject *(const QString &)> serverOf, QObject *parent)
    : QObject(parent)
    , serverOf(std::move(serverOf))
{}

QString ClientNotices::noticeText(bool clean, const QString &text)
{
    // The three arguments are filled in together, so a "%1" in the typed text stays as typed. A
    // farewell "Bye" gives "16||;Bye".
    return QStringLiteral("%2%1%3").arg(QStringLiteral("||;"), QString::number(clean ? 16 : 17),
                                        text);
}

void ClientNotices::send(const QString &project, const Clients &clients, const QString &text,
                         bool clean)
{
    QObject *server = serverOf ? serverOf(project) : nullptr;
    if (!server)
        return;
    const QString notice = noticeText(clean, text);
    for (const auto &client : clients)
        QMetaObject::invokeMethod(server, "send", Q_ARG(uchar, client.first),
                                  Q_ARG(bool, client.second), Q_ARG(uchar, 0),
                                  Q_ARG(Enums::RCode, Enums::RCode(3)), Q_ARG(QString, notice));
    if (!clean)
        return;
    const quint64 serial = nextSerial++;
    pending.append({serial, project, server, clients});
    // The timer holds the serial, not an index, because entries removed earlier shift the
    // positions.
    QTimer::singleShot(cleanDelayMs, this, [this, serial] { cleanNow(serial); });
    checkInvariants();
}

void ClientNotices::cleanNow(quint64 serial)
{
    int index = -1;
    for (int i = 0; i < pending.size(); ++i)
        if (pending.at(i).serial == serial)
            index = i;
    if (index < 0)
        return;
    // Taken out before the server is checked, so the entry is gone even when nobody is
    // disconnected.
    const PendingClean entry = pending.takeAt(index);
    checkInvariants();
    // The server that got the farewell, if it still serves the project (not a later one).
    QObject *server = serverOf ? serverOf(entry.project) : nullptr;
    if (!server || server != entry.server.data())
        return;
    QList<quint8> lan;
    QList<quint8> internet;
    for (const auto &client : entry.clients)
        (client.second ? internet : lan).append(client.first);
    // The flag is true when this is the only kind of client in the entry; with both kinds present
    // both calls pass false.
    if (!lan.isEmpty())
        QMetaObject::invokeMethod(server, "cleanLANClients", Q_ARG(QList<quint8>, lan),
                                  Q_ARG(bool, internet.isEmpty()));
    if (!internet.isEmpty())
        QMetaObject::invokeMethod(server, "cleanMidClients", Q_ARG(QList<quint8>, internet),
                                  Q_ARG(bool, lan.isEmpty()));
}

void ClientNotices::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    for (int i = 0; i < pending.size(); ++i) {
        Q_ASSERT(pending.at(i).serial < nextSerial);
        Q_ASSERT(i == 0 || pending.at(i - 1).serial < pending.at(i).serial);
    }
#endif
}
