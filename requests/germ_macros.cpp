// Macro requests (code 43): a JSON object naming a macro by its "type", answered with one compact
// JSON object. Type 6, the only one served, gives the value of a field in the record stored just
// before a given record of a table (by rowid), or, for a record not stored yet ("recId" -1), in
// the last stored record, optionally of one group. Any other type gets {}.
//
// The table and the columns are written into the statements only as parsed ids of the loaded
// model: the table "t%1" or a link object's "t%1_%2", the field "f%1" of one of its fields (or
// f0). A source field outside the model gets the answer of a failed value read, with the error
// text the database gives for a missing column, but no statement is built with its name. Record
// ids and the group value are bound. Nothing is written; no transaction is needed.

#include "requests/germ.h"

#include "core/logger.h"
#include "model/omobject.h"
#include "requests/errortext.h"
#include "requests/requesthost.h"
#include "requests/sqlnames.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <sqlite3.h>

#include <cmath>
#include <limits>

namespace {

constexpr int macroCode = 43;
constexpr int predecessorValue = 6;
// Doubles hold every integer up to 2^53 exactly; beyond, a JSON number names no id.
constexpr double largestExact = 9007199254740992.0;

// An integral JSON number within the exact range of a double; anything else is absent.
bool integral(const QJsonValue &value, qlonglong *out)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > largestExact)
        return false;
    *out = static_cast<qlonglong>(d);
    return true;
}

qlonglong integralOr(const QJsonObject &object, const QString &key, qlonglong absent)
{
    qlonglong value = absent;
    return integral(object.value(key), &value) ? value : absent;
}

// The column of a field id of the object: f0 or one of its fields; empty otherwise.
QString columnOf(const omObject *object, qlonglong fieldId)
{
    if (fieldId < 0 || fieldId > std::numeric_limits<int>::max())
        return QString();
    int id = 0;
    if (!SqlNames::acceptField(object, QString::number(fieldId), &id))
        return QString();
    return SqlNames::column(id);
}

// The error text of the connection for a value statement whose column the table lacks, as a
// failed prepare of "SELECT f<id> FROM ..." reports it ("f-5" reads as the column f minus 5).
// It is made here, so that no statement is built from a name outside the model.
QString missingColumnError(qlonglong fieldId)
{
    const QString column = fieldId < 0 ? QStringLiteral("f") : QStringLiteral("f%1").arg(fieldId);
    return QSqlError(QCoreApplication::translate("QSQLiteResult", "Unable to execute statement"),
                     QStringLiteral("no such column: %1").arg(column), QSqlError::StatementError,
                     QString::number(SQLITE_ERROR))
        .text();
}

class MacroAnswer
{
public:
    MacroAnswer(RequestHost *host, quint8 clientId, bool isInet, quint8 clientPN)
        : host(host)
        , clientId(clientId)
        , isInet(isInet)
        , clientPN(clientPN)
    {}

    void send(const QJsonObject &object)
    {
        host->answer(clientId, isInet, clientPN, macroCode,
                     QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
    }
    void error(const QString &text) { send(QJsonObject{{QStringLiteral("error"), text}}); }
    // A failed rowid statement: the tag and the database's error text in the text log.
    void failed(const QString &tag, const QSqlQuery &query)
    {
        if (host->logEnabled()) {
            Logger::write(host->projectName(), QStringLiteral("MacroGerm - ") + tag);
            const QString text = query.lastError().text().trimmed();
            if (!text.isEmpty())
                Logger::write(host->projectName(), text);
        }
        error(ErrorText::databaseOperationFailed());
    }

private:
    RequestHost *host;
    quint8 clientId;
    bool isInet;
    quint8 clientPN;
};

} // namespace

