/*
 * Answers a request for a results form: rows of the form's object, columns reached through links,
 * sums of linked records per row, and calculations over those cells. run plans the columns, reads
 * the plain ones in one statement, then fills the other cells by index through pathColumns,
 * resultColumns and postCalculations, while post-conditions remove rows in between. The helpers
 * share the table, the column plan, the removed ids and a cached field walk as members; run
 * appends to the lists without clearing them, so an engine serves a single run. Helpers throw
 * Failure, which run turns into a failed outcome.
 */
#include "requests/resultsengine.h"

#include "core/constants.h"
#include "core/logger.h"
#include "core/usefulfunctions.h"
#include "forms/omformres.h"
#include "model/exporthelper.h"
#include "model/omfield.h"
#include "model/omlinkfields.h"
#include "model/omobject.h"
#include "requests/conditions.h"
#include "requests/errortext.h"
#include "requests/germ.h"
#include "requests/idset.h"
#include "requests/linkpaths.h"
#include "requests/ordering.h"
#include "requests/requesthost.h"
#include "requests/sqlnames.h"
#include "requests/tabletotals.h"

#include <QDate>
#include <QLocale>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>

namespace {

constexpr int typeDate = 3;
constexpr int typeObjectLink = 10;
constexpr int typeFieldLink = 26;

QString fixed(double value, int decimals)
{
    // The clamp keeps a form's decimals in range: 3.14159 gives 3.14 with 2 decimals, and 3 with
    // -1, which counts as 0.
    return QString::number(value, 'f', qBound(0, decimals, 20));
}

// A cell as a number: 0 when it is empty or no number.
double number(const QString &cell)
{
    return cell.toDouble();
}

// Prepares, binds and runs one statement; false covers a failure of either prepare or exec. The
// values are bound by position, so they have to stand in the order of the question marks in text.
bool runStatement(QSqlQuery &query, const QString &text, const SqlFragment &values)
{
    query.setForwardOnly(true);
    if (!query.prepare(text))
        return false;
    values.bindTo(query);
    return query.exec();
}

bool compare(double a, const QString &op, double b)
{
    if (op == QLatin1String("="))
        return a == b;
    if (op == QLatin1String("!="))
        return a != b;
    if (op == QLatin1String("<"))
        return a < b;
    if (op == QLatin1String("<="))
        return a <= b;
    if (op == QLatin1String(">"))
        return a > b;
    if (op == QLatin1String(">="))
        return a >= b;
    // An operator that is none of the six holds for each row, so a post-condition with one removes
    // nothing.
    return true;
}

// The comparison operators a condition may use in SQL ("=" is written "==").
QString sqlOperator(const QString &op)
{
    if (op == QLatin1String("="))
        return QStringLiteral("==");
    static const QStringList allowed{QStringLiteral("!="), QStringLiteral("<"),
                                     QStringLiteral("<="), QStringLiteral(">"),
                                     QStringLiteral(">=")};
    // The operator enters the statement as text while the value is bound, so anything outside the
    // list gives an empty text, which the caller treats as wrong conditions.
    return allowed.contains(op) ? op : QString();
}

QString emptyPiece()
{
    return QStringList{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0"),
                       QString(),           QString(),           QString()}
        .join(Str::sepField());
}

} // namespace

// The record ids of the rows, the same for every term of one resultColumns call: their id set
// and the row of each id are built on first use and serve all the terms.
struct ResultsEngine::RowKeys
{
    RowKeys(const QSqlDatabase &db, const QStringList &texts)
        : db(db)
        , texts(texts)
    {}

    const IdSet &set()
    {
        // Building the set may write a temporary table, so it waits until a term asks for it;
        // terms that are neither restricted to the rows nor go through a field link do without it.
        if (!idSet)
            idSet = std::make_unique<IdSet>(db, IdSet::idsOf(texts));
        return *idSet;
    }

    // Record id -> the first row that holds it.
    const QHash<QString, int> &rowOf()
    {
        if (!indexed) {
            // Going from the last row to the first lets the first one win, since insert replaces
            // an earlier entry: texts 7, 9, 7 end with 7 at row 0 and 9 at row 1. The sums of a
            // record listed twice thus appear in its first row.
            for (int row = int(texts.size()) - 1; row >= 0; --row)
                rows.insert(LinkPath::idKey(texts.at(row)), row);
            indexed = true;
        }
        return rows;
    }

private:
    QSqlDatabase db;
    // A reference: the list given to the constructor has to outlive this object and keep its
    // order, since rowOf answers with positions in it.
    const QStringList &texts;
    std::unique_ptr<IdSet> idSet;
    QHash<QString, int> rows;
    bool indexed = false;
};

QString ResultsOutcome::answerText() const
{
    if (kind == Kind::Empty)
        return emptyPiece();
    QStringList rowTexts;
    rowTexts.reserve(rows.size());
    for (const QStringList &row : rows) {
        QStringList cells;
        cells.reserve(answered.size());
        for (int index : answered)
            cells << row.at(index);
        rowTexts << cells.join(Str::sepColumn());
    }
    return QStringList{QString::number(total),
                       QString::number(count),
                       QString::number(page),
                       rowTexts.join(Str::sepRow()),
                       sums.join(QLatin1Char(',')),
                       resultTotals.join(QLatin1Char(',')),
                       postTotals.join(QLatin1Char(','))}
        .join(Str::sepField());
}

ResultsEngine::ResultsEngine(RequestHost *host, const ResultsRequest &request,
                             const ResultsOptions &options)
    : host(host)
    , request(request)
    , options(options)
    , functions(usefulFunctions::instance())
{}

ResultsEngine::~ResultsEngine() = default;

