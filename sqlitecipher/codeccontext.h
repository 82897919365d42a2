#pragma once

// Key state of one encrypted database file (one VFS file object).
//
// States and transitions:
//   Plain     encrypted == false. Pages pass unchanged.
//   Keyed     encrypted, read key == write key (one cipher). Pages read are decrypted,
//             pages written (database file and journal) encrypted with that key.
//   Rekeying  encrypted, read and write key differ (either may be absent: plain file being
//             encrypted, or encrypted file being decrypted). The database file holds some
//             pages in the new encryption; `written` records which, so reading them uses the
//             write key. Journal page images always use the read key: the journal holds the
//             file as it was before the transaction, and a rollback copies those images back
//             unchanged.
//
//   setKey()       Plain/Keyed -> Keyed
//   beginRekey()   Plain/Keyed -> Rekeying (or stays, when there is nothing to do)
//   finishRekey()  Rekeying -> Keyed or Plain (success: the write key; failure: the read key)
//
// Invariant outside Rekeying: readCipher == writeCipher, written is empty.

#include "sqlitecipher/codecpage.h"

#include <memory>
#include <vector>

namespace codec {

class CodecContext {
public:
    CodecContext();
    ~CodecContext();

    bool encrypted() const { return m_encrypted; }
    bool hasReadKey() const { return bool(m_read); }
    bool hasWriteKey() const { return bool(m_write); }
    bool rekeying() const { return m_rekeying; }

    void setKey(const Key &key);

    // newKey null: the file is to be written plain. Returns false when there is nothing to
    // re-encrypt (plain file, no new key).
    bool beginRekey(const Key *newKey);
    void finishRekey(bool success);

    // Cipher for reading, or writing, page; null means the page is plain.
    PageCipher *readCipher(std::uint32_t page) const;
    PageCipher *writeCipher() const { return m_write.get(); }
    // Cipher of journal page images (the read key).
    PageCipher *journalCipher() const { return m_read.get(); }

    // Records that page was written to the database file; withReadKey: it was written in
    // the file's old encryption (a rollback copying a journal image back).
    void noteWritten(std::uint32_t page, bool withReadKey);
    void noteTruncated(std::uint32_t pageCount);

    // Buffers of the largest page size, for encrypted copies and partial reads.
    std::uint8_t *pageBuffer() { return m_pageBuffer.get(); }
    std::uint8_t *scratch() { return m_scratch.get(); }

    // The last journal page image read, kept to recognise a rollback writing it back.
    struct JournalImage {
        bool valid = false;
        std::uint32_t page = 0;
        std::size_t size = 0;
        std::unique_ptr<std::uint8_t[]> stored; // as in the journal
        std::unique_ptr<std::uint8_t[]> plain;  // as handed to the engine
    };
    JournalImage &lastJournalImage() { return m_image; }

    // The last decrypted prefix of page 1 (the engine reads bytes 24..39 at the start of
    // every transaction): reused while the stored bytes and the key stay the same.
    struct HeaderPrefix {
        bool valid = false;
        const PageCipher *cipher = nullptr;
        std::size_t length = 0;
        std::uint8_t stored[512];
        std::uint8_t plain[512];
    };
    HeaderPrefix &headerPrefix() { return *m_prefix; }

    // Number of encrypted contexts in the process.
    static int liveEncrypted();

private:
    void setEncrypted(bool on);

    bool m_encrypted = false;
    bool m_rekeying = false;
    std::shared_ptr<PageCipher> m_read;
    std::shared_ptr<PageCipher> m_write;
    std::vector<bool> m_written;
    std::unique_ptr<std::uint8_t[]> m_pageBuffer;
    std::unique_ptr<std::uint8_t[]> m_scratch;
    JournalImage m_image;
    std::unique_ptr<HeaderPrefix> m_prefix;
};

} // namespace codec
