#include "sqlitecipher/sqlcachedresult.h"

#include <QtGlobal>

#include <climits>
#include <new>
#include <vector>

namespace {

constexpr int initialRows = 128;
constexpr int maxGrowth = 10000; // values a block adds at most

// Room for a run of whole rows. Only the values of rows handed out so far are constructed.
struct Block
{
    QVariant *values;
    int firstRow;
    int rows;
};

} // namespace

struct SqlCachedResultPrivate
{
    // A scrollable result: the blocks in row order. A forward-only result: one block of one row.
    std::vector<Block> blocks;
    int colCount = 0;
    int rowCount = 0;  // rows cached (scrollable only)
    int builtRows = 0; // rows whose values are constructed: the cached ones and one read ahead
    int roomRows = 0;  // rows the blocks have room for
    int hint = 0;      // the block of the row looked up last
    bool forwardOnly = false;
    bool atEnd = false;

    ~SqlCachedResultPrivate() { release(); }

    void addBlock(int rows)
    {
        blocks.reserve(blocks.size() + 1);
        const size_t count = size_t(rows) * size_t(colCount);
        Block block;
        block.values = static_cast<QVariant *>(::operator new(count * sizeof(QVariant)));
        block.firstRow = roomRows;
        block.rows = rows;
        blocks.push_back(block);
        roomRows += rows;
    }

    void constructRow(QVariant *values)
    {
        for (int i = 0; i < colCount; ++i)
            new (values + i) QVariant;
    }

    // Destroys the values of the constructed rows from row keep on.
    void destroyValues(int keep = 0)
    {
        for (const Block &block : blocks) {
            const int from = qBound(0, keep - block.firstRow, block.rows);
            const int to = qBound(0, builtRows - block.firstRow, block.rows);
            QVariant *end = block.values + qptrdiff(to) * colCount;
            for (QVariant *value = block.values + qptrdiff(from) * colCount; value < end; ++value)
                value->~QVariant();
        }
        builtRows = qMin(builtRows, keep);
        rowCount = 0;
    }

    // Frees the blocks from keep on; their values must be destroyed.
    void freeBlocks(size_t keep)
    {
        for (size_t i = keep; i < blocks.size(); ++i)
            ::operator delete(blocks[i].values);
        if (keep < blocks.size())
            blocks.resize(keep);
        roomRows = blocks.empty() ? 0 : blocks.back().firstRow + blocks.back().rows;
        hint = 0;
    }

    void release()
    {
        destroyValues();
        freeBlocks(0);
        colCount = 0;
        forwardOnly = false;
        atEnd = false;
    }

    // Nothing cached, not at end. A scrollable cache gives back all but its first block. The
    // first row keeps its values, which the next first row overwrites (that way a result
    // executed again and again, one row each time, reuses the buffers of its texts).
    void clear()
    {
        if (!forwardOnly) {
            destroyValues(1);
            freeBlocks(qMin<size_t>(blocks.size(), 1));
        }
        rowCount = 0;
        atEnd = false;
    }

    // The values of a row the blocks have room for.
    QVariant *rowValues(int row)
    {
        const Block *block = &blocks[size_t(hint)];
        if (unsigned(row - block->firstRow) >= unsigned(block->rows)) {
            int low = 0;
            int high = int(blocks.size()) - 1;
            while (low < high) {
                const int middle = (low + high + 1) / 2;
                if (blocks[size_t(middle)].firstRow <= row)
                    low = middle;
                else
                    high = middle - 1;
            }
            hint = low;
            block = &blocks[size_t(low)];
        }
        return block->values + qptrdiff(row - block->firstRow) * colCount;
    }

    // Where the next row goes; a new block when the room is used up.
    QVariant *nextRow()
    {
        if (colCount <= 0 || blocks.empty())
            return nullptr;
        if (forwardOnly)
            return blocks.front().values;
        const int row = rowCount;
        if (row == roomRows) {
            const int rows = qMax(1, qMin(roomRows, maxGrowth / colCount));
            if (roomRows > INT_MAX - rows)
                return nullptr;
            addBlock(rows);
        }
        QVariant *values = rowValues(row);
        if (builtRows == row) {
            constructRow(values);
            ++builtRows;
        }
        return values;
    }

    const QVariant *value(int row, int i)
    {
        if (unsigned(i) >= unsigned(colCount) || row < 0)
            return nullptr;
        if (forwardOnly)
            return blocks.front().values + i;
        if (row >= rowCount)
            return nullptr;
        return rowValues(row) + i;
    }

    bool canSeek(int row) const { return !forwardOnly && row >= 0 && row < rowCount; }
};

SqlCachedResult::SqlCachedResult(const QSqlDriver *driver)
    : QSqlResult(driver)
    , d(new SqlCachedResultPrivate)
{}

SqlCachedResult::~SqlCachedResult() = default;

void SqlCachedResult::init(int colCount)
{
    const bool forwardOnly = isForwardOnly();
    colCount = qMax(colCount, 0);
    if (colCount == d->colCount && forwardOnly == d->forwardOnly && !d->blocks.empty()) {
        d->clear();
        return;
    }
    d->release();
    d->colCount = colCount;
    d->forwardOnly = forwardOnly;
    if (colCount == 0)
        return;
    d->addBlock(forwardOnly ? 1 : initialRows);
    if (forwardOnly) {
        d->constructRow(d->blocks.front().values);
        d->builtRows = 1;
    }
}

void SqlCachedResult::cleanup()
{
    setAt(QSql::BeforeFirstRow);
    setActive(false);
    d->release();
}

void SqlCachedResult::clearValues()
{
    setAt(QSql::BeforeFirstRow);
    d->clear();
}

QVariant *SqlCachedResult::nextRowValues()
{
    return d->nextRow();
}

int SqlCachedResult::colCount() const
{
    return d->colCount;
}

int SqlCachedResult::cachedRows() const
{
    return d->rowCount;
}

bool SqlCachedResult::cacheNext()
{
    if (d->atEnd)
        return false;
    // After a failed read a forward-only cache still holds the last row (a row is written
    // whole or not at all), so fetchLast can stay on it.
    QVariant *row = d->nextRow();
    if (!row || !readNextRow(row)) {
        d->atEnd = true;
        return false;
    }
    if (!d->forwardOnly)
        ++d->rowCount;
    setAt(at() + 1);
    return true;
}

QVariant SqlCachedResult::data(int i)
{
    const QVariant *value = d->value(at(), i);
    return value ? *value : QVariant();
}

bool SqlCachedResult::isNull(int i)
{
    const QVariant *value = d->value(at(), i);
    return !value || value->isNull();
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
        // Step over the rows before i without reading their values.
        while (at() < i - 1) {
            if (!readNextRow(nullptr))
                return false;
            setAt(at() + 1);
        }
        QVariant *row = d->nextRow();
        if (!row || !readNextRow(row))
            return false;
        setAt(at() + 1);
        return true;
    }

    if (d->canSeek(i)) {
        setAt(i);
        return true;
    }
    if (d->rowCount > 0)
        setAt(d->rowCount);
    while (d->rowCount <= i) {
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
