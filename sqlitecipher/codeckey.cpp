/*
 * Turns a password into the file key, and a page number into the key and IV of that page.
 * deriveCodecKey pads the password and hashes it repeatedly; pageKey mixes the result with the
 * page number, while pageIv depends on the page number alone. Hashing goes through a digest object
 * that each thread creates for itself.
 */
#include "sqlitecipher/codeckey.h"

#include "core/fixedkeys.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace codec {

namespace {

// ISO 32000-1, 7.6.3.3: the password padding string.
constexpr std::uint8_t kPasswordPadding[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// Counted after the first hash, so a derivation runs SHA-256 4002 times. Another value would give
// other keys for the same passwords.
constexpr int kKeyRounds = 4001;

// One digest context per thread, reused: creating contexts costs more than hashing the
// few bytes a page key needs.
class Digest
{
public:
    Digest()
        : m_ctx(EVP_MD_CTX_new())
        , m_sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr))
        , m_md5(EVP_MD_fetch(nullptr, "MD5", nullptr))
    {
        if (!m_ctx || !m_sha256 || !m_md5)
            throw std::runtime_error("OpenSSL digests are not available");
    }
    ~Digest()
    {
        EVP_MD_free(m_md5);
        EVP_MD_free(m_sha256);
        EVP_MD_CTX_free(m_ctx);
    }
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    void sha256(const void *a, std::size_t na, const void *b, std::size_t nb, const void *c,
                std::size_t nc, std::uint8_t out[32])
    {
        run(m_sha256, a, na, b, nb, c, nc, out);
    }
    void md5(const void *data, std::size_t n, std::uint8_t out[16])
    {
        run(m_md5, data, n, nullptr, 0, nullptr, 0, out);
    }

    static Digest &local()
    {
        // Needs no lock, since no other thread sees this object. If construction throws, the next
        // call on the thread tries again.
        thread_local Digest digest;
        return digest;
    }

private:
    void run(const EVP_MD *md, const void *a, std::size_t na, const void *b, std::size_t nb,
             const void *c, std::size_t nc, std::uint8_t *out)
    {
        unsigned int len = 0;
        // The output is written after all input has been absorbed, so out may be the input buffer,
        // as in the rounds of deriveCodecKey.
        if (EVP_DigestInit_ex2(m_ctx, md, nullptr) != 1 || EVP_DigestUpdate(m_ctx, a, na) != 1 ||
            (nb && EVP_DigestUpdate(m_ctx, b, nb) != 1) ||
            (nc && EVP_DigestUpdate(m_ctx, c, nc) != 1) ||
            EVP_DigestFinal_ex(m_ctx, out, &len) != 1)
            throw std::runtime_error("OpenSSL digest failed");
    }

    EVP_MD_CTX *m_ctx;
    EVP_MD *m_sha256;
    EVP_MD *m_md5;
};

void putLe32(std::uint8_t *out, std::uint32_t v)
{
    out[0] = std::uint8_t(v);
    out[1] = std::uint8_t(v >> 8);
    out[2] = std::uint8_t(v >> 16);
    out[3] = std::uint8_t(v >> 24);
}

// One step of the generator by Schrage's method (no 64-bit product needed, kept so the
// sequence is exactly the specified one for every input).
std::int32_t lecuyerStep(std::int32_t x)
{
    // Here m = a * q + r, which keeps both products within 32 bits. For x = 52774 the difference
    // is 0 - 3791, and adding m gives 2147479608, which is exactly a * x.
    constexpr std::int32_t a = 40692, m = 2147483399, q = 52774, r = 3791;
    std::int32_t next = a * (x % q) - r * (x / q);
    if (next < 0)
        next += m;
    return next;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

Key padPassword(const void *password, int length)
{
    Key padded{};
    // A 5-byte password is followed by 27 padding bytes; one of 32 bytes or more gets none, and
    // its bytes after the 32nd do not affect the key.
    const std::size_t n = password ? std::size_t(std::clamp(length, 0, 32)) : 0;
    if (n)
        std::memcpy(padded.data(), password, n);
    std::memcpy(padded.data() + n, kPasswordPadding, 32 - n);
    return padded;
}

Key deriveCodecKey(const void *password, int length)
{
    const Key padded = padPassword(password, length);
    Digest &digest = Digest::local();
    Key key;
    digest.sha256(padded.data(), padded.size(), nullptr, 0, nullptr, 0, key.data());
    for (int i = 0; i < kKeyRounds; ++i)
        digest.sha256(key.data(), key.size(), nullptr, 0, nullptr, 0, key.data());
    return key;
}

Key pageKey(const Key &key, std::uint32_t page)
{
    std::uint8_t number[4];
    // A fixed byte order keeps the key independent of the host: page 258 becomes 02 01 00 00.
    putLe32(number, page);
    Key out;
    Digest::local().sha256(key.data(), key.size(), number, sizeof number, FixedKeys::codecSalt,
                           sizeof FixedKeys::codecSalt, out.data());
    return out;
}

Iv pageIv(std::uint32_t page)
{
    // Page numbers stay below 2^31, so page + 1 is a valid generator state.
    std::int32_t x = std::int32_t(page + 1u);
    std::uint8_t seed[16];
    // Page 1 starts from x = 2, so the first state is 81384, stored as E8 3D 01 00.
    for (int i = 0; i < 4; ++i) {
        x = lecuyerStep(x);
        putLe32(seed + 4 * i, std::uint32_t(x));
    }
    Iv iv;
    Digest::local().md5(seed, sizeof seed, iv.data());
    return iv;
}

std::string hexToBytes(const char *text, std::size_t maxBytes)
{
    std::string out;
    if (!text)
        return out;
    for (std::size_t i = 0; out.size() < maxBytes; i += 2) {
        const int hi = hexValue(text[i]);
        if (hi < 0)
            break;
        // A valid high digit proves that text[i] is not the terminator, so reading one further
        // stays inside the string. "4a7" yields the single byte 0x4A.
        const int lo = hexValue(text[i + 1]);
        if (lo < 0)
            break;
        out.push_back(char(hi * 16 + lo));
    }
    return out;
}

} // namespace codec
