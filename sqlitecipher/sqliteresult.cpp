#include "sqlitecipher/sqliteresult.h"

#include "sqlitecipher/sqlitecipherdriver.h"
#include "sqlitecipher/statementcache.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QSqlField>

#include <sqlite3.h>

#include <cstring>

namespace {

QString trResult(const char *text)
{
    return QCoreApplication::translate("SQLiteResult", text);
}

} // namespace

struct SQLiteResultPrivate
{
    SQLiteResult *result;
    QPointer<SQLiteCipherDriver> driver;
    sqlite3_stmt *statement = nullptr;
    // The text of the prepared statement; it stays while the statement is parked, so that the
    // next exec takes it again.
    QString text;
    // The authorizer scope the statement was prepared or taken in. It runs only while that
    // scope is current (checkScope), so SQLite prepares it again, at a step, only in it.
    quint64 scope = 0;
    // The last step or reset of the statement failed: it is finalized, never kept for reuse.
    bool statementFailed = false;
    // The statement was taken from the connection's kept ones and has not run since.
    bool taken = false;
    // The code the last failed step ended with (SQLITE_OK when none failed).
    int stepFailure = SQLITE_OK;
    bool firstStepResult = false;
    bool firstRowPending = false;
    // The column description: the column count and the storage classes of the first row are
    // taken at the first step; the QSqlRecord itself is built when a caller asks for it.
    int columnCount = -1; // -1: not described yet
    QVector<int> storage;
    mutable QSqlRecord columns;
    mutable bool columnsBuilt = false;
    bool errorRecorded = false; // the last error was set by this result

    // The connection is read from the driver on every use, so a result that outlives a close
    // and re-open of its connection never reaches the closed handle.
    sqlite3 *connection() const { return driver ? driver->connection() : nullptr; }

    bool parked() const { return !statement && !text.isEmpty(); }

    // Drops the statement and its text: the result is empty.
    void finalize()
    {
        text.clear();
        statementFailed = false;
        if (!statement)
            return;
        sqlite3_finalize(statement);
        statement = nullptr;
    }

    // The result is done with the statement for now: it goes back to the connection's cache
    // (or is finalized when it failed or the connection is gone). The text stays.
    void release()
    {
        if (!statement)
            return;
        sqlite3_stmt *done = statement;
        statement = nullptr;
        if (statementFailed || !driver || !driver->isOpen()) {
            sqlite3_finalize(done);
        } else {
            driver->giveBackStatement(scope, text, done);
        }
        statementFailed = false;
    }

    // The statement of the text in the current scope: a kept one, or a new one.
    bool acquire(const QString &query);
    // A new statement of the text in the current scope, never a kept one.
    bool prepareNew(const QString &query);
    // Whether the statement may run now: the scope it was prepared in is current.
    bool inItsScope() const { return driver && scope == driver->authorizerScope(); }
    // Asserts, in debug builds, what holds of a statement about to be stepped.
    void checkScope() const;
    void refuseOtherScope();
    // Binds the values and takes the first step.
    bool bindAndStep(const QVector<QVariant> &values);

    // The storage vector keeps its room: the next exec of the statement describes the same
    // number of columns.
    void clearColumns()
    {
        columnCount = -1;
        if (columnsBuilt) {
            columns = QSqlRecord();
            columnsBuilt = false;
        }
    }

    void cleanup()
    {
        release();
        text.clear();
        clearColumns();
        firstStepResult = false;
        firstRowPending = false;
        result->SqlCachedResult::cleanup();
    }

    void setError(const QSqlError &error)
    {
        result->setLastError(error);
        errorRecorded = true;
    }
    void setError(const QString &text, QSqlError::ErrorType type, int code)
    {
        setError(SQLiteCipherDriver::makeSqliteError(connection(), text, type, code));
    }

    void describeColumns(bool emptyResultSet);
    void readStorageClasses();
    void readRow(QVariant *row, int *storageClasses) const;
    void buildRecord() const;
    bool fetchNext(QVariant *row, bool initialFetch);
    int bindValue(int position, const QVariant &value);
};

