// The form base: the factory, the id rule of the constructor, full names and whether a full name
// may become a template folder's name.

#include "forms/omform.h"
#include "forms/omformhtml.h"
#include "tests/support/formfixture.h"

#include <QtTest>

#include <memory>

class tst_omform : public QObject
{
    Q_OBJECT

private slots:
    // QtTest pairs this slot with the test of the same name by the _data suffix and runs that test
    // once per row, so both must be renamed together.
    void createBuildsTheClassOfTheCode_data();
    void createBuildsTheClassOfTheCode();
    void constructorsAndBase();
    void fullName();
    void folderNameSafety_data();
    void folderNameSafety();
    void loaderSkipsUnusableElements_data();
    void loaderSkipsUnusableElements();
};

void tst_omform::createBuildsTheClassOfTheCode_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("className");
    QTest::addColumn<int>("oid");
    // An empty class name marks a code for which the factory must return null; the oid column is
    // then not read.
    QTest::newRow("0 is no form") << 0 << QString() << 0;
    QTest::newRow("1 table form") << 1 << "omForm" << 12;
    QTest::newRow("2 results form") << 2 << "omForm" << 12;
    QTest::newRow("3 balance form") << 3 << "omForm" << 12;
    // The test passes oid 12 to create() for every row, so -1 here shows that the HTML form
    // discards it.
    QTest::newRow("4 HTML form ignores the oid") << 4 << "omForm" << -1;
    QTest::newRow("5 SMS form") << 5 << "omForm" << 12;
    QTest::newRow("6 e-mail rule") << 6 << "omForm" << 12;
    QTest::newRow("7 is no form") << 7 << QString() << 0;
    QTest::newRow("-1 is no form") << -1 << QString() << 0;
}

void tst_omform::createBuildsTheClassOfTheCode()
{
    QFETCH(int, type);
    QFETCH(QString, className);
    QFETCH(int, oid);
    // Takes ownership of the result; a null pointer is a valid outcome for the codes outside 1 to
    // 6.
    std::unique_ptr<omForm> form(omForm::create(type, 5, QStringLiteral("Form"), 12));
    if (className.isEmpty()) {
        QVERIFY(!form);
        return;
    }
    QVERIFY(form);
    // The form classes carry no meta-object of their own: they answer as omForm.
    QCOMPARE(QString::fromLatin1(form->metaObject()->className()), className);
    QCOMPARE(form->t, type);
    QCOMPARE(form->id, 5);
    QCOMPARE(form->n, QStringLiteral("Form"));
    QCOMPARE(form->oid, oid);
    QVERIFY(form->lp);
    QVERIFY(!form->hrc);
}

void tst_omform::constructorsAndBase()
{
    // A negative id is replaced by 1, while 0 is kept as it is.
    QCOMPARE(omForm(-1, "a", 3).id, 1);
    QCOMPARE(omForm(0, "a", 3).id, 0);
    omForm plain;
    QCOMPARE(plain.t, -1);
    QCOMPARE(plain.id, 1);
    QCOMPARE(plain.oid, -1);
    QVERIFY(plain.toJson().isEmpty());
    QVERIFY(plain.toXml().isEmpty());
    // The id rule also holds through the factory: -1 becomes 1. The oid of 12 must leave no trace
    // in either output. For XML this is a search of the whole text, so the form's name must not
    // contain "oid" itself.
    std::unique_ptr<omForm> html(omForm::create(4, -1, "h", 12));
    QCOMPARE(html->id, 1);
    QVERIFY(!html->toJson().contains("oid"));
    QVERIFY(!html->toXml().contains("oid"));
}

void tst_omform::fullName()
{
    omForm form(1, "Report", 2);
    QCOMPARE(form.fullName(), QStringLiteral("Report"));
    // The prefix brings its own dot, as fullName() joins the two parts without adding a separator:
    // "A." and "Report" give "A.Report".
    form.pr = QStringLiteral("A.");
    QCOMPARE(form.fullName(), QStringLiteral("A.Report"));
}

void tst_omform::folderNameSafety_data()
{
    QTest::addColumn<QString>("pr");
    QTest::addColumn<QString>("n");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain name") << ""
                                << "Invoice" << true;
    QTest::newRow("prefix and name") << "Sales."
                                     << "Invoice 2" << true;
    QTest::newRow("cyrillic and blanks") << "" << QString::fromUtf8("Счёт на оплату") << true;
    // Two dots are refused only when they are the whole name, so this row guards against a check
    // that merely searches for "..".
    QTest::newRow("dots inside") << ""
                                 << "a..b" << true;
    QTest::newRow("parent folder") << ""
                                   << ".." << false;
    // Each part is a single dot, but joined they make "..". The check therefore has to look at the
    // joined name, not at the parts.
    QTest::newRow("parent folder through the prefix") << "."
                                                      << "." << false;
    QTest::newRow("current folder") << ""
                                    << "." << false;
    QTest::newRow("slash") << ""
                           << "../../etc" << false;
    QTest::newRow("slash through the prefix") << "x/"
                                              << "y" << false;
    QTest::newRow("backslash") << ""
                               << "..\\Backup" << false;
    QTest::newRow("drive") << ""
                           << "C:" << false;
    // The NUL is added as a QChar because a plain string literal would be cut off at it, leaving
    // just "a", which is an acceptable name.
    QTest::newRow("NUL") << "" << QString("a") + QChar(0) + "b" << false;
    QTest::newRow("line feed") << ""
                               << "a\nb" << false;
    QTest::newRow("empty") << ""
                           << "" << false;
}

void tst_omform::folderNameSafety()
{
    QFETCH(QString, pr);
    QFETCH(QString, n);
    QFETCH(bool, safe);
    omForm form(1, n, 2);
    form.pr = pr;
    QCOMPARE(form.hasSafeFolderName(), safe);
    // The static check gets the same joined text that the form builds from pr and n, so both entry
    // points must agree on every row.
    QCOMPARE(omForm::isSafePathComponent(pr + n), safe);
}

void tst_omform::loaderSkipsUnusableElements_data()
{
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<bool>("loaded");
    // The complete element is the control: most rows below drop or spoil one of its keys, so a
    // refusal can be traced to that key.
    QTest::newRow("complete") << QByteArray(R"({"t": 2, "id": 5, "n": "R", "oid": 1})") << true;
    QTest::newRow("no name") << QByteArray(R"({"t": 2, "id": 5, "oid": 1})") << false;
    // An empty name counts as a missing one.
    QTest::newRow("empty name") << QByteArray(R"({"t": 2, "id": 5, "n": ""})") << false;
    QTest::newRow("no id") << QByteArray(R"({"t": 2, "n": "R"})") << false;
    QTest::newRow("no type") << QByteArray(R"({"id": 5, "n": "R"})") << false;
    QTest::newRow("unknown type") << QByteArray(R"({"t": 9, "id": 5, "n": "R"})") << false;
    // The oid is the one key here that may be absent without the element being skipped.
    QTest::newRow("no oid") << QByteArray(R"({"t": 5, "id": 5, "n": "S"})") << true;
}

void tst_omform::loaderSkipsUnusableElements()
{
    QFETCH(QByteArray, element);
    QFETCH(bool, loaded);
    // Malformed JSON would parse to an empty object, which is refused as well. A typo in a row
    // that expects false would thus go unnoticed, so keep the literals valid.
    std::unique_ptr<omForm> form(FormFixture::loadForm(QJsonDocument::fromJson(element).object()));
    QCOMPARE(bool(form), loaded);
}

QTEST_GUILESS_MAIN(tst_omform)
#include "tst_omform.moc"
