/*
 * Rewrites the stored text of an object's computed fields in every record, in an order where a
 * formula's own inputs are already up to date. prepareRecalc gathers record ids, formulas and
 * argument paths and orders the calculated fields; doRecalcObj then takes one field at a time,
 * sets recalcColumns for it and hands it to updateField. There makePlan prepares the SQL once, and
 * each record passes through readRecord, takeValues, an evaluate method and, where needed, an
 * UPDATE. recalcColumns, recalcValues and recalcTypes are shared working state of the field and
 * record at hand, so two updates must not be interleaved.
 */
#include "server/recalculation.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "model/omcomputedfields.h"
#include "model/omobject.h"
#include "requests/displayvalues.h"
#include "requests/linkpaths.h"
#include "requests/requesthost.h"

#include <QSet>
#include <QSqlError>
#include <QVariant>

#include <algorithm>

namespace {

constexpr int numberType = 2;
constexpr int dateType = 3;
constexpr int timeType = 5;
constexpr int calcType = 24;
constexpr int periodType = 25;
constexpr int maxPasses = 100;

const QString todayToken = QStringLiteral("~today");
const QString wrongFormat = QStringLiteral("Wrong request format");

// A stored value as a formula argument of the given type.
QString argumentValue(const QString &stored, int type, bool calculated, const QString &dateFormat)
{
    // Dates are stored as Julian day numbers: with the format "dd.MM.yyyy" the text "2451545"
    // becomes "01.01.2000". An empty text, "0" and anything that is not a number give an empty
    // argument, which makes both evaluate methods return an empty result.
    if (type == dateType) {
        if (stored.isEmpty() || stored == QLatin1String("0"))
            return QString();
        bool ok = false;
        const qint64 day = stored.toLongLong(&ok);
        return ok ? QDate::fromJulianDay(day).toString(dateFormat) : QString();
    }
    // Times are stored as four digits, so "0930" becomes "09:30". An empty time turns into "0" and
    // still takes part in the formula, while a text that is no valid time becomes empty and ends
    // the evaluation in evaluateCalcField.
    if (calculated && type == timeType) {
        if (stored.isEmpty())
            return QStringLiteral("0");
        const QTime time = QTime::fromString(stored, QStringLiteral("HHmm"));
        return time.isValid() ? time.toString(QStringLiteral("HH:mm")) : QString();
    }
    // An empty number counts as zero in a calculated field, because replacing its name with
    // nothing would leave an operator without an operand. Other types keep their stored text.
    if (calculated && type == numberType && stored.isEmpty())
        return QStringLiteral("0");
    return stored;
}

} // namespace

// The helper keeps a function that looks up objects through the member reference when it is
// called, so the RequestHost must outlive this object.
Recalculation::Recalculation(const RequestHost &requests, Host host)
    : requests(requests)
    , host(std::move(host))
    , helper([this](int objectId) { return this->requests.objectById(objectId); })
{}

// The ids are read completely before any field is updated, so updateField walks a list in memory
// and not an open cursor over the table it is changing.
QList<int> Recalculation::recordIds(int objId)
{
    QList<int> ids;
    QSqlQuery q(requests.database());
    if (!q.exec(QStringLiteral("SELECT f0 FROM t%1").arg(objId)))
        return ids;
    while (q.next())
        ids << q.value(0).toInt();
    return ids;
}

