// Record queries (codes 15, 16, 17 and 18): field values of records, each either a column of the
// record's own table (a plain column) or the end of a path of link fields (a path column).
//
// A column list is "key||,spec" items joined by "||:"; the columns are ordered by their integer
// key (a repeated key replaces the earlier column). A spec is steps "object||+field" joined by
// "||.": one step is a plain column of the queried object, several steps a path that starts at
// the record's own link field. Names come from the loaded model only; record ids are bound. A
// list naming what the model does not hold runs no statement and is answered as if no row had
// been found.

#include "requests/germ.h"

#include "core/constants.h"
#include "model/omobject.h"
#include "requests/errortext.h"
#include "requests/requesthost.h"
#include "requests/timelimit.h"

#include <QHash>
#include <QMap>
#include <QSet>
#include <QSqlQuery>
#include <QVariant>
#include <QVector>

#include <functional>

namespace {

constexpr int errorCode = -112;
// Record ids bound in one statement at most (below SQLite's limit of bound values).
constexpr int idChunk = 5000;

struct Step
{
    QString text;                     // as the client wrote it
    bool wellFormed = false;          // splits into an object id and a field id
    const omObject *object = nullptr; // null: not a loaded object
    int fieldId = 0;
    bool accepted = false; // the field is 0 or one of the object's fields
};

struct Column
{
    qlonglong key = 0;
    QList<Step> steps;
    bool plain() const { return steps.size() == 1; }
};

Step parseStep(const RequestHost *host, const QString &text)
{
    Step step;
    step.text = text;
    const QStringList parts = text.split(Str::sepPlus(), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return step;
    step.wellFormed = true;
    int objectId = 0;
    if (SqlNames::parseInt(parts.at(0), &objectId))
        step.object = host->objectById(objectId);
    step.accepted = step.object && SqlNames::acceptField(step.object, parts.at(1), &step.fieldId);
    return step;
}

// The columns of a list in key order.
QList<Column> parseColumns(const RequestHost *host, const QString &text)
{
    QMap<qlonglong, Column> byKey;
    for (const QString &item : text.split(Str::sepRow(), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(Str::sepColumn(), Qt::SkipEmptyParts);
        qlonglong key = 0;
        if (parts.size() != 2 || !SqlNames::parseInteger(parts.at(0), &key))
            continue;
        Column column;
        column.key = key;
        for (const QString &step : parts.at(1).split(Str::sepDot(), Qt::SkipEmptyParts))
            column.steps << parseStep(host, step);
        byKey.insert(key, column);
    }
    return byKey.values();
}

bool plainSpecsWellFormed(const QList<Column> &columns)
{
    for (const Column &c : columns) {
        if (c.plain() && !c.steps.first().wellFormed)
            return false;
    }
    return true;
}

bool pathStepsWellFormed(const Column &column)
{
    for (const Step &s : column.steps) {
        if (!s.wellFormed)
            return false;
    }
    return true;
}

// Every name of the list is held by the model: plain columns name fields of the object, every
// step of a path a field of its loaded object. A list without steps in a column names nothing.
bool columnsAccepted(const QList<Column> &columns, const omObject *object)
{
    for (const Column &c : columns) {
        if (c.steps.isEmpty())
            return false;
        if (c.plain()) {
            int id = 0;
            const QStringList parts =
                c.steps.first().text.split(Str::sepPlus(), Qt::SkipEmptyParts);
            if (!SqlNames::acceptField(object, parts.value(1), &id))
                return false;
            continue;
        }
        for (const Step &s : c.steps) {
            if (s.wellFormed && !s.accepted)
                return false;
        }
    }
    return true;
}

int plainFieldId(const Column &column, const omObject *object)
{
    int id = 0;
    SqlNames::acceptField(
        object, column.steps.first().text.split(Str::sepPlus(), Qt::SkipEmptyParts).value(1), &id);
    return id;
}

QString keyText(const Column &column)
{
    return QString::number(column.key);
}

// Record id -> the field's value, read from the table for the distinct ids of the list.
QHash<qlonglong, QString> lookup(const RequestHost *host, const QString &table, int fieldId,
                                 const QList<qlonglong> &ids)
{
    QHash<qlonglong, QString> values;
    QList<qlonglong> distinct;
    QSet<qlonglong> seen;
    for (qlonglong id : ids) {
        if (!seen.contains(id)) {
            seen.insert(id);
            distinct << id;
        }
    }
    const QString head =
        QStringLiteral("SELECT f0, %1 FROM %2 WHERE f0 IN (").arg(SqlNames::column(fieldId), table);
    for (int start = 0; start < distinct.size(); start += idChunk) {
        const int n = qMin(idChunk, distinct.size() - start);
        QStringList markers;
        for (int i = 0; i < n; ++i)
            markers << QStringLiteral("?");
        QSqlQuery query(host->database());
        query.setForwardOnly(true);
        if (!query.prepare(head + markers.join(QLatin1Char(',')) + QLatin1Char(')')))
            continue;
        for (int i = 0; i < n; ++i)
            query.addBindValue(distinct.at(start + i));
        if (!query.exec())
            continue;
        while (query.next())
            values.insert(query.value(0).toLongLong(), SqlNames::cellText(query.value(1)));
    }
    return values;
}

qlonglong idOf(const QString &cell)
{
    qlonglong v = 0;
    return SqlNames::parseInteger(cell, &v) ? v : 0;
}

// --- Codes 16 and 17: many records -----------------------------------------------------------

struct ManyRecords
{
    int code = 16;
    const omObject *object = nullptr;
    QString table; // the queried table: "t%1", or the client's accepted table name
    QString alias; // the name that qualifies the columns, the condition and the order
    QString condition;
    QString order;
    QList<Column> columns;
};

enum class Outcome { Answered, Rows };

// The index of the record-id column: the last plain column naming field "0", else 0.
int recordIdColumn(const QList<Column> &columns)
{
    int index = 0;
    for (int i = 0; i < columns.size(); ++i) {
        if (columns.at(i).plain()) {
            const QStringList parts =
                columns.at(i).steps.first().text.split(Str::sepPlus(), Qt::SkipEmptyParts);
            if (parts.value(1) == QLatin1String("0"))
                index = i;
        }
    }
    return index;
}

QString stepTable(const ManyRecords &q, const Step &step)
{
    if (q.code == 17 && step.object == q.object)
        return q.table;
    return SqlNames::table(step.object);
}

// Reads the rows into cells; false after the error answer of a malformed path step.
bool readMany(RequestHost *host, const ManyRecords &q, QVector<QStringList> *rows,
              const std::function<void(const QString &)> &fail)
{
    const QList<Column> &columns = q.columns;
    int positionFlag = -1;
    int positionRecordId = -1;
    SqlFragment tail;
    bool runs = q.object && columnsAccepted(columns, q.object);
    if (runs) {
        tail = Germ::buildOrderBy(
            host, q.object, q.alias, q.order,
            SqlFragment::whereTail(Germ::buildWhere(host, q.object, q.alias, q.condition,
                                                    positionFlag, positionRecordId)));
        runs = !tail.rejected;
    }
    if (!runs)
        return true;

    rows->reserve(256);
    QStringList plainNames;
    QList<int> plainIndex;
    for (int i = 0; i < columns.size(); ++i) {
        if (columns.at(i).plain()) {
            plainNames << q.alias + QLatin1Char('.') +
                              SqlNames::column(plainFieldId(columns.at(i), q.object));
            plainIndex << i;
        }
    }
    if (!plainNames.isEmpty()) {
        QString head;
        if (q.code == 17)
            head = host->statementHead(Str::keySS1())
                       .arg(q.table, plainNames.join(QStringLiteral(", ")));
        else
            head = QStringLiteral("SELECT %1 FROM %2 ")
                       .arg(plainNames.join(QStringLiteral(", ")), q.table);
        QSqlQuery query(host->database());
        query.setForwardOnly(true);
        if (query.prepare(head + tail.text)) {
            tail.bindTo(query);
            if (query.exec()) {
                while (query.next()) {
                    QStringList row;
                    for (int i = 0; i < columns.size(); ++i)
                        row << QString();
                    for (int p = 0; p < plainIndex.size(); ++p)
                        row[plainIndex.at(p)] = SqlNames::cellText(query.value(p));
                    rows->append(row);
                }
            }
        }
    }
    rows->squeeze();

    const int idColumn = recordIdColumn(columns);
    QList<qlonglong> startIds;
    for (const QStringList &row : *rows)
        startIds << idOf(row.at(idColumn));
    for (int c = 0; c < columns.size(); ++c) {
        const Column &column = columns.at(c);
        if (column.plain())
            continue;
        QList<qlonglong> ids = startIds;
        for (int s = 0; s < column.steps.size(); ++s) {
            const Step &step = column.steps.at(s);
            if (!step.wellFormed) {
                fail(ErrorText::dataReadError());
                return false;
            }
            if (rows->isEmpty())
                continue;
            const QHash<qlonglong, QString> found =
                lookup(host, stepTable(q, step), step.fieldId, ids);
            const bool last = s + 1 == column.steps.size();
            for (int r = 0; r < ids.size(); ++r) {
                if (last)
                    (*rows)[r][c] = found.value(ids.at(r));
                else
                    ids[r] = idOf(found.value(ids.at(r)));
            }
        }
    }
    return true;
}

QString manyAnswer(const QList<Column> &columns, const QVector<QStringList> &rows)
{
    const int idColumn = recordIdColumn(columns);
    QStringList pieces;
    for (int c = 0; c < columns.size(); ++c) {
        if (c == idColumn)
            continue;
        QStringList values;
        for (const QStringList &row : rows)
            values << row.at(c);
        pieces << keyText(columns.at(c)) + Str::sepColumn() + values.join(Str::sepDot());
    }
    return pieces.join(Str::sepRow());
}

// --- Codes 15 and 18: one record --------------------------------------------------------------

// The values of the columns for one record, in column order.
QStringList readOne(RequestHost *host, const omObject *object, const QString &recordId,
                    const QList<Column> &columns, bool *malformed)
{
    *malformed = false;
    QStringList values;
    for (int i = 0; i < columns.size(); ++i)
        values << QString();
    const bool runs = object && columnsAccepted(columns, object);
    if (!runs)
        return values;

    QStringList plainNames;
    QList<int> plainIndex;
    for (int i = 0; i < columns.size(); ++i) {
        if (columns.at(i).plain()) {
            plainNames << SqlNames::column(plainFieldId(columns.at(i), object));
            plainIndex << i;
        }
    }
    const qlonglong record = idOf(recordId);
    if (!plainNames.isEmpty()) {
        QSqlQuery query(host->database());
        query.setForwardOnly(true);
        if (query.prepare(
                QStringLiteral("SELECT %1 FROM %2 WHERE f0==?")
                    .arg(plainNames.join(QStringLiteral(", ")), SqlNames::table(object)))) {
            query.addBindValue(record);
            if (query.exec() && query.next()) {
                for (int p = 0; p < plainIndex.size(); ++p)
                    values[plainIndex.at(p)] = SqlNames::cellText(query.value(p));
            }
        }
    }
    for (int c = 0; c < columns.size(); ++c) {
        const Column &column = columns.at(c);
        if (column.plain())
            continue;
        if (!pathStepsWellFormed(column)) {
            *malformed = true;
            return values;
        }
        qlonglong current = record;
        for (int s = 0; s < column.steps.size(); ++s) {
            const Step &step = column.steps.at(s);
            QString value;
            QSqlQuery query(host->database());
            query.setForwardOnly(true);
            if (query.prepare(
                    QStringLiteral("SELECT %1 FROM %2 WHERE f0==?")
                        .arg(SqlNames::column(step.fieldId), SqlNames::table(step.object)))) {
                query.addBindValue(current);
                if (query.exec() && query.next())
                    value = SqlNames::cellText(query.value(0));
            }
            if (s + 1 == column.steps.size())
                values[c] = value;
            else
                current = idOf(value);
        }
    }
    return values;
}

QString onePieces(const QList<Column> &columns, const QStringList &values)
{
    QStringList pieces;
    for (int c = 0; c < columns.size(); ++c)
        pieces << keyText(columns.at(c)) + Str::sepColumn() + values.at(c);
    return pieces.join(Str::sepRow());
}

} // namespace

void Germ::QueryRecords(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                        const QByteArray &payload)
{
    const TimeLimit limit;
    auto fail = [&](const QString &text) {
        host->answer(clientId, isInet, clientPN, errorCode, text);
    };
    const QStringList fields =
        QString::fromUtf8(payload.constData(), payload.size()).split(Str::sepField());
    if (fields.size() < 4) {
        fail(ErrorText::wrongRequestFormat());
        return;
    }
    int objId = 0;
    SqlNames::parseInt(fields.at(0), &objId);
    ManyRecords q;
    q.code = 16;
    q.object = host->objectById(objId);
    q.table = QStringLiteral("t") + QString::number(objId);
    q.alias = q.table;
    q.columns = parseColumns(host, fields.at(1));
    q.condition = fields.at(2);
    q.order = fields.at(3);
    if (!plainSpecsWellFormed(q.columns)) {
        fail(QStringLiteral("-112"));
        return;
    }
    if (!host->databaseLoaded()) {
        fail(ErrorText::errorAccessingDatabase());
        return;
    }
    QVector<QStringList> rows;
    if (!readMany(host, q, &rows, fail))
        return;
    const QString answer = manyAnswer(q.columns, rows);
    if (limit.finish(host, clientId, isInet, clientPN, 16, TimeLimit::objectName(host, objId)))
        return;
    host->answer(clientId, isInet, clientPN, 16, answer);
}

void Germ::QueryRecordsIn(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                          const QByteArray &payload)
{
    auto fail = [&](const QString &text) {
        host->answer(clientId, isInet, clientPN, errorCode, text);
    };
    const QStringList fields =
        QString::fromUtf8(payload.constData(), payload.size()).split(Str::sepField());
    if (fields.size() < 5) {
        fail(ErrorText::wrongRequestFormat());
        return;
    }
    const TimeLimit limit;
    int objId = 0;
    SqlNames::parseInt(fields.at(0), &objId);
    ManyRecords q;
    q.code = 17;
    q.object = host->objectById(objId);
    // Only the object's own table name: anything else is answered as a list without rows.
    if (q.object && fields.at(1) != q.object->tableName())
        q.object = nullptr;
    q.table = q.object ? q.object->tableName() : QString();
    q.alias = q.table;
    q.columns = parseColumns(host, fields.at(2));
    q.condition = fields.at(3);
    q.order = fields.at(4);
    if (!plainSpecsWellFormed(q.columns)) {
        fail(ErrorText::dataReadError());
        return;
    }
    if (!host->databaseLoaded()) {
        fail(ErrorText::errorAccessingDatabase());
        return;
    }
    QVector<QStringList> rows;
    if (!readMany(host, q, &rows, fail))
        return;
    const QString answer = rows.isEmpty() ? QString() : manyAnswer(q.columns, rows);
    if (limit.finish(host, clientId, isInet, clientPN, 17, TimeLimit::objectName(host, objId)))
        return;
    host->answer(clientId, isInet, clientPN, 17, answer);
}

void Germ::LoadRecordsFields(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                             const QByteArray &payload)
{
    const QStringList fields =
        QString::fromUtf8(payload.constData(), payload.size()).split(Str::sepField());
    if (fields.size() < 4) {
        host->answer(clientId, isInet, clientPN, errorCode, ErrorText::wrongRequestFormat());
        return;
    }
    const TimeLimit limit;
    int objId = 0;
    SqlNames::parseInt(fields.at(0), &objId);
    const QString &document = fields.at(2);
    const QList<Column> columns = parseColumns(host, fields.at(3));
    if (!plainSpecsWellFormed(columns)) {
        host->answer(clientId, isInet, clientPN, errorCode, QStringLiteral("-112"));
        return;
    }
    if (!host->databaseLoaded()) {
        host->answer(clientId, isInet, clientPN, 15, ErrorText::errorAccessingDatabase());
        return;
    }
    bool malformed = false;
    const QStringList values =
        readOne(host, host->objectById(objId), fields.at(1), columns, &malformed);
    if (malformed) {
        host->answer(clientId, isInet, clientPN, errorCode, QStringLiteral("-112"));
        return;
    }
    const QString answer = document + Str::sepField() + onePieces(columns, values);
    if (limit.finish(host, clientId, isInet, clientPN, 15, TimeLimit::objectName(host, objId),
                     QString(), document))
        return;
    host->answer(clientId, isInet, clientPN, 15, answer);
}

void Germ::LoadRecordPaths(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                           const QByteArray &payload)
{
    auto fail = [&](const QString &text) {
        host->answer(clientId, isInet, clientPN, errorCode, text);
    };
    const QStringList commands = QString::fromUtf8(payload.constData(), payload.size())
                                     .split(Str::sepCommand(), Qt::SkipEmptyParts);
    if (!host->databaseLoaded()) {
        fail(ErrorText::errorAccessingDatabase());
        return;
    }
    QStringList answers;
    for (const QString &command : commands) {
        const QStringList fields = command.split(Str::sepField());
        if (fields.size() < 3) {
            fail(ErrorText::wrongRequestFormat());
            return;
        }
        int objId = 0;
        SqlNames::parseInt(fields.at(0), &objId);
        const QList<Column> columns = parseColumns(host, fields.at(2));
        bool malformed = !plainSpecsWellFormed(columns);
        QStringList values;
        if (!malformed)
            values = readOne(host, host->objectById(objId), fields.at(1), columns, &malformed);
        if (malformed) {
            fail(QStringLiteral("-112"));
            return;
        }
        answers << onePieces(columns, values);
    }
    host->answer(clientId, isInet, clientPN, 18, answers.join(Str::sepCommand()));
}
