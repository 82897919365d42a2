#include "sqlitecipher/sqlitecipherdriver.h"

#include "core/translator.h"
#include "sqlitecipher/codec.h"
#include "sqlitecipher/sqliteresult.h"
#include "sqlitecipher/statementcache.h"
#include "sqlitecipher/unicodefunctions.h"

#include <QList>
#include <QSqlDatabase>
#include <QSqlDriverCreator>
#include <QSqlField>
#include <QSqlQuery>
#include <QStringList>
#include <QtDebug>

#include <mutex>
#include <sqlite3.h>

struct SQLiteCipherDriverPrivate
{
    sqlite3 *connection = nullptr;
    QList<SQLiteResult *> results; // every live result of this driver, in creation order
    StatementCache statements;     // of the open connection
    // The authorizer the driver's own hands decisions to (none: everything allowed).
    SQLiteCipherDriver::Authorizer authorizer = nullptr;
    void *authorizerContext = nullptr;
    quint64 authorizerScope = 0;
    // The driver's authorizer counts its calls here, so that the cache can tell it is installed.
    AuthorizerProbe probe;
    quint64 statementsPrepared = 0; // since the open
};

namespace {

constexpr int defaultBusyTimeout = 5000;
const char probeStatement[] = "SELECT count(*) FROM sqlite_master LIMIT 1";

const QLatin1String optBusyTimeout("QSQLITE_BUSY_TIMEOUT=");
const QLatin1String optUpdateKey("QSQLITE_UPDATE_KEY=");
const QLatin1String optReadOnly("QSQLITE_OPEN_READONLY");
const QLatin1String optExisting("QSQLITE_OPEN_EXISTING");
const QLatin1String optUri("QSQLITE_OPEN_URI");
const QLatin1String optSharedCache("QSQLITE_ENABLE_SHARED_CACHE");
const QLatin1String optCreateKey("QSQLITE_CREATE_KEY");
const QLatin1String optRemoveKey("QSQLITE_REMOVE_KEY");

// Splits text made only of quoted identifiers joined by dots ("a", "a"."b", inner quotes
// doubled) into the unquoted parts. False when the text is anything else.
bool splitQuoted(const QString &text, QStringList *parts)
{
    const QChar quote = QLatin1Char('"');
    const int n = text.size();
    QStringList found;
    int i = 0;
    for (;;) {
        if (i >= n || text.at(i) != quote)
            return false;
        ++i;
        QString part;
        bool closed = false;
        while (i < n) {
            if (text.at(i) == quote) {
                if (i + 1 < n && text.at(i + 1) == quote) {
                    part += quote;
                    i += 2;
                    continue;
                }
                ++i;
                closed = true;
                break;
            }
            part += text.at(i++);
        }
        if (!closed)
            return false;
        found << part;
        if (i == n)
            break;
        if (text.at(i) != QLatin1Char('.'))
            return false;
        ++i;
    }
    if (parts)
        *parts = found;
    return true;
}

// One identifier in quotes, dots included in the name.
QString quoteWhole(const QString &name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// A name part as written: a single well-quoted identifier loses its quotes.
QString unquotedPart(const QString &part)
{
    QStringList parts;
    if (splitQuoted(part, &parts) && parts.size() == 1)
        return parts.first();
    return part;
}

// "schema.table" into its schema (empty when none) and table.
void splitTableName(const QString &name, QString *schema, QString *table)
{
    QStringList parts;
    if (splitQuoted(name, &parts)) {
        if (parts.size() == 1) {
            schema->clear();
            *table = parts.first();
        } else {
            *schema = parts.first();
            *table = parts.mid(1).join(QLatin1Char('.'));
        }
        return;
    }
    const int dot = name.indexOf(QLatin1Char('.'));
    if (dot < 0) {
        schema->clear();
        *table = unquotedPart(name);
    } else {
        *schema = unquotedPart(name.left(dot));
        *table = unquotedPart(name.mid(dot + 1));
    }
}

// The key bytes handed to the codec: the UTF-8 form of the text, as many bytes as the text has
// UTF-16 units. Encrypted files depend on this rule.
struct KeyBytes
{
    explicit KeyBytes(const QString &text)
        : utf8(text.toUtf8())
        , length(text.size())
    {}
    QByteArray utf8;
    int length;
};

} // namespace

SQLiteCipherDriver::SQLiteCipherDriver(QObject *parent)
    : QSqlDriver(parent)
    , d(new SQLiteCipherDriverPrivate)
{}

SQLiteCipherDriver::SQLiteCipherDriver(sqlite3 *connection, QObject *parent)
    : QSqlDriver(parent)
    , d(new SQLiteCipherDriverPrivate)
{
    // No statement of an adopted connection is kept: its authorizer is not known.
    d->connection = connection;
    setOpen(true);
    setOpenError(false);
}

// The kept statements are finalized with the private part: an adopted connection can then be
// closed by its owner.
SQLiteCipherDriver::~SQLiteCipherDriver() = default;

void SQLiteCipherDriver::registerDriver()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QSqlDatabase::registerSqlDriver(QLatin1String(driverName),
                                        new QSqlDriverCreator<SQLiteCipherDriver>);
    });
}