// Appends the field to calcOrder if all its arguments are available. A false result has two
// meanings: with *unknown set the formula names something the walk did not find and can never be
// placed, otherwise the field only has to wait for a later pass.
bool Recalculation::placeWhenReady(const omField *field, bool firstPass, bool *unknown)
{
    bool ready = true;
    for (const QString &argument : calcArguments.value(field->id)) {
        if (argument == todayToken)
            continue;
        const int index = helper.indexOf(argument);
        if (index < 0) {
            host.monitor(Translator::tr(QStringLiteral("Recalculation failed: formula in field "
                                                       "%1 contains unknown argument %2"))
                             .arg(field->fullName(), argument));
            *unknown = true;
            return false;
        }
        // A calculated argument waits until it is placed, and in the first pass always.
        const omField *argumentField = helper.pathFields.value(index);
        // calcByName holds only fields placed so far, so a calculated argument found there has an
        // earlier position in calcOrder. An argument that is not a calculated field never delays
        // the placing.
        if (argumentField && argumentField->t == calcType &&
            (firstPass || !calcByName.contains(argument)))
            ready = false;
    }
    if (!ready)
        return false;
    // These three containers change together: checkPlan requires that a placed id is in calcOrder
    // and no longer in calcFields, and later fields find it by its full name in calcByName.
    calcOrder << field->id;
    calcByName.insert(field->fullName(), field->id);
    calcFields.removeOne(field);
    return true;
}

bool Recalculation::prepareRecalc(int objId)
{
    const omObject *object = requests.objectById(objId);
    if (!object)
        return false;

    // Everything from the previous object is replaced or cleared before the first return that
    // reports success, because doRecalcObj reads these containers without knowing which object
    // they were filled for. An unknown object returns earlier and leaves the old plan in place.
    recalcRecordIds = recordIds(objId);
    calcFields.clear();
    periodFields.clear();
    for (const omField *field : object->fields) {
        if (field->t == calcType)
            calcFields << field;
        else if (field->t == periodType)
            periodFields << field;
    }
    calcFormulas.clear();
    calcArguments.clear();
    calcOrder.clear();
    calcByName.clear();
    periodFormulas.clear();
    periodPaths.clear();
    recalcColumns.clear();
    recalcValues.clear();
    recalcTypes.clear();
    helper.clear();

    // Without records there is nothing to evaluate, so the walk and the ordering are left out and
    // calcOrder stays empty.
    if (recalcRecordIds.isEmpty())
        return true;

    const QString objectName = object->fullName();
    // The walk must be complete before the formulas are looked at: both the period fields and
    // placeWhenReady find their arguments by searching the helper's entries.
    for (const omField *field : object->fields)
        if (omField::isFormulaArgument(field->t))
            helper.collectFields(objId, objectName, field);
    // The errors are added to those of earlier objects and are not cleared here, since they are
    // collected over several plans until clearErrors is called.
    recalcErrors << helper.errors;

    // Period fields: one side today, the other a date field of the object.
    for (const omField *field : QList<const omField *>(periodFields)) {
        // The loop runs over a copy of the list because fields that are not bound to today are
        // removed from periodFields on the way.
        const auto *period = dynamic_cast<const omPeriodField *>(field);
        QString side1;
        QString side2;
        QString other;
        // Exactly one side is filled here and the other stays empty until its path is found. The
        // empty side later shows where the path belongs, so the order of the subtraction is kept:
        // df1 is always on the left. If both sides are today, the first branch takes the field and
        // the token fails the number conversion below.
        if (period && period->df1 == todayToken) {
            side1 = todayToken;
            other = period->df2;
        } else if (period && period->df2 == todayToken) {
            side2 = todayToken;
            other = period->df1;
        } else {
            periodFields.removeOne(field);
            continue;
        }
        bool ok = false;
        // The other side is a field id in text form. Only an entry located at this object with
        // this id matches, so a field with the same id in another object is not taken by mistake.
        const int otherId = other.toInt(&ok);
        for (int i = 0; ok && i < helper.count(); ++i) {
            if (helper.locations.value(i) == qMakePair(objId, otherId)) {
                const QString path = helper.pathNames.value(i);
                periodPaths.insert(field->id, path);
                (side1.isEmpty() ? side1 : side2) = path;
                break;
            }
        }
        // A formula is made only when both sides are known. With df1 today and df2 a field whose
        // path is "Start" this gives "[~today]-[Start]"; with the sides exchanged it gives
        // "[Start]-[~today]".
        if (!side1.isEmpty() && !side2.isEmpty())
            periodFormulas.insert(field->id, QStringLiteral("[%1]-[%2]").arg(side1, side2));
    }

    // Calculated fields: the first pass places those that name no calculated field.
    for (const omField *field : QList<const omField *>(calcFields)) {
        const auto *calc = dynamic_cast<const omCalcField *>(field);
        // Formula and arguments are stored before the field is placed, because placeWhenReady
        // reads calcArguments by the field's id. A field that is not an omCalcField gets an empty
        // formula and no arguments, so it is placed at once and evaluates to an empty text.
        calcFormulas.insert(field->id, calc ? calc->fla : QString());
        calcArguments.insert(field->id, calc ? calc->getFormulaArguments() : QStringList());
        bool unknown = false;
        placeWhenReady(field, true, &unknown);
        if (unknown)
            return false;
    }
    checkPlan();
    // Each pass places the fields whose inputs were placed before them, in this pass or an earlier
    // one. If A names B, B names C, and C names only a plain field, in that list order, the first
    // loop places C, pass 0 places B after A had to wait, and pass 1 places A. Fields that name
    // each other are never placed, so the bound ends the loop.
    for (int pass = 0; pass < maxPasses; ++pass) {
        if (calcFields.isEmpty())
            return true;
        for (const omField *field : QList<const omField *>(calcFields)) {
            bool unknown = false;
            placeWhenReady(field, false, &unknown);
            if (unknown)
                return false;
        }
    }
    // Needed for a last field placed in the final pass, after which the check at the top of the
    // loop is not reached again.
    return calcFields.isEmpty();
}

