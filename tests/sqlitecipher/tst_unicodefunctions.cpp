/*
 * Checks the Unicode-aware SQL functions, LIKE operator and NOCASE collation that an SQLite auto
 * extension gives to new connections. initTestCase() registers the extension before the other
 * slots open a connection through Db, whose value() turns a one-row query into a QVariant. Data
 * slots supply rows to the slot of the same name, which compares the expected result with what
 * comes back, in places both from a direct C++ call and through SQL. Later tests cover an index
 * reopened from disk, connections opened on several threads, and the generated mapping tables.
 */
#include "sqlitecipher/unicodefunctions.h"
#include "sqlitecipher/unicodetables.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <sqlite3.h>
#include <thread>
#include <vector>

namespace {

// One raw SQLite connection, closed on destruction.
class Db
{
public:
    // With the default path each Db is its own empty in-memory database, so tests share no tables.
    // The constructor does not report failure: the open result stays in rc for the caller to
    // check, as version() does.
    explicit Db(const QByteArray &path = ":memory:")
    {
        rc = sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
    }
    // sqlite3_close() refuses to close while a prepared statement is left, so a test that prepares
    // its own must finalize it before its Db goes out of scope.
    ~Db() { sqlite3_close(db); }
    // A copy would hold the same handle and close it a second time.
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    bool exec(const char *sql)
    {
        // SQLite allocates this message on failure, so it must be released with sqlite3_free(); on
        // success it stays null, which sqlite3_free() accepts.
        char *error = nullptr;
        const int result = sqlite3_exec(db, sql, nullptr, nullptr, &error);
        if (result != SQLITE_OK)
            qWarning("%s: %s", sql, error);
        sqlite3_free(error);
        return result == SQLITE_OK;
    }

    // Runs a one-row query with the given texts bound as UTF-16 and returns its first column as
    // a QVariant (null for NULL); an error comes back in *error.
    QVariant value(const char *sql, const QStringList &args = {}, QString *error = nullptr)
    {
        // Steps the statement once, so further rows are ignored. A statement without a row, such
        // as an INSERT, also runs but returns a null QVariant. It lands in the same branch as a
        // failure, so such callers pass no error pointer.
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            if (error)
                *error = QString::fromUtf8(sqlite3_errmsg(db));
            return QVariant();
        }
        // SQL parameters count from 1, the list from 0. A null QString binds NULL while an empty
        // one binds empty text, a difference the data rows rely on. The length is given in bytes,
        // two per UTF-16 unit, so a zero inside the text does not cut it short.
        for (int i = 0; i < args.size(); ++i) {
            if (args[i].isNull())
                sqlite3_bind_null(stmt, i + 1);
            else
                sqlite3_bind_text16(stmt, i + 1, args[i].utf16(), args[i].size() * 2,
                                    SQLITE_TRANSIENT);
        }
        QVariant result;
        const int step = sqlite3_step(stmt);
        if (step == SQLITE_ROW) {
            // The type has to be read before the column is fetched, because a conversion to text
            // leaves the reported type undefined.
            switch (sqlite3_column_type(stmt, 0)) {
            case SQLITE_NULL:
                break;
            case SQLITE_INTEGER:
                result = sqlite3_column_int64(stmt, 0);
                break;
            // Text, floating-point and blob results all arrive here as UTF-16. The byte count is
            // halved to get the number of QChars.
            default:
                result = QString(reinterpret_cast<const QChar *>(sqlite3_column_text16(stmt, 0)),
                                 sqlite3_column_bytes16(stmt, 0) / 2);
            }
        } else if (error) {
            *error = QString::fromUtf8(sqlite3_errmsg(db));
        }
        // Must come last: finalizing frees the column buffer, which the QString has copied by now.
        sqlite3_finalize(stmt);
        return result;
    }

    // Public so that tests can prepare statements of their own where value() is not enough, as
    // when reading many rows.
    sqlite3 *db = nullptr;
    int rc = SQLITE_ERROR;
};

// A collation promises just the sign of its result, not its size. Reducing it to -1, 0 or 1 makes
// it comparable with the expected column: 7 gives 1 - 0 = 1, and -7 gives 0 - 1 = -1.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

// A code point above 0xFFFF becomes two QChars, a surrogate pair. tellingRows() looks at the first
// unit alone, so its rows must stay at or below 0xFFFF.
QString u(char32_t c)
{
    return QString::fromUcs4(&c, 1);
}

} // namespace

