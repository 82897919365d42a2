#pragma once

// One object of a project's structure: the table "t%1" of the project database (for a link
// object, of type 2, the table "t%1_%2" joining two objects) with its ordered list of fields and
// its initial rows. Built once from the structure file (fromJson) or the XML form (fromXml) and
// then only queried; the static queries accept a null object and give their empty result.
//
// The object owns its fields: destroying it destroys them, and a copy holds copies of them.

#include "model/omfield.h"
#include "model/owned.h"

#include <QDomElement>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class omObject : public CopyableObject
{
public:
    // One initial row: field id to value text.
    using Row = QMap<int, QString>;

    // An id or nid of -1 becomes 1.
    omObject(int id = -1, const QString &name = QString(), int nid = -1);

    void fromJson(const QJsonObject &o);
    // Not const: sets the main field's `d` to 1 and the field writers change field names.
    QJsonObject toJson();
    void fromXml(const QDomElement &e);
    QString toXml();

    QString fullName() const;
    QString tableName() const;
    omField *fieldById(int fieldId) const;

    static omField *getField(const omObject *obj, int fieldId);
    static omField *getFieldByFullName(const omObject *obj, const QString &fullName);
    static int getMainFieldId(const omObject *obj);
    static omField *getFirstNonLabelField(const omObject *obj);
    static QList<omField *> getFieldsByType(const omObject *obj, int type);
    static QList<omField *> getFieldsByTypes(const omObject *obj, const QList<int> &types);
    static QList<omField *> getFieldsExceptType(const omObject *obj, int type);
    static QList<omField *> getInLinkFields(const omObject *obj);
    static omField *getInLinkFieldTo(const omObject *obj, int objectId);
    static QList<omField *> getObjLinkFieldsTo(const omObject *obj, int objectId);
    static QList<int> getFieldIds(const omObject *obj);
    static QList<int> getFieldIdsByType(const omObject *obj, int type);
    static bool hasFieldOfType(const omObject *obj, int type);
    // All fields, or with `withLabels` false the fields that are not labels.
    static int fieldCount(const omObject *obj, bool withLabels);
    static bool isSingleFileObject(const omObject *obj);
    static bool hasFileFieldsBeyondSingle(const omObject *obj);
    static QStringList splitTd(const omObject *obj);

    static Qt::Alignment alignmentForType(int type);
    // `linked` is the object that a link field points to (used for type 10 only).
    static Qt::Alignment alignmentForField(const omField *field, const omObject *linked);
    static QString defaultValue(const omField *field, bool raw, bool emptyForNumbering);

    // "[name]op value" conditions separated by ","; empty when one uses an unknown operator.
    static QStringList splitConditions(const QString &text);
    // The name, the operator and the value of one condition; empty without "[" and "]".
    static QStringList parseCondition(const QString &text);

    int id = 1;
    QString n;
    int t = 1;
    OwnedList<omField> fields;
    int nid = 1;
    int sf = -1;
    int sf2 = -1;
    bool s = true;
    bool s2 = true;
    bool lp = true;
    QString pr;
    QString g;
    QString t_d;
    QList<Row> ir;

private:
    void markMainField();
};
