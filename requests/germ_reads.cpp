// Reads of one record and of the records linked to it: the record read (kind "D") and the
// linked rows (kind "C") of batch codes 4, 5 and 41, and the path field reads of sub-request
// subtypes 8 and 9.
//
// Tables and columns come from the loaded model only ("t%1", "f%1" of ids parsed here); a name
// the model does not hold reads no record. The record id of a direct read is an integer parsed
// here; every other id and value is bound. Paths through link fields are followed by LinkPath.

#include "requests/germ.h"

#include "core/constants.h"
#include "model/omobject.h"
#include "requests/errortext.h"
#include "requests/linkpaths.h"
#include "requests/requesthost.h"

#include <QMap>
#include <QSqlQuery>
#include <QVariant>

#include <limits>

namespace {

// Fields of one record of the object's table, read with one statement: field id -> value.
// Fields the object does not hold are left out; a missing record reads as empty values.
QHash<int, QString> readFields(const RequestHost *host, const omObject *object, qlonglong record,
                               const QList<int> &fieldIds)
{
    QHash<int, QString> values;
    if (!object)
        return values;
    QList<int> accepted;
    QStringList columns;
    for (int id : fieldIds) {
        int fieldId = 0;
        if (accepted.contains(id) || !SqlNames::acceptField(object, QString::number(id), &fieldId))
            continue;
        accepted << id;
        columns << SqlNames::column(id);
    }
    if (accepted.isEmpty())
        return values;
    QSqlQuery query(host->database());
    query.setForwardOnly(true);
    // The record bound, not written into the text: one text per set of columns, which the
    // driver keeps prepared from one read to the next.
    if (!query.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE f0 = ?")
                           .arg(columns.join(QStringLiteral(", ")), SqlNames::table(object))))
        return values;
    query.addBindValue(record);
    if (!query.exec() || !query.next())
        return values;
    for (int i = 0; i < accepted.size(); ++i)
        values.insert(accepted.at(i), SqlNames::cellText(query.value(i)));
    return values;
}

} // namespace

QString Germ::LoadRecord(int code, const QString &kind, const QString &items)
{
    if (recId == -1)
        return QString();

    // An item: one step "object||.field" read in the current record, or steps joined by "||,"
    // through link fields.
    struct Item
    {
        QStringList steps;
        bool direct = false; // the object's field read in the current record
        int objectId = 0;
        int fieldId = 0;
    };
    QList<Item> list;
    for (const QString &text : items.split(Str::sepRow(), Qt::SkipEmptyParts)) {
        Item item;
        item.steps = text.split(Str::sepColumn(), Qt::SkipEmptyParts);
        if (item.steps.isEmpty()) {
            sendError(code, ErrorText::dataReadError());
            return QString();
        }
        if (item.steps.size() == 1) {
            const QStringList parts = item.steps.first().split(Str::sepDot(), Qt::SkipEmptyParts);
            int objectId = 0;
            int fieldId = 0;
            if (parts.size() == 2 && SqlNames::parseInt(parts.at(0), &objectId) &&
                SqlNames::parseInt(parts.at(1), &fieldId)) {
                item.direct = true;
                item.objectId = objectId;
                item.fieldId = fieldId;
            }
        }
        list << item;
    }
    if (!host->databaseLoaded()) {
        sendError(code, ErrorText::errorAccessingDatabase());
        return QString();
    }

    QStringList values;
    for (int i = 0; i < list.size(); ++i)
        values << QString();

    // The direct items: one statement per object.
    QMap<int, QList<int>> fieldsByObject;
    for (const Item &item : qAsConst(list)) {
        if (item.direct)
            fieldsByObject[item.objectId] << item.fieldId;
    }
    for (auto it = fieldsByObject.cbegin(); it != fieldsByObject.cend(); ++it) {
        const QHash<int, QString> read = readFields(host, host->objectById(it.key()), recId, *it);
        for (int i = 0; i < list.size(); ++i) {
            if (list.at(i).direct && list.at(i).objectId == it.key())
                values[i] = read.value(list.at(i).fieldId);
        }
    }

    // The paths, from the current record.
    for (int i = 0; i < list.size(); ++i) {
        if (list.at(i).direct)
            continue;
        QList<LinkPath::Step> path;
        if (LinkPath::parse(host, list.at(i).steps, Str::sepDot(), false, &path) !=
            LinkPath::Parse::Ok) {
            sendError(code, ErrorText::wrongRequestFormat());
            return QString();
        }
        values[i] = LinkPath::follow(host, path, {QString::number(recId)}).value(0);
    }
    return kind + Str::sepField() + values.join(Str::sepColumn());
}

