#pragma once

// Re-encryption of a database file in place, crash-safe.
//
// Under the file's exclusive lock (taken on the connection's own file object, as the engine
// would for a write transaction) every page is first copied, as stored, into a rollback
// journal in the engine's format; the journal is synced; then every page is rewritten from
// the old cipher to the new one, the file synced and the journal deleted (the commit point).
// A crash before that leaves a hot journal, which the engine rolls back on the next open
// whatever key that connection holds: the journal holds the pages as they were stored.
// Page contents do not change (unlike a VACUUM, rowids and free pages stay as they are).

#include <sqlite3.h>

namespace codec {

struct CodecFile;
class PageCipher;

// from/to: the cipher the file is stored in and the one it is to be stored in (null: plain).
// journalName: the engine's name of the file's journal. busyTimeoutMs: how long to wait
// for other connections' locks. Returns an SQLite result code; on failure the file is as
// before (or holds a hot journal that restores it on the next access).
int rewriteFile(CodecFile *file, const char *journalName, PageCipher *from, PageCipher *to,
                int busyTimeoutMs);

} // namespace codec
