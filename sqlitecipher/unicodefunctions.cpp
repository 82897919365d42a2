#include "sqlitecipher/unicodefunctions.h"

#include "sqlitecipher/unicodetables.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Longest LIKE pattern accepted, in bytes (SQLite's own default limit).
const int likePatternLimit = 50000;

// LIKE settings kept as the functions' user data: match-all, match-one, set character (none),
// case-insensitive.
struct LikeSettings
{
    unsigned char matchAll;
    unsigned char matchOne;
    unsigned char matchSet;
    unsigned char noCase;
};
const LikeSettings likeSettings = {'%', '_', 0, 1};

const std::intptr_t collateUtf8 = SQLITE_UTF8;
const std::intptr_t collateUtf16 = SQLITE_UTF16;

inline bool atEnd(const unsigned char *pos, const unsigned char *end)
{
    return pos >= end || *pos == 0;
}

void unicodeVersionFunction(sqlite3_context *context, int, sqlite3_value **)
{
    sqlite3_result_text(context, UnicodeTables::versionText, -1, SQLITE_STATIC);
}

// The single argument as native UTF-16 and its length in units up to the first zero unit.
// Returns null, with the result already set (NULL or out of memory), when there is no text.
const char16_t *utf16Argument(sqlite3_context *context, int argc, sqlite3_value **argv, int *units)
{
    if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return nullptr;
    }
    const void *text = sqlite3_value_text16(argv[0]);
    if (!text) {
        sqlite3_result_error_nomem(context);
        return nullptr;
    }
    const int bytes = sqlite3_value_bytes16(argv[0]);
    const char16_t *begin = static_cast<const char16_t *>(text);
    *units = static_cast<int>(std::find(begin, begin + bytes / 2, u'\0') - begin);
    return begin;
}

// The compare key of every ASCII character, made once from the tables: LIKE and NOCASE meet
// them in most texts, and the table lookup costs more than the rest of the comparison.
struct AsciiKeys
{
    char16_t key[0x80];
    AsciiKeys()
    {
        for (unsigned c = 0; c < 0x80; ++c)
            key[c] = unicodeCompareKey(c);
    }
};

// Made at the program's start: the tables it reads are constants, there before any code runs.
const AsciiKeys asciiKeys;

inline char16_t compareKey(unsigned c)
{
    return c < 0x80 ? asciiKeys.key[c] : unicodeCompareKey(c);
}

// A case function's user data: its table, and what the table makes of each ASCII character
// (0 where the result is not ASCII).
struct CaseMapping
{
    const UnicodeTables::Table &table;
    unsigned char ascii[0x80];
    explicit CaseMapping(const UnicodeTables::Table &t)
        : table(t)
    {
        for (unsigned c = 0; c < 0x80; ++c) {
            const char16_t mapped = UnicodeTables::mapOne(table, char16_t(c));
            ascii[c] = mapped < 0x80 ? static_cast<unsigned char>(mapped) : 0;
        }
    }
};
const CaseMapping foldMapping(UnicodeTables::fold);
const CaseMapping lowerMapping(UnicodeTables::lower);
const CaseMapping upperMapping(UnicodeTables::upper);
const CaseMapping titleMapping(UnicodeTables::title);

// A case mapping of a text or number whose UTF-8 form is ASCII and stays ASCII once
// mapped, done on the UTF-8 form: the same text as through UTF-16, without the two conversions
// (to UTF-16 for the mapping, back to UTF-8 for whatever reads the result). False, with nothing
// set, for anything else.
bool asciiCase(sqlite3_context *context, sqlite3_value *value, const CaseMapping &mapping)
{
    const int type = sqlite3_value_type(value);
    if (type != SQLITE_TEXT && type != SQLITE_INTEGER && type != SQLITE_FLOAT)
        return false;
    const unsigned char *text = sqlite3_value_text(value);
    if (!text)
        return false;
    const int bytes = sqlite3_value_bytes(value);
    // As through UTF-16, the text ends at its first zero.
    const int length = static_cast<int>(std::find(text, text + bytes, 0) - text);
    // A short text is mapped on the stack and SQLite copies it into the result's own buffer,
    // which it keeps from row to row: no allocation per row.
    char shortCopy[256];
    char *copy = length < int(sizeof shortCopy)
                     ? shortCopy
                     : static_cast<char *>(sqlite3_malloc64(sqlite3_uint64(length) + 1));
    if (!copy) {
        sqlite3_result_error_nomem(context);
        return true;
    }
    for (int i = 0; i < length; ++i) {
        // Zero (the text holds none before its end): the character is beyond ASCII or maps
        // beyond it.
        const unsigned char mapped = text[i] < 0x80 ? mapping.ascii[text[i]] : 0;
        if (mapped == 0) {
            if (copy != shortCopy)
                sqlite3_free(copy);
            return false;
        }
        copy[i] = char(mapped);
    }
    copy[length] = 0;
    // Given as zero-terminated (it holds no other zero), so that SQLite marks it so and a LIKE
    // reading it next need not copy it to add the terminator.
    if (copy == shortCopy)
        sqlite3_result_text(context, copy, -1, SQLITE_TRANSIENT);
    else
        sqlite3_result_text(context, copy, -1, sqlite3_free);
    return true;
}

