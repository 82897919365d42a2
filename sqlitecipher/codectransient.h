#pragma once

// Encryption of the engine's transient files (temporary databases such as VACUUM's copy,
// statement journals, sort spills) while encrypted databases are open: they would otherwise
// put plain pages of an encrypted database on disk. Each file gets a random key that lives
// only as long as the file; AES-256-CTR keyed by the byte offset allows any read or write
// position and length.

#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

namespace codec {

class TransientCipher
{
public:
    TransientCipher();
    ~TransientCipher();
    TransientCipher(const TransientCipher &) = delete;
    TransientCipher &operator=(const TransientCipher &) = delete;

    bool valid() const { return m_ctx != nullptr; }
    // Encrypts or decrypts (the same operation) length bytes in place, found at offset.
    bool apply(std::uint8_t *data, std::size_t length, std::int64_t offset);
    // A buffer for encrypted copies of writes.
    std::uint8_t *buffer(std::size_t length);

private:
    EVP_CIPHER_CTX *m_ctx = nullptr;
    EVP_CIPHER *m_cipher = nullptr;
    std::uint8_t m_key[32];
    std::uint8_t m_nonce[8];
    std::vector<std::uint8_t> m_buffer;
};

} // namespace codec