// Called between building and using the plan, and active only in debug builds. It changes nothing,
// so a release build behaves the same without it.
void Recalculation::checkPlan() const
{
#ifndef QT_NO_DEBUG
    for (const omField *field : calcFields)
        Q_ASSERT(!calcOrder.contains(field->id));
    for (int id : calcByName)
        Q_ASSERT(calcOrder.contains(id));
    for (auto it = periodFormulas.cbegin(); it != periodFormulas.cend(); ++it)
        Q_ASSERT(periodPaths.contains(it.key()));
#endif
}

bool Recalculation::doRecalcObj(int objId)
{
    checkPlan();
    host.log(QStringLiteral("doRecalcObj %1").arg(objId));
    bool result = true;
    // The order matters across fields: each one is committed before the next is read, so a formula
    // that names an earlier calculated field gets its new value from the database. A failed field
    // makes the result false but does not keep the later ones from running.
    for (int fieldId : QList<int>(calcOrder)) {
        // recalcColumns has to be set before the update call, because makePlan reads the columns
        // from the member and not from a parameter.
        recalcColumns = columnsOf(calcArguments.value(fieldId));
        if (!dbUpdateCalc(objId, fieldId))
            result = false;
    }
    for (const omField *field : QList<const omField *>(periodFields)) {
        const QString path = periodPaths.value(field->id);
        recalcColumns = path.isEmpty() ? QStringList() : columnsOf({path});
        if (!dbUpdatePeriod(objId, field))
            result = false;
    }
    return result;
}

// The entries come out in the order of the walk, not of the names, and a name without a walked
// path, such as the today token, simply adds nothing. The index in front leads back to the
// helper's entry after the value has been read.
QStringList Recalculation::columnsOf(const QStringList &names) const
{
    QStringList columns;
    for (int i = 0; i < helper.count(); ++i)
        if (names.contains(helper.pathNames.value(i)))
            columns << QString::number(i) + Str::sepColumn() + helper.pathIds.value(i);
    return columns;
}