void unicodeCaseFunction(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    const auto &mapping = *static_cast<const CaseMapping *>(sqlite3_user_data(context));
    if (argc >= 1 && asciiCase(context, argv[0], mapping))
        return;
    const UnicodeTables::Table &table = mapping.table;
    int units = 0;
    const char16_t *text = utf16Argument(context, argc, argv, &units);
    if (!text)
        return;
    auto *copy = static_cast<char16_t *>(sqlite3_malloc64((units + 1) * sizeof(char16_t)));
    if (!copy) {
        sqlite3_result_error_nomem(context);
        return;
    }
    for (int i = 0; i < units; ++i)
        copy[i] = UnicodeTables::mapOne(table, text[i]);
    copy[units] = 0;
    sqlite3_result_text16(context, copy, units * int(sizeof(char16_t)), sqlite3_free);
}

void unaccentFunction(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    int units = 0;
    const char16_t *text = utf16Argument(context, argc, argv, &units);
    if (!text)
        return;
    // Measure first, so the result is allocated once.
    sqlite3_int64 total = 0;
    for (int i = 0; i < units; ++i) {
        int length = 0;
        unaccentChar(text[i], nullptr, &length);
        total += length ? length : 1;
    }
    auto *out = static_cast<char16_t *>(sqlite3_malloc64((total + 1) * sizeof(char16_t)));
    if (!out) {
        sqlite3_result_error_nomem(context);
        return;
    }
    char16_t *pos = out;
    for (int i = 0; i < units; ++i) {
        const char16_t *entry = nullptr;
        int length = 0;
        unaccentChar(text[i], &entry, &length);
        if (length) {
            std::memcpy(pos, entry, length * sizeof(char16_t));
            pos += length;
        } else {
            *pos++ = text[i];
        }
    }
    *pos = 0;
    sqlite3_result_text16(context, out, int(total * sizeof(char16_t)), sqlite3_free);
}

void unicodeLike(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    const int patternBytes = sqlite3_value_bytes(argv[0]);
    if (patternBytes > likePatternLimit) {
        sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    unsigned escape = 0;
    if (argc == 3) {
        if (sqlite3_value_type(argv[2]) == SQLITE_NULL) {
            sqlite3_result_null(context);
            return;
        }
        const unsigned char *esc = sqlite3_value_text(argv[2]);
        const unsigned char *escEnd = esc + sqlite3_value_bytes(argv[2]);
        const unsigned char *pos = esc;
        if (esc)
            escape = readUtf8Char(&pos, escEnd);
        if (!esc || escape == 0 || pos != escEnd) {
            sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
            return;
        }
    }
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const unsigned char *pattern = sqlite3_value_text(argv[0]);
    const int pBytes = sqlite3_value_bytes(argv[0]);
    const unsigned char *text = sqlite3_value_text(argv[1]);
    const int tBytes = sqlite3_value_bytes(argv[1]);
    if (!pattern || !text) {
        sqlite3_result_error_nomem(context);
        return;
    }
    sqlite3_result_int(context, unicodeLikeMatch(pattern, pBytes, text, tBytes, escape) ? 1 : 0);
}

int noCaseUtf8(int length1, const unsigned char *text1, int length2, const unsigned char *text2)
{
    const int shorter = std::min(length1, length2);
    const unsigned char *p1 = text1, *end1 = text1 + length1;
    const unsigned char *p2 = text2, *end2 = text2 + length2;
    if (shorter > 0) {
        do {
            // Each text is read within its own length: a character cut off by the end of the
            // buffer ends there.
            const int key1 = compareKey(readUtf8Char(&p1, end1));
            const int key2 = compareKey(readUtf8Char(&p2, end2));
            if (key1 != key2)
                return key1 - key2;
        } while (p1 - text1 < shorter && p2 - text2 < shorter && *p1 != 0);
    }
    return length1 - length2;
}

int noCaseUtf16(int length1, const unsigned char *text1, int length2, const unsigned char *text2)
{
    const int units = std::min(length1, length2) / 2;
    // Units are copied out: SQLite does not promise 2-byte aligned buffers.
    auto unitAt = [](const unsigned char *text, int i) {
        char16_t unit;
        std::memcpy(&unit, text + 2 * i, sizeof unit);
        return unit;
    };
    for (int i = 0; i < units; ++i) {
        const int key1 = compareKey(unitAt(text1, i));
        const int key2 = compareKey(unitAt(text2, i));
        if (key1 != key2)
            return key1 - key2;
        if (i + 1 < units && unitAt(text1, i + 1) == 0)
            break;
    }
    return length1 - length2;
}

} // namespace

