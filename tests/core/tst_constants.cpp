/*
 * Pins the exact results of small lookups and constants: operator codes and texts, Base64 helpers,
 * names and icons chosen by number, separators, keys and titles. Lookups with many inputs are
 * table-driven: a _data slot fills the rows, and Qt Test then runs the slot of the same base name
 * once for each row. Texts that depend on the language are checked against a Translator built
 * inside the test, so the checks that need none come before it is created.
 */
#include "core/constants.h"
#include "core/translator.h"

#include <QtTest>

class tst_constants : public QObject
{
    Q_OBJECT
private slots:
    void operatorCode_data();
    void operatorCode();
    void operatorText();
    void comparisonOperators();
    void isBase64_data();
    void isBase64();
    void base64RoundTrip();
    void osTag_data();
    void osTag();
    void actionName();
    void separatorsAndKeys();
    void loremIpsum();
    void constTitle();
    void languageNames();
    void icons();
    void masks();
};

void tst_constants::operatorCode_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("code");
    QTest::newRow(">") << ">" << 1;
    QTest::newRow(">=") << ">=" << 2;
    QTest::newRow("<") << "<" << 3;
    QTest::newRow("<=") << "<=" << 4;
    QTest::newRow("=") << "=" << 5;
    QTest::newRow("!=") << "!=" << 6;
    // This is a second spelling of !=, so two texts share code 6 and the code alone does not tell
    // which one was written.
    QTest::newRow("<>") << "<>" << 6;
    QTest::newRow("*=") << "*=" << 7;
    // Only an exact spelling has a code. Swapped characters, a blank on either side, the empty
    // string and == all give -1 and are not corrected to the nearest operator.
    QTest::newRow("reversed =>") << "=>" << -1;
    QTest::newRow("reversed =<") << "=<" << -1;
    QTest::newRow("blank before") << " >" << -1;
    QTest::newRow("blank after") << ">= " << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("==") << "==" << -1;
}

void tst_constants::operatorCode()
{
    // QFETCH finds a column by its name and type, so these must stay in step with the addColumn
    // calls in operatorCode_data.
    QFETCH(QString, op);
    QFETCH(int, code);
    QCOMPARE(Util::operatorCode(op), code);
}

void tst_constants::operatorText()
{
    // This numbering is not the one operatorCode returns: 2 is < here but >= there, and 4 is >
    // here but <= there. A number from one must not be passed to the other. Numbers outside 1 to 5
    // give a question mark.
    QCOMPARE(Util::operatorText(2), QStringLiteral("<"));
    QCOMPARE(Util::operatorText(3), QStringLiteral("<="));
    QCOMPARE(Util::operatorText(4), QStringLiteral(">"));
    QCOMPARE(Util::operatorText(5), QStringLiteral(">="));
    QCOMPARE(Util::operatorText(0), QStringLiteral("?"));
    QCOMPARE(Util::operatorText(6), QStringLiteral("?"));
    QCOMPARE(Util::operatorText(-1), QStringLiteral("?"));
    // Without a translator the id comes back as it is; with one it is translated.
    QCOMPARE(Util::operatorText(1), QStringLiteral("allN"));
    Translator t(QStringLiteral("ru"));
    t.setupLanguages();
    QCOMPARE(Util::operatorText(1), QStringLiteral("все"));
}

void tst_constants::comparisonOperators()
{
    const QStringList ops = Util::comparisonOperators();
    // With > tried before >=, the condition [pr1]>=5 would split into [pr1] and =5. The list is
    // also narrower than what operatorCode accepts, since <> and *= are not in it.
    QCOMPARE(ops, QStringList({">=", "<=", ">", "<", "=", "!="}));
    // A two-character operator must come before its one-character prefix, so that a condition
    // is split at the longest operator.
    for (int i = 0; i < ops.size(); ++i)
        for (int j = i + 1; j < ops.size(); ++j)
            QVERIFY2(!ops.at(j).startsWith(ops.at(i)),
                     qPrintable(ops.at(i) + " before " + ops.at(j)));
}

void tst_constants::isBase64_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expected");
    QTest::newRow("three valid chars") << "QUJ" << false;
    QTest::newRow("four letters") << "abcd" << true;
    // The equals sign counts as one more allowed character wherever it stands. A true result
    // therefore speaks for the length and the alphabet, not for correct padding.
    QTest::newRow("equals in the middle") << "ab=d" << true;
    QTest::newRow("padded") << "QQ==" << true;
    QTest::newRow("plus and slash") << "+/+/" << true;
    QTest::newRow("eight chars") << "QUJDREVG" << true;
    QTest::newRow("five chars") << "abcde" << false;
    QTest::newRow("with blank") << "ab d" << false;
    // The blank makes the length eight, a multiple of four, so it is the alphabet check that has
    // to reject this row.
    QTest::newRow("trailing blank") << "abcdefg " << false;
    QTest::newRow("minus (url alphabet)") << "ab-d" << false;
    QTest::newRow("underscore") << "ab_d" << false;
    // Four characters but more than four bytes in UTF-8. The length fits when counted in
    // characters, and the letters are what rule it out.
    QTest::newRow("cyrillic") << "абвг" << false;
    QTest::newRow("newline") << "abc\n" << false;
    // Zero is a multiple of four, so the empty text needs its own refusal.
    QTest::newRow("empty") << "" << false;
    // The eight bytes of this condition encode to twelve characters, the last one padding.
    QTest::newRow("real text") << Util::toBase64(QStringLiteral("[pr1]>=5")) << true;
}

