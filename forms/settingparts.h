#pragma once

// Pieces shared by the field-setting families of the table and results forms.

#include "forms/formxml.h"
#include "model/serial.h"

#include <QDomElement>
#include <QJsonObject>
#include <QString>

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

} // namespace SettingParts