const omFormRes *ResultsEngine::resultsForm(const RequestHost *host, const QString &formId)
{
    int id = 0;
    const omForm *anyForm = SqlNames::parseInt(formId, &id) ? host->formById(id) : nullptr;
    return anyForm && anyForm->t == 2 ? dynamic_cast<const omFormRes *>(anyForm) : nullptr;
}

QString ResultsEngine::wrongConditions(Pass pass) const
{
    return pass == Pass::Totals ? ErrorText::wrongConditionsResult() : ErrorText::wrongConditions();
}

int ResultsEngine::cellPosition(const QStringList &names, const QString &name, int limit) const
{
    // The position of a name is the index of its cell in a row. The limit is the row's width and
    // keeps a surplus name from pointing past the end: with a limit of 7, a name at position 7
    // gives -1.
    const int p = int(names.indexOf(name));
    return p >= 0 && p < limit ? p : -1;
}

void ResultsEngine::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    for (const QStringList &row : table)
        Q_ASSERT(row.size() == width);
    Q_ASSERT(table.isEmpty() || (idColumn >= 0 && idColumn < width));
    Q_ASSERT(plain.size() == steps.size() && plainField.size() == steps.size());
#endif
}

ResultsOutcome ResultsEngine::run(int &recId)
{
    ResultsOutcome out;
    try {
        // The form.
        form = resultsForm(host, request.formId);
        if (!form)
            throw Failure{ErrorText::wrongRequestFormat()};
        source = host->objectById(form->oid);
        if (!source)
            throw Failure{ErrorText::wrongRequestFormat()};
        const QString alias = SqlNames::table(source);
        if (options.postConditions && form->hasMalformedPostConditions())
            throw Failure{ErrorText::wrongConditions()};

        // The names must cover what they are said to name.
        const int specCount = int(request.specs.size());
        const int auxCount = options.postConditions ? int(request.auxNames.size()) : 0;
        // Auxiliary columns are the last auxCount specs, and their start is computed as specCount
        // minus auxCount, which must not fall below zero.
        if (auxCount > specCount)
            throw Failure{ErrorText::wrongConditions()};
        // The totals pass reads a cell name for each spec by index, so a shorter list is refused
        // here.
        if (options.pageInDatabase && request.cellNames.size() < specCount)
            throw Failure{ErrorText::wrongConditions()};

        // Filter and order.
        int positionFlag = -1;
        int positionRecordId = -1;
        const ObjectLookup lookup = Germ::objectLookup(host);
        const SqlFragment where = SqlFragment::whereTail(Conditions::buildWhere(
            lookup, source, alias, request.filter, positionFlag, positionRecordId));
        const SqlFragment tail =
            Ordering::buildOrderBy(lookup, source, alias, request.order, where);

        // Paging: a page needs at least one row and starts at a row of the list.
        int pageSize = -1;
        int offset = 0;
        if (!request.paging.isEmpty()) {
            const QStringList parts = request.paging.split(Str::sepColumn(), Qt::SkipEmptyParts);
            if (parts.size() != 2)
                throw Failure{ErrorText::wrongRequestFormat()};
            pageSize = SqlNames::toInt(parts.at(0));
            offset = SqlNames::toInt(parts.at(1));
            if (pageSize <= 0 || offset < 0)
                throw Failure{ErrorText::wrongRequestFormat()};
            // A page size of 50 with offset 100 is page 3. Size and offset bound the rows only
            // when the database pages; in the other mode they set nothing but this page number.
            out.page = offset / pageSize + 1;
        }

        // Count of all records.
        if (options.totals) {
            out.total = TableTotals::count(host, alias);
            if (out.total <= 0) {
                recId = -1;
                out.kind = ResultsOutcome::Kind::Empty;
                return out;
            }
        }

        // Column plan.
        for (const QString &spec : request.specs) {
            const QStringList parts = spec.split(Str::sepColumn(), Qt::SkipEmptyParts);
            if (parts.isEmpty())
                throw Failure{ErrorText::dataReadError()};
            const QStringList ids = parts.first().split(request.stepSeparator, Qt::SkipEmptyParts);
            // A plain column is a single step of two ids and is read from the form's object in the
            // main statement. The other specs are followed later by record id; they keep -1 as
            // their field so that plain, plainField and steps stay parallel.
            const bool isPlain = parts.size() == 1 && ids.size() == 2;
            int fieldId = -1;
            if (isPlain && !SqlNames::parseInt(ids.at(1), &fieldId))
                throw Failure{ErrorText::dataReadError()};
            plain << isPlain;
            plainField << fieldId;
            steps << parts;
        }
        // Field 0 is the record id, and the last plain column that reads it is taken; without one
        // the first column serves. Path reads, result columns and the list of removed ids start
        // from this cell.
        idColumn = 0;
        bool anyPlain = false;
        for (int i = 0; i < specCount; ++i) {
            anyPlain = anyPlain || plain.at(i);
            if (plain.at(i) && plainField.at(i) == 0)
                idColumn = i;
        }
        // Without a plain column there are no records to start from.
        if (!anyPlain)
            throw Failure{ErrorText::wrongConditions()};
        const int resultCount = int(form->RL.size());
        const int postCount = int(form->PC.size());
        // A row is laid out as specs, then result columns, then post-calculations. With 4 specs, 2
        // result columns and 1 post-calculation the width is 7: the results sit in cells 4 and 5,
        // the calculation in cell 6.
        width = specCount + resultCount + postCount;
        out.specCount = specCount;
        out.plainSpecs = plain;
        out.idColumn = idColumn;

        auto noRows = [&]() {
            recId = -1;
            out.kind =
                options.pageInDatabase ? ResultsOutcome::Kind::Empty : ResultsOutcome::Kind::Rows;
            out.count = 0;
            return out;
        };
        // A filter or a column that names what the model does not hold matches nothing.
        if (tail.rejected)
            return noRows();
        for (int i = 0; i < specCount; ++i) {
            int accepted = 0;
            if (plain.at(i) &&
                !SqlNames::acceptField(source, QString::number(plainField.at(i)), &accepted))
                return noRows();
        }

        // Plain columns (the results list counts the filtered records first; without a filter
        // the count is the total, since the order's joins match at most one row each).
        SqlFragment rowsTail = tail;
        if (options.pageInDatabase) {
            if (options.totals && where.isEmpty()) {
                out.count = out.total;
            } else {
                QSqlQuery query(host->database());
                const QString head = host->statementHead(Str::keySSC()).arg(alias);
                out.count = runStatement(query, head + tail.text, tail) && query.next()
                                ? query.value(0).toLongLong()
                                : 0;
            }
            if (out.count <= 0)
                return noRows();
            // The page bound, so that every page of one list runs one statement text.
            if (pageSize > 0) {
                // The bound goes on rowsTail alone, because tail has to cover the whole filtered
                // list when it is used again for the sums and the totals pass. The two values
                // follow those of the filter, as their markers stand last in the text.
                rowsTail.text += QStringLiteral(" LIMIT ? OFFSET ?");
                rowsTail.values << pageSize << offset;
            }
        }
        QStringList columns;
        QList<int> plainIndexes;
        // The statement returns the plain columns packed together, and plainIndexes maps them
        // back: with specs plain, path, plain it holds 0 and 2, so the second value read goes into
        // cell 2.
        for (int i = 0; i < specCount; ++i) {
            if (plain.at(i)) {
                columns << alias + QStringLiteral(".f") + QString::number(plainField.at(i));
                plainIndexes << i;
            }
        }
        {
            QSqlQuery query(host->database());
            const QString head =
                host->statementHead(Str::keySS1()).arg(alias, columns.join(QStringLiteral(", ")));
            if (runStatement(query, head + rowsTail.text, rowsTail)) {
                while (query.next()) {
                    // Each row gets its full width of empty cells at once, because the later steps
                    // assign by index and do not append.
                    QStringList row;
                    row.reserve(width);
                    for (int c = 0; c < width; ++c)
                        row << QString();
                    for (int c = 0; c < plainIndexes.size(); ++c)
                        row[plainIndexes.at(c)] = SqlNames::cellText(query.value(c));
                    table << row;
                }
            }
        }
        // Current record: the requested one when a row holds it, else the first row's.
        recId = -1;
        if (!table.isEmpty()) {
            const int first = plainIndexes.first();
            recId = SqlNames::toInt(table.first().at(first));
            if (positionFlag != -1) {
                for (const QStringList &row : qAsConst(table)) {
                    if (SqlNames::toInt(row.at(first)) == positionRecordId) {
                        recId = positionRecordId;
                        break;
                    }
                }
            }
        }

        // Sums of the results list: over the filtered records, in the database.
        if (options.totals && options.pageInDatabase && !request.sums.isEmpty()) {
            // The items share one statement, so one refused field leaves out all the sums. The
            // second part of an item, the decimals, is not applied here: the database's value is
            // sent as its cell text.
            QStringList terms;
            bool accepted = true;
            for (const QString &item : request.sums.split(Str::sepRow(), Qt::SkipEmptyParts)) {
                const QStringList parts = item.split(QLatin1Char(':'), Qt::SkipEmptyParts);
                if (parts.size() != 2)
                    throw Failure{ErrorText::wrongRequestFormat()};
                int fieldId = 0;
                accepted = accepted && SqlNames::acceptField(source, parts.at(0), &fieldId);
                terms << QStringLiteral("SUM(%1.f%2)").arg(alias).arg(fieldId);
            }
            QSqlQuery query(host->database());
            const QString head =
                host->statementHead(Str::keySS1()).arg(alias, terms.join(QStringLiteral(", ")));
            if (accepted && !terms.isEmpty() && runStatement(query, head + tail.text, tail) &&
                query.next()) {
                for (int i = 0; i < terms.size(); ++i)
                    out.sums << SqlNames::cellText(query.value(i));
            }
        }

        // Path columns, and the record ids of the rows.
        QList<int> pathSpecs;
        for (int i = 0; i < specCount; ++i) {
            if (!plain.at(i))
                pathSpecs << i;
        }
        pathColumns(table, idColumn, pathSpecs, pathSpecs);
        QStringList keys;
        keys.reserve(table.size());
        for (const QStringList &row : qAsConst(table))
            keys << row.at(idColumn);

        // Result columns, post-conditions and post-calculations of the rows.
        const Pass pass = options.pageInDatabase ? Pass::Page : Pass::Rows;
        resultColumns(table, keys, specCount, pass, nullptr);
        if (options.postConditions && !form->pcf.isEmpty())
            postConditionsOnResults();
        postCalculations(table, request.cellNames, false, nullptr);
        if (options.postConditions && !form->pcf.isEmpty())
            postConditionsOnPostCalcs();
        checkInvariants();

        // The answered cells.
        for (int i = 0; i < specCount - auxCount; ++i)
            out.answered << i;
        // Unlisted result columns are still computed, since post-conditions and formulas can refer
        // to them; they are just not answered.
        for (int j = 0; j < resultCount; ++j) {
            if (form->RL.at(j)->l)
                out.answered << specCount + j;
        }
        for (int p = 0; p < postCount; ++p)
            out.answered << specCount + resultCount + p;

        if (options.totals && !options.pageInDatabase) {
            out.count = table.size();
            // Sum items over the filtered records that stayed: without dropped rows the filter
            // itself, else the filtered records but the removed ids.
            const QStringList items = request.sums.split(Str::sepRow(), Qt::SkipEmptyParts);
            // Declared outside the branch because its destructor drops the temporary table that
            // the sum statements below may read.
            std::unique_ptr<IdSet> gone;
            // Rows dropped by post-conditions must not count. With filtered ids 1 to 5 and removed
            // ids 2 and 4, the scope takes ids IN the filtered list AND NOT IN the removed one,
            // and sums 1, 3 and 5. The whole tail, joins included, goes inside the inner SELECT,
            // so its values are bound before the removed ids.
            SqlFragment scope = tail;
            if (!removed.isEmpty() && !items.isEmpty()) {
                gone = std::make_unique<IdSet>(host->database(), IdSet::idsOf(removed));
                const SqlFragment notIn = gone->in();
                const QString inner =
                    host->statementHead(Str::keySS1()).arg(alias, alias + QStringLiteral(".f0")) +
                    tail.text;
                scope.text = QStringLiteral(" WHERE ") + alias + QStringLiteral(".f0 IN (") +
                             inner + QStringLiteral(") AND ") + alias + QStringLiteral(".f0 NOT") +
                             notIn.text;
                scope.values += notIn.values;
            }
            for (const QString &item : items) {
                const QStringList parts = item.split(QLatin1Char(':'), Qt::SkipEmptyParts);
                int fieldId = 0;
                int decimals = 0;
                if (parts.size() != 2 || !SqlNames::parseInt(parts.at(0), &fieldId) ||
                    !SqlNames::parseInt(parts.at(1), &decimals))
                    throw Failure{ErrorText::wrongRequestFormat()};
                if (!SqlNames::acceptField(source, parts.at(0), &fieldId))
                    continue;
                const QString sum = QStringLiteral("SUM(%1.f%2)").arg(alias).arg(fieldId);
                QSqlQuery query(host->database());
                // An unfilled set gives NOT IN (), which excludes nothing and would count the
                // dropped rows again, so ok() is asked before the statement runs.
                const bool ran =
                    (!gone || gone->ok()) &&
                    runStatement(query,
                                 host->statementHead(Str::keySS1()).arg(alias, sum) + scope.text,
                                 scope);
                if (ran && query.next())
                    out.sums << fixed(query.value(0).toDouble(), decimals);
            }
            for (int j = 0; j < resultCount; ++j) {
                const omFormResResField *column = form->RL.at(j);
                if (column->tot == 0)
                    continue;
                double sum = 0;
                // These totals add the cells as shown, already rounded to the column's decimals;
                // the totals pass below sums in the database instead.
                for (const QStringList &row : qAsConst(table))
                    sum += number(row.at(specCount + j));
                out.resultTotals << fixed(sum, column->dec);
            }
            // This second round also rewrites the post-calculation cells with the totals
            // precision. out.rows is copied after it, so the answer carries the cells of this
            // round.
            postCalculations(table, request.cellNames, true, &out.postTotals);
        }

        out.rows = table;
        if (options.totals && options.pageInDatabase) {
            // Totals pass: the columns the totals need, over every filtered record.
            const int n = specCount;
            // Plans a narrower row than that of table: the record id, the specs that a formula
            // refers to, the result columns and the post-calculations. With specs A, B, C, a
            // result R and a calculation P over B and R, the names become f0, B, R, P, so B is
            // read into cell 1, R into cell 2 and P into cell 3.
            QStringList computed;
            for (const omFormResResField *column : form->RL)
                computed << column->fullName();
            for (const omFormResPostCalc *pc : form->PC)
                computed << pc->fullName();
            QList<int> referenced;
            QStringList referencedNames;
            for (const omFormResPostCalc *pc : form->PC) {
                for (const QString &ref : pc->formulaRefs()) {
                    const int index = int(request.cellNames.mid(0, n).indexOf(ref));
                    if (index >= 0 && !referenced.contains(index)) {
                        referenced << index;
                        referencedNames << ref;
                    }
                }
            }
            // A formula may name C before B, while allNames keeps the order of the specs. The sort
            // brings the cells back in line with the names; without it B and C would swap values.
            std::sort(referenced.begin(), referenced.end());
            QStringList allNames = request.cellNames;
            for (int i = 0; i < n; ++i) {
                const QString &name = request.cellNames.at(i);
                if (!computed.contains(name) && !referencedNames.contains(name))
                    allNames.removeOne(name);
            }
            allNames.prepend(QStringLiteral("f0"));
            const int k = int(referenced.size());
            // resultColumns writes by count and postCalculations by name, so the row is made wide
            // enough for both.
            const int allWidth = qMax(int(allNames.size()), k + 1 + resultCount + postCount);

            QList<QStringList> all;
            {
                QSqlQuery query(host->database());
                const QString head =
                    host->statementHead(Str::keySS1()).arg(alias, alias + QStringLiteral(".f0"));
                if (runStatement(query, head + tail.text, tail)) {
                    while (query.next()) {
                        QStringList row;
                        row.reserve(allWidth);
                        row << SqlNames::cellText(query.value(0));
                        for (int c = 1; c < allWidth; ++c)
                            row << QString();
                        all << row;
                    }
                }
            }
            QStringList ids;
            ids.reserve(all.size());
            for (const QStringList &row : qAsConst(all))
                ids << row.at(0);
            // The referenced columns follow the record id, in spec order.
            QList<int> targets;
            for (int r = 0; r < k; ++r)
                targets << 1 + r;
            // A plain spec counts as a path of one step here, so referenced columns of both kinds
            // are read by record id.
            pathColumns(all, 0, referenced, targets);
            resultColumns(all, ids, k + 1, Pass::Totals, &out.resultTotals);
            postCalculations(all, allNames, true, &out.postTotals);
        }
        out.kind = ResultsOutcome::Kind::Rows;
        return out;
    } catch (const Failure &failure) {
        // What the outcome received before the failure is left in place; kind and error tell the
        // caller that it does not count.
        out.kind = ResultsOutcome::Kind::Failed;
        out.error = failure.text;
        return out;
    }
}

