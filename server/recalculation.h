#pragma once

// Recalculation of the stored computed fields of one object: calculated fields (type 24, a
// formula over fields of the record and of records reached through links) and period fields
// (type 25) bound to today's date. The nightly job uses it for every object whose values can
// change with the date.
//
// A run for one object has two steps, each rebuilding or using the plan held here:
//   prepareRecalc(objId)  the plan: the object's record ids, the field walk over its formula
//                         arguments (ExportHelper), the period formulas ("[~today]-[Start]") and
//                         the order of the calculated fields (a field comes after every
//                         calculated field of its own object that it names). False for an
//                         unknown object, a formula naming no walked field (monitor record),
//                         or no order within 100 passes (a cycle, or a calculated field of a
//                         linked object named).
//   doRecalcObj(objId)    every planned field in turn, one transaction each: per record the
//                         argument values are read (one statement for the record's own columns,
//                         one per step of each link path, each prepared once per field), the
//                         formula evaluated and the value written where the stored one differs
//                         (NULL included). A malformed column path fails the field before any
//                         record is read ("Wrong request format" to the monitor). A field that
//                         fails is rolled back whole and the next one still runs; a later field
//                         reads what earlier fields have committed.
//
// Invariants: the plan belongs to the object of the last prepareRecalc; `calcOrder` and
// `calcFields` never share an id; a field's transaction either commits every changed record or
// none, so a record holds its old or its new value whatever happens to the process. SQL text
// holds only table and column names made from ids of the loaded model; every value and record id
// is a bound parameter.
//
// Used in the project server's thread only, on the project database.

#include "model/exporthelper.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class RequestHost;
class omField;
class omObject;

class Recalculation
{
public:
    struct Host
    {
        // A monitor record with this event text.
        std::function<void(const QString &event)> monitor;
        // A line of the project's text log (written only when the log is on).
        std::function<void(const QString &line)> log;
    };

    // requests: the project's database and loaded model.
    Recalculation(const RequestHost &requests, Host host);

    bool prepareRecalc(int objId);
    // False when any planned field failed.
    bool doRecalcObj(int objId);

    // "f0" of every record of the object's table in the order the table gives; empty when the
    // statement fails.
    QList<int> recordIds(int objId);
    // The values of `recalcColumns` for one record, as text: the errors joined by "||:",
    // "||m;", then per column its entry index, "||," and its value, joined by "||:".
    QString readRecordValues(int objId, int recId);
    // One field in every record of the plan, reading `recalcColumns`; false when it was rolled
    // back.
    bool dbUpdateCalc(int objId, int fieldId);
    bool dbUpdatePeriod(int objId, const omField *field);
    // The `recalcColumns` entries of the walked paths named in names: per path its entry
    // index, "||," and its id path.
    QStringList columnsOf(const QStringList &names) const;

    // Texts for the monitor gathered by the plans (circular references met by the walk); the
    // nightly job empties them at its start and shows them at its end.
    const QStringList &errors() const { return recalcErrors; }
    void clearErrors() { recalcErrors.clear(); }

    // --- The plan (read by tests) ---------------------------------------------------------------
    const QList<int> &recordList() const { return recalcRecordIds; }
    const QList<int> &calculationOrder() const { return calcOrder; }
    const QList<const omField *> &plannedPeriodFields() const { return periodFields; }
    QString periodFormula(int fieldId) const { return periodFormulas.value(fieldId); }
    const ExportHelper &walk() const { return helper; }
    // The columns to read, each the entry index, "||," and the entry's id path.
    QStringList recalcColumns;
    // Argument name -> value (and field type, for calculated fields) of the record at hand.
    QHash<QString, QString> recalcValues;
    QHash<QString, int> recalcTypes;

private:
    // What every record of one field update needs, made once from `recalcColumns` before the
    // first record is read: the statements (prepared once, each record only binds and runs
    // them), the argument names in replacement order and today's text.
    struct ReadPlan
    {
        struct Column
        {
            int index = 0;       // the entry index in the walk
            int directSlot = -1; // >= 0: its column in `direct`
            // Else one statement per step of its link path; none for a step that reads no
            // record.
            QList<std::optional<QSqlQuery>> steps;
        };
        QList<Column> columns;
        // The record's own columns, then (with an own field) the updated field.
        std::optional<QSqlQuery> direct;
        int directCount = 0;
        bool hasOwn = false;
        std::optional<QSqlQuery> update;
        // (name, "[name]") of every argument, longest name first (then by name), so that "[A]"
        // cannot replace a part of "[AB]".
        QList<QPair<QString, QString>> replacements;
        QString today;
        QString dateFormat;
    };
    // One record as read for `recalcColumns`: (entry index, value) per column.
    using RecordRead = QList<QPair<int, QString>>;
    // False for a malformed entry of `recalcColumns` (a path without steps, a step that is not
    // two integers). ownFieldId >= 0: that field is read with the record's own columns and the
    // update of it is prepared.
    bool makePlan(int objId, int ownFieldId, bool calculated, ReadPlan *plan) const;
    // Reads the record; with an own field also that column of the record into *own.
    RecordRead readRecord(ReadPlan &plan, int recId, QVariant *own) const;
    // Fills recalcValues (and recalcTypes for calculated fields) from a record read.
    void takeValues(const ReadPlan &plan, const RecordRead &read, bool calculated);
    // The value of the field for the values in `recalcValues`; error set for a malformed
    // formula.
    QString evaluateCalcField(const ReadPlan &plan, int fieldId, int decimals, bool *error) const;
    QString evaluatePeriodField(const ReadPlan &plan, const omField *field, bool *error) const;
    bool placeWhenReady(const omField *field, bool firstPass, bool *unknown);
    bool updateField(int objId, const omField *field, bool calculated);
    // Debug builds: the invariants of the plan.
    void checkPlan() const;

    const RequestHost &requests;
    Host host;
    ExportHelper helper;
    QList<int> recalcRecordIds;
    QList<const omField *> calcFields;
    QList<const omField *> periodFields;
    QHash<int, QString> calcFormulas;
    QHash<int, QStringList> calcArguments;
    QList<int> calcOrder;
    QHash<QString, int> calcByName;
    QHash<int, QString> periodFormulas;
    QHash<int, QString> periodPaths;
    QStringList recalcErrors;
};
