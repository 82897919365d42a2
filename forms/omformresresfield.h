#pragma once

// The computed parts of a results form. A result column (omFormResResField) sums its source
// terms; a source term (omFormResResFieldCalc) stands for the sum of one field (sfid) over the
// records of another object (oid) that link to the row through lfid, restricted by conditions
// and a date field; a post-calculated column (omFormResPostCalc) is a formula over the other
// columns of the same row. The readers return false when a required key is missing, and the
// caller then drops the part.

#include "model/owned.h"

#include <QDomElement>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class omFormResResFieldCalc : public CopyableObject
{
    Q_OBJECT
public:
    explicit omFormResResFieldCalc(QObject *parent = nullptr);

    bool fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    bool fromXml(const QDomElement &element);
    QString toXml() const;

    // The conditions of cond, one text each. Empty when cond is empty or malformed: the request
    // processor answers a non-empty cond with an empty list as wrong conditions of the form.
    QStringList conditions() const;
    // True when cond is not blank and yields no condition, or a condition that cannot be applied
    // as it splits (see ConditionText::isMalformed); such a term must be refused.
    bool hasMalformedConditions() const;
    // The name inside the last complete "[...]" pair of date_f; empty when there is none.
    QString dateFieldRef() const;

    int oid = -1;
    int lfid = -1;
    int sfid = -1;
    bool plus = true;
    QString cond;
    QString date_f;
};

class omFormResResField : public CopyableObject
{
    Q_OBJECT
public:
    explicit omFormResResField(QObject *parent = nullptr);

    // A copy without parent that holds its own copies of the terms.
    omFormResResField *deepCopy() const;

    bool fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    bool fromXml(const QDomElement &element);
    QString toXml() const;

    QString fullName() const;

    int id = -1;
    QString n;
    QString pr;
    bool l = true;
    int tot = 0;
    int dec = 0;
    OwnedList<omFormResResFieldCalc> CA;
    int cd = 1;
    int cp = 1;
};

class omFormResPostCalc : public CopyableObject
{
    Q_OBJECT
public:
    explicit omFormResPostCalc(QObject *parent = nullptr);

    bool fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    bool fromXml(const QDomElement &element);
    QString toXml() const;

    QString fullName() const;
    // The distinct names that fla refers to in square brackets, in order of first appearance;
    // names holding "(" are left out.
    QStringList formulaRefs() const;

    int id = -1;
    QString n;
    QString pr;
    int tot = 0;
    int dec = 0;
    QString fla;
};
