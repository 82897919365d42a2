#pragma once

// A results form (type 2): a computed table whose rows are the records of the form's object.
// Result columns sum source terms over other objects, post-calculated columns apply formulas to
// the other columns of the row, and post-conditions (pcf) filter the finished rows. The request
// processor evaluates a form through the members and the const queries below. The form owns
// its settings, columns and post-calculated columns (the columns also have it as parent).

#include "forms/omform.h"
#include "forms/omformresfield.h"
#include "forms/omformresresfield.h"

#include <QList>
#include <QStringList>

class omObject;

class omFormRes : public omForm
{
public:
    omFormRes();
    omFormRes(int id, const QString &name, int oid);

    omFormRes *deepCopy() const;

    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    omFormResField *filterFieldById(int id) const;
    QList<omFormResField *> fieldsByType(int type) const;
    QList<omFormResField *> fieldsByTypes(const QList<int> &types) const;
    omFormResResField *resultFieldById(int id) const;
    // Exact (case-sensitive) match of the column's full name.
    omFormResResField *resultFieldByName(const QString &name) const;
    omFormResPostCalc *postCalcByName(const QString &name) const;
    // Full names of the object's fields, then of the result columns, then of the
    // post-calculated columns; repeats stay.
    QStringList columnNames(const omObject *object) const;

    // Name, operator and value of one condition; three empty texts for a text that is not one.
    // A condition that splits but cannot be applied as it splits ("[a]<>5") is reported by
    // isMalformedCondition.
    QStringList splitCondition(const QString &condition) const;
    static bool isMalformedCondition(const QString &condition);
    // The post-conditions cut from pcf, repeats removed. Empty for an empty or malformed pcf.
    QStringList postConditions() const;
    // True when pcf holds text that gives no post-condition, or a malformed one: the form then
    // must be refused rather than evaluated without its filter.
    bool hasMalformedPostConditions() const;

    OwnedList<omFormResField> FF;
    QList<int> btn;
    QList<int> etabs;
    int nrfid = 1;
    OwnedList<omFormResResField> RL;
    int rt = 1;
    QString pcf;
    OwnedList<omFormResPostCalc> PC;

private:
    static omFormResField *makeSetting(int type, int id, int innerType);
};