// The statement of the text: the connection's kept one, or a new one. False, with the error
// recorded, when the text does not prepare as one statement.
bool SQLiteResultPrivate::acquire(const QString &query)
{
    statementFailed = false;
    scope = driver->authorizerScope();
    statement = driver->takeStatement(scope, query);
    taken = statement != nullptr;
    if (statement) {
        text = query;
        return true;
    }
    return prepareNew(query);
}

bool SQLiteResultPrivate::prepareNew(const QString &query)
{
    taken = false;
    scope = driver->authorizerScope();
    const void *tail = nullptr;
    const int rc = sqlite3_prepare16_v2(connection(), query.utf16(), (query.size() + 1) * 2,
                                        &statement, &tail);
    if (rc != SQLITE_OK) {
        setError(trResult("Unable to execute statement"), QSqlError::StatementError, rc);
        finalize();
        return false;
    }
    if (tail && !QString(static_cast<const QChar *>(tail)).trimmed().isEmpty()) {
        setError(trResult("Unable to execute multiple statements at a time"),
                 QSqlError::StatementError, SQLITE_MISUSE);
        finalize();
        return false;
    }
    // An empty or comment-only text prepares to no statement: nothing to take again later.
    if (statement) {
        text = query;
        driver->countPreparations(1);
    }
    return true;
}

// The rule of the driver's authorizer holds for every statement a result runs: each step runs
// under the scope the statement was prepared in (exec prepares a statement of another scope
// again first; fetchNext reads no row on under another scope), on the driver's open connection.
void SQLiteResultPrivate::checkScope() const
{
#ifndef QT_NO_DEBUG
    Q_ASSERT(statement);
    Q_ASSERT(driver && driver->isOpen());
    Q_ASSERT(sqlite3_db_handle(statement) == driver->connection());
    Q_ASSERT(scope == driver->authorizerScope());
    Q_ASSERT(!text.isEmpty());
#endif
}

// The fetch after the scope changed fails: the run ends, and exec prepares the text again in
// the scope current then.
void SQLiteResultPrivate::refuseOtherScope()
{
    setError(QSqlError(trResult("Unable to fetch row"),
                       trResult("The statement was prepared under another authorizer"),
                       QSqlError::StatementError));
    if (statement)
        sqlite3_reset(statement);
    result->setAt(QSql::AfterLastRow);
}

// Takes the column count and sets up the cache. The storage classes are -1 for an empty result
// set; for a row they are taken while the row is read (or by readStorageClasses).
void SQLiteResultPrivate::describeColumns(bool emptyResultSet)
{
    const int n = sqlite3_column_count(statement);
    columnCount = qMax(n, 0);
    if (n <= 0)
        return;
    result->init(n);
    storage.resize(n);
    if (emptyResultSet)
        storage.fill(-1);
}

void SQLiteResultPrivate::readStorageClasses()
{
    for (int i = 0; i < columnCount; ++i)
        storage[i] = sqlite3_column_type(statement, i);
}

void SQLiteResultPrivate::buildRecord() const
{
    columnsBuilt = true;
    columns.clear();
    if (!statement)
        return;
    for (int i = 0; i < columnCount; ++i) {
        QString name = QString(static_cast<const QChar *>(sqlite3_column_name16(statement, i)));
        name.remove(QLatin1Char('"'));
        const QString declared =
            QString(static_cast<const QChar *>(sqlite3_column_decltype16(statement, i)));

        QVariant::Type type;
        if (!declared.isEmpty()) {
            type = SQLiteCipherDriver::columnTypeOf(declared);
        } else {
            switch (storage.at(i)) {
            case SQLITE_INTEGER:
                type = QVariant::Int;
                break;
            case SQLITE_FLOAT:
                type = QVariant::Double;
                break;
            case SQLITE_TEXT:
                type = QVariant::String;
                break;
            case SQLITE_BLOB:
                type = QVariant::ByteArray;
                break;
            default:
                type = QVariant::Invalid;
                break;
            }
        }
        QSqlField field(name, type);
        field.setSqlType(storage.at(i));
        columns.append(field);
    }
}

