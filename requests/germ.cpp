#include "requests/germ.h"

#include "core/constants.h"
#include "core/logger.h"
#include "requests/errortext.h"
#include "server/dbmanager.h"

namespace {
bool isInteger(const QString &text, int *value = nullptr)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (ok && value)
        *value = v;
    return ok;
}
} // namespace

Germ::Germ(DBManager *dbm, quint8 clientId, bool isInet, quint8 clientPN, int code,
           const QStringList &commands, const QStringList &results, int recId)
    : QObject(dbm)
    , recId(recId)
    , clientPN(clientPN)
    , clientId(clientId)
    , isInet(isInet)
    , commands(commands)
    , results(results)
    , dbm(dbm)
    , projectName(dbm ? dbm->name : QString())
{
    if (!dbm)
        return;
    // One command after another, in order; the answer goes out once the list is done.
    while (!this->commands.isEmpty()) {
        const QString command = this->commands.takeFirst();
        QString result;
        if (runCommand(code, command, result) == Outcome::EndBatch)
            return;
        this->results.append(result);
    }
    dbm->send(clientId, isInet, clientPN, Enums::RCode(code),
              this->results.join(Str::sepCommand()));
}

Germ::~Germ() = default;

Germ::Outcome Germ::runCommand(int code, const QString &command, QString &result)
{
    result.clear();
    const QStringList fields = command.split(Str::sepField(), Qt::KeepEmptyParts);
    if (fields.size() < 2) {
        sendError(code, ErrorText::wrongRequestFormat());
        return Outcome::EndBatch;
    }
    if (!isInteger(fields.at(0), &objId)) {
        sendError(code, ErrorText::objectNotFound());
        return Outcome::EndBatch;
    }
    const int count = fields.size();
    const QString &kind = fields.at(1);

    switch (code) {
    case 10: // edit a record: field 5 is the record id
        if (count < 6) {
            sendError(code, ErrorText::wrongRequestFormat());
            return Outcome::EndBatch;
        }
        if (!isInteger(fields.at(5)))
            return Outcome::EndBatch;
        return Outcome::Result;
    case 11: // delete records: fields 1 to 5
        if (count < 6) {
            sendError(code, ErrorText::wrongRequestFormat());
            return Outcome::EndBatch;
        }
        return Outcome::Result;
    case 24: // delete one record: field 2 is the record id
        if (count < 4) {
            sendError(code, ErrorText::wrongRequestFormat());
            return Outcome::EndBatch;
        }
        if (!isInteger(fields.at(2)))
            return Outcome::EndBatch;
        return Outcome::Result;
    case 4:
    case 5:
    case 41:
        if (kind.startsWith(QLatin1Char('D'))) {
            // a record: field 2, when a record id other than -1, becomes the current record
            if (count < 4) {
                sendError(code, ErrorText::wrongRequestFormat());
                return Outcome::EndBatch;
            }
            int record = -1;
            if (count == 4 && isInteger(fields.at(2), &record) && record != -1)
                recId = record;
            return Outcome::Result;
        }
        if (code == 4 && kind.startsWith(QLatin1Char('L')))
            // the client now views this object's list (one object at a time)
            dbm->subscriptions.insert(qMakePair(quint8(clientId), isInet), objId);
        return Outcome::Result;
    case 6:
    case 25: { // field reads; subtype 0 is a record lock
        if (count < 4) {
            sendError(code, ErrorText::wrongRequestFormat());
            return Outcome::EndBatch;
        }
        int subtype = 0;
        if (!isInteger(fields.at(2), &subtype))
            return Outcome::EndBatch;
        if (subtype == 0)
            result = dbm->lockRecord(clientId, isInet, fields.at(3));
        return Outcome::Result;
    }
    case 27: // results-form list: more than nine fields
        if (count <= 9) {
            sendError(code, ErrorText::wrongRequestFormat());
            return Outcome::EndBatch;
        }
        return Outcome::Result;
    default: // 9 add, 28, 40 update fields, 42 record text
        return Outcome::Result;
    }
}

void Germ::sendError(int code, const QString &text)
{
    dbm->send(clientId, isInet, clientPN, Enums::RCode(code), text);
}

// The single-shot dispatcher: dispatch.cpp.
