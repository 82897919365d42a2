#pragma once

// The prepared statements of one connection of SQLiteCipherDriver that no result uses at the
// moment, kept for the next result that prepares the same text. Preparing parses and plans the
// SQL text anew; for the short statements the request code runs again and again with other
// bound values that costs about as much as running them.
//
// A statement is keyed by its exact SQL text and the authorizer scope it was prepared in (see
// SQLiteCipherDriver::setAuthorizer). At most `capacity` statements are kept, one per key; a
// put beyond that finalizes the least recently put or taken one. Texts longer than
// `maxTextLength` characters, and texts with the word PRAGMA in them in any case (SQLite
// carries out several pragmas, the codec's "key" and "rekey" among them, while it prepares
// them, so a kept one would do nothing when run again; and their text may hold a key), are
// never kept.
//
// States of a statement prepared on the connection:
//   InUse      held by one result (SQLiteResult), which binds and steps it; unknown to the cache
//   Cached     owned by the cache: reset (no read or write lock held, not busy), no bindings
//   Finalized  gone
// Transitions:
//   (new)   -> a result prepares a text that take did not find              InUse
//   Cached  -> take(scope, text)                                             InUse
//   InUse   -> put(scope, text, statement): reset succeeds, the text may be
//              kept and the key is not cached already                        Cached (newest)
//   InUse   -> put otherwise (failed reset, key cached already, text not
//              keepable, no connection, another connection's statement)      Finalized
//   Cached  -> put of another text while `capacity` are kept                 Finalized (oldest)
//   Cached  -> clear() (the driver's close and destruction)                   Finalized
//   Cached  -> take or put finding the driver's authorizer replaced           Finalized (Off)
// The cache itself is Keeping (a connection attached, the driver's authorizer found installed)
// or Off (no connection, or the driver's authorizer found replaced): Off takes nothing and
// finalizes every put; attach goes to Keeping when the driver's authorizer decides.
// A result finalizes itself, without put, a statement whose prepare failed; it hands back one
// whose last step or reset failed only after a successful exec since.
//
// An authorizer decides while a statement is prepared. SQLite expires every statement of the
// connection when one is set, so that they are prepared again under it, but not when it is
// removed: a statement prepared under it would go on deciding as it did. The driver therefore
// installs one authorizer of its own when it opens the connection, which hands each decision to
// the callback of the current scope (setAuthorizer), and keys kept statements by that scope. A
// result runs a statement only while the scope it was prepared in is current (sqliteresult.h),
// so whatever SQLite prepares again at a step (after a schema change, or once expired) it
// prepares under the statement's own scope, and a statement is kept under the scope it was
// prepared in.
//
// An authorizer set on the handle directly replaces the driver's and expires every statement.
// The cache keeps a sentinel statement, never run, to see expiries. SQLite also expires every
// statement when a TEMP table, index, view or trigger or any index is created or dropped and
// when a function or collation changes: those leave the driver's authorizer in place. So when the
// sentinel is found expired the cache prepares it again with the driver's authorizer counting its
// calls (AuthorizerProbe): when the driver's authorizer decided that preparation it is still the
// connection's, the cache keeps its statements (each prepares itself again at its next step,
// in its own scope) and goes on Keeping; otherwise every cached statement is finalized and the
// connection keeps none any more (Off) until it is attached again. A connection the driver
// adopted, whose authorizer it cannot know, keeps none either.
//
// Statements from sqlite3_prepare16_v2 re-prepare themselves on their next step after a change
// of the schema (ALTER TABLE, DROP and CREATE, VACUUM, ATTACH and DETACH, by this connection or
// another) or an expiry, so a cached statement describes the columns the table has when it
// runs. Reset statements do not count as active for VACUUM, DETACH or a re-key.
//
// Invariants (checkInvariants, debug builds): the order list and the index hold the same
// entries, each key once, no more than `capacity`, every text keepable; a cached statement is
// not busy and belongs to the attached connection; there is a sentinel only with a connection
// and a probe, and nothing is cached without a sentinel.
//
// Used in the thread of its connection only.

#include <QHash>
#include <QString>

#include <list>

struct sqlite3;
struct sqlite3_stmt;

// What the driver's own authorizer leaves for the cache to see: it counts its calls, and
// while `probing` it allows the action without asking the scope's callback.
struct AuthorizerProbe
{
    quint64 calls = 0;
    bool probing = false;
};

class StatementCache
{
public:
    static constexpr int capacity = 64;
    static constexpr int maxTextLength = 4096;

    StatementCache() = default;
    ~StatementCache();
    StatementCache(const StatementCache &) = delete;
    StatementCache &operator=(const StatementCache &) = delete;

    // The connection whose statements are kept (null: none), and the probe of the driver's
    // authorizer installed on it. Clears the cache first; keeps nothing when the driver's
    // authorizer does not decide on the connection.
    void attach(sqlite3 *connection, AuthorizerProbe *probe);

    // Whether a statement of this text may be kept.
    static bool keepable(const QString &text);

    // The cached statement of the text prepared in the scope, now the caller's; null when none
    // is cached.
    sqlite3_stmt *take(quint64 scope, const QString &text);
    // Takes the statement over, prepared in the scope (and prepared again by SQLite, if at
    // all, only in it): caches it reset and unbound, or finalizes it.
    void put(quint64 scope, const QString &text, sqlite3_stmt *statement);
    // How many times SQLite has prepared the statement again (0 for none).
    static int reprepares(sqlite3_stmt *statement);
    // Finalizes every cached statement.
    void clear();

    int count() const { return int(m_order.size()); }
    // Whether statements are kept: Keeping, or goes Off now that the sentinel is expired and
    // the driver's authorizer is no longer the connection's.
    bool keeping();

private:
    struct Key
    {
        quint64 scope;
        QString text;
        bool operator==(const Key &other) const
        {
            return scope == other.scope && text == other.text;
        }
    };
    friend uint qHash(const Key &key, uint seed) { return qHash(key.text, seed) ^ uint(key.scope); }
    struct Entry
    {
        Key key;
        sqlite3_stmt *statement;
    };
    using Order = std::list<Entry>; // newest first

    // Prepares the sentinel (again); false, with none, when the driver's authorizer did not
    // decide its preparation.
    bool prepareSentinel();
    void checkInvariants() const;

    sqlite3 *m_connection = nullptr;
    AuthorizerProbe *m_probe = nullptr;
    sqlite3_stmt *m_sentinel = nullptr;
    Order m_order;
    QHash<Key, Order::iterator> m_index;
};
