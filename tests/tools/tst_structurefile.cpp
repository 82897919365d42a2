// The structure-file reader of the tools: the loader's rules on the envelope and the summary.

#include "tools/structurefile.h"

#include "forms/omform.h"
#include "services/zidozip.h"

#include <QTemporaryDir>
#include <QtTest>

// Feeds structure JSON to a StructureFile, either as text through load() or from a file through
// readFile(), and checks the result, the error text and the parsed seq, objects and forms. The
// envelope cases are table-driven, each row pairing a JSON text with whether it must load. The
// last test also reads a second file into an object that is already filled, so it covers what a
// failed read leaves behind.
class tst_structurefile : public QObject
{
    Q_OBJECT

private slots:
    void envelope_data();
    void envelope();
    void formIdBeyondInt();
    void summaryOfTheFixture();
};

void tst_structurefile::envelope_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<bool>("loads");
    // Shared valid object part, so the rows built on it differ in "ver" alone: the string "6.0" or
    // an explicit null loads, while the number 6.0 or an absent key does not.
    const QString objects = QStringLiteral(R"("OO": {"seq": "1", "OL": [{"id": 1, "n": "O"}]})");
    QTest::newRow("6.0") << QStringLiteral(R"({"ver": "6.0", %1})").arg(objects) << true;
    QTest::newRow("null version counts as 6.0")
        << QStringLiteral(R"({"ver": null, %1})").arg(objects) << true;
    QTest::newRow("6.1") << QStringLiteral(R"({"ver": "6.1", %1})").arg(objects) << false;
    QTest::newRow("number") << QStringLiteral(R"({"ver": 6.0, %1})").arg(objects) << false;
    QTest::newRow("missing version") << QStringLiteral(R"({%1})").arg(objects) << false;
    QTest::newRow("null seq") << QStringLiteral(
                                     R"({"ver": "6.0", "OO": {"seq": null, "OL": [{"id": 1}]}})")
                              << false;
    // A form in "VF" does not make up for an empty "OL".
    QTest::newRow("no objects")
        << QStringLiteral(
               R"({"ver": "6.0", "OO": {"seq": "", "OL": []}, "VF": [{"t": 4, "id": 1, "n": "h"}]})")
        << false;
    QTest::newRow("not JSON") << QStringLiteral("ver 6.0") << false;
}

void tst_structurefile::envelope()
{
    QFETCH(QString, json);
    QFETCH(bool, loads);
    StructureFile structure;
    QCOMPARE(structure.load(json), loads);
    // The error text must be empty exactly when the load succeeds, so a refusal without a message
    // fails here too.
    QCOMPARE(structure.error.isEmpty(), loads);
}

void tst_structurefile::formIdBeyondInt()
{
    // Once undefined behaviour (fuzz corpus regress_form_id_beyond_int): an id beyond the range
    // of any integer type reads as 0, as any number that is not an int does.
    StructureFile structure;
    QVERIFY(structure.load(QStringLiteral(
        R"({"ver": "6.0", "OO": {"seq": "1", "OL": [{"id": 1}]},
            "VF": [{"t": 2, "id": 144444444444444444444444444444444444444, "n": "x"}]})")));
    // The form is kept with id 0, not dropped, and the load still succeeds.
    QCOMPARE(structure.forms.size(), 1);
    QCOMPARE(structure.forms.first()->id, 0);
}

void tst_structurefile::summaryOfTheFixture()
{
    StructureFile structure;
    // With ZIDO_SOURCE_DIR unset the path starts at "/tests", so the read below fails.
    const QString path =
        qEnvironmentVariable("ZIDO_SOURCE_DIR") + "/tests/fixtures/forms/Zodi6_0.rst";
    QVERIFY2(structure.readFile(path), qPrintable(structure.error));
    QCOMPARE(structure.seq, (QStringList{"1", "2", "3"}));
    QCOMPARE(structure.objects.size(), 3);
    QCOMPARE(structure.forms.size(), 9);
    // Skipped elements are counted apart from the 9 forms, so "VF" accounts for 11 here.
    QCOMPARE(structure.skippedForms, 2);
    const QString summary = structure.summary();
    QVERIFY(summary.contains("3 objects\n"));
    QVERIFY(summary.contains("  1 Clients (t1, type 1): 8 fields\n"));
    QVERIFY(summary.contains("  1: 5\n")); // five string fields
    QVERIFY(summary.contains("9 forms (2 elements of \"VF\" skipped)\n"));
    QVERIFY(summary.contains("  2 results form: 3\n"));
    QVERIFY(summary.contains("  6 e-mail notification rule: 1\n"));

    QTemporaryDir dir;
    const QString broken = dir.filePath("Zodi6_0.rst");
    // Valid JSON, but an array at the top instead of an object. The same structure is reused on
    // purpose: its 3 objects and 9 forms must be gone after the failed read.
    QVERIFY(zidoZip::writeCompressedText(broken, "[1, 2]"));
    QVERIFY(!structure.readFile(broken));
    QVERIFY(structure.objects.isEmpty() && structure.forms.isEmpty());
}

QTEST_GUILESS_MAIN(tst_structurefile)
#include "tst_structurefile.moc"
