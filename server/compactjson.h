#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>

// Compact JSON of a map, keys in order: the form of the login answer, the client list and the
// relay messages.
inline QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline QByteArray compactJson(const QVariantMap &map)
{
    return compactJson(QJsonObject::fromVariantMap(map));
}