// Qt Test calls initTestCase() first and then the test slots in declaration order, each once per
// row of its _data slot if it has one. A failed QCOMPARE or QVERIFY returns from the slot, so the
// checks after it are skipped for that row.
class tst_unicodefunctions : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void version();
    void tellingRows_data();
    void tellingRows();
    void textFunctions_data();
    void textFunctions();
    void caseMappingOfStoredAndBoundTexts_data();
    void caseMappingOfStoredAndBoundTexts();
    void like_data();
    void like();
    void likePatternLimit();
    void likeManyWildcards();
    void noCase_data();
    void noCase();
    void noCaseOrder();
    void noCaseIndexAcrossReopen();
    void everyConnectionOfEveryThread();
    void generatedTablesUpToDate();
};

void tst_unicodefunctions::initTestCase()
{
    // Auto extensions are applied as a connection opens, so a Db created before this call would
    // lack the functions. A failure here stops the whole run.
    QVERIFY(unicodeRegisterAutoExtension());
    QVERIFY(unicodeRegisterAutoExtension()); // again: no effect, same answer
}

void tst_unicodefunctions::version()
{
    Db db;
    QCOMPARE(db.rc, SQLITE_OK);
    // everyConnectionOfEveryThread() compares with the same string, so a change of version has to
    // be made in both places.
    QCOMPARE(db.value("SELECT unicode_version()").toString(), QString("5.1.0.12"));
}

void tst_unicodefunctions::tellingRows_data()
{
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("fold");
    QTest::addColumn<QString>("lower");
    QTest::addColumn<QString>("upper");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("unaccent");

    // The four case mappings take one code point to one code point, so they are passed as
    // characters. The unaccent column is a string because its result can be longer than its input.
    auto row = [](const char *name, char32_t c, char32_t f, char32_t l, char32_t up, char32_t t,
                  const QString &un) {
        QTest::newRow(name) << u(c) << u(f) << u(l) << u(up) << u(t) << un;
    };
    row("A", 'A', 'a', 'a', 'A', 'A', "A");
    row("h", 'h', 'h', 'h', 'H', 'H', "h");
    // One-to-one mappings cannot turn this letter into "SS", so it stays as it is in all columns.
    row("sharp s", 0xDF, 0xDF, 0xDF, 0xDF, 0xDF, u(0xDF));
    // The way back is missing: U+1E9E lowers to U+00DF, but the row above shows U+00DF not rising
    // to U+1E9E.
    row("capital sharp s", 0x1E9E, 0xDF, 0xDF, 0x1E9E, 0x1E9E, u(0x1E9E));
    // Here fold and lower part ways: fold keeps the letter, lower gives a plain "i".
    row("I with dot", 0x130, 0x130, 'i', 0x130, 0x130, "I");
    row("dotless i", 0x131, 0x131, 0x131, 'I', 'I', u(0x131));
    // Fold gives "s" while lower leaves the letter alone, since it is lowercase already.
    row("long s", 0x17F, 's', 0x17F, 'S', 'S', "s");
    row("micro", 0xB5, 0x3BC, 0xB5, 0x39C, 0x39C, u(0x3BC));
    row("final sigma", 0x3C2, 0x3C3, 0x3C2, 0x3A3, 0x3A3, u(0x3C2));
    // The row that tells title from upper: U+01C5 against U+01C4.
    row("dz caron", 0x1C6, 0x1C6, 0x1C6, 0x1C4, 0x1C5, "dz");
    row("Kelvin", 0x212A, 'k', 'k', 0x212A, 0x212A, "K");
    row("e acute", 0xE9, 0xE9, 0xE9, 0xC9, 0xC9, "e");
    row("io", 0x451, 0x451, 0x451, 0x401, 0x401, u(0x435));
    row("short i", 0x419, 0x439, 0x439, 0x419, 0x419, u(0x418));
    row("AE", 0xC6, 0xE6, 0xE6, 0xC6, 0xC6, "AE");
    row("O stroke", 0xD8, 0xF8, 0xF8, 0xD8, 0xD8, "O");
    row("L stroke", 0x141, 0x142, 0x142, 0x141, 0x141, "L");
    // One character becomes three: "1", the fraction slash U+2044 and "2".
    row("one half", 0xBD, 0xBD, 0xBD, 0xBD, 0xBD, QString("1") + u(0x2044) + "2");
    row("fi ligature", 0xFB01, 0xFB01, 0xFB01, 0xFB01, 0xFB01, "fi");
    row("circled one", 0x2460, 0x2460, 0x2460, 0x2460, 0x2460, "1");
    // Assigned after 5.1 (its lowercase U+0525 too): every table leaves it.
    row("after 5.1", 0x524, 0x524, 0x524, 0x524, 0x524, u(0x524));
    row("after 5.1 small", 0x525, 0x525, 0x525, 0x525, 0x525, u(0x525));
    // Title digraph: its titlecase is itself, so title gives the capital.
    row("Dz caron", 0x1C5, 0x1C6, 0x1C6, 0x1C4, 0x1C4, "Dz");
    // Lowercase gained an uppercase only after 5.1 (U+A78D): unchanged.
    row("turned h", 0x265, 0x265, 0x265, 0x265, 0x265, u(0x265));
    // Unaccent neither splits a syllable into its parts nor, in the next row, drops an accent
    // standing alone.
    row("Hangul syllable", 0xAC00, 0xAC00, 0xAC00, 0xAC00, 0xAC00, u(0xAC00));
    row("combining acute", 0x301, 0x301, 0x301, 0x301, 0x301, u(0x301));
}

