#pragma once

// Key state of one database file (one VFS file object), and the buffers its I/O needs.
//
// States: Plain (no key: pages pass unchanged) and Keyed (one key: pages read are decrypted,
// pages written to the file and page images written to its journal are encrypted).
//   setKey()  Plain/Keyed -> Keyed     (sqlite3_key, PRAGMA key/hexkey, URI hexkey, re-key)
//   clear()   Keyed -> Plain           (a re-keying that decrypts the file)
// A re-keying (codecrekey.h) rewrites the file under the file's own lock with the old and
// the new cipher side by side, and changes the state only once the file is rewritten.

#include "sqlitecipher/codecpage.h"

#include <memory>

namespace codec {

class CodecContext
{
public:
    CodecContext();
    ~CodecContext();
    CodecContext(const CodecContext &) = delete;
    CodecContext &operator=(const CodecContext &) = delete;

    bool encrypted() const { return bool(m_cipher); }
    // The cipher of the file's pages and journal images; null when Plain.
    PageCipher *cipher() const { return m_cipher.get(); }

    void setKey(const Key &key);
    void setCipher(std::unique_ptr<PageCipher> cipher);
    void clear();

    // Buffers of the largest page size, for encrypted copies and partial reads.
    std::uint8_t *pageBuffer() { return m_pageBuffer.get(); }
    std::uint8_t *scratch() { return m_scratch.get(); }

    // The last journal page image read, kept to recognise a rollback writing it back.
    struct JournalImage
    {
        bool valid = false;
        std::uint32_t page = 0;
        std::size_t size = 0;
        std::unique_ptr<std::uint8_t[]> stored; // as in the journal
        std::unique_ptr<std::uint8_t[]> plain;  // as handed to the engine
    };
    JournalImage &lastJournalImage() { return m_image; }

    // The last decrypted prefix of page 1 (the engine reads bytes 24..39 at the start of
    // every transaction): reused while the stored bytes and the key stay the same.
    struct HeaderPrefix
    {
        bool valid = false;
        std::size_t length = 0;
        std::uint8_t stored[512];
        std::uint8_t plain[512];
    };
    HeaderPrefix &headerPrefix() { return *m_prefix; }

    // Number of encrypted contexts in the process.
    static int liveEncrypted();

private:
    void forgetCaches();

    std::unique_ptr<PageCipher> m_cipher;
    std::unique_ptr<std::uint8_t[]> m_pageBuffer;
    std::unique_ptr<std::uint8_t[]> m_scratch;
    JournalImage m_image;
    std::unique_ptr<HeaderPrefix> m_prefix;
};

} // namespace codec
