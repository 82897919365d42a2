#pragma once

// An e-mail notification rule (type 6): which records of the rule's object are mailed on the
// day they fall due (dateFid), at which time (timeFid, "HHmm"), to whom (recipientFid links to
// the recipient's record, emailFid is its address field), with which subject and body, through
// which account (emailServer, the account's e-mail address), and how a handled record is marked
// (doneFid, doneValue, resultFid). The rule exists only as JSON; its XML operations are the
// base's. The project server evaluates only rules for which isValid holds.

#include "forms/omform.h"
#include "forms/omformemailfield.h"

#include <QList>

class omFormEmailNotify : public omForm
{
public:
    omFormEmailNotify();
    omFormEmailNotify(int id, const QString &name, int oid);

    // emailServer is set and recipientFid, emailFid, bodyFid, dateFid and timeFid are not -1.
    bool isValid() const;
    omFormEmailField *fieldById(int id) const;

    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;

    OwnedList<omFormEmailField> FF;
    QList<int> btn;
    QList<int> tabs;
    QList<int> etabs;
    QString emailServer;
    int recipientFid = -1;
    int emailFid = -1;
    int subjectFid = -1;
    int bodyFid = -1;
    int doneFid = -1;
    QString doneValue;
    int conditionFid = -1;
    int dateFid = -1;
    int timeFid = -1;
    int resultFid = -1;
    QString doneResultValue;

private:
};
