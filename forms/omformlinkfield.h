#pragma once

// Field settings of a table form: one per field of the form's object that the form shows. The
// class is chosen by the field's type code; a field-link setting (26) wraps the setting of the
// kind of the field it reaches. The manager only reads and writes them back for the client.
//
// Shared rules: "id" and "t" are written first and read by the table form (to pick the class),
// not by the setting; "l" is a flag (written only when set, read as present); f is a mode code,
// and the members marked "with f" are written and read only while f is not 0.

#include "model/owned.h"

#include <QDomElement>
#include <QJsonObject>
#include <QString>

class omFormLinkField : public CopyableObject
{
    Q_OBJECT
public:
    omFormLinkField();
    explicit omFormLinkField(int type);

    // A new setting of the class for the type code with the given field id, or null for a code
    // that has no table-form setting.
    static omFormLinkField *create(int type, int id);
    // A copy of the class named by the setting's t (the inner setting of a field link cloned in
    // turn); null when t names no class.
    static omFormLinkField *clone(const omFormLinkField *setting);

    virtual void fromJson(const QJsonObject &json);
    virtual QJsonObject toJson();
    virtual void fromXml(const QDomElement &element);
    virtual QString toXml();

    int id = -1;
    int t = -1;
    bool l = true;
    int f = 0;

protected:
    // {"id", "t"} and "l" as the number 1 when set.
    QJsonObject jsonHead() const;
    // `<F id=".." t=".." ` and `l="1" ` when set.
    QString xmlHead() const;
    void readJsonHead(const QJsonObject &json);
    void readXmlHead(const QDomElement &element);
};

class omFormLinkStringField : public omFormLinkField
{
    Q_OBJECT
public:
    explicit omFormLinkStringField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    QString ini;
};

class omFormLinkNumberField : public omFormLinkField
{
    Q_OBJECT
public:
    explicit omFormLinkNumberField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    int c_oid = -1;
    int c_fid = -1;
    bool tot = false;
    int fini1_t = -1;
    int fini1_v = 0;
    int fini2_t = -1;
    int fini2_v = 0;
};

class omFormLinkDateField : public omFormLinkField
{
    Q_OBJECT
public:
    explicit omFormLinkDateField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    QString f_l;
    QString f_u;
};

class omFormLinkTextField : public omFormLinkField
{
    Q_OBJECT
public:
    explicit omFormLinkTextField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    QString ini;
};

// Settings that hold nothing besides the base members (time, file, period, hint).
class omFormLinkPlainField : public omFormLinkField
{
    Q_OBJECT
public:
    explicit omFormLinkPlainField(int type, int id);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;
};

class omFormLinkTimeField : public omFormLinkPlainField
{
    Q_OBJECT
public:
    explicit omFormLinkTimeField(int id = -1);
};

class omFormLinkRadioField : public omFormLinkField
{
    Q_OBJECT
public:
    explicit omFormLinkRadioField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    QString fini;
};

class omFormLinkCompositeField : public omFormLinkField
{
    Q_OBJECT
public:
    explicit omFormLinkCompositeField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    int c_oid = -1;
    QString fla;
    QString post_fla;
};

class omFormLinkObjField : public omFormLinkField
{
    Q_OBJECT
public:
    explicit omFormLinkObjField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    QString ini;
    QString fini;
    QString ini_usr;
    QString fini_usr;
    int goto_ = -1; // key "goto" (a C++ keyword)
    bool femp = false;
};

class omFormLinkCombiField : public omFormLinkField
{
    Q_OBJECT
public:
    explicit omFormLinkCombiField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    QString fini;
};

class omFormLinkFileField : public omFormLinkPlainField
{
    Q_OBJECT
public:
    explicit omFormLinkFileField(int id = -1);
};

class omFormLinkCalcField : public omFormLinkField
{
    Q_OBJECT
public:
    explicit omFormLinkCalcField(int id = -1);
    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    bool tot = false;
    int fini1_t = -1;
    int fini1_v = 0;
    int fini2_t = -1;
    int fini2_v = 0;
};

class omFormLinkPeriodField : public omFormLinkPlainField
{
    Q_OBJECT
public:
    explicit omFormLinkPeriodField(int id = -1);
};

// A field-link setting: wraps the setting of the field that the link reaches and reads and
// writes through it, under its own type code 26 with the inner code as "it".
class omFormLinkFLinkField : public omFormLinkField
{
    Q_OBJECT
public:
    explicit omFormLinkFLinkField(int id = -1);

    // Replaces (and destroys) the inner setting; a new one takes over l and f of the previous
    // one (false and 0 when there was none), and so does the wrapper.
    omFormLinkField *setInner(omFormLinkField *setting);
    omFormLinkField *inner() const { return inner_.get(); }

    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

private:
    OwnedPtr<omFormLinkField> inner_;
};

class omFormLinkHintField : public omFormLinkPlainField
{
    Q_OBJECT
public:
    explicit omFormLinkHintField(int id = -1);
};
