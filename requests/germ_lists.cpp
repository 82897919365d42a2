// List pages (kinds "L" and "SL") and whole tables (kind "T") of batch codes 4, 5 and 41.
//
// Every statement is made of the listed table's name, columns "f%1" of field ids parsed here,
// and the tail of the condition and order builders; the request's values are bound. Names the
// loaded model does not hold run no statement: the command is answered as a list without rows.

#include "requests/germ.h"

#include "core/constants.h"
#include "core/logger.h"
#include "model/omobject.h"
#include "requests/errortext.h"
#include "requests/linkpaths.h"
#include "requests/requesthost.h"
#include "requests/tabletotals.h"
#include "requests/timelimit.h"

#include <QHash>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace {

// The text as an int as the client means it for paging: 0 when it is not a number.
int toIntOrZero(const QString &text)
{
    int value = 0;
    return SqlNames::parseInt(text, &value) ? value : 0;
}

// Runs head + tail with the tail's values bound; false when it cannot be prepared or run.
bool runStatement(QSqlQuery &query, const QString &head, const SqlFragment &tail)
{
    query.setForwardOnly(true);
    if (!query.prepare(head + tail.text))
        return false;
    tail.bindTo(query);
    return query.exec();
}

// The first value of a count statement; -1 when it fails.
qlonglong countOf(const QSqlDatabase &db, const QString &head, const SqlFragment &tail)
{
    QSqlQuery query(db);
    if (!runStatement(query, head, tail) || !query.next())
        return -1;
    return query.value(0).toLongLong();
}

// One column of the list: a plain column of the listed table, or a path through linked
// records starting from the row's record id.
struct ColumnSpec
{
    bool plain = true;
    QString fieldText;     // plain: the field id as the client wrote it
    QStringList pathSteps; // path: "object||.field" steps
};

enum class ParseResult { Ok, WrongFormat };

bool hasPlainColumn(const QList<ColumnSpec> &columns)
{
    return std::any_of(columns.cbegin(), columns.cend(),
                       [](const ColumnSpec &c) { return c.plain; });
}

ParseResult parseColumns(const QString &text, QList<ColumnSpec> *columns)
{
    for (const QString &item : text.split(Str::sepRow(), Qt::SkipEmptyParts)) {
        const QStringList steps = item.split(Str::sepColumn(), Qt::SkipEmptyParts);
        if (steps.isEmpty())
            return ParseResult::WrongFormat;
        ColumnSpec spec;
        if (steps.size() == 1) {
            const QStringList parts = steps.first().split(Str::sepDot(), Qt::SkipEmptyParts);
            if (parts.size() != 2)
                return ParseResult::WrongFormat;
            int fieldId = 0;
            if (!SqlNames::parseInt(parts.at(1), &fieldId))
                return ParseResult::WrongFormat;
            spec.fieldText = parts.at(1);
        } else {
            spec.plain = false;
            spec.pathSteps = steps;
        }
        columns->append(spec);
    }
    return ParseResult::Ok;
}

// The rows of a list: the select of the plain columns followed by the tail, then the path
// columns looked up step by step for all rows at once.
enum class RowsResult { Ok, WrongFormat, DataReadError };

struct ListRows
{
    QList<QStringList> grid;
    int firstPlain = 0;
};

// Reads field ids of the plain columns; false when the object does not have one of them.
bool selectedColumns(const omObject *object, const QString &alias, const QList<ColumnSpec> &columns,
                     QStringList *selected, QList<int> *plainIndexes)
{
    for (int i = 0; i < columns.size(); ++i) {
        if (!columns.at(i).plain)
            continue;
        int fieldId = 0;
        if (!SqlNames::acceptField(object, columns.at(i).fieldText, &fieldId))
            return false;
        plainIndexes->append(i);
        selected->append(alias + QLatin1Char('.') + SqlNames::column(fieldId));
    }
    return true;
}