void tst_unicodefunctions::tellingRows()
{
    QFETCH(QString, unit);
    QFETCH(QString, fold);
    QFETCH(QString, lower);
    QFETCH(QString, upper);
    QFETCH(QString, title);
    QFETCH(QString, unaccent);

    // The lookups directly...
    const char16_t c = unit.at(0).unicode();
    QCOMPARE(QString(QChar(foldChar(c))), fold);
    QCOMPARE(QString(QChar(lowerChar(c))), lower);
    QCOMPARE(QString(QChar(upperChar(c))), upper);
    QCOMPARE(QString(QChar(titleChar(c))), title);
    // unaccentChar() returns a single unit, the first of the replacement: "f" for the fi ligature,
    // where the SQL function below must return the full "fi".
    QCOMPARE(QString(QChar(unaccentChar(c))), unaccent.left(1));

    // ...and through SQL.
    Db db;
    const QStringList args{unit};
    QCOMPARE(db.value("SELECT fold(?)", args).toString(), fold);
    QCOMPARE(db.value("SELECT lower(?)", args).toString(), lower);
    QCOMPARE(db.value("SELECT upper(?)", args).toString(), upper);
    QCOMPARE(db.value("SELECT title(?)", args).toString(), title);
    QCOMPARE(db.value("SELECT unaccent(?)", args).toString(), unaccent);
}

void tst_unicodefunctions::textFunctions_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("argument");
    // A QVariant, so that a row can expect NULL as something other than empty text.
    QTest::addColumn<QVariant>("expected");

    const QString sharp = u(0xDF);
    QTest::newRow("upper keeps sharp s") << "SELECT upper(?)" << QString("stra%1e").arg(sharp)
                                         << QVariant(QString("STRA%1E").arg(sharp));
    QTest::newRow("lower Kelvin") << "SELECT lower(?)" << u(0x212A) << QVariant(QString("k"));
    // Title maps each letter to its titlecase form, not just the first of a word.
    QTest::newRow("title every letter")
        << "SELECT title(?)" << QString("hello world") << QVariant(QString("HELLO WORLD"));
    QTest::newRow("fold Cyrillic")
        << "SELECT fold(?)" << QString::fromUtf8("ПрИвЕт") << QVariant(QString::fromUtf8("привет"));
    QTest::newRow("unaccent AEsop")
        << "SELECT unaccent(?)" << QString::fromUtf8("Æsop") << QVariant(QString("AEsop"));
    QTest::newRow("unaccent one half")
        << "SELECT unaccent(?)" << u(0xBD) << QVariant(QString("1") + u(0x2044) + "2");
    // Letter and combining accent are mapped separately, so the pair comes back as two characters;
    // a precomposed letter would lose its accent.
    QTest::newRow("unaccent keeps a lone combining accent")
        << "SELECT unaccent(?)" << QString("e") + u(0x301) << QVariant(QString("e") + u(0x301));
    // Seven characters grow to eleven. Expansions of different lengths follow one another, so a
    // wrong write position after any of them would garble the rest, down to the final "z".
    QTest::newRow("unaccent grows and shifts")
        << "SELECT unaccent(?)" << QString::fromUtf8("x½ﬁǆÉ①z")
        << QVariant(QString("x1") + u(0x2044) + "2fidzE1z");
    QTest::newRow("unaccent longest entry")
        << "SELECT length(unaccent(?))" << u(0xFDFA) << QVariant(qlonglong(18));
    // U+10428 has a capital in Unicode, yet it is expected back unchanged, while the "a" after the
    // surrogate pair is still mapped.
    QTest::newRow("surrogates stay")
        << "SELECT upper(?)" << u(0x10428) + "a" << QVariant(u(0x10428) + "A");
    // QString() is null and binds NULL, whereas the "empty" row below passes QString(""), which
    // binds empty text and must not come back as NULL.
    QTest::newRow("upper NULL") << "SELECT upper(?)" << QString() << QVariant();
    QTest::newRow("unaccent NULL") << "SELECT unaccent(?)" << QString() << QVariant();
    QTest::newRow("empty") << "SELECT upper(?)" << QString("") << QVariant(QString(""));
    // Without a "?" nothing is bound and the argument column is unused. The numbers are taken as
    // their text: "12" followed by "3.5" gives "123.5".
    QTest::newRow("number argument")
        << "SELECT upper(12) || unaccent(3.5)" << QString() << QVariant(QString("123.5"));
    // A blob's bytes are read as UTF-8 text.
    QTest::newRow("blob argument") << "SELECT upper(x'61C3A962') || lower(x'C39C')" << QString()
                                   << QVariant(QString::fromUtf8("AÉBü"));
}

