#include "server/recalculation.h"

#include "core/clock.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "model/omcomputedfields.h"
#include "model/omobject.h"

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

QString dateFormat()
{
    const usefulFunctions *uf = usefulFunctions::instance();
    return uf && !uf->dateFormat.isEmpty() ? uf->dateFormat : QStringLiteral("dd.MM.yyyy");
}

QString todayText()
{
    return Clock::today().toString(dateFormat());
}

QString language()
{
    const Translator *t = Translator::instance();
    return t ? t->currentLanguage() : QStringLiteral("en");
}

// A stored value as a formula argument of the given type.
QString argumentValue(const QString &stored, int type, bool calculated)
{
    if (type == dateType) {
        if (stored.isEmpty() || stored == QLatin1String("0"))
            return QString();
        bool ok = false;
        const qint64 day = stored.toLongLong(&ok);
        return ok ? QDate::fromJulianDay(day).toString(dateFormat()) : QString();
    }
    if (calculated && type == timeType) {
        if (stored.isEmpty())
            return QStringLiteral("0");
        const QTime time = QTime::fromString(stored, QStringLiteral("HHmm"));
        return time.isValid() ? time.toString(QStringLiteral("HH:mm")) : QString();
    }
    if (calculated && type == numberType && stored.isEmpty())
        return QStringLiteral("0");
    return stored;
}

// "objId||+fieldId" as two ids; false for anything else.
bool parseStep(const QString &step, int *objectId, int *fieldId)
{
    const QStringList parts = step.split(QStringLiteral("||+"), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        return false;
    bool okObject = false;
    bool okField = false;
    *objectId = parts.at(0).toInt(&okObject);
    *fieldId = parts.at(1).toInt(&okField);
    return okObject && okField && *objectId > 0 && *fieldId >= 0;
}

} // namespace

Recalculation::Recalculation(Host host)
    : host(std::move(host))
    , helper([this](int objectId) { return this->host.objectById(objectId); })
{}

QList<int> Recalculation::recordIds(int objId)
{
    QList<int> ids;
    QSqlQuery q(host.database());
    if (!q.exec(QStringLiteral("SELECT f0 FROM t%1").arg(objId)))
        return ids;
    while (q.next())
        ids << q.value(0).toInt();
    return ids;
}

int Recalculation::argumentState(const QString &argument) const
{
    const int index = helper.indexOf(argument);
    if (index < 0)
        return -1;
    const omField *field = helper.pathFields.value(index);
    if (field && field->t == calcType)
        return calcByName.contains(argument) ? 1 : 0;
    return 1;
}

bool Recalculation::placeWhenReady(const omField *field, bool firstPass, bool *unknown)
{
    bool ready = true;
    for (const QString &argument : calcArguments.value(field->id)) {
        if (argument == todayToken)
            continue;
        const int state = argumentState(argument);
        if (state < 0) {
            host.monitor(Translator::tr(QStringLiteral("Recalculation failed: formula in field "
                                                       "%1 contains unknown argument %2"))
                             .arg(field->fullName(), argument));
            *unknown = true;
            return false;
        }
        // In the first pass a calculated argument always waits, placed or not.
        const int index = helper.indexOf(argument);
        if (state == 0 || (firstPass && helper.pathFields.value(index)->t == calcType))
            ready = false;
    }
    if (!ready)
        return false;
    calcOrder << field->id;
    calcByName.insert(field->fullName(), field->id);
    calcFields.removeOne(field);
    return true;
}

