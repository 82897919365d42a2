// Field reads of batch codes 6 and 25 (sub-requests by subtype; subtype 0, the record lock, is
// the batch loop's own).
//
// Table and column names come from the loaded model only ("t%1", "f%1" of parsed ids); a read
// naming an object or field the model does not hold runs no statement and reads as one that
// found no row. Values and record ids are bound.

#include "requests/germ.h"

#include "core/constants.h"
#include "model/omobject.h"
#include "requests/errortext.h"
#include "requests/requesthost.h"

#include <QLocale>
#include <QSqlQuery>
#include <QVariant>

#include <limits>

namespace {

// The text as an int; 0 when it is not one.
int toInt(const QString &text)
{
    return SqlNames::toInt(text);
}

// Frames one answer of the batch: the separator comes first, then the subtype, so pieces can be
// concatenated and told apart by that number. Compare errorPiece, which puts its separator last.
QString piece(int subtype, const QString &body)
{
    return Str::sepM() + QString::number(subtype) + Str::sepField() + body;
}

// An error takes the place of the whole piece: it carries no subtype number, and the separator
// follows the text instead of leading it.
QString errorPiece(const QString &error)
{
    return error + Str::sepM();
}

// Runs the statement with the values bound; every row's columns as texts. A failing statement
// reads as one without rows.
QList<QStringList> rowsOf(const QSqlDatabase &db, const QString &sql, const QVariantList &values,
                          int columns = 1)
{
    QList<QStringList> rows;
    QSqlQuery query(db);
    // Must be set before exec(). The rows are read once from front to back, so the driver need not
    // cache them.
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        return rows;
    // Values are bound by position, so their order must match the order of the "?" marks in the
    // statement.
    for (const QVariant &value : values)
        query.addBindValue(value);
    if (!query.exec())
        return rows;
    while (query.next()) {
        QStringList row;
        for (int i = 0; i < columns; ++i)
            row << SqlNames::cellText(query.value(i));
        rows << row;
    }
    return rows;
}

// The value of the first row's first column, empty when there is none.
QString firstValue(const QSqlDatabase &db, const QString &sql, const QVariantList &values)
{
    const QList<QStringList> rows = rowsOf(db, sql, values);
    // The inner first() cannot fail: rowsOf runs here with its default of one column, so a row
    // that exists has exactly one cell. A caller sees the same empty text for an empty cell and
    // for no row; use rowsOf where the difference matters.
    return rows.isEmpty() ? QString() : rows.first().first();
}

// A field of a loaded object, both named by the client's ids: the object's table and the
// field's column, or false.
bool objectColumn(const RequestHost *host, const QString &objectId, const QString &fieldId,
                  QString *table, QString *column)
{
    // The field is checked against the object that was found, so the object id has to be resolved
    // first. The two outputs are written only on success; callers must not use them after false.
    int id = 0;
    if (!SqlNames::parseInt(objectId, &id))
        return false;
    const omObject *object = host->objectById(id);
    int field = 0;
    if (!object || !SqlNames::acceptField(object, fieldId, &field))
        return false;
    *table = SqlNames::table(object);
    *column = SqlNames::column(field);
    return true;
}

// A number read from a stored text, "." first and then the system's decimal point.
bool readNumber(const QString &text, double *number)
{
    bool ok = false;
    double value = QLocale::c().toDouble(text.trimmed(), &ok);
    if (!ok)
        value = QLocale::system().toDouble(text.trimmed(), &ok);
    // The output is written only on success, so a default held by the caller survives an
    // unreadable text.
    if (ok)
        *number = value;
    return ok;
}

// The largest number of a column plus 1 (1 when there is none), optionally within a group;
// the group value "-1" also takes the rows whose group column is empty.
double nextNumber(const QSqlDatabase &db, const QString &table, const QString &column,
                  const QString *groupColumn, const QString &groupValue)
{
    // Compared as numbers: as texts "9" would come after "10".
    QString sql = QStringLiteral("SELECT MAX(CAST(%1 AS REAL)) FROM %2 WHERE %1 IS NOT NULL "
                                 "AND TRIM(%1) <> ''")
                      .arg(column, table);
    QVariantList values;
    // The parentheses keep the OR alternatives inside the group test. AND binds tighter than OR,
    // so without them the group value "-1" would also let in rows that fail the earlier test for a
    // filled number column.
    if (groupColumn) {
        sql += QStringLiteral(" AND (%1 = ?").arg(*groupColumn);
        values << groupValue;
        if (groupValue == QLatin1String("-1"))
            sql += QStringLiteral(" OR %1 = '' OR %1 IS NULL").arg(*groupColumn);
        sql += QLatin1Char(')');
    }
    double number = 0;
    // MAX returns one row even when nothing matches, so a column without numbers shows up as a
    // NULL cell, not as a missing row. With 3, 9 and 10 stored the maximum is 10 and the result
    // 11; a maximum of 2.5 gives 3.5.
    const QString value = firstValue(db, sql, values);
    if (value.isEmpty() || !readNumber(value, &number))
        return 1;
    return number + 1;
}

} // namespace

