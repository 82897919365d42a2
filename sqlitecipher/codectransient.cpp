/*
 * Encrypts and decrypts the bytes of one temporary file in place with AES-256-CTR, so a request
 * needs no padding or alignment. The constructor draws a random key and nonce and leaves m_ctx
 * null on failure, which valid() reports and apply() refuses. apply() rebuilds the counter from
 * the byte offset at each call, so calls may come in any order.
 */
#include "sqlitecipher/codectransient.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace codec {

TransientCipher::TransientCipher()
{
    if (RAND_bytes(m_key, sizeof m_key) != 1 || RAND_bytes(m_nonce, sizeof m_nonce) != 1)
        return;
    m_cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    m_ctx = EVP_CIPHER_CTX_new();
    if (!m_cipher || !m_ctx ||
        EVP_CipherInit_ex2(m_ctx, m_cipher, m_key, m_nonce, 1, nullptr) != 1) {
        EVP_CIPHER_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
}

TransientCipher::~TransientCipher()
{
    EVP_CIPHER_CTX_free(m_ctx);
    EVP_CIPHER_free(m_cipher);
    OPENSSL_cleanse(m_key, sizeof m_key);
}

bool TransientCipher::apply(std::uint8_t *data, std::size_t length, std::int64_t offset)
{
    if (!m_ctx || offset < 0)
        return false;
    // Counter block: nonce (8 bytes), block index (8 bytes, big-endian).
    std::uint8_t iv[16];
    const auto block = std::uint64_t(offset) / 16;
    for (int i = 0; i < 8; ++i) {
        iv[i] = m_nonce[i];
        iv[15 - i] = std::uint8_t(block >> (8 * i));
    }
    if (EVP_CipherInit_ex2(m_ctx, nullptr, nullptr, iv, 1, nullptr) != 1)
        return false;
    int out = 0;
    std::uint8_t skip[16] = {};
    // An offset inside a block first uses up the keystream before it: offset 37 is block 2 with 5
    // bytes to skip.
    const int lead = int(std::uint64_t(offset) % 16);
    if (lead && EVP_CipherUpdate(m_ctx, skip, &out, skip, lead) != 1)
        return false;
    while (length > 0) {
        // EVP_CipherUpdate takes an int length, so longer runs go in pieces of at most 1 GiB.
        const int n = int(std::min<std::size_t>(length, 1 << 30));
        if (EVP_CipherUpdate(m_ctx, data, &out, data, n) != 1 || out != n)
            return false;
        data += n;
        length -= std::size_t(n);
    }
    return true;
}

std::uint8_t *TransientCipher::buffer(std::size_t length)
{
    if (m_buffer.size() < length)
        m_buffer.resize(length);
    return m_buffer.data();
}

} // namespace codec
