#include "sqlitecipher/statementcache.h"

#include <sqlite3.h>

StatementCache::~StatementCache()
{
    attach(nullptr, nullptr);
}

void StatementCache::attach(sqlite3 *connection, AuthorizerProbe *probe)
{
    clear();
    sqlite3_finalize(m_sentinel);
    m_sentinel = nullptr;
    m_connection = connection;
    m_probe = connection ? probe : nullptr;
    prepareSentinel();
    checkInvariants();
}

bool StatementCache::prepareSentinel()
{
    sqlite3_finalize(m_sentinel);
    m_sentinel = nullptr;
    if (!m_connection || !m_probe)
        return false;
    // Every SELECT asks the authorizer once while it is prepared.
    const quint64 before = m_probe->calls;
    m_probe->probing = true;
    const int rc = sqlite3_prepare_v2(m_connection, "SELECT 1", -1, &m_sentinel, nullptr);
    m_probe->probing = false;
    if (rc != SQLITE_OK || m_probe->calls == before) {
        sqlite3_finalize(m_sentinel);
        m_sentinel = nullptr;
        return false;
    }
    return true;
}

bool StatementCache::keeping()
{
    if (!m_sentinel)
        return false;
    if (!sqlite3_expired(m_sentinel))
        return true;
    // Something expired every statement of the connection: a TEMP object or an index created
    // or dropped, a function or collation changed, or an authorizer set on the handle. Only
    // the last matters (its removal would leave no trace), and then the driver's is gone: a
    // preparation it decides shows it is still the connection's. The kept statements prepare
    // themselves again at their next step, each in the scope it is kept for.
    if (prepareSentinel()) {
        checkInvariants();
        return true;
    }
    clear();
    checkInvariants();
    return false;
}

bool StatementCache::keepable(const QString &text)
{
    if (text.isEmpty() || text.size() > maxTextLength)
        return false;
    // The word in any case of its letters, which are ASCII, found by a plain loop: Qt's search
    // without case folds every character through the Unicode tables, at every give-back.
    static const char word[] = "pragma";
    const int wordLength = int(sizeof word) - 1;
    const QChar *units = text.constData();
    for (int i = 0; i + wordLength <= text.size(); ++i) {
        int k = 0;
        while (k < wordLength && (units[i + k].unicode() | 0x20) == word[k])
            ++k;
        if (k == wordLength)
            return false;
    }
    return true;
}

int StatementCache::reprepares(sqlite3_stmt *statement)
{
    // An empty or comment-only text prepares to no statement.
    return statement ? sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0) : 0;
}

sqlite3_stmt *StatementCache::take(quint64 scope, const QString &text)
{
    if (!keeping())
        return nullptr;
    const auto found = m_index.find(Key{scope, text});
    if (found == m_index.end())
        return nullptr;
    sqlite3_stmt *statement = found.value()->statement;
    m_order.erase(found.value());
    m_index.erase(found);
    checkInvariants();
    return statement;
}

void StatementCache::put(quint64 scope, const QString &text, sqlite3_stmt *statement)
{
    if (!statement)
        return;
    const Key key{scope, text};
    // The reset ends the statement's read of the database (its lock with it) and reports the
    // error of its last step, if any: such a statement is not kept.
    const bool usable = sqlite3_reset(statement) == SQLITE_OK;
    if (!usable || !keeping() || sqlite3_db_handle(statement) != m_connection || !keepable(text) ||
        m_index.contains(key)) {
        sqlite3_finalize(statement);
        return;
    }
    sqlite3_clear_bindings(statement);
    if (int(m_order.size()) >= capacity) {
        const Entry &oldest = m_order.back();
        sqlite3_finalize(oldest.statement);
        m_index.remove(oldest.key);
        m_order.pop_back();
    }
    m_order.push_front(Entry{key, statement});
    m_index.insert(key, m_order.begin());
    checkInvariants();
}

void StatementCache::clear()
{
    for (const Entry &entry : m_order)
        sqlite3_finalize(entry.statement);
    m_order.clear();
    m_index.clear();
    checkInvariants();
}

void StatementCache::checkInvariants() const
{
#ifndef QT_NO_DEBUG
    Q_ASSERT(int(m_order.size()) == m_index.size());
    Q_ASSERT(int(m_order.size()) <= capacity);
    Q_ASSERT(m_connection || !m_sentinel);
    Q_ASSERT(m_probe || !m_sentinel);
    Q_ASSERT(m_sentinel || m_order.empty());
    for (auto it = m_order.begin(); it != m_order.end(); ++it) {
        Q_ASSERT(it->statement);
        Q_ASSERT(keepable(it->key.text));
        Q_ASSERT(!sqlite3_stmt_busy(it->statement));
        Q_ASSERT(sqlite3_db_handle(it->statement) == m_connection);
        const auto indexed = m_index.constFind(it->key);
        Q_ASSERT(indexed != m_index.constEnd() && indexed.value() == it);
    }
#endif
}