// Sends the error itself when there is no database. A caller that gets false therefore returns an
// empty string and adds no error piece, or the client would be told twice.
bool Germ::databaseReady()
{
    if (host->databaseLoaded())
        return true;
    sendError(6, ErrorText::errorAccessingDatabase());
    return false;
}

// Subtypes 1, 2, 4 and 14 work on the table named beside the data. The other readers shown here
// take the object from their own data, except subtype 7, which uses the request's objId. An empty
// result means that an error has already been sent separately; a malformed sub-request comes back
// as an error piece instead.
QString Germ::subRequest(int subtype, const QString &table, const QString &data)
{
    switch (subtype) {
    case 1:
        return ReadRecordFields(table, data);
    case 2:
        return NextFieldNumber(table, data);
    case 3:
        return ReadFieldValues(data);
    case 4:
        return ReadRecordFieldsStrict(table, data);
    case 5:
        return LookupFieldValue(data);
    case 6:
        return DistinctFieldValues(data);
    case 7:
        return FindRecordByValue(data);
    case 8:
    case 9:
        return ReadPathFields(subtype, data);
    case 12:
        return FollowLinkPath(data);
    case 13:
        return FollowLinkPathFields(data);
    case 14:
        return CheckUniqueNumber(table, data);
    case 15:
        return FollowLinkPath15(data);
    default:
        // Always answered with code 6, also for requests of code 25.
        sendError(6, ErrorText::wrongRequestFormat());
        return QString();
    }
}

QString Germ::ReadRecordFields(const QString &table, const QString &data)
{
    return readRecordFields(1, table, data);
}

QString Germ::ReadRecordFieldsStrict(const QString &table, const QString &data)
{
    return readRecordFields(4, table, data);
}

// Serves subtypes 1 and 4, which differ only in the number echoed in the answer and in the error
// text for a bad record id. The data is the record id followed by the field ids.
QString Germ::readRecordFields(int subtype, const QString &table, const QString &data)
{
    QStringList parts = data.split(Str::sepRow(), Qt::SkipEmptyParts);
    qlonglong record = 0;
    // Checked before the database, so malformed data gets its error piece even when no database is
    // loaded.
    if (parts.isEmpty() || !SqlNames::parseInteger(parts.first(), &record))
        return errorPiece(subtype == 1 ? ErrorText::dataReadError()
                                       : ErrorText::wrongRequestFormat());
    parts.removeFirst();
    if (!databaseReady())
        return QString();

    bool wellFormed = false;
    const omObject *object = tableObject(host, table, &wellFormed);
    QStringList columns;
    bool accepted = object != nullptr;
    // One refused field refuses the whole read, since accepted never turns true again. The test of
    // accepted also comes before acceptField, which keeps a null object from reaching it. A
    // refused id still adds a column name, but that list is then never used.
    for (const QString &fieldId : qAsConst(parts)) {
        int id = 0;
        accepted = accepted && SqlNames::acceptField(object, fieldId, &id);
        columns << SqlNames::column(id);
    }
    QStringList items;
    if (accepted && !columns.isEmpty()) {
        // Objects whose t is 2 are read under tableName(), the others under the name built by
        // SqlNames.
        const QString alias = object->t == 2 ? object->tableName() : SqlNames::table(object);
        const QList<QStringList> rows = rowsOf(
            host->database(),
            host->statementHead(Str::keySS1()).arg(alias, columns.join(QStringLiteral(", "))) +
                QStringLiteral(" WHERE f0 = ?"),
            {record}, columns.size());
        // The answer keeps the order and number of the requested fields: without a row, each id is
        // still listed, with an empty value. Columns were added in the order of parts, so index i
        // means the same field in both.
        for (int i = 0; i < parts.size(); ++i)
            items << parts.at(i) + Str::sepPlus() +
                         (rows.isEmpty() ? QString() : rows.first().at(i));
    }
    return piece(subtype, items.join(Str::sepRow()));
}

