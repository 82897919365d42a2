#pragma once

// The encrypting VFS: wraps the process's default VFS and is registered as the new default.
//
// Main database files carry a CodecContext once a key is given; without one every call
// passes to the wrapped file unchanged. For an encrypted file:
//   - database pages are transformed on every read and write (page number = offset / page
//     size + 1); the engine's partial reads of page 1 are served by decrypting the page;
//   - page images in the rollback journal are encrypted with the file's key, and their
//     checksums are kept over the stored bytes, so a rollback is valid whatever key (or
//     none) the connection that rolls back holds; a rollback writes the stored image back
//     unchanged;
//   - transient files (temporary databases, statement journals, sort spills) opened while any
//     encrypted database is open are encrypted with a key of their own (codectransient.h);
//   - memory-mapped I/O is off (version-2 methods) and WAL is refused (no shared memory
//     methods while encrypted, and the WAL file does not open).

#include "sqlitecipher/codeccontext.h"
#include "sqlitecipher/codectransient.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>

namespace codec {

struct CodecFile
{
    enum Kind { MainDb, MainJournal, Transient, Other };

    sqlite3_file base; // must stay first: the engine sees this
    sqlite3_file *real = nullptr;
    Kind kind = Other;

    // Main database file.
    std::unique_ptr<CodecContext> context;
    std::size_t pageSize = 0;         // last page size seen in I/O (0: unknown)
    sqlite3 *db = nullptr;            // the connection, when known
    int lockLevel = SQLITE_LOCK_NONE; // the engine's lock on the file through this object

    // Journal: its database file and the records being read or written.
    CodecFile *mainFile = nullptr;
    struct Record
    {
        bool valid = false;
        sqlite3_int64 offset = 0; // of the page image
        std::size_t size = 0;
        std::uint32_t sumStored = 0, sumPlain = 0;
    };
    Record imageWritten, imageRead;
    sqlite3_int64 pageNumberOffset = -1; // last 4-byte field read or written
    std::uint32_t pageNumber = 0;

    // Transient file opened while encrypted databases were open.
    std::unique_ptr<TransientCipher> transient;

    CodecContext &ensureContext();
    bool encrypted() const { return context && context->encrypted(); }
    // Chooses the I/O methods fitting the key state (called after every change of it).
    void updateMethods();
};

// Registers the VFS as default (idempotent).
bool registerVfs();
// The VFS it wraps.
sqlite3_vfs *baseVfs();

// The main database file of a schema of db, when it is served by this VFS.
CodecFile *codecFile(sqlite3 *db, const char *schema);

} // namespace codec