// Fills one column per spec index by following its path from the record id in each row. follow
// returns one value per start id in the same order, so the values go back by row number, and rows
// that share an id get the same value. A misshapen step fails the request, while a step that names
// something the model does not hold leaves empty cells.
void ResultsEngine::pathColumns(QList<QStringList> &cells, int ids, const QList<int> &specIndexes,
                                const QList<int> &targets)
{
    if (cells.isEmpty())
        return;
    for (int s = 0; s < specIndexes.size(); ++s) {
        QList<LinkPath::Step> path;
        if (LinkPath::parse(host, steps.at(specIndexes.at(s)), request.stepSeparator, true,
                            &path) != LinkPath::Parse::Ok)
            throw Failure{ErrorText::dataReadError()};
        QStringList start;
        start.reserve(cells.size());
        for (const QStringList &row : qAsConst(cells))
            start << LinkPath::idKey(row.at(ids));
        const QStringList values = LinkPath::follow(host, path, start);
        for (int row = 0; row < values.size(); ++row)
            cells[row][targets.at(s)] = values.at(row);
    }
}

// Adds up the terms of each result column in cell firstTarget + j, where firstTarget is the number
// of cells before the results: specCount for table, k + 1 for the narrow rows of the totals pass.
// totals gets an entry for a column with tot set and none for the others, so its positions count
// totalled columns.
void ResultsEngine::resultColumns(QList<QStringList> &cells, const QStringList &keys,
                                  int firstTarget, Pass pass, QStringList *totals)
{
    RowKeys rowKeys(host->database(), keys);
    for (int j = 0; j < form->RL.size(); ++j) {
        const omFormResResField *column = form->RL.at(j);
        double total = 0;
        for (const omFormResResFieldCalc *t : column->CA)
            term(t, j, cells, rowKeys, firstTarget + j, pass, &total);
        if (totals && column->tot != 0)
            *totals << fixed(total, column->dec);
    }
}

