#pragma once

// Link fields: omObjLinkField (type 10) points to a record of the object `oid`; the two with
// `in_link` set name the objects that a link object joins. omFieldLinkField (type 26) shows
// field `fidlo` of the record that the link field `olfid` of the same object points to.

#include "model/omfield.h"

class omObjLinkField : public omField
{
public:
    omObjLinkField(int id, const QString &name);
    omObjLinkField(const omObjLinkField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    int oid = -1;
    QString def;
    int bl_fid = -1;
    QString ini;
    bool in_link = false;
    QString p_in;
    QString p_out;
    QString copy;
};

class omFieldLinkField : public omField
{
public:
    omFieldLinkField(int id, const QString &name);
    omFieldLinkField(const omFieldLinkField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    int olfid = -1;
    int fidlo = -1;
    QString p_out;
};
