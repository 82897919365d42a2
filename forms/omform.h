#pragma once

// The base of every form of a project's structure: table, results, balance, HTML and SMS forms
// and e-mail notification rules. A form is built by omForm::create from the type code of its
// "VF" element, filled once by fromJson (or fromXml) and afterwards only read, in the thread of
// the project server that loaded it.
//
// Reading follows one set of rules for every form and part: an absent key keeps the member's
// default, a value of the wrong kind reads as 0 or an empty text, a flag is read as "the key is
// present". Readers never fail.

#include "model/owned.h"

#include <QDomElement>
#include <QJsonObject>
#include <QString>

class omForm : public CopyableObject
{
    Q_OBJECT
public:
    // Form type codes (member t).
    enum Type {
        TypeTable = 1,
        TypeResults = 2,
        TypeBalance = 3,
        TypeHtml = 4,
        TypeSms = 5,
        TypeEmailNotify = 6,
    };

    omForm();
    omForm(int id, const QString &name, int oid);

    // A new form of the type code, or null for a code that names no form. The HTML form takes
    // no object id: its oid stays -1 whatever is passed. The caller owns the form.
    static omForm *create(int type, int id, const QString &name, int oid);

    virtual void fromJson(const QJsonObject &json);
    virtual QJsonObject toJson();
    virtual void fromXml(const QDomElement &element);
    virtual QString toXml();

    // pr immediately followed by n.
    QString fullName() const;

    // Whether fullName can be used as the name of one folder inside the project folder (the
    // form's document templates live there). Structure files come from outside, so a name such
    // as "..", "a/b" or one holding a control character must never be joined to a path.
    bool hasSafeFolderName() const;
    // The rule behind hasSafeFolderName, for any name that becomes one path component: not
    // empty, not "." or "..", no "/", "\\" or ":", no control character.
    static bool isSafePathComponent(const QString &name);

    int t = -1;
    int id = 1;
    QString n;
    int oid = -1;
    QString pr;
    QString g;
    bool hrc = false;
    bool lp = true;
};
