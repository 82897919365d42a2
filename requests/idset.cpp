/*
 * Turns a list of record ids into the operand of an IN. The constructor settles the form once: up
 * to bindLimit ids are kept for binding, a longer list is written into a temporary table, and in()
 * gives the fragment for either. The destructor drops the table, so an IdSet has to outlive the
 * statements that read it.
 */
#include "requests/idset.h"

#include "requests/sqlnames.h"

#include <QSet>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>

namespace {
// Temporary tables belong to one connection; project servers run in threads of their own.
std::atomic<int> nextTable{0};
} // namespace

QList<qlonglong> IdSet::idsOf(const QStringList &texts)
{
    QList<qlonglong> list;
    QSet<qlonglong> seen;
    for (const QString &text : texts) {
        qlonglong v = 0;
        if (SqlNames::parseInteger(text, &v) && !seen.contains(v)) {
            seen.insert(v);
            list << v;
        }
    }
    return list;
}

IdSet::IdSet(const QSqlDatabase &db, const QList<qlonglong> &ids)
    : db(db)
    , ids(ids)
{
    if (ids.size() <= bindLimit)
        return;
    tableName = QStringLiteral("zido_ids_%1").arg(++nextTable);
    QSqlQuery query(db);
    filled =
        query.exec(QStringLiteral("CREATE TEMP TABLE %1 (id INTEGER PRIMARY KEY)").arg(tableName));
    // With a bindLimit of 5000, 12000 ids go in as batches of 5000, 5000 and 2000. The first
    // failing step clears filled and ends the loop.
    for (int start = 0; filled && start < ids.size(); start += bindLimit) {
        const int n = qMin(bindLimit, int(ids.size()) - start);
        QStringList markers;
        for (int i = 0; i < n; ++i)
            markers << QStringLiteral("(?)");
        filled = query.prepare(
            QStringLiteral("INSERT OR IGNORE INTO temp.%1 (id) VALUES ").arg(tableName) +
            markers.join(QLatin1Char(',')));
        for (int i = 0; filled && i < n; ++i)
            query.addBindValue(ids.at(start + i));
        filled = filled && query.exec();
    }
}

IdSet::~IdSet()
{
    if (tableName.isEmpty())
        return;
    QSqlQuery query(db);
    query.exec(QStringLiteral("DROP TABLE IF EXISTS temp.%1").arg(tableName));
}

SqlFragment IdSet::in() const
{
    SqlFragment f;
    if (!tableName.isEmpty()) {
        // An empty list in parentheses is valid in SQLite and matches no row. Negated as NOT IN ()
        // it excludes no row, so a negating caller has to ask ok() first.
        f.text = filled ? QStringLiteral(" IN (SELECT id FROM temp.%1)").arg(tableName)
                        : QStringLiteral(" IN ()");
        return f;
    }
    QStringList markers;
    for (qlonglong id : ids) {
        markers << QStringLiteral("?");
        f.values << id;
    }
    f.text = QStringLiteral(" IN (") + markers.join(QLatin1Char(',')) + QLatin1Char(')');
    return f;
}
