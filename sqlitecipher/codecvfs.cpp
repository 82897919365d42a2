/*
 * Puts a layer between the database engine and the default VFS that encrypts and decrypts file
 * contents on the way through. vfsOpen sorts each file into a kind, and xRead and xWrite send it
 * by that kind to the main database, journal or transient routines; other files and most other
 * calls go straight to the wrapped file. A journal finds its database file through mainFile and
 * uses that file's cipher, page size and buffers. Journal reads also leave an image behind that
 * mainWrite can store again during a rollback. registerVfs must have run before any of this is
 * reached, since it sets g_base.
 */
#include "sqlitecipher/codecvfs.h"

#include "sqlitecipher/codecpragma.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace codec {

namespace {

// File types that vfsOpen gives a throwaway key while an encrypted database is open. The main
// rollback journal is not among them, because it must stay readable with the database's own key
// after a crash.
constexpr int kTransientFlags = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB |
                                SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL;

// The engine allocates one block per file: CodecFile first, then the wrapped VFS's own file
// object. Rounding up to a multiple of 16 keeps that second object aligned, so a CodecFile of 200
// bytes would put it at 208.
constexpr std::size_t kRealOffset = (sizeof(CodecFile) + 15) & ~std::size_t(15);

// The engine keeps a pointer to this structure once it is registered, so it has static storage.
// Both variables are filled in once, by registerVfs.
sqlite3_vfs g_vfs;
sqlite3_vfs *g_base = nullptr;

sqlite3_file *realOf(sqlite3_file *f)
{
    return reinterpret_cast<CodecFile *>(f)->real;
}

CodecFile *self(sqlite3_file *f)
{
    return reinterpret_cast<CodecFile *>(f);
}

bool isWholePage(int amt, sqlite3_int64 off)
{
    // Page sizes are powers of two from 512 to 65536, and a page starts at a multiple of its size.
    // The header reads of 100 bytes at 0 and 16 bytes at 24 fail the size test; 1024 bytes at 512
    // fail the alignment test.
    return amt >= 512 && amt <= 65536 && (amt & (amt - 1)) == 0 && off % amt == 0;
}

std::uint32_t getBe32(const void *p)
{
    const auto *b = static_cast<const std::uint8_t *>(p);
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 |
           std::uint32_t(b[3]);
}

void putBe32(void *p, std::uint32_t v)
{
    auto *b = static_cast<std::uint8_t *>(p);
    b[0] = std::uint8_t(v >> 24);
    b[1] = std::uint8_t(v >> 16);
    b[2] = std::uint8_t(v >> 8);
    b[3] = std::uint8_t(v);
}

// The bytes of a page the engine samples for a journal record's checksum.
std::uint32_t checksumSample(const std::uint8_t *data, std::size_t pageSize)
{
    // This has to visit the same bytes as the engine's own journal checksum, or the corrected sums
    // would not match. For a page of 1024 bytes they are at 824, 624, 424, 224 and 24; offset 0 is
    // not sampled.
    std::uint32_t sum = 0;
    for (long i = long(pageSize) - 200; i > 0; i -= 200)
        sum += data[i];
    return sum;
}

int realRead(sqlite3_file *real, void *buf, int amt, sqlite3_int64 off)
{
    return real->pMethods->xRead(real, buf, amt, off);
}

int realWrite(sqlite3_file *real, const void *buf, int amt, sqlite3_int64 off)
{
    return real->pMethods->xWrite(real, buf, amt, off);
}

void learnPageSize(CodecFile *f, const void *buf, int amt, sqlite3_int64 off)
{
    // Runs on the plain path too, so that the page size is already known to journalCipher when a
    // key is set later on an open file. A request shaped like a whole page settles the size;
    // otherwise the header does, if the read or write covers its first 24 bytes.
    if (isWholePage(amt, off)) {
        f->pageSize = std::size_t(amt);
    } else if (off == 0 && amt >= 24) {
        std::size_t size = 0;
        if (pageOneHeaderValid(static_cast<const std::uint8_t *>(buf) + 16, &size))
            f->pageSize = size;
    }
}

// ---- main database file -------------------------------------------------------------

// A read that is not one whole page: the engine's reads of the header (100 bytes at 0,
// 16 bytes at 24). Every page touched is read whole, decrypted and sliced.
int mainReadPartial(CodecFile *f, std::uint8_t *out, int amt, sqlite3_int64 off)
{
    CodecContext &ctx = *f->context;
    // Within the first 512 bytes (inside page 1 for every page size): CBC decrypts a prefix
    // of a run on its own, so only the blocks up to the end of the read are read and
    // decrypted. The engine makes such a read at the start of every transaction.
    const sqlite3_int64 end = off + amt;
    if (end <= 512) {
        // The end of the read is rounded up to a whole 16-byte cipher block: 100 bytes at 0 need
        // 112, and 16 bytes at 24 need 48. At least 32 are read, so that the header fields from
        // byte 16 on are there to check.
        const int prefix = std::max(32, int((end + 15) & ~sqlite3_int64(15)));
        std::uint8_t *head = ctx.scratch();
        const int rc = realRead(f->real, head, prefix, 0);
        // The original request is repeated on the real file, so the engine gets the result code
        // and zero fill that belong to its own offset and length, as for a new, empty database.
        if (rc != SQLITE_OK) // shorter than the header: nothing to decrypt
            return realRead(f->real, out, amt, off);
        std::size_t pageSize = 0;
        if (pageOneHeaderValid(head + 16, &pageSize))
            f->pageSize = pageSize;
        PageCipher *cipher = ctx.cipher();
        CodecContext::HeaderPrefix &cache = ctx.headerPrefix();
        // The cache is matched on the stored bytes just read, so a page 1 changed by another
        // process is noticed and decrypted anew. An unchanged prefix costs one read and no
        // decryption.
        if (cache.valid && cache.length == std::size_t(prefix) &&
            std::memcmp(cache.stored, head, std::size_t(prefix)) == 0) {
            std::memcpy(out, cache.plain + off, std::size_t(amt));
            return SQLITE_OK;
        }
        // The stored bytes are saved before decryptPage overwrites them in place. If it fails, the
        // entry is marked invalid, because its plain half no longer belongs to its stored half.
        std::memcpy(cache.stored, head, std::size_t(prefix));
        if (cipher && !cipher->decryptPage(1, head, std::size_t(prefix))) {
            cache.valid = false;
            return SQLITE_IOERR_READ;
        }
        std::memcpy(cache.plain, head, std::size_t(prefix));
        cache.length = std::size_t(prefix);
        cache.valid = true;
        std::memcpy(out, head + off, std::size_t(amt));
        return SQLITE_OK;
    }
    std::uint8_t head[24];
    int rc = realRead(f->real, head, sizeof head, 0);
    if (rc != SQLITE_OK) // a file shorter than a header: nothing to decrypt
        return realRead(f->real, out, amt, off);
    // The header on disk takes precedence over the remembered size, which only fills in when the
    // header does not pass the check.
    std::size_t pageSize = 0;
    if (pageOneHeaderValid(head + 16, &pageSize))
        f->pageSize = pageSize;
    else
        pageSize = f->pageSize;
    // Without a page size neither the page number nor the extent to decrypt can be worked out.
    if (pageSize == 0)
        return realRead(f->real, out, amt, off);

    std::uint8_t *page = ctx.scratch();
    int result = SQLITE_OK;
    sqlite3_int64 pos = off;
    // Each turn handles one page and copies the part that overlaps the request. With pages of 1024
    // bytes, 100 bytes at 1000 take 24 bytes from the end of page 1 and then 76 from the start of
    // page 2.
    while (pos < end) {
        const sqlite3_int64 index = pos / sqlite3_int64(pageSize);
        const sqlite3_int64 start = index * sqlite3_int64(pageSize);
        rc = realRead(f->real, page, int(pageSize), start);
        if (rc == SQLITE_IOERR_SHORT_READ)
            result = rc; // the engine wants the zero-filled part; no cipher on it
        else if (rc != SQLITE_OK)
            return rc;
        else if (PageCipher *cipher = ctx.cipher())
            if (!cipher->decryptPage(std::uint32_t(index + 1), page, pageSize))
                return SQLITE_IOERR_READ;
        const sqlite3_int64 stop = std::min(end, start + sqlite3_int64(pageSize));
        std::memcpy(out + (pos - off), page + (pos - start), std::size_t(stop - pos));
        pos = stop;
    }
    return result;
}

int mainRead(CodecFile *f, void *buf, int amt, sqlite3_int64 off)
{
    // Without a key the file behaves as if it were not wrapped, apart from noting the page size.
    // Only a complete read is used for that, since a short one is partly zero fill.
    if (!f->encrypted()) {
        const int rc = realRead(f->real, buf, amt, off);
        if (rc == SQLITE_OK)
            learnPageSize(f, buf, amt, off);
        return rc;
    }
    auto *data = static_cast<std::uint8_t *>(buf);
    if (!isWholePage(amt, off))
        return mainReadPartial(f, data, amt, off);
    const int rc = realRead(f->real, buf, amt, off);
    if (rc != SQLITE_OK)
        return rc; // a short read is a missing page: the engine sees zeros
    f->pageSize = std::size_t(amt);
    // Page numbers start at 1 and go into the cipher call, so the same number must be used for
    // reading and writing. An offset of 8192 with pages of 4096 bytes is page 3.
    const auto page = std::uint32_t(off / amt + 1);
    if (!f->context->cipher()->decryptPage(page, data, std::size_t(amt)))
        return SQLITE_IOERR_READ;
    return SQLITE_OK;
}

int mainWrite(CodecFile *f, const void *buf, int amt, sqlite3_int64 off)
{
    if (!f->encrypted()) {
        learnPageSize(f, buf, amt, off);
        return realWrite(f->real, buf, amt, off);
    }
    if (!isWholePage(amt, off))
        return SQLITE_IOERR_WRITE; // the engine writes database files in whole pages only
    CodecContext &ctx = *f->context;
    const auto page = std::uint32_t(off / amt + 1);
    std::size_t headerPageSize = 0;
    // Only page 1 carries the page size. If its header says 4096 while the write is 1024 bytes
    // long, the check fires.
    if (page == 1 &&
        pageOneHeaderValid(static_cast<const std::uint8_t *>(buf) + 16, &headerPageSize) &&
        headerPageSize != std::size_t(amt))
        // A VACUUM or backup that changes the page size writes the new image in pages of
        // the old size: pages would be encrypted under the wrong numbers. Refused, as the
        // engine's codec builds refuse it; the transaction rolls back.
        return SQLITE_READONLY;
    f->pageSize = std::size_t(amt);

    // A rollback copies the journal image it has just read back to its page: store the
    // image as the journal holds it, which is the page as it was before the transaction.
    CodecContext::JournalImage &image = ctx.lastJournalImage();
    if (image.valid) {
        // The image is good for the first write after the journal read, whether or not it matches.
        // Page number, size and plain content must all agree before the stored bytes are used;
        // otherwise the page is encrypted in the normal way.
        image.valid = false;
        if (image.page == page && image.size == std::size_t(amt) &&
            std::memcmp(image.plain.get(), buf, std::size_t(amt)) == 0) {
            return realWrite(f->real, image.stored.get(), amt, off);
        }
    }
    // The engine goes on using its own buffer as the cached page, so encryption works on a copy.
    std::uint8_t *copy = ctx.pageBuffer();
    std::memcpy(copy, buf, std::size_t(amt));
    if (!ctx.cipher()->encryptPage(page, copy, std::size_t(amt)))
        return SQLITE_IOERR_WRITE;
    return realWrite(f->real, copy, amt, off);
}

// ---- rollback journal ---------------------------------------------------------------
// Records: page number (4 bytes), page image (page size, at an offset = 4 mod 8), checksum
// (4 bytes). Headers and the rest pass unchanged.

PageCipher *journalCipher(CodecFile *f, int amt, sqlite3_int64 off)
{
    CodecFile *main = f->mainFile;
    // The alignment test picks out page images. Journal headers start on sector boundaries and a
    // record is the page size plus 8 bytes, so with a header of 512 bytes the first record starts
    // at 512 and its image at 516, which is 4 mod 8. With pages of 1024 bytes the next image is at
    // 1548, again 4 mod 8.
    if (!main || !main->encrypted() || main->pageSize == 0 || std::size_t(amt) != main->pageSize ||
        off % 8 != 4)
        return nullptr;
    return main->context->cipher();
}

std::uint32_t recordPageNumber(CodecFile *f, sqlite3_int64 imageOffset)
{
    // The engine normally handles the page number just before the image, so the remembered value
    // saves a read. Otherwise it is fetched from the 4 bytes before the image. Page numbers start
    // at 1, so 0 tells the caller that none was found.
    if (f->pageNumberOffset == imageOffset - 4)
        return f->pageNumber;
    std::uint8_t b[4];
    if (realRead(f->real, b, 4, imageOffset - 4) != SQLITE_OK)
        return 0;
    return getBe32(b);
}

int journalWrite(CodecFile *f, const void *buf, int amt, sqlite3_int64 off)
{
    if (amt == 4) {
        // A 4-byte write directly behind the last image is its checksum, which the engine computed
        // as nonce plus plain sample. The plain sample is swapped for the stored one: with nonce
        // 1000, plain 300 and stored 500, the engine's 1300 becomes 1500. Unsigned arithmetic
        // wraps, so the order of subtraction and addition does not matter.
        CodecFile::Record &r = f->imageWritten;
        if (r.valid && off == r.offset + sqlite3_int64(r.size)) {
            r.valid = false;
            std::uint8_t sum[4];
            putBe32(sum, getBe32(buf) - r.sumPlain + r.sumStored);
            return realWrite(f->real, sum, 4, off);
        }
        // Any other 4-byte field is noted as a possible page number. recordPageNumber uses it only
        // if an image follows directly, so noting an unrelated field does no harm.
        f->pageNumberOffset = off;
        f->pageNumber = getBe32(buf);
        return realWrite(f->real, buf, amt, off);
    }
    PageCipher *cipher = journalCipher(f, amt, off);
    if (!cipher)
        return realWrite(f->real, buf, amt, off);
    // The record's page number picks the page to encrypt for, so the image comes out in the form
    // the database file needs and a rollback can copy it back as it is.
    const std::uint32_t page = recordPageNumber(f, off);
    std::uint8_t *copy = f->mainFile->context->pageBuffer();
    std::memcpy(copy, buf, std::size_t(amt));
    // An image without a known page number is refused; writing it as it came would leave a plain
    // page in the journal.
    if (page == 0 || !cipher->encryptPage(page, copy, std::size_t(amt)))
        return SQLITE_IOERR_WRITE;
    // The offset and size let the next 4-byte write be recognized as this image's checksum, and
    // the two samples let it be converted.
    f->imageWritten = {true, off, std::size_t(amt), checksumSample(copy, std::size_t(amt)),
                       checksumSample(static_cast<const std::uint8_t *>(buf), std::size_t(amt))};
    return realWrite(f->real, copy, amt, off);
}

int journalRead(CodecFile *f, void *buf, int amt, sqlite3_int64 off)
{
    const int rc = realRead(f->real, buf, amt, off);
    if (rc != SQLITE_OK)
        return rc;
    if (amt == 4) {
        // Reverses the conversion in journalWrite: a stored 1500 with samples 500 and 300 is
        // handed over as 1300, which is what the engine computes from the plain image. The record
        // is used once, so a later read at the same place is not converted by old samples.
        CodecFile::Record &r = f->imageRead;
        if (r.valid && off == r.offset + sqlite3_int64(r.size)) {
            r.valid = false;
            // Stored: nonce + sample of the stored image. The engine checks the sample of
            // what it was handed, so give it nonce + that.
            putBe32(buf, getBe32(buf) - r.sumStored + r.sumPlain);
            return rc;
        }
        f->pageNumberOffset = off;
        f->pageNumber = getBe32(buf);
        return rc;
    }
    PageCipher *cipher = journalCipher(f, amt, off);
    if (!cipher)
        return rc;
    const std::uint32_t page = recordPageNumber(f, off);
    if (page == 0)
        return rc;
    auto *data = static_cast<std::uint8_t *>(buf);
    CodecContext::JournalImage &image = f->mainFile->context->lastJournalImage();
    // decryptPage works in place, so the stored form is copied first. mainWrite needs both forms:
    // the plain one to recognize the page and the stored one to write.
    std::memcpy(image.stored.get(), data, std::size_t(amt));
    if (!cipher->decryptPage(page, data, std::size_t(amt)))
        return SQLITE_IOERR_READ;
    std::memcpy(image.plain.get(), data, std::size_t(amt));
    image.page = page;
    image.size = std::size_t(amt);
    image.valid = true;
    // Both samples are taken now, because the checksum field is read by a separate call after the
    // image.
    f->imageRead = {true, off, std::size_t(amt),
                    checksumSample(image.stored.get(), std::size_t(amt)),
                    checksumSample(data, std::size_t(amt))};
    return rc;
}

// ---- transient files ----------------------------------------------------------------

int transientRead(CodecFile *f, void *buf, int amt, sqlite3_int64 off)
{
    const int rc = realRead(f->real, buf, amt, off);
    sqlite3_int64 valid = amt;
    if (rc == SQLITE_IOERR_SHORT_READ) {
        // Only the bytes the file holds are encrypted; the engine wants zeros after them.
        sqlite3_int64 size = 0;
        if (f->real->pMethods->xFileSize(f->real, &size) != SQLITE_OK)
            return SQLITE_IOERR_READ;
        // A read of 4096 bytes at 8192 from a file of 9000 bytes has 808 real bytes. Running the
        // cipher over the zero fill would turn it into noise. A read that starts past the end
        // gives a negative count, which becomes 0. The short-read code is still returned
        // afterwards.
        valid = std::max<sqlite3_int64>(0, std::min<sqlite3_int64>(amt, size - off));
    } else if (rc != SQLITE_OK) {
        return rc;
    }
    if (!f->transient->apply(static_cast<std::uint8_t *>(buf), std::size_t(valid), off))
        return SQLITE_IOERR_READ;
    return rc;
}

int transientWrite(CodecFile *f, const void *buf, int amt, sqlite3_int64 off)
{
    // The buffer belongs to this file's cipher and is reused from write to write; the engine's
    // data stays untouched.
    std::uint8_t *copy = f->transient->buffer(std::size_t(amt));
    std::memcpy(copy, buf, std::size_t(amt));
    if (!f->transient->apply(copy, std::size_t(amt), off))
        return SQLITE_IOERR_WRITE;
    return realWrite(f->real, copy, amt, off);
}

// ---- io methods ---------------------------------------------------------------------

int xClose(sqlite3_file *file)
{
    CodecFile *f = self(file);
    // The real file can lack methods if it was never opened, and then there is nothing to close.
    // It is closed before the CodecFile is destroyed, as the pointer to it lives there.
    const int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    // The engine owns the memory, so only the destructor runs. The null pMethods afterwards marks
    // the file as closed.
    f->~CodecFile();
    file->pMethods = nullptr;
    return rc;
}

int xRead(sqlite3_file *file, void *buf, int amt, sqlite3_int64 off)
{
    CodecFile *f = self(file);
    switch (f->kind) {
    case CodecFile::MainDb:
        return mainRead(f, buf, amt, off);
    case CodecFile::MainJournal:
        return journalRead(f, buf, amt, off);
    case CodecFile::Transient:
        return transientRead(f, buf, amt, off);
    default:
        return realRead(f->real, buf, amt, off);
    }
}

int xWrite(sqlite3_file *file, const void *buf, int amt, sqlite3_int64 off)
{
    CodecFile *f = self(file);
    switch (f->kind) {
    case CodecFile::MainDb:
        return mainWrite(f, buf, amt, off);
    case CodecFile::MainJournal:
        return journalWrite(f, buf, amt, off);
    case CodecFile::Transient:
        return transientWrite(f, buf, amt, off);
    default:
        return realWrite(f->real, buf, amt, off);
    }
}

// The sizes on disk and in the engine agree, because pages are encrypted without growing.
// Truncation and size queries therefore need no conversion.
int xTruncate(sqlite3_file *f, sqlite3_int64 size)
{
    return realOf(f)->pMethods->xTruncate(realOf(f), size);
}

int xSync(sqlite3_file *f, int flags)
{
    return realOf(f)->pMethods->xSync(realOf(f), flags);
}
int xFileSize(sqlite3_file *f, sqlite3_int64 *size)
{
    return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
int xLock(sqlite3_file *file, int lock)
{
    CodecFile *f = self(file);
    // The level is recorded only once the real file has granted the change, so lockLevel never
    // claims a lock that was refused. xUnlock follows the same rule.
    const int rc = f->real->pMethods->xLock(f->real, lock);
    if (rc == SQLITE_OK)
        f->lockLevel = lock;
    return rc;
}
int xUnlock(sqlite3_file *file, int lock)
{
    CodecFile *f = self(file);
    const int rc = f->real->pMethods->xUnlock(f->real, lock);
    if (rc == SQLITE_OK)
        f->lockLevel = lock;
    return rc;
}
int xCheckReservedLock(sqlite3_file *f, int *out)
{
    return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}

int xFileControl(sqlite3_file *file, int op, void *arg)
{
    CodecFile *f = self(file);
    if (op == SQLITE_FCNTL_PRAGMA && f->kind == CodecFile::MainDb) {
        const int rc = handleCodecPragma(f, static_cast<char **>(arg));
        if (rc != SQLITE_NOTFOUND)
            return rc;
    }
    return f->real->pMethods->xFileControl(f->real, op, arg);
}

int xSectorSize(sqlite3_file *f)
{
    return realOf(f)->pMethods->xSectorSize(realOf(f));
}
int xDeviceCharacteristics(sqlite3_file *f)
{
    return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
// Reached only through kMethods; the table for encrypted files has a null in this place.
int xShmMap(sqlite3_file *f, int region, int size, int extend, void volatile **out)
{
    return realOf(f)->pMethods->xShmMap(realOf(f), region, size, extend, out);
}
int xShmLock(sqlite3_file *f, int offset, int n, int flags)
{
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file *f)
{
    realOf(f)->pMethods->xShmBarrier(realOf(f));
}
int xShmUnmap(sqlite3_file *f, int deleteFlag)
{
    return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
}

// Version 2: no xFetch, so the engine never maps the file and every page passes xRead.
const sqlite3_io_methods kMethods = {2,
                                     xClose,
                                     xRead,
                                     xWrite,
                                     xTruncate,
                                     xSync,
                                     xFileSize,
                                     xLock,
                                     xUnlock,
                                     xCheckReservedLock,
                                     xFileControl,
                                     xSectorSize,
                                     xDeviceCharacteristics,
                                     xShmMap,
                                     xShmLock,
                                     xShmBarrier,
                                     xShmUnmap,
                                     nullptr,
                                     nullptr};

// While encrypted: without xShmMap the engine does not switch the file to WAL.
const sqlite3_io_methods kEncryptedMethods = {2,
                                              xClose,
                                              xRead,
                                              xWrite,
                                              xTruncate,
                                              xSync,
                                              xFileSize,
                                              xLock,
                                              xUnlock,
                                              xCheckReservedLock,
                                              xFileControl,
                                              xSectorSize,
                                              xDeviceCharacteristics,
                                              nullptr,
                                              xShmLock,
                                              xShmBarrier,
                                              xShmUnmap,
                                              nullptr,
                                              nullptr};

bool isCodecFile(const sqlite3_file *file)
{
    // The method table identifies a file opened here. This must be checked before a foreign
    // sqlite3_file is cast to CodecFile, since another VFS lays out its files differently.
    return file && (file->pMethods == &kMethods || file->pMethods == &kEncryptedMethods);
}

// ---- vfs ----------------------------------------------------------------------------

int vfsOpen(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    // The engine supplies szOsFile bytes of raw memory, so the object is constructed in place and
    // each failure path below must call the destructor itself.
    auto *f = new (file) CodecFile();
    f->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + kRealOffset);
    // Cleared so that the error path and xClose can tell whether the wrapped VFS ever set up its
    // file.
    f->real->pMethods = nullptr;
    if (flags & SQLITE_OPEN_MAIN_DB)
        f->kind = CodecFile::MainDb;
    else if (flags & SQLITE_OPEN_MAIN_JOURNAL)
        f->kind = CodecFile::MainJournal;
    else if ((flags & kTransientFlags) && CodecContext::liveEncrypted() > 0) {
        // The choice is made once, at opening. A transient file opened while no encrypted database
        // was open keeps the kind Other and stays plain until it is closed.
        f->kind = CodecFile::Transient;
        f->transient = std::make_unique<TransientCipher>();
        // Opening fails when no key could be set up, rather than letting the file take plain
        // pages.
        if (!f->transient->valid()) {
            f->~CodecFile();
            file->pMethods = nullptr;
            return SQLITE_CANTOPEN;
        }
    }

    CodecFile *main = nullptr;
    if (name && (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL))) {
        // This lookup is valid only for the journal and WAL names that the engine itself passes to
        // xOpen, hence the test of the flags. The owner may belong to another VFS, and then the
        // journal passes through unchanged.
        sqlite3_file *owner = sqlite3_database_file_object(name);
        if (isCodecFile(owner))
            main = self(owner);
    }
    if ((flags & SQLITE_OPEN_WAL) && main && main->encrypted()) {
        f->~CodecFile();
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN; // encrypted databases use a rollback journal only
    }

    const int rc = g_base->xOpen(g_base, name, f->real, flags, outFlags);
    if (rc != SQLITE_OK) {
        // A VFS may set pMethods even when its xOpen fails, and the file must then be closed all
        // the same.
        if (f->real->pMethods)
            f->real->pMethods->xClose(f->real);
        f->~CodecFile();
        file->pMethods = nullptr;
        return rc;
    }
    if (f->kind == CodecFile::MainJournal)
        f->mainFile = main;
    // Set before the URI key is applied, because updateMethods does nothing while pMethods is null
    // and the file would stay on the table for plain files.
    file->pMethods = &kMethods;
    if (f->kind == CodecFile::MainDb && name)
        applyUriKey(f, name);
    return SQLITE_OK;
}

// This and the functions below hand over g_base instead of the wrapper they were called with, so
// the wrapped VFS sees its own structure and private data.
int vfsDelete(sqlite3_vfs *, const char *name, int syncDir)
{
    return g_base->xDelete(g_base, name, syncDir);
}
int vfsAccess(sqlite3_vfs *, const char *name, int flags, int *out)
{
    return g_base->xAccess(g_base, name, flags, out);
}
int vfsFullPathname(sqlite3_vfs *, const char *name, int n, char *out)
{
    return g_base->xFullPathname(g_base, name, n, out);
}
void *vfsDlOpen(sqlite3_vfs *, const char *name)
{
    return g_base->xDlOpen(g_base, name);
}
void vfsDlError(sqlite3_vfs *, int n, char *msg)
{
    g_base->xDlError(g_base, n, msg);
}
void (*vfsDlSym(sqlite3_vfs *, void *h, const char *sym))(void)
{
    return g_base->xDlSym(g_base, h, sym);
}
void vfsDlClose(sqlite3_vfs *, void *h)
{
    g_base->xDlClose(g_base, h);
}
int vfsRandomness(sqlite3_vfs *, int n, char *out)
{
    return g_base->xRandomness(g_base, n, out);
}
int vfsSleep(sqlite3_vfs *, int us)
{
    return g_base->xSleep(g_base, us);
}
int vfsCurrentTime(sqlite3_vfs *, double *out)
{
    return g_base->xCurrentTime(g_base, out);
}
int vfsGetLastError(sqlite3_vfs *, int n, char *out)
{
    // A VFS may leave this method out; 0 then reports that there is no system error code.
    return g_base->xGetLastError ? g_base->xGetLastError(g_base, n, out) : 0;
}
int vfsCurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *out)
{
    return g_base->xCurrentTimeInt64(g_base, out);
}
int vfsSetSystemCall(sqlite3_vfs *, const char *name, sqlite3_syscall_ptr p)
{
    return g_base->xSetSystemCall(g_base, name, p);
}
sqlite3_syscall_ptr vfsGetSystemCall(sqlite3_vfs *, const char *name)
{
    return g_base->xGetSystemCall(g_base, name);
}
const char *vfsNextSystemCall(sqlite3_vfs *, const char *name)
{
    return g_base->xNextSystemCall(g_base, name);
}

} // namespace

