#include "sqlitecipher/codeccontext.h"

#include <atomic>

namespace codec {

namespace {
constexpr std::size_t kMaxPage = 65536;
std::atomic<int> g_liveEncrypted{0};
} // namespace

CodecContext::CodecContext()
    : m_pageBuffer(new std::uint8_t[kMaxPage]), m_scratch(new std::uint8_t[kMaxPage]),
      m_prefix(new HeaderPrefix)
{
    m_image.stored.reset(new std::uint8_t[kMaxPage]);
    m_image.plain.reset(new std::uint8_t[kMaxPage]);
}

CodecContext::~CodecContext()
{
    setEncrypted(false);
}

int CodecContext::liveEncrypted()
{
    return g_liveEncrypted.load();
}

void CodecContext::setEncrypted(bool on)
{
    if (on != m_encrypted)
        g_liveEncrypted += on ? 1 : -1;
    m_encrypted = on;
}

void CodecContext::setKey(const Key &key)
{
    m_read = std::make_shared<PageCipher>(key);
    m_write = m_read;
    m_rekeying = false;
    m_written.clear();
    m_image.valid = false;
    m_prefix->valid = false;
    setEncrypted(true);
}

bool CodecContext::beginRekey(const Key *newKey)
{
    if (!newKey && !m_encrypted)
        return false;
    if (!m_encrypted)
        m_read.reset(); // the file is plain: nothing to decrypt
    m_write = newKey ? std::make_shared<PageCipher>(*newKey) : nullptr;
    m_rekeying = true;
    m_written.clear();
    m_image.valid = false;
    m_prefix->valid = false;
    setEncrypted(true);
    return true;
}

void CodecContext::finishRekey(bool success)
{
    if (!m_rekeying)
        return;
    if (success)
        m_read = m_write;
    else
        m_write = m_read;
    m_rekeying = false;
    m_written.clear();
    m_image.valid = false;
    m_prefix->valid = false;
    setEncrypted(bool(m_read));
}

PageCipher *CodecContext::readCipher(std::uint32_t page) const
{
    if (m_rekeying && page < m_written.size() && m_written[page])
        return m_write.get();
    return m_read.get();
}

void CodecContext::noteWritten(std::uint32_t page, bool withReadKey)
{
    if (!m_rekeying)
        return;
    if (page >= m_written.size()) {
        if (withReadKey)
            return;
        m_written.resize(std::size_t(page) + 1 + m_written.size() / 2);
    }
    m_written[page] = !withReadKey;
}

void CodecContext::noteTruncated(std::uint32_t pageCount)
{
    if (m_written.size() > std::size_t(pageCount) + 1)
        m_written.resize(std::size_t(pageCount) + 1);
}

} // namespace codec