namespace {

// True when the bytes are all ASCII, which UTF-8 and Latin-1 read alike.
bool isAscii(const char *text, int bytes)
{
    int i = 0;
    for (; i + 8 <= bytes; i += 8) {
        quint64 word;
        memcpy(&word, text + i, sizeof word);
        if (word & Q_UINT64_C(0x8080808080808080))
            return false;
    }
    for (; i < bytes; ++i) {
        if (uchar(text[i]) & 0x80)
            return false;
    }
    return true;
}

// A forward-only result reads each row over the previous one: when the value already holds a
// text that nobody else shares, an ASCII text is written into that text's buffer instead of a
// new one.
void setText(QVariant &value, const char *text, int bytes)
{
    if (text && value.userType() == QMetaType::QString) {
        QString &current = *static_cast<QString *>(value.data());
        if (current.isDetached() && isAscii(text, bytes)) {
            current = QLatin1String(text, bytes);
            return;
        }
    }
    value.setValue(QString::fromUtf8(text, bytes));
}

} // namespace

// Stores the columns of the current row in row[0 .. columnCount - 1], and their storage classes
// when asked. The connection's mutex is held for the whole row, and each column is read from its
// value object, whose accessors take no lock of their own (each column accessor would lock and
// unlock once more).
void SQLiteResultPrivate::readRow(QVariant *row, int *storageClasses) const
{
    sqlite3_mutex *mutex = sqlite3_db_mutex(sqlite3_db_handle(statement));
    sqlite3_mutex_enter(mutex);
    const QSql::NumericalPrecisionPolicy policy = result->numericalPrecisionPolicy();
    for (int i = 0; i < columnCount; ++i) {
        QVariant &value = row[i];
        sqlite3_value *column = sqlite3_column_value(statement, i);
        const int type = sqlite3_value_type(column);
        if (storageClasses)
            storageClasses[i] = type;
        // setValue writes a number over an empty or numeric value in place.
        switch (type) {
        case SQLITE_INTEGER:
            value.setValue(qint64(sqlite3_value_int64(column)));
            break;
        case SQLITE_FLOAT:
            switch (policy) {
            case QSql::LowPrecisionInt32:
                value.setValue(sqlite3_value_int(column));
                break;
            case QSql::LowPrecisionInt64:
                value.setValue(qint64(sqlite3_value_int64(column)));
                break;
            default:
                value.setValue(sqlite3_value_double(column));
                break;
            }
            break;
        case SQLITE_BLOB: {
            const void *blob = sqlite3_value_blob(column);
            const int bytes = sqlite3_value_bytes(column);
            value = QVariant(QByteArray(static_cast<const char *>(blob), bytes));
            break;
        }
        case SQLITE_NULL:
            value = QVariant(QVariant::String);
            break;
        default: {
            // Text is read in the database's storage form (UTF-8 for every database of the
            // system): one conversion instead of SQLite's UTF-16 copy followed by a QString copy.
            const char *text = reinterpret_cast<const char *>(sqlite3_value_text(column));
            setText(value, text, sqlite3_value_bytes(column));
            break;
        }
        }
    }
    sqlite3_mutex_leave(mutex);
}

