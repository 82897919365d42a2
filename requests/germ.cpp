/*
 * Runs a batch of commands for one client and joins their results into one answer. The constructor
 * does all the work: it hands each command to runCommand, which splits it into fields, stores the
 * object id in objId and picks a handler by code, with list and sub-request codes passed on to two
 * further methods. Each step returns either a result to collect or EndBatch, which drops what was
 * collected; an error text, where there is one, has then already gone out through sendError. The
 * static helpers bind the condition and order builders to a host's objects.
 */
#include "requests/germ.h"

#include "core/constants.h"
#include "core/logger.h"
#include "model/omobject.h"
#include "requests/conditions.h"
#include "requests/errortext.h"
#include "requests/hiddenvalues.h"
#include "requests/ordering.h"
#include "requests/requesthost.h"

#include <QThread>

namespace {

// `value` is written only on success, so a caller's default survives text that is no integer.
bool isInteger(const QString &text, int *value = nullptr)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (ok && value)
        *value = v;
    return ok;
}
} // namespace

// The batch runs to its end inside the constructor, so the answer has been sent, or given up, by
// the time the object exists. Texts passed in `results` come before those of the commands.
Germ::Germ(RequestHost *host, quint8 clientId, bool isInet, quint8 clientPN, int code,
           QStringList commands, const QStringList &results, int recId)
    : QObject(nullptr)
    , recId(recId)
    , clientPN(clientPN)
    , clientId(clientId)
    , isInet(isInet)
    , commands(std::move(commands))
    , results(results)
    , host(host)
    , projectName(host ? host->projectName() : QString())
{
    if (!host)
        return;
    // No answer of the batch carries a password of the users object.
    const HiddenValues hidden(host);
    // Tested before the first command runs; `hidden` lives until the constructor returns and so
    // spans the whole batch.
    if (!hidden.holds()) {
        Logger::write(projectName, QStringLiteral("Germ: request type %1 %2 refused: passwords "
                                                  "cannot be hidden in the database")
                                       .arg(QString::number(code), QString::number(clientId)));
        return;
    }
    // One command after another, in order, in one loop (a batch of any length needs no deeper
    // stack); the answer goes out once the list is done.
    while (!this->commands.isEmpty()) {
        QString command = this->commands.takeFirst();
        QString result;
        // Returning here skips the joined answer, so results of earlier commands are not sent,
        // though writes those commands made are not undone here.
        if (runCommand(code, std::move(command), result) == Outcome::EndBatch)
            return;
        this->results.append(result);
    }
    host->answer(clientId, isInet, clientPN, code, this->results.join(Str::sepCommand()));
}

Germ::~Germ() = default;

// Splits like QString::split with empty parts kept, but cuts the longest part out of `text` itself
// instead of copying it, which spares a second copy of a large field. With "|", "7|abc|de" has
// starts 0, 2 and 6; "abc" is the longest, and the result is "7", "abc", "de".
QStringList Germ::splitTakingLongest(QString &&text, const QString &separator)
{
    // An empty separator would be found at the same place again and again, and the loop below
    // would not end.
    if (separator.isEmpty())
        return {text};
    QVector<int> starts{0};
    for (int at = text.indexOf(separator); at >= 0;
         at = text.indexOf(separator, at + separator.size()))
        starts << at + separator.size();
    auto partEnd = [&](int i) {
        // A part ends where the separator before the next start begins; the last one ends with the
        // text.
        return i + 1 < starts.size() ? starts.at(i + 1) - separator.size() : text.size();
    };
    int longest = 0;
    for (int i = 1; i < starts.size(); ++i) {
        // Strictly greater, so the first of several equally long parts is chosen.
        if (partEnd(i) - starts.at(i) > partEnd(longest) - starts.at(longest))
            longest = i;
    }
    QStringList parts;
    parts.reserve(starts.size());
    // The other parts are copied while `text` is still whole; the longest leaves an empty place to
    // be filled last.
    for (int i = 0; i < starts.size(); ++i)
        parts << (i == longest ? QString() : text.mid(starts.at(i), partEnd(i) - starts.at(i)));
    const int begin = starts.at(longest);
    // The tail goes before the head, because removing the head first would shift the end offset.
    // In the example "7|abc|de" is cut to "7|abc" and then to "abc".
    text.truncate(partEnd(longest));
    text.remove(0, begin);
    parts[longest] = std::move(text);
    return parts;
}

ObjectLookup Germ::objectLookup(const RequestHost *host)
{
    // The lookup keeps the bare host pointer, so it must not be used after the host is gone.
    return ObjectLookup([host](int id) -> const omObject * { return host->objectById(id); });
}

