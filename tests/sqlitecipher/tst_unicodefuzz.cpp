// Random byte strings through the NOCASE collation and LIKE. Every input lives in a heap block of
// exactly its length, so under AddressSanitizer a read past the length SQLite hands over fails
// the test. Results are checked against straightforward reference versions of the rules.

#include "sqlitecipher/unicodefunctions.h"
#include "sqlitecipher/unicodetables.h"

#include <QtTest>

#include <memory>
#include <random>
#include <sqlite3.h>
#include <string>

namespace {

const unsigned fixedSeed = 20091215;

// A text in a heap block of exactly its size (no terminator behind it).
class ExactBuffer
{
public:
    explicit ExactBuffer(const std::string &bytes)
        : size_(int(bytes.size()))
        , data_(new unsigned char[bytes.size()])
    {
        std::copy(bytes.begin(), bytes.end(), data_.get());
    }
    const unsigned char *data() const { return data_.get(); }
    int size() const { return size_; }

private:
    int size_;
    std::unique_ptr<unsigned char[]> data_;
};

int sign(int v)
{
    return (v > 0) - (v < 0);
}

// The reader as first specified, with no bound but the first byte that is not a continuation.
// Safe here only because the reference callers pass zero-terminated copies.
unsigned referenceRead(const unsigned char **pos)
{
    unsigned c = *(*pos)++;
    if (c >= 0xC0) {
        static const unsigned char payload[] = {0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00};
        int kind = c < 0xE0 ? 0 : c < 0xF0 ? 1 : c < 0xF8 ? 2 : c < 0xFC ? 3 : c < 0xFE ? 4 : 5;
        c &= payload[kind];
        while ((**pos & 0xC0) == 0x80)
            c = c * 64 + (*(*pos)++ & 0x3F);
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE)
            c = 0xFFFD;
    }
    return c;
}

// The UTF-8 NOCASE rule on zero-terminated copies.
int referenceNoCase(const std::string &a, const std::string &b)
{
    const int shorter = int(std::min(a.size(), b.size()));
    const auto *t1 = reinterpret_cast<const unsigned char *>(a.c_str());
    const auto *t2 = reinterpret_cast<const unsigned char *>(b.c_str());
    const unsigned char *p1 = t1, *p2 = t2;
    if (shorter > 0) {
        do {
            const int k1 = unicodeCompareKey(referenceRead(&p1));
            const int k2 = unicodeCompareKey(referenceRead(&p2));
            if (k1 != k2)
                return k1 - k2;
        } while (p1 - t1 < shorter && p2 - t2 < shorter && *p1 != 0);
    }
    return int(a.size()) - int(b.size());
}

// The LIKE rule, recursive as first described, on zero-terminated texts. An escape with nothing
// after it and a literal against an ended text fail.
bool referenceLike(const unsigned char *p, const unsigned char *t, unsigned escape)
{
    unsigned c;
    while ((c = referenceRead(&p)) != 0) {
        if (c == '%') {
            while ((c = referenceRead(&p)) == '%' || c == '_') {
                if (c == '_' && referenceRead(&t) == 0)
                    return false;
            }
            if (c == 0)
                return true;
            if (c == escape && escape != 0) {
                c = referenceRead(&p);
                if (c == 0)
                    return false;
            }
            unsigned tc;
            while ((tc = referenceRead(&t)) != 0) {
                if (unicodeCompareKey(tc) == unicodeCompareKey(c) && referenceLike(p, t, escape))
                    return true;
            }
            return false;
        }
        if (c == '_') {
            if (referenceRead(&t) == 0)
                return false;
            continue;
        }
        if (c == escape && escape != 0) {
            c = referenceRead(&p);
            if (c == 0)
                return false;
        }
        if (*t == 0)
            return false;
        if (unicodeCompareKey(referenceRead(&t)) != unicodeCompareKey(c))
            return false;
    }
    return *t == 0;
}

class Generator
{
public:
    explicit Generator(unsigned seed)
        : rng(seed)
    {}

    int upTo(int n) { return std::uniform_int_distribution<int>(0, n)(rng); }

    // Any bytes, weighted towards what upsets UTF-8 readers: lead bytes at the end, runs of
    // continuation bytes, zero bytes, the LIKE wildcards.
    std::string bytes(int maxLength)
    {
        static const char pieces[][4] = {"a",    "A",    "e",    "%",       "_",    "\\",
                                         "\xc3", "\xa9", "\xbf", "\xe2",    "\xf0", "\xfc",
                                         "\xff", "\x80", "\x00", "\xc3\x89"};
        std::string s;
        const int n = upTo(maxLength);
        for (int i = 0; i < n; ++i) {
            if (upTo(3) == 0)
                s += char(upTo(255));
            else if (const int k = upTo(15); k == 14)
                s += '\0';
            else
                s += pieces[k];
        }
        if (int(s.size()) > maxLength)
            s.resize(maxLength);
        return s;
    }