RowsResult readRows(const RequestHost *host, const QString &alias, const QList<ColumnSpec> &columns,
                    const QStringList &selected, const QList<int> &plainIndexes,
                    const SqlFragment &rowsTail, ListRows *rows, qlonglong *windowCount = nullptr)
{
    // The record-id column: the plain column of field 0, else the first column.
    int idColumn = -1;
    for (int index : plainIndexes) {
        if (toIntOrZero(columns.at(index).fieldText) == 0) {
            idColumn = index;
            break;
        }
    }
    if (idColumn < 0)
        idColumn = 0;
    rows->firstPlain = plainIndexes.first();

    QList<QStringList> &grid = rows->grid;
    {
        QSqlQuery query(host->database());
        // windowCount: the number of rows that pass the filter, read with the page in the same
        // pass (the filter is evaluated once instead of once more for a count statement).
        const QString head =
            host->statementHead(Str::keySS1())
                .arg(alias, selected.join(QStringLiteral(", ")) +
                                (windowCount ? QStringLiteral(", COUNT(*) OVER ()") : QString()));
        if (runStatement(query, head, rowsTail)) {
            while (query.next()) {
                if (windowCount && grid.isEmpty())
                    *windowCount = query.value(plainIndexes.size()).toLongLong();
                QStringList row;
                row.reserve(columns.size());
                for (int i = 0; i < columns.size(); ++i)
                    row << QString();
                for (int c = 0; c < plainIndexes.size(); ++c)
                    row[plainIndexes.at(c)] = SqlNames::cellText(query.value(c));
                grid << row;
            }
        }
    }
    // A page without rows looks nothing up.
    if (grid.isEmpty())
        return RowsResult::Ok;

    for (int c = 0; c < columns.size(); ++c) {
        if (columns.at(c).plain)
            continue;
        QStringList ids;
        ids.reserve(grid.size());
        for (const QStringList &row : qAsConst(grid))
            ids << LinkPath::idKey(row.at(idColumn));
        QList<LinkPath::Step> path;
        switch (LinkPath::parse(host, columns.at(c).pathSteps, Str::sepDot(), true, &path)) {
        case LinkPath::Parse::NotTwoParts:
            return RowsResult::DataReadError;
        case LinkPath::Parse::NotInteger:
            return RowsResult::WrongFormat;
        case LinkPath::Parse::Ok:
            break;
        }
        const QStringList values = LinkPath::follow(host, path, ids);
        for (int k = 0; k < values.size(); ++k)
            grid[k][c] = values.at(k);
    }
    return RowsResult::Ok;
}

QString rowsText(const QList<QStringList> &grid)
{
    QStringList rows;
    rows.reserve(grid.size());
    for (const QStringList &row : grid)
        rows << row.join(Str::sepColumn());
    return rows.join(Str::sepRow());
}

enum class SumsResult { None, Sums, WrongFormat };

// The sums of the listed fields over the rows that pass the filter.
SumsResult readSums(const RequestHost *host, const omObject *object, const QString &alias,
                    const QString &text, const SqlFragment &tail, QStringList *sums)
{
    QStringList terms;
    bool accepted = true;
    for (const QString &item : text.split(Str::sepRow(), Qt::SkipEmptyParts)) {
        const QStringList parts = item.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        int fieldId = 0;
        if (parts.size() != 2 || !SqlNames::parseInt(parts.at(0), &fieldId))
            return SumsResult::WrongFormat;
        accepted = accepted && SqlNames::acceptField(object, parts.at(0), &fieldId);
        terms << QStringLiteral("SUM(") + alias + QLatin1Char('.') + SqlNames::column(fieldId) +
                     QLatin1Char(')');
    }
    if (terms.isEmpty() || !accepted)
        return SumsResult::None;
    QSqlQuery query(host->database());
    const QString head =
        host->statementHead(Str::keySS1()).arg(alias, terms.join(QStringLiteral(", ")));
    if (!runStatement(query, head, tail) || !query.next())
        return SumsResult::None;
    for (int i = 0; i < terms.size(); ++i)
        sums->append(SqlNames::cellText(query.value(i)));
    return SumsResult::Sums;
}

// How a list page or a whole table ends: an error to answer, or the answer (empty when the
// time limit has answered the client instead).
struct ListEnd
{
    QString error;
    QString answer;
};

// The end shared by list pages and whole tables: the sums (when sumsText is given), the rows'
// read result, the time limit, then head + rows (+ sums) as the answer.
ListEnd finishList(const Germ &germ, int code, const TimeLimit &limit, const QString &listName,
                   RowsResult read, const ListRows &rows, const omObject *object,
                   const QString &alias, const QString *sumsText, const SqlFragment &tail,
                   QStringList answer)
{
    QStringList sums;
    SumsResult sumsRead = SumsResult::None;
    if (sumsText) {
        sumsRead = readSums(germ.host, object, alias, *sumsText, tail, &sums);
        if (sumsRead == SumsResult::WrongFormat)
            return {ErrorText::wrongRequestFormat(), QString()};
    }
    if (read != RowsResult::Ok)
        return {read == RowsResult::DataReadError ? ErrorText::dataReadError()
                                                  : ErrorText::wrongRequestFormat(),
                QString()};

    answer << rowsText(rows.grid);
    if (limit.exceeded()) {
        if (germ.host->logEnabled())
            Logger::write(germ.projectName, QStringLiteral("LoadList %1").arg(limit.elapsedMs()));
        limit.finish(germ.host, germ.clientId, germ.isInet, germ.clientPN, code,
                     TimeLimit::objectName(germ.host, germ.objId), listName);
        return {};
    }
    if (sumsRead == SumsResult::Sums)
        answer << sums.join(QLatin1Char(','));
    return {QString(), answer.join(Str::sepField())};
}

} // namespace

