#pragma once

// An SMS form (type 5): names, by their ids, the fields of its object that hold an SMS's text,
// date, time and result, and an object (roid) with two of its fields.

#include "forms/omform.h"

class omFormSMS : public omForm
{
public:
    omFormSMS();
    omFormSMS(int id, const QString &name, int oid);

    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    // -1 means none. rpfid and rgfid are handled only together with roid.
    int ttf = -1;
    int roid = -1;
    int rpfid = -1;
    int rgfid = -1;
    int textFid = -1;
    int dateFid = -1;
    int timeFid = -1;
    int resFid = -1;
};