unsigned readUtf8Char(const unsigned char **pos, const unsigned char *end)
{
    const unsigned char *p = *pos;
    if (p >= end)
        return 0;
    unsigned c = *p++;
    if (c >= 0xC0) {
        if (c < 0xE0)
            c &= 0x1F;
        else if (c < 0xF0)
            c &= 0x0F;
        else if (c < 0xF8)
            c &= 0x07;
        else if (c < 0xFC)
            c &= 0x03;
        else if (c < 0xFE)
            c &= 0x01;
        else
            c = 0;
        while (p < end && (*p & 0xC0) == 0x80)
            c = c * 64 + (*p++ & 0x3F);
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE)
            c = 0xFFFD;
    }
    *pos = p;
    return c;
}

bool unicodeLikeMatch(const unsigned char *pattern, int patternBytes, const unsigned char *text,
                      int textBytes, unsigned escape)
{
    const unsigned char *pEnd = pattern + std::max(patternBytes, 0);
    const unsigned char *tEnd = text + std::max(textBytes, 0);
    const unsigned char *p = pattern, *t = text;
    // Where to resume after the last "%": the pattern after it, and the text position it has
    // matched up to. On a mismatch the "%" takes one more text character and the rest of the
    // pattern is tried again, which finds a match whenever one exists without recursion or
    // exponential work.
    const unsigned char *starPattern = nullptr, *starText = nullptr;
    for (;;) {
        unsigned c = readUtf8Char(&p, pEnd);
        if (c == likeSettings.matchAll) {
            starPattern = p;
            starText = t;
            continue;
        }
        bool matched;
        if (c == 0) {
            if (atEnd(t, tEnd))
                return true;
            matched = false;
        } else if (c == likeSettings.matchOne) {
            matched = readUtf8Char(&t, tEnd) != 0;
        } else {
            if (c == escape && escape != 0) {
                c = readUtf8Char(&p, pEnd);
                if (c == 0)
                    return false; // an escape with nothing after it matches nothing
            }
            matched = !atEnd(t, tEnd) && compareKey(readUtf8Char(&t, tEnd)) == compareKey(c);
        }
        if (matched)
            continue;
        if (!starPattern || atEnd(starText, tEnd))
            return false;
        readUtf8Char(&starText, tEnd);
        t = starText;
        p = starPattern;
    }
}

int unicodeNoCaseCollation(void *userData, int length1, const void *text1, int length2,
                           const void *text2)
{
    length1 = std::max(length1, 0);
    length2 = std::max(length2, 0);
    const auto *a = static_cast<const unsigned char *>(text1);
    const auto *b = static_cast<const unsigned char *>(text2);
    switch (reinterpret_cast<std::intptr_t>(userData)) {
    case collateUtf8:
        return noCaseUtf8(length1, a, length2, b);
    case collateUtf16:
        return noCaseUtf16(length1, a, length2, b);
    default:
        return length1 - length2;
    }
}

int unicodeExtensionInit(sqlite3 *db, char **, const sqlite3_api_routines *)
{
    using Function = void (*)(sqlite3_context *, int, sqlite3_value **);
    struct Entry
    {
        const char *name;
        int arguments;
        Function function;
        const void *userData;
    };
    const Entry functions[] = {
        {"unicode_version", 0, unicodeVersionFunction, nullptr},
        {"like", 2, unicodeLike, &likeSettings},
        {"like", 3, unicodeLike, &likeSettings},
        {"fold", 1, unicodeCaseFunction, &foldMapping},
        {"lower", 1, unicodeCaseFunction, &lowerMapping},
        {"upper", 1, unicodeCaseFunction, &upperMapping},
        {"title", 1, unicodeCaseFunction, &titleMapping},
        {"unaccent", 1, unaccentFunction, nullptr},
    };
    for (const Entry &f : functions) {
        const int rc =
            sqlite3_create_function(db, f.name, f.arguments, SQLITE_ANY,
                                    const_cast<void *>(f.userData), f.function, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return rc;
    }
    const int rc = sqlite3_create_collation(
        db, "NOCASE", SQLITE_UTF8, reinterpret_cast<void *>(collateUtf8), unicodeNoCaseCollation);
    if (rc != SQLITE_OK)
        return rc;
    return sqlite3_create_collation(db, "NOCASE", SQLITE_UTF16,
                                    reinterpret_cast<void *>(collateUtf16), unicodeNoCaseCollation);
}

int unicodeExtensionLoad()
{
    // SQLite ignores a second registration of the same entry point.
    return sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(unicodeExtensionInit));
}

void unicodeExtensionFree()
{
    sqlite3_reset_auto_extension();
}

bool unicodeRegisterAutoExtension()
{
    static const bool registered = unicodeExtensionLoad() == SQLITE_OK;
    return registered;
}
