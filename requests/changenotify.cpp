/*
 * Chooses which clients hear of a record change and builds the packet's JSON text and the log
 * line. The functions keep no state: the caller passes in the subscriptions and sends the result
 * itself.
 */
#include "requests/changenotify.h"

#include "core/usefulfunctions.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

namespace {

QList<ChangeNotify::Client> subscribers(const QHash<ChangeNotify::Client, int> &subscriptions,
                                        int objId, const ChangeNotify::Client *requester)
{
    QList<ChangeNotify::Client> clients;
    // The hash maps a client to one object id, so a client counts as viewing a single object. The
    // order of the result is the hash's and means nothing.
    for (auto it = subscriptions.constBegin(); it != subscriptions.constEnd(); ++it) {
        // The whole pair is compared: a client with the requester's id but the other relay flag is
        // still notified.
        if (it.value() == objId && (!requester || it.key() != *requester))
            clients.append(it.key());
    }
    return clients;
}

} // namespace

QList<ChangeNotify::Client> ChangeNotify::recipients(const QHash<Client, int> &subscriptions,
                                                     int objId, const Client &requester)
{
    return subscribers(subscriptions, objId, &requester);
}

QList<ChangeNotify::Client> ChangeNotify::recipients(const QHash<Client, int> &subscriptions,
                                                     int objId)
{
    return subscribers(subscriptions, objId, nullptr);
}

QString ChangeNotify::payload(int action, int objId, const QString &recKey, const QTime &time,
                              const QString &user)
{
    // Numbers are turned into strings here, and QVariantMap keeps its keys sorted, which gives the
    // payload its fixed key order.
    const QVariantMap map{
        {QStringLiteral("action"), QString::number(action)},
        {QStringLiteral("objId"), QString::number(objId)},
        {QStringLiteral("recKey"), recKey},
        {QStringLiteral("time"), time.toString(QStringLiteral("HH:mm:ss"))},
        {QStringLiteral("user"), user},
    };
    if (const usefulFunctions *functions = usefulFunctions::instance())
        return functions->mapToJson(map);
    // The same compact, key-sorted form where the program's utility object is not made.
    return QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

QString ChangeNotify::logLine(int action, int recipients)
{
    QString command;
    switch (action) {
    case 9:
        command = QStringLiteral("AddRecord");
        break;
    case 10:
        command = QStringLiteral("EditRecord");
        break;
    // Any code other than 9 and 10 is logged as a deletion. For example, 10 with 2 recipients
    // gives "EditRecord END, notify 2 users".
    default:
        command = QStringLiteral("DelRecords");
        break;
    }
    return QStringLiteral("%1 END, notify %2 users").arg(command).arg(recipients);
}
