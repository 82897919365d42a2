#pragma once

// A result of the SQL layer that keeps fetched rows in a value cache and provides navigation
// (next, previous, first, last, seek) and value access on top of it. A subclass supplies the
// rows one at a time through readNextRow.
//
// Layout of the cache: the values of the cached rows one after another, colCount values a row.
// A forward-only result keeps only the current row (slots 0 .. colCount - 1). A scrollable one
// keeps every row fetched so far, so it can return to any of them without asking the database
// again; its cache starts with room for 128 rows and grows by doubling, by at most 10000 values
// at a time.

#include <QSqlResult>
#include <QVariant>
#include <QVector>

#include <memory>

struct SqlCachedResultPrivate;

class SqlCachedResult : public QSqlResult
{
public:
    using ValueCache = QVector<QVariant>;

    ~SqlCachedResult() override;

protected:
    explicit SqlCachedResult(const QSqlDriver *driver);

    // Prepares the cache for a result set of colCount columns (takes the forward-only setting).
    void init(int colCount);
    // Position before the first row, inactive, cache emptied.
    void cleanup();
    // Position before the first row, nothing cached, not at end; the cache keeps its room.
    void clearValues();

    // Fetches the next row of the result set into values from index on; with a negative index
    // only steps over the row. False when there is no further row or the fetch failed.
    virtual bool readNextRow(ValueCache &values, int index) = 0;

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