// Turns recalcColumns into prepared statements. Columns of the record itself share one SELECT,
// while each step of a link path gets a statement of its own. A false result may leave *plan
// partly filled, so the caller must not read records with it.
bool Recalculation::makePlan(int objId, int ownFieldId, bool calculated, ReadPlan *plan) const
{
    const QSqlDatabase db = requests.database();
    auto prepared = [&db](const QString &sql) {
        std::optional<QSqlQuery> q(db);
        q->setForwardOnly(true);
        q->prepare(sql);
        return q;
    };
    QStringList direct;
    QSet<QString> names;
    // Only calculated fields get today through the replacement list, with the value put in by
    // takeValues. A period field has its token replaced separately, after its date argument.
    if (calculated)
        names.insert(todayToken);
    for (const QString &entry : recalcColumns) {
        const QStringList parts = entry.split(Str::sepColumn(), Qt::SkipEmptyParts);
        if (parts.size() != 2)
            continue;
        const QStringList steps = parts.at(1).split(Str::sepDot(), Qt::SkipEmptyParts);
        QList<LinkPath::Step> path;
        if (steps.isEmpty() ||
            LinkPath::parse(&requests, steps, Str::sepPlus(), true, &path) != LinkPath::Parse::Ok)
            return false;
        ReadPlan::Column column;
        column.index = parts.at(0).toInt();
        // A single step on the object itself needs no link to follow. Its slot is the position in
        // the shared SELECT, so two such columns get slots 0 and 1 and readRecord takes them from
        // q.value(0) and q.value(1).
        if (path.size() == 1 && path.first().object && path.first().object->id == objId) {
            column.directSlot = direct.size();
            direct << QStringLiteral("f%1").arg(path.first().fieldId);
        } else {
            // A step the model does not hold reads no record.
            for (const LinkPath::Step &step : qAsConst(path))
                column.steps << (step.object ? prepared(QStringLiteral("SELECT f%2 FROM t%1 "
                                                                       "WHERE f0=?")
                                                            .arg(step.object->id)
                                                            .arg(step.fieldId))
                                             : std::nullopt);
        }
        plan->columns << column;
        if (helper.pathFields.value(column.index))
            names.insert(helper.pathNames.value(column.index));
    }
    plan->directCount = direct.size();
    // The updated field is appended after the direct columns, so its position in the result is
    // always directCount. With two direct columns the own value is therefore at index 2.
    plan->hasOwn = ownFieldId >= 0;
    if (plan->hasOwn) {
        direct << QStringLiteral("f%1").arg(ownFieldId);
        // IS NOT also compares NULL, where an ordinary inequality would yield NULL and leave the
        // row alone. A record that never had a value is thus written, and a row that already holds
        // the value is not touched.
        plan->update = prepared(QStringLiteral("UPDATE t%1 SET f%2=? WHERE f0=? AND f%2 IS NOT ?")
                                    .arg(objId)
                                    .arg(ownFieldId));
    }
    if (!direct.isEmpty())
        plan->direct = prepared(QStringLiteral("SELECT %2 FROM t%1 WHERE f0=?")
                                    .arg(objId)
                                    .arg(direct.join(QStringLiteral(", "))));

    QStringList sorted(names.cbegin(), names.cend());
    // Longer names come first and equal lengths are ordered by text, which makes the replacement
    // order the same on every run although the names come from a hash set. The names A, C and AB
    // become AB, A, C.
    std::sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    for (const QString &name : qAsConst(sorted))
        plan->replacements.append({name, QLatin1Char('[') + name + QLatin1Char(']')});
    // The format and today's date are taken once per field, so all records of the field are
    // calculated for the same day even if midnight passes during the loop.
    plan->dateFormat = DisplayValues::dateFormat();
    plan->today = Clock::today().toString(plan->dateFormat);
    return true;
}

