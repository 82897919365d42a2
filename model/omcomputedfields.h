#pragma once

// Fields whose value is computed: omCompositeField (type 9, a formula), omCalcField (type 24, a
// formula whose result is a number or, with `res` 2, a date) and omPeriodField (type 25, a period
// between two dates, either of which may be the today token).

#include "model/omfield.h"

#include <QStringList>

class omCompositeField : public omField
{
public:
    omCompositeField(int id, const QString &name);
    omCompositeField(const omCompositeField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    QString fla;
};

class omCalcField : public omField
{
public:
    omCalcField(int id, const QString &name);
    omCalcField(const omCalcField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    // The references of the formula (texts in square brackets, without them), each once, in
    // order; texts holding "(" (function calls) are left out.
    QStringList getFormulaArguments() const;

    int dec = 0;
    QString suf;
    QString fla;
    bool sc = false;
    int res = 1;
};

class omPeriodField : public omField
{
public:
    omPeriodField(int id, const QString &name);
    omPeriodField(const omPeriodField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    int perd = 1;
    QString df1;
    QString df2;
    QString neg;
};
