#pragma once

// Key operations on one database file, shared by the C interface (codec.h), the pragmas
// "key", "hexkey", "rekey", "hexrekey" and the URI parameter "hexkey".

#include <sqlite3.h>

namespace codec {

struct CodecFile;

// Sets the key of file (no effect for an empty key). Returns an SQLite result code.
int keyFile(CodecFile *file, const void *key, int length);

// Re-encrypts file, the database schema of db, with key (empty: decrypts it). The file and
// its key state are unchanged on failure.
int rekeyFile(sqlite3 *db, const char *schema, CodecFile *file, const void *key, int length);

// SQLITE_FCNTL_PRAGMA of a main database file: args[1] the pragma, args[2] its value,
// args[0] receives an error text. Returns SQLITE_NOTFOUND for pragmas not of the codec.
int handleCodecPragma(CodecFile *file, char **args);

// Applies the URI parameter "hexkey" of a main database file being opened.
void applyUriKey(CodecFile *file, const char *name);

// The connection that owns file, when it is known and still open.
sqlite3 *connectionOf(CodecFile *file);

// Keeps track of open connections (for connectionOf); done for every connection by the
// automatic extension.
void connectionOpened(sqlite3 *db);

} // namespace codec
