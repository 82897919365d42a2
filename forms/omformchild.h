#pragma once

// One child entry of a table form: a further object (c_oid) that the client shows below the
// form's records, with how it is related and where it leads.

#include <QDomElement>
#include <QJsonObject>
#include <QObject>
#include <QString>

class omFormChild : public QObject
{
public:
    omFormChild();
    omFormChild(const omFormChild &other);
    omFormChild &operator=(const omFormChild &other);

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