CodecContext &CodecFile::ensureContext()
{
    // Created on first use and kept afterwards. Having a context does not by itself make the file
    // encrypted; encrypted() asks the context as well.
    if (!context)
        context = std::make_unique<CodecContext>();
    return *context;
}

void CodecFile::updateMethods()
{
    // Swapping the table on an open file changes whether the engine sees shared memory support.
    // Reads and writes are the same functions in both tables and check the key state at each call.
    if (base.pMethods)
        base.pMethods = encrypted() ? &kEncryptedMethods : &kMethods;
}

sqlite3_vfs *baseVfs()
{
    return g_base;
}

bool registerVfs()
{
    static std::once_flag once;
    static bool ok = false;
    // Runs once per process, and its outcome is kept: later calls return the same result, even
    // after a failure.
    std::call_once(once, [] {
        if (sqlite3_initialize() != SQLITE_OK)
            return;
        // The default must be looked up before g_vfs is registered; afterwards the lookup would
        // return the wrapper, which would then call itself. sqlite3_initialize comes first so that
        // the platform's VFS is already there.
        g_base = sqlite3_vfs_find(nullptr);
        if (!g_base)
            return;
        g_vfs = sqlite3_vfs{};
        // The wrapper claims no more than the wrapped VFS offers, and no more than version 3,
        // whose methods are the last ones forwarded here. A version 1 base leaves the later
        // pointers null.
        g_vfs.iVersion = std::min(g_base->iVersion, 3);
        // Room for both objects in the engine's one allocation, matching the placement in vfsOpen.
        g_vfs.szOsFile = int(kRealOffset) + g_base->szOsFile;
        g_vfs.mxPathname = g_base->mxPathname;
        g_vfs.zName = "zido-codec";
        g_vfs.xOpen = vfsOpen;
        g_vfs.xDelete = vfsDelete;
        g_vfs.xAccess = vfsAccess;
        g_vfs.xFullPathname = vfsFullPathname;
        g_vfs.xDlOpen = vfsDlOpen;
        g_vfs.xDlError = vfsDlError;
        g_vfs.xDlSym = vfsDlSym;
        g_vfs.xDlClose = vfsDlClose;
        g_vfs.xRandomness = vfsRandomness;
        g_vfs.xSleep = vfsSleep;
        g_vfs.xCurrentTime = vfsCurrentTime;
        g_vfs.xGetLastError = vfsGetLastError;
        if (g_vfs.iVersion >= 2)
            g_vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
        if (g_vfs.iVersion >= 3) {
            g_vfs.xSetSystemCall = vfsSetSystemCall;
            g_vfs.xGetSystemCall = vfsGetSystemCall;
            g_vfs.xNextSystemCall = vfsNextSystemCall;
        }
        ok = sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
    });
    return ok;
}

CodecFile *codecFile(sqlite3 *db, const char *schema)
{
    sqlite3_file *file = nullptr;
    // The engine answers this operation itself with the file object it opened, so the result is
    // the wrapper and not the file inside it. A null schema means main.
    if (!db || sqlite3_file_control(db, schema ? schema : "main", SQLITE_FCNTL_FILE_POINTER,
                                    &file) != SQLITE_OK)
        return nullptr;
    if (!isCodecFile(file))
        return nullptr;
    CodecFile *f = self(file);
    // Callers get null for files of another VFS and for wrapped files that are not main databases,
    // so they must test the result.
    return f->kind == CodecFile::MainDb ? f : nullptr;
}

} // namespace codec
