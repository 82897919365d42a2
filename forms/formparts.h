#pragma once

// Pieces shared by the forms that own their field settings and other entries: the copy and
// ownership rules and the look-ups by id and type.

#include <QList>

namespace FormParts {

// Destroys the owned entries of a list and empties it.
template<class T> void destroyAll(QList<T *> &list)
{
    qDeleteAll(list);
    list.clear();
}

// Appends copies of the settings; one the setting family cannot clone is left out.
template<class S> void appendClones(QList<S *> &to, const QList<S *> &from)
{
    for (const S *setting : from) {
        if (S *copy = S::clone(setting))
            to.append(copy);
    }
}

// Assignment of a form that owns parts: the base form's members, then the form's parts
// replaced by copies of the other form's.
template<class Base, class Form>
Form &assign(Form &self, const Form &other, void (Form::*clearParts)(),
             void (Form::*copyParts)(const Form &))
{
    if (&self == &other)
        return self;
    self.Base::operator=(other);
    (self.*clearParts)();
    (self.*copyParts)(other);
    return self;
}

// The first entry with the id, or null.
template<class T> T *byId(const QList<T *> &list, int id)
{
    for (T *entry : list) {
        if (entry->id == id)
            return entry;
    }
    return nullptr;
}

// The entries whose t is one of the types, in list order.
template<class T> QList<T *> byTypes(const QList<T *> &list, const QList<int> &types)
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
