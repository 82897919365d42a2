// The record writes of a batch: insert (9), edit (10), deletion of records (11), deletion of one
// record (24) and field updates (40), with the change notification of 9, 10 and 11.
//
// Names in statements come only from the loaded model or from integers parsed here: the
// command's table must be the table of a loaded object or link object (another is answered as a
// write that failed, and none runs), columns are "f" and parsed ids, and every value and record
// id is bound. Each write of 9, 10, 11 and 24 runs in one transaction together with its link
// updates and back-link clearings, so a command is applied wholly or not at all, also when the
// process dies in the middle.

#include "requests/germ.h"

#include "core/clock.h"
#include "core/constants.h"
#include "core/logger.h"
#include "core/translator.h"
#include "core/usefulfunctions.h"
#include "model/omnumberfield.h"
#include "model/omobject.h"
#include "requests/autonumber.h"
#include "requests/changenotify.h"
#include "requests/errortext.h"
#include "requests/hiddenvalues.h"
#include "requests/requesthost.h"

#include <QDir>
#include <QMap>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// Digits only, at most nine (an int), no sign or blank.
bool parseId(const QString &text, int *value)
{
    if (text.isEmpty() || text.size() > 9)
        return false;
    for (const QChar c : text) {
        if (c.unicode() < '0' || c.unicode() > '9')
            return false;
    }
    *value = text.toInt();
    return true;
}

// "a" or "a_b" of two ids, written back from the parsed numbers.
bool parseIdPair(const QString &text, QString *name)
{
    const int underscore = text.indexOf(QLatin1Char('_'));
    int a = 0;
    int b = 0;
    if (underscore < 0) {
        if (!parseId(text, &a))
            return false;
        *name = QString::number(a);
        return true;
    }
    if (!parseId(text.left(underscore), &a) || !parseId(text.mid(underscore + 1), &b))
        return false;
    *name = QStringLiteral("%1_%2").arg(a).arg(b);
    return true;
}

// "t5" or "t1_2" as a table name; the canonical text in *table.
bool parseTable(const QString &text, QString *table)
{
    QString ids;
    if (!text.startsWith(QLatin1Char('t')) || !parseIdPair(text.mid(1), &ids))
        return false;
    *table = QLatin1Char('t') + ids;
    return true;
}

// The loaded object or link object whose table is the canonical name.
const omObject *tableOwner(const RequestHost *host, const QString &table)
{
    for (const omObject *object : host->loadedObjects()) {
        if (object && object->tableName() == table)
            return object;
    }
    return nullptr;
}

// A column of the object: "f" and the id of one of its fields (not f0).
bool acceptFieldColumn(const omObject *object, const QString &fieldId, QString *column)
{
    int id = 0;
    if (!object || !parseId(fieldId, &id) || !omObject::getField(object, id))
        return false;
    *column = QStringLiteral("f%1").arg(id);
    return true;
}

struct Item
{
    QString fieldId;
    QString value;
};

// "id||,value" items joined by "||:"; only items of exactly two parts count.
QList<Item> valueItems(const QString &text, Qt::SplitBehavior emptyItems)
{
    QList<Item> items;
    const QStringList list = text.split(Str::sepRow(), emptyItems);
    for (const QString &entry : list) {
        const QStringList parts = entry.split(Str::sepColumn(), Qt::KeepEmptyParts);
        if (parts.size() == 2)
            items.append({parts.at(0), parts.at(1)});
    }
    return items;
}

QString markers(int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QStringLiteral("?");
    return list.join(QStringLiteral(", "));
}

} // namespace

// --- Insert (9) ---------------------------------------------------------------------------------

