// Fuzzes the NOCASE collation, LIKE and the UTF-8 reader with arbitrary bytes. The first byte
// picks what to run, the second where the input splits into two texts; each text is copied into
// a heap block of exactly its length, as SQLite hands over slices of its pages.

#include "sqlitecipher/unicodefunctions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct Piece
{
    Piece(const unsigned char *from, size_t size)
        : size(int(size))
        , data(new unsigned char[size])
    {
        if (size)
            std::memcpy(data.get(), from, size);
    }
    int size;
    std::unique_ptr<unsigned char[]> data;
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    const unsigned mode = data[0];
    const size_t split = std::min<size_t>(data[1], size - 2);
    const Piece a(data + 2, split), b(data + 2 + split, size - 2 - split);
    void *const utf8 = reinterpret_cast<void *>(SQLITE_UTF8);
    void *const utf16 = reinterpret_cast<void *>(SQLITE_UTF16);

    switch (mode % 4) {
    case 0:
        unicodeNoCaseCollation(utf8, a.size, a.data.get(), b.size, b.data.get());
        check(unicodeNoCaseCollation(utf8, a.size, a.data.get(), a.size, a.data.get()) == 0);
        break;
    case 1:
        unicodeNoCaseCollation(utf16, a.size, a.data.get(), b.size, b.data.get());
        check(unicodeNoCaseCollation(utf16, a.size, a.data.get(), a.size, a.data.get()) == 0);
        break;
    case 2:
        unicodeLikeMatch(a.data.get(), a.size, b.data.get(), b.size, 0);
        unicodeLikeMatch(a.data.get(), a.size, b.data.get(), b.size, '\\');
        break;
    default: {
        const unsigned char *pos = a.data.get();
        const unsigned char *end = pos + a.size;
        while (pos < end) {
            const unsigned char *before = pos;
            readUtf8Char(&pos, end);
            check(pos > before && pos <= end);
        }
        // A whole-character escape read from the second text.
        const unsigned char *esc = b.data.get();
        const unsigned escape = readUtf8Char(&esc, esc + b.size);
        unicodeLikeMatch(a.data.get(), a.size, a.data.get(), a.size, escape);
        break;
    }
    }
    return 0;
}
