#!/usr/bin/env python3
"""Generate the Unicode 5.1 mapping tables of the SQL functions (sqlitecipher/unicodetables_gen.cpp).

Reads the Unicode character database as Debian's unicode-data package installs it (any later
version will do) and keeps only characters, and mapping targets, that DerivedAge dates to
Unicode 5.1 or earlier, so the tables are those of Unicode 5.1.

Five tables map one UTF-16 code unit to its replacement units:
  fold      simple case folding (status C and S of CaseFolding.txt)
  lower     simple lowercase mapping (UnicodeData.txt)
  upper     simple uppercase mapping
  title     simple titlecase mapping, the uppercase mapping where none (or only the character
            itself) is given
  unaccent  compatibility decomposition with every mark removed, each remaining character
            mapped again; a character named "<base> WITH <feature>" maps to <base>; the
            ligatures AE, ae, OE, oe map to their letter pairs

Each table is a two-stage lookup: block numbers per (unit / block size), then per block the
offsets of its entries (block size + 1 offsets, so an entry's length is the next offset minus
its own) and the block's replacement units. An entry of one FFFF unit leaves the unit unchanged.
Upper and title share their first two stages.

Usage: gen_unicode_tables.py [--data-dir DIR] [--output FILE] [--check]
  --check  compare the generated source with FILE instead of writing it (exit 1 when it differs,
           2 when the character database is missing)
"""

import argparse
import os
import re
import sys

AGES = ['1.1', '2.0', '2.1', '3.0', '3.1', '3.2', '4.0', '4.1', '5.0', '5.1']
VERSION_TEXT = '5.1.0.12'
UNCHANGED = 0xFFFF

# Entries changed per table as the function documentation gives them.
EXPECTED_COUNTS = {'fold': 995, 'lower': 983, 'upper': 991, 'title': 995, 'unaccent': 4384}

LIGATURES = {0x00C6: [0x41, 0x45], 0x00E6: [0x61, 0x65], 0x0152: [0x4F, 0x45], 0x0153: [0x6F, 0x65]}


def data_lines(path):
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(';')]


def code_range(text):
    if '..' in text:
        first, last = text.split('..')
        return range(int(first, 16), int(last, 16) + 1)
    return range(int(text, 16), int(text, 16) + 1)


class Database:
    def __init__(self, folder):
        self.assigned = set()
        for fields in data_lines(os.path.join(folder, 'DerivedAge.txt')):
            if fields[1] in AGES:
                self.assigned.update(code_range(fields[0]))

        self.records = {}
        first = None
        with open(os.path.join(folder, 'UnicodeData.txt'), encoding='utf-8') as f:
            for line in f:
                fields = line.rstrip('\n').split(';')
                code = int(fields[0], 16)
                if fields[1].endswith(', First>'):
                    first = code
                    continue
                if fields[1].endswith(', Last>'):
                    for c in range(first, code + 1):
                        self.records[c] = fields
                    continue
                self.records[code] = fields
        # Only characters of Unicode 5.1 take part, as sources and as targets.
        self.records = {c: r for c, r in self.records.items() if c in self.assigned}
        self.by_name = {}
        for c, r in self.records.items():
            if not r[1].startswith('<'):
                self.by_name[r[1]] = c

        self.folding = {}
        for fields in data_lines(os.path.join(folder, 'CaseFolding.txt')):
            code, status, target = int(fields[0], 16), fields[1], fields[2].split()
            if status in ('C', 'S') and len(target) == 1:
                self.folding[code] = int(target[0], 16)

    def old(self, c):
        return c in self.records

    def category(self, c):
        r = self.records.get(c)
        return r[2] if r else 'Cn'

    def is_mark(self, c):
        return self.category(c).startswith('M')

    def field_mapping(self, c, index):
        r = self.records.get(c)
        if not r or not r[index]:
            return None
        target = int(r[index], 16)
        return target if self.old(target) else None

    def decomposition(self, c):
        """Full compatibility decomposition (NFKD without reordering; Hangul left whole)."""
        r = self.records.get(c)
        if not r or not r[5]:
            return [c]
        parts = r[5].split()
        if parts[0].startswith('<'):
            parts = parts[1:]
        out = []
        for p in parts:
            out += self.decomposition(int(p, 16))
        return out