    // Valid UTF-8 without zero bytes, from letters that fold and unaccent in interesting ways.
    std::string validText(int maxChars)
    {
        static const char32_t chars[] = {'a',   'A',    'b',     'e',     'E',    's',   '1',
                                         0xC9,  0xE9,   0xC6,    0xDF,    0x1E9E, 0x130, 0x131,
                                         0x17F, 0xBD,   0x212A,  0xFB01,  0x2460, 0x401, 0x451,
                                         0x435, 0xFDFA, 0x10041, 0x1F600, 0x301,  0xAC00};
        QString s;
        const int n = upTo(maxChars);
        for (int i = 0; i < n; ++i) {
            const char32_t c = chars[upTo(int(sizeof chars / sizeof chars[0]) - 1)];
            s += QString::fromUcs4(&c, 1);
        }
        return s.toStdString();
    }

    // A short pattern over a small alphabet so that matches happen.
    std::string pattern(int maxChars, bool valid)
    {
        static const char *pieces[] = {"a",        "A",        "b", "%",        "%",    "_",   "\\",
                                       "\xc3\xa9", "\xc3\x89", "e", "\xc3\x86", "\xc3", "\x80"};
        std::string s;
        const int n = upTo(maxChars);
        const int count = valid ? 11 : 13;
        for (int i = 0; i < n; ++i)
            s += pieces[upTo(count - 1)];
        return s;
    }

    std::mt19937 rng;
};

} // namespace

class tst_unicodefuzz : public QObject
{
    Q_OBJECT
private slots:
    void readerStaysInBounds();
    void collationRandomBytes();
    void collationValidTextUnchanged();
    void likeRandomBytes();
    void likeAgainstReference();
    void throughSqlite();
};

void tst_unicodefuzz::readerStaysInBounds()
{
    Generator gen(fixedSeed);
    for (int i = 0; i < 5000; ++i) {
        const ExactBuffer text(gen.bytes(12));
        const unsigned char *pos = text.data();
        const unsigned char *end = text.data() + text.size();
        int reads = 0;
        while (pos < end) {
            const unsigned char *before = pos;
            const unsigned c = readUtf8Char(&pos, end);
            QVERIFY(pos > before && pos <= end);
            QVERIFY(c == 0 ? *before == 0 : c >= 0x80 || *before < 0x80);
            ++reads;
        }
        QCOMPARE(readUtf8Char(&pos, end), 0u);
        QVERIFY(reads <= text.size());
    }
}

void tst_unicodefuzz::collationRandomBytes()
{
    Generator gen(fixedSeed + 1);
    void *const utf8 = reinterpret_cast<void *>(SQLITE_UTF8);
    void *const utf16 = reinterpret_cast<void *>(SQLITE_UTF16);
    for (int i = 0; i < 20000; ++i) {
        const std::string sa = gen.bytes(16), sb = gen.bytes(16);
        const ExactBuffer a(sa), b(sb);
        const int ab = unicodeNoCaseCollation(utf8, a.size(), a.data(), b.size(), b.data());
        const int ba = unicodeNoCaseCollation(utf8, b.size(), b.data(), a.size(), a.data());
        QCOMPARE(unicodeNoCaseCollation(utf8, a.size(), a.data(), a.size(), a.data()), 0);
        // Zero bytes stop the walk on the first text only, so only texts without them are
        // compared both ways.
        if (sa.find('\0') == std::string::npos && sb.find('\0') == std::string::npos)
            QCOMPARE(sign(ab), -sign(ba));

        // The same bytes as UTF-16, odd lengths included.
        const int ab16 = unicodeNoCaseCollation(utf16, a.size(), a.data(), b.size(), b.data());
        unicodeNoCaseCollation(utf16, b.size(), b.data(), a.size(), a.data());
        QCOMPARE(unicodeNoCaseCollation(utf16, a.size(), a.data(), a.size(), a.data()), 0);
        Q_UNUSED(ab16);

        // Lengths cut short of the buffer: only that prefix may be read.
        const int cut = gen.upTo(a.size());
        unicodeNoCaseCollation(utf8, cut, a.data(), b.size(), b.data());
        unicodeNoCaseCollation(utf16, cut, a.data(), b.size(), b.data());
    }
}

