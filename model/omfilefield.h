#pragma once

// omFileField (type 22): a field holding attached files; no members of its own.

#include "model/omfield.h"

class omFileField : public omField
{
public:
    omFileField(int id, const QString &name);
    omFileField(const omFileField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;
};