QString Germ::LoadLinkedRows(int code, const QString &kind, const QStringList &fields)
{
    // One column of a list: a plain column of the listed table, or a path from the row's record.
    struct Column
    {
        bool plain = false;
        int fieldId = 0;
        QList<LinkPath::Step> path;
    };

    const QString value = fields.value(0);
    QStringList lists;
    for (const QString &specText : fields.value(1).split(Str::sepRow(), Qt::SkipEmptyParts)) {
        const QStringList parts = specText.split(Str::sepColumn(), Qt::SkipEmptyParts);
        // A list without any column spec makes the whole piece empty, and is not answered.
        if (parts.size() <= 3)
            return QString();
        int objectId = 0;
        int linkFieldId = 0;
        if (!SqlNames::parseInt(parts.at(1), &objectId) ||
            !SqlNames::parseInt(parts.at(2), &linkFieldId)) {
            sendError(code, ErrorText::wrongRequestFormat());
            return QString();
        }

        QList<Column> columns;
        QList<QStringList> pathSteps; // by column; empty for a plain column
        for (int i = 3; i < parts.size(); ++i) {
            const QStringList steps = parts.at(i).split(Str::sepDot(), Qt::SkipEmptyParts);
            if (steps.isEmpty()) {
                sendError(code, ErrorText::wrongRequestFormat());
                return QString();
            }
            Column column;
            if (steps.size() == 1) {
                const QStringList step = steps.first().split(Str::sepPlus(), Qt::SkipEmptyParts);
                if (step.size() == 2) {
                    int stepObject = 0;
                    if (!SqlNames::parseInt(step.at(0), &stepObject) ||
                        !SqlNames::parseInt(step.at(1), &column.fieldId)) {
                        sendError(code, ErrorText::wrongRequestFormat());
                        return QString();
                    }
                    column.plain = true;
                }
            }
            columns << column;
            pathSteps << (column.plain ? QStringList() : steps);
        }
        // The rows: the plain columns of the records whose link field holds the value. The
        // record ids come from the plain column of field 0, else from the first plain column;
        // a list of path columns alone reads them from a column of its own.
        QStringList rows{parts.at(0)};
        const omObject *object = host->objectById(objectId);
        int accepted = 0;
        bool namesAccepted = SqlNames::acceptField(object, parts.at(2), &accepted);
        QStringList selected;
        QList<int> plainIndexes;
        int idColumn = -1;
        for (int c = 0; c < columns.size() && namesAccepted; ++c) {
            if (!columns.at(c).plain)
                continue;
            namesAccepted =
                SqlNames::acceptField(object, QString::number(columns.at(c).fieldId), &accepted);
            if (idColumn < 0 && columns.at(c).fieldId == 0)
                idColumn = plainIndexes.size();
            plainIndexes << c;
            selected << SqlNames::column(columns.at(c).fieldId);
        }
        if (idColumn < 0)
            idColumn = 0;
        if (selected.isEmpty())
            selected << SqlNames::column(0);

        QList<QStringList> grid;
        QStringList ids;
        if (namesAccepted) {
            QSqlQuery query(host->database());
            query.setForwardOnly(true);
            if (query.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?")
                                  .arg(selected.join(QStringLiteral(", ")), SqlNames::table(object),
                                       SqlNames::column(linkFieldId)))) {
                query.addBindValue(value);
                if (query.exec()) {
                    while (query.next()) {
                        QStringList row;
                        for (int c = 0; c < columns.size(); ++c)
                            row << QString();
                        for (int p = 0; p < plainIndexes.size(); ++p)
                            row[plainIndexes.at(p)] = SqlNames::cellText(query.value(p));
                        ids << LinkPath::idKey(SqlNames::cellText(query.value(idColumn)));
                        grid << row;
                    }
                }
            }
        }
        // The path columns; a list without rows looks nothing up, so their steps are not read.
        if (!grid.isEmpty()) {
            for (int c = 0; c < columns.size(); ++c) {
                if (columns.at(c).plain)
                    continue;
                switch (LinkPath::parse(host, pathSteps.at(c), Str::sepPlus(), true,
                                        &columns[c].path)) {
                case LinkPath::Parse::NotTwoParts:
                    sendError(code, ErrorText::dataReadError());
                    return QString();
                case LinkPath::Parse::NotInteger:
                    sendError(code, ErrorText::wrongRequestFormat());
                    return QString();
                case LinkPath::Parse::Ok:
                    break;
                }
            }
            for (int c = 0; c < columns.size(); ++c) {
                if (columns.at(c).plain)
                    continue;
                const QStringList values = LinkPath::follow(host, columns.at(c).path, ids);
                for (int r = 0; r < grid.size(); ++r)
                    grid[r][c] = values.value(r);
            }
        }
        for (const QStringList &row : qAsConst(grid))
            rows << row.join(Str::sepDot());
        lists << rows.join(Str::sepColumn());
    }
    return kind + Str::sepField() + lists.join(Str::sepRow());
}

