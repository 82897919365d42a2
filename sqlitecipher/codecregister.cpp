// Registration of the codec: the VFS as default, and for every connection opened afterwards
// the "sqlite_crypt" function and the bookkeeping the pragmas need.

#include "sqlitecipher/codec.h"

#include "sqlitecipher/codeccrypt.h"
#include "sqlitecipher/codecpragma.h"
#include "sqlitecipher/codecvfs.h"

#include <mutex>

namespace {

int codecAutoExtension(sqlite3 *db, char **, const sqlite3_api_routines *)
{
    codec::connectionOpened(db);
    return codec::registerCryptFunction(db);
}

} // namespace

bool codecRegisterVfs()
{
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        ok = codec::registerVfs() &&
             sqlite3_auto_extension(reinterpret_cast<void (*)()>(codecAutoExtension)) == SQLITE_OK;
    });
    return ok;
}