QString Germ::AddRecord(const QStringList &fields)
{
    const int code = 9;
    if (fields.size() < 5) {
        sendError(code, ErrorText::wrongRequestFormat());
        return QString();
    }
    const QList<Item> items = valueItems(fields.at(2), Qt::SkipEmptyParts);
    QString table;
    QStringList columns;
    bool wellFormed = parseTable(fields.at(1), &table);
    for (const Item &item : items) {
        QString id;
        wellFormed = wellFormed && parseIdPair(item.fieldId, &id);
        columns << QStringLiteral("f") + id;
    }
    if (!wellFormed) {
        sendError(code, ErrorText::wrongRequestFormat());
        return QString();
    }
    const omObject *object = host->objectById(objId);
    if (!object) {
        sendError(code, ErrorText::objectNotFound());
        return QString();
    }
    // Autonumber field id -> its group field id (-1: none).
    QMap<int, int> autoNumbers;
    for (omField *field : omObject::getFieldsByType(object, 2)) {
        const auto *number = dynamic_cast<const omNumberField *>(field);
        if (number && number->ni == 1)
            autoNumbers.insert(number->id, number->max_dep);
    }
    if (!host->databaseLoaded()) {
        sendError(code, ErrorText::errorAccessingDatabase());
        return QString();
    }
    // A table no loaded object owns is answered as the failed insert into it, without one.
    if (!tableOwner(host, table)) {
        sendError(code, ErrorText::dataWriteError());
        return QString();
    }
    const QList<int> groupIds = autoNumbers.values();
    QHash<int, QString> proposed;
    for (const Item &item : items) {
        int id = 0;
        if (parseId(item.fieldId, &id) && (autoNumbers.contains(id) || groupIds.contains(id)))
            proposed.insert(id, item.value);
    }
    QStringList corrections;
    for (auto it = autoNumbers.constBegin(); it != autoNumbers.constEnd(); ++it) {
        const QString number = proposed.value(it.key());
        const QString group = it.value() == -1 ? QString() : proposed.value(it.value());
        const QString next = nextAutoNumber(table, it.key(), number, it.value(), group);
        if (next != number)
            corrections << QString::number(it.key()) + Str::sepDot() + next;
    }
    if (!corrections.isEmpty())
        return corrections.join(Str::sepColumn());

    QSqlDatabase db = host->database();
    if (!db.transaction()) {
        sendError(code, ErrorText::databaseOperationFailed());
        return QString();
    }
    const QString statement =
        columns.isEmpty()
            ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(table)
            : host->statementHead(Str::keySI())
                  .arg(table, columns.join(QStringLiteral(", ")), markers(columns.size()));
    QSqlQuery q(db);
    bool ok = q.prepare(statement);
    for (const Item &item : items)
        q.addBindValue(item.value);
    if (!ok || !q.exec()) {
        if (ok)
            host->databaseFailed(true);
        q.finish();
        db.rollback();
        sendError(code, ErrorText::dataWriteError());
        return QString();
    }
    int newId = -1;
    ok = q.exec(QStringLiteral("SELECT last_insert_rowid()")) && q.next();
    if (ok)
        newId = q.value(0).toInt();
    q.finish();
    if (ok)
        runLinkUpdates(fields.at(3), newId, false);
    if (!ok || !db.commit()) {
        host->databaseFailed(true);
        if (host->logEnabled()) {
            Logger::write(projectName, statement);
            Logger::write(projectName, db.lastError().text());
        }
        db.rollback();
        sendError(code, ErrorText::databaseOperationFailed());
        return QString();
    }
    host->databaseWritten();
    notifyChange(code, fields.at(4));
    host->UpdateEmailNotifRecords(objId);
    host->logAction(clientId, isInet, code, object->n, fields.at(4), QString(), 0);
    return QString::number(newId);
}

QString Germ::nextAutoNumber(const QString &table, int fieldId, const QString &proposed,
                             int groupFieldId, const QString &groupValue)
{
    if (!host->databaseLoaded())
        return proposed;
    return AutoNumber::next(host->database(), table, fieldId, proposed, groupFieldId, groupValue);
}

