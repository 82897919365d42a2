#pragma once

// Pieces shared by the field-setting families of the forms (table, results, balance, e-mail).

#include "forms/formxml.h"
#include "model/owned.h"
#include "model/serial.h"

#include <QDomElement>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <typeinfo>

namespace SettingParts {

using FormXml::frag;

// A user name reference is held in square brackets: a plain name gets them.
inline QString bracketed(const QString &value)
{
    if (value.isEmpty() || value.startsWith(QLatin1Char('[')))
        return value;
    return QStringLiteral("[%1]").arg(value);
}

// The two initial-value pairs of the number and calc settings, handled only while f is not 0.
struct FiniPairs
{
    int &t1, &v1, &t2, &v2;

    void write(QJsonObject &o) const
    {
        if (t1 != -1) {
            o.insert(QStringLiteral("fini1_t"), t1);
            o.insert(QStringLiteral("fini1_v"), v1);
        }
        if (t2 != -1) {
            o.insert(QStringLiteral("fini2_t"), t2);
            o.insert(QStringLiteral("fini2_v"), v2);
        }
    }
    void read(const QJsonObject &o) const
    {
        if (Serial::readInt(o, QStringLiteral("fini1_t"), t1))
            Serial::readInt(o, QStringLiteral("fini1_v"), v1);
        if (Serial::readInt(o, QStringLiteral("fini2_t"), t2))
            Serial::readInt(o, QStringLiteral("fini2_v"), v2);
    }
    QString xml() const
    {
        QString s;
        if (t1 != -1)
            s += frag("fini1_t", t1) + frag("fini1_v", v1);
        if (t2 != -1)
            s += frag("fini2_t", t2) + frag("fini2_v", v2);
        return s;
    }
    void read(const QDomElement &e) const
    {
        if (Serial::readAttrInt(e, QStringLiteral("fini1_t"), t1))
            Serial::readAttrInt(e, QStringLiteral("fini1_v"), v1);
        if (Serial::readAttrInt(e, QStringLiteral("fini2_t"), t2))
            Serial::readAttrInt(e, QStringLiteral("fini2_v"), v2);
    }
};

// A copy of a setting as the class T its t names. An object of another class (one whose t was
// changed) gives a new T that carries over only the members of the base class S.
template<class T, class S> S *copyAs(const S *setting)
{
    if (typeid(*setting) == typeid(T))
        return new T(*static_cast<const T *>(setting));
    T *copy = new T(setting->id);
    copy->S::operator=(*setting);
    return copy;
}

// One class T of a setting family with base S: its type code, how a new setting of it is made
// and how a setting whose t is that code is copied.
template<class S> struct SettingClass
{
    int type;
    S *(*make)(int id);
    S *(*copy)(const S *setting);
};

template<class T, class S> constexpr SettingClass<S> settingClass(int type)
{
    return {type, [](int id) -> S * { return new T(id); }, &copyAs<T, S>};
}

// A new setting of the class the type code names, or null for a code the table lacks.
template<class S, std::size_t N> S *create(const SettingClass<S> (&classes)[N], int type, int id)
{
    for (const SettingClass<S> &entry : classes) {
        if (entry.type == type)
            return entry.make(id);
    }
    return nullptr;
}

// A copy of the class the setting's t names; null for null and for a code the table lacks.
template<class S, std::size_t N> S *clone(const SettingClass<S> (&classes)[N], const S *setting)
{
    if (!setting)
        return nullptr;
    for (const SettingClass<S> &entry : classes) {
        if (entry.type == setting->t)
            return entry.copy(setting);
    }
    return nullptr;
}

// The members every setting writes first: "id", "t", and "l" when set.
template<class S> QJsonObject jsonHead(const S &setting)
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), setting.id);
    o.insert(QStringLiteral("t"), setting.t);
    if (setting.l)
        o.insert(QStringLiteral("l"), 1);
    return o;
}

template<class S> QString xmlHead(const S &setting)
{
    return QStringLiteral("<F ") + frag("id", setting.id) + frag("t", setting.t) +
           FormXml::flag("l", setting.l);
}

// The inner setting of a field-link setting (26), seen from its wrapper: the wrapper's l and f
// follow the inner setting, and the wrapper writes the inner one's members with its own t and
// the inner t as "it". S is the setting base class of the table or results form.
template<class S> struct FieldLink
{
    S &wrapper;
    OwnedPtr<S> &inner;

    // Replaces (and destroys) the inner setting; a new one takes over l and f of the previous
    // one (false and 0 when there was none), and so does the wrapper.
    S *replace(S *setting) const
    {
        const bool previousL = inner ? inner->l : false;
        const int previousF = inner ? inner->f : 0;
        inner.reset(setting);
        if (inner) {
            wrapper.l = inner->l = previousL;
            wrapper.f = inner->f = previousF;
        }
        return inner.get();
    }
    void follow() const
    {
        wrapper.l = inner->l;
        wrapper.f = inner->f;
    }
    void read(const QJsonObject &json) const
    {
        if (!inner)
            return;
        inner->fromJson(json);
        follow();
    }
    QJsonObject json() const
    {
        if (!inner)
            return QJsonObject();
        follow();
        QJsonObject o = inner->toJson();
        o.insert(QStringLiteral("t"), wrapper.t);
        o.insert(QStringLiteral("it"), inner->t);
        return o;
    }
    void read(const QDomElement &element) const
    {
        if (!inner)
            return;
        inner->fromXml(element);
        follow();
    }
    QString xml() const
    {
        if (!inner)
            return QString();
        follow();
        // The inner element with t replaced by the wrapper's code and "it" added. Every inner
        // writer begins with the same head, so the attributes are rewritten in the text itself:
        // re-serialising a DOM document would give them in no fixed order.
        const QString head = QStringLiteral("<F ") + frag("id", inner->id) + frag("t", inner->t);
        const QString text = inner->toXml();
        if (!text.startsWith(head))
            return QString();
        return QStringLiteral("<F ") + frag("id", inner->id) + frag("t", wrapper.t) +
               frag("it", inner->t) + text.mid(head.size());
    }
};

} // namespace SettingParts