// Runs the prepared statements for one record and returns a value for every column of the plan. A
// missing record or a failed statement gives empty texts, not an error, and then *own is an
// invalid QVariant.
Recalculation::RecordRead Recalculation::readRecord(ReadPlan &plan, int recId, QVariant *own) const
{
    QStringList directValues;
    if (plan.direct) {
        QSqlQuery &q = *plan.direct;
        q.bindValue(0, recId);
        const bool found = q.exec() && q.next();
        for (int i = 0; i < plan.directCount; ++i)
            directValues << (found ? q.value(i).toString() : QString());
        if (own)
            *own = found && plan.hasOwn ? q.value(plan.directCount) : QVariant();
        // Finishing releases the read cursor but keeps the statement prepared, so the record can
        // be updated next and the statement bound again for the following one.
        q.finish();
    } else if (own) {
        *own = QVariant();
    }

    RecordRead read;
    for (ReadPlan::Column &column : plan.columns) {
        if (column.directSlot >= 0) {
            read.append({column.index, directValues.value(column.directSlot)});
            continue;
        }
        // The link path, step by step from the record.
        int current = recId;
        // Each step's value is the record id for the next step. From record 7 the first statement
        // may read "12", and the second then reads its column in record 12. A step that finds
        // nothing sets the id to 0 and clears the value, so no text of an earlier step is returned
        // as the result.
        QString value;
        for (std::optional<QSqlQuery> &q : column.steps) {
            bool found = false;
            value.clear();
            if (q) {
                q->bindValue(0, current);
                found = q->exec() && q->next();
                if (found)
                    value = q->value(0).toString();
                q->finish();
            }
            current = found ? value.toInt() : 0;
        }
        read.append({column.index, value});
    }
    return read;
}

QString Recalculation::readRecordValues(int objId, int recId)
{
    ReadPlan plan;
    // No own field is requested, so neither the UPDATE nor the extra column is prepared and this
    // call only reads.
    if (!makePlan(objId, -1, false, &plan))
        return wrongFormat + Str::sepM();
    QStringList data;
    for (const auto &value : readRecord(plan, recId, nullptr))
        data << QString::number(value.first) + Str::sepColumn() + value.second;
    return Str::sepM() + data.join(Str::sepRow());
}

void Recalculation::takeValues(const ReadPlan &plan, const RecordRead &read, bool calculated)
{
    // Both tables are emptied for each record; otherwise a name without a value in this record
    // would keep the one of the record before.
    recalcValues.clear();
    recalcTypes.clear();
    if (calculated)
        recalcValues.insert(todayToken, plan.today);
    for (const auto &item : read) {
        const omField *field = helper.pathFields.value(item.first);
        if (!field)
            continue;
        const QString name = helper.pathNames.value(item.first);
        recalcValues.insert(name,
                            argumentValue(item.second, field->t, calculated, plan.dateFormat));
        if (calculated)
            recalcTypes.insert(name, field->t);
    }
}

QString Recalculation::evaluateCalcField(const ReadPlan &plan, int fieldId, int decimals,
                                         bool *error) const
{
    QString formula = calcFormulas.value(fieldId);
    if (formula.isEmpty())
        return QString();
    // A date or time without a usable value makes the whole result empty instead of an error. The
    // today token has no entry in recalcTypes and gets -1 here, so it is not tested.
    for (auto it = recalcValues.cbegin(); it != recalcValues.cend(); ++it) {
        const int type = recalcTypes.value(it.key(), -1);
        if (it.value().isEmpty() && (type == dateType || type == timeType))
            return QString();
    }
    for (const auto &name : plan.replacements)
        formula.replace(name.second, recalcValues.value(name.first));
    const usefulFunctions *uf = usefulFunctions::instance();
    if (!uf) {
        *error = true;
        return QString();
    }
    bool failed = false;
    const QString value = uf->calculate(formula, decimals, failed);
    if (failed)
        *error = true;
    return value;
}

QString Recalculation::evaluatePeriodField(const ReadPlan &plan, const omField *field,
                                           bool *error) const
{
    QString formula = field ? periodFormulas.value(field->id) : QString();
    for (const auto &name : plan.replacements) {
        // Names the formula does not hold are passed over before their value is tested, so only an
        // empty argument that is really used makes the result empty.
        if (!formula.contains(name.second))
            continue;
        const QString value = recalcValues.value(name.first);
        if (value.isEmpty())
            return QString();
        formula.replace(name.second, value);
    }
    // The token is not among the replacements of a period field and is filled in here. By now both
    // sides are dates in plan.dateFormat, which is the form handed to dateDifference.
    formula.replace(QLatin1Char('[') + todayToken + QLatin1Char(']'), plan.today);
    const auto *period = dynamic_cast<const omPeriodField *>(field);
    const usefulFunctions *uf = usefulFunctions::instance();
    if (!uf || !period) {
        *error = true;
        return QString();
    }
    bool failed = false;
    // An empty language is the translator's current one.
    const QString value = uf->dateDifference(QString(), formula, period->perd, period->neg, failed);
    if (failed)
        *error = true;
    return value;
}