SqlFragment Germ::buildWhere(const RequestHost *host, const omObject *object, const QString &alias,
                             const QString &text, int &positionFlag, int &positionRecordId)
{
    return Conditions::buildWhere(objectLookup(host), object, alias, text, positionFlag,
                                  positionRecordId);
}

SqlFragment Germ::buildCondition(const RequestHost *host, int kind, const QString &column,
                                 const QString &value, const QString &alias, const omObject *object)
{
    return Conditions::buildCondition(objectLookup(host), kind, column, value, alias, object);
}

SqlFragment Germ::buildOrderBy(const RequestHost *host, const omObject *object,
                               const QString &alias, const QString &orderText,
                               const SqlFragment &whereTail)
{
    return Ordering::buildOrderBy(objectLookup(host), object, alias, orderText, whereTail);
}

Germ::Outcome Germ::runCommand(int code, QString command, QString &result)
{
    result.clear();
    const QStringList fields = splitTakingLongest(std::move(command), Str::sepField());
    if (fields.size() < 2) {
        sendError(code, ErrorText::wrongRequestFormat());
        return Outcome::EndBatch;
    }
    // Only the number is checked here, not whether such an object exists. objId is a member, so
    // the handlers find the object id there.
    if (!isInteger(fields.at(0), &objId)) {
        sendError(code, ErrorText::objectNotFound());
        return Outcome::EndBatch;
    }
    const int count = fields.size();
    // Fewer fields than `needed`: "Wrong request format" and the batch ends.
    auto tooFew = [&](int needed) {
        if (count >= needed)
            return false;
        sendError(code, ErrorText::wrongRequestFormat());
        return true;
    };

    switch (code) {
    case 4:
    case 5:
    case 41:
        return runListCommand(code, fields, result);
    case 6:
    case 25:
        return runSubRequestCommand(code, fields, result);
    // The record writes (germ_writes.cpp).
    case 9:
        if (tooFew(5))
            return Outcome::EndBatch;
        result = AddRecord(fields);
        // The totals are dropped after the write, here and in both delete commands; codes 10 and
        // 40 leave them alone.
        host->forgetTableTotals();
        return Outcome::Result;
    case 10: { // field 5 is the record id
        if (tooFew(6))
            return Outcome::EndBatch;
        int record = 0;
        // A record id that is no integer ends the batch without any answer, unlike a missing
        // field, which is reported.
        if (!isInteger(fields.at(5), &record))
            return Outcome::EndBatch;
        result = EditRecord(record, fields);
        return Outcome::Result;
    }
    case 11:
        if (tooFew(6))
            return Outcome::EndBatch;
        result = DelRecords(fields.at(1), fields.at(2), fields.at(3), fields.at(4), fields.at(5));
        host->forgetTableTotals();
        return Outcome::Result;
    case 24: { // field 2 is the record id
        if (tooFew(4))
            return Outcome::EndBatch;
        int record = 0;
        if (!isInteger(fields.at(2), &record))
            return Outcome::EndBatch;
        result = DeleteRecord(fields.at(1), record, fields.at(3));
        host->forgetTableTotals();
        return Outcome::Result;
    }
    case 40:
        if (tooFew(4))
            return Outcome::EndBatch;
        result = UpdateFields(fields.at(1), fields.at(2), fields.at(3));
        return Outcome::Result;
    // Results-form lists and the record text.
    case 27:
        if (tooFew(10))
            return Outcome::EndBatch;
        // The object id is cut off, so field 1 of the command is element 0 for the handler; code
        // 28 does the same.
        result = LoadListResult(code, fields.mid(1));
        return Outcome::Result;
    case 28:
        if (tooFew(11))
            return Outcome::EndBatch;
        result = LoadListResultPC(code, fields.mid(1));
        return Outcome::Result;
    case 42:
        result = RecordText(fields);
        return Outcome::Result;
    default:
        // A code that is no batch command ends the batch without an answer.
        return Outcome::EndBatch;
    }
}

