#pragma once

// The base of every field of an object of the structure. A field has an id within its object
// (its values live in the column "f%1" of the object's table), a name, a prefix and a type code
// that selects its class. Each class reads and writes its own keys through the four virtual
// operations; the common keys go through the static readers and writers here.
//
// Fields are made by omField::create (by type code) or omField::clone, without a QObject parent,
// and belong to the object that lists them. A copy copies the members of the field's class.

#include "model/owned.h"

#include <QDomElement>
#include <QJsonObject>
#include <QString>

class omField : public CopyableObject
{
    Q_OBJECT
public:
    // The optional common keys that a class writes (id, t, d, tab and n are always written).
    enum CommonKey {
        CommonPr = 0x1,
        CommonGr = 0x2,
        CommonTip = 0x4,
        CommonSl = 0x8,
        CommonAll = CommonPr | CommonGr | CommonTip | CommonSl
    };

    omField();
    omField(int id, const QString &name);

    virtual void fromJson(const QJsonObject &o);
    // Not const: writing replaces the double quotes of the stored name.
    virtual QJsonObject toJson();
    virtual void fromXml(const QDomElement &e);
    virtual QString toXml();

    // A new field of the class the type code names, or null for a code without a class.
    static omField *create(int type, int id, const QString &name);
    // A copy of the field made by its class's copy constructor, or null when its `t` names no
    // class (or names another class than the field's own). The caller owns the result.
    static omField *clone(const omField *field);

    static void readJsonCommon(omField *field, const QJsonObject &o);
    static void readXmlCommon(omField *field, const QDomElement &e);
    // Inserts id, t, d, tab, n and the optional common keys selected by `keys`.
    static void writeJsonCommon(omField *field, QJsonObject &o, int keys = CommonAll);
    // `<F id=".." t=".." d=".." tab=".." n=".."` and the selected optional common attributes.
    static QString writeXmlCommon(omField *field, int keys = CommonAll);
    // `<F id=".." t=".." d=".." tab=".."`: the opening without the name.
    static QString xmlHead(const omField *field);
    // Replaces every double quote of the stored name by two apostrophes.
    static void replaceQuotesInName(omField *field);

    QString fullName() const;

    // Type predicates: pure tests of a type code (some also of a member of the field).
    static bool isExportable(int type);
    static bool canBeMainField(int type);
    static bool isNotType20_23_30_31(int type);
    static bool isNotType22_23_29_30_31(int type);
    static bool isNotType4_20_22_23_29_30_31(int type);
    static bool isNotType23_29_30_31(int type);
    bool isNotType20_22_23_29_30_31() const;
    static bool isFormulaArgument(int type);
    bool isFilterable() const;
    static bool isType1_2_3_4_5_8_10_21(int type);
    static bool isType1_2_3_5_8_9_10_22_24(int type);
    static bool isType2_8_9_10OrCalcRes1(const omField *field);
    static bool isType1_4_9_10_20_21_22_25_27_28OrRadio(const omField *field, bool flag);
    static bool isInLinkField(const omField *field);
    static bool isTextOrExecWithLc0(const omField *field);
    static bool fitsFormType(int formType, int fieldType);

    int id = -1;
    QString n;
    QString pr;
    int t = -1;
    int d = 1;
    int tab = 1;
    QString tip;
    bool sl = false;
    int f = 0;
    int gr = -1;
};
