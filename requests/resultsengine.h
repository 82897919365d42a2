#pragma once

// The evaluation of a results form (form type 2): the rows are the records of the form's object
// that pass the client's filter; each row holds the cells of the client's column specs (plain
// columns of the object and path columns through link fields), one cell per result column
// (signed sums of other objects' fields over the records that link to the row) and one per
// post-calculated column (formulas over the row's cells). Post-conditions may then drop rows,
// and sums and totals close the answer.
//
// One engine serves every request that evaluates such a form; its options say how:
//  - pageInDatabase (the results list): the filtered count, one page read with LIMIT/OFFSET,
//    each term restricted to the page's record ids, and a separate totals pass that evaluates
//    the columns the totals need over all filtered records in the database;
//  - otherwise (evaluation with post-conditions, office exports): every filtered row is read,
//    the page number is only answered, and totals come from the finished rows;
//  - postConditions: the form's post-conditions drop rows, and the auxiliary columns (the last
//    specs) feed them without being answered;
//  - totals: sum items, result totals and post totals (the exports have none);
//  - totalsPrecision: the precision of the formula evaluator when totals are recomputed.
//
// Stages of run(), in order; every failure stops at once with the error text to send:
//   form -> filter and order -> paging -> count -> column plan -> plain columns (current
//   record) -> path columns -> result columns -> post-conditions on result columns ->
//   post-calculated columns -> post-conditions on post-calculated columns -> sums and totals.
// Invariants (checked in debug builds): every working row has `width` cells; the record-id
// column and every cell position used are below the width; removed ids are those of rows
// that were dropped.
//
// Names in statements come from the loaded model or from integers parsed here; request values,
// condition values and record ids are bound (long id lists through IdSet).

#include "requests/sqlfragment.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class ExportHelper;
class RequestHost;
class omFormRes;
class omFormResResFieldCalc;
class omObject;
class usefulFunctions;

// The request as the engine reads it, whatever the command's own field layout.
struct ResultsRequest
{
    QString formId;
    QStringList specs;                             // column specs, empty items already dropped
    QString stepSeparator = QStringLiteral("||."); // between a step's object id and field id
    QStringList auxNames;  // names of the auxiliary columns (the last specs)
    QStringList cellNames; // names of a row's cells, in cell order
    QString filter;
    QString paging;
    QString order;
    QString sums;
    QString date;
    QString period;
};

struct ResultsOptions
{
    bool pageInDatabase = false;
    bool postConditions = false;
    bool totals = true;
    int totalsPrecision = 9;
    // The precision of the post-calculations of the rows; -1: each column's decimals.
    int rowsPrecision = -1;
    // Every term sums only the records that lead to the rows, also when all rows are read.
    bool restrictTerms = false;
    // The second post-condition pass applies only conditions whose value is a number.
    bool numericPostCalcConditions = false;
    // The error of a period without exactly two parts.
    QString periodError;
    // The text log line of a failed field-link statement.
    QString fieldLinkLog = QStringLiteral("LoadListResultPC");
};

struct ResultsOutcome
{
    enum class Kind {
        Failed, // `error` is to be sent
        Empty,  // the object has no record (or nothing passes, for the results list)
        Rows
    };
    Kind kind = Kind::Failed;
    QString error;
    qlonglong total = 0; // records of the form's object
    qlonglong count = 0; // filtered records (results list) or rows answered
    int page = 1;
    QList<QStringList> rows; // the working table
    QList<int> answered;     // cell indexes answered, in cell order
    int idColumn = 0;
    int specCount = 0;
    QList<bool> plainSpecs; // per spec: a plain column
    QStringList sums;
    QStringList resultTotals;
    QStringList postTotals;

    // The seven-part piece (or the six-part empty piece).
    QString answerText() const;
};

class ResultsEngine
{
public:
    ResultsEngine(RequestHost *host, const ResultsRequest &request, const ResultsOptions &options);
    ~ResultsEngine();
    ResultsEngine(const ResultsEngine &) = delete;
    ResultsEngine &operator=(const ResultsEngine &) = delete;

    // recId is set as the stages decide (left alone when the run stops before the count).
    ResultsOutcome run(int &recId);

    // The results form (form type 2) a request's form id names; null when there is none.
    static const omFormRes *resultsForm(const RequestHost *host, const QString &formId);

private:
    enum class Pass { Page, Totals, Rows };
    struct Failure
    {
        QString text;
    };

    void plainColumns(const QString &alias, const SqlFragment &tail, int &recId);
    void pathColumns(QList<QStringList> &table, int idColumn, const QList<int> &specIndexes,
                     const QList<int> &targets);
    void resultColumns(QList<QStringList> &table, const QStringList &keys, int firstTarget,
                       Pass pass, QStringList *totals);
    struct RowKeys; // the record ids of the rows one resultColumns call gives every term
    void term(const omFormResResFieldCalc *term, int column, QList<QStringList> &table,
              RowKeys &keys, int target, Pass pass, double *total);
    SqlFragment reach(const omObject *object, const QString &name, int locationObject,
                      int locationField, const SqlFragment &comparison, Pass pass);
    void postConditionsOnResults();
    void postConditionsOnPostCalcs();
    void postCalculations(QList<QStringList> &table, const QStringList &names, bool finalPass,
                          QStringList *totals);
    // Drops the rows that fail keep; their record ids join the removed ids.
    void keepRows(const std::function<bool(const QStringList &)> &keep);
    void checkInvariants() const;

    int cellPosition(const QStringList &names, const QString &name, int width) const;
    QString wrongConditions(Pass pass) const;

    RequestHost *host;
    ResultsRequest request;
    ResultsOptions options;
    const omFormRes *form = nullptr;
    const omObject *source = nullptr;
    std::unique_ptr<ExportHelper> walk;
    int walkedObject = -1;
    const usefulFunctions *functions; // the process's instance; null: formulas have no value

    // The column plan.
    QList<bool> plain;
    QList<int> plainField;
    QList<QStringList> steps;
    int idColumn = 0;
    int width = 0;

    QList<QStringList> table;
    QStringList removed;
};
