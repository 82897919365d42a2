#pragma once

// SQL function "sqlite_crypt"(X, Y): a salted SHA-256 password hash as a 48-byte blob
// (16-byte salt, then SHA-256 of salt and X). The salt is taken from Y when Y is such a
// blob, so "sqlite_crypt"(password, stored) = stored tests a password; otherwise it is random.

#include <sqlite3.h>

namespace codec {

int registerCryptFunction(sqlite3 *db);

} // namespace codec
