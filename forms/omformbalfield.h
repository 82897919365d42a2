#pragma once

// Per-field filter settings of a balance form: the field (id, t), a mode code f (1 by default;
// 0 means none, and then the initial-value texts are neither written nor read) and one or two
// initial-value texts, stored as they are. Built by the balance form for the field kinds 1, 8,
// 9 and 10.

#include "model/owned.h"

#include <QDomElement>
#include <QJsonObject>
#include <QString>

class omFormBalField : public CopyableObject
{
public:
    omFormBalField();
    explicit omFormBalField(int type);

    // A new setting for the codes 1, 8, 9 and 10, or null. The caller owns it.
    static omFormBalField *create(int type, int id);
    // A new object of the same class with all members copied; null for another code.
    static omFormBalField *clone(const omFormBalField *setting);

    virtual void fromJson(const QJsonObject &json);
    virtual QJsonObject toJson();
    virtual void fromXml(const QDomElement &element);
    virtual QString toXml();

    int id = -1;
    int t = -1;
    int f = 1;
};

class omFormBalStringField : public omFormBalField
{
public:
    explicit omFormBalStringField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    QString fini;
    QString fini_usr;
};

class omFormBalRadioField : public omFormBalField
{
public:
    explicit omFormBalRadioField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    QString fini;
};

class omFormBalCompositeField : public omFormBalField
{
public:
    explicit omFormBalCompositeField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    QString fini;
};

class omFormBalObjField : public omFormBalField
{
public:
    explicit omFormBalObjField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    QString fini;
    QString fini_usr;
};
