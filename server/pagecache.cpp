#include "server/pagecache.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace PageCache {

qint64 pagesFor(qint64 fileBytes, qint64 pageBytes, qint64 limitBytes)
{
    if (pageBytes <= 0)
        return 0;
    const qint64 filePages = (std::max<qint64>(fileBytes, 0) + pageBytes - 1) / pageBytes;
    const qint64 defaultPages = (sqliteDefaultBytes + pageBytes - 1) / pageBytes;
    // Rounds down, unlike the two above, to stay within the limit: with 4096-byte pages, 1 MiB
    // gives 256, which beats the default's 500.
    const qint64 limitPages = std::max<qint64>(limitBytes / pageBytes, 1);
    return std::min(std::max(filePages, defaultPages), limitPages);
}

bool apply(QSqlDatabase &db, qint64 limitBytes)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA page_size")) || !q.next())
        return false;
    const qint64 pageBytes = q.value(0).toLongLong();
    const qint64 pages = pagesFor(QFileInfo(db.databaseName()).size(), pageBytes, limitBytes);
    if (pages <= 0)
        return false;
    // cache_size holds an int: a limit of terabytes still fits in pages of 512 bytes or more.
    const qint64 bounded = std::min<qint64>(pages, 0x7fffffff);
    // SQLite reads a positive cache_size as pages, a negative one as KiB.
    return q.exec(QStringLiteral("PRAGMA cache_size = %1").arg(bounded));
}

} // namespace PageCache
