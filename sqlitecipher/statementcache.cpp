#include "sqlitecipher/statementcache.h"

#include <sqlite3.h>

StatementCache::~StatementCache()
{
    attach(nullptr);
}

void StatementCache::attach(sqlite3 *connection)
{
    clear();
    if (m_sentinel) {
        sqlite3_finalize(m_sentinel);
        m_sentinel = nullptr;
    }
    m_connection = connection;
    if (connection &&
        sqlite3_prepare_v2(connection, "SELECT 1", -1, &m_sentinel, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_sentinel);
        m_sentinel = nullptr;
    }
    checkInvariants();
}

bool StatementCache::keeping()
{
    if (!m_sentinel)
        return false;
    if (!sqlite3_expired(m_sentinel))
        return true;
    // Something expired every statement of the connection: an authorizer was set (or a function
    // or collation changed). Its removal will leave no such trace, so from now on no statement
    // prepared here can be known to have been prepared without it.
    clear();
    sqlite3_finalize(m_sentinel);
    m_sentinel = nullptr;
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

void StatementCache::put(quint64 scope, const QString &text, sqlite3_stmt *statement,
                         int reprepares)
{
    if (!statement)
        return;
    const Key key{scope, text};
    // The reset ends the statement's read of the database (its lock with it) and reports the
    // error of its last step, if any: such a statement is not kept.
    const bool usable = sqlite3_reset(statement) == SQLITE_OK;
    if (!usable || !keeping() || sqlite3_db_handle(statement) != m_connection ||
        reprepares != StatementCache::reprepares(statement) || !keepable(text) ||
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
