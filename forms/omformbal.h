#pragma once

// A balance form (type 3): for the client, a table headed Operation, Date, Income, Expense and
// Balance (the headers can be replaced), with extra columns, balance objects (a project object
// with the ids of its date, income and expense fields) and per-field filter settings. Nothing
// in the manager evaluates it. The form owns its three lists of parts.

#include "forms/omform.h"
#include "forms/omformbalfield.h"

#include <QList>
#include <QMap>

class omFormBalObj : public CopyableObject
{
    Q_OBJECT
public:
    omFormBalObj();

    // False (and the object is to be dropped) when "oid" or "lfid" is missing.
    bool fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    bool fromXml(const QDomElement &element);
    QString toXml() const;

    int oid = -1;
    int lfid = -1;
    int ofid_d = -1;
    int ofid_i = -1;
    int ofid_e = -1;
    // Further pairs of ids. No order is stored; a sorted map keeps the written form stable.
    QMap<int, int> ofid_ex;
};

class omFormBalExtraField : public CopyableObject
{
    Q_OBJECT
public:
    omFormBalExtraField();
    omFormBalExtraField(int t, int id, const QString &h);

    void fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    // Reads nothing: the form takes id, t and h from the element itself.
    void fromXml(const QDomElement &element);
    QString toXml() const;

    int id = -1;
    int t = -1;
    QString h;
};

class omFormBal : public omForm
{
public:
    omFormBal();
    omFormBal(int id, const QString &name, int oid);

    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    omFormBalObj *balanceObjAt(int index) const;
    bool hasBalanceObject(int oid) const;
    omFormBalExtraField *extraFieldById(int id) const;
    omFormBalField *fieldById(int id) const;

    // Headers default to the translations, at construction, of their English texts.
    QString oh;
    bool ov = true;
    QString dh;
    bool dsa = true;
    QString ih;
    QString eh;
    QString bh;
    bool bv = true;
    int nid = 1;
    OwnedList<omFormBalExtraField> FL;
    OwnedList<omFormBalObj> BOO;
    OwnedList<omFormBalField> FIF;

private:
    // Inserts at the position equal to the object's oid, clamped to the list.
    void insertBalanceObj(std::unique_ptr<omFormBalObj> object);
};