QString Germ::ReadPathFields(int subtype, const QString &data)
{
    const QStringList items = data.split(Str::sepRow(), Qt::SkipEmptyParts);
    qlonglong record = 0;
    if (items.size() < 2 || !SqlNames::parseInteger(items.at(1), &record))
        return ErrorText::wrongRequestFormat() + Str::sepM();

    // A requested value: an answer id and a path; a path of one step of two integers reads the
    // command's own object directly.
    struct Entry
    {
        int answerId = 0;
        QStringList steps;
        bool direct = false;
        int fieldId = 0;
    };
    QList<Entry> entries;
    for (int i = 2; i < items.size(); ++i) {
        const QStringList parts = items.at(i).split(Str::sepColumn(), Qt::SkipEmptyParts);
        if (parts.size() != 2)
            continue;
        Entry entry;
        entry.answerId = SqlNames::toInt(parts.at(0));
        entry.steps = parts.at(1).split(Str::sepDot(), Qt::SkipEmptyParts);
        entries << entry;
    }
    for (Entry &entry : entries) {
        if (entry.steps.isEmpty()) {
            sendError(6, ErrorText::dataReadError());
            return QString();
        }
        if (entry.steps.size() != 1)
            continue;
        const QStringList step = entry.steps.first().split(Str::sepPlus(), Qt::SkipEmptyParts);
        int objectId = 0;
        if (step.size() == 2 && SqlNames::parseInt(step.at(0), &objectId) &&
            SqlNames::parseInt(step.at(1), &entry.fieldId))
            entry.direct = true;
    }
    // Of entries naming the same field, the last one is read directly; an earlier one reads
    // its step as a path of one step, in the step's own object.
    QHash<int, int> directEntryOf; // field id -> the entry read directly
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).direct)
            directEntryOf.insert(entries.at(i).fieldId, i);
    }
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).direct && directEntryOf.value(entries.at(i).fieldId) != i)
            entries[i].direct = false;
    }
    if (!host->databaseLoaded()) {
        sendError(6, ErrorText::errorAccessingDatabase());
        return QString();
    }

    QList<int> direct;
    for (const Entry &entry : qAsConst(entries)) {
        if (entry.direct)
            direct << entry.fieldId;
    }
    const QHash<int, QString> directValues =
        readFields(host, direct.isEmpty() ? nullptr : host->objectById(objId), record, direct);
    QStringList answer{items.at(0)};
    for (const Entry &entry : qAsConst(entries)) {
        QString value;
        if (entry.direct) {
            value = directValues.value(entry.fieldId);
        } else {
            QList<LinkPath::Step> path;
            if (LinkPath::parse(host, entry.steps, Str::sepPlus(), true, &path) !=
                LinkPath::Parse::Ok) {
                sendError(6, ErrorText::wrongRequestFormat());
                return QString();
            }
            value = LinkPath::follow(host, path, {QString::number(record)}).value(0);
        }
        answer << QString::number(entry.answerId) + Str::sepColumn() + value;
    }
    return Str::sepM() + QString::number(subtype) + Str::sepField() + answer.join(Str::sepRow());
}
