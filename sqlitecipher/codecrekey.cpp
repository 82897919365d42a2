/*
 * Converts a database file between two ciphers, either of which may be absent. rewriteFile climbs
 * the lock levels, runs rewriteLocked and unlocks whatever the result. rewriteLocked passes over
 * the pages twice, first filling the journal and then changing the file, with one record buffer
 * serving both passes. Journal owns the journal's file object and decides whether the file on disk
 * outlives it.
 */
#include "sqlitecipher/codecrekey.h"

#include "sqlitecipher/codecvfs.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace codec {

namespace {

constexpr std::uint8_t kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr sqlite3_int64 kPendingByte = 0x40000000; // the engine's lock byte offset

void putBe32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// Takes lock on the file, retrying while other connections hold it, up to timeoutMs.
int lockWithRetry(sqlite3_file *real, int lock, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The delays run 1, 2, 4, 8, 16 and then 25 ms. A timeout of 0 still makes one attempt, and
    // the last sleep may run past the deadline.
    for (int delayMs = 1;; delayMs = std::min(delayMs * 2, 25)) {
        const int rc = real->pMethods->xLock(real, lock);
        if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
            return rc;
        sqlite3_sleep(delayMs);
    }
}

// The journal file, opened through the wrapped VFS (the records are written as stored).
class Journal
{
public:
    Journal(sqlite3_vfs *vfs, const char *name)
        : m_vfs(vfs)
        , m_name(name)
    {
        m_file = static_cast<sqlite3_file *>(sqlite3_malloc(vfs->szOsFile));
        if (!m_file) {
            m_rc = SQLITE_NOMEM;
            return;
        }
        // Zeroing makes pMethods null, so a failed xOpen that never set it is not followed by
        // xClose.
        std::memset(m_file, 0, std::size_t(vfs->szOsFile));
        int flags = 0;
        m_rc = vfs->xOpen(vfs, name, m_file,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_JOURNAL,
                          &flags);
        // SQLite's VFS contract asks for xClose even after a failed xOpen if pMethods was set.
        // Nulling it afterwards keeps close() from closing twice.
        if (m_rc != SQLITE_OK && m_file->pMethods)
            m_file->pMethods->xClose(m_file);
        if (m_rc != SQLITE_OK)
            m_file->pMethods = nullptr;
    }
    ~Journal()
    {
        // Closes without deleting: a journal not removed explicitly stays on disk, which the
        // failure path of the second pass relies on.
        close();
        sqlite3_free(m_file);
    }
    int status() const { return m_rc; }
    sqlite3_file *file() const { return m_file; }
    void close()
    {
        if (m_file && m_file->pMethods) {
            m_file->pMethods->xClose(m_file);
            m_file->pMethods = nullptr;
        }
    }
    int remove()
    {
        close();
        // The final argument asks the VFS to sync the directory too, so that the deletion survives
        // a power loss.
        return m_vfs->xDelete(m_vfs, m_name, 1);
    }

private:
    sqlite3_vfs *m_vfs;
    // Borrowed, so the caller's string must outlive this object.
    const char *m_name;
    sqlite3_file *m_file = nullptr;
    int m_rc = SQLITE_OK;
};

std::uint32_t checksum(std::uint32_t nonce, const std::uint8_t *data, std::size_t pageSize)
{
    // Adds every 200th byte counted back from the end: for 512-byte pages, those at 312 and 112.
    // It must match the engine's own sum, or a rollback would reject the record.
    for (long i = long(pageSize) - 200; i > 0; i -= 200)
        nonce += data[i];
    return nonce;
}

int rewriteLocked(CodecFile *f, const char *journalName, PageCipher *from, PageCipher *to)
{
    sqlite3_file *real = f->real;
    sqlite3_int64 size = 0;
    int rc = real->pMethods->xFileSize(real, &size);
    if (rc != SQLITE_OK)
        return rc;
    std::uint8_t head[24];
    if (size == 0)
        return SQLITE_OK; // an empty database: nothing stored yet
    rc = real->pMethods->xRead(real, head, sizeof head, 0);
    std::size_t pageSize = 0;
    if (rc != SQLITE_OK || !pageOneHeaderValid(head + 16, &pageSize))
        return rc != SQLITE_OK ? rc : SQLITE_NOTADB;
    const auto pages = std::uint32_t(size / sqlite3_int64(pageSize));
    // For 4096-byte pages this is 262144 + 1 = 262145. SQLite never stores data in the page
    // holding the lock byte, so both passes skip it.
    const auto pendingPage = std::uint32_t(kPendingByte / sqlite3_int64(pageSize) + 1);

    Journal journal(baseVfs(), journalName);
    if (journal.status() != SQLITE_OK)
        return journal.status();
    sqlite3_file *jf = journal.file();
    // The header fills one whole sector and the records start after it. The lower bound leaves
    // room for the 28 bytes of header fields.
    const int sector = std::clamp(real->pMethods->xSectorSize(real), 512, 65536);

    std::uint32_t nonce = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&nonce), sizeof nonce) != 1)
        sqlite3_randomness(sizeof nonce, &nonce);
    // A record is the page number, the page image and the checksum, so 4096-byte pages need 4104
    // bytes.
    std::vector<std::uint8_t> record(pageSize + 8);
    std::uint8_t *image = record.data() + 4;
    sqlite3_int64 offset = sector;
    std::uint32_t records = 0;
    for (std::uint32_t p = 1; p <= pages && rc == SQLITE_OK; ++p) {
        if (p == pendingPage)
            continue;
        rc = real->pMethods->xRead(real, image, int(pageSize),
                                   sqlite3_int64(p - 1) * sqlite3_int64(pageSize));
        if (rc != SQLITE_OK)
            break;
        putBe32(record.data(), p);
        putBe32(image + pageSize, checksum(nonce, image, pageSize));
        rc = jf->pMethods->xWrite(jf, record.data(), int(record.size()), offset);
        offset += sqlite3_int64(record.size());
        ++records;
    }
    // Cuts off anything a longer, older journal may have left behind the last record.
    if (rc == SQLITE_OK)
        rc = jf->pMethods->xTruncate(jf, offset);
    // Written after the records because it carries their count, which is one less than pages when
    // the lock-byte page was skipped. The page count at byte 16 tells a rollback the original file
    // size.
    if (rc == SQLITE_OK) {
        std::vector<std::uint8_t> header(std::size_t(sector), 0);
        std::memcpy(header.data(), kJournalMagic, sizeof kJournalMagic);
        putBe32(header.data() + 8, records);
        putBe32(header.data() + 12, nonce);
        putBe32(header.data() + 16, pages);
        putBe32(header.data() + 20, std::uint32_t(sector));
        putBe32(header.data() + 24, std::uint32_t(pageSize));
        rc = jf->pMethods->xWrite(jf, header.data(), sector, 0);
    }
    // Must finish before the first page changes; otherwise a power loss could leave altered pages
    // without a usable journal.
    if (rc == SQLITE_OK)
        rc = jf->pMethods->xSync(jf, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) {
        journal.remove(); // the file is untouched
        return rc;
    }

    // From here on the journal restores the file after a crash or a failure.
    std::uint8_t *page = image;
    for (std::uint32_t p = 1; p <= pages && rc == SQLITE_OK; ++p) {
        if (p == pendingPage)
            continue;
        const sqlite3_int64 at = sqlite3_int64(p - 1) * sqlite3_int64(pageSize);
        rc = real->pMethods->xRead(real, page, int(pageSize), at);
        if (rc != SQLITE_OK)
            break;
        // decryptPage reports cipher failures, not a wrong key, so from must already be the cipher
        // the file is stored in.
        if ((from && !from->decryptPage(p, page, pageSize)) ||
            (to && !to->encryptPage(p, page, pageSize))) {
            rc = SQLITE_IOERR_WRITE;
            break;
        }
        rc = real->pMethods->xWrite(real, page, int(pageSize), at);
    }
    // The new pages must be on disk before the journal goes, or a crash could leave a partly
    // written file with nothing to restore it.
    if (rc == SQLITE_OK)
        rc = real->pMethods->xSync(real, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK)
        return rc; // the journal stays hot: the next access rolls the file back
    // A failed deletion counts as a failure, since the remaining journal would undo the rewrite.
    return journal.remove();
}

} // namespace

