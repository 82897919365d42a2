#pragma once

// The SQL driver through which every SQLite database of the program is opened, registered with
// Qt's SQL layer under the name "KSQLITE".
//
// On every connection it opens, the driver has the Unicode SQL functions and their NOCASE
// collation installed (automatic extension), adds its own collations "LOCALE" and "NOCASE"
// (UTF-16), and, when a password is given, engages the page codec in one of four key modes.
//
// Connect options (blanks ignored, parts separated by ";", case-sensitive):
//   QSQLITE_BUSY_TIMEOUT=<ms>     busy timeout, default 5000
//   QSQLITE_OPEN_READONLY         open read-only (default: read-write, create when missing)
//   QSQLITE_OPEN_EXISTING         open read-write a database that exists; a missing one is an
//                                 error, never created
//   QSQLITE_OPEN_URI              the database name is a URI
//   QSQLITE_ENABLE_SHARED_CACHE   shared cache for this connection (default: private cache)
//   QSQLITE_CREATE_KEY            encrypt a plain database with the password
//   QSQLITE_UPDATE_KEY=<new>      open with the password, then re-key with <new> (empty: decrypt)
//   QSQLITE_REMOVE_KEY            open with the password, then decrypt the database
// A later key-mode option overrides an earlier one.
//
// Each open connection keeps up to StatementCache::capacity (64) prepared statements that no
// result uses, by their SQL text and authorizer scope, so that a result preparing a text run
// before in the same scope reuses the statement (statementcache.h). The close finalizes them
// before the connection is closed.
//
// Invariant (checked where each statement is stepped, SQLiteResultPrivate::checkScope, in debug
// builds): a statement runs only while the authorizer scope it was prepared in is current. A
// result's exec prepares the text again in the current scope when it holds a statement of
// another one (a query prepared, or run and finished, before the scope changed); its retry of a
// kept statement that no longer prepares runs in the current scope; and once the scope has
// changed no row of a run from before is read on or handed over (the fetch fails). So SQLite
// prepares a statement again, at a step, only in its own scope, and no statement decides by a
// rule other than the one of the scope it runs in.
//
// A driver and its connection belong to the thread that opened the connection.

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlIndex>
#include <QSqlRecord>
#include <QVariant>

#include <memory>

struct sqlite3;
struct sqlite3_stmt;
class QSqlQuery;
class SQLiteResult;
struct SQLiteCipherDriverPrivate;
struct SQLiteResultPrivate;

Q_DECLARE_OPAQUE_POINTER(sqlite3 *)
Q_DECLARE_METATYPE(sqlite3 *)
Q_DECLARE_OPAQUE_POINTER(sqlite3_stmt *)
Q_DECLARE_METATYPE(sqlite3_stmt *)

class SQLiteCipherDriver : public QSqlDriver
{
    Q_OBJECT
    friend class SQLiteResult;
    friend struct SQLiteResultPrivate;

public:
    // The name callers give QSqlDatabase::addDatabase.
    static constexpr const char *driverName = "KSQLITE";

    explicit SQLiteCipherDriver(QObject *parent = nullptr);
    // Adopts an open connection handle: the driver is open and not in error.
    explicit SQLiteCipherDriver(sqlite3 *connection, QObject *parent = nullptr);
    // Does not close the connection: the SQL layer closes it before deleting the driver.
    ~SQLiteCipherDriver() override;

    // Registers the driver with the SQL layer under "KSQLITE". Call once at start-up, before
    // any connection is made (the SQL layer's driver list is not guarded against threads).
    static void registerDriver();

    bool beginTransaction() override;
    bool commitTransaction() override;
    bool rollbackTransaction() override;
    QStringList tables(QSql::TableType type) const override;
    QSqlIndex primaryIndex(const QString &tableName) const override;
    QSqlRecord record(const QString &tableName) const override;
    QString escapeIdentifier(const QString &identifier, IdentifierType type) const override;
    QVariant handle() const override;
    bool hasFeature(DriverFeature feature) const override;
    void close() override;
    QSqlResult *createResult() const override;
    bool open(const QString &db, const QString &user, const QString &password, const QString &host,
              int port, const QString &connOpts) override;