// Writes a comparison on a field of the object itself or of one up to two links away. For f5 >= ?
// on object 8 the clause is f5 >= ? if 8 is the object itself, f3 IN (SELECT f0 FROM t8 WHERE f5
// >= ?) if link f3 leads there, and with object 6 in between f3 IN (SELECT f0 FROM t6 WHERE f2 IN
// (SELECT f0 FROM t8 WHERE f5 >= ?)). A field further away throws.
SqlFragment ResultsEngine::reach(const omObject *object, const QString &name, int locationObject,
                                 int locationField, const SqlFragment &comparison, Pass pass)
{
    // comparison.text holds "%1" where the column goes.
    SqlFragment clause;
    if (locationObject == object->id) {
        // arg replaces each %1, so a two-sided period comparison gets its column in both places.
        clause.text = comparison.text.arg(SqlNames::column(locationField));
        clause.values = comparison.values;
        return clause;
    }
    const omField *first = nullptr;
    for (const omField *field : omObject::getFieldsByType(object, typeObjectLink)) {
        // The dot ends the link's name, so a link called Order is not taken for a path that begins
        // with OrderItem.
        if (name.startsWith(field->fullName() + QLatin1Char('.'))) {
            first = field;
            break;
        }
    }
    if (!first)
        throw Failure{wrongConditions(pass)};
    const int firstTarget = static_cast<const omObjLinkField *>(first)->oid;
    const QString inner = QStringLiteral("SELECT f0 FROM t%1 WHERE ").arg(locationObject) +
                          comparison.text.arg(SqlNames::column(locationField));
    clause.values = comparison.values;
    if (firstTarget == locationObject) {
        clause.text = QStringLiteral("f%1 IN (%2)").arg(first->id).arg(inner);
        return clause;
    }
    const omObject *middle = host->objectById(firstTarget);
    const omField *second = nullptr;
    for (const omField *field : omObject::getFieldsByType(middle, typeObjectLink)) {
        if (static_cast<const omObjLinkField *>(field)->oid == locationObject) {
            second = field;
            break;
        }
    }
    if (!middle || !second)
        throw Failure{wrongConditions(pass)};
    clause.text = QStringLiteral("f%1 IN (SELECT f0 FROM t%2 WHERE f%3 IN (%4))")
                      .arg(first->id)
                      .arg(firstTarget)
                      .arg(second->id)
                      .arg(inner);
    return clause;
}