void tst_unicodefunctions::textFunctions()
{
    QFETCH(QString, sql);
    QFETCH(QString, argument);
    QFETCH(QVariant, expected);

    Db db;
    QStringList args;
    if (sql.contains('?'))
        args << argument;
    QString error;
    const QVariant got = db.value(sql.toUtf8().constData(), args, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Compared before the text, because a null QVariant also converts to an empty string and would
    // pass for an empty result.
    QCOMPARE(got.isNull(), expected.isNull());
    if (!expected.isNull())
        QCOMPARE(got.toString(), expected.toString());
}

void tst_unicodefunctions::caseMappingOfStoredAndBoundTexts_data()
{
    QTest::addColumn<QString>("text");
    QString ascii;
    // Starts at 1 because a zero ends the text for these functions; the last row covers that case.
    // The loop yields 127 characters.
    for (char16_t c = 1; c < 0x80; ++c)
        ascii += QChar(c);
    QTest::newRow("every ASCII character") << ascii;
    // 9 * 127 = 1143 characters. The next row adds one non-ASCII character at the very end, so a
    // decision made from the beginning of the text alone would be wrong.
    QTest::newRow("long ASCII") << ascii.repeated(9);
    QTest::newRow("long, not ASCII at its end") << ascii.repeated(9) + QChar(0xE9);
    QTest::newRow("ASCII and then not") << QStringLiteral("order12 Éclair ß ǅ");
    QTest::newRow("not ASCII first") << QStringLiteral("Ørsted order");
    // Non-ASCII characters with ASCII counterparts: the Kelvin sign takes three UTF-8 bytes and
    // its lowercase "k" one, so the result can be shorter in bytes than the input.
    QTest::newRow("Kelvin sign and long s") << QStringLiteral("\u212A-\u017F-k-s");
    QTest::newRow("empty") << QString(QStringLiteral(""));
    QTest::newRow("ends at a zero") << (QStringLiteral("ab") + QChar(0) + QStringLiteral("cd"));
}

// Every case mapping of a text stored in a table (UTF-8, as the filters read their columns)
// and of the same text bound as UTF-16 is the mapping of each of its units, up to its first zero.
void tst_unicodefunctions::caseMappingOfStoredAndBoundTexts()
{
    QFETCH(QString, text);
    Db db;
    QVERIFY(db.exec("CREATE TABLE t(x)"));
    // Inserted by hand because Db::value() binds UTF-16. The explicit byte count also stores what
    // follows a zero in the text.
    sqlite3_stmt *insert = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db.db, "INSERT INTO t VALUES (?)", -1, &insert, nullptr),
             SQLITE_OK);
    const QByteArray utf8 = text.toUtf8();
    sqlite3_bind_text(insert, 1, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
    QCOMPARE(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);

    // indexOf() gives -1 when there is no zero, and then the whole text counts. For "ab", zero,
    // "cd" it gives 2, leaving "ab".
    const QString upToZero =
        text.left(text.indexOf(QChar(0)) < 0 ? text.size() : text.indexOf(QChar(0)));
    // Pairs each SQL function with the table it must agree with.
    const QList<QPair<const char *, const UnicodeTables::Table *>> functions{
        {"fold", &UnicodeTables::fold},
        {"lower", &UnicodeTables::lower},
        {"upper", &UnicodeTables::upper},
        {"title", &UnicodeTables::title}};
    for (const auto &function : functions) {
        // Built one unit at a time with the plain table lookup, so any quicker route inside the
        // SQL function has to give the same answer.
        QString expected;
        for (QChar c : upToZero)
            expected += QChar(UnicodeTables::mapOne(*function.second, c.unicode()));
        const QByteArray stored = QByteArray("SELECT ") + function.first + "(x) FROM t";
        const QByteArray bound = QByteArray("SELECT ") + function.first + "(?)";
        QCOMPARE(db.value(stored.constData()).toString(), expected);
        QCOMPARE(db.value(bound.constData(), {text}).toString(), expected);
    }
}

