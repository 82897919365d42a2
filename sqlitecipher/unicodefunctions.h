#pragma once

// Unicode-aware SQL functions and the NOCASE collation for SQLite.
//
// Installed on a connection by unicodeExtensionInit:
//   unicode_version()                       version of the mapping tables ("5.1.0.12")
//   like(P, X), like(P, X, E)               LIKE ignoring case and accents
//   fold(X), lower(X), upper(X), title(X)   simple case mappings
//   unaccent(X)                             text with accents and attached features removed
//   collation NOCASE (UTF-8 and UTF-16)     order ignoring case and accents
// The mappings follow the Unicode 5.1 character database (sqlitecipher/unicodetables.h).

#include <sqlite3.h>

// Entry point of the extension: installs the functions and the collation on one connection.
// Returns an SQLite result code. SQLite calls it for every new connection once it is
// registered as an automatic extension.
int unicodeExtensionInit(sqlite3 *db, char **errMsg, const sqlite3_api_routines *api);

// Registers unicodeExtensionInit as an SQLite automatic extension. Registering it again has no
// effect. Returns an SQLite result code.
int unicodeExtensionLoad();

// Clears SQLite's whole automatic-extension list (every registration of the process). Only for
// the end of the run, when no connection can be opened any more.
void unicodeExtensionFree();

// Registers the extension once per process (later calls return the first result). True when
// every connection opened afterwards, in any thread, has the functions and the collation.
bool unicodeRegisterAutoExtension();

// Building blocks of the functions, also used directly by the tests.

// Reads one UTF-8 character at *pos, never past end, and advances *pos past it. A byte below
// 0xC0 is returned as it is; a lead byte takes every following continuation byte. Results below
// 0x80, surrogates, 0xFFFE and 0xFFFF read as 0xFFFD. At end (or a zero byte) returns 0.
unsigned readUtf8Char(const unsigned char **pos, const unsigned char *end);

// LIKE of text against pattern, both UTF-8 of the given byte lengths (a zero byte ends either
// early), comparing characters by unicodeCompareKey. escape 0 means no escape character;
// "%" and "_" stay wildcards even when chosen as escape.
bool unicodeLikeMatch(const unsigned char *pattern, int patternBytes, const unsigned char *text,
                      int textBytes, unsigned escape);

// The NOCASE collation as SQLite calls it: userData 1 (SQLITE_UTF8) compares UTF-8 texts,
// 4 (SQLITE_UTF16) native UTF-16 texts; lengths are in bytes and bound every read.
int unicodeNoCaseCollation(void *userData, int length1, const void *text1, int length2,
                           const void *text2);
