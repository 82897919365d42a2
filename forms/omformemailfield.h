#pragma once

// Field settings of an e-mail notification rule: one per field of the rule's object, with a
// flag l and a mode code f. They exist for the client; the project server reads none of them.
// Only the radio and object settings have an XML writer, and it is not a virtual operation.

#include "model/owned.h"

#include <QDomElement>
#include <QJsonObject>
#include <QString>

class omFormEmailField : public CopyableObject
{
    Q_OBJECT
public:
    omFormEmailField();
    explicit omFormEmailField(int type);

    // A new setting for the codes 1, 2, 3, 5, 8, 9 and 10, or null.
    static omFormEmailField *create(int type, int id);
    // A new object of the class named by the setting's t with all members copied, or null.
    static omFormEmailField *clone(const omFormEmailField *setting);

    virtual void fromJson(const QJsonObject &json);
    virtual QJsonObject toJson();
    virtual void fromXml(const QDomElement &element);

    int id = -1;
    int t = -1;
    bool l = true;
    int f = 0;

protected:
    QJsonObject jsonHead() const;
    QString xmlHead() const;
};

class omFormEmailStringField : public omFormEmailField
{
    Q_OBJECT
public:
    explicit omFormEmailStringField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
};

class omFormEmailNumberField : public omFormEmailField
{
    Q_OBJECT
public:
    explicit omFormEmailNumberField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
};

class omFormEmailDateField : public omFormEmailField
{
    Q_OBJECT
public:
    explicit omFormEmailDateField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
};

class omFormEmailTimeField : public omFormEmailField
{
    Q_OBJECT
public:
    explicit omFormEmailTimeField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
};

class omFormEmailRadioField : public omFormEmailField
{
    Q_OBJECT
public:
    explicit omFormEmailRadioField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() const;

    QString fini;
};

class omFormEmailCompositeField : public omFormEmailField
{
    Q_OBJECT
public:
    explicit omFormEmailCompositeField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
};

class omFormEmailObjField : public omFormEmailField
{
    Q_OBJECT
public:
    explicit omFormEmailObjField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() const;

    QString fini;
    int goto_ = -1; // key "goto" (a C++ keyword)
};