QString Germ::LoadList(int code, const QString &kind, const QStringList &fields)
{
    const TimeLimit limit;
    // fields: 0 table, 1 columns, 2 filter, 3 paging, 4 order, 5 sums (only with exactly six).
    const bool withSums = fields.size() == 6;

    if (!host->databaseLoaded()) {
        sendError(code, ErrorText::errorAccessingDatabase());
        return QString();
    }
    bool wellFormed = false;
    const omObject *object = tableObject(host, fields.value(0), &wellFormed);
    if (!wellFormed) {
        sendError(code, ErrorText::wrongRequestFormat());
        return QString();
    }
    const QString alias = !object          ? QString()
                          : object->t == 2 ? object->tableName()
                                           : SqlNames::table(object);

    int positionFlag = -1;
    int positionRecordId = -1;
    SqlFragment where;
    SqlFragment tail;
    if (object) {
        where = SqlFragment::whereTail(
            buildWhere(host, object, alias, fields.value(2), positionFlag, positionRecordId));
        tail = buildOrderBy(host, object, alias, fields.value(4), where);
    }

    // Paging: "size||,offset", or nothing for one page of everything.
    int pageSize = 0;
    int offset = 0;
    int page = 1;
    const QString &paging = fields.value(3);
    const bool paged = !paging.isEmpty();
    if (paged) {
        const QStringList parts = paging.split(Str::sepColumn(), Qt::SkipEmptyParts);
        if (parts.size() != 2) {
            sendError(code, ErrorText::wrongRequestFormat());
            return QString();
        }
        pageSize = toIntOrZero(parts.at(0));
        offset = toIntOrZero(parts.at(1));
        // A page needs at least one row, and starts at a row of the list.
        if (pageSize <= 0 || offset < 0) {
            sendError(code, ErrorText::wrongRequestFormat());
            return QString();
        }
        page = offset / pageSize + 1;
    }

    const QString countHead = host->statementHead(Str::keySSC()).arg(alias);
    const qlonglong total = object ? TableTotals::count(host, alias) : 0;
    if (total <= 0) {
        recId = -1;
        return QStringList{kind, QStringLiteral("0"), QStringLiteral("0"), QString::number(page),
                           QString()}
            .join(Str::sepField());
    }
    auto withoutRows = [&]() {
        recId = -1;
        return QStringList{kind, QString::number(total), QStringLiteral("0"), QString::number(page),
                           QString()}
            .join(Str::sepField());
    };
    // A filter or order naming what the model does not hold runs no statement.
    if (tail.rejected)
        return withoutRows();

    const QString selectHead = host->statementHead(Str::keySS1());
    if (positionFlag != -1 && paged) {
        // The page that holds the requested record, in the list's order.
        QSqlQuery query(host->database());
        if (runStatement(query, selectHead.arg(alias, alias + QStringLiteral(".f0")), tail)) {
            for (qlonglong index = 0; query.next(); ++index) {
                if (query.value(0).toLongLong() == positionRecordId) {
                    const qlonglong first = index - index % pageSize;
                    if (first <= std::numeric_limits<int>::max()) {
                        offset = int(first);
                        page = offset / pageSize + 1;
                    }
                    break;
                }
            }
        }
    }

    QList<ColumnSpec> columns;
    QStringList selected;
    QList<int> plainIndexes;
    if (parseColumns(fields.value(1), &columns) != ParseResult::Ok || !hasPlainColumn(columns)) {
        // Malformed, or nothing to select the rows by.
        sendError(code, ErrorText::wrongRequestFormat());
        return QString();
    }
    if (!selectedColumns(object, alias, columns, &selected, &plainIndexes))
        return withoutRows();

    SqlFragment rowsTail = tail;
    // The page bound, so that every page of one list runs one statement text.
    if (paged) {
        rowsTail.text += QStringLiteral(" LIMIT ? OFFSET ?");
        rowsTail.values << pageSize << offset;
    }
    ListRows rows;
    // The count with the filter: without one it is the total (the order's joins match at most
    // one row each); with one it comes with the page's rows, and from the count statement only
    // when the page is empty.
    qlonglong count = total;
    RowsResult read = RowsResult::Ok;
    if (where.isEmpty()) {
        read = readRows(host, alias, columns, selected, plainIndexes, rowsTail, &rows);
    } else {
        count = -1;
        read = readRows(host, alias, columns, selected, plainIndexes, rowsTail, &rows, &count);
        if (rows.grid.isEmpty())
            count = countOf(host->database(), countHead, tail);
    }
    if (count <= 0)
        return withoutRows();

    // The current record: the requested one when it is on the page, else the first row's.
    recId = -1;
    if (!rows.grid.isEmpty()) {
        recId = toIntOrZero(rows.grid.first().at(rows.firstPlain));
        for (const QStringList &row : qAsConst(rows.grid)) {
            if (positionFlag != -1 && toIntOrZero(row.at(rows.firstPlain)) == positionRecordId) {
                recId = positionRecordId;
                break;
            }
        }
    }

    const ListEnd end =
        finishList(*this, code, limit, QStringLiteral("<list>"), read, rows, object, alias,
                   withSums ? &fields.at(5) : nullptr, tail,
                   {kind, QString::number(total), QString::number(count), QString::number(page)});
    if (!end.error.isEmpty())
        sendError(code, end.error);
    return end.answer;
}

