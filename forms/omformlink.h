#pragma once

// A table form (type 1): the client's screen for one object, with one field setting per shown
// field, button codes, tab numbers, a few display values and child entries. The form owns its
// settings and child entries; a copy holds copies of them.

#include "forms/omform.h"
#include "forms/omformchild.h"
#include "forms/omformlinkfield.h"

#include <QList>

class omFormLink : public omForm
{
public:
    omFormLink();
    omFormLink(int id, const QString &name, int oid);

    omFormLink *deepCopy() const;

    omFormLinkField *fieldById(int id) const;
    omFormChild *childByObjectId(int oid) const;
    QList<omFormLinkField *> fieldsByType(int type) const;
    QList<omFormLinkField *> fieldsByTypes(const QList<int> &types) const;

    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    int view = 1;
    OwnedList<omFormLinkField> FF;
    QList<int> btn;
    QList<int> tabs;
    QList<int> etabs;
    QString tsd;
    OwnedList<omFormChild> CC;
    int tt = 0;
    int cfid = -1;
    int rfid = -1;
    int vfid = -1;
    bool sc = true;
    bool sr = true;
    bool ec = true;
    bool er = true;
    bool gv = false;

private:
    // Builds the setting of one "FF" element (JSON or XML): null when it is to be skipped.
    static omFormLinkField *makeSetting(int type, int id, int innerType);
};
