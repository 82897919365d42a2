#pragma once

// The record total of a table, the count statement without a filter: counted once and kept by
// the host until rows are inserted or deleted (RequestHost::forgetTableTotals), for list pages
// and results lists alike.

#include "core/constants.h"
#include "requests/requesthost.h"

#include <QSqlQuery>
#include <QString>
#include <QVariant>

namespace TableTotals {

// The total of the table named alias; -1 when it cannot be counted (nothing is kept then).
inline qlonglong count(RequestHost *host, const QString &alias)
{
    qlonglong total = 0;
    if (host->tableTotal(alias, &total))
        return total;
    QSqlQuery query(host->database());
    query.setForwardOnly(true);
    total =
        query.prepare(host->statementHead(Str::keySSC()).arg(alias)) && query.exec() && query.next()
            ? query.value(0).toLongLong()
            : -1;
    if (total >= 0)
        host->setTableTotal(alias, total);
    return total;
}

} // namespace TableTotals
