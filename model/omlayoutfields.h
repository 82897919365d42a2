#pragma once

// Fields that lay out a record's form and hold no data: omLabelField (type 20), omPaintField
// (23, a colouring rule), omHintField (29, a hint with a formula) and omGroupField (31).

#include "model/omfield.h"

class omLabelField : public omField
{
public:
    // A name that passes Util::isBase64 is taken as base64 of UTF-8 text and decoded.
    omLabelField(int id, const QString &name);
    omLabelField(const omLabelField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    QString col;
};

class omPaintField : public omField
{
public:
    omPaintField(int id, const QString &name);
    omPaintField(const omPaintField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    QString col;
    // Read from the XML form only (an older rule form); never written.
    int fid = -1;
    int cond = 5;
    QString val;
    QString fla;
};

class omHintField : public omField
{
public:
    omHintField(int id, const QString &name);
    omHintField(const omHintField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    QString fla;
};

class omGroupField : public omField
{
public:
    omGroupField(int id, const QString &name);
    omGroupField(const omGroupField &other) = default;

    void fromJson(const QJsonObject &o) override;
    QJsonObject toJson() override;
    void fromXml(const QDomElement &e) override;
    QString toXml() override;

    QString col;
    QString cnd_bg;
    QString cnd_bl;
    QString cnd_hd;
};