sqlite3 *SQLiteCipherDriver::connection() const
{
    return d->connection;
}

void SQLiteCipherDriver::addResult(SQLiteResult *result) const
{
    d->results.append(result);
}

void SQLiteCipherDriver::removeResult(SQLiteResult *result) const
{
    d->results.removeOne(result);
}

quint64 SQLiteCipherDriver::authorizerScope() const
{
    return d->authorizerScope;
}

sqlite3_stmt *SQLiteCipherDriver::takeStatement(quint64 scope, const QString &text) const
{
    return d->statements.take(scope, text);
}

void SQLiteCipherDriver::giveBackStatement(quint64 scope, const QString &text,
                                           sqlite3_stmt *statement) const
{
    d->statements.put(scope, text, statement);
}

void SQLiteCipherDriver::setAuthorizer(Authorizer callback, void *context, quint64 scope)
{
    // While statements are kept, no authorizer has replaced the driver's (the cache checks
    // that once its sentinel is expired). Otherwise (an adopted connection, or one set
    // directly) the driver's is put back, so that the callback decides from now on.
    if (d->connection && !d->statements.keeping())
        sqlite3_set_authorizer(d->connection, &SQLiteCipherDriver::authorize, d.get());
    d->authorizer = callback;
    d->authorizerContext = callback ? context : nullptr;
    d->authorizerScope = callback ? scope : 0;
}

int SQLiteCipherDriver::authorize(void *driverPrivate, int action, const char *a, const char *b,
                                  const char *c, const char *e)
{
    auto *p = static_cast<SQLiteCipherDriverPrivate *>(driverPrivate);
    ++p->probe.calls;
    if (p->probe.probing || !p->authorizer)
        return SQLITE_OK;
    return p->authorizer(p->authorizerContext, action, a, b, c, e);
}

int SQLiteCipherDriver::cachedStatementCount() const
{
    return d->statements.count();
}

quint64 SQLiteCipherDriver::statementsPrepared() const
{
    return d->statementsPrepared;
}

void SQLiteCipherDriver::countPreparations(int count) const
{
    if (count > 0)
        d->statementsPrepared += quint64(count);
}

bool SQLiteCipherDriver::hasFeature(DriverFeature feature) const
{
    switch (feature) {
    case Transactions:
    case BLOB:
    case Unicode:
    case PreparedQueries:
    case PositionalPlaceholders:
    case LastInsertId:
    case SimpleLocking:
    case LowPrecisionNumbers:
    case FinishQuery:
        return true;
    default:
        return false;
    }
}

QSqlError SQLiteCipherDriver::makeSqliteError(sqlite3 *connection, const QString &text,
                                              QSqlError::ErrorType type, int number)
{
    const QString message = QString(static_cast<const QChar *>(sqlite3_errmsg16(connection)));
    return QSqlError(text, message, type, number == -1 ? QString() : QString::number(number));
}

bool SQLiteCipherDriver::failOpen(const QSqlError &error)
{
    d->statements.attach(nullptr, nullptr);
    if (d->connection) {
        sqlite3_close(d->connection);
        d->connection = nullptr;
    }
    setLastError(error);
    setOpenError(true); // also marks the driver not open
    return false;
}

