#pragma once

// Pieces shared by the forms that own their field settings and other entries: the look-ups by
// id and type.

#include "model/owned.h"

#include <QList>

namespace FormParts {

// The first entry with the id, or null.
template<class T> T *byId(const OwnedList<T> &list, int id)
{
    for (T *entry : list) {
        if (entry->id == id)
            return entry;
    }
    return nullptr;
}

// The entries whose t is one of the types, in list order.
template<class T> QList<T *> byTypes(const OwnedList<T> &list, const QList<int> &types)
{
    QList<T *> found;
    for (T *entry : list) {
        if (types.contains(entry->t))
            found.append(entry);
    }
    return found;
}

// The setting of one "FF" element (JSON or XML), null when it is to be skipped. A field link
// (26) gets an inner setting of innerType when one is given.
template<class S, class Link> S *makeSetting(int type, int id, int innerType)
{
    if (id == -1 || type == -1)
        return nullptr;
    S *setting = S::create(type, id);
    if (!setting)
        return nullptr;
    if (setting->t == 26 && innerType != -1)
        static_cast<Link *>(setting)->setInner(S::create(innerType, id));
    return setting;
}

} // namespace FormParts