int rewriteFile(CodecFile *f, const char *journalName, PageCipher *from, PageCipher *to,
                int busyTimeoutMs)
{
    // The engine holds no lock through this file object between transactions; one held
    // means a connection sharing the file (shared cache, exclusive locking mode) is in it.
    if (f->lockLevel != SQLITE_LOCK_NONE)
        return SQLITE_BUSY;
    sqlite3_file *real = f->real;
    // SQLite's locks are taken in this order: RESERVED shuts out other writers while EXCLUSIVE
    // waits for readers to leave. Each step has its own deadline, so the whole wait can reach
    // about three times busyTimeoutMs.
    int rc = lockWithRetry(real, SQLITE_LOCK_SHARED, busyTimeoutMs);
    if (rc == SQLITE_OK)
        rc = lockWithRetry(real, SQLITE_LOCK_RESERVED, busyTimeoutMs);
    if (rc == SQLITE_OK)
        rc = lockWithRetry(real, SQLITE_LOCK_EXCLUSIVE, busyTimeoutMs);
    if (rc == SQLITE_OK)
        rc = rewriteLocked(f, journalName, from, to);
    // Also runs when a step failed, because lower levels may already be held.
    real->pMethods->xUnlock(real, SQLITE_LOCK_NONE);
    return rc;
}

} // namespace codec