QString Germ::LoadTable(int code, const QString &kind, const QStringList &fields)
{
    const TimeLimit limit;
    // fields: 0 table, 1 columns, 2 filter, 3 order, 4 value list, 5 sums (only with six).
    const bool withSums = fields.size() == 6;

    bool wellFormed = false;
    const omObject *object = tableObject(host, fields.value(0), &wellFormed);
    if (!wellFormed) {
        sendError(code, ErrorText::wrongRequestFormat());
        return QString();
    }
    const QString alias = !object          ? QString()
                          : object->t == 2 ? object->tableName()
                                           : SqlNames::table(object);

    int positionFlag = -1;
    int positionRecordId = -1;
    SqlFragment where;
    SqlFragment tail;
    if (object) {
        where = SqlFragment::whereTail(
            buildWhere(host, object, alias, fields.value(2), positionFlag, positionRecordId));
        tail = buildOrderBy(host, object, alias, fields.value(3), where);
    }

    const QString countHead = host->statementHead(Str::keySSC()).arg(alias);
    const qlonglong total = object ? TableTotals::count(host, alias) : 0;
    if (total <= 0) {
        recId = -1;
        return QStringList{kind, QStringLiteral("0"), QStringLiteral("0"), QString(), QString()}
            .join(Str::sepField());
    }

    // The values of one field for the client's column filter: "object:field:direction".
    QStringList valueList;
    const QStringList spec = fields.value(4).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    int listObjectId = 0;
    int listFieldId = 0;
    if (spec.size() == 3 && SqlNames::parseInt(spec.at(0), &listObjectId) &&
        SqlNames::parseInt(spec.at(1), &listFieldId)) {
        const QString direction = spec.at(2).toUpper();
        const omObject *listObject = host->objectById(listObjectId);
        int fieldId = 0;
        if ((direction == QLatin1String("ASC") || direction == QLatin1String("DESC")) &&
            SqlNames::acceptField(listObject, spec.at(1), &fieldId)) {
            const QString column = SqlNames::column(fieldId);
            SqlFragment order;
            order.text = QStringLiteral(" ORDER BY ") + column + QLatin1Char(' ') + direction;
            QSqlQuery query(host->database());
            if (runStatement(
                    query,
                    host->statementHead(Str::keySS1()).arg(SqlNames::table(listObject), column),
                    order)) {
                while (query.next())
                    valueList << SqlNames::cellText(query.value(0));
            }
        }
    }

    auto withoutRows = [&](qlonglong count) {
        recId = -1;
        return QStringList{kind, QString::number(total), QString::number(count),
                           valueList.join(Str::sepRow()), QString()}
            .join(Str::sepField());
    };
    if (tail.rejected)
        return withoutRows(0);

    QList<ColumnSpec> columns;
    QStringList selected;
    QList<int> plainIndexes;
    if (parseColumns(fields.value(1), &columns) != ParseResult::Ok || !hasPlainColumn(columns)) {
        sendError(code, ErrorText::wrongRequestFormat());
        return QString();
    }
    if (!selectedColumns(object, alias, columns, &selected, &plainIndexes))
        return withoutRows(0);

    // A count of 0 does not end the command here: the whole answer follows, with no rows.
    qlonglong count = where.isEmpty() ? total : countOf(host->database(), countHead, tail);
    if (count < 0)
        count = 0;

    ListRows rows;
    const RowsResult read = readRows(host, alias, columns, selected, plainIndexes, tail, &rows);
    // The current record: only the requested one, when the table holds it.
    recId = -1;
    if (positionFlag != -1) {
        for (const QStringList &row : qAsConst(rows.grid)) {
            if (toIntOrZero(row.at(rows.firstPlain)) == positionRecordId) {
                recId = positionRecordId;
                break;
            }
        }
    }

    const ListEnd end = finishList(
        *this, code, limit, QStringLiteral("<table>"), read, rows, object, alias,
        withSums ? &fields.at(5) : nullptr, tail,
        {kind, QString::number(total), QString::number(count), valueList.join(Str::sepRow())});
    if (!end.error.isEmpty())
        sendError(code, end.error);
    return end.answer;
}