// Resolves the id to the loaded field before any transaction is opened. The caller must have set
// recalcColumns to the field's arguments.
bool Recalculation::dbUpdateCalc(int objId, int fieldId)
{
    host.log(QStringLiteral("dbUpdateCalc %1 %2").arg(objId).arg(fieldId));
    const omObject *object = requests.objectById(objId);
    const omField *field = object ? omObject::getField(object, fieldId) : nullptr;
    if (!field) {
        // Without its field the values cannot be written; nothing is touched.
        return false;
    }
    return updateField(objId, field, true);
}

bool Recalculation::dbUpdatePeriod(int objId, const omField *field)
{
    if (!field)
        return false;
    return updateField(objId, field, false);
}

// The shared body of both update kinds. It reads, evaluates and writes record by record within one
// transaction, and the flag chooses the way arguments are converted and the evaluate method.
bool Recalculation::updateField(int objId, const omField *field, bool calculated)
{
    const auto *calc = dynamic_cast<const omCalcField *>(field);
    const int decimals = calc ? calc->dec : 9;
    QSqlDatabase db = requests.database();
    if (!db.transaction()) {
        host.log(
            QStringLiteral("recalc: cannot begin a transaction: %1").arg(db.lastError().text()));
        return false;
    }
    ReadPlan plan;
    // The statements end before the transaction does.
    auto rollBack = [&] {
        // Replacing the plan destroys its queries, so no statement is still open when the
        // transaction is rolled back.
        plan = ReadPlan();
        db.rollback();
        return false;
    };
    if (!makePlan(objId, field->id, calculated, &plan)) {
        rollBack();
        // Reported as the first record's read would: nothing is written.
        if (!recalcRecordIds.isEmpty())
            host.monitor(wrongFormat);
        return false;
    }
    // Set once a record holds its value, whether it was written now or was already right. If it is
    // still false after the loop there is nothing to commit.
    bool last = false;
    for (int recId : qAsConst(recalcRecordIds)) {
        QVariant stored;
        takeValues(plan, readRecord(plan, recId, &stored), calculated);
        bool error = false;
        QString value = calculated ? evaluateCalcField(plan, field->id, decimals, &error)
                                   : evaluatePeriodField(plan, field, &error);
        // An empty value is stored as the empty text, never as NULL.
        if (value.isNull())
            value = QLatin1String("");
        if (error) {
            if (calculated) {
                host.log(
                    QStringLiteral("errInFormula %1 %2 %3").arg(objId).arg(field->id).arg(value));
                return rollBack();
            }
            break;
        }
        // A record whose stored text already is the value needs no statement.
        if (!stored.isNull() && stored.type() == QVariant::String && stored.toString() == value) {
            last = true;
            continue;
        }
        QSqlQuery &q = *plan.update;
        // The binding order follows the placeholders: the new value, the record id, and the value
        // again for the comparison.
        q.bindValue(0, value);
        q.bindValue(1, recId);
        q.bindValue(2, value);
        if (!q.exec()) {
            host.log(QStringLiteral("recalc: update of t%1.f%2 failed: %3")
                         .arg(objId)
                         .arg(field->id)
                         .arg(q.lastError().text()));
            return rollBack();
        }
        last = true;
    }
    // The queries must be gone before the commit for the same reason as in rollBack. From here on
    // the plan is empty and cannot read further records.
    plan = ReadPlan();
    if (!last)
        return rollBack();
    if (!db.commit())
        return rollBack();
    return true;
}