void tst_unicodefunctions::like_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QVariant>("expected"); // 1, 0, null, or an error text

    // The SQL is decoded from UTF-8 here, so byte escapes in a literal must form valid UTF-8.
    auto row = [](const char *name, const char *sql, const QVariant &expected) {
        QTest::newRow(name) << QString::fromUtf8(sql) << expected;
    };
    const QVariant yes(qlonglong(1)), no(qlonglong(0)), null;
    row("accent and case", "SELECT 'É' LIKE 'e'", yes);
    row("ligature prefix", "SELECT 'ÆSOP' LIKE 'a%'", yes);
    row("sharp s is not ss", "SELECT 'Straße' LIKE 'strasse'", no);
    row("Cyrillic", "SELECT 'Ёлка' LIKE 'ЕЛКА'", yes);
    row("underscore", "SELECT 'abc' LIKE 'A_C'", yes);
    row("underscore takes one", "SELECT 'ac' LIKE 'a_c'", no);
    // The accented letter is two bytes in UTF-8, so this fails if "_" steps over a byte instead of
    // a character.
    row("underscore takes a whole character", "SELECT 'aéc' LIKE 'a_c'", yes);
    row("percent inside", "SELECT 'xaxbxc' LIKE '%A%B%C'", yes);
    // Three underscores need at least three characters, whatever the "%" signs take: "abc" has
    // them, "ab" in the next row does not.
    row("percent then underscore", "SELECT 'abc' LIKE '%_%_%_'", yes);
    row("percent then too many underscores", "SELECT 'ab' LIKE '%_%_%_'", no);
    row("percent must meet the end", "SELECT 'abcx' LIKE '%c'", no);
    row("empty pattern", "SELECT '' LIKE ''", yes);
    row("empty pattern, text", "SELECT 'a' LIKE ''", no);
    // Called as a function, like() takes the pattern first and the text second, the reverse of the
    // operator.
    row("function order", "SELECT like('a%', 'ABC')", yes);
    row("NULL text", "SELECT NULL LIKE 'a'", null);
    row("NULL pattern", "SELECT 'a' LIKE NULL", null);
    // The bytes encode U+10041, whose low 16 bits are 0x0041, "A"; LIKE therefore matches it with
    // "a".
    row("beyond the BMP by low bits", "SELECT '\xf0\x90\x81\x81' LIKE 'a'", yes);
    // The C++ literal halves the backslashes: SQL sees the pattern a\%c with the escape character
    // \.
    row("escape", "SELECT 'a%c' LIKE 'a\\%c' ESCAPE '\\'", yes);
    row("escaped percent is literal", "SELECT 'abc' LIKE 'a\\%c' ESCAPE '\\'", no);
    row("escaped underscore after percent", "SELECT 'xx_' LIKE '%\\_' ESCAPE '\\'", yes);
    row("escaped underscore after percent, no", "SELECT 'xxy' LIKE '%\\_' ESCAPE '\\'", no);
    // With this escape character the pattern means a literal "a_", so "ab" in the next row fails.
    row("multi-byte escape", "SELECT 'a_' LIKE 'aé_' ESCAPE 'é'", yes);
    row("multi-byte escape, no", "SELECT 'ab' LIKE 'aé_' ESCAPE 'é'", no);
    row("percent as escape stays a wildcard", "SELECT 'abc' LIKE 'a%' ESCAPE '%'", yes);
    row("escape at the end matches nothing", "SELECT 'a\\' LIKE 'a\\' ESCAPE '\\'", no);
    row("NULL escape", "SELECT like('a', 'a', NULL)", null);
    // A string as the expected value stands for an error message; like() tells the two kinds of
    // row apart by that type.
    row("two-character escape", "SELECT like('a', 'a', 'xy')",
        QString("ESCAPE expression must be a single character"));
    row("empty escape", "SELECT 'a' LIKE 'a' ESCAPE ''",
        QString("ESCAPE expression must be a single character"));
}

