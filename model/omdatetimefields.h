#pragma once

// omDateField (type 3) and omTimeField (type 5). Times travel in the form "HHmm"
// (Str::timeFormat); a text in another form gives an invalid time, written back as empty text.

#include "model/omfield.h"

#include <QStringList>
#include <QTime>

class omDateField : public omField
{
public:
    omDateField(int id, const QString &name);
    omDateField(const omDateField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    int v = 0;
    QString copy;
};

class omTimeField : public omField
{
public:
    omTimeField(int id, const QString &name);
    omTimeField(const omTimeField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    int v = 0;
    QTime min = QTime(0, 0);
    QTime max = QTime(23, 59);
    int ivl = 5;
    QStringList list;
    // JSON only: the XML form neither reads nor writes it.
    QString ini;
};