// Adds one term to the cells of its result column: the SUM of field sfid over the records of
// object oid, grouped by the link that leads to the row's record. The WHERE is gathered in pieces,
// ids first, then the term's conditions, then the date; parts and values have to grow in step, as
// the markers are bound by position. The totals pass runs a further SUM for the column's total.
void ResultsEngine::term(const omFormResResFieldCalc *t, int column, QList<QStringList> &cells,
                         RowKeys &keys, int target, Pass pass, double *total)
{
    const omFormResResField *resultColumn = form->RL.at(column);
    const omObject *object = host->objectById(t->oid);
    if (!object)
        throw Failure{wrongConditions(pass)};
    if (t->hasMalformedConditions())
        throw Failure{wrongConditions(pass)};
    // The walk maps field names, including those reached through links, to their object and field.
    // It depends on the object alone, so consecutive terms over one object reuse it and a change
    // of object rebuilds it.
    if (!walk || walkedObject != object->id) {
        walk = std::make_unique<ExportHelper>(
            [this](int id) -> const omObject * { return host->objectById(id); });
        for (const omField *field : object->fields) {
            if (field && field->isFilterable())
                walk->collectFields(object->id, object->fullName(), field);
        }
        walkedObject = object->id;
    }
    const omField *linkField = omObject::getField(object, t->lfid);
    if (!linkField)
        throw Failure{wrongConditions(pass)};

    // Without the restriction the statement also sums groups that belong to no row, and these are
    // skipped at the end. The cells come out the same, but the work grows with the object instead
    // of the rows.
    const bool restrict = pass != Pass::Rows || options.restrictTerms;
    QStringList parts;
    QVariantList values;
    // The linked ids' set lives until the term's statements are done.
    std::unique_ptr<IdSet> linkedSet;
    QHash<QString, QString> linkedTo; // linked record -> the row's record it refers to
    int groupField = t->lfid;
    const bool throughFieldLink = linkField->t == typeFieldLink;
    if (throughFieldLink) {
        // The way to the row takes two hops: the summed record points through olfid to a linked
        // record, and that one holds the row's record in its field fidlo. The linked records are
        // read first; grouping is then by olfid, and linkedTo leads from the group to the row. If
        // linked records 31 and 32 both refer to record 7, their two groups add into the same
        // cell.
        const auto *fieldLink = static_cast<const omFieldLinkField *>(linkField);
        const omField *link = omObject::getField(object, fieldLink->olfid);
        const omObject *linked =
            link && link->t == typeObjectLink
                ? host->objectById(static_cast<const omObjLinkField *>(link)->oid)
                : nullptr;
        if (!linked)
            throw Failure{wrongConditions(pass)};
        int fidlo = 0;
        const IdSet &keySet = keys.set();
        const SqlFragment in = keySet.in();
        QSqlQuery query(host->database());
        // A refused field, an unfilled set and a failing statement all end the request, since
        // without linkedTo no group could find its row.
        const bool ran =
            SqlNames::acceptField(linked, QString::number(fieldLink->fidlo), &fidlo) &&
            keySet.ok() &&
            runStatement(
                query,
                QStringLiteral("SELECT f0, f%2 FROM t%1 WHERE f%2").arg(linked->id).arg(fidlo) +
                    in.text,
                in);
        if (!ran) {
            if (host->logEnabled()) {
                Logger::write(host->projectName(),
                              pass == Pass::Totals ? QStringLiteral("LoadListResult 2")
                              : pass == Pass::Page ? QStringLiteral("LoadListResult")
                                                   : options.fieldLinkLog);
                Logger::write(host->projectName(), query.lastError().text());
            }
            throw Failure{ErrorText::databaseOperationFailed()};
        }
        while (query.next())
            linkedTo.insert(LinkPath::idKey(SqlNames::cellText(query.value(0))),
                            LinkPath::idKey(SqlNames::cellText(query.value(1))));
        groupField = fieldLink->olfid;
        if (restrict) {
            // If no linked record refers to a row, the set is empty, the operand reads IN () and
            // the statements sum nothing.
            QStringList linkedIds = linkedTo.keys();
            linkedSet = std::make_unique<IdSet>(host->database(), IdSet::idsOf(linkedIds));
            const SqlFragment f = linkedSet->in();
            parts << QStringLiteral("f%1").arg(groupField) + f.text;
            values += f.values;
        }
    } else if (restrict) {
        const SqlFragment f = keys.set().in();
        parts << QStringLiteral("f%1").arg(groupField) + f.text;
        values += f.values;
    }

    // Conditions of the term.
    if (!t->cond.isEmpty()) {
        const QStringList conditions = t->conditions();
        if (conditions.isEmpty())
            throw Failure{wrongConditions(pass)};
        for (const QString &condition : conditions) {
            const QStringList split = form->splitCondition(condition);
            // A condition splits into name, operator and value. The walk has to know the name and
            // sqlOperator the operator before either shapes the statement; the value is bound.
            const QString op = sqlOperator(split.value(1));
            const QString &name = split.value(0);
            QString value = split.value(2);
            const int index = walk->indexOf(name);
            if (index < 0 || op.isEmpty())
                throw Failure{wrongConditions(pass)};
            const omField *field = walk->pathFields.value(index);
            if (functions && field && field->t == typeDate) {
                // Dates are compared as Julian day numbers, so 1 January 2000 in the configured
                // format is bound as 2451545. Text that does not parse in that format is bound as
                // it stands.
                const QDate date = QDate::fromString(value, functions->dateFormat);
                if (date.isValid())
                    value = QString::number(date.toJulianDay());
            }
            const QPair<int, int> location = walk->locations.value(index);
            SqlFragment comparison;
            // The %1 stays open for reach, which puts the column there once it knows on which
            // table the field lies.
            comparison.text = QStringLiteral("%1 ") + op + QStringLiteral(" ?");
            comparison.values << value;
            const SqlFragment clause =
                reach(object, name, location.first, location.second, comparison, pass);
            parts << clause.text;
            values += clause.values;
        }
    }

    // The date restriction of the form.
    if (!t->date_f.isEmpty() && (form->rt == 2 || form->rt == 3)) {
        SqlFragment comparison;
        bool applies = true;
        if (form->rt == 2) {
            // Code 1 sums regardless of the date, unlike an unusable code, which ends the term
            // without adding anything.
            if (resultColumn->cd == 1) {
                applies = false;
            } else {
                const QString op = Util::operatorText(resultColumn->cd);
                // A comparison code outside 2..5 has no operator: the term adds nothing.
                if (!QStringList{"<", "<=", ">", ">="}.contains(op))
                    return;
                comparison.text = QStringLiteral("%1 ") + op + QStringLiteral(" ?");
                comparison.values << request.date;
            }
        } else {
            const QStringList period = request.period.split(QLatin1Char(':'), Qt::SkipEmptyParts);
            if (period.size() != 2)
                throw Failure{options.periodError.isEmpty() ? ErrorText::wrongRequestFormat()
                                                            : options.periodError};
            // For the period 100:200, cp 1 takes what lies before 100, cp 2 what lies up to and
            // including 200, and cp 3 what lies from 100 to 200 with both ends; another code
            // leaves the term without a date restriction.
            switch (resultColumn->cp) {
            case 1:
                comparison.text = QStringLiteral("%1 < ?");
                comparison.values << period.at(0);
                break;
            case 2:
                comparison.text = QStringLiteral("%1 <= ?");
                comparison.values << period.at(1);
                break;
            case 3:
                comparison.text = QStringLiteral("%1 >= ? AND %1 <= ?");
                comparison.values << period.at(0) << period.at(1);
                break;
            default:
                applies = false;
            }
        }
        if (applies) {
            const QString ref = t->dateFieldRef();
            const int index = walk->indexOf(ref);
            if (index < 0)
                throw Failure{wrongConditions(pass)};
            const QPair<int, int> location = walk->locations.value(index);
            const SqlFragment clause =
                reach(object, ref, location.first, location.second, comparison, pass);
            parts << QStringLiteral("(") + clause.text + QStringLiteral(")");
            values += clause.values;
        }
    }

    int sumField = 0;
    if (!SqlNames::acceptField(object, QString::number(t->sfid), &sumField))
        return; // a term that sums no field adds nothing
    SqlFragment condition;
    condition.text = parts.join(QStringLiteral(" AND "));
    condition.values = values;

    if (pass == Pass::Totals && resultColumn->tot != 0) {
        // Records whose link is NULL or -1 are kept out. Summed apart from the cells, the total
        // escapes their rounding: with two decimals, two cells of 0.004 each show 0.00, yet their
        // total of 0.008 shows 0.01.
        QSqlQuery query(host->database());
        const QString text =
            QStringLiteral("SELECT SUM(f%2) FROM t%1 WHERE f%3 IS NOT NULL AND f%3 != -1")
                .arg(object->id)
                .arg(sumField)
                .arg(groupField) +
            (condition.isEmpty() ? QString() : QStringLiteral(" AND ") + condition.text);
        if (runStatement(query, text, condition) && query.next()) {
            const double amount = query.value(0).toDouble();
            *total += t->plus ? amount : -amount;
        }
    }

    const QHash<QString, int> &rowOf = keys.rowOf();
    QSqlQuery query(host->database());
    const QString text =
        QStringLiteral("SELECT f%2, SUM(f%3) FROM t%1")
            .arg(object->id)
            .arg(groupField)
            .arg(sumField) +
        (condition.isEmpty() ? QString() : QStringLiteral(" WHERE ") + condition.text) +
        QStringLiteral(" GROUP BY f%1").arg(groupField);
    if (!runStatement(query, text, condition))
        return;
    while (query.next()) {
        // With a field link the group is a linked record, so its id is exchanged for that of the
        // row's record. An empty key, from a NULL link or a linked record not in linkedTo, is
        // passed over, as is a record without a row.
        QString key = LinkPath::idKey(SqlNames::cellText(query.value(0)));
        if (throughFieldLink)
            key = linkedTo.value(key);
        const auto found = rowOf.constFind(key);
        if (key.isEmpty() || found == rowOf.constEnd())
            continue;
        const double amount = query.value(1).toDouble();
        QString &cell = cells[found.value()][target];
        // The cell carries the sum from term to term as text and is rounded at each step: a cell
        // of 10.00 and a minus term of 2.5 give 7.50 with two decimals. An empty cell means that
        // no term has reached it yet.
        const double v = cell.isEmpty() ? (t->plus ? amount : -amount)
                                        : number(cell) + (t->plus ? amount : -amount);
        cell = fixed(v, resultColumn->dec);
    }
}

