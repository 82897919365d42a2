#pragma once

// Field settings of a results form, one per field of the form's object that the client uses
// with the form. A results form admits the field kinds 1, 2, 3, 8, 9, 10, 21, 24 and 26; the
// time, file and period classes exist but are never built by the factory or the clone.
// Rules as for the table form's settings: "id" and "t" are read by the form, "l" is a flag, and
// the members marked "with f" are handled only while f is not 0.

#include "model/owned.h"

#include <QDomElement>
#include <QJsonObject>
#include <QString>

class omFormResField : public CopyableObject
{
    Q_OBJECT
public:
    omFormResField();
    explicit omFormResField(int type);

    // A new setting for one of the nine admitted codes, or null.
    static omFormResField *create(int type, int id);
    // A copy of the class named by the setting's t (nine codes), or null.
    static omFormResField *clone(const omFormResField *setting);

    virtual void fromJson(const QJsonObject &json);
    virtual QJsonObject toJson();
    virtual void fromXml(const QDomElement &element);
    virtual QString toXml();

    int id = -1;
    int t = -1;
    bool l = true;
    int f = 0;

protected:
    QJsonObject jsonHead() const;
    QString xmlHead() const;
};

// String (1) and composite (9): "f" only.
class omFormResStringField : public omFormResField
{
    Q_OBJECT
public:
    explicit omFormResStringField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

protected:
    omFormResStringField(int type, int id);
};

class omFormResCompositeField : public omFormResStringField
{
    Q_OBJECT
public:
    explicit omFormResCompositeField(int id = -1);
};

class omFormResNumberField : public omFormResField
{
    Q_OBJECT
public:
    explicit omFormResNumberField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    int tot = 0;
    int fini1_t = -1;
    int fini1_v = 0;
    int fini2_t = -1;
    int fini2_v = 0;

protected:
    omFormResNumberField(int type, int id);
    // The number setting drops a total of kind 2 of a column that is not shown; calc does not.
    virtual void afterRead();
};

class omFormResCalcField : public omFormResNumberField
{
    Q_OBJECT
public:
    explicit omFormResCalcField(int id = -1);

protected:
    void afterRead() override;
};

// Date (3): nothing besides "l"; f is neither written nor read.
class omFormResDateField : public omFormResField
{
    Q_OBJECT
public:
    explicit omFormResDateField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;
};

// Time (5), file (22) and period (25): the base members, with an XML form only.
class omFormResXmlOnlyField : public omFormResField
{
    Q_OBJECT
public:
    omFormResXmlOnlyField(int type, int id);
    void fromXml(const QDomElement &element) override;
    QString toXml() override;
};

class omFormResTimeField : public omFormResXmlOnlyField
{
    Q_OBJECT
public:
    explicit omFormResTimeField(int id = -1);
};

class omFormResFileField : public omFormResXmlOnlyField
{
    Q_OBJECT
public:
    explicit omFormResFileField(int id = -1);
};

class omFormResPeriodField : public omFormResXmlOnlyField
{
    Q_OBJECT
public:
    explicit omFormResPeriodField(int id = -1);
};

// Radio (8) and combi (21): "f", and "fini" with f.
class omFormResRadioField : public omFormResField
{
    Q_OBJECT
public:
    explicit omFormResRadioField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    QString fini;

protected:
    omFormResRadioField(int type, int id);
};

class omFormResCombiField : public omFormResRadioField
{
    Q_OBJECT
public:
    explicit omFormResCombiField(int id = -1);
};

class omFormResObjField : public omFormResField
{
    Q_OBJECT
public:
    explicit omFormResObjField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    QString fini;
    QString fini_usr;
    int goto_ = -1; // key "goto" (a C++ keyword)
};

class omFormResFLinkField : public omFormResField
{
    Q_OBJECT
public:
    explicit omFormResFLinkField(int id = -1);

    // Replaces (and destroys) the inner setting; a new one takes over l and f of the previous
    // one (false and 0 when there was none), and so does the wrapper. With null the wrapper is
    // left without inner setting and keeps its own l and f.
    omFormResField *setInner(omFormResField *setting);
    omFormResField *inner() const { return inner_.get(); }

    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

private:
    OwnedPtr<omFormResField> inner_;
};
