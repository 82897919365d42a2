#pragma once

// A result of the SQL layer that keeps fetched rows in a value cache and provides navigation
// (next, previous, first, last, seek) and value access on top of it. A subclass supplies the
// rows one at a time through readNextRow.
//
// Layout of the cache: colCount values a row. A forward-only result keeps only the current row.
// A scrollable one keeps every row fetched so far, so it can return to any of them without
// asking the database again. Its rows live in blocks of whole rows that are never moved once
// filled: the first block has room for 128 rows, and each further block adds as much room as
// there is already, but never more than 10000 values (and at least one row). Growing therefore
// never copies a cached value.

#include <QSqlResult>
#include <QVariant>

#include <memory>

struct SqlCachedResultPrivate;

class SqlCachedResult : public QSqlResult
{
public:
    ~SqlCachedResult() override;

protected:
    explicit SqlCachedResult(const QSqlDriver *driver);

    // Prepares the cache for a result set of colCount columns (takes the forward-only setting).
    // The room of a cache of the same shape is kept, all but the first block of it.
    void init(int colCount);
    // Position before the first row, inactive, cache emptied.
    void cleanup();
    // Position before the first row, nothing cached, not at end.
    void clearValues();

    // The colCount values the next row will be read into, without caching the row: the next
    // readNextRow is handed the same values. Null when the cache is not initialised.
    QVariant *nextRowValues();

    // Fetches the next row of the result set into row[0 .. colCount - 1]; with a null row only
    // steps over it. The values hold whatever was stored there before (a forward-only result
    // reads each row over the previous one): a row is written whole or not at all. False when
    // there is no further row or the fetch failed.
    virtual bool readNextRow(QVariant *row) = 0;

    int colCount() const;

    QVariant data(int i) override;
    bool isNull(int i) override;
    bool fetch(int i) override;
    bool fetchNext() override;
    bool fetchPrevious() override;
    bool fetchFirst() override;
    bool fetchLast() override;
    void setNumericalPrecisionPolicy(QSql::NumericalPrecisionPolicy policy) override;

private:
    bool cacheNext();
    int cachedRows() const;

    std::unique_ptr<SqlCachedResultPrivate> d;
};
