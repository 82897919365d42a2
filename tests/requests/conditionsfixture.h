#pragma once

// The loaded model of the condition and ordering tests, read from
// tests/fixtures/requests/structure.json:
//   object 1 "Orders"       fields 2 text, 3 number, 4 date, 5 time, 6 radio, 7 composite,
//                           8 link to 2, 9 list, 10 calculated, 11 field link over 8,
//                           12 text holding tags, 13 link to 1 itself, 14 a second link to 2
//   object 2 "Cities"       fields 2 text, 3 link to 3, 4 number
//   object 3 "Countries"    fields 2 text, 3 number
//   object 4 "Order cities" link object of 1 and 2 (table t1_2): 2 and 3 in-links, 4 text

#include "model/omobject.h"
#include "requests/sqlnames.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QVariant>

class ConditionsFixture
{
public:
    ConditionsFixture()
    {
        QFile file(qEnvironmentVariable("ZIDO_SOURCE_DIR") +
                   QStringLiteral("/tests/fixtures/requests/structure.json"));
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QJsonArray list = QJsonDocument::fromJson(file.readAll())
                                    .object()
                                    .value(QLatin1String("OO"))
                                    .toObject()
                                    .value(QLatin1String("OL"))
                                    .toArray();
        for (const QJsonValue &value : list) {
            auto *object = new omObject(-1, QString(), -1);
            object->fromJson(value.toObject());
            objects << object;
        }
    }
    ~ConditionsFixture() { qDeleteAll(objects); }
    ConditionsFixture(const ConditionsFixture &) = delete;
    ConditionsFixture &operator=(const ConditionsFixture &) = delete;

    bool loaded() const { return objects.size() == 4; }
    ObjectLookup lookup() const { return ObjectLookup::fromList(objects); }
    const omObject *object(int id) const { return lookup().objectById(id); }

    // The bound values as texts that show their type: "'text'", "#integer", "~real".
    static QStringList describe(const QVariantList &values)
    {
        QStringList out;
        for (const QVariant &value : values) {
            switch (value.userType()) {
            case QMetaType::QString:
                out << QLatin1Char('\'') + value.toString() + QLatin1Char('\'');
                break;
            case QMetaType::LongLong:
                out << QLatin1Char('#') + value.toString();
                break;
            case QMetaType::Double:
                out << QLatin1Char('~') + QString::number(value.toDouble(), 'g', 17);
                break;
            default:
                out << QStringLiteral("?") + QString::fromLatin1(value.typeName());
            }
        }
        return out;
    }

    QList<omObject *> objects;
};
