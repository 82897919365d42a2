// The codec's C interface (codec.h) and its key operations.

#include "sqlitecipher/codec.h"

#include "sqlitecipher/codecpragma.h"
#include "sqlitecipher/codecrekey.h"
#include "sqlitecipher/codecvfs.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace codec {

namespace {

constexpr std::size_t kMaxHexKeyBytes = 40;

std::mutex g_connectionsMutex;
std::unordered_set<sqlite3 *> g_connections;

void connectionClosed(void *db)
{
    std::lock_guard<std::mutex> lock(g_connectionsMutex);
    g_connections.erase(static_cast<sqlite3 *>(db));
}

bool connectionLive(sqlite3 *db)
{
    std::lock_guard<std::mutex> lock(g_connectionsMutex);
    return g_connections.count(db) != 0;
}

// Schema name of file in db, or null.
const char *schemaOf(sqlite3 *db, CodecFile *file)
{
    for (int i = 0;; ++i) {
        const char *name = sqlite3_db_name(db, i);
        if (!name)
            return nullptr;
        if (codecFile(db, name) == file)
            return name;
    }
}

std::string quoted(const char *identifier)
{
    std::string out = "\"";
    for (const char *p = identifier; *p; ++p) {
        if (*p == '"')
            out += '"';
        out += *p;
    }
    return out + '"';
}

// Text of the first column of a one-row statement, or empty.
std::string pragmaText(sqlite3 *db, const std::string &sql)
{
    sqlite3_stmt *stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        if (const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)))
            out = text;
    sqlite3_finalize(stmt);
    return out;
}

bool statementsActive(sqlite3 *db)
{
    for (sqlite3_stmt *s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
        if (sqlite3_stmt_busy(s))
            return true;
    return false;
}

void wipe(std::string &secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(&secret[0], secret.size());
}

struct DbLock
{
    explicit DbLock(sqlite3 *db)
        : m(sqlite3_db_mutex(db))
    {
        sqlite3_mutex_enter(m);
    }
    ~DbLock() { sqlite3_mutex_leave(m); }
    sqlite3_mutex *m;
};

} // namespace

void connectionOpened(sqlite3 *db)
{
    {
        std::lock_guard<std::mutex> lock(g_connectionsMutex);
        g_connections.insert(db);
    }
    // The destructor of this (never called) function runs when the connection closes.
    sqlite3_create_function_v2(
        db, "zido_codec_connection", 0, SQLITE_UTF8, db,
        [](sqlite3_context *, int, sqlite3_value **) {}, nullptr, nullptr, connectionClosed);
    if (CodecFile *f = codecFile(db, "main"))
        f->db = db;
}

sqlite3 *connectionOf(CodecFile *file)
{
    return file->db && connectionLive(file->db) ? file->db : nullptr;
}

int keyFile(CodecFile *file, const void *key, int length)
{
    if (!key || length <= 0)
        return SQLITE_OK;
    file->ensureContext().setKey(deriveCodecKey(key, length));
    file->updateMethods();
    return SQLITE_OK;
}