void tst_unicodefunctions::like()
{
    QFETCH(QString, sql);
    QFETCH(QVariant, expected);

    Db db;
    QString error;
    const QVariant got = db.value(sql.toUtf8().constData(), {}, &error);
    // The query is meant to fail here, so there is no result to compare, just the message.
    if (expected.type() == QVariant::String) {
        QCOMPARE(error, expected.toString());
        return;
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Needed beside the number check: a null QVariant converts to 0 and would pass for "no match".
    QCOMPARE(got.isNull(), expected.isNull());
    QCOMPARE(got.toLongLong(), expected.toLongLong());
}

void tst_unicodefunctions::likePatternLimit()
{
    Db db;
    QString error;
    // 49999 letters and a "%" make 50000 bytes, the longest pattern accepted. It must work both
    // for a text that fails early and for one that matches to the end with "%" taking nothing.
    const QString longest = QString(49999, 'a') + "%";
    QCOMPARE(db.value("SELECT ? LIKE ?", {"aaa", longest}, &error).toLongLong(), 0);
    QVERIFY(error.isEmpty());
    QCOMPARE(db.value("SELECT ? LIKE ?", {QString(49999, 'a'), longest}, &error).toLongLong(), 1);
    // 25001 two-byte characters: 50002 bytes.
    db.value("SELECT ? LIKE ?", {"a", QString(25001, QChar(0xE9))}, &error);
    QCOMPARE(error, QString("LIKE or GLOB pattern too complex"));
    // value() leaves the string alone on success, so without this the last check could pass on the
    // previous message.
    error.clear();
    db.value("SELECT ? LIKE ?", {"a", QString(50001, 'a')}, &error);
    QCOMPARE(error, QString("LIKE or GLOB pattern too complex"));
}

void tst_unicodefunctions::likeManyWildcards()
{
    // A pattern of many "%" against a text that almost matches finishes (no exponential
    // backtracking, no deep recursion).
    Db db;
    QString pattern;
    for (int i = 0; i < 2000; ++i)
        pattern += "%a";
    // 2000 of the 3000 letters satisfy the "%a" pairs, and then no "b" is found, which is where
    // naive backtracking would try every way of placing them. The next check ends the text in "B",
    // so the same pattern matches.
    QCOMPARE(db.value("SELECT ? LIKE ?", {QString(3000, 'a'), pattern + "%b"}).toLongLong(), 0);
    QCOMPARE(db.value("SELECT ? LIKE ?", {QString(3000, 'A') + "B", pattern + "%b"}).toLongLong(),
             1);
}

void tst_unicodefunctions::noCase_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<int>("utf8");  // sign of the comparison of UTF-8 texts
    QTest::addColumn<int>("utf16"); // and of UTF-16 texts

    auto row = [](const char *name, const char *l, const char *r, int s8, int s16) {
        QTest::newRow(name) << QString::fromUtf8(l) << QString::fromUtf8(r) << s8 << s16;
    };
    row("case", "abc", "ABC", 0, 0);
    // The sharp s is compared as itself, not as "ss", and sorts after "s".
    row("sharp s", "Straße", "STRASSE", 1, 1);
    row("accent, same length", "É", "é", 0, 0);
    // The byte-length tie-break: É is two UTF-8 bytes, E one; in UTF-16 both are one unit.
    row("accent, other length", "É", "E", 1, 0);
    row("accent before a letter", "É", "f", -1, -1);
    row("empty first", "", "a", -1, -1);
    row("empty equal", "", "", 0, 0);
    row("prefix", "abc", "ABCD", -1, -1);
    row("letters", "b", "A", 1, 1);
    row("Cyrillic", "ёлка", "ЕЛКА", 0, 0);
    // Both compare as "k", but the sign has three UTF-8 bytes against one, so it sorts later
    // there; in UTF-16 both are one unit and tie.
    row("Kelvin", "\xe2\x84\xaa", "k", 1, 0);
    // Just the first character of the expansion counts, so one half compares as "1" and the byte
    // length decides.
    row("one half", "½", "1", 1, 0);
    row("beyond the BMP by low bits", "\xf0\x90\x81\x81", "a", 1, 1);
}