bool SQLiteCipherDriver::open(const QString &db, const QString &, const QString &password,
                              const QString &, int, const QString &connOpts)
{
    if (isOpen())
        close();

    // Both registrations are process-wide and idempotent; they must precede the open so that
    // SQLite gives the new connection the encrypting file layer and the Unicode functions.
    const bool codecReady = codecRegisterVfs();
    if (!unicodeRegisterAutoExtension())
        qWarning("SQLiteCipherDriver: the Unicode functions could not be registered");

    int busyTimeout = defaultBusyTimeout;
    bool readOnly = false;
    bool existing = false;
    bool uri = false;
    bool sharedCache = false;
    KeyMode keyMode = KeyMode::None;
    QString newPassword;

    QString options = connOpts;
    options.remove(QLatin1Char(' '));
    const QStringList parts = options.split(QLatin1Char(';'));
    for (const QString &part : parts) {
        if (part.startsWith(optBusyTimeout)) {
            bool ok = false;
            const int timeout = part.mid(optBusyTimeout.size()).toInt(&ok, 10);
            if (ok)
                busyTimeout = timeout;
        }
        if (part.startsWith(optUpdateKey)) {
            keyMode = KeyMode::Update;
            newPassword = part.mid(optUpdateKey.size());
        }
        if (part == optReadOnly)
            readOnly = true;
        else if (part == optExisting)
            existing = true;
        else if (part == optUri)
            uri = true;
        else if (part == optSharedCache)
            sharedCache = true;
        else if (part == optCreateKey)
            keyMode = KeyMode::Create;
        else if (part == optRemoveKey)
            keyMode = KeyMode::Remove;
    }

    // The cache mode is a flag of this connection: the process-wide shared-cache switch would
    // change the mode of connections other threads open at the same moment.
    int flags =
        readOnly ? SQLITE_OPEN_READONLY
                 : (existing ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    flags |= sharedCache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;
    if (uri)
        flags |= SQLITE_OPEN_URI;

    sqlite3 *connection = nullptr;
    const int rc = sqlite3_open_v2(db.toUtf8().constData(), &connection, flags, nullptr);
    if (rc != SQLITE_OK) {
        const QSqlError error = makeSqliteError(connection, tr("Error opening database"),
                                                QSqlError::ConnectionError, -1);
        d->connection = connection;
        return failOpen(error);
    }

    sqlite3_busy_timeout(connection, busyTimeout);
    d->connection = connection;
    d->statementsPrepared = 0;
    setOpen(true);
    setOpenError(false);
    if (registerCollations(connection) != SQLITE_OK)
        qWarning("SQLiteCipherDriver: the collations could not be registered");

    if (!password.isEmpty()) {
        if (!codecReady) {
            // Without the codec a key would be ignored and the data written in clear.
            return failOpen(makeSqliteError(connection, tr("Error opening database"),
                                            QSqlError::ConnectionError, -1));
        }
        if (!applyKey(connection, keyMode, password, newPassword))
            return false;
    }
    // Attached last: the collations, the key and the authorizer expire the statements prepared
    // before them.
    sqlite3_set_authorizer(connection, &SQLiteCipherDriver::authorize, d.get());
    d->statements.attach(connection, &d->probe);
    return true;
}

bool SQLiteCipherDriver::applyKey(sqlite3 *connection, KeyMode mode, const QString &password,
                                  const QString &newPassword)
{
    const KeyBytes key(password);

    if (mode == KeyMode::Create) {
        const int rc = sqlite3_rekey(connection, key.utf8.constData(), key.length);
        if (rc != SQLITE_OK) {
            // Never leave the caller an open connection it asked to be encrypted but is not.
            return failOpen(makeSqliteError(connection, tr("Unable to change the database key"),
                                            QSqlError::ConnectionError, rc));
        }
        return true;
    }

    sqlite3_key(connection, key.utf8.constData(), key.length);
    if (sqlite3_exec(connection, probeStatement, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return failOpen(makeSqliteError(connection,
                                        Translator::tr(QStringLiteral("Invalid password")),
                                        QSqlError::ConnectionError, -1));
    }

    if (mode == KeyMode::None)
        return true;

    int rc;
    if (mode == KeyMode::Update && !newPassword.isEmpty()) {
        const KeyBytes newKey(newPassword);
        rc = sqlite3_rekey(connection, newKey.utf8.constData(), newKey.length);
    } else {
        rc = sqlite3_rekey(connection, nullptr, 0);
    }
    if (rc != SQLITE_OK) {
        // The database keeps its old key; the caller must learn that the change did not happen.
        return failOpen(makeSqliteError(connection, tr("Unable to change the database key"),
                                        QSqlError::ConnectionError, rc));
    }
    return true;
}

void SQLiteCipherDriver::close()
{
    if (!isOpen())
        return;
    for (SQLiteResult *result : qAsConst(d->results))
        result->finalize();
    // No statement may be left, or the close fails with SQLITE_BUSY. The authorizer's scope
    // stays for the next open: a caller inside a scope keeps its rule across a new open.
    d->statements.attach(nullptr, nullptr);
    if (sqlite3_close(d->connection) != SQLITE_OK) {
        setLastError(makeSqliteError(d->connection, tr("Error closing database"),
                                     QSqlError::ConnectionError, -1));
    }
    d->connection = nullptr;
    setOpen(false);
    setOpenError(false);
}

QSqlResult *SQLiteCipherDriver::createResult() const
{
    return new SQLiteResult(this);
}

bool SQLiteCipherDriver::beginTransaction()
{
    if (!isOpen() || isOpenError())
        return false;
    QSqlQuery query(createResult());
    if (!query.exec(QStringLiteral("BEGIN"))) {
        setLastError(QSqlError(tr("Unable to begin transaction"), query.lastError().databaseText(),
                               QSqlError::TransactionError));
        return false;
    }
    return true;
}

bool SQLiteCipherDriver::commitTransaction()
{
    if (!isOpen() || isOpenError())
        return false;
    QSqlQuery query(createResult());
    if (!query.exec(QStringLiteral("COMMIT"))) {
        setLastError(QSqlError(tr("Unable to commit transaction"), query.lastError().databaseText(),
                               QSqlError::TransactionError));
        return false;
    }
    return true;
}

bool SQLiteCipherDriver::rollbackTransaction()
{
    if (!isOpen() || isOpenError())
        return false;
    QSqlQuery query(createResult());
    if (!query.exec(QStringLiteral("ROLLBACK"))) {
        setLastError(QSqlError(tr("Unable to rollback transaction"),
                               query.lastError().databaseText(), QSqlError::TransactionError));
        return false;
    }
    return true;
}

QStringList SQLiteCipherDriver::tables(QSql::TableType type) const
{
    QStringList names;
    if (!isOpen())
        return names;

    QString sql = QStringLiteral("SELECT name FROM sqlite_master WHERE %1 "
                                 "UNION ALL SELECT name FROM sqlite_temp_master WHERE %1");
    if ((type & QSql::Tables) && (type & QSql::Views))
        sql = sql.arg(QStringLiteral("type='table' OR type='view'"));
    else if (type & QSql::Tables)
        sql = sql.arg(QStringLiteral("type='table'"));
    else if (type & QSql::Views)
        sql = sql.arg(QStringLiteral("type='view'"));
    else
        sql.clear();

    if (!sql.isEmpty()) {
        QSqlQuery query(createResult());
        query.setForwardOnly(true);
        if (query.exec(sql)) {
            while (query.next())
                names.append(query.value(0).toString());
        }
    }
    if (type & QSql::SystemTables)
        names.append(QStringLiteral("sqlite_master"));
    return names;
}

// A name the caller wrapped in quotes as a whole loses them, unless it is a well-quoted
// compound name ("schema"."table"), which splitTableName reads as it is.
static QString tableNameArgument(const QSqlDriver *driver, const QString &tableName)
{
    if (splitQuoted(tableName, nullptr))
        return tableName;
    if (driver->isIdentifierEscaped(tableName, QSqlDriver::TableName))
        return driver->stripDelimiters(tableName, QSqlDriver::TableName);
    return tableName;
}

QSqlRecord SQLiteCipherDriver::record(const QString &tableName) const
{
    if (!isOpen())
        return QSqlRecord();
    QSqlQuery query(createResult());
    query.setForwardOnly(true);
    return readTableInfo(query, tableNameArgument(this, tableName), false);
}

QSqlIndex SQLiteCipherDriver::primaryIndex(const QString &tableName) const
{
    if (!isOpen())
        return QSqlIndex();
    QSqlQuery query(createResult());
    query.setForwardOnly(true);
    return readTableInfo(query, tableNameArgument(this, tableName), true);
}

QSqlIndex SQLiteCipherDriver::readTableInfo(QSqlQuery &query, const QString &tableName,
                                            bool primaryKeyOnly)
{
    QString schema;
    QString table;
    splitTableName(tableName, &schema, &table);

    // Both names are quoted: a schema or table name taken from outside never changes the SQL.
    QString sql = QStringLiteral("PRAGMA ");
    if (!schema.isEmpty())
        sql += quoteWhole(schema) + QLatin1Char('.');
    sql += QStringLiteral("table_info (") + quoteWhole(table) + QLatin1Char(')');

    QSqlIndex index;
    if (!query.exec(sql))
        return index;
    while (query.next()) {
        const bool primaryKey = query.value(5).toInt() != 0;
        if (primaryKeyOnly && !primaryKey)
            continue;
        const QString declared = query.value(2).toString().toLower();
        QSqlField field(query.value(1).toString(), columnTypeOf(declared), table);
        if (primaryKey && declared == QLatin1String("integer"))
            field.setAutoValue(true);
        field.setRequired(query.value(3).toInt() != 0);
        field.setDefaultValue(query.value(4));
        index.append(field);
    }
    return index;
}

QVariant::Type SQLiteCipherDriver::columnTypeOf(const QString &declaredType)
{
    const QString type = declaredType.toLower();
    if (type == QLatin1String("integer") || type == QLatin1String("int"))
        return QVariant::Int;
    if (type == QLatin1String("double") || type == QLatin1String("float") ||
        type == QLatin1String("real") || type.startsWith(QLatin1String("numeric")))
        return QVariant::Double;
    if (type == QLatin1String("blob"))
        return QVariant::ByteArray;
    if (type == QLatin1String("boolean") || type == QLatin1String("bool"))
        return QVariant::Bool;
    return QVariant::String;
}

QString SQLiteCipherDriver::quoteIdentifier(const QString &identifier)
{
    if (identifier.isEmpty() || splitQuoted(identifier, nullptr))
        return identifier;
    QString quoted = quoteWhole(identifier);
    quoted.replace(QLatin1Char('.'), QLatin1String("\".\""));
    return quoted;
}

QString SQLiteCipherDriver::escapeIdentifier(const QString &identifier, IdentifierType) const
{
    return quoteIdentifier(identifier);
}

QVariant SQLiteCipherDriver::handle() const
{
    return QVariant::fromValue(d->connection);
}

int SQLiteCipherDriver::registerCollations(sqlite3 *connection)
{
    int rc = sqlite3_create_collation(connection, "LOCALE", SQLITE_UTF16, nullptr,
                                      &SQLiteCipherDriver::localeCollation);
    if (rc != SQLITE_OK)
        return rc;
    rc = sqlite3_create_collation(connection, "NOCASE", SQLITE_UTF16, nullptr,
                                  &SQLiteCipherDriver::noCaseCollation);
    return rc;
}

int SQLiteCipherDriver::localeCollation(void *, int length1, const void *text1, int length2,
                                        const void *text2)
{
    const QString a = QString::fromRawData(static_cast<const QChar *>(text1), length1 / 2);
    const QString b = QString::fromRawData(static_cast<const QChar *>(text2), length2 / 2);
    return QString::localeAwareCompare(a, b);
}

int SQLiteCipherDriver::noCaseCollation(void *, int length1, const void *text1, int length2,
                                        const void *text2)
{
    const QString a = QString::fromRawData(static_cast<const QChar *>(text1), length1 / 2);
    const QString b = QString::fromRawData(static_cast<const QChar *>(text2), length2 / 2);
    return QString::compare(a, b, Qt::CaseInsensitive);
}
