#include "requests/autonumber.h"

#include <QSqlQuery>

#include <cmath>

namespace {

QString column(int fieldId)
{
    return QStringLiteral("f%1").arg(fieldId);
}

} // namespace

QString AutoNumber::next(const QSqlDatabase &db, const QString &table, int fieldId,
                         const QString &proposed, int groupFieldId, const QString &groupValue)
{
    QSqlQuery q(db);
    // Taken anywhere in the table?
    if (!q.prepare(
            QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 = ?").arg(table, column(fieldId))))
        return proposed;
    // The empty text, not NULL, when the request carries no number.
    q.addBindValue(proposed.isNull() ? QStringLiteral("") : proposed);
    if (!q.exec() || !q.next() || q.value(0).toLongLong() <= 0)
        return proposed;
    q.finish();

    // The largest number of the group plus one. The cast makes "10" larger than "9" when the
    // column holds the numbers as text.
    QString sql =
        QStringLiteral("SELECT MAX(CAST(%2 AS NUMERIC)) + 1 FROM %1").arg(table, column(fieldId));
    const bool grouped = groupFieldId != -1;
    if (grouped) {
        const QString group = column(groupFieldId);
        sql += QStringLiteral(" WHERE %1 = ?").arg(group);
        if (groupValue == QLatin1String("-1"))
            sql += QStringLiteral(" OR %1 = '' OR %1 IS NULL").arg(group);
    }
    if (!q.prepare(sql))
        return QStringLiteral("1");
    if (grouped)
        q.addBindValue(groupValue.isNull() ? QStringLiteral("") : groupValue);
    if (!q.exec() || !q.next())
        return QStringLiteral("1");
    return format(q.value(0));
}

QString AutoNumber::format(const QVariant &value)
{
    if (value.isNull())
        return QStringLiteral("1");
    switch (value.userType()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::ULongLong:
    case QMetaType::UInt:
        return QString::number(value.toLongLong());
    default:
        break;
    }
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return QStringLiteral("1");
    // Whole numbers that a 64-bit integer holds exactly are written digit by digit.
    if (number == std::floor(number) && std::fabs(number) < 9.0e15)
        return QString::number(static_cast<qlonglong>(number));
    return QString::number(number, 'g', 15);
}
