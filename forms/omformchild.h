#pragma once

// One child entry of a table form: a further object (c_oid) that the client shows below the
// form's records, with how it is related and where it leads.

#include "model/owned.h"

#include <QDomElement>
#include <QJsonObject>
#include <QString>

class omFormChild : public CopyableObject
{
public:
    omFormChild();

    void fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    void fromXml(const QDomElement &element);
    QString toXml() const;

    QString n;
    int c_oid = -1;
    int rel = -1;
    bool ctrl = false;
    int goto_ = -1; // key "goto" (a C++ keyword)
    int d_oid = -1;
    int don_coid = -1;
    int df_oid = -1;
};
