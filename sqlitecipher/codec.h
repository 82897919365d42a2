#pragma once

// Page encryption of SQLite databases.
//
// The system SQLite has no codec hook, so pages are transformed by a VFS that wraps the
// system's default VFS and is registered as the new default. Keys belong to a database
// file (the VFS file object). The functions below keep the interface of SQLite's
// encryption extension, so callers use them as they would with a codec build.
//
// A key of nKey bytes is turned into a 32-byte AES key; an empty or null key means "no
// encryption". Unencrypted files pass the VFS unchanged.

#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets the key of the main database of db (or of the schema zDbName: "main" or an attached
// name; null means "main"). Call before the first statement that reads the file; a wrong
// key makes that statement fail with SQLITE_NOTADB. An empty or null key changes nothing
// and returns SQLITE_OK. Returns SQLITE_ERROR when the schema has no file of this VFS (an
// in-memory or temporary database, another VFS) and SQLITE_MISUSE inside a transaction.
int sqlite3_key(sqlite3 *db, const void *pKey, int nKey);
int sqlite3_key_v2(sqlite3 *db, const char *zDbName, const void *pKey, int nKey);

// Re-encrypts the database with a new key (empty or null: decrypts it), in place and
// crash-safe, under the file's exclusive lock (waiting up to the connection's busy
// timeout). The database must be open with its current key, outside a transaction and with
// no statement running. Returns SQLITE_OK, SQLITE_BUSY (locked by others, or the connection
// is busy), SQLITE_ERROR (WAL journal or exclusive locking mode) or the engine's error; on
// failure the file and its key are as before.
int sqlite3_rekey(sqlite3 *db, const void *pKey, int nKey);
int sqlite3_rekey_v2(sqlite3 *db, const char *zDbName, const void *pKey, int nKey);

// Kept for compatibility with the encryption extension's interface; does nothing.
void sqlite3_activate_see(const char *zPassPhrase);

#ifdef __cplusplus
}

// Registers the encrypting VFS as the default VFS of the process, and for every connection
// opened afterwards the SQL function "sqlite_crypt" and what the pragmas "key", "hexkey",
// "rekey", "hexrekey" need. Idempotent; returns false when registration failed. Call it
// before opening connections: files opened before are not served by it.
bool codecRegisterVfs();

#endif