bool Recalculation::prepareRecalc(int objId)
{
    const omObject *object = host.objectById(objId);
    if (!object)
        return false;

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

    if (recalcRecordIds.isEmpty())
        return true;

    const QString objectName = object->fullName();
    for (const omField *field : object->fields)
        if (omField::isFormulaArgument(field->t))
            helper.collectFields(objId, objectName, field);
    recalcErrors << helper.errors;

    // Period fields: one side today, the other a date field of the object.
    for (const omField *field : QList<const omField *>(periodFields)) {
        const auto *period = dynamic_cast<const omPeriodField *>(field);
        QString side1;
        QString side2;
        QString other;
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
        const int otherId = other.toInt(&ok);
        for (int i = 0; ok && i < helper.count(); ++i) {
            if (helper.locations.value(i) == qMakePair(objId, otherId)) {
                const QString path = helper.pathNames.value(i);
                periodPaths.insert(field->id, path);
                (side1.isEmpty() ? side1 : side2) = path;
                break;
            }
        }
        if (!side1.isEmpty() && !side2.isEmpty())
            periodFormulas.insert(field->id, QStringLiteral("[%1]-[%2]").arg(side1, side2));
    }

    // Calculated fields: the first pass places those that name no calculated field.
    for (const omField *field : QList<const omField *>(calcFields)) {
        const auto *calc = dynamic_cast<const omCalcField *>(field);
        calcFormulas.insert(field->id, calc ? calc->fla : QString());
        calcArguments.insert(field->id, calc ? calc->getFormulaArguments() : QStringList());
        bool unknown = false;
        placeWhenReady(field, true, &unknown);
        if (unknown)
            return false;
    }
    checkPlan();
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
    return calcFields.isEmpty();
}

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
    for (int fieldId : QList<int>(calcOrder)) {
        const QStringList arguments = calcArguments.value(fieldId);
        recalcColumns.clear();
        for (int i = 0; i < helper.count(); ++i)
            if (arguments.contains(helper.pathNames.value(i)))
                recalcColumns << QStringLiteral("%1||,%2").arg(i).arg(helper.pathIds.value(i));
        if (!dbUpdateCalc(objId, fieldId))
            result = false;
    }
    for (const omField *field : QList<const omField *>(periodFields)) {
        const QString paths = periodPaths.value(field->id);
        recalcColumns.clear();
        for (int i = 0; i < helper.count(); ++i)
            if (!paths.isEmpty() && paths.contains(helper.pathNames.value(i)))
                recalcColumns << QStringLiteral("%1||,%2").arg(i).arg(helper.pathIds.value(i));
        if (!dbUpdatePeriod(objId, field))
            result = false;
    }
    return result;
}

QSqlQuery &Recalculation::statement(const QString &sql)
{
    auto it = statements.find(sql);
    if (it == statements.end()) {
        QSqlQuery q(host.database());
        q.setForwardOnly(true);
        q.prepare(sql);
        it = statements.insert(sql, q);
    }
    return it.value();
}

Recalculation::RecordRead Recalculation::readRecord(int objId, int recId, int ownFieldId,
                                                    QVariant *own)
{
    RecordRead read;
    struct Column
    {
        int index;
        QStringList steps;
    };
    QList<Column> columns;
    for (const QString &entry : qAsConst(recalcColumns)) {
        const QStringList parts = entry.split(QStringLiteral("||,"), Qt::SkipEmptyParts);
        if (parts.size() != 2)
            continue;
        const QStringList steps = parts.at(1).split(QStringLiteral("||."), Qt::SkipEmptyParts);
        if (steps.isEmpty()) {
            read.errors << wrongFormat;
            return read;
        }
        columns.append({parts.at(0).toInt(), steps});
    }

    // The record's own columns in one statement.
    QStringList direct;
    QList<int> directColumns;
    for (int c = 0; c < columns.size(); ++c) {
        int objectId = 0;
        int fieldId = 0;
        if (columns.at(c).steps.size() == 1 &&
            parseStep(columns.at(c).steps.first(), &objectId, &fieldId)) {
            direct << QStringLiteral("f%1").arg(fieldId);
            directColumns << c;
        }
    }
    QHash<int, QString> values;
    if (ownFieldId >= 0)
        direct << QStringLiteral("f%1").arg(ownFieldId);
    if (!direct.isEmpty()) {
        QSqlQuery &q = statement(QStringLiteral("SELECT %2 FROM t%1 WHERE f0=?")
                                     .arg(objId)
                                     .arg(direct.join(QStringLiteral(", "))));
        q.bindValue(0, recId);
        const bool found = q.exec() && q.next();
        for (int i = 0; i < directColumns.size(); ++i)
            values.insert(directColumns.at(i), found ? q.value(i).toString() : QString());
        if (own)
            *own = found && ownFieldId >= 0 ? q.value(direct.size() - 1) : QVariant();
        q.finish();
    }

    // Link paths, step by step from the record.
    for (int c = 0; c < columns.size(); ++c) {
        if (directColumns.contains(c))
            continue;
        const QStringList &steps = columns.at(c).steps;
        int current = recId;
        QString value;
        for (int s = 0; s < steps.size(); ++s) {
            int objectId = 0;
            int fieldId = 0;
            if (!parseStep(steps.at(s), &objectId, &fieldId)) {
                read.errors << wrongFormat;
                read.values.clear();
                return read;
            }
            QSqlQuery &q = statement(
                QStringLiteral("SELECT f%2 FROM t%1 WHERE f0=?").arg(objectId).arg(fieldId));
            q.bindValue(0, current);
            const bool found = q.exec() && q.next();
            value = found ? q.value(0).toString() : QString();
            q.finish();
            current = found ? value.toInt() : 0;
        }
        values.insert(c, value);
    }

    for (int c = 0; c < columns.size(); ++c)
        read.values.append({columns.at(c).index, values.value(c)});
    return read;
}

