/*
 * Encrypts and decrypts database pages in place, with key and IV derived per page number and
 * cached. encryptPage and decryptPage handle the layout of page 1 and hand the runs to
 * cryptPageData, which encrypts through one shared context and decrypts through per-page contexts
 * when the constructor's probe has shown that they chain. Calls modify the contexts and caches
 * without locking, so callers must not use one object from two threads at once.
 */
#include "sqlitecipher/codecpage.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace codec {

namespace {
constexpr char kHeaderText[16] = "SQLite format 3"; // with its terminating zero byte
} // namespace

bool pageOneHeaderValid(const std::uint8_t *h, std::size_t *pageSize)
{
    // h[0] is byte 16 of the page.
    const std::size_t size = std::size_t(h[0]) * 256 + std::size_t(h[1]) * 65536;
    // Stored bytes 10 00 give 16 * 256 = 4096, and 00 01 gives 65536. The last three tests are the
    // payload fractions, which the SQLite format fixes at 64, 32 and 32; h[2] to h[4] are not
    // checked.
    const bool valid = size >= 512 && size <= 65536 && (size & (size - 1)) == 0 && h[5] == 64 &&
                       h[6] == 32 && h[7] == 32;
    if (valid && pageSize)
        *pageSize = size;
    return valid;
}