void tst_constants::isBase64()
{
    QFETCH(QString, text);
    QFETCH(bool, expected);
    QCOMPARE(Util::isBase64(text), expected);
}

void tst_constants::base64RoundTrip()
{
    const QString text = QStringLiteral("Сумма [pr12] <= 5 & \"x\"");
    const QString b64 = Util::toBase64(text);
    // The text passes through UTF-8 before encoding, which is what lets the Cyrillic letters come
    // back unchanged.
    QCOMPARE(b64, QString::fromLatin1(text.toUtf8().toBase64()));
    QCOMPARE(Util::fromBase64(b64), text);
    QCOMPARE(Util::toBase64(QStringLiteral("a")), QStringLiteral("YQ=="));
    // Characters outside the alphabet are skipped by the decoder.
    QCOMPARE(Util::fromBase64(QStringLiteral("Y Q=\n=")), QStringLiteral("a"));
}

void tst_constants::osTag_data()
{
    QTest::addColumn<int>("os");
    QTest::addColumn<QString>("tag");
    // Numbers without a tag of their own, here 0, 5 and -1, fall back to the Windows tag instead
    // of giving an empty one.
    QTest::newRow("0") << 0 << "[W]";
    QTest::newRow("1 windows") << 1 << "[W]";
    QTest::newRow("2 linux") << 2 << "[L]";
    QTest::newRow("3 android") << 3 << "[A]";
    QTest::newRow("4 macos") << 4 << "[M]";
    QTest::newRow("5") << 5 << "[W]";
    QTest::newRow("-1") << -1 << "[W]";
}

void tst_constants::osTag()
{
    QFETCH(int, os);
    QFETCH(QString, tag);
    QCOMPARE(Util::osTag(os), tag);
}

void tst_constants::actionName()
{
    // An id without a name gives an empty string, not the id itself as operatorText(1) does
    // without a translator. Id 1 is asked again below to show that a loaded language does not
    // change this.
    QCOMPARE(Util::actionName(1), QString());
    QCOMPARE(Util::actionName(3), QString());
    QCOMPARE(Util::actionName(1001), QString());

    Translator t(QStringLiteral("ru"));
    t.setupLanguages();
    QCOMPARE(Util::actionName(0), QStringLiteral("Превышено время операции"));
    QCOMPARE(Util::actionName(2), QStringLiteral("Вход"));
    QCOMPARE(Util::actionName(9), QStringLiteral("Создание"));
    QCOMPARE(Util::actionName(10), QStringLiteral("Изменение"));
    QCOMPARE(Util::actionName(11), QStringLiteral("Удаление"));
    QCOMPARE(Util::actionName(20), QStringLiteral("Документ"));
    QCOMPARE(Util::actionName(1000), QStringLiteral("Выход"));
    QCOMPARE(Util::actionName(1003), QStringLiteral("Удалено"));
    QCOMPARE(Util::actionName(1), QString());

    // English shows words, not the short ids.
    t.setCurrentLanguage(QStringLiteral("en"));
    // The same ids were asked in Russian a moment ago, so the name has to be looked up on each
    // call and not kept from the first one.
    QCOMPARE(Util::actionName(9), QStringLiteral("Creation"));
    QCOMPARE(Util::actionName(1000), QStringLiteral("Exit"));
}

void tst_constants::separatorsAndKeys()
{
    // The separators share the leading || but none is a prefix of another, so at a given position
    // in a text at most one of them can match.
    QCOMPARE(Str::sepCommand(), QStringLiteral("|||"));
    QCOMPARE(Str::sepField(), QStringLiteral("||;"));
    QCOMPARE(Str::sepRow(), QStringLiteral("||:"));
    QCOMPARE(Str::sepColumn(), QStringLiteral("||,"));
    QCOMPARE(Str::sepDot(), QStringLiteral("||."));
    QCOMPARE(Str::sepPlus(), QStringLiteral("||+"));
    QCOMPARE(Str::sepM(), QStringLiteral("||m;"));
    QCOMPARE(Str::newline(), QStringLiteral("\n"));
    // The separator is the first argument yet lands between the others. Passing all values in one
    // arg call replaces the markers in a single pass, so a value that itself contains %1 is not
    // expanded again.
    QCOMPARE(Str::join3().arg(Str::sepColumn(), "a", "b"), QStringLiteral("a||,b"));
    QCOMPARE(Str::join4().arg(Str::sepRow(), "a", "b", "c"), QStringLiteral("a||:b||:c"));
    QCOMPARE(Str::keySI(), QStringLiteral("S_I"));
    QCOMPARE(Str::keySSC(), QStringLiteral("S_SC"));
    QCOMPARE(Str::keyError(), QStringLiteral("error"));
    QCOMPARE(Str::keyObjId(), QStringLiteral("objId"));
    QCOMPARE(Str::today(), QStringLiteral("~today"));
    QCOMPARE(Str::timeFormat(), QStringLiteral("HHmm"));
    // Fixes the name under which Qt's meta-object system knows the type; renaming it would change
    // this string as well.
    QCOMPARE(QString::fromLatin1(Str::staticMetaObject.className()), QStringLiteral("Str"));
}

