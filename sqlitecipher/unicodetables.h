#pragma once

// Unicode 5.1 mapping tables of one UTF-16 code unit to its replacement units, and the lookups
// the SQL functions use. The tables themselves are generated (unicodetables_gen.cpp).

#include <QtGlobal>

namespace UnicodeTables {

// Two-stage table: stage1[unit >> shift] is the unit's block; offsets[block * (size + 1) + i]
// is where entry i of the block starts in units[block], the next offset where it ends. An entry
// of one 0xFFFF unit leaves the unit unchanged.
struct Table
{
    const quint16 *stage1;
    const quint8 *offsets;
    const char16_t *const *units;
    int shift;
};

extern const char *const versionText;
extern const Table fold;
extern const Table lower;
extern const Table upper;
extern const Table title;
extern const Table unaccent;

// The replacement units of c: their count, *entry pointing at them; a count of 0 when c stays
// unchanged.
inline int lookup(const Table &table, char16_t c, const char16_t **entry)
{
    const unsigned block = table.stage1[c >> table.shift];
    const unsigned size = 1u << table.shift;
    const quint8 *offsets = table.offsets + block * (size + 1) + (c & (size - 1));
    const char16_t *units = table.units[block] + offsets[0];
    const int length = offsets[1] - offsets[0];
    if (length == 1 && units[0] == 0xFFFF)
        return 0;
    *entry = units;
    return length;
}

inline char16_t mapOne(const Table &table, char16_t c)
{
    const char16_t *entry = nullptr;
    return lookup(table, c, &entry) ? entry[0] : c;
}

} // namespace UnicodeTables

inline char16_t foldChar(char16_t c)
{
    return UnicodeTables::mapOne(UnicodeTables::fold, c);
}
inline char16_t lowerChar(char16_t c)
{
    return UnicodeTables::mapOne(UnicodeTables::lower, c);
}
inline char16_t upperChar(char16_t c)
{
    return UnicodeTables::mapOne(UnicodeTables::upper, c);
}
inline char16_t titleChar(char16_t c)
{
    return UnicodeTables::mapOne(UnicodeTables::title, c);
}

// First unit of c's unaccent entry (c itself when unchanged). With entry and length given, also
// where the whole entry lies and how many units it holds; 0 units (entry null) when unchanged.
inline char16_t unaccentChar(char16_t c, const char16_t **entry = nullptr, int *length = nullptr)
{
    const char16_t *units = nullptr;
    const int n = UnicodeTables::lookup(UnicodeTables::unaccent, c, &units);
    if (entry)
        *entry = units;
    if (length)
        *length = n;
    return n ? units[0] : c;
}

// Key by which LIKE and NOCASE compare characters: the low 16 bits of the code point, unaccented
// (first unit), then case-folded.
inline char16_t unicodeCompareKey(quint32 c)
{
    return foldChar(unaccentChar(char16_t(c & 0xFFFF)));
}