int rekeyFile(sqlite3 *db, const char *schema, CodecFile *file, const void *key, int length)
{
    const bool withKey = key && length > 0;
    if (!withKey && !file->encrypted())
        return SQLITE_OK; // nothing to decrypt
    // The file is rewritten under its own lock, which the connection must not hold.
    if (!sqlite3_get_autocommit(db) || statementsActive(db))
        return SQLITE_BUSY;
    const std::string name = quoted(schema);
    // WAL frames bypass the page transform; an exclusive-mode connection keeps its lock
    // and would not see the journal of a failed rewrite.
    if (sqlite3_stricmp(pragmaText(db, "PRAGMA " + name + ".journal_mode").c_str(), "wal") == 0 ||
        sqlite3_stricmp(pragmaText(db, "PRAGMA " + name + ".locking_mode").c_str(), "exclusive") ==
            0)
        return SQLITE_ERROR;
    // Reading the schema proves the current key and rolls back a journal left by a crash.
    const std::string probe = "SELECT count(*) FROM " + name + ".sqlite_master";
    int rc = sqlite3_exec(db, probe.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    const int busyTimeout = std::atoi(pragmaText(db, "PRAGMA " + name + ".busy_timeout").c_str());

    std::unique_ptr<PageCipher> next;
    if (withKey)
        next = std::make_unique<PageCipher>(deriveCodecKey(key, length));
    CodecContext &ctx = file->ensureContext();
    rc = rewriteFile(file, sqlite3_filename_journal(sqlite3_db_filename(db, schema)), ctx.cipher(),
                     next.get(), busyTimeout);
    if (rc == SQLITE_OK) {
        ctx.setCipher(std::move(next));
        file->updateMethods();
    }
    return rc;
}

int handleCodecPragma(CodecFile *file, char **args)
{
    const char *name = args[1];
    const char *value = args[2];
    const bool key = sqlite3_stricmp(name, "key") == 0;
    const bool hexKey = sqlite3_stricmp(name, "hexkey") == 0;
    const bool rekey = sqlite3_stricmp(name, "rekey") == 0;
    const bool hexRekey = sqlite3_stricmp(name, "hexrekey") == 0;
    if (!key && !hexKey && !rekey && !hexRekey)
        return SQLITE_NOTFOUND;
    if (!value)
        return SQLITE_OK;

    std::string bytes = (hexKey || hexRekey) ? hexToBytes(value, kMaxHexKeyBytes) : value;
    int rc = SQLITE_OK;
    if (key || hexKey) {
        rc = keyFile(file, bytes.data(), int(bytes.size()));
    } else {
        sqlite3 *db = connectionOf(file);
        const char *schema = db ? schemaOf(db, file) : nullptr;
        if (!schema) {
            args[0] = sqlite3_mprintf("the connection of this database is not known: "
                                      "re-key it with sqlite3_rekey_v2");
            rc = SQLITE_ERROR;
        } else {
            rc = rekeyFile(db, schema, file, bytes.data(), int(bytes.size()));
            if (rc != SQLITE_OK)
                args[0] = sqlite3_mprintf("%s", sqlite3_errstr(rc));
        }
    }
    wipe(bytes);
    return rc;
}

void applyUriKey(CodecFile *file, const char *name)
{
    if (const char *hex = sqlite3_uri_parameter(name, "hexkey")) {
        std::string bytes = hexToBytes(hex, kMaxHexKeyBytes);
        keyFile(file, bytes.data(), int(bytes.size()));
        wipe(bytes);
    }
}

} // namespace codec

using namespace codec;

extern "C" {

int sqlite3_key(sqlite3 *db, const void *pKey, int nKey)
{
    return sqlite3_key_v2(db, "main", pKey, nKey);
}

int sqlite3_key_v2(sqlite3 *db, const char *zDbName, const void *pKey, int nKey)
{
    if (!db)
        return SQLITE_MISUSE;
    if (!pKey || nKey <= 0)
        return SQLITE_OK;
    DbLock lock(db);
    CodecFile *file = codecFile(db, zDbName ? zDbName : "main");
    if (!file)
        return SQLITE_ERROR; // not a file of the codec (in-memory, temporary, other VFS)
    if (!sqlite3_get_autocommit(db))
        return SQLITE_MISUSE; // pages of the open transaction are in the old key
    file->db = db;
    const int rc = keyFile(file, pKey, nKey);
    sqlite3_db_release_memory(db); // drop pages cached under the previous key
    return rc;
}

int sqlite3_rekey(sqlite3 *db, const void *pKey, int nKey)
{
    return sqlite3_rekey_v2(db, "main", pKey, nKey);
}

int sqlite3_rekey_v2(sqlite3 *db, const char *zDbName, const void *pKey, int nKey)
{
    if (!db)
        return SQLITE_MISUSE;
    DbLock lock(db);
    const char *schema = zDbName ? zDbName : "main";
    CodecFile *file = codecFile(db, schema);
    if (!file)
        return (!pKey || nKey <= 0) ? SQLITE_OK : SQLITE_ERROR;
    file->db = db;
    return rekeyFile(db, schema, file, pKey, nKey);
}

void sqlite3_activate_see(const char *) {}

} // extern "C"
