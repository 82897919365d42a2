#pragma once

// The structure fixture of the form tests, the steps by which the project server's structure
// loader turns a "VF" array into forms, and the JSON and XML texts the form tests read from.

#include "forms/omform.h"
#include "model/serial.h"

#include <QDomDocument>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace FormFixture {

// The JSON object of a text (empty when the text is none).
inline QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// The root element of an XML text (null when the text is none).
inline QDomElement element(const QString &xml)
{
    QDomDocument doc;
    doc.setContent(xml);
    return doc.documentElement();
}

inline QString path(const QString &name)
{
    return qEnvironmentVariable("ZIDO_SOURCE_DIR") + QStringLiteral("/tests/fixtures/forms/") +
           name;
}

inline QByteArray read(const QString &name)
{
    QFile file(path(name));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

inline QJsonObject structure()
{
    return QJsonDocument::fromJson(read(QStringLiteral("structure.json"))).object();
}

// One "VF" element as the loader reads it: "t", "id" and "oid" count as -1 when absent and "n"
// as empty; an element without type, id or name, or whose type names no form, is skipped.
inline omForm *loadForm(const QJsonObject &element)
{
    auto intOf = [&element](const char *key) {
        const QJsonValue v = element.value(QLatin1String(key));
        return v.isUndefined() ? -1 : Serial::toInt(v);
    };
    const int t = intOf("t");
    const int id = intOf("id");
    const int oid = intOf("oid");
    const QString n = element.value(QStringLiteral("n")).toString();
    if (t == -1 || id == -1 || n.isEmpty())
        return nullptr;
    omForm *form = omForm::create(t, id, n, oid);
    if (form)
        form->fromJson(element);
    return form;
}

// The forms of the fixture's "VF" in order, with the elements they were read from.
struct Loaded
{
    QList<omForm *> forms;
    QList<QJsonObject> elements;

    Loaded()
    {
        for (const QJsonValue &value : structure().value(QStringLiteral("VF")).toArray()) {
            if (omForm *form = loadForm(value.toObject())) {
                forms.append(form);
                elements.append(value.toObject());
            }
        }
    }
    ~Loaded() { qDeleteAll(forms); }
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
};

} // namespace FormFixture
