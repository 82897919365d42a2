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
#include "requests/linkpaths.h"
#include "requests/requesthost.h"
#include "requests/timelimit.h"

#include <QHash>
#include <QMap>
#include <QSqlQuery>
#include <QVariant>
#include <QVector>

#include <functional>

namespace {

constexpr int errorCode = -112;

struct Step
{
    bool wellFormed = false;          // splits into an object id and a field id
    QString field;                    // the field id as the client wrote it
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
    const QStringList parts = text.split(Str::sepPlus(), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return step;
    step.wellFormed = true;
    step.field = parts.at(1);
    int objectId = 0;
    if (SqlNames::parseInt(parts.at(0), &objectId))
        step.object = host->objectById(objectId);
    step.accepted = step.object && SqlNames::acceptField(step.object, step.field, &step.fieldId);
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

// The plain columns of a list: their positions and the fields they name in the queried object.
struct PlainColumns
{
    QList<int> index;
    QList<int> fieldIds;
};

// Every name of the list is held by the model: plain columns (well formed) name fields of the
// object, every step of a path a field of its loaded object. A list without steps in a column
// names nothing.
bool columnsAccepted(const QList<Column> &columns, const omObject *object, PlainColumns *plain)
{
    for (int i = 0; i < columns.size(); ++i) {
        const Column &c = columns.at(i);
        if (c.steps.isEmpty())
            return false;
        if (c.plain()) {
            int id = 0;
            if (!SqlNames::acceptField(object, c.steps.first().field, &id))
                return false;
            plain->index << i;
            plain->fieldIds << id;
            continue;
        }
        for (const Step &s : c.steps) {
            if (s.wellFormed && !s.accepted)
                return false;
        }
    }
    return true;
}

QString keyText(const Column &column)
{
    return QString::number(column.key);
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
    int idColumn = 0; // recordIdColumn of the columns
};

enum class Outcome { Answered, Rows };

// The index of the record-id column: the last plain column naming field "0", else 0.
int recordIdColumn(const QList<Column> &columns)
{
    int index = 0;
    for (int i = 0; i < columns.size(); ++i) {
        if (columns.at(i).plain() && columns.at(i).steps.first().field == QLatin1String("0"))
            index = i;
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
    PlainColumns plain;
    bool runs = q.object && columnsAccepted(columns, q.object, &plain);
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
    for (int id : plain.fieldIds)
        plainNames << q.alias + QLatin1Char('.') + SqlNames::column(id);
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
                    for (int p = 0; p < plain.index.size(); ++p)
                        row[plain.index.at(p)] = SqlNames::cellText(query.value(p));
                    rows->append(row);
                }
            }
        }
    }
    rows->squeeze();

    // Step by step, so a malformed step is answered after the steps before it have run.
    QStringList startIds;
    for (const QStringList &row : *rows)
        startIds << LinkPath::idKey(row.at(q.idColumn));
    for (int c = 0; c < columns.size(); ++c) {
        const Column &column = columns.at(c);
        if (column.plain())
            continue;
        QStringList ids = startIds;
        for (int s = 0; s < column.steps.size(); ++s) {
            const Step &step = column.steps.at(s);
            if (!step.wellFormed) {
                fail(ErrorText::dataReadError());
                return false;
            }
            const QHash<QString, QString> found =
                LinkPath::lookupValues(host, stepTable(q, step), step.fieldId, ids);
            const bool last = s + 1 == column.steps.size();
            for (int r = 0; r < ids.size(); ++r) {
                if (last)
                    (*rows)[r][c] = found.value(ids.at(r));
                else
                    ids[r] = LinkPath::idKey(found.value(ids.at(r)));
            }
        }
    }
    return true;
}

QString manyAnswer(const ManyRecords &q, const QVector<QStringList> &rows)
{
    QStringList pieces;
    for (int c = 0; c < q.columns.size(); ++c) {
        if (c == q.idColumn)
            continue;
        QStringList values;
        for (const QStringList &row : rows)
            values << row.at(c);
        pieces << keyText(q.columns.at(c)) + Str::sepColumn() + values.join(Str::sepDot());
    }
    return pieces.join(Str::sepRow());
}

// Codes 16 and 17. Code 17 names the queried table after the object id, answers a malformed
// plain column with its read error instead of "-112", and a list without rows with the empty text.
void queryMany(RequestHost *host, uchar clientId, bool isInet, uchar clientPN, int code,
               const QByteArray &payload)
{
    const TimeLimit limit;
    auto fail = [&](const QString &text) {
        host->answer(clientId, isInet, clientPN, errorCode, text);
    };
    const QStringList fields =
        QString::fromUtf8(payload.constData(), payload.size()).split(Str::sepField());
    const int first = code == 17 ? 2 : 1; // the column list's field
    if (fields.size() < first + 3) {
        fail(ErrorText::wrongRequestFormat());
        return;
    }
    int objId = 0;
    SqlNames::parseInt(fields.at(0), &objId);
    ManyRecords q;
    q.code = code;
    q.object = host->objectById(objId);
    if (code == 17) {
        // Only the object's own table name: anything else is answered as a list without rows.
        if (q.object && fields.at(1) != q.object->tableName())
            q.object = nullptr;
        q.table = q.object ? q.object->tableName() : QString();
    } else {
        q.table = QStringLiteral("t") + QString::number(objId);
    }
    q.alias = q.table;
    q.columns = parseColumns(host, fields.at(first));
    q.idColumn = recordIdColumn(q.columns);
    q.condition = fields.at(first + 1);
    q.order = fields.at(first + 2);
    if (!plainSpecsWellFormed(q.columns)) {
        fail(code == 17 ? ErrorText::dataReadError() : QStringLiteral("-112"));
        return;
    }
    if (!host->databaseLoaded()) {
        fail(ErrorText::errorAccessingDatabase());
        return;
    }
    QVector<QStringList> rows;
    if (!readMany(host, q, &rows, fail))
        return;
    const QString answer = code == 17 && rows.isEmpty() ? QString() : manyAnswer(q, rows);
    if (limit.finish(host, clientId, isInet, clientPN, code, TimeLimit::objectName(host, objId)))
        return;
    host->answer(clientId, isInet, clientPN, code, answer);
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
    PlainColumns plain;
    if (!object || !columnsAccepted(columns, object, &plain))
        return values;

    QStringList plainNames;
    for (int id : plain.fieldIds)
        plainNames << SqlNames::column(id);
    const qlonglong record = idOf(recordId);
    if (!plainNames.isEmpty()) {
        QSqlQuery query(host->database());
        query.setForwardOnly(true);
        if (query.prepare(
                QStringLiteral("SELECT %1 FROM %2 WHERE f0==?")
                    .arg(plainNames.join(QStringLiteral(", ")), SqlNames::table(object)))) {
            query.addBindValue(record);
            if (query.exec() && query.next()) {
                for (int p = 0; p < plain.index.size(); ++p)
                    values[plain.index.at(p)] = SqlNames::cellText(query.value(p));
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
    queryMany(host, clientId, isInet, clientPN, 16, payload);
}

void Germ::QueryRecordsIn(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                          const QByteArray &payload)
{
    queryMany(host, clientId, isInet, clientPN, 17, payload);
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