bool SQLiteResultPrivate::fetchNext(QVariant *row, bool initialFetch)
{
    // The row that exec fetched is already where the cache expects the next row; it is handed
    // over only under the rule it was read under.
    if (firstRowPending) {
        firstRowPending = false;
        if (firstStepResult && !inItsScope()) {
            refuseOtherScope();
            return false;
        }
        return firstStepResult;
    }

    firstRowPending = initialFetch;

    if (!statement) {
        setError(QSqlError(trResult("Unable to fetch row"), trResult("No query"),
                           QSqlError::ConnectionError));
        result->setAt(QSql::AfterLastRow);
        return false;
    }

    // Rows are never read on under another rule than the one the statement was prepared in.
    if (!inItsScope()) {
        refuseOtherScope();
        return false;
    }
    checkScope();
    const int rc = sqlite3_step(statement);
    switch (rc) {
    case SQLITE_ROW: {
        const bool describe = columnCount < 0;
        if (describe)
            describeColumns(false);
        // The first row goes straight into the cache's next row, handed over on the first fetch.
        if (initialFetch) {
            row = result->nextRowValues();
            if (!row)
                return false;
        }
        if (!row) {
            if (describe)
                readStorageClasses();
            return true;
        }
        if (result->colCount() != columnCount)
            return false; // the cache does not match the result set; never write past it
        readRow(row, describe ? storage.data() : nullptr);
        return true;
    }
    case SQLITE_DONE:
        if (columnCount < 0)
            describeColumns(true);
        result->setAt(QSql::AfterLastRow);
        sqlite3_reset(statement);
        return false;
    case SQLITE_ERROR:
    case SQLITE_CONSTRAINT: {
        statementFailed = true;
        // The reset returns the specific error of the failed step.
        const int resetCode = sqlite3_reset(statement);
        stepFailure = resetCode;
        setError(trResult("Unable to fetch row"), QSqlError::ConnectionError, resetCode);
        result->setAt(QSql::AfterLastRow);
        return false;
    }
    default:
        statementFailed = true;
        stepFailure = rc;
        setError(trResult("Unable to fetch row"), QSqlError::ConnectionError, rc);
        sqlite3_reset(statement);
        result->setAt(QSql::AfterLastRow);
        return false;
    }
}

int SQLiteResultPrivate::bindValue(int position, const QVariant &value)
{
    // Texts and blobs are copied by SQLite (SQLITE_TRANSIENT): the bound values of the SQL
    // layer may change or go away before the statement is stepped again.
    if (value.isNull())
        return sqlite3_bind_null(statement, position);

    switch (value.userType()) {
    case QMetaType::Bool:
    case QMetaType::Int:
        return sqlite3_bind_int(statement, position, value.toInt());
    case QMetaType::UInt:
    case QMetaType::LongLong:
        return sqlite3_bind_int64(statement, position, value.toLongLong());
    case QMetaType::Double:
        return sqlite3_bind_double(statement, position, value.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return sqlite3_bind_blob(statement, position, bytes.constData(), bytes.size(),
                                 SQLITE_TRANSIENT);
    }
    default: {
        QString text;
        switch (value.userType()) {
        case QMetaType::QString:
            text = value.toString();
            break;
        case QMetaType::QTime:
            text = value.toTime().toString(QStringLiteral("hh:mm:ss.zzz"));
            break;
        case QMetaType::QDateTime:
            text = value.toDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz"));
            break;
        default:
            text = value.toString();
            break;
        }
        return sqlite3_bind_text16(statement, position, text.utf16(), text.size() * 2,
                                   SQLITE_TRANSIENT);
    }
    }
}

SQLiteResult::SQLiteResult(const SQLiteCipherDriver *driver)
    : SqlCachedResult(driver)
    , d(new SQLiteResultPrivate)
{
    d->result = this;
    d->driver = const_cast<SQLiteCipherDriver *>(driver);
    if (driver)
        driver->addResult(this);
}

SQLiteResult::~SQLiteResult()
{
    if (d->driver)
        d->driver->removeResult(this);
    d->cleanup();
}

QVariant SQLiteResult::handle() const
{
    return QVariant::fromValue(d->statement);
}

void SQLiteResult::finalize()
{
    d->finalize();
}

bool SQLiteResult::prepare(const QString &query)
{
    if (!driver() || !driver()->isOpen() || driver()->isOpenError())
        return false;

    d->cleanup();
    setSelect(false);
    return d->acquire(query);
}

