#pragma once

// Fields that act on a record: omSMSField (type 27), omExecField (28) and omConditionField (30,
// which with `et` 1 assigns `ass_val` to `ass_to` and with `et` 2 shows the message `b_m`).

#include "model/omfield.h"

class omSMSField : public omField
{
public:
    omSMSField(int id, const QString &name);
    omSMSField(const omSMSField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    QString rp;
    QString rg;
    int ttf = -1;
    int dateFid = -1;
    int timeFid = -1;
    int resFid = -1;
};

class omExecField : public omField
{
public:
    omExecField(int id, const QString &name);
    omExecField(const omExecField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    // Read by presence: a field read without "cons" has it false.
    bool cons = true;
    int lc = 0;
    int mode = 0;
};

class omConditionField : public omField
{
public:
    omConditionField(int id, const QString &name);
    omConditionField(const omConditionField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    bool a = true;
    // Travels as "cond" in JSON and as the base64 attribute "fla" in XML.
    QString cond;
    int et = 1;
    QString ass_to;
    QString ass_val;
    QString b_m;
};
