#pragma once

// omNumberField (type 2): a number with a numbering mode `ni` (0: default value `niv`;
// 1: numbered automatically, within the records sharing the value of field `max_dep`).

#include "model/omfield.h"

class omNumberField : public omField
{
public:
    omNumberField(int id, const QString &name);
    omNumberField(const omNumberField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    // Decimals beyond this are not written: a bound on the text made from a stored `dec`.
    static constexpr int maxDecimals = 100;

    int ni = 0;
    double niv = 0.0;
    int max_dep = -1;
    int dec = 0;
    QString suf;
    QString copy;
};