// "objId:fieldId:recordId:flag" items joined by ";": column fieldId of the row recordId of table
// "t"+objId gets the written record's id (flag 0) or -1. Each runs on its own; a failing one is
// dropped by the engine without touching the others. checkModel: the object must be loaded and
// the field one of its fields.
void Germ::runLinkUpdates(const QString &list, int recordId, bool checkModel)
{
    QSqlQuery q(host->database());
    const QStringList items = list.split(QLatin1Char(';'), Qt::KeepEmptyParts);
    for (const QString &item : items) {
        const QStringList parts = item.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (parts.size() != 4)
            continue;
        int object = 0;
        int field = 0;
        if (!parseId(parts.at(0), &object) || !parseId(parts.at(1), &field))
            continue;
        if (checkModel) {
            const omObject *target = host->objectById(object);
            if (!target || !omObject::getField(target, field))
                continue;
        }
        const bool clear = parts.at(3).toInt() != 0;
        q.prepare(host->statementHead(Str::keySU())
                      .arg(QStringLiteral("t%1").arg(object), QStringLiteral("f%1 = ?").arg(field),
                           QStringLiteral("?")));
        q.addBindValue(clear ? QStringLiteral("-1") : QString::number(recordId));
        q.addBindValue(parts.at(2));
        q.exec();
        q.finish();
    }
}

// --- Edit (10) ----------------------------------------------------------------------------------

QString Germ::EditRecord(int recId, const QStringList &fields)
{
    const int code = 10;
    const omObject *object = host->objectById(objId);
    if (!object) {
        sendError(code, ErrorText::objectNotFound());
        return QString();
    }
    if (!host->databaseLoaded()) {
        sendError(code, ErrorText::errorAccessingDatabase());
        return QString();
    }
    QString table;
    const omObject *owner = nullptr;
    if (fields.size() < 6 || !parseTable(fields.at(1), &table) ||
        !(owner = tableOwner(host, table))) {
        sendError(code, ErrorText::wrongRequestFormat());
        return QString();
    }
    QStringList assignments;
    QStringList values;
    bool keptPassword = false;
    for (const Item &item : valueItems(fields.at(2), Qt::SkipEmptyParts)) {
        QString column;
        if (!acceptFieldColumn(owner, item.fieldId, &column))
            continue;
        // A password reads as empty, so a client sends it back empty: that keeps the stored one.
        int fieldId = 0;
        if (item.value.isEmpty() && parseId(item.fieldId, &fieldId) &&
            HiddenValues::isHidden(host, owner, fieldId)) {
            keptPassword = true;
            continue;
        }
        assignments << column + QStringLiteral(" = ?");
        values << item.value;
    }
    // An edit of nothing but kept passwords still succeeds, changing nothing.
    if (assignments.isEmpty() && keptPassword)
        assignments << QStringLiteral("f0 = f0");
    QSqlDatabase db = host->database();
    if (!db.transaction()) {
        sendError(code, ErrorText::databaseOperationFailed());
        return QString();
    }
    const QString statement =
        host->statementHead(Str::keySU())
            .arg(table, assignments.join(QStringLiteral(", ")), QStringLiteral("?"));
    QSqlQuery q(db);
    // No accepted column: the statement is not valid and counts as failed.
    bool ok = !assignments.isEmpty() && q.prepare(statement);
    if (ok) {
        for (const QString &value : qAsConst(values))
            q.addBindValue(value);
        q.addBindValue(recId);
        ok = q.exec();
        if (!ok)
            host->databaseFailed(true);
    }
    q.finish();
    if (!ok) {
        db.rollback();
        sendError(code, ErrorText::dataWriteError());
        return QString();
    }
    runLinkUpdates(fields.at(3), recId, true);
    if (!db.commit()) {
        host->databaseFailed(true);
        if (host->logEnabled()) {
            Logger::write(projectName, statement);
            Logger::write(projectName, db.lastError().text());
        }
        db.rollback();
        sendError(code, ErrorText::databaseOperationFailed());
        return QString();
    }
    host->databaseWritten();
    notifyChange(code, fields.at(4));
    host->logAction(clientId, isInet, code, object->n, fields.at(4), QString(), 0);
    host->UpdateEmailNotifRecords(objId);
    host->unlockRecord(clientId, isInet,
                       QString::number(objId) + Str::sepField() + QString::number(recId));
    return QString::number(recId);
}

// --- Deletion of records (11) -------------------------------------------------------------------