QString Germ::NextFieldNumber(const QString &table, const QString &data)
{
    const QStringList parts = data.split(Str::sepColumn(), Qt::SkipEmptyParts);
    // Three parts are field, mode and decimals; five add a group field and a group value. Empty
    // parts are dropped before counting, so a request with an empty group value has four and is
    // refused.
    if (parts.size() != 3 && parts.size() != 5)
        return errorPiece(ErrorText::wrongRequestFormat());
    const int mode = toInt(parts.at(1));
    // Out-of-range precision is clamped, not refused: 40 becomes 15 and -2 becomes 0.
    const int decimals = qBound(0, toInt(parts.at(2)), 15);
    if (mode != 1 && mode != 2)
        return errorPiece(ErrorText::wrongRequestFormat());
    if (!databaseReady())
        return QString();

    bool wellFormed = false;
    const omObject *object = tableObject(host, table, &wellFormed);
    int fieldId = 0;
    // The fallback when nothing can be read: numbering starts at 1 in mode 1, while mode 2 reports
    // 0.
    double number = mode == 1 ? 1 : 0;
    if (object && SqlNames::acceptField(object, parts.at(0), &fieldId)) {
        const QString alias = object->t == 2 ? object->tableName() : SqlNames::table(object);
        const QString column = SqlNames::column(fieldId);
        if (mode == 1) {
            int groupId = 0;
            if (parts.size() == 5) {
                // A refused group field leaves the number at 1; it does not fall back to numbering
                // over the whole table.
                if (SqlNames::acceptField(object, parts.at(3), &groupId)) {
                    const QString group = SqlNames::column(groupId);
                    number = nextNumber(host->database(), alias, column, &group, parts.at(4));
                }
            } else {
                number = nextNumber(host->database(), alias, column, nullptr, QString());
            }
        } else {
            // Mode 2 takes the value from the row with the highest rowid as it stands, without
            // adding 1. It need not be the largest value in the column.
            const QString value = firstValue(
                host->database(),
                QStringLiteral("SELECT %1 FROM %2 ORDER BY rowid DESC LIMIT 1").arg(column, alias),
                {});
            double read = 0;
            if (readNumber(value, &read))
                number = read;
        }
    }
    // Fixed notation with the requested decimals: 12 with two decimals is sent as "12.00", and
    // 7.256 as "7.26".
    return piece(2, parts.at(0) + Str::sepField() + QString::number(number, 'f', decimals));
}

QString Germ::ReadFieldValues(const QString &data)
{
    const QStringList parts = data.split(Str::sepColumn(), Qt::SkipEmptyParts);
    if (parts.size() != 4)
        return errorPiece(ErrorText::wrongRequestFormat());
    // The tag is not looked up, only echoed so the client can match the answer. It passes through
    // toInt, so a tag that is not a number comes back as 0; the object, field and record ids are
    // reduced in the same way.
    const int tag = toInt(parts.at(0));
    const QString objectId = QString::number(toInt(parts.at(1)));
    const QString fieldId = QString::number(toInt(parts.at(2)));
    const int record = toInt(parts.at(3));
    if (!databaseReady())
        return QString();
    QStringList values;
    QString table;
    QString column;
    if (objectColumn(host, objectId, fieldId, &table, &column)) {
        for (const QStringList &row :
             rowsOf(host->database(),
                    QStringLiteral("SELECT %1 FROM %2 WHERE f0 == ?").arg(column, table), {record}))
            values << row.first();
    }
    return piece(3, QString::number(tag) + Str::sepField() + values.join(Str::sepRow()));
}

QString Germ::LookupFieldValue(const QString &data)
{
    // Empty parts are kept because the searched value may be empty and the positions must not
    // shift. Parts 0 and 5 are only echoed; between them stand the object, the field to read, the
    // key field and the value to match.
    const QStringList parts = data.split(Str::sepRow(), Qt::KeepEmptyParts);
    if (parts.size() != 6)
        return errorPiece(ErrorText::wrongRequestFormat());
    if (!databaseReady())
        return QString();
    QString value;
    QString table;
    QString column;
    QString keyTable;
    QString keyColumn;
    // Both columns are resolved on the same object id, so keyTable always equals table and the
    // statement needs only one of them.
    if (objectColumn(host, parts.at(1), parts.at(2), &table, &column) &&
        objectColumn(host, parts.at(1), parts.at(3), &keyTable, &keyColumn)) {
        // A null string would be bound as SQL NULL, and "= NULL" matches no row, so it is turned
        // into an empty text that can match empty cells.
        value = firstValue(
            host->database(),
            QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?").arg(column, table, keyColumn),
            {parts.at(4).isNull() ? QStringLiteral("") : parts.at(4)});
    }
    return piece(5, parts.at(0) + Str::sepRow() + value + Str::sepRow() + parts.at(5));
}