def case_table(db, mapping):
    table = {}
    for c in range(0x10000):
        if not db.old(c):
            continue
        target = mapping(c)
        if target is not None and target != c and target < 0x10000:
            table[c] = [target]
    return table


def title_mapping(db, c):
    # A titlecase mapping that is missing or names the character itself gives way to the
    # uppercase mapping (so the titlecase digraphs such as U+01C5 map to their capitals).
    title = db.field_mapping(c, 14)
    if title is not None and title != c:
        return title
    return db.field_mapping(c, 12)


def unaccent_table(db):
    memo = {}

    def name_base(c):
        name = db.records[c][1]
        m = re.match(r'(.*) WITH (.*)$', name)
        if not m:
            return None
        base = db.by_name.get(m.group(1))
        return base if base is not None and base != c else None

    def unaccent(c, depth=0):
        if c in memo:
            return memo[c]
        result = [c]
        if depth > 16:
            raise RuntimeError('unaccent recursion at U+%04X' % c)
        if not db.old(c) or 0xAC00 <= c <= 0xD7A3 or db.is_mark(c):
            pass
        elif c in LIGATURES:
            result = list(LIGATURES[c])
        elif db.records[c][5]:
            kept = [x for x in db.decomposition(c) if not db.is_mark(x)]
            if kept and kept != [c]:
                result = []
                for x in kept:
                    result += unaccent(x, depth + 1)
        else:
            base = name_base(c)
            if base is not None:
                result = unaccent(base, depth + 1)
        memo[c] = result
        return result

    table = {}
    for c in range(0x10000):
        mapped = unaccent(c)
        if mapped != [c]:
            table[c] = utf16(mapped)
    return table


def utf16(code_points):
    units = []
    for c in code_points:
        if c >= 0x10000:
            c -= 0x10000
            units += [0xD800 + (c >> 10), 0xDC00 + (c & 0x3FF)]
        else:
            units.append(c)
    return units


def entry(table, c):
    return table.get(c, [UNCHANGED])


class Emitter:
    def __init__(self):
        self.out = []

    def array(self, ctype, name, values, per_line=12, static=True):
        self.out.append('%sconst %s %s[%d] = {' % ('static ' if static else '', ctype, name,
                                                   len(values)))
        for i in range(0, len(values), per_line):
            chunk = values[i:i + per_line]
            self.out.append('    ' + ', '.join(self.fmt(ctype, v) for v in chunk) + ',')
        self.out.append('};')

    @staticmethod
    def fmt(ctype, v):
        if ctype == 'char16_t':
            return '0x%04X' % v
        return str(v)


def emit_stages(em, prefix, tables, block_size):
    """Writes the shared first two stages for tables and returns their unit arrays' names."""
    blocks = {}      # key (tuple of entries of every table) -> block number
    stage1 = []
    block_keys = []
    for start in range(0, 0x10000, block_size):
        key = tuple(tuple(tuple(entry(t, c)) for c in range(start, start + block_size))
                    for t in tables)
        if key not in blocks:
            blocks[key] = len(block_keys)
            block_keys.append(key)
        stage1.append(blocks[key])
    em.array('quint16', prefix + 'Stage1', stage1, per_line=16)

    offsets = []
    for key in block_keys:
        lengths = [len(e) for e in key[0]]
        for other in key[1:]:
            if [len(e) for e in other] != lengths:
                raise RuntimeError('tables sharing stages differ in entry lengths')
        pos = 0
        row = [0]
        for n in lengths:
            pos += n
            row.append(pos)
        if pos > 255:
            raise RuntimeError('%s block holds %d units, more than a byte offset reaches'
                               % (prefix, pos))
        offsets += row
    em.array('quint8', prefix + 'Offsets', offsets, per_line=block_size + 1
             if block_size + 1 <= 33 else 22)
    return block_keys