PageCipher::PageCipher(const Key &key)
    : m_key(key)
    , m_ctx(EVP_CIPHER_CTX_new())
    , m_cipher(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr))
    , m_cache(new CacheEntry[kCacheSize])
{
    // Bind the cipher once; each run then only sets its key and IV (the cheapest way
    // through EVP), and EVP_Cipher works on whole blocks without padding logic.
    const std::uint8_t none[32] = {};
    if (!m_ctx || !m_cipher || EVP_CipherInit_ex2(m_ctx, m_cipher, none, none, 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(m_ctx, 0) != 1) {
        // The destructor does not run when a constructor throws, so the raw handles are freed
        // here.
        EVP_CIPHER_free(m_cipher);
        EVP_CIPHER_CTX_free(m_ctx);
        throw std::runtime_error("OpenSSL AES-256-CBC is not available");
    }
    if (contextsChain())
        m_slots.reset(new DecryptSlot[kDecryptSlots]);
}

// Whether a decryption context continues the CBC chain from one call to the next, which
// reusing contexts without their IV relies on: two blocks decrypted in two calls must give
// the same as in one.
bool PageCipher::contextsChain()
{
    const std::uint8_t key[32] = {7}, iv[16] = {9};
    std::uint8_t plain[32], data[32];
    for (int i = 0; i < 32; ++i)
        plain[i] = std::uint8_t(i * 37 + 1);
    std::memcpy(data, plain, sizeof data);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // This leaves m_ctx set to encrypt with the probe key; cryptPageData sets key, IV and
    // direction again before using it.
    const bool ok =
        ctx && EVP_CipherInit_ex2(m_ctx, nullptr, key, iv, 1, nullptr) == 1 &&
        EVP_Cipher(m_ctx, data, data, 32) > 0 &&
        EVP_CipherInit_ex2(ctx, m_cipher, key, iv, 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_Cipher(ctx, data, data, 16) > 0 &&
        EVP_Cipher(ctx, data + 16, data + 16, 16) > 0 && std::memcmp(data, plain, sizeof data) == 0;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

PageCipher::~PageCipher()
{
    if (m_slots)
        for (std::size_t i = 0; i < kDecryptSlots; ++i)
            EVP_CIPHER_CTX_free(m_slots[i].ctx); // frees the key schedule cleansed
    EVP_CIPHER_free(m_cipher);
    EVP_CIPHER_CTX_free(m_ctx);
    OPENSSL_cleanse(m_cache.get(), sizeof(CacheEntry) * kCacheSize);
    OPENSSL_cleanse(m_key.data(), m_key.size());
}

const PageCipher::CacheEntry &PageCipher::material(std::uint32_t page)
{
    // The low bits of the page number choose the entry, so pages 5 and 1029 displace each other.
    // The returned reference is good until another page takes the same entry.
    CacheEntry &e = m_cache[page & (kCacheSize - 1)];
    if (e.page != page) {
        e.key = pageKey(m_key, page);
        e.iv = pageIv(page);
        e.page = page;
    }
    return e;
}

bool PageCipher::decryptRun(std::uint32_t page, std::uint8_t *data, std::size_t length)
{
    DecryptSlot &slot = m_slots[page & (kDecryptSlots - 1)];
    if (!slot.ctx) {
        slot.ctx = EVP_CIPHER_CTX_new();
        if (!slot.ctx ||
            EVP_CipherInit_ex2(slot.ctx, m_cipher, nullptr, nullptr, 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(slot.ctx, 0) != 1) {
            EVP_CIPHER_CTX_free(slot.ctx);
            slot.ctx = nullptr;
            return false;
        }
    }
    if (slot.page != page) {
        // Cleared first, so a failed key set-up cannot leave the slot marked as ready for its
        // previous page.
        slot.page = 0;
        const CacheEntry &m = material(page);
        if (EVP_CipherInit_ex2(slot.ctx, nullptr, m.key.data(), m.iv.data(), 0, nullptr) != 1)
            return false;
        std::memcpy(slot.iv, m.iv.data(), 16);
        // With the chain equal to the IV, the correction below is zero for the first run after
        // keying.
        std::memcpy(slot.chain, m.iv.data(), 16);
        slot.page = page;
    }
    std::uint8_t last[16];
    // Decryption in place overwrites the last ciphertext block, which is the next run's chain
    // value.
    std::memcpy(last, data + length - 16, 16);
    if (EVP_Cipher(slot.ctx, data, data, unsigned(length)) <= 0) {
        slot.page = 0; // chain state unknown: key it afresh next time
        return false;
    }
    // The context XORed the first block with chain where the page needs iv; XORing with both
    // cancels the one and applies the other. Later blocks depend on ciphertext from this run
    // alone.
    for (int i = 0; i < 16; ++i)
        data[i] ^= std::uint8_t(slot.chain[i] ^ slot.iv[i]);
    std::memcpy(slot.chain, last, 16);
    return true;
}

bool PageCipher::cryptPageData(std::uint32_t page, bool encrypt, std::uint8_t *data,
                               std::size_t length)
{
    if (length % 16 != 0 || length > 65536)
        return false;
    // decryptRun reads the block at length - 16, so an empty run has to end here.
    if (length == 0)
        return true;
    if (!encrypt && m_slots)
        return decryptRun(page, data, length);
    const CacheEntry &m = material(page);
    return EVP_CipherInit_ex2(m_ctx, nullptr, m.key.data(), m.iv.data(), encrypt ? 1 : 0,
                              nullptr) == 1 &&
           EVP_Cipher(m_ctx, data, data, unsigned(length)) > 0;
}

bool PageCipher::encryptPage(std::uint32_t page, std::uint8_t *data, std::size_t pageSize)
{
    if (page != 1)
        return cryptPageData(page, true, data, pageSize);
    std::uint8_t plain[8];
    std::memcpy(plain, data + 16, 8);
    if (!cryptPageData(1, true, data, 16) || !cryptPageData(1, true, data + 16, pageSize - 16))
        return false;
    // This overwrites the second half of run A, so bytes 0..15 cannot be decrypted again;
    // decryptPage writes the constant header text there instead. For a 4096-byte page, run B is
    // 4080 bytes, or 255 blocks.
    std::memcpy(data + 8, data + 16, 8);
    std::memcpy(data + 16, plain, 8);
    return true;
}

bool PageCipher::decryptPage(std::uint32_t page, std::uint8_t *data, std::size_t pageSize,
                             bool *headerRestored)
{
    if (headerRestored)
        *headerRestored = false;
    if (page != 1)
        return cryptPageData(page, false, data, pageSize);
    if (!pageOneHeaderValid(data + 16))
        return cryptPageData(1, false, data, pageSize);
    std::uint8_t plain[8];
    std::memcpy(plain, data + 16, 8);
    std::memcpy(data + 16, data + 8, 8);
    if (!cryptPageData(1, false, data + 16, pageSize - 16))
        return false;
    // A mismatch still returns true, so callers that need to know whether the key fits must look
    // at headerRestored.
    if (std::memcmp(data + 16, plain, 8) == 0) {
        std::memcpy(data, kHeaderText, 16);
        if (headerRestored)
            *headerRestored = true;
    }
    return true;
}

} // namespace codec