QString Germ::DistinctFieldValues(const QString &data)
{
    const QStringList parts = data.split(Str::sepRow(), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return errorPiece(ErrorText::wrongRequestFormat());
    if (!databaseReady())
        return QString();
    QStringList values;
    QString table;
    QString column;
    // The order here is field first, then object, the reverse of the other readers. LOCALE is not
    // a collation built into SQLite, so the connection must have it registered; otherwise the
    // statement fails and the list comes back empty.
    if (objectColumn(host, parts.at(1), parts.at(0), &table, &column)) {
        for (const QStringList &row :
             rowsOf(host->database(),
                    QStringLiteral("SELECT DISTINCT %1 FROM %2 ORDER BY %1 COLLATE "
                                   "LOCALE ASC")
                        .arg(column, table),
                    {}))
            values << row.first();
    }
    return piece(6, parts.at(0) + Str::sepRow() + values.join(Str::sepColumn()));
}

QString Germ::FindRecordByValue(const QString &data)
{
    QStringList parts = data.split(Str::sepRow(), Qt::SkipEmptyParts);
    // The first part is the record being edited, whose own value does not count as a hit; the rest
    // are field and value pairs. Empty data gives -1 and an empty answer.
    const qlonglong own = parts.isEmpty() ? -1 : toInt(parts.takeFirst());
    if (!databaseReady())
        return QString();
    const QString objectId = QString::number(objId);
    for (const QString &item : qAsConst(parts)) {
        const QStringList pair = item.split(Str::sepColumn(), Qt::KeepEmptyParts);
        if (pair.size() != 2)
            return errorPiece(ErrorText::wrongRequestFormat());
        QString table;
        QString column;
        if (!objectColumn(host, objectId, QString::number(toInt(pair.at(0))), &table, &column))
            continue;
        const QString found =
            firstValue(host->database(),
                       QStringLiteral("SELECT f0 FROM %1 WHERE %2 = ? LIMIT 1").arg(table, column),
                       {pair.at(1)});
        if (found.isEmpty())
            continue;
        const qlonglong id = found.toLongLong();
        // The first hit ends the search and only its field number is reported, so later pairs are
        // neither queried nor checked for format.
        if (id != -1 && id != own)
            return piece(7, QString::number(toInt(pair.at(0))));
    }
    return piece(7, QString());
}

QString Germ::FollowLinkPath(const QString &data)
{
    return followLinkPath(12, data);
}

QString Germ::FollowLinkPath15(const QString &data)
{
    return followLinkPath(15, data);
}

// Walks a chain of links: each step names an object and a field, and the value read there is the
// record id for the next step. Starting at record 5, a first step that reads "17" makes the second
// step read record 17; the last step's value is the answer.
QString Germ::followLinkPath(int subtype, const QString &data)
{
    const QStringList parts = data.split(Str::sepRow(), Qt::SkipEmptyParts);
    if (parts.size() != 3)
        return errorPiece(ErrorText::wrongRequestFormat());
    const int tag = toInt(parts.at(0));
    const QStringList steps = parts.at(1).split(Str::sepDot(), Qt::SkipEmptyParts);
    qlonglong current = toInt(parts.at(2));
    if (steps.isEmpty())
        return errorPiece(ErrorText::dataReadError());
    if (!databaseReady())
        return QString();
    QString value;
    for (int i = 0; i < steps.size(); ++i) {
        const QStringList step = steps.at(i).split(Str::sepPlus(), Qt::SkipEmptyParts);
        // Steps are checked as they are reached, so a malformed one discards the reads before it
        // and the whole answer becomes an error piece.
        if (step.size() != 2)
            return errorPiece(ErrorText::wrongRequestFormat());
        QString table;
        QString column;
        QString read;
        if (objectColumn(host, step.at(0), step.at(1), &table, &column))
            read = firstValue(host->database(),
                              QStringLiteral("SELECT %1 FROM %2 WHERE f0 = ?").arg(column, table),
                              {current});
        // A broken chain does not stop the loop: an empty or non-numeric link becomes record 0,
        // and the remaining steps are still read and checked.
        if (i + 1 == steps.size())
            value = read;
        else
            current = toInt(read);
    }
    return piece(subtype, QString::number(tag) + Str::sepField() + value);
}

QString Germ::FollowLinkPathFields(const QString &data)
{
    const QStringList parts = data.split(Str::sepRow(), Qt::SkipEmptyParts);
    if (parts.size() != 4)
        return errorPiece(ErrorText::wrongRequestFormat());
    // Here the path is the first part and its steps are split by the column separator, unlike
    // followLinkPath, where it is the second part and split by dots.
    const QStringList steps = parts.at(0).split(Str::sepColumn(), Qt::SkipEmptyParts);
    qlonglong current = toInt(parts.at(1));
    if (steps.isEmpty())
        return errorPiece(ErrorText::dataReadError());
    if (!databaseReady())
        return QString();
    QString value;
    QString lastField;
    for (int i = 0; i < steps.size(); ++i) {
        const QStringList step = steps.at(i).split(Str::sepPlus(), Qt::SkipEmptyParts);
        if (step.size() != 2)
            return errorPiece(ErrorText::wrongRequestFormat());
        lastField = step.at(1);
        QString table;
        QString column;
        // Whole rows are kept, not firstValue's text, so that a missing row can be told from an
        // empty cell: the next step then looks for record -1 in the first case and 0 in the
        // second.
        QList<QStringList> rows;
        if (objectColumn(host, step.at(0), step.at(1), &table, &column))
            rows = rowsOf(host->database(),
                          QStringLiteral("SELECT %1 FROM %2 WHERE f0 = ?").arg(column, table),
                          {current});
        if (i + 1 == steps.size())
            value = rows.isEmpty() ? QString() : rows.first().first();
        else
            current = rows.isEmpty() ? -1 : toInt(rows.first().first());
    }
    return piece(13, lastField + Str::sepRow() + value + Str::sepRow() + parts.at(3));
}

QString Germ::CheckUniqueNumber(const QString &table, const QString &data)
{
    if (!databaseReady())
        return QString();
    QList<QStringList> items;
    // Every item is checked before the first query, so one malformed item refuses the entire list.
    // Empty parts are kept because the value and the group may be empty; an item is field, value,
    // group field, group value.
    for (const QString &item : data.split(Str::sepRow(), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(Str::sepColumn(), Qt::KeepEmptyParts);
        if (parts.size() != 4)
            return errorPiece(ErrorText::wrongRequestFormat());
        items << parts;
    }
    bool wellFormed = false;
    const omObject *object = tableObject(host, table, &wellFormed);
    const QString alias = !object          ? QString()
                          : object->t == 2 ? object->tableName()
                                           : SqlNames::table(object);
    QStringList answers;
    for (const QStringList &parts : qAsConst(items)) {
        int fieldId = 0;
        // The client's own number is the default answer and stays when the field is refused or the
        // number is not yet stored.
        QString answer = parts.at(1);
        if (object && SqlNames::acceptField(object, parts.at(0), &fieldId)) {
            const QString column = SqlNames::column(fieldId);
            const QString count = firstValue(
                host->database(),
                QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = ?").arg(alias, column),
                {parts.at(1)});
            if (count.toLongLong() > 0) {
                const int groupId = toInt(parts.at(2));
                int groupField = 0;
                double number = 1;
                // Group id -1 numbers over the whole table, an accepted group field numbers within
                // its group, and a refused one leaves 1. With 4 and 7 stored and 7 proposed under
                // -1, the answer is 8.
                if (groupId == -1) {
                    number = nextNumber(host->database(), alias, column, nullptr, QString());
                } else if (SqlNames::acceptField(object, parts.at(2), &groupField)) {
                    const QString group = SqlNames::column(groupField);
                    number = nextNumber(host->database(), alias, column, &group, parts.at(3));
                }
                answer = QString::number(number, 'g', 6);
            }
        }
        answers << parts.at(0) + Str::sepColumn() + answer;
    }
    // Built without piece(), so no subtype number follows the separator; the field and number
    // pairs start at once, in the order of the request.
    return Str::sepM() + answers.join(Str::sepRow());
}
