// Requests around filters and pick lists: filter values to record ids (code 8), given columns of
// every row of a table (code 39) and the distinct tags of a text field (code 30). Each answers
// once at most, with its own code, also for its error texts.
//
// Tables and columns come from the loaded model only; the values a client typed are bound. The
// password fields of the users object are never answered by code 39: their cells keep their
// place in every row but are always empty, as the column is selected as NULL under its own
// name (and reads as NULL anywhere else, see HiddenValues).

#include "requests/germ.h"

#include "core/constants.h"
#include "core/logger.h"
#include "model/omobject.h"
#include "requests/errortext.h"
#include "requests/hiddenvalues.h"
#include "requests/requesthost.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

namespace {

// The record id found for a typed value, -1 when none; false when the statement fails.
bool findRecord(RequestHost *host, const QString &objectId, const QString &fieldId,
                const QString &value, qlonglong *found)
{
    *found = -1;
    const omObject *object = SqlNames::acceptObject(Germ::objectLookup(host), objectId);
    int field = 0;
    if (!object || object->t == 2 || !SqlNames::acceptField(object, fieldId, &field))
        return true;
    QSqlQuery query(host->database());
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT f0 FROM %1 WHERE %2 = ?")
                           .arg(SqlNames::table(object), SqlNames::column(field))))
        return false;
    query.addBindValue(value);
    if (!query.exec())
        return false;
    if (query.next())
        *found = query.value(0).toLongLong();
    return true;
}

} // namespace

void Germ::GetFilterData(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                         const QByteArray &payload)
{
    constexpr int code = 8;
    if (!host->databaseLoaded()) {
        host->answer(clientId, isInet, clientPN, code, ErrorText::errorAccessingDatabase());
        return;
    }
    QStringList groups;
    for (const QString &group : QString::fromUtf8(payload.constData(), payload.size())
                                    .split(Str::sepCommand(), Qt::SkipEmptyParts)) {
        QStringList pieces;
        for (const QString &item : group.split(Str::sepField(), Qt::SkipEmptyParts)) {
            const QStringList parts = item.split(QLatin1Char(';'), Qt::SkipEmptyParts);
            if (parts.size() != 4) {
                host->answer(clientId, isInet, clientPN, code, ErrorText::wrongRequestFormat());
                return;
            }
            const QString tag = QString::number(SqlNames::toInt(parts.at(0)));
            QString value = parts.at(3);
            const QStringList picked = value.split(QStringLiteral("##"));
            if (value.contains(QStringLiteral("##")) && picked.size() == 3) {
                if (SqlNames::toInt(picked.at(1)) == SqlNames::toInt(parts.at(1))) {
                    pieces << tag + Str::sepRow() + QString::number(SqlNames::toInt(picked.at(2)));
                    continue;
                }
                value = picked.at(0);
            }
            qlonglong found = -1;
            if (!findRecord(host, parts.at(1), parts.at(2), value, &found)) {
                if (host->logEnabled()) {
                    Logger::write(host->projectName(), QStringLiteral("GetFilterData failed"));
                    Logger::write(host->projectName(), host->database().lastError().text());
                }
                host->answer(clientId, isInet, clientPN, code,
                             ErrorText::databaseOperationFailed());
                return;
            }
            pieces << tag + Str::sepRow() + QString::number(found);
        }
        groups << pieces.join(Str::sepField());
    }
    host->answer(clientId, isInet, clientPN, code, groups.join(Str::sepCommand()));
}

void Germ::LoadColumns(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                       const QByteArray &payload)
{
    constexpr int code = 39;
    const QStringList fields = QString::fromUtf8(payload.constData(), payload.size())
                                   .split(Str::sepField(), Qt::SkipEmptyParts);
    if (fields.size() != 2)
        return;
    // Only the table's name exactly as the model writes it ("t05" names no table).
    bool wellFormed = false;
    const omObject *object = tableObject(host, fields.at(0), &wellFormed);
    if (object && object->tableName() != fields.at(0))
        object = nullptr;
    QStringList columns{QStringLiteral("f0")};
    bool accepted = object != nullptr;
    for (const QString &name : fields.at(1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString trimmed = name.trimmed();
        if (trimmed.isEmpty())
            continue;
        int id = 0;
        if (!accepted || !SqlNames::acceptColumn(object, trimmed, &id)) {
            accepted = false;
            break;
        }
        // A password of the users object is never answered: its cell stays, always empty.
        const QString column = SqlNames::column(id);
        columns << (HiddenValues::isHidden(host, object, id)
                        ? QStringLiteral("NULL AS %1").arg(column)
                        : column);
    }
    if (!accepted) {
        host->answer(clientId, isInet, clientPN, code, QString());
        return;
    }
    QStringList rows;
    QSqlQuery query(host->database());
    query.setForwardOnly(true);
    if (query.prepare(QStringLiteral("SELECT %1 FROM %2")
                          .arg(columns.join(QStringLiteral(", ")), object->tableName())) &&
        query.exec()) {
        const QSqlRecord record = query.record();
        while (query.next()) {
            QStringList cells;
            for (int i = 0; i < record.count(); ++i)
                cells << record.fieldName(i) + Str::sepPlus() + SqlNames::cellText(query.value(i));
            rows << cells.join(Str::sepDot());
        }
    }
    host->answer(clientId, isInet, clientPN, code, rows.join(Str::sepColumn()));
}

void Germ::CollectFieldTags(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                            const QByteArray &payload)
{
    constexpr int code = 30;
    const QStringList parts = QString::fromUtf8(payload.constData(), payload.size())
                                  .split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (parts.size() != 3) {
        host->answer(clientId, isInet, clientPN, code, QString());
        return;
    }
    const omObject *object = SqlNames::acceptObject(objectLookup(host), parts.at(1));
    int field = 0;
    if (!object || object->t == 2 || !SqlNames::acceptField(object, parts.at(2), &field)) {
        host->answer(clientId, isInet, clientPN, code, QString());
        return;
    }
    QSqlQuery query(host->database());
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT %1 FROM %2")
                           .arg(SqlNames::column(field), SqlNames::table(object))) ||
        !query.exec()) {
        host->answer(clientId, isInet, clientPN, code, QString());
        return;
    }
    QStringList tags;
    while (query.next()) {
        for (const QString &piece :
             SqlNames::cellText(query.value(0)).split(QLatin1Char(','), Qt::SkipEmptyParts))
            tags << piece.trimmed();
    }
    tags.removeDuplicates();
    host->answer(clientId, isInet, clientPN, code,
                 parts.at(0) + Str::sepField() + tags.join(Str::sepRow()));
}
