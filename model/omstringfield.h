#pragma once

// Text fields: omStringField (type 1, with kinds in `sub`; kind 6 is a password) and
// omTextField (type 4; a field stored as type 1 with sub 2 is built as this class).

#include "model/omfield.h"

class omStringField : public omField
{
public:
    omStringField(int id, const QString &name);
    omStringField(const omStringField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    QString def;
    int sub = 1;
    QString mask;
    QString regex;
    bool unq = false;
    bool afit = false;
    quint16 cw = 0;
    QString copy;
};

class omTextField : public omField
{
public:
    omTextField(int id, const QString &name);
    omTextField(const omTextField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    QString def;
    int lc = 0;
    QString copy;
};