// Removes the rows that keep refuses and notes their ids in removed, which run uses to take those
// records out of the sums. Conditions call it one after another, so each tests the rows that the
// earlier ones left.
void ResultsEngine::keepRows(const std::function<bool(const QStringList &)> &keep)
{
    // From the last row to the first, as the removed ids are listed; the table is rebuilt once.
    QList<bool> stays;
    stays.reserve(table.size());
    for (int row = 0; row < table.size(); ++row)
        stays << true;
    bool any = false;
    for (int row = table.size() - 1; row >= 0; --row) {
        if (!keep(table.at(row))) {
            stays[row] = false;
            removed << table.at(row).at(idColumn);
            any = true;
        }
    }
    if (!any)
        return;
    QList<QStringList> kept;
    kept.reserve(table.size());
    for (int row = 0; row < table.size(); ++row) {
        if (stays.at(row))
            kept << table.at(row);
    }
    table.swap(kept);
}

// Applies the post-conditions on result columns. Those on a post-calculation wait for
// postConditionsOnPostCalcs, as their cells are still empty; a name that is neither fails the
// request, even when there are no rows.
void ResultsEngine::postConditionsOnResults()
{
    const int specCount = int(steps.size());
    const int auxCount = int(request.auxNames.size());
    QHash<QString, int> resultCell;
    for (int k = 0; k < form->RL.size(); ++k)
        resultCell.insert(form->RL.at(k)->n, specCount + k);
    for (const QString &condition : form->postConditions()) {
        const QStringList split = form->splitCondition(condition);
        const QString &name = split.value(0);
        const QString &op = split.value(1);
        const QString &value = split.value(2);
        if (!resultCell.contains(name)) {
            if (!form->postCalcByName(name))
                throw Failure{ErrorText::wrongConditions()};
            continue;
        }
        const int cell = resultCell.value(name);
        int other = -1;
        if (value.startsWith(QLatin1Char('[')) && value.endsWith(QLatin1Char(']'))) {
            // A value in brackets names an auxiliary column at the end of the specs: with 5 specs,
            // 2 of them auxiliary, the second one is cell 5 - 2 + 1 = 4. Its value is read anew in
            // each row.
            QString bare = value;
            bare.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
            const int p = int(request.auxNames.indexOf(bare));
            if (p < 0)
                throw Failure{ErrorText::wrongConditions()};
            other = specCount - auxCount + p;
        }
        const double fixedValue = number(value);
        keepRows([&](const QStringList &row) {
            const double b = other >= 0 ? number(row.at(other)) : fixedValue;
            return compare(number(row.at(cell)), op, b);
        });
    }
}