void tst_unicodefunctions::noCase()
{
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(int, utf8);
    QFETCH(int, utf16);

    const QByteArray l8 = left.toUtf8(), r8 = right.toUtf8();
    // The first argument carries the text encoding in a pointer, not an address. Lengths are in
    // bytes, hence the doubling for UTF-16 in the second call.
    QCOMPARE(sign(unicodeNoCaseCollation(reinterpret_cast<void *>(SQLITE_UTF8), l8.size(),
                                         l8.constData(), r8.size(), r8.constData())),
             utf8);
    QCOMPARE(sign(unicodeNoCaseCollation(reinterpret_cast<void *>(SQLITE_UTF16), left.size() * 2,
                                         left.utf16(), right.size() * 2, right.utf16())),
             utf16);

    // Through SQL: a UTF-8 database uses the UTF-8 collation, a UTF-16 one the UTF-16 one.
    const char *sql = "SELECT (? COLLATE NOCASE > ?) - (? COLLATE NOCASE < ?)";
    // The query gives 1, 0 or -1 by subtracting "less" from "greater". It names each side twice,
    // so the pair is bound twice.
    const QStringList args{left, right, left, right};
    Db db8;
    QCOMPARE(db8.value(sql, args).toInt(), utf8);
    Db db16;
    // The encoding can be chosen only while the database is still empty, so this comes before any
    // other statement.
    QVERIFY(db16.exec("PRAGMA encoding = 'UTF-16'"));
    // SQLite reports the byte order too, as in "UTF-16le", so just the first six characters are
    // compared.
    QCOMPARE(db16.value("PRAGMA encoding").toString().left(6), QString("UTF-16"));
    QCOMPARE(db16.value(sql, args).toInt(), utf16);
}

void tst_unicodefunctions::noCaseOrder()
{
    Db db;
    QVERIFY(db.exec("CREATE TABLE t(x TEXT COLLATE NOCASE)"));
    QVERIFY(db.exec("INSERT INTO t VALUES ('b'),('É'),(''),('e'),('E'),('é'),('Æ'),('a'),"
                    "('f'),('ab'),('')"));
    sqlite3_stmt *stmt = nullptr;
    // Sorting by rowid second makes ties predictable. The accented capital is row 2, yet it
    // follows "e" and "E" (rows 4 and 5), because two bytes sort after one.
    QCOMPARE(sqlite3_prepare_v2(db.db, "SELECT x FROM t ORDER BY x, rowid", -1, &stmt, nullptr),
             SQLITE_OK);
    QStringList order;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        order << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    // Ties keep insertion order (rowid); Æ is "a" of two bytes, so it ties with "ab".
    const QStringList expected = QString::fromUtf8(",,a,Æ,ab,b,e,E,É,é,f").split(',');
    // The two leading commas in the expected list stand for the two empty strings, which sort
    // first.
    QCOMPARE(order, expected);
}

