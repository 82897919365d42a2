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

// Sets the key of the main database of db (or of the schema zDbName: "main", "temp",
// an attached name; null means "main"). Call before the first statement that reads the
// file. Returns SQLITE_OK or an error code.
int sqlite3_key(sqlite3 *db, const void *pKey, int nKey);
int sqlite3_key_v2(sqlite3 *db, const char *zDbName, const void *pKey, int nKey);

// Re-encrypts the database with a new key (empty or null: decrypts it). The database must
// be open with its current key. On failure the file and its key are left as before.
int sqlite3_rekey(sqlite3 *db, const void *pKey, int nKey);
int sqlite3_rekey_v2(sqlite3 *db, const char *zDbName, const void *pKey, int nKey);

// Kept for compatibility with the encryption extension's interface; does nothing.
void sqlite3_activate_see(const char *zPassPhrase);

#ifdef __cplusplus
}

// Registers the encrypting VFS as the default VFS of the process, and the codec's SQL
// function and pragmas for every connection opened afterwards. Idempotent; returns false
// when registration failed.
bool codecRegisterVfs();

#endif