bool SQLiteResult::exec()
{
    // Texts and blobs are bound as copies, so the bound values need not outlive this call.
    const QVector<QVariant> &values = boundValues();

    d->firstStepResult = false;
    d->firstRowPending = false;
    d->clearColumns();
    clearValues();
    if (d->errorRecorded) {
        setLastError(QSqlError());
        d->errorRecorded = false;
    }

    // A statement parked by finish is taken again (from the cache, or prepared anew).
    if (d->parked()) {
        if (!d->driver || !d->driver->isOpen())
            d->text.clear();
        else if (!d->acquire(d->text))
            return false;
    } else if (d->statement && d->driver && !d->inItsScope()) {
        // A statement runs only under the rule it was prepared in: one held from another scope
        // goes back to the kept ones of its own, and the text is taken or prepared in this one.
        const QString text = d->text;
        d->release();
        if (!d->acquire(text))
            return false;
    }

    const int rc = sqlite3_reset(d->statement);
    if (rc != SQLITE_OK) {
        d->setError(trResult("Unable to reset statement"), QSqlError::StatementError, rc);
        d->finalize();
        return false;
    }
    d->statementFailed = false;

    if (!d->bindAndStep(values))
        return false;
    // A kept statement that no longer fits the schema (changed since it was prepared, and its
    // preparation again failed at the step) is prepared anew, as one never kept would have
    // been, in the scope current now: the caller meets the error of the preparation ("no such
    // column"), as before.
    if (d->errorRecorded && d->taken &&
        (d->stepFailure == SQLITE_ERROR || d->stepFailure == SQLITE_SCHEMA)) {
        const QString text = d->text;
        sqlite3_finalize(d->statement);
        d->statement = nullptr;
        d->statementFailed = false;
        d->firstStepResult = false;
        d->firstRowPending = false;
        d->clearColumns();
        clearValues();
        setLastError(QSqlError());
        d->errorRecorded = false;
        if (!d->prepareNew(text) || !d->bindAndStep(values)) {
            setSelect(false);
            setActive(false);
            return false;
        }
    }
    d->taken = false;

    if (d->errorRecorded) {
        setSelect(false);
        setActive(false);
        return false;
    }
    setSelect(d->columnCount > 0);
    setActive(true);
    return true;
}

bool SQLiteResultPrivate::bindAndStep(const QVector<QVariant> &values)
{
    stepFailure = SQLITE_OK;
    if (sqlite3_bind_parameter_count(statement) != values.size()) {
        setError(
            QSqlError(trResult("Parameter count mismatch"), QString(), QSqlError::StatementError));
        return false;
    }
    for (int i = 0; i < values.size(); ++i) {
        const int bound = bindValue(i + 1, values.at(i));
        if (bound != SQLITE_OK) {
            setError(trResult("Unable to bind parameters"), QSqlError::StatementError, bound);
            finalize();
            return false;
        }
    }
    // SQLite prepares a statement again, if it must, at the first step of a run.
    const int before = StatementCache::reprepares(statement);
    firstStepResult = fetchNext(nullptr, true);
    if (statement && driver)
        driver->countPreparations(StatementCache::reprepares(statement) - before);
    return true;
}

bool SQLiteResult::reset(const QString &query)
{
    if (!prepare(query))
        return false;
    return exec();
}

bool SQLiteResult::readNextRow(QVariant *row)
{
    return d->fetchNext(row, false);
}

int SQLiteResult::size()
{
    return -1;
}

int SQLiteResult::numRowsAffected()
{
    sqlite3 *connection = d->connection();
    return connection ? sqlite3_changes(connection) : -1;
}

QVariant SQLiteResult::lastInsertId() const
{
    sqlite3 *connection = d->connection();
    if (isActive() && connection) {
        const qint64 id = sqlite3_last_insert_rowid(connection);
        if (id != 0)
            return QVariant(id);
    }
    return QVariant();
}

QSqlRecord SQLiteResult::record() const
{
    if (!isActive() || !isSelect())
        return QSqlRecord();
    if (!d->columnsBuilt)
        d->buildRecord();
    return d->columns;
}

// QSqlQuery::finish: the statement is parked in the connection's cache until the next exec.
void SQLiteResult::detachFromResultSet()
{
    d->release();
}

void SQLiteResult::virtual_hook(int, void *) {}