void ResultsEngine::postConditionsOnPostCalcs()
{
    for (const QString &condition : form->postConditions()) {
        const QStringList split = form->splitCondition(condition);
        const omFormResPostCalc *pc = form->postCalcByName(split.value(0));
        // postConditionsOnResults has applied the conditions on result columns and refused unknown
        // names, so what is no post-calculation is skipped here.
        if (!pc)
            continue;
        const QString &op = split.value(1);
        const QString &value = split.value(2);
        if (options.numericPostCalcConditions) {
            // In this mode a condition counts only if its value is a number, which leaves out
            // bracketed column names too.
            bool isNumber = false;
            value.toDouble(&isNumber);
            if (!isNumber)
                continue;
        }
        int other = -1;
        if (value.startsWith(QLatin1Char('[')) && value.endsWith(QLatin1Char(']'))) {
            QString bare = value;
            bare.remove(QLatin1Char('[')).remove(QLatin1Char(']'));
            // Unlike in the conditions on results, the name may be that of a spec, a result column
            // or a post-calculation, since it is looked up among the names of the whole row.
            other = cellPosition(request.cellNames, bare, width);
            if (other < 0)
                throw Failure{ErrorText::wrongConditions()};
        }
        const int cell = cellPosition(request.cellNames, pc->fullName(), width);
        if (cell < 0)
            continue;
        const double fixedValue = number(value);
        keepRows([&](const QStringList &row) {
            const QString &text = row.at(cell);
            // postCalculations leaves a zero as an empty cell, so empty is compared as 0: the
            // condition > 0 drops such a row and >= 0 keeps it.
            double a = 0;
            if (!text.isEmpty()) {
                bool ok = false;
                a = text.toDouble(&ok);
                if (!ok)
                    a = QLocale::system().toDouble(text, &ok);
                if (!ok)
                    return true; // a cell that is no number keeps its row
            }
            const double b = other >= 0 ? number(row.at(other)) : fixedValue;
            return compare(a, op, b);
        });
    }
}

