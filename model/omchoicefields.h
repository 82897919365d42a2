#pragma once

// Choice fields: omRadioField (type 8, one of the listed variants; empty variants kept) and
// omCombiField (type 21, several of them; empty variants dropped). The keys that depend on "f"
// are read only when the key "f" is present and written only when `f` is not 0.

#include "model/omfield.h"

#include <QStringList>

class omRadioField : public omField
{
public:
    omRadioField(int id, const QString &name);
    omRadioField(const omRadioField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    int v = 0;
    int stl = 0;
    QStringList var;
    QString ini;
    QString fini;
    QString p_in;
    QString p_out;
    QString copy;
};

class omCombiField : public omField
{
public:
    omCombiField(int id, const QString &name);
    omCombiField(const omCombiField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    QStringList var;
    QString ini;
    bool logic = true;
};