    // The error of a failed SQLite call: the driver text, SQLite's message for the connection
    // as database text, the type, and the number as native code (none when number is -1).
    static QSqlError makeSqliteError(sqlite3 *connection, const QString &text,
                                     QSqlError::ErrorType type, int number);

    // Installs the collations "LOCALE" (locale-aware) and "NOCASE" (case-insensitive), UTF-16.
    static int registerCollations(sqlite3 *connection);
    static int localeCollation(void *, int length1, const void *text1, int length2,
                               const void *text2);
    static int noCaseCollation(void *, int length1, const void *text1, int length2,
                               const void *text2);

    // Reads PRAGMA table_info of tableName ("table" or "schema.table") through query;
    // primaryKeyOnly keeps the columns of the primary key.
    static QSqlIndex readTableInfo(QSqlQuery &query, const QString &tableName, bool primaryKeyOnly);
    // The value type of a declared column type ("integer" -> Int, "real" -> Double ...).
    static QVariant::Type columnTypeOf(const QString &declaredType);
    // The identifier quoted for SQL. One that is already well quoted ("a", "a"."b", with inner
    // quotes doubled) is returned unchanged; otherwise quotes are doubled, the text is enclosed
    // in quotes and each dot separates quoted parts.
    static QString quoteIdentifier(const QString &identifier);

    // The prepared statements the connection keeps for reuse now (none when closed).
    int cachedStatementCount() const;
    // The statements prepared on the connection since it was opened: those the results
    // prepared anew and those SQLite prepared again when they ran (after a change of the schema,
    // or once expired). A statement taken from the kept ones and run as it was counts none.
    quint64 statementsPrepared() const;

    // The authorizer of the connection (sqlite3_set_authorizer's callback and context), in a
    // scope: statements run, and kept ones are reused, only in the scope they were prepared in,
    // so `scope` must be the same for callbacks that decide alike and differ otherwise (0 is the
    // scope without callback). The driver's own authorizer stays installed and hands the
    // decisions to the callback, so a change of scope expires no statement. Code that sets an
    // authorizer on the handle directly replaces the driver's: the connection then keeps no
    // statement until it is opened again, and the next setAuthorizer installs the driver's
    // again. An authorizer must never be removed on the handle directly (SQLite leaves no trace
    // of that). The scope is its caller's to end: it stays across a close and a new open.
    using Authorizer = int (*)(void *context, int action, const char *, const char *, const char *,
                               const char *);
    void setAuthorizer(Authorizer callback, void *context, quint64 scope);

private:
    enum class KeyMode { None, Create, Update, Remove };

    bool failOpen(const QSqlError &error);
    bool applyKey(sqlite3 *connection, KeyMode mode, const QString &password,
                  const QString &newPassword);

    // For the results created on this driver.
    sqlite3 *connection() const;
    void addResult(SQLiteResult *result) const;
    void removeResult(SQLiteResult *result) const;
    // The scope of the authorizer now (setAuthorizer).
    quint64 authorizerScope() const;
    // The kept statement of the text in the scope, now the caller's (null: none kept).
    sqlite3_stmt *takeStatement(quint64 scope, const QString &text) const;
    // A result is done with its statement, prepared or taken in the scope (and run only in
    // it): it is kept for reuse or finalized.
    void giveBackStatement(quint64 scope, const QString &text, sqlite3_stmt *statement) const;
    // A result prepared `count` statements (statementsPrepared).
    void countPreparations(int count) const;
    static int authorize(void *driverPrivate, int action, const char *, const char *, const char *,
                         const char *);

    std::unique_ptr<SQLiteCipherDriverPrivate> d;
};
