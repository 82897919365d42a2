#pragma once

// The page cache of a project's database connection. SQLite's own default (2 000 KiB) is far
// smaller than a working project's database, so a list page deep in a large table would read
// and decrypt again, on every request, the pages it read for the request before. A project's
// connection is given room for its whole database file as it is at load, up to the limit of
// the "pageCacheMiB" setting, and never less than SQLite's default (a small file that grows
// while it is served keeps at least that). SQLite takes the cache's memory only as pages are
// read, so the limit bounds the memory of a project and costs nothing for a small one.

#include <QtGlobal>

class QSqlDatabase;

namespace PageCache {

// SQLite's default cache, 2 000 KiB.
constexpr qint64 sqliteDefaultBytes = 2000 * 1024;

// The cache in pages for a database file of fileBytes in pages of pageBytes, with at most
// limitBytes: max(the file's pages, SQLite's default) but no more than the limit, at least one
// page.
qint64 pagesFor(qint64 fileBytes, qint64 pageBytes, qint64 limitBytes);

// Sets cache_size of the open connection to pagesFor its file; false (the cache left as it
// was) when the connection cannot tell its page size or refuses the setting.
bool apply(QSqlDatabase &db, qint64 limitBytes);

} // namespace PageCache