def emit_units(em, name, block_keys, which):
    names = []
    for i, key in enumerate(block_keys):
        units = [u for e in key[which] for u in e]
        block_name = '%sBlock%d' % (name, i)
        em.array('char16_t', block_name, units)
        names.append(block_name)
    em.out.append('static const char16_t *const %sUnits[%d] = {' % (name, len(names)))
    for i in range(0, len(names), 6):
        em.out.append('    ' + ', '.join(names[i:i + 6]) + ',')
    em.out.append('};')


def generate(db):
    tables = {
        'fold': case_table(db, lambda c: db.folding.get(c) if db.old(db.folding.get(c, -1))
                           else None),
        'lower': case_table(db, lambda c: db.field_mapping(c, 13)),
        'upper': case_table(db, lambda c: db.field_mapping(c, 12)),
        'title': case_table(db, lambda c: title_mapping(db, c)),
        'unaccent': unaccent_table(db),
    }
    counts = {name: len(t) for name, t in tables.items()}
    longest = max(len(v) for v in tables['unaccent'].values())

    em = Emitter()
    em.out += [
        '// Generated by tools/gen_unicode_tables.py from the Unicode character database,',
        '// keeping the characters and mapping targets of Unicode 5.1. Do not edit.',
        '// Entries changed: ' + ', '.join('%s %d' % (k, v) for k, v in counts.items())
        + '; longest unaccent entry %d units.' % longest,
        '// clang-format off',
        '',
        '#include "sqlitecipher/unicodetables.h"',
        '',
        'namespace {',
        '',
    ]
    for name, size in (('fold', 32), ('lower', 32), ('unaccent', 32)):
        keys = emit_stages(em, name, [tables[name]], size)
        emit_units(em, name, keys, 0)
        em.out.append('')
    keys = emit_stages(em, 'upperTitle', [tables['upper'], tables['title']], 64)
    emit_units(em, 'upper', keys, 0)
    emit_units(em, 'title', keys, 1)
    em.out += [
        '',
        '} // namespace',
        '',
        'namespace UnicodeTables {',
        '',
        'const char *const versionText = "%s";' % VERSION_TEXT,
        '',
        'const Table fold = {foldStage1, foldOffsets, foldUnits, 5};',
        'const Table lower = {lowerStage1, lowerOffsets, lowerUnits, 5};',
        'const Table upper = {upperTitleStage1, upperTitleOffsets, upperUnits, 6};',
        'const Table title = {upperTitleStage1, upperTitleOffsets, titleUnits, 6};',
        'const Table unaccent = {unaccentStage1, unaccentOffsets, unaccentUnits, 5};',
        '',
        '} // namespace UnicodeTables',
        '',
    ]
    return '\n'.join(em.out), counts, longest


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--data-dir', default='/usr/share/unicode',
                        help='folder of UnicodeData.txt, CaseFolding.txt, DerivedAge.txt')
    parser.add_argument('--output',
                        default=os.path.join(here, '..', 'sqlitecipher', 'unicodetables_gen.cpp'))
    parser.add_argument('--check', action='store_true')
    args = parser.parse_args()

    try:
        db = Database(args.data_dir)
    except FileNotFoundError as e:
        print('Unicode character database not found (%s); install unicode-data or pass '
              '--data-dir' % e.filename, file=sys.stderr)
        return 2
    source, counts, longest = generate(db)
    for name, n in counts.items():
        note = '' if n == EXPECTED_COUNTS[name] else '  (documented: %d)' % EXPECTED_COUNTS[name]
        print('%-9s %5d entries changed%s' % (name, n, note))
    print('longest unaccent entry: %d units' % longest)

    if args.check:
        with open(args.output, encoding='utf-8') as f:
            if f.read() != source:
                print('%s differs from the generated tables' % args.output, file=sys.stderr)
                return 1
        print('%s is up to date' % args.output)
        return 0
    with open(args.output, 'w', encoding='utf-8') as f:
        f.write(source)
    print('wrote %s' % os.path.normpath(args.output))
    return 0


if __name__ == '__main__':
    sys.exit(main())
