#pragma once

// The page transform: AES-256-CBC without padding over a page, with a key and an
// initialisation vector of its own for every page number.
//
// Page 1 keeps its bytes 16 to 23 (page size, format versions, reserved bytes, payload
// fractions) in plain so that the engine learns the page size before any key is given:
//   encrypt: run A = bytes 0..15, run B = bytes 16..end (both with the page's key and IV);
//            stored = A[0..8) B[0..8) plain[16..24) B[8..)
//   decrypt: when the plain bytes 16..23 form a valid header, B is put back together and
//            decrypted; when its first 8 bytes match the plain ones the key was right and
//            bytes 0..15 become the header text. Otherwise bytes 0..15 stay garbage and the
//            engine reports "file is encrypted or is not a database".

#include "sqlitecipher/codeckey.h"

#include <cstddef>
#include <cstdint>
#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

namespace codec {

class PageCipher
{
public:
    explicit PageCipher(const Key &key);
    ~PageCipher();
    PageCipher(const PageCipher &) = delete;
    PageCipher &operator=(const PageCipher &) = delete;

    const Key &key() const { return m_key; }

    // One CBC run in place over length bytes (a multiple of 16) with the key and IV of page.
    bool cryptPageData(std::uint32_t page, bool encrypt, std::uint8_t *data, std::size_t length);

    // Whole-page transforms in place; pageSize is a power of two from 512 to 65536.
    // decryptPage also takes a prefix of page 1 (a multiple of 16 bytes, at least 32): the
    // result is the prefix of the decrypted page.
    bool encryptPage(std::uint32_t page, std::uint8_t *data, std::size_t pageSize);
    // Returns false only when the cipher itself failed. For page 1, headerRestored (when
    // given) tells whether the key proved right.
    bool decryptPage(std::uint32_t page, std::uint8_t *data, std::size_t pageSize,
                     bool *headerRestored = nullptr);

private:
    struct CacheEntry
    {
        std::uint32_t page = 0; // 0: empty (page numbers start at 1)
        Key key;
        Iv iv;
    };
    // A decryption context keyed for one page. CBC decryption depends on the IV only in its
    // first block, so a context is reused without setting the IV again: it continues from
    // the last ciphertext block it saw (chain), and the first block is corrected by
    // chain ^ IV afterwards. That saves the context set-up (about a quarter of the cost of
    // decrypting a 4 KiB page) each time the engine reads a page it has evicted.
    struct DecryptSlot
    {
        std::uint32_t page = 0; // 0: not keyed
        EVP_CIPHER_CTX *ctx = nullptr;
        std::uint8_t iv[16];
        std::uint8_t chain[16];
    };
    const CacheEntry &material(std::uint32_t page);
    bool decryptRun(std::uint32_t page, std::uint8_t *data, std::size_t length);
    bool contextsChain();

    static constexpr std::size_t kCacheSize = 1024; // a power of two
    // Decryption contexts kept: one per page for up to 4 MiB of 4 KiB pages, about 650 bytes
    // each, made on first use.
    static constexpr std::size_t kDecryptSlots = 1024; // a power of two
    Key m_key;
    EVP_CIPHER_CTX *m_ctx = nullptr;
    EVP_CIPHER *m_cipher = nullptr;
    std::unique_ptr<CacheEntry[]> m_cache;
    std::unique_ptr<DecryptSlot[]> m_slots; // null when the contexts do not chain
};

// True when the plain bytes 16..23 of a stored page 1 form a valid header; gives its page
// size (stored 1 means 65536).
bool pageOneHeaderValid(const std::uint8_t *bytes16to23, std::size_t *pageSize = nullptr);

} // namespace codec
