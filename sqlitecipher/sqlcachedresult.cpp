#include "sqlitecipher/sqlcachedresult.h"

#include <QtGlobal>

namespace {
constexpr int initialRows = 128;
constexpr int maxGrowth = 10000;
} // namespace

struct SqlCachedResultPrivate
{
    SqlCachedResult::ValueCache cache;
    int filledSlots = 0; // rows x colCount; a forward-only result: always colCount
    int colCount = 0;
    bool forwardOnly = false;
    bool atEnd = false;

    void clean()
    {
        cache.clear();
        filledSlots = 0;
        colCount = 0;
        forwardOnly = false;
        atEnd = false;
    }

    // Where the next row goes. A scrollable cache holds room (capacity) for 128 rows from the
    // start and grows it by doubling, by at most 10000 values at a time; values are constructed
    // only for rows actually fetched, so a small result set costs no more than its rows.
    int nextIndex()
    {
        if (forwardOnly)
            return 0;
        const int index = filledSlots;
        const int needed = index + colCount;
        if (needed > cache.size()) {
            const int room = cache.capacity();
            if (needed > room)
                cache.reserve(qMax(needed, qMin(room * 2, room + maxGrowth)));
            cache.resize(needed);
        }
        filledSlots = needed;
        return index;
    }

    void takeBackLastRow()
    {
        if (!forwardOnly)
            filledSlots -= colCount;
    }

    bool canSeek(int row) const
    {
        if (forwardOnly || row < 0 || colCount <= 0)
            return false;
        return qint64(filledSlots) >= (qint64(row) + 1) * colCount;
    }
};

SqlCachedResult::SqlCachedResult(const QSqlDriver *driver)
    : QSqlResult(driver)
    , d(new SqlCachedResultPrivate)
{}

SqlCachedResult::~SqlCachedResult() = default;

void SqlCachedResult::init(int colCount)
{
    d->clean();
    // Give back the room a large earlier result set left behind.
    if (d->cache.capacity() > 4 * initialRows * qMax(colCount, 1))
        d->cache.squeeze();
    d->forwardOnly = isForwardOnly();
    d->colCount = colCount;
    if (d->forwardOnly) {
        d->cache.resize(colCount);
        d->filledSlots = colCount;
    } else {
        d->cache.reserve(initialRows * colCount);
    }
}

void SqlCachedResult::cleanup()
{
    setAt(QSql::BeforeFirstRow);
    setActive(false);
    d->clean();
}

void SqlCachedResult::clearValues()
{
    setAt(QSql::BeforeFirstRow);
    d->filledSlots = d->forwardOnly ? d->colCount : 0;
    d->atEnd = false;
}

int SqlCachedResult::colCount() const
{
    return d->colCount;
}

int SqlCachedResult::cachedRows() const
{
    return d->colCount > 0 ? d->filledSlots / d->colCount : 0;
}

bool SqlCachedResult::cacheNext()
{
    if (d->atEnd)
        return false;
    // A forward-only result reads each row over the previous one. readNextRow writes a whole
    // row or nothing, so after the last row the cache still holds that row's values.
    if (!readNextRow(d->cache, d->nextIndex())) {
        d->takeBackLastRow();
        d->atEnd = true;
        return false;
    }
    setAt(at() + 1);
    return true;
}

QVariant SqlCachedResult::data(int i)
{
    const int slot = d->forwardOnly ? i : at() * d->colCount + i;
    if (i >= d->colCount || i < 0 || at() < 0 || slot >= d->filledSlots)
        return QVariant();
    return d->cache.at(slot);
}

bool SqlCachedResult::isNull(int i)
{
    const int slot = d->forwardOnly ? i : at() * d->colCount + i;
    if (i >= d->colCount || i < 0 || at() < 0 || slot >= d->filledSlots)
        return true;
    return d->cache.at(slot).isNull();
}

bool SqlCachedResult::fetch(int i)
{
    if (!isActive() || i < 0)
        return false;
    if (at() == i)
        return true;

    if (d->forwardOnly) {
        if (at() > i || at() == QSql::AfterLastRow)
            return false;
        // Step over the rows before i without copying their values.
        while (at() < i - 1) {
            if (!readNextRow(d->cache, -1))
                return false;
            setAt(at() + 1);
        }
        if (!readNextRow(d->cache, 0))
            return false;
        setAt(at() + 1);
        return true;
    }

    if (d->canSeek(i)) {
        setAt(i);
        return true;
    }
    if (d->filledSlots > 0)
        setAt(cachedRows());
    while (cachedRows() <= i) {
        if (!cacheNext()) {
            if (!d->canSeek(i))
                return false;
            break;
        }
    }
    setAt(i);
    return true;
}

bool SqlCachedResult::fetchNext()
{
    if (d->canSeek(at() + 1)) {
        setAt(at() + 1);
        return true;
    }
    return cacheNext();
}

bool SqlCachedResult::fetchPrevious()
{
    return fetch(at() - 1);
}

bool SqlCachedResult::fetchFirst()
{
    if (d->forwardOnly && at() != QSql::BeforeFirstRow)
        return false;
    if (d->canSeek(0)) {
        setAt(0);
        return true;
    }
    return cacheNext();
}

bool SqlCachedResult::fetchLast()
{
    if (d->atEnd) {
        if (d->forwardOnly)
            return false;
        return fetch(cachedRows() - 1);
    }

    int row = at();
    while (fetchNext())
        ++row;

    if (d->forwardOnly && at() == QSql::AfterLastRow) {
        if (row < 0)
            return false; // no row at all
        setAt(row);
        return true;
    }
    return fetch(row);
}

void SqlCachedResult::setNumericalPrecisionPolicy(QSql::NumericalPrecisionPolicy policy)
{
    QSqlResult::setNumericalPrecisionPolicy(policy);
    cleanup();
}
