#pragma once

// Small reading steps shared by the form classes: integers of list elements that count as -1
// when absent, and the first field setting's "shown" flag that writers force on.

#include "model/serial.h"

#include <QDomElement>
#include <QJsonObject>
#include <QList>

namespace FormRead {

// The integer under the key, or -1 when the key is absent.
inline int intOrNone(const QJsonObject &o, const QString &key)
{
    return o.contains(key) ? Serial::toInt(o.value(key)) : -1;
}

inline int intOrNone(const QDomElement &e, const QString &name)
{
    return e.hasAttribute(name) ? Serial::attrInt(e, name) : -1;
}

// The comma list under the key when present (repeated pieces dropped when unique is set).
inline void readInts(const QJsonObject &o, const QString &key, QList<int> &member,
                     bool unique = false)
{
    if (o.contains(key))
        member = Serial::splitInts(Serial::toText(o.value(key)), unique);
}

inline void readInts(const QDomElement &e, const QString &name, QList<int> &member,
                     bool unique = false)
{
    if (e.hasAttribute(name))
        member = Serial::splitInts(e.attribute(name), unique);
}

// The child elements of an element, in order, whatever their names.
inline QList<QDomElement> childElements(const QDomElement &parent)
{
    QList<QDomElement> list;
    for (QDomElement e = parent.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        list.append(e);
    return list;
}

} // namespace FormRead