// Works out each post-calculation by putting the cells' numbers into the formula text and having
// it evaluated. names gives the cell index of a reference, so it has to describe the layout of
// cells. The calculations run in the form's order, one whole column at a time, so a formula can
// use the result of an earlier one. finalPass picks the precision and the error text.
void ResultsEngine::postCalculations(QList<QStringList> &cells, const QStringList &names,
                                     bool finalPass, QStringList *totals)
{
    // Without rows the width comes from the plan, so a formula with an unknown reference fails the
    // request whether or not rows exist.
    const int rowWidth =
        cells.isEmpty() ? (finalPass ? int(names.size()) : width) : int(cells.first().size());
    const QString failure =
        finalPass ? ErrorText::wrongConditionsFinal() : ErrorText::wrongConditions();
    for (const omFormResPostCalc *pc : form->PC) {
        const QStringList refs = pc->formulaRefs();
        QList<int> positions;
        for (const QString &ref : refs) {
            const int p = cellPosition(names, ref, rowWidth);
            if (p < 0)
                throw Failure{failure};
            positions << p;
        }
        const int target = cellPosition(names, pc->fullName(), rowWidth);
        if (target < 0)
            throw Failure{failure};
        // This precision goes to the evaluator; operands and the finished cell are written with
        // the calculation's own dec, which also serves here when rowsPrecision is negative.
        const int precision = finalPass                    ? options.totalsPrecision
                              : options.rowsPrecision >= 0 ? options.rowsPrecision
                                                           : pc->dec;
        double sum = 0;
        for (int row = cells.size() - 1; row >= 0; --row) {
            QString text = pc->fla;
            // Operands enter rounded to dec and an empty cell enters as zero: with 2 decimals, the
            // cells 2.5 and empty turn [A]*[B] into 2.50*0.00.
            for (int r = 0; r < refs.size(); ++r)
                text.replace(QLatin1Char('[') + refs.at(r) + QLatin1Char(']'),
                             fixed(number(cells.at(row).at(positions.at(r))), pc->dec));
            bool error = false;
            // Without the process's formula evaluator a formula has no value.
            QString result = functions ? functions->calculate(text, precision, error) : QString();
            if (result == QLatin1String("0"))
                result.clear();
            if (!result.isEmpty()) {
                const double x = number(result);
                // The sum takes the evaluator's value before it is rounded to dec, so a total can
                // differ in its last digit from the sum of the shown cells.
                sum += x;
                result = x == 0 ? QString() : fixed(x, pc->dec);
            }
            cells[row][target] = result;
        }
        if (totals && pc->tot != 0)
            totals->append(fixed(sum, pc->dec));
    }
}