void tst_constants::loremIpsum()
{
    const QString text = Str::loremIpsum();
    QCOMPARE(text.size(), 232);
    QVERIFY(text.startsWith(QStringLiteral("Lorem ipsum dolor sit amet, ")));
    // The text ends in exactly one blank, which is part of the 232 characters. Trimming it would
    // break both the size and this check.
    QVERIFY(text.endsWith(QStringLiteral("commodo consequat. ")));
    QVERIFY(!text.endsWith(QStringLiteral("  ")));
}

void tst_constants::constTitle()
{
    QCOMPARE(Const::programTitle(), QStringLiteral("Zido manager 6.0.6"));
    QCOMPARE(Const::iniFileName(), QStringLiteral("Zodi6_0.ini"));
    // The title is not translated.
    Translator t(QStringLiteral("ru"));
    t.setupLanguages();
    QCOMPARE(Const::programTitle(), QStringLiteral("Zido manager 6.0.6"));
}

void tst_constants::languageNames()
{
    QCOMPARE(Util::languageName(QLocale::English), QStringLiteral("English"));
    QCOMPARE(Util::languageName(QLocale::Russian), QStringLiteral("Русский"));
    QCOMPARE(Util::languageNameForCode(QStringLiteral("ru")), QStringLiteral("Русский"));
    // Codes are matched with their case, so RU is as unknown as uzl, and an unknown code falls
    // back to English.
    QCOMPARE(Util::languageNameForCode(QStringLiteral("RU")), QStringLiteral("English"));
    QCOMPARE(Util::languageNameForCode(QStringLiteral("uzl")), QStringLiteral("English"));
}

void tst_constants::icons()
{
    QCOMPARE(Icons::storage(2), QStringLiteral(":/img/img/storage/yandexDisk.png"));
    QCOMPARE(Icons::storage(3), QStringLiteral(":/img/img/storage/googleDrive.png"));
    // A number without a picture gives an empty path, and clientOs(0) does the same, whereas
    // osTag(0) falls back to Windows.
    QCOMPARE(Icons::storage(0), QString());
    QCOMPARE(Icons::state(0), QStringLiteral(":/tool/img/tool/cancel.png"));
    QCOMPARE(Icons::state(1), QStringLiteral(":/ctrl/img/ctrl/ok.png"));
    QCOMPARE(Icons::state(2), QStringLiteral(":/img/img/wait.png"));
    QCOMPARE(Icons::state(3), QString());
    QCOMPARE(Icons::clientOs(1), QStringLiteral(":/os/img/os/windows.png"));
    QCOMPARE(Icons::clientOs(2), QStringLiteral(":/os/img/os/linux.png"));
    QCOMPARE(Icons::clientOs(3), QStringLiteral(":/os/img/os/android.png"));
    QCOMPARE(Icons::clientOs(4), QStringLiteral(":/os/img/os/apple.png"));
    QCOMPARE(Icons::clientOs(0), QString());

    // Every path given names an image compiled into the program.
    Translator t; // registers the resources
    QStringList paths;
    // The range goes past the known numbers at both ends, so it also catches a path given for a
    // number that should have none.
    for (int i = -1; i <= 5; ++i)
        paths << Icons::storage(i) << Icons::state(i) << Icons::clientOs(i);
    // Seven numbers times three lookups give 21 entries, most of them empty. Without this step the
    // empty paths would fail the existence check below.
    paths.removeAll(QString());
    // Two storage, three state and four system icons. The exact count fails when a number gains or
    // loses its picture, which is the moment to extend the checks above.
    QCOMPARE(paths.size(), 2 + 3 + 4);
    // qAsConst keeps the range loop from detaching the list, as it would on a non-const Qt
    // container.
    for (const QString &path : qAsConst(paths))
        QVERIFY2(QFile::exists(path), qPrintable(path));
}

void tst_constants::masks()
{
    QCOMPARE(Util::imageFileMasks(), QStringList({"*.png", "*.jpg", "*.jpeg"}));
    // Only the number of masks and one member are fixed here, so swapping another mask for a
    // different one passes unnoticed.
    QCOMPARE(Util::officeTemplateMasks().size(), 9);
    QVERIFY(Util::officeTemplateMasks().contains("*.xltx"));
}

QTEST_GUILESS_MAIN(tst_constants)
#include "tst_constants.moc"