void tst_unicodefunctions::noCaseIndexAcrossReopen()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = dir.filePath("nocase.db").toUtf8();
    const QStringList words =
        QString::fromUtf8("Straße STRASSE strasse Éclair eclair ECLAIR Ørsted orsted "
                          "Łódź lodz ÆSOP aesop ½ 1 ﬁx fix ёж ЕЖ Йод ИОД zebra Zebra "
                          "apple Apple APPLE banana")
            .split(' ');
    {
        // The inner scope closes this connection before the file is opened again, so the checks
        // below read the index from disk with a newly registered collation.
        Db db(path);
        QVERIFY(db.exec("CREATE TABLE t(x TEXT)"));
        // The column itself has the default collation, so queries must spell out COLLATE NOCASE to
        // use this index.
        QVERIFY(db.exec("CREATE INDEX t_x ON t(x COLLATE NOCASE)"));
        // The suffix gives many equal keys: rounds 1, 4, ... 19 write "1", seven in all. "eclair1"
        // thus matches 7 * 2 = 14 rows, from "eclair" and "ECLAIR"; the accented spelling is a
        // byte longer and not equal.
        for (int round = 0; round < 20; ++round)
            for (const QString &w : words)
                db.value("INSERT INTO t VALUES (?)", {w + QString::number(round % 3)});
        QVERIFY(db.exec("INSERT INTO t VALUES ('')"));
    }
    Db db(path);
    // Verifies that the index entries fit the table and are in order under the collation this
    // connection uses.
    QCOMPARE(db.value("PRAGMA integrity_check").toString(), QString("ok"));
    sqlite3_stmt *stmt = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db.db,
                                "EXPLAIN QUERY PLAN SELECT x FROM t ORDER BY x COLLATE NOCASE", -1,
                                &stmt, nullptr),
             SQLITE_OK);
    QString plan;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        plan += QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 3)));
    sqlite3_finalize(stmt);
    // Without this the order check below could pass by sorting afresh in a temporary B-tree,
    // proving nothing about the stored index.
    QVERIFY2(plan.contains("t_x") && !plan.contains("TEMP B-TREE"), qPrintable(plan));

    QCOMPARE(
        sqlite3_prepare_v2(db.db, "SELECT x FROM t ORDER BY x COLLATE NOCASE", -1, &stmt, nullptr),
        SQLITE_OK);
    QByteArray previous;
    int rows = 0;
    bool first = true;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        // Copied out, because SQLite's buffer is valid only until the next step and the value is
        // needed then as the previous one.
        const QByteArray x(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)),
                           sqlite3_column_bytes(stmt, 0));
        // The first row has no predecessor, but it is known: the single empty string inserted last
        // sorts before the others.
        if (first)
            QVERIFY(x.isEmpty());
        else
            QVERIFY(unicodeNoCaseCollation(reinterpret_cast<void *>(SQLITE_UTF8), previous.size(),
                                           previous.constData(), x.size(), x.constData()) <= 0);
        first = false;
        previous = x;
        ++rows;
    }
    sqlite3_finalize(stmt);
    // 26 words * 20 rounds + 1 empty string = 521 rows.
    QCOMPARE(rows, words.size() * 20 + 1);
    // The index answers lookups with the collation's equality.
    QCOMPARE(db.value("SELECT count(*) FROM t WHERE x = 'eclair1' COLLATE NOCASE").toInt(), 7 * 2);
}

void tst_unicodefunctions::everyConnectionOfEveryThread()
{
    // Atomic because four threads add to it. The threads just count, since a QCOMPARE inside the
    // lambda would return from the lambda and not from the test.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&good] {
            for (int j = 0; j < 5; ++j) {
                Db db;
                if (db.value("SELECT unicode_version()").toString() == "5.1.0.12" &&
                    db.value("SELECT upper('é') || lower('Ё')").toString() ==
                        QString::fromUtf8("Éё") &&
                    db.value("SELECT 'é' = 'É' COLLATE NOCASE").toInt() == 1 &&
                    db.value("SELECT 'É' LIKE 'e'").toInt() == 1)
                    ++good;
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    // Four threads with five connections each. A connection counts only if function, collation and
    // LIKE checks all succeed on it.
    QCOMPARE(good.load(), 20);

    // Registering again (directly too) leaves one working registration.
    QCOMPARE(unicodeExtensionLoad(), SQLITE_OK);
    QVERIFY(unicodeRegisterAutoExtension());
    // Opened after the repeated registration, so it shows what a new connection gets from it.
    Db db;
    QCOMPARE(db.value("SELECT unaccent('Ø')").toString(), QString("O"));
}

void tst_unicodefunctions::generatedTablesUpToDate()
{
    // The committed tables are what the generator makes of the installed character database.
    const QString source = qEnvironmentVariable("ZIDO_SOURCE_DIR");
    if (source.isEmpty())
        QSKIP("ZIDO_SOURCE_DIR is not set");
    QProcess generator;
    // With --check the exit code is the answer: 0 means the tables match, 2 means the character
    // database is missing and skips the test, and other codes fail it.
    generator.start("python3", {source + "/tools/gen_unicode_tables.py", "--check"});
    if (!generator.waitForStarted())
        QSKIP("python3 is not available");
    // Allows two minutes in place of Qt's default of 30 seconds.
    QVERIFY(generator.waitForFinished(120000));
    if (generator.exitCode() == 2)
        QSKIP("the Unicode character database is not installed");
    QVERIFY2(generator.exitCode() == 0, generator.readAllStandardError().constData());
}

// Runs without a GUI application object, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(tst_unicodefunctions)
#include "tst_unicodefunctions.moc"
