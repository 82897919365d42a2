/*
 * Computes a salted password hash as an SQL function. The callback puts the salt at the front of a
 * stack buffer, hashes salt and text, and writes the digest behind the salt, so that buffer is
 * already the result.
 */
#include "sqlitecipher/codeccrypt.h"

#include <openssl/evp.h>

#include <cstring>

namespace codec {

namespace {

constexpr int kSaltSize = 16;
constexpr int kHashSize = kSaltSize + 32;

void cryptFunction(sqlite3_context *context, int, sqlite3_value **argv)
{
    const void *text = sqlite3_value_blob(argv[0]);
    const int textSize = sqlite3_value_bytes(argv[0]);
    // A null pointer with a nonzero size is reported as out of memory. A NULL or empty X has size
    // 0 and goes on, hashing the salt alone.
    if (!text && textSize > 0) {
        sqlite3_result_error_nomem(context);
        return;
    }
    unsigned char out[kHashSize];
    if (sqlite3_value_type(argv[1]) == SQLITE_BLOB && sqlite3_value_bytes(argv[1]) == kHashSize) {
        const void *stored = sqlite3_value_blob(argv[1]);
        if (!stored) {
            sqlite3_result_error_nomem(context);
            return;
        }
        std::memcpy(out, stored, kSaltSize);
    } else {
        sqlite3_randomness(kSaltSize, out);
    }
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    unsigned int len = 0;
    const bool ok = md && EVP_DigestInit_ex2(md, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(md, out, kSaltSize) == 1 &&
                    (textSize == 0 || EVP_DigestUpdate(md, text, std::size_t(textSize)) == 1) &&
                    EVP_DigestFinal_ex(md, out + kSaltSize, &len) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) {
        sqlite3_result_error_nomem(context);
        return;
    }
    // SQLITE_TRANSIENT makes SQLite copy the blob, because out ends with this stack frame.
    sqlite3_result_blob(context, out, kHashSize, SQLITE_TRANSIENT);
}

} // namespace

int registerCryptFunction(sqlite3 *db)
{
    return sqlite3_create_function_v2(db, "sqlite_crypt", 2, SQLITE_UTF8, nullptr, cryptFunction,
                                      nullptr, nullptr, nullptr);
}

} // namespace codec