QString Germ::DelRecords(const QString &table, const QString &ids, const QString &backLinks,
                         const QString &recKey, const QString &dependents)
{
    const int code = 11;
    const QString refused = QStringLiteral("-106");
    QStringList idTexts;
    for (const QString &part : ids.split(QStringLiteral(", "), Qt::SkipEmptyParts)) {
        qlonglong id = 0;
        if (!SqlNames::parseInteger(part, &id))
            return refused;
        idTexts << QString::number(id);
    }
    if (idTexts.isEmpty())
        return refused;
    // One record is not deleted while anyone holds its lock, the requester included; lists of
    // several records are deleted whatever their locks.
    if (idTexts.size() == 1) {
        QString holder;
        if (host->lockHolder(QString::number(objId) + QLatin1Char(':') + idTexts.first(), holder)) {
            sendError(-106, Translator::tr(QStringLiteral("Record is locked by %1")).arg(holder));
            return QString();
        }
    }
    const omObject *object = host->objectById(objId);
    if (!object) {
        sendError(code, ErrorText::objectNotFound());
        return QString();
    }
    if (!host->databaseLoaded()) {
        sendError(code, ErrorText::errorAccessingDatabase());
        return QString();
    }
    QString sqlTable;
    const omObject *owner = nullptr;
    if (!parseTable(table, &sqlTable) || !(owner = tableOwner(host, sqlTable))) {
        sendError(code, ErrorText::wrongRequestFormat());
        return QString();
    }
    const QString idList = idTexts.join(QStringLiteral(", "));

    // Dependent deletions "table||,column||,value": the table one of the model, the column one
    // of its object's (or f0), the value bound. An item that names anything else makes the
    // whole deletion fail, as a failing statement would.
    struct Dependent
    {
        QString statement;
        QString value;
    };
    QList<Dependent> dependentDeletes;
    for (const QString &entry : dependents.split(Str::sepRow(), Qt::SkipEmptyParts)) {
        const QStringList parts = entry.split(Str::sepColumn(), Qt::SkipEmptyParts);
        if (parts.size() != 3)
            continue;
        QString depTable;
        const omObject *depOwner = nullptr;
        QString column;
        bool accepted = parseTable(parts.at(0), &depTable) &&
                        (depOwner = tableOwner(host, depTable)) != nullptr;
        if (accepted) {
            if (parts.at(1) == QLatin1String("f0"))
                column = parts.at(1);
            else
                accepted = parts.at(1).startsWith(QLatin1Char('f')) &&
                           acceptFieldColumn(depOwner, parts.at(1).mid(1), &column);
        }
        if (!accepted) {
            if (host->logEnabled())
                Logger::write(projectName,
                              QStringLiteral("DelRecords: dependent deletion refused: %1 %2")
                                  .arg(parts.at(0), parts.at(1)));
            return refused;
        }
        dependentDeletes.append(
            {host->statementHead(Str::keySD1()).arg(depTable, column, QStringLiteral("?")),
             parts.at(2)});
    }

    QSqlDatabase db = host->database();
    if (!db.transaction())
        return refused;
    QSqlQuery q(db);
    // Links pointing at the deleted records are cleared in the same transaction, so a failed
    // deletion leaves them as they were. Their own failures are not checked.
    for (const QString &entry : backLinks.split(QLatin1Char(';'), Qt::KeepEmptyParts)) {
        const QStringList parts = entry.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (parts.size() != 3)
            continue;
        int linkObject = 0;
        QString linkColumn;
        QString ownColumn;
        if (!parseId(parts.at(0), &linkObject) ||
            !acceptFieldColumn(host->objectById(linkObject), parts.at(1), &linkColumn) ||
            !acceptFieldColumn(owner, parts.at(2), &ownColumn))
            continue;
        QStringList targets;
        if (q.exec(host->statementHead(Str::keySS1()).arg(sqlTable, ownColumn) +
                   QStringLiteral(" WHERE f0 IN (%1)").arg(idList))) {
            while (q.next())
                targets << q.value(0).toString();
        }
        q.finish();
        for (const QString &target : qAsConst(targets)) {
            q.prepare(host->statementHead(Str::keySU())
                          .arg(QStringLiteral("t%1").arg(linkObject),
                               linkColumn + QStringLiteral(" = ?"), QStringLiteral("?")));
            q.addBindValue(QStringLiteral("-1"));
            q.addBindValue(target);
            q.exec();
            q.finish();
        }
    }
    bool ok = q.exec(host->statementHead(Str::keySD2()).arg(sqlTable, idList));
    q.finish();
    for (const Dependent &dependent : qAsConst(dependentDeletes)) {
        if (!ok)
            break;
        ok = q.prepare(dependent.statement);
        q.addBindValue(dependent.value);
        ok = ok && q.exec();
        q.finish();
    }
    if (!ok || !db.commit()) {
        host->databaseFailed(true);
        db.rollback();
        return refused;
    }
    host->databaseWritten();
    notifyChange(code, recKey);
    host->UpdateEmailNotifRecords(objId);
    for (const QString &id : qAsConst(idTexts))
        removeRecordFiles(id.toInt());
    host->logAction(clientId, isInet, code, object->fullName(), recKey, QString(), 0);
    return QString();
}