void Germ::MacroGerm(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                     const QByteArray &payload)
{
    MacroAnswer out(host, clientId, isInet, clientPN);
    const QJsonObject request = QJsonDocument::fromJson(payload).object();
    if (integralOr(request, QStringLiteral("type"), 0) != predecessorValue) {
        out.send(QJsonObject());
        return;
    }
    const QString tname = request.value(QStringLiteral("tname")).toString();
    const qlonglong recId = integralOr(request, QStringLiteral("recId"), 0);
    const qlonglong sourceFid = integralOr(request, QStringLiteral("sourceFid"), 0);
    const bool echo = request.contains(QStringLiteral("resultFid"));
    const QJsonValue resultFid = request.value(QStringLiteral("resultFid"));
    // Present with another type, or fractional: 0.
    const qlonglong depFid = request.contains(QStringLiteral("depFid"))
                                 ? integralOr(request, QStringLiteral("depFid"), 0)
                                 : -1;
    const QString depFidVal = request.value(QStringLiteral("depFidVal")).toString();

    bool wellFormed = false;
    const omObject *object = Germ::tableObject(host, tname, &wellFormed);
    if (!wellFormed) {
        out.error(ErrorText::wrongRequestFormat());
        return;
    }
    // A table or a group field the model does not hold names nothing stored; a source field it
    // does not hold fails the value read (below).
    const QString sourceColumn = object ? columnOf(object, sourceFid) : QString();
    const QString groupColumn =
        object && recId == -1 && depFid != -1 ? columnOf(object, depFid) : QStringLiteral("f0");
    if (!object || groupColumn.isEmpty() || !host->databaseLoaded()) {
        out.error(ErrorText::databaseOperationFailed());
        return;
    }
    const QString table = object->tableName();

    qlonglong predecessor = 0;
    QSqlQuery query(host->database());
    query.setForwardOnly(true);
    if (recId == -1) {
        const bool grouped = depFid != -1;
        const QString sql =
            grouped
                ? QStringLiteral("SELECT MAX(rowid) FROM %1 WHERE %2 = ?").arg(table, groupColumn)
                : QStringLiteral("SELECT MAX(rowid) FROM %1").arg(table);
        if (!query.prepare(sql)) {
            out.failed(QStringLiteral("!select max"), query);
            return;
        }
        if (grouped)
            query.addBindValue(depFidVal);
        if (!query.exec()) {
            out.failed(QStringLiteral("!select max"), query);
            return;
        }
        predecessor = query.next() ? query.value(0).toLongLong() : 0;
    } else {
        if (!query.prepare(QStringLiteral("SELECT rowid FROM %1 WHERE f0 = ?").arg(table))) {
            out.failed(QStringLiteral("!select rowid"), query);
            return;
        }
        query.addBindValue(recId);
        if (!query.exec() || !query.next()) {
            out.failed(QStringLiteral("!select rowid"), query);
            return;
        }
        const qlonglong rowid = query.value(0).toLongLong();
        query.finish();
        if (!query.prepare(
                QStringLiteral("SELECT MAX(rowid) FROM %1 WHERE rowid < ?").arg(table))) {
            out.failed(QStringLiteral("!select max"), query);
            return;
        }
        query.addBindValue(rowid);
        if (!query.exec()) {
            out.failed(QStringLiteral("!select max"), query);
            return;
        }
        predecessor = query.next() ? query.value(0).toLongLong() : 0;
    }
    query.finish();

    if (sourceColumn.isEmpty()) {
        out.error(ErrorText::databaseOperationFailed() + QLatin1Char(' ') +
                  missingColumnError(sourceFid));
        return;
    }
    QSqlQuery read(host->database());
    read.setForwardOnly(true);
    bool ran =
        read.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE f0 = ?").arg(sourceColumn, table));
    if (ran) {
        read.addBindValue(predecessor);
        ran = read.exec();
    }
    if (!ran) {
        out.error(ErrorText::databaseOperationFailed() + QLatin1Char(' ') +
                  read.lastError().text().trimmed());
        return;
    }
    QString value = QStringLiteral("0");
    if (read.next())
        value = read.value(0).isNull() ? QStringLiteral("") : read.value(0).toString();

    QJsonObject answer{{QStringLiteral("value"), value}};
    if (echo)
        answer.insert(QStringLiteral("resultFid"), resultFid);
    out.send(answer);
}