Germ::Outcome Germ::runListCommand(int code, const QStringList &fields, QString &result)
{
    const int count = fields.size();
    const QString &kind = fields.at(1);
    // Takes the finished test rather than a minimum, because a record command needs exactly four
    // fields while the other kinds need at least a certain number.
    auto tooFew = [&](bool enough) {
        if (enough)
            return false;
        sendError(code, ErrorText::wrongRequestFormat());
        return true;
    };

    // The client now views this object's list (one object at a time), even when the command
    // turns out to be malformed.
    if (code == 4 && kind.startsWith(QLatin1Char('L')))
        host->subscribe(clientId, isInet, objId);

    // Both prefixes load a list, but "SL" does not start with "L" and so made no subscription
    // above. Seven fields are the minimum; the handler gets those from field 2 on.
    if (kind.startsWith(QLatin1Char('L')) || kind.startsWith(QLatin1String("SL"))) {
        if (tooFew(count > 6))
            return Outcome::EndBatch;
        result = LoadList(code, kind, fields.mid(2));
        return Outcome::Result;
    }
    if (kind.startsWith(QLatin1Char('T'))) {
        if (tooFew(count > 6))
            return Outcome::EndBatch;
        result = LoadTable(code, kind, fields.mid(2));
        return Outcome::Result;
    }
    if (kind.startsWith(QLatin1Char('D'))) {
        // A record: field 2, when a record id other than -1, becomes the current record.
        if (tooFew(count == 4))
            return Outcome::EndBatch;
        int record = -1;
        // With -1 or text that is no integer, recId keeps its earlier value, which may come from
        // the constructor or from a previous record command of the batch.
        if (isInteger(fields.at(2), &record) && record != -1)
            recId = record;
        result = LoadRecord(code, kind, fields.at(3));
        return Outcome::Result;
    }
    if (kind.startsWith(QLatin1Char('C'))) {
        // Linked rows.
        if (tooFew(count > 2))
            return Outcome::EndBatch;
        result = LoadLinkedRows(code, kind, fields.mid(2));
        return Outcome::Result;
    }
    // An unknown kind ends the batch without an error text.
    return Outcome::EndBatch;
}

Germ::Outcome Germ::runSubRequestCommand(int code, const QStringList &fields, QString &result)
{
    if (fields.size() < 4) {
        sendError(code, ErrorText::wrongRequestFormat());
        return Outcome::EndBatch;
    }
    int subtype = 0;
    // The subtype decides the route: 0 asks for a record lock, any other number goes to
    // subRequest, and text that is no integer ends the batch silently.
    if (!isInteger(fields.at(2), &subtype))
        return Outcome::EndBatch;
    if (subtype != 0) {
        result = subRequest(subtype, fields.at(1), fields.at(3));
        return Outcome::Result;
    }

    // A record lock: its piece is a sub-request piece without errors, the lock's text as data.
    const QString text = host->lockRecord(clientId, isInet, fields.at(3));
    const QString piece = Str::sepM() + QStringLiteral("0") + Str::sepField() + text;
    // An empty text from lockRecord means the lock was granted; the piece then joins the other
    // results and the batch goes on.
    if (text.isEmpty()) {
        result = piece;
        return Outcome::Result;
    }
    // Refused: the lock piece alone, and nothing of the rest of the batch.
    if (host->logEnabled())
        Logger::write(projectName, QStringLiteral("send neg.response to %1").arg(clientId));
    QThread::msleep(1);
    // The refusal goes out at once in the same form as a granted lock, only with the text filled
    // in.
    sendError(code, piece);
    return Outcome::EndBatch;
}

void Germ::sendError(int code, const QString &text)
{
    // Sent under the request's own code and apart from the collected results, so callers follow it
    // with EndBatch to keep to one answer per batch.
    host->answer(clientId, isInet, clientPN, code, text);
}

// Finds the object behind a table name of the form "t12" or "t3_7". `wellFormed` tells the two
// null results apart: false for a name of another form, true for a proper name whose object is not
// found.
const omObject *Germ::tableObject(const RequestHost *host, const QString &table, bool *wellFormed)
{
    *wellFormed = false;
    if (table.size() < 2 || table.at(0) != QLatin1Char('t'))
        return nullptr;
    const QStringList ids = table.mid(1).split(QLatin1Char('_'));
    if (ids.size() > 2)
        return nullptr;
    for (const QString &id : ids) {
        // split keeps empty parts, so "t3_" is rejected here. Nine digits at most keep the number
        // within int, so toInt below cannot overflow.
        if (id.isEmpty() || id.size() > 9)
            return nullptr;
        for (const QChar c : id) {
            // Only the ASCII digits pass; QChar::isDigit would also accept those of other scripts.
            if (c.unicode() < '0' || c.unicode() > '9')
                return nullptr;
        }
    }
    *wellFormed = true;
    if (ids.size() == 1)
        return host->objectById(ids.first().toInt());
    // A link object's table: only the loaded object that names it.
    for (const omObject *object : host->loadedObjects()) {
        // The two ids are not looked up singly; the whole name must equal the table name of a
        // loaded object whose `t` is 2.
        if (object && object->t == 2 && object->tableName() == table)
            return object;
    }
    return nullptr;
}

// The single-shot dispatcher: dispatch.cpp.