// --- Deletion of one record (24) ----------------------------------------------------------------

QString Germ::DeleteRecord(const QString &table, int recId, const QString &recKey)
{
    const QString refused = QStringLiteral("-106");
    const omObject *object = host->objectById(objId);
    QString sqlTable;
    if (!object || !host->databaseLoaded() || !parseTable(table, &sqlTable) ||
        !tableOwner(host, sqlTable))
        return refused;
    QSqlDatabase db = host->database();
    if (!db.transaction())
        return refused;
    QSqlQuery q(db);
    bool ok = q.prepare(host->statementHead(Str::keySD1())
                            .arg(sqlTable, QStringLiteral("f0"), QStringLiteral("?")));
    q.addBindValue(recId);
    ok = ok && q.exec();
    q.finish();
    if (!ok || !db.commit()) {
        host->databaseFailed(true);
        db.rollback();
        return refused;
    }
    host->databaseWritten();
    removeRecordFiles(recId);
    host->logAction(clientId, isInet, 11, object->fullName(), recKey, QString(), 0);
    return QString::number(objId);
}

// --- Field updates (40) -------------------------------------------------------------------------

QString Germ::UpdateFields(const QString &table, const QString &recordId, const QString &values)
{
    const int code = 40;
    const QList<Item> items = valueItems(values, Qt::KeepEmptyParts);
    QString sqlTable;
    bool wellFormed = parseTable(table, &sqlTable);
    QStringList assignments;
    for (const Item &item : items) {
        QString id;
        wellFormed = wellFormed && parseIdPair(item.fieldId, &id);
        assignments << QStringLiteral("f%1 = ?").arg(id);
    }
    if (!wellFormed) {
        sendError(code, ErrorText::wrongRequestFormat());
        return QString();
    }
    // A table no loaded object owns gives the piece of a failed update, without running one.
    if (assignments.isEmpty() || !tableOwner(host, sqlTable))
        return QString();
    QSqlQuery q(host->database());
    bool ok =
        q.prepare(host->statementHead(Str::keySU())
                      .arg(sqlTable, assignments.join(QStringLiteral(", ")), QStringLiteral("?")));
    for (const Item &item : items)
        q.addBindValue(item.value);
    q.addBindValue(recordId);
    ok = ok && q.exec();
    if (ok)
        host->databaseWritten();
    else
        host->databaseFailed(true);
    q.finish();
    return ok ? QStringLiteral("40") : QString();
}

// --- Change notification and record files -------------------------------------------------------

void Germ::notifyChange(int action, const QString &recKey)
{
    const QString user = host->clientName(clientId, isInet, true);
    const QList<ChangeNotify::Client> recipients =
        ChangeNotify::recipients(host->subscriptions(), objId, qMakePair(quint8(clientId), isInet));
    if (host->logEnabled())
        Logger::write(projectName, ChangeNotify::logLine(action, recipients.size()));
    const QString payload = ChangeNotify::payload(action, objId, recKey, Clock::now().time(), user);
    for (const ChangeNotify::Client &client : recipients)
        host->answer(client.first, client.second, 0, 23, payload);
}

void Germ::removeRecordFiles(int recId)
{
    const QString own = host->projectFolder();
    if (own.isEmpty())
        return;
    QDir folder(own);
    if (!folder.cd(QStringLiteral("_files")) || !folder.cd(QString::number(objId)) ||
        !folder.cd(QString::number(recId)))
        return;
    usefulFunctions::moveToRecycleBin(folder.absolutePath());
}
