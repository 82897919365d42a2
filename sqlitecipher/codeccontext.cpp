/*
 * Holds the optional page cipher of one database file, along with the buffers and remembered page
 * data its I/O uses. Key changes end in setCipher or clear, which keep the process-wide count of
 * keyed contexts right and invalidate plaintext remembered under the previous key.
 */
#include "sqlitecipher/codeccontext.h"

#include <atomic>

namespace codec {

namespace {
constexpr std::size_t kMaxPage = 65536;
std::atomic<int> g_liveEncrypted{0};
} // namespace

CodecContext::CodecContext()
    : m_pageBuffer(new std::uint8_t[kMaxPage])
    , m_scratch(new std::uint8_t[kMaxPage])
    , m_prefix(new HeaderPrefix)
{
    m_image.stored.reset(new std::uint8_t[kMaxPage]);
    m_image.plain.reset(new std::uint8_t[kMaxPage]);
}

CodecContext::~CodecContext()
{
    clear();
}

int CodecContext::liveEncrypted()
{
    return g_liveEncrypted.load();
}

void CodecContext::setKey(const Key &key)
{
    setCipher(std::make_unique<PageCipher>(key));
}

void CodecContext::setCipher(std::unique_ptr<PageCipher> cipher)
{
    if (!cipher) {
        clear();
        return;
    }
    // Swapping one cipher for another leaves the count unchanged.
    if (!m_cipher)
        ++g_liveEncrypted;
    m_cipher = std::move(cipher);
    forgetCaches();
}

void CodecContext::clear()
{
    if (m_cipher)
        --g_liveEncrypted;
    m_cipher.reset();
    forgetCaches();
}

void CodecContext::forgetCaches()
{
    m_image.valid = false;
    m_prefix->valid = false;
}

} // namespace codec
