#pragma once

// One SQL statement on a connection of SQLiteCipherDriver: prepares the text with SQLite, binds
// positional values, executes, and hands the rows to the row cache of SqlCachedResult.
//
// Lifecycle: empty -> prepared (a statement of the text: the one the connection kept from an
// earlier result of the same text, or compiled now) -> executed (active; a select when the
// statement has result columns; the first row is already fetched, so the column description is
// known before the caller's first fetch) -> navigated -> reset by the next exec.
// The next prepare, the destruction and the cleanup give the statement back to the
// connection's cache (statementcache.h); QSqlQuery::finish parks it there too and keeps the
// text, and the next exec takes it again. A statement whose last step or reset failed, or
// whose prepare failed, is finalized instead. Two live results of the same text each have a
// statement of their own.
// A statement runs only while the authorizer scope it was prepared in is current
// (SQLiteCipherDriver::setAuthorizer): an exec holding a statement of another scope gives it
// back to the kept ones of that scope and takes or prepares the text in the current one first,
// and a fetch after the scope changed fails ("The statement was prepared under another
// authorizer") instead of reading rows on or handing over the row exec read.
// The driver's close finalizes the statement; the result stays usable for a new prepare.
// A result is used in the thread of its connection only.

#include "sqlitecipher/sqlcachedresult.h"

#include <QSqlRecord>

#include <memory>

class SQLiteCipherDriver;
struct SQLiteResultPrivate;

class SQLiteResult : public SqlCachedResult
{
public:
    explicit SQLiteResult(const SQLiteCipherDriver *driver);
    ~SQLiteResult() override;

    QVariant handle() const override;

    // Finalizes the statement (the driver's close calls it for every live result).
    void finalize();

protected:
    bool exec() override;
    bool prepare(const QString &query) override;
    bool reset(const QString &query) override;
    bool readNextRow(QVariant *row) override;
    int size() override;
    int numRowsAffected() override;
    QVariant lastInsertId() const override;
    QSqlRecord record() const override;
    void detachFromResultSet() override;
    void virtual_hook(int id, void *data) override;

private:
    friend struct SQLiteResultPrivate;
    std::unique_ptr<SQLiteResultPrivate> d;
};
