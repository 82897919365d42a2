// Sum recalculation (request code 26): stored sums of a field over the records that refer to a
// record, directly (mode 1) or through a link table (mode 2), written into the record's field.
//
// Items run one after another without a transaction; a malformed item stops the request with
// "Wrong request format" (code -116) and leaves the items before it written. Tables and columns
// are built from parsed ids of loaded objects and their fields only; record ids are bound. A sum
// that cannot be computed, or names outside the loaded model, skips its item: the target field
// keeps its value.

#include "requests/germ.h"

#include "core/constants.h"
#include "model/omobject.h"
#include "requests/errortext.h"
#include "requests/requesthost.h"

#include <QSqlQuery>
#include <QVariant>

#include <limits>

namespace {

constexpr int errorCode = -116;
// More decimals than a double holds write no more information.
constexpr int maxDecimals = 20;

bool parseId(const QString &text, int *value)
{
    qlonglong v = 0;
    if (!SqlNames::parseInteger(text, &v) || v < 0 || v > std::numeric_limits<int>::max())
        return false;
    *value = static_cast<int>(v);
    return true;
}

// A field id of the item: well formed when an integer; accepted when the object holds it.
bool fieldOf(const omObject *object, const QString &text, bool *wellFormed, QString *column)
{
    int id = 0;
    *wellFormed = parseId(text, &id);
    if (!*wellFormed || !SqlNames::acceptField(object, text, &id))
        return false;
    *column = SqlNames::column(id);
    return true;
}

enum class Item { Done, WrongFormat };

Item recalcItem(RequestHost *host, const QStringList &parts)
{
    const int mode = SqlNames::toInt(parts.at(0));
    if (mode != 1 && mode != 2)
        return Item::WrongFormat;
    if (mode == 2 && parts.size() < 10)
        return Item::WrongFormat;
    // The target: object, field, record and decimals are the last four parts of the item.
    const int t = mode == 1 ? 4 : 6;
    bool ok = true;
    bool formed = false;
    const omObject *summed = Germ::tableObject(host, parts.at(1), &formed);
    const QString summedTable = summed ? summed->tableName() : QString();
    ok = ok && formed;
    QString summedColumn;
    bool accepted = fieldOf(summed, parts.at(2), &formed, &summedColumn);
    ok = ok && formed;
    QString sql;
    if (mode == 1) {
        QString refColumn;
        accepted = fieldOf(summed, parts.at(3), &formed, &refColumn) && accepted;
        ok = ok && formed;
        sql = QStringLiteral("SELECT SUM(%1) FROM %2 WHERE %3 = ?")
                  .arg(summedColumn, summedTable, refColumn);
    } else {
        const omObject *link = Germ::tableObject(host, parts.at(3), &formed);
        const QString linkTable = link ? link->tableName() : QString();
        ok = ok && formed;
        QString idsColumn;
        QString refColumn;
        accepted = fieldOf(link, parts.at(4), &formed, &idsColumn) && accepted;
        ok = ok && formed;
        accepted = fieldOf(link, parts.at(5), &formed, &refColumn) && accepted;
        ok = ok && formed;
        sql = QStringLiteral("SELECT SUM(%1) FROM %2 WHERE f0 IN (SELECT %3 FROM %4 WHERE %5 = ?)")
                  .arg(summedColumn, summedTable, idsColumn, linkTable, refColumn);
    }
    int targetId = 0;
    ok = ok && parseId(parts.at(t), &targetId);
    const omObject *target = host->objectById(targetId);
    QString targetColumn;
    accepted = fieldOf(target, parts.at(t + 1), &formed, &targetColumn) && accepted;
    ok = ok && formed;
    if (!ok)
        return Item::WrongFormat;
    if (!accepted || !target || target->t == 2)
        return Item::Done;
    const QString record = parts.at(t + 2);
    const int decimals = qBound(0, SqlNames::toInt(parts.at(t + 3)), maxDecimals);

    QSqlQuery query(host->database());
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        return Item::Done;
    query.addBindValue(record);
    if (!query.exec() || !query.next())
        return Item::Done;
    const double sum = query.value(0).isNull() ? 0.0 : query.value(0).toDouble();
    query.finish();

    QSqlQuery update(host->database());
    if (update.prepare(QStringLiteral("UPDATE %1 SET %2 = ? WHERE f0 = ?")
                           .arg(SqlNames::table(target), targetColumn))) {
        update.addBindValue(QString::number(sum, 'f', decimals));
        update.addBindValue(record);
        update.exec();
    }
    return Item::Done;
}

} // namespace

void Germ::RecalcSums(RequestHost *host, uchar clientId, bool isInet, uchar clientPN,
                      const QByteArray &payload)
{
    const QStringList items =
        QString::fromUtf8(payload).split(QStringLiteral("|||"), Qt::SkipEmptyParts);
    if (!host->databaseLoaded()) {
        host->answer(clientId, isInet, clientPN, errorCode, ErrorText::errorAccessingDatabase());
        return;
    }
    for (const QString &item : items) {
        const QStringList parts = item.split(Str::sepField(), Qt::SkipEmptyParts);
        if (parts.size() < 8 || recalcItem(host, parts) == Item::WrongFormat) {
            host->answer(clientId, isInet, clientPN, errorCode, ErrorText::wrongRequestFormat());
            return;
        }
    }
    host->answer(clientId, isInet, clientPN, 26, QString());
}