QString Recalculation::readRecordValues(int objId, int recId)
{
    const RecordRead read = readRecord(objId, recId);
    QStringList data;
    for (const auto &value : read.values)
        data << QStringLiteral("%1||,%2").arg(value.first).arg(value.second);
    statements.clear();
    return read.errors.join(QStringLiteral("||:")) + QStringLiteral("||m;") +
           data.join(QStringLiteral("||:"));
}

void Recalculation::takeValues(const RecordRead &read, bool calculated)
{
    recalcValues.clear();
    recalcTypes.clear();
    if (calculated)
        recalcValues.insert(todayToken, todayText());
    for (const auto &item : read.values) {
        const omField *field = helper.pathFields.value(item.first);
        if (!field)
            continue;
        const QString name = helper.pathNames.value(item.first);
        recalcValues.insert(name, argumentValue(item.second, field->t, calculated));
        if (calculated)
            recalcTypes.insert(name, field->t);
    }
}

QStringList Recalculation::replacementOrder() const
{
    QStringList names = recalcValues.keys();
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    return names;
}

QString Recalculation::evaluateCalcField(int fieldId, int decimals, bool *error) const
{
    QString formula = calcFormulas.value(fieldId);
    if (formula.isEmpty())
        return QString();
    for (auto it = recalcValues.cbegin(); it != recalcValues.cend(); ++it) {
        const int type = recalcTypes.value(it.key(), -1);
        if (it.value().isEmpty() && (type == dateType || type == timeType))
            return QString();
    }
    for (const QString &name : replacementOrder())
        formula.replace(QStringLiteral("[%1]").arg(name), recalcValues.value(name));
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

QString Recalculation::evaluatePeriodField(const omField *field, bool *error) const
{
    QString formula = field ? periodFormulas.value(field->id) : QString();
    for (const QString &name : replacementOrder()) {
        const QString bracketed = QStringLiteral("[%1]").arg(name);
        if (!formula.contains(bracketed))
            continue;
        const QString value = recalcValues.value(name);
        if (value.isEmpty())
            return QString();
        formula.replace(bracketed, value);
    }
    formula.replace(QStringLiteral("[%1]").arg(todayToken), todayText());
    const auto *period = dynamic_cast<const omPeriodField *>(field);
    const usefulFunctions *uf = usefulFunctions::instance();
    if (!uf || !period) {
        *error = true;
        return QString();
    }
    bool failed = false;
    const QString value =
        uf->dateDifference(language(), formula, period->perd, period->neg, failed);
    if (failed)
        *error = true;
    return value;
}

bool Recalculation::dbUpdateCalc(int objId, int fieldId)
{
    host.log(QStringLiteral("dbUpdateCalc %1 %2").arg(objId).arg(fieldId));
    const omObject *object = host.objectById(objId);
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

bool Recalculation::updateField(int objId, const omField *field, bool calculated)
{
    const auto *calc = dynamic_cast<const omCalcField *>(field);
    const int decimals = calc ? calc->dec : 9;
    QSqlDatabase db = host.database();
    statements.clear();
    if (!db.transaction()) {
        host.log(
            QStringLiteral("recalc: cannot begin a transaction: %1").arg(db.lastError().text()));
        return false;
    }
    auto rollBack = [&] {
        statements.clear();
        db.rollback();
        return false;
    };
    const QString update = QStringLiteral("UPDATE t%1 SET f%2=? WHERE f0=? AND f%2 IS NOT ?")
                               .arg(objId)
                               .arg(field->id);
    bool last = false;
    for (int recId : qAsConst(recalcRecordIds)) {
        QVariant stored;
        const RecordRead read = readRecord(objId, recId, field->id, &stored);
        if (!read.errors.isEmpty()) {
            rollBack();
            host.monitor(read.errors.join(QStringLiteral("||:")));
            return false;
        }
        takeValues(read, calculated);
        bool error = false;
        QString value = calculated ? evaluateCalcField(field->id, decimals, &error)
                                   : evaluatePeriodField(field, &error);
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
        QSqlQuery &q = statement(update);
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
    statements.clear();
    if (!last)
        return rollBack();
    if (!db.commit())
        return rollBack();
    return true;
}
