#pragma once

// An HTML form (type 4): an HTML source text for the client; it belongs to no object.

#include "forms/omform.h"

class omFormHtml : public omForm
{
public:
    omFormHtml();
    omFormHtml(int id, const QString &name);

    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() override;
    // src travels as base64 in XML; v has no XML form.
    void fromXml(const QDomElement &element) override;
    QString toXml() override;

    int v = 1;
    QString src;
};