void tst_unicodefuzz::collationValidTextUnchanged()
{
    // For valid UTF-8 the bounded readers give what the unbounded ones give.
    Generator gen(fixedSeed + 2);
    void *const utf8 = reinterpret_cast<void *>(SQLITE_UTF8);
    for (int i = 0; i < 10000; ++i) {
        const std::string sa = gen.validText(8), sb = gen.validText(8);
        const ExactBuffer a(sa), b(sb);
        QCOMPARE(unicodeNoCaseCollation(utf8, a.size(), a.data(), b.size(), b.data()),
                 referenceNoCase(sa, sb));
    }
}

void tst_unicodefuzz::likeRandomBytes()
{
    Generator gen(fixedSeed + 3);
    for (int i = 0; i < 20000; ++i) {
        const std::string sp = gen.bytes(12), st = gen.bytes(16);
        const ExactBuffer p(sp), t(st);
        const unsigned escape = gen.upTo(2) ? '\\' : 0;
        const bool got = unicodeLikeMatch(p.data(), p.size(), t.data(), t.size(), escape);
        QCOMPARE(got, referenceLike(reinterpret_cast<const unsigned char *>(sp.c_str()),
                                    reinterpret_cast<const unsigned char *>(st.c_str()), escape));
    }
}

void tst_unicodefuzz::likeAgainstReference()
{
    // Small alphabets make matches frequent, so both answers are exercised.
    Generator gen(fixedSeed + 4);
    int matches = 0;
    for (int i = 0; i < 20000; ++i) {
        const bool valid = i % 2 == 0;
        const std::string sp = gen.pattern(8, valid);
        std::string st = gen.pattern(10, valid);
        const ExactBuffer p(sp), t(st);
        const unsigned escape = i % 3 == 0 ? 0 : i % 3 == 1 ? '\\' : 0xE9;
        const bool got = unicodeLikeMatch(p.data(), p.size(), t.data(), t.size(), escape);
        const bool want =
            referenceLike(reinterpret_cast<const unsigned char *>(sp.c_str()),
                          reinterpret_cast<const unsigned char *>(st.c_str()), escape);
        if (got != want)
            QFAIL(qPrintable(QString("pattern %1 text %2 escape %3: got %4")
                                 .arg(QByteArray::fromStdString(sp).toHex().constData(),
                                      QByteArray::fromStdString(st).toHex().constData())
                                 .arg(escape)
                                 .arg(got)));
        matches += got;
    }
    QVERIFY(matches > 1000);
}

void tst_unicodefuzz::throughSqlite()
{
    // Random bytes stored as text in a NOCASE index and matched with LIKE, in a UTF-8 and a
    // UTF-16 database: SQLite hands the collation slices of its pages, which end at the given
    // length.
    QVERIFY(unicodeRegisterAutoExtension());
    for (const char *encoding : {"UTF-8", "UTF-16"}) {
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(":memory:", &db), SQLITE_OK);
        const QByteArray setup = QByteArray("PRAGMA encoding = '") + encoding +
                                 "'; CREATE TABLE t(x TEXT COLLATE NOCASE);"
                                 "CREATE INDEX t_x ON t(x);";
        QCOMPARE(sqlite3_exec(db, setup.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_stmt *insert = nullptr;
        sqlite3_stmt *like = nullptr;
        QCOMPARE(
            sqlite3_prepare_v2(db, "INSERT INTO t VALUES (CAST(?1 AS TEXT))", -1, &insert, nullptr),
            SQLITE_OK);
        QCOMPARE(sqlite3_prepare_v2(db, "SELECT like(CAST(?1 AS TEXT), CAST(?2 AS TEXT), '\\')", -1,
                                    &like, nullptr),
                 SQLITE_OK);
        Generator gen(fixedSeed + 5);
        for (int i = 0; i < 3000; ++i) {
            const std::string x = gen.bytes(24), y = gen.bytes(24);
            sqlite3_bind_blob(insert, 1, x.data(), int(x.size()), SQLITE_TRANSIENT);
            QCOMPARE(sqlite3_step(insert), SQLITE_DONE);
            sqlite3_reset(insert);
            sqlite3_bind_blob(like, 1, x.data(), int(x.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(like, 2, y.data(), int(y.size()), SQLITE_TRANSIENT);
            QCOMPARE(sqlite3_step(like), SQLITE_ROW);
            sqlite3_reset(like);
        }
        sqlite3_finalize(insert);
        sqlite3_finalize(like);
        QCOMPARE(sqlite3_exec(db,
                              "SELECT x FROM t ORDER BY x; SELECT count(DISTINCT x) FROM t;"
                              "SELECT upper(x), unaccent(x), title(x), fold(x) FROM t;",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);
    }
}

QTEST_GUILESS_MAIN(tst_unicodefuzz)
#include "tst_unicodefuzz.moc"
