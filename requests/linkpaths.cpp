/*
 * Reads field values for record ids and chains such reads along link fields. parse turns step
 * texts into model objects and field ids, follow runs one lookup per step over the whole id list,
 * and both lookupValues overloads build a statement head for the shared chunked reader. Ids are
 * matched as decimal text: idKey brings a cell into the form under which lookup results are keyed,
 * so a value passes through it before it serves as the next id.
 */
#include "requests/linkpaths.h"

#include "core/constants.h"
#include "model/omobject.h"
#include "requests/requesthost.h"
#include "requests/sqlnames.h"

#include <QSet>
#include <QSqlQuery>
#include <QVariant>

namespace {

// The values for the ids, read by `head` ("SELECT f0, <field> FROM <table>") a chunk at a time.
QHash<QString, QString> lookupWith(const RequestHost *host, const QString &head,
                                   const QStringList &ids)
{
    // Texts that are no integer are dropped and duplicates are read once, so the result can hold
    // fewer entries than ids; a missing key means no value.
    QHash<QString, QString> values;
    QList<qlonglong> distinct;
    QSet<qlonglong> seen;
    for (const QString &id : ids) {
        qlonglong v = 0;
        if (SqlNames::parseInteger(id, &v) && !seen.contains(v)) {
            seen.insert(v);
            distinct << v;
        }
    }
    for (int start = 0; start < distinct.size(); start += LinkPath::lookupChunk) {
        const int n = qMin(LinkPath::lookupChunk, distinct.size() - start);
        QStringList markers;
        for (int i = 0; i < n; ++i)
            markers << QStringLiteral("?");
        QSqlQuery query(host->database());
        query.setForwardOnly(true);
        // A chunk that fails to prepare or run is passed over and the others are still read: with
        // 12000 ids, a failure of the second chunk leaves 7000 looked up.
        if (!query.prepare(head + QStringLiteral(" WHERE f0 IN (") +
                           markers.join(QLatin1Char(',')) + QLatin1Char(')')))
            continue;
        for (int i = 0; i < n; ++i)
            query.addBindValue(distinct.at(start + i));
        if (!query.exec())
            continue;
        while (query.next()) {
            const QVariant value = query.value(1);
            values.insert(query.value(0).toString(), value.isNull() ? QString() : value.toString());
        }
    }
    return values;
}

} // namespace

LinkPath::Parse LinkPath::parse(const RequestHost *host, const QStringList &steps,
                                const QString &separator, bool integersRequired, QList<Step> *path)
{
    for (const QString &text : steps) {
        const QStringList parts = text.split(separator, Qt::SkipEmptyParts);
        if (parts.size() != 2)
            return Parse::NotTwoParts;
        Step step;
        int objectId = 0;
        int fieldId = 0;
        if (!SqlNames::parseInt(parts.at(0), &objectId) ||
            !SqlNames::parseInt(parts.at(1), &fieldId)) {
            if (integersRequired)
                return Parse::NotInteger;
        } else {
            const omObject *object = host->objectById(objectId);
            if (SqlNames::acceptField(object, parts.at(1), &fieldId)) {
                step.object = object;
                step.fieldId = fieldId;
            }
        }
        // A refused step keeps its place with a null object, for which lookupValues returns
        // nothing, so the path keeps its length and ends in empty values.
        path->append(step);
    }
    return Parse::Ok;
}

QStringList LinkPath::follow(const RequestHost *host, const QList<Step> &path, QStringList ids)
{
    QStringList values;
    for (int s = 0; s < path.size(); ++s) {
        const QHash<QString, QString> found =
            lookupValues(host, path.at(s).object, path.at(s).fieldId, ids);
        const bool last = s + 1 == path.size();
        for (int k = 0; k < ids.size(); ++k) {
            // ids keeps one slot per start record: if the link cells of records 4 and 9 hold 12
            // and nothing, the slots become 12 and empty, and the next step reads record 12 alone.
            // The values thus line up with the start ids by index.
            const QString value = ids.at(k).isEmpty() ? QString() : found.value(ids.at(k));
            if (last)
                values << value;
            else
                ids[k] = idKey(value);
        }
    }
    if (path.isEmpty()) {
        for (int k = 0; k < ids.size(); ++k)
            values << QString();
    }
    return values;
}

QHash<QString, QString> LinkPath::lookupValues(const RequestHost *host, const omObject *object,
                                               int fieldId, const QStringList &ids)
{
    if (!object)
        return {};
    return lookupWith(host, host->statementHead(Str::keySS2()).arg(object->id).arg(fieldId), ids);
}

QHash<QString, QString> LinkPath::lookupValues(const RequestHost *host, const QString &table,
                                               int fieldId, const QStringList &ids)
{
    return lookupWith(host,
                      host->statementHead(Str::keySS1())
                          .arg(table, QStringLiteral("f0, ") + SqlNames::column(fieldId)),
                      ids);
}

QString LinkPath::idKey(const QString &cell)
{
    qlonglong v = 0;
    return SqlNames::parseInteger(cell, &v) ? QString::number(v) : QString();
}
